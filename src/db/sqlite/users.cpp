// The device statements whose text is SQLite's own (the calls are shared:
// see catalogue.cpp).

#include "db/sqlite/store.h"

namespace kestrum::db {

// Inserts unless another user holds the id or one equal to it ignoring ASCII
// case (lower() folds ASCII only): on a case-insensitive volume the two
// would share one directory of the storage tree.
const char* const SQLiteEngine::kInsertDeviceAt =
    "INSERT INTO devices (id, user_id, name, platform, created_at) SELECT ?1, ?2, ?3, ?4, ?5 "
    "WHERE NOT EXISTS (SELECT 1 FROM devices WHERE lower(id) = lower(?1) AND user_id <> ?2)";
const char* const SQLiteEngine::kListDevices =
    "SELECT id, user_id, name, platform, created_at FROM devices WHERE user_id = ? "
    "ORDER BY created_at DESC";

}  // namespace kestrum::db
