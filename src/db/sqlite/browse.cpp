// Browsing's shared pieces: the conditions (Where), binding them, and the
// helpers the listing (listing.cpp) and the summary (summary.cpp) both use.
//
// Every statement reads "media m" with its owning device "d", and each is
// written so that its plan does not hang on planner statistics: the join
// starts from the user's devices (CROSS JOIN fixes that order; for an inner
// join it changes no row) and reaches media through an index that begins with
// (device_id, is_trashed). The counts that only look at user, device, trash
// and like marks read media_tally, a per-device tally that triggers keep
// exact in the same transaction as every write to media.

#include <limits>
#include <variant>

#include "db/sqlite/browse.h"

namespace kestrum::db {

void Where::add(const char* fragment) {
  if (!text.empty()) text += " AND ";
  text += fragment;
}

void Where::add(const char* fragment, Arg arg) {
  add(fragment);
  args.push_back(std::move(arg));
}

void bindAll(Query& q, const std::vector<Where::Arg>& args) {
  for (const Where::Arg& a : args) std::visit([&](const auto& v) { q.Bind(v); }, a);
}

int64_t countOf(Pool& pool, const std::string& sql, const std::vector<Where::Arg>& args) {
  Query q(pool, sql);
  bindAll(q, args);
  return q.Next() ? q.Int(0) : 0;
}

// Which devices are the user's; SEARCH devices USING INDEX idx_devices_user
// (user_id=?). Sorted so that equal capture times across devices merge in
// the same order on every page.
constexpr const char* kUserDevices = "SELECT id FROM devices WHERE user_id = ? ORDER BY id";
// The one device of a device filter, when it is the user's; SEARCH devices
// USING INDEX sqlite_autoindex_devices_1 (id=?).
constexpr const char* kUserDevice = "SELECT id FROM devices WHERE user_id = ? AND id = ?";

Result<std::vector<std::string>> userDevices(Pool& pool, const MediaFilter& f) {
  std::vector<std::string> devices;
  Query q = f.DeviceID.empty() ? query(pool, kUserDevices, f.UserID) : query(pool, kUserDevice, f.UserID, f.DeviceID);
  while (q.Next()) devices.push_back(q.Text(0));
  return {std::move(devices), q.error()};
}

}  // namespace kestrum::db
