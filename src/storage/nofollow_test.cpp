/*
 * Runs the no-follow calls against a real temporary tree in which lib/a/link points to a directory
 * outside lib. The fixture opens lib once, and the tests walk, list, move and remove from that
 * descriptor, then check through std::filesystem what changed on disk. The file outside/keep is
 * the witness that nothing passed through the link.
 */
#include "storage/nofollow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "storage/test_util.h"

namespace kestrum::storage {
namespace {

using testing_util::listTree;
using testing_util::readFile;
using testing_util::TempDir;
using testing_util::writeFile;
namespace sfs = std::filesystem;

class NoFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sfs::create_directories(tmp_.path() + "/lib/a/b");
    writeFile(tmp_.path() + "/lib/file", "f");
    writeFile(tmp_.path() + "/outside/keep", "k");
    sfs::create_directory_symlink(tmp_.path() + "/outside", tmp_.path() + "/lib/a/link");
    root_ = OpenConfiguredDir(tmp_.path() + "/lib", false).dir;
    ASSERT_TRUE(root_);
  }
  TempDir tmp_;
  std::shared_ptr<const Dir> root_;
};

TEST_F(NoFollowTest, OpensTellsLinksAndMakesWhatIsAsked) {
  struct Case {
    std::string rel;
    bool create;
    bool opened;
    std::optional<std::string> link;
    bool missing;
  } cases[] = {
      {"a/b", false, true, std::nullopt, false},
      {"./a//b/", false, true, std::nullopt, false},
      {"", false, true, std::nullopt, false},
      {"a/link", false, false, "a/link", false},
      {"a/link/x", true, false, "a/link", false},  // nothing made beyond the link
      {"a/none/x", false, false, std::nullopt, true},
      {"file", false, false, std::nullopt, false},
      {"a/../a", false, false, std::nullopt, false},
      {"a/new/deeper", true, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    // All cases share one tree and run in order, so a directory made by one row is there for the
    // rows after it.
    OpenedDir d = OpenDirNoFollow(root_->fd(), c.rel, "lib", c.create);
    EXPECT_EQ(static_cast<bool>(d.dir), c.opened);
    EXPECT_EQ(d.link, c.link);
    EXPECT_EQ(d.missing, c.missing);
    // An Error converts to true when it holds a failure, so dir and error must exclude each other
    // in each row.
    EXPECT_EQ(static_cast<bool>(d.error), !c.opened);
  }
  EXPECT_TRUE(sfs::is_directory(tmp_.path() + "/lib/a/new/deeper"));
  // "a/link/x" ran with create set; had the walk gone through the link, "x" would show up here
  // beside "keep".
  EXPECT_EQ(listTree(tmp_.path() + "/outside"), std::set<std::string>{"keep"});
}

TEST_F(NoFollowTest, ConfiguredDirFollowsItsLastElementOnlyWhenAsked) {
  const std::string link = tmp_.path() + "/lib/a/link";
  EXPECT_TRUE(OpenConfiguredDir(link, true).dir);
  OpenedDir refused = OpenConfiguredDir(link, false);
  EXPECT_FALSE(refused.dir);
  // The link is told as the whole configured path, unlike the walk above, which tells it relative
  // to its start.
  EXPECT_EQ(refused.link, link);
  // Links before the last element are the administrator's choice of place.
  EXPECT_TRUE(OpenConfiguredDir(link + "/.", false).dir);
  EXPECT_TRUE(OpenConfiguredDir(tmp_.path() + "/none", false).missing);
}

TEST_F(NoFollowTest, EntriesThatAreLinksAreRemovedAndMovedThemselves) {
  auto a = OpenDirNoFollow(root_->fd(), "a", "lib").dir;
  auto b = OpenDirNoFollow(root_->fd(), "a/b", "lib").dir;
  ASSERT_TRUE(a && b);
  auto info = StatEntry(*a, "link");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->is_link);
  EXPECT_FALSE(info->is_dir);
  auto names = ListNames(*a);
  // Directory order is not defined, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "link"}));
  // False means success here: the Error is empty.
  EXPECT_FALSE(MoveEntry(*a, "link", *b, "lib/a"));
  EXPECT_TRUE(sfs::is_symlink(tmp_.path() + "/lib/a/b/link"));
  EXPECT_FALSE(RemoveEntry(*b, "link", "lib/a/b"));
  // symlink_status looks at the link itself; plain exists would follow it and so judge the target
  // instead.
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(tmp_.path() + "/lib/a/b/link")));
  EXPECT_EQ(readFile(tmp_.path() + "/outside/keep"), "k");
  EXPECT_TRUE(static_cast<bool>(RemoveEntry(*b, "..", "lib/a/b")));
  EXPECT_TRUE(static_cast<bool>(MoveEntry(*a, "b/x", *b, "lib/a")));
  EXPECT_FALSE(RemoveEntry(*a, "gone", "lib/a"));
}

}  // namespace
}  // namespace kestrum::storage
