/*
 * Drives the path rules and the Storage type against real temporary directories, comparing the
 * returned strings and the resulting tree on disk. The first tests cover the pure string helpers;
 * the layout tests then check which paths and directories Storage produces and that a refused name
 * leaves the tree as it was. DeletionTest starts each test with two devices that have one
 * thumbnail and one original, so a removal from one can be checked against the other. An Error
 * converts to true when it holds a failure, so EXPECT_FALSE on such a call means it succeeded.
 */
#include "storage/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "storage/test_util.h"

namespace kestrum::storage {
namespace {

using testing_util::listTree;
using testing_util::readFile;
using testing_util::TempDir;
using testing_util::writeFile;

// The dot rule is about whole names: "." and ".." are refused while "..." and ".hidden" pass, as
// do blanks and UTF-8. A slash refuses the name even at its end, as in "x/".
TEST(PathElement, Rule) {
  for (std::string_view ok : {"d1", "IMG_0001.HEIC", "...", ".hidden", "a b", "名前"}) {
    EXPECT_TRUE(IsPathElement(ok)) << ok;
  }
  // The explicit length 4 keeps the NUL and the "x" behind it in the view; built from the pointer
  // alone it would be just "..", which is already in the list.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("."), std::string_view(".."), std::string_view("a/b"),
        std::string_view("../x"), std::string_view("/"), std::string_view("x/"), std::string_view("..\0x", 4)}) {
    EXPECT_FALSE(IsPathElement(bad)) << bad;
  }
}

TEST(PathClean, BehavesLikeLexicalClean) {
  // In a relative path a ".." with nothing left to cancel is kept: in "a/b/../../.." the first two
  // remove b and a, and the third stays. In an absolute path it is dropped, so "/../x" gives "/x".
  // An empty input or result becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {"a//b", "a/b"},  {"./a/./b/", "a/b"},       {"a/../..", ".."},
      {"../../x", "../../x"}, {"/../x", "/x"},  {"/", "/"},                {"a/b/../../..", ".."},
      {"a/..", "."},       {"//a//", "/a"},  {"data/storage/../x", "data/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  EXPECT_EQ(JoinPath({"", ""}), "");
  EXPECT_EQ(JoinPath({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(DirPath("a/b/c"), "a/b");
  EXPECT_EQ(DirPath("c"), ".");
  EXPECT_EQ(DirPath("/c"), "/");
}

// Paths the store builds and paths links resolve to, with the relative root
// of the default configuration.
TEST(StorageLayout, PathsAndLinks) {
  TempDir tmp;
  // Declared after tmp so that it is destroyed first: the working directory is put back before the
  // temporary directory is removed.
  testing_util::Chdir cd(tmp.path());
  auto st = Storage::New("./data/storage", "./data/upload_tmp");
  ASSERT_TRUE(st.ok()) << st.error.message();
  const Storage& s = st.value;
  EXPECT_EQ(s.root(), "./data/storage");
  EXPECT_EQ(s.tmp_dir(), "./data/upload_tmp");

  using Call = std::function<std::string(const Storage&)>;
  auto resolve = [](std::string link) { return Call([link](const Storage& s) { return s.ResolveFilePath(link); }); };
  // The year is padded to four characters and month and day to two, with a minus sign counted in
  // the width: -5 becomes "-005", -1 stays "-1" and 0 becomes "00". A longer year such as 12345 is
  // not cut.
  auto thumb = [](int64_t y, int64_t m, int64_t d) {
    return Call([=](const Storage& s) { return s.ThumbnailPath("d1", y, m, d, "m1"); });
  };
  struct Case {
    const char* what;
    Call call;
    std::string want;
  };
  // Resolving a link cleans the path but does not confine it: data/storage/originals is three
  // levels deep, so four ".." leave one over and the result is "../x". Confinement is tested
  // separately for LinkedFile and DeleteMediaFiles. The length 27 in the last row carries the
  // string past its NUL.
  const Case cases[] = {
      {"thumbnail", thumb(2024, 5, 1), "data/storage/thumbnails/d1/2024/05/01/m1.jpg"},
      {"year 987", thumb(987, 12, 31), "data/storage/thumbnails/d1/0987/12/31/m1.jpg"},
      {"year 12345", thumb(12345, 1, 2), "data/storage/thumbnails/d1/12345/01/02/m1.jpg"},
      {"negative numbers as printf", thumb(-5, -1, 0), "data/storage/thumbnails/d1/-005/-1/00/m1.jpg"},
      {"original", [](const Storage& s) { return s.OriginalPath("d1", 2024, 12, 31, "IMG_0001.HEIC"); },
       "data/storage/originals/d1/2024/12/31/IMG_0001.HEIC"},
      {"original keeps dots and blanks", [](const Storage& s) { return s.OriginalPath("d1", 2024, 1, 1, "..a b"); },
       "data/storage/originals/d1/2024/01/01/..a b"},
      {"thumbnail link", resolve("/files/thumbnails/d1/2024/05/01/m1.jpg"),
       "data/storage/thumbnails/d1/2024/05/01/m1.jpg"},
      {"original link", resolve("/files/originals/d1/2024/12/31/IMG_0001.HEIC"),
       "data/storage/originals/d1/2024/12/31/IMG_0001.HEIC"},
      {"link without /files/", resolve("thumbnails/d1/a.jpg"), "data/storage/thumbnails/d1/a.jpg"},
      {"empty tail", resolve("/files/originals/"), "data/storage/originals"},
      {"cleaned tail", resolve("/files/thumbnails//d1/./a.jpg/"), "data/storage/thumbnails/d1/a.jpg"},
      {"climbs out, not confined", resolve("/files/originals/../../x"), "data/x"},
      {"climbs above a relative root", resolve("/files/originals/../../../../x"), "../x"},
      {"no slash after kind", resolve("/files/originals"), ""},
      {"prefix only", resolve("/files/"), ""},
      {"other kind", resolve("/files/other/x"), ""},
      {"kind is case-sensitive", resolve("/files/Originals/x"), ""},
      {"empty head", resolve("/files//originals/x"), ""},
      {"prefix without slash", resolve("files/originals/x"), ""},
      {"empty link", resolve(""), ""},
      {"NUL in link", resolve(std::string("/files/originals/a\0/../../x", 27)), ""},
  };
  // The table holds only callables, so the paths are requested here; the directory checks below
  // rely on this loop having run.
  for (const Case& c : cases) EXPECT_EQ(c.call(s), c.want) << c.what;

  // Asking for a path makes its date directory, nothing more.
  EXPECT_TRUE(std::filesystem::is_directory("data/storage/thumbnails/d1/2024/05/01"));
  EXPECT_FALSE(std::filesystem::exists("data/storage/thumbnails/d1/2024/05/01/m1.jpg"));
  EXPECT_TRUE(std::filesystem::is_directory("data/storage/originals/d1/2024/12/31"));
}

TEST(StorageLayout, NewCreatesTreeWith0755) {
  TempDir tmp;
  // umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // mode is 0755 without the masked bits: with a mask of 027 that is 0750.
  mode_t mask = ::umask(0);
  ::umask(mask);
  auto s = Storage::New(tmp.path() + "/a/root", tmp.path() + "/b/staging");
  ASSERT_TRUE(s.ok()) << s.error.message();
  for (const char* dir : {"a", "a/root", "a/root/thumbnails", "a/root/originals", "b/staging"}) {
    struct stat st;
    ASSERT_EQ(::stat((tmp.path() + "/" + dir).c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask) << dir;
  }
  // Existing directories are no failure.
  EXPECT_TRUE(Storage::New(tmp.path() + "/a/root", tmp.path() + "/b/staging").ok());
}

TEST(StorageLayout, NewStopsAtFirstFailure) {
  TempDir tmp;
  writeFile(tmp.path() + "/file", "x");
  // A regular file stands where a parent directory is needed. That staging is missing afterwards
  // shows the root is handled before it.
  auto s = Storage::New(tmp.path() + "/file/root", tmp.path() + "/staging");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error.message(), "mkdir " + tmp.path() + "/file/root: Not a directory");
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/staging"));

  auto t = Storage::New(tmp.path() + "/root", tmp.path() + "/file");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error.message(), "mkdir " + tmp.path() + "/file: Not a directory");
}

// A value that is not one path element builds no path, creates nothing and
// removes nothing.
TEST(StorageLayout, RefusedComponentsTouchNothing) {
  TempDir tmp;
  // Staging lies inside the root here, and everything is below tmp, so one listing of tmp covers
  // both trees and also the "/out" target used further down.
  auto st = Storage::New(tmp.path() + "/root", tmp.path() + "/root/staging");
  ASSERT_TRUE(st.ok());
  const Storage& s = st.value;
  writeFile(tmp.path() + "/root/thumbnails/d1/2024/01/01/m.jpg", "t");
  writeFile(tmp.path() + "/root/staging/u1/chunk_000000", "c");
  const auto before = listTree(tmp.path());

  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("../x"), std::string("..\0", 3)}) {
    // The calls use different days so that a date directory made by a refused call would show up
    // as a new entry in the listing.
    EXPECT_EQ(s.ThumbnailPath(bad, 2024, 1, 1, "m"), "") << bad;
    EXPECT_EQ(s.ThumbnailPath("d1", 2024, 1, 2, bad), "") << bad;
    EXPECT_EQ(s.OriginalPath(bad, 2024, 1, 3, "f"), "") << bad;
    EXPECT_EQ(s.OriginalPath("d1", 2024, 1, 4, bad), "") << bad;
    EXPECT_FALSE(s.DeleteDeviceFiles(bad).message().empty()) << bad;
    EXPECT_EQ(s.ChunkDir(bad), "") << bad;
    EXPECT_EQ(s.ChunkPath(bad, 0), "") << bad;
    EXPECT_TRUE(static_cast<bool>(s.WriteChunk(bad, 0, "x"))) << bad;
    EXPECT_TRUE(static_cast<bool>(s.AssembleChunks(bad, 0, tmp.path() + "/out"))) << bad;
    s.CleanChunks(bad);
  }
  EXPECT_EQ(listTree(tmp.path()), before);
}

// The files are placed through ThumbnailPath and OriginalPath, which also make the date
// directories, while root() lets the tests spell the expected places out by hand.
class DeletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Storage::New(tmp_.path() + "/root", tmp_.path() + "/staging");
    ASSERT_TRUE(st.ok());
    s_ = st.value;
    for (const char* dev : {"d1", "d2"}) {
      writeFile(s_.ThumbnailPath(dev, 2024, 5, 1, "m1"), "thumb");
      writeFile(s_.OriginalPath(dev, 2024, 5, 1, "a.jpg"), "orig");
    }
  }
  std::string root(const std::string& rel) const { return tmp_.path() + "/root/" + rel; }

  TempDir tmp_;
  Storage s_;
};

TEST_F(DeletionTest, DeviceFilesGoWithBothTrees) {
  EXPECT_FALSE(s_.DeleteDeviceFiles("d1"));
  EXPECT_FALSE(std::filesystem::exists(root("thumbnails/d1")));
  EXPECT_FALSE(std::filesystem::exists(root("originals/d1")));
  EXPECT_EQ(readFile(root("thumbnails/d2/2024/05/01/m1.jpg")), "thumb");
  EXPECT_EQ(readFile(root("originals/d2/2024/05/01/a.jpg")), "orig");
  // Nothing left to remove is no failure.
  EXPECT_FALSE(s_.DeleteDeviceFiles("d1"));
  EXPECT_FALSE(s_.DeleteDeviceFiles("never-seen"));
}

TEST_F(DeletionTest, SymlinksAreRemovedNotFollowed) {
  // A removal that walked through the link would delete this file; only the link itself may go.
  writeFile(tmp_.path() + "/outside/keep", "k");
  std::filesystem::create_directory_symlink(tmp_.path() + "/outside", root("thumbnails/d1/2024/link"));
  EXPECT_FALSE(s_.DeleteDeviceFiles("d1"));
  EXPECT_FALSE(std::filesystem::exists(root("thumbnails/d1")));
  EXPECT_EQ(readFile(tmp_.path() + "/outside/keep"), "k");
}

TEST_F(DeletionTest, FailedRemovalStillRemovesOtherTree) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  // Removing an entry needs write permission on the directory that holds it. With "05" set to 0555
  // its child "01" cannot be removed, so the error names ".../05/01", and the originals must still
  // be gone.
  const std::string locked = root("thumbnails/d1/2024/05");
  ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
  Error err = s_.DeleteDeviceFiles("d1");
  ::chmod(locked.c_str(), 0755);
  EXPECT_EQ(err.message(), "delete device files: unlinkat " + locked + "/01: Permission denied");
  EXPECT_FALSE(std::filesystem::exists(root("originals/d1")));
  EXPECT_TRUE(std::filesystem::exists(root("thumbnails/d1/2024/05/01")));
}

TEST_F(DeletionTest, BothFailuresAreJoined) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  // Here the day directories themselves are locked, so in each tree the file is what cannot be
  // removed. The message carries its prefix once and joins the two causes with "; ", thumbnails
  // first.
  const std::string t = root("thumbnails/d1/2024/05/01"), o = root("originals/d1/2024/05/01");
  ASSERT_EQ(::chmod(t.c_str(), 0555), 0);
  ASSERT_EQ(::chmod(o.c_str(), 0555), 0);
  Error err = s_.DeleteDeviceFiles("d1");
  ::chmod(t.c_str(), 0755);
  ::chmod(o.c_str(), 0755);
  EXPECT_EQ(err.message(), "delete device files: unlinkat " + t + "/m1.jpg: Permission denied; unlinkat " + o +
                               "/a.jpg: Permission denied");
}

TEST_F(DeletionTest, MediaFilesRemovesExactlyTheTwoFiles) {
  writeFile(root("originals/d1/2024/05/01/b.jpg"), "other");
  s_.DeleteMediaFiles("/files/thumbnails/d1/2024/05/01/m1.jpg", "/files/originals/d1/2024/05/01/a.jpg");
  EXPECT_FALSE(std::filesystem::exists(root("thumbnails/d1/2024/05/01/m1.jpg")));
  EXPECT_FALSE(std::filesystem::exists(root("originals/d1/2024/05/01/a.jpg")));
  // The directory stays even though its only file is gone.
  EXPECT_TRUE(std::filesystem::is_directory(root("thumbnails/d1/2024/05/01")));
  EXPECT_TRUE(std::filesystem::exists(root("originals/d1/2024/05/01/b.jpg")));

  // Empty original link: only the thumbnail. Links naming directories,
  // missing files and foreign forms pass silently.
  s_.DeleteMediaFiles("/files/thumbnails/d2/2024/05/01/m1.jpg", "");
  EXPECT_FALSE(std::filesystem::exists(root("thumbnails/d2/2024/05/01/m1.jpg")));
  EXPECT_TRUE(std::filesystem::exists(root("originals/d2/2024/05/01/a.jpg")));
  s_.DeleteMediaFiles("/files/originals/d2/2024/05/01", "/files/other/x");
  s_.DeleteMediaFiles("/files/thumbnails/d2/2024/05/01/m1.jpg", "/files/originals/");
  EXPECT_TRUE(std::filesystem::is_directory(root("originals/d2/2024/05/01")));
  EXPECT_TRUE(std::filesystem::exists(root("originals/d2/2024/05/01/a.jpg")));
}

// A catalogue brought from elsewhere may hold links that climb out with
// "..": removal follows them only as far as serving would (within the
// root), and further only inside the tree the link names, below a device.
TEST_F(DeletionTest, MediaFilesStayInsideTheirTree) {
  TempDir other;  // the same links through the volume's root descriptor
  // The marker comes first, since Volume::Open refuses a root whose marker does not hold the given
  // id. Writing it also creates the root directory.
  auto id = WriteVolumeMarker(other.path() + "/root");
  ASSERT_TRUE(id.ok()) << id.error.message();
  auto volume = Volume::Open(other.path() + "/root", id.value);
  ASSERT_TRUE(volume.ok()) << volume.error.message();
  auto held = Storage::New(other.path() + "/root", other.path() + "/staging", volume.value);
  ASSERT_TRUE(held.ok()) << held.error.message();

  for (const auto& [base, s] : {std::pair<std::string, const Storage*>{tmp_.path(), &s_}, {other.path(), &held.value}}) {
    SCOPED_TRACE(base);
    const std::string root = base + "/root/";
    // These files are bait for the links below, except the original of d1, which is removed at the
    // end. "/files/originals/d1/../../victim", for example, resolves to the victim directly under
    // the root, and "/files/thumbnails/d1/.." to the whole thumbnails tree.
    writeFile(base + "/outside/victim", "v");
    writeFile(root + "victim", "v");
    writeFile(root + ".kestrum/volume-ish", "v");
    writeFile(root + "originals/d2/2024/05/01/a.jpg", "orig");
    writeFile(root + "originals/d1/2024/05/01/a.jpg", "orig");
    writeFile(root + "thumbnails/d1/x", "t");
    for (const char* link : {
             "/files/originals/../../outside/victim",
             "/files/thumbnails/../../outside/victim",
             "/files/originals/d1/../../../outside/victim",
             "/files/originals/d1/../../victim",
             "/files/thumbnails/../victim",
             "/files/originals/../.kestrum/volume-ish",
             "/files/thumbnails/../originals/d2/2024/05/01/a.jpg",
             "/files/thumbnails/d1/../x",
             "/files/thumbnails/d1/..",
         }) {
      s->DeleteMediaFiles(link, link);
    }
    // Up to "/" and down again.
    const std::string deep = "/files/originals/" + [&] {
      std::string up;
      // Enough steps to reach "/" from base/root/originals: one for each component of base, plus
      // two. For a base of "/tmp/x" that is 2 + 2 = 4. A surplus ".." at "/" changes nothing, so
      // an extra slash in base does no harm.
      for (size_t n = std::count(base.begin(), base.end(), '/') + 2; n > 0; --n) up += "../";
      return up;
    }() + base.substr(1) + "/outside/victim";
    s->DeleteMediaFiles("", deep);
    EXPECT_EQ(readFile(base + "/outside/victim"), "v");
    EXPECT_EQ(readFile(root + "victim"), "v");
    EXPECT_EQ(readFile(root + ".kestrum/volume-ish"), "v");
    EXPECT_EQ(readFile(root + "originals/d2/2024/05/01/a.jpg"), "orig");
    EXPECT_EQ(readFile(root + "thumbnails/d1/x"), "t");

    // ".." that stays inside the tree still names the file.
    s->DeleteMediaFiles("", "/files/originals/d1/2024/../2024/05/01/a.jpg");
    EXPECT_FALSE(std::filesystem::exists(root + "originals/d1/2024/05/01/a.jpg"));
  }
}

// Linux's file systems keep case apart; the probe leaves nothing behind.
TEST_F(DeletionTest, CaseProbeOfThisVolume) {
  const auto before = listTree(tmp_.path());
  auto folds = s_.CaseInsensitive();
  ASSERT_TRUE(folds.ok()) << folds.error.message();
#if defined(__linux__)
  // On other platforms both answers pass, and only the success of the probe is required.
  EXPECT_FALSE(folds.value);
#endif
  EXPECT_EQ(listTree(tmp_.path()), before);
}

TEST_F(DeletionTest, LinkedFileIsConfinedLikeServing) {
  // The result is relative to the root, and the file need not exist: the second link names one
  // that the fixture never made.
  EXPECT_EQ(s_.LinkedFile("/files/originals/d1/2024/05/01/a.jpg"), "originals/d1/2024/05/01/a.jpg");
  EXPECT_EQ(s_.LinkedFile("thumbnails/d1/m1.jpg"), "thumbnails/d1/m1.jpg");
  // A link must name something below a device directory and end in the tree it names, so the bare
  // device is refused and so is a path from thumbnails into originals.
  for (const char* refused : {"/files/originals/../../etc/x", "/files/originals/d1/../../x", "/files/originals/d1",
                              "/files/originals/d1/", "/files/thumbnails/../originals/d1/a", "/files/other/d1/a"}) {
    EXPECT_EQ(s_.LinkedFile(refused), std::nullopt) << refused;
  }
  // The root itself gives an empty string, which differs from the nullopt for a path outside. The
  // comparison goes by whole components: "/rootx" begins with the text of "/root" but is not
  // inside it, and ".." is resolved before the decision.
  EXPECT_EQ(s_.WithinRoot(tmp_.path() + "/root/originals/x"), "originals/x");
  EXPECT_EQ(s_.WithinRoot(tmp_.path() + "/root"), "");
  EXPECT_EQ(s_.WithinRoot(tmp_.path() + "/rootx/originals"), std::nullopt);
  EXPECT_EQ(s_.WithinRoot(tmp_.path() + "/root/../outside"), std::nullopt);
}

}  // namespace
}  // namespace kestrum::storage

namespace kestrum::storage {
namespace {

TEST(StorageLinks, LinksAreTheInverseOfResolveFilePath) {
  EXPECT_EQ(Storage::ThumbnailLink("d1", 987, 5, 1, "m1"), "/files/thumbnails/d1/0987/05/01/m1.jpg");
  EXPECT_EQ(Storage::OriginalLink("d1", 12345, 12, 31, "IMG 1.HEIC"), "/files/originals/d1/12345/12/31/IMG 1.HEIC");
  auto s = Storage::New("/tmp/kestrum-links-test/root", "/tmp/kestrum-links-test/tmp");
  ASSERT_TRUE(s.ok());
  // The round trip compares strings exactly, so the link builders and the path builders must
  // change together when the layout does.
  EXPECT_EQ(s.value.ResolveFilePath(Storage::ThumbnailLink("d1", 2024, 1, 5, "m1")),
            s.value.ThumbnailPath("d1", 2024, 1, 5, "m1"));
  EXPECT_EQ(s.value.ResolveFilePath(Storage::OriginalLink("d1", 2024, 1, 5, "IMG_1.HEIC")),
            s.value.OriginalPath("d1", 2024, 1, 5, "IMG_1.HEIC"));
  std::filesystem::remove_all("/tmp/kestrum-links-test");
}

}  // namespace
}  // namespace kestrum::storage
