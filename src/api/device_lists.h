#pragma once
// Each user's device list as the answer's data text, kept in memory so that
// listing devices (which phones do on every start) asks the database nothing.
// Device rows change only through this process's registration and deletion
// handlers, which call Changed; every change drops every kept list. Nothing
// is kept on a catalogue other processes share (db::DB::Shared).
//
// Safe to call from many threads at once. A list read from the store while a
// change happened is not kept: each list carries the generation it was read
// under and counts only while no change came after.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrum::api {

class DeviceLists {
 public:
  // The kept text of the user's list, if any.
  std::optional<std::string> Get(std::string_view user_id) const;

  // The generation to pass to Put for a list about to be read.
  uint64_t Generation() const;

  // Keeps text read after Generation returned generation, unless a change
  // came in between.
  void Put(std::string_view user_id, uint64_t generation, std::string text);

  // Call after any device row was written or deleted.
  void Changed();

 private:
  mutable std::mutex mu_;
  uint64_t generation_ = 0;
  std::unordered_map<std::string, std::string> lists_;  // user id -> data text
};

}  // namespace kestrum::api
