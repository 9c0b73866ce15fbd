#include "api/device_lists.h"

#include <gtest/gtest.h>

namespace kestrum::api {
namespace {

// A list read while a device changed must not be kept: it may be the list
// from before the change.
TEST(DeviceLists, KeepsOnlyListsReadSinceTheLastChange) {
  DeviceLists lists;
  EXPECT_FALSE(lists.Get("alice"));

  uint64_t g = lists.Generation();
  lists.Put("alice", g, "[1]");
  lists.Put("bob", g, "[]");
  EXPECT_EQ(lists.Get("alice"), "[1]");
  EXPECT_EQ(lists.Get("bob"), "[]");

  g = lists.Generation();
  lists.Changed();  // a registration lands while alice's list is being read
  lists.Put("alice", g, "[1]");
  EXPECT_FALSE(lists.Get("alice"));
  EXPECT_FALSE(lists.Get("bob"));  // every change drops every list

  lists.Put("alice", lists.Generation(), "[1,2]");
  EXPECT_EQ(lists.Get("alice"), "[1,2]");
}

}  // namespace
}  // namespace kestrum::api
