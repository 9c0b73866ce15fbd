#include "db/sqlite/id_list.h"

#include <new>

namespace kestrum::db {
namespace {

// The pointer type SQLite checks on every use of the bound pointer: a value
// bound under another type (or by SQL text) reads as no list.
constexpr const char* kPointerType = "kestrum_id_list";

enum Column { kKey = 0, kValue = 1, kList = 2 };

struct Cursor {
  sqlite3_vtab_cursor base{};  // first: SQLite casts between the two
  const IdList* list = nullptr;
  size_t row = 0;

  size_t rows() const {
    if (list == nullptr || list->texts == nullptr) return 0;
    return list->order != nullptr && !list->order->empty() ? list->order->size() : list->texts->size();
  }
  size_t element() const {
    return list->order != nullptr && !list->order->empty() ? (*list->order)[row] : row;
  }
};

int connect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  const int rc = sqlite3_declare_vtab(db, "CREATE TABLE x(key INTEGER, value TEXT, list HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (vtab == nullptr) return SQLITE_NOMEM;
  *vtab = sqlite3_vtab{};
  *out = vtab;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

// Only a plan that passes the list is usable: id_list without its argument
// is refused (SQLITE_CONSTRAINT makes the planner look further, and fail).
int bestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn != kList || c.op != SQLITE_INDEX_CONSTRAINT_EQ) continue;
    if (!c.usable) return SQLITE_CONSTRAINT;
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 1;
    info->idxNum = 1;
    info->estimatedCost = 1000;
    info->estimatedRows = 1000;
    return SQLITE_OK;
  }
  return SQLITE_CONSTRAINT;
}

int open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cur = new (std::nothrow) Cursor;
  if (cur == nullptr) return SQLITE_NOMEM;
  *out = &cur->base;
  return SQLITE_OK;
}

int close(sqlite3_vtab_cursor* base) {
  delete reinterpret_cast<Cursor*>(base);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* base, int, const char*, int argc, sqlite3_value** argv) {
  auto* cur = reinterpret_cast<Cursor*>(base);
  cur->list = argc > 0 ? static_cast<const IdList*>(sqlite3_value_pointer(argv[0], kPointerType)) : nullptr;
  cur->row = 0;
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* base) {
  ++reinterpret_cast<Cursor*>(base)->row;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* base) {
  const auto* cur = reinterpret_cast<Cursor*>(base);
  return cur->row >= cur->rows() ? 1 : 0;
}

int column(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int col) {
  const auto* cur = reinterpret_cast<Cursor*>(base);
  const size_t e = cur->element();
  if (col == kKey) {
    sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(e));
  } else if (col == kValue) {
    const std::string& text = (*cur->list->texts)[e];
    // Static: the list outlives the statement's run (see the header).
    sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  } else {
    sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* base, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(base)->row);
  return SQLITE_OK;
}

// An eponymous-only module (no xCreate): id_list exists on every connection
// that registered it, needs no CREATE VIRTUAL TABLE and writes nothing.
const sqlite3_module kModule = {
    /* iVersion */ 0,
    /* xCreate */ nullptr,
    /* xConnect */ connect,
    /* xBestIndex */ bestIndex,
    /* xDisconnect */ disconnect,
    /* xDestroy */ nullptr,
    /* xOpen */ open,
    /* xClose */ close,
    /* xFilter */ filter,
    /* xNext */ next,
    /* xEof */ eof,
    /* xColumn */ column,
    /* xRowid */ rowid,
    /* xUpdate */ nullptr,
    /* xBegin */ nullptr,
    /* xSync */ nullptr,
    /* xCommit */ nullptr,
    /* xRollback */ nullptr,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ nullptr,
    /* xRelease */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
};

}  // namespace

void IdList::BindTo(Query& q) const { q.BindPointer(const_cast<IdList*>(this), kPointerType); }

int RegisterIdList(sqlite3* db) { return sqlite3_create_module_v2(db, "id_list", &kModule, nullptr, nullptr); }

}  // namespace kestrum::db
