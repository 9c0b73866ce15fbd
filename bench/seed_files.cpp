// Puts thumbnail files on disk for part of a seeded library (see seed.cpp),
// so that thumbnail links can be fetched.
//
//   seed_files DB_PATH STORAGE_ROOT UPLOAD_TMP JPEG USER COUNT LIST_OUT
//
// Copies the bytes of JPEG to the thumbnail path of COUNT records of USER
// that are not in the trash, taken in filing order (which is shuffled
// capture order, so they spread over devices and dates), and writes their
// links to LIST_OUT, one per line. Paths come from the store's own
// Storage::ThumbnailPath and must equal what the record's link resolves to.
// Exits non-zero on any failure.
//
//   seed_files --all DB_PATH STORAGE_ROOT
//
// Gives every record of the catalogue its files, as a library whose records
// all have them: a one-byte thumbnail at its link, and for a record with an
// original a file of the record's size at the original's link (sparse, made
// by ftruncate, so a million records take little disk). For measuring a full
// kestrum-check of a clean library.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "storage/storage.h"

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "seed_files: %s\n", what.c_str());
  std::exit(1);
}

constexpr const char* kPick =
    "SELECT m.id, m.device_id, m.year, m.month, m.day, m.thumbnail_path "
    "FROM media m JOIN devices d ON d.id = m.device_id JOIN users u ON u.id = d.user_id "
    "WHERE u.username = ? AND m.is_trashed = 0 ORDER BY m.rowid LIMIT ?";

// Creates path's parent directories, remembering the last one made.
void makeParent(const std::string& path, std::string& last) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (dir == last) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) die("mkdir " + dir + ": " + ec.message());
  last = dir;
}

// A file of size bytes at path: one byte for a thumbnail, a hole otherwise.
void writeFile(const std::string& path, int64_t size, bool thumbnail) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("create " + path);
  const bool ok = thumbnail ? ::write(fd, "t", 1) == 1 : ::ftruncate(fd, size) == 0;
  if (!ok || ::close(fd) != 0) die("write " + path);
}

int seedAll(const std::string& db_path, const std::string& root) {
  auto made = kestrum::storage::Storage::New(root, root + "/.seed-staging");
  if (made.error) die(made.error.message());
  const kestrum::storage::Storage& store = made.value;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    die(std::string("open: ") + sqlite3_errmsg(db));
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT thumbnail_path, original_path, file_size, has_original FROM media", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    die(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  long thumbnails = 0, originals = 0;
  std::string last_dir;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto text = [&](int col) {
      const unsigned char* v = sqlite3_column_text(stmt, col);
      return v != nullptr ? std::string(reinterpret_cast<const char*>(v)) : std::string();
    };
    if (const std::string path = store.ResolveFilePath(text(0)); !path.empty()) {
      makeParent(path, last_dir);
      writeFile(path, 1, true);
      ++thumbnails;
    }
    if (sqlite3_column_int64(stmt, 3) != 1) continue;
    if (const std::string path = store.ResolveFilePath(text(1)); !path.empty()) {
      makeParent(path, last_dir);
      writeFile(path, sqlite3_column_int64(stmt, 2), false);
      ++originals;
    }
  }
  if (rc != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  std::filesystem::remove_all(root + "/.seed-staging");
  std::printf("wrote %ld thumbnails and %ld originals under %s\n", thumbnails, originals, root.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--all") return seedAll(argv[2], argv[3]);
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: seed_files DB_PATH STORAGE_ROOT UPLOAD_TMP JPEG USER COUNT LIST_OUT\n"
                 "       seed_files --all DB_PATH STORAGE_ROOT\n");
    return 2;
  }
  const std::string db_path = argv[1], jpeg_path = argv[4], user = argv[5], list_path = argv[7];
  const long count = std::atol(argv[6]);

  auto made = kestrum::storage::Storage::New(argv[2], argv[3]);
  if (made.error) die(made.error.message());
  const kestrum::storage::Storage& store = made.value;

  std::ifstream in(jpeg_path, std::ios::binary);
  const std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (jpeg.empty()) die("cannot read " + jpeg_path);

  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    die(std::string("open: ") + sqlite3_errmsg(db));
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kPick, -1, &stmt, nullptr) != SQLITE_OK) {
    die(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  sqlite3_bind_text(stmt, 1, user.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(stmt, 2, count);

  std::ofstream list(list_path, std::ios::trunc);
  if (!list) die("cannot write " + list_path);
  long written = 0;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto text = [&](int col) {
      const unsigned char* v = sqlite3_column_text(stmt, col);
      return v != nullptr ? std::string(reinterpret_cast<const char*>(v)) : std::string();
    };
    const std::string id = text(0), device = text(1), link = text(5);
    const std::string path =
        store.ThumbnailPath(device, sqlite3_column_int64(stmt, 2), sqlite3_column_int64(stmt, 3),
                            sqlite3_column_int64(stmt, 4), id);
    if (path.empty() || path != store.ResolveFilePath(link)) {
      die("record " + id + ": link " + link + " does not map to " + path);
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(jpeg.data(), static_cast<std::streamsize>(jpeg.size()));
    if (!out.flush()) die("cannot write " + path);
    list << link << '\n';
    ++written;
  }
  if (rc != SQLITE_DONE) die(std::string("step: ") + sqlite3_errmsg(db));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (!list.flush()) die("cannot write " + list_path);
  if (written == 0) die("no records of user " + user);
  std::printf("wrote %ld thumbnails of %zu bytes\n", written, jpeg.size());
  return 0;
}
