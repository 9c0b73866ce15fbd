/*
 * Answers whether a user owns a device from a map, and asks the database on a miss. The database
 * read runs without the lock, so Owns notes the generation first and keeps the answer only if no
 * deletion or watch change has raised it since. On a shared catalogue the map starts empty and the
 * watch reports deletions to it.
 */
#include "api/device_owners.h"

#include <mutex>

namespace kestrum::api {

DeviceOwners::~DeviceOwners() {
  if (watched_) db_.WatchDevices(nullptr);
}

Error DeviceOwners::Load() {
  if (db_.Shared()) {
    // Another process may delete any device: kept only while told of it.
    watched_ = db_.WatchDevices(this);
    return Error();
  }
  auto all = db_.ListDeviceOwners();
  if (!all.ok()) return all.error;
  std::unique_lock lock(mu_);
  for (auto& [device, user] : all.value) owner_.emplace(std::move(device), std::move(user));
  return Error();
}

Result<bool> DeviceOwners::Owns(std::string_view user_id, std::string_view device_id) const {
  uint64_t seen = 0;
  {
    std::shared_lock lock(mu_);
    auto it = owner_.find(std::string(device_id));
    // An entry naming another user answers no without asking the store.
    if (it != owner_.end()) return {it->second == user_id, Error()};
    seen = generation_;
  }
  auto found = db_.GetDevice(device_id, user_id);
  if (!found.ok()) return {false, found.error};
  if (!found.value) return {false, Error()};
  std::unique_lock lock(mu_);
  // If the read began at generation 4 and Forget made it 5, the answer is still returned but not
  // kept.
  if (keep_ && generation_ == seen) owner_.emplace(std::string(device_id), std::string(user_id));
  return {true, Error()};
}

void DeviceOwners::Forget(std::string_view device_id) {
  std::unique_lock lock(mu_);
  owner_.erase(std::string(device_id));
  ++generation_;
}

void DeviceOwners::DeviceDeleted(std::string_view device_id) {
  std::unique_lock lock(mu_);
  if (device_id.empty()) {
    owner_.clear();  // a deletion whose id could not be told
  } else {
    owner_.erase(std::string(device_id));
  }
  ++generation_;
}

void DeviceOwners::Watching(bool live) {
  std::unique_lock lock(mu_);
  owner_.clear();
  ++generation_;
  keep_ = live;
}

}  // namespace kestrum::api
