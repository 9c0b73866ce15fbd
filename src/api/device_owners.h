#pragma once
// Who owns each device, kept in memory so that serving a file asks the
// database nothing. A device's owner never changes while the device exists
// (its id is its primary key; a rename is matched on the owner), so an entry
// stays true until the device is deleted. Entries come from one read at
// start and from the store on a miss; a deletion forgets its entry. On a
// catalogue other processes share (db::DB::Shared), deletions through any
// process are told by the store's device watch, and entries are kept only
// while that watch holds; a store that cannot watch keeps nothing, and every
// lookup asks it.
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

class DeviceOwners final : private db::DB::DeviceWatch {
 public:
  explicit DeviceOwners(const db::DB& db) : db_(db), keep_(!db.Shared()) {}
  ~DeviceOwners() override;
  DeviceOwners(const DeviceOwners&) = delete;
  DeviceOwners& operator=(const DeviceOwners&) = delete;

  // Reads every device's owner (on a shared catalogue: starts the watch,
  // and entries come on demand). On failure the map stays empty and every
  // lookup asks the store, which is slower but no less right.
  Error Load();

  // Whether the device exists and belongs to the user. A miss asks the store
  // (another process may have registered the device); its failure is the
  // error, never a "no".
  Result<bool> Owns(std::string_view user_id, std::string_view device_id) const;

  // Call after the device's row was deleted.
  void Forget(std::string_view device_id);

 private:
  void DeviceDeleted(std::string_view device_id) override;
  void Watching(bool live) override;

  const db::DB& db_;
  bool watched_ = false;  // the store tells this map of deletions
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, std::string> owner_;  // device id -> user id
  // Bumped by every Forget, so a store read that began before a deletion
  // cannot put the deleted device back.
  uint64_t generation_ = 0;
  // Whether entries may be kept: always on a catalogue of this process
  // alone; on a shared one while the store's watch holds.
  bool keep_;
};

}  // namespace kestrum::api
