// Users and devices.

#include "db/sqlite/store.h"
#include "db/listing_marks.h"
#include "db/sqlite/sqlite.h"
#include "util/uuid.h"

namespace kestrum::db {
namespace {

constexpr const char* kUpsertUser =
    "INSERT INTO users (id, username, password_hash) VALUES (?, ?, ?) "
    "ON CONFLICT(username) DO UPDATE SET password_hash = excluded.password_hash";
constexpr const char* kUserByName =
    "SELECT id, username, password_hash, created_at FROM users WHERE username = ?";
constexpr const char* kUserByID =
    "SELECT id, username, password_hash, created_at FROM users WHERE id = ?";

constexpr const char* kInsertDevice =
    "INSERT INTO devices (id, user_id, name, platform) VALUES (?, ?, ?, ?)";
constexpr const char* kRenameDevice =
    "UPDATE devices SET name=?, platform=? WHERE id=? AND user_id=?";
// Inserts unless another user holds the id or one equal to it ignoring ASCII
// case (lower() folds ASCII only): on a case-insensitive volume the two
// would share one directory of the storage tree.
constexpr const char* kInsertDeviceAt =
    "INSERT INTO devices (id, user_id, name, platform, created_at) SELECT ?1, ?2, ?3, ?4, ?5 "
    "WHERE NOT EXISTS (SELECT 1 FROM devices WHERE lower(id) = lower(?1) AND user_id <> ?2)";
constexpr const char* kListDevices =
    "SELECT id, user_id, name, platform, created_at FROM devices WHERE user_id = ? "
    "ORDER BY created_at DESC";
constexpr const char* kGetDevice =
    "SELECT id, user_id, name, platform, created_at FROM devices WHERE id = ? AND user_id = ?";
constexpr const char* kDeviceOwners = "SELECT id, user_id FROM devices";
constexpr const char* kDeleteDevice = "DELETE FROM devices WHERE id = ? AND user_id = ?";

Result<std::optional<User>> readUser(Query q) {
  std::optional<User> user;
  if (q.Next()) user = User{q.Text(0), q.Text(1), q.Text(2), q.Time(3)};
  return {std::move(user), q.error()};
}

Device readDevice(const Query& q) {
  return Device{q.Text(0), q.Text(1), q.Text(2), q.Text(3), q.Time(4)};
}

}  // namespace

Error SQLiteDB::UpsertUser(std::string_view username, std::string_view password_hash) const {
  return exec(*db_, kUpsertUser, util::NewUUID(), username, password_hash);
}

Result<std::optional<User>> SQLiteDB::GetUserByUsername(std::string_view username) const {
  return readUser(query(*db_, kUserByName, username));
}

Result<std::optional<User>> SQLiteDB::GetUserByID(std::string_view id) const {
  return readUser(query(*db_, kUserByID, id));
}

Result<std::vector<std::pair<std::string, std::string>>> SQLiteDB::ListDeviceOwners() const {
  std::vector<std::pair<std::string, std::string>> out;
  Query q = query(*db_, kDeviceOwners);
  while (q.Next()) out.emplace_back(q.Text(0), q.Text(1));
  return {std::move(out), q.error()};
}

Result<Device> SQLiteDB::CreateDevice(std::string_view user_id, std::string_view name,
                                std::string_view platform) const {
  Device d{util::NewUUID(), std::string(user_id), std::string(name), std::string(platform), {}};
  Error err = exec(*db_, kInsertDevice, d.ID, d.UserID, d.Name, d.Platform);
  return {std::move(d), err};
}

Result<Device> SQLiteDB::UpsertDevice(std::string_view user_id, std::string_view device_id,
                                std::string_view name, std::string_view platform) const {
  if (device_id.empty()) return CreateDevice(user_id, name, platform);
  Device d{std::string(device_id), std::string(user_id), std::string(name), std::string(platform),
           {}};
  int64_t changed = 0;
  {
    Query q = query(*db_, kRenameDevice, name, platform, device_id, user_id);
    if (Error err = q.Run()) return {std::move(d), err};
    changed = q.Changes();
  }
  if (changed == 0) {
    Query q = query(*db_, kInsertDeviceAt, device_id, user_id, name, platform, util::Time::Now());
    if (Error err = q.Run()) return {std::move(d), err};
    // Refused as a taken id is.
    if (q.Changes() == 0) return {std::move(d), Error(ErrorKind::kConflict, kDeviceIDTaken)};
  }
  return {std::move(d), Error()};
}

Result<std::vector<Device>> SQLiteDB::ListDevices(std::string_view user_id) const {
  std::vector<Device> devices;
  Query q = query(*db_, kListDevices, user_id);
  while (q.Next()) devices.push_back(readDevice(q));
  return {std::move(devices), q.error()};
}

Result<std::optional<Device>> SQLiteDB::GetDevice(std::string_view device_id,
                                            std::string_view user_id) const {
  std::optional<Device> device;
  Query q = query(*db_, kGetDevice, device_id, user_id);
  if (q.Next()) device = readDevice(q);
  return {std::move(device), q.error()};
}

Error SQLiteDB::DeleteDevice(std::string_view device_id, std::string_view user_id) const {
  Error err = exec(*db_, kDeleteDevice, device_id, user_id);
  marks_->changed();
  return err;
}

}  // namespace kestrum::db
