#pragma once
// Who owns each device, kept in memory so that serving a file asks the
// database nothing. A device's owner never changes while the device exists
// (its id is its primary key; a rename is matched on the owner), so an entry
// stays true until the device is deleted. Entries come from one read at
// start and from the store on a miss; a deletion forgets its entry. On a
// catalogue other processes share (db::DB::Shared), where a deletion through
// another process would go unseen, nothing is kept and every lookup asks the
// store.
//
// Safe to call from many threads at once: lookups share a lock, changes take
// it alone.

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/db.h"

namespace kestrum::api {

class DeviceOwners {
 public:
  explicit DeviceOwners(const db::DB& db) : db_(db) {}

  // Reads every device's owner. On failure the map stays empty and every
  // lookup asks the store, which is slower but no less right.
  Error Load();

  // Whether the device exists and belongs to the user. A miss asks the store
  // (another process may have registered the device).
  bool Owns(std::string_view user_id, std::string_view device_id) const;

  // Call after the device's row was deleted.
  void Forget(std::string_view device_id);

 private:
  const db::DB& db_;
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, std::string> owner_;  // device id -> user id
  // Bumped by every Forget, so a store read that began before a deletion
  // cannot put the deleted device back.
  uint64_t generation_ = 0;
};

}  // namespace kestrum::api
