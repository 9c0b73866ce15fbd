// The device statements whose text is PostgreSQL's own (the calls are
// shared: see catalogue.cpp).

#include "db/postgres/store.h"

namespace kestrum::db {

// Inserts unless another user holds the id or one equal to it ignoring ASCII
// case (lower() under the "C" collation folds ASCII only): on a
// case-insensitive volume the two would share one directory of the storage
// tree.
const char* const PostgresEngine::kInsertDeviceAt =
    "INSERT INTO devices (id, user_id, name, platform, created_at) SELECT $1, $2, $3, $4, $5 "
    "WHERE NOT EXISTS (SELECT 1 FROM devices WHERE lower(id COLLATE \"C\") = lower($1 COLLATE \"C\") "
    "AND user_id <> $2)";
// Equal creation times (a second apart at most) in the order the devices
// were made.
const char* const PostgresEngine::kListDevices =
    "SELECT d.id, d.user_id, d.name, d.platform, d.created_at FROM devices d "
    "JOIN device_order o ON o.device_id = d.id WHERE d.user_id = $1 "
    "ORDER BY d.created_at DESC, o.seq";

}  // namespace kestrum::db
