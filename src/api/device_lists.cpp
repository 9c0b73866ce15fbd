/*
 * Keeps one text per user under a single mutex, with one generation counter for all users that
 * ties each Put to the moment its read began.
 */
#include "api/device_lists.h"

namespace kestrum::api {

std::optional<std::string> DeviceLists::Get(std::string_view user_id) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(std::string(user_id));
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

uint64_t DeviceLists::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void DeviceLists::Put(std::string_view user_id, uint64_t generation, std::string text) {
  std::lock_guard lock(mu_);
  // If generation was 4 and Changed ran during the read, the counter is 5 and the text is silently
  // dropped.
  if (generation == generation_) lists_.insert_or_assign(std::string(user_id), std::move(text));
}

void DeviceLists::Changed() {
  std::lock_guard lock(mu_);
  ++generation_;
  lists_.clear();
}

}  // namespace kestrum::api
