#include "storage/volume.h"

#include <gtest/gtest.h>

#include <functional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "storage/storage.h"
#include "storage/test_util.h"

namespace kestrum::storage {
namespace {

using testing_util::listTree;
using testing_util::readFile;
using testing_util::TempDir;
using testing_util::writeFile;
namespace sfs = std::filesystem;

TEST(VolumeMarkerTest, ReadsWhatWasWrittenAndTellsMissingFromUnreadable) {
  TempDir t;
  const std::string root = t.path() + "/lib";
  auto none = ReadVolumeID(root);
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(none.value);
  EXPECT_FALSE(sfs::exists(root)) << "reading created the root";

  auto written = WriteVolumeMarker(root);
  ASSERT_TRUE(written.ok()) << written.error.message();
  EXPECT_EQ(written.value.size(), 36u);
  EXPECT_EQ(listTree(root), (std::set<std::string>{".kestrum/", ".kestrum/volume"})) << "temporary file left";
  auto read = ReadVolumeID(root);
  ASSERT_TRUE(read.ok() && read.value);
  EXPECT_EQ(*read.value, written.value);

  for (const char* bad : {"", "{}", "not json", R"({"volume_id":7})", R"({"volume_id":""})"}) {
    writeFile(root + "/.kestrum/volume", bad);
    EXPECT_FALSE(ReadVolumeID(root).ok()) << bad;
  }
}

// The store made with a volume reaches the root through the descriptor it
// opened: once the root path leads to an empty directory, nothing is made
// there, even before the guard has noticed.
TEST(VolumeTest, WorkUnderTheRootFollowsTheVolumeNotThePath) {
  TempDir t;
  const std::string root = t.path() + "/lib", away = t.path() + "/lib.away";
  auto id = WriteVolumeMarker(root);
  ASSERT_TRUE(id.ok());
  auto volume = Volume::Open(root, id.value);
  ASSERT_TRUE(volume.ok()) << volume.error.message();
  auto store = Storage::New(root, t.path() + "/tmp", volume.value);
  ASSERT_TRUE(store.ok()) << store.error.message();
  EXPECT_TRUE(store.value.Available());
  writeFile(store.value.ThumbnailPath("d1", 2024, 1, 5, "m1"), "t");

  sfs::rename(root, away);
  sfs::create_directory(root);
  store.value.ThumbnailPath("d1", 2024, 2, 6, "m2");
  store.value.DeleteMediaFiles("/files/thumbnails/d1/2024/01/05/m1.jpg", "");
  // An original joined now, and the name reserved for it, land on the volume.
  ASSERT_FALSE(store.value.WriteChunk("u1", 0, "original"));
  const std::string original = store.value.OriginalPath("d1", 2023, 4, 5, "IMG.JPG");
  EXPECT_EQ(original, root + "/originals/d1/2023/04/05/IMG.JPG");
  EXPECT_TRUE(store.value.CreateExclusive(original).value);
  EXPECT_FALSE(store.value.AssembleChunks("u1", 1, original));
  EXPECT_FALSE(store.value.DeleteDeviceFiles("d9"));
  EXPECT_TRUE(listTree(root).empty());
  EXPECT_TRUE(listTree(away).count("thumbnails/d1/2024/02/06/"));
  EXPECT_FALSE(listTree(away).count("thumbnails/d1/2024/01/05/m1.jpg"));
  EXPECT_EQ(readFile(away + "/originals/d1/2023/04/05/IMG.JPG"), "original");
  store.value.RemoveFile(original);
  EXPECT_FALSE(listTree(away).count("originals/d1/2023/04/05/IMG.JPG"));

  volume.value->setCacheFor(std::chrono::milliseconds(0));
  EXPECT_FALSE(store.value.Available());
  // Another disk with a marker of its own is not ours either.
  ASSERT_TRUE(WriteVolumeMarker(root).ok());
  EXPECT_FALSE(store.value.Available());

  sfs::remove_all(root);
  sfs::rename(away, root);
  EXPECT_TRUE(store.value.Available());
  store.value.ThumbnailPath("d1", 2024, 3, 7, "m3");
  EXPECT_TRUE(listTree(root).count("thumbnails/d1/2024/03/07/"));
}

// A write about to be acknowledged looks at the disk itself: the answer a
// second old still says "there" after the volume left under the server.
TEST(VolumeTest, AvailableNowLooksAtTheDiskNotTheLastAnswer) {
  TempDir t;
  const std::string root = t.path() + "/lib", away = t.path() + "/lib.away";
  auto id = WriteVolumeMarker(root);
  ASSERT_TRUE(id.ok());
  auto volume = Volume::Open(root, id.value);
  ASSERT_TRUE(volume.ok()) << volume.error.message();
  volume.value->setCacheFor(std::chrono::hours(1));
  ASSERT_TRUE(volume.value->Available());
  EXPECT_TRUE(volume.value->AvailableNow());

  struct Case {
    const char* what;
    std::function<void()> leave;
    bool away;  // what the guard records: its own test is by path
  } cases[] = {
      {"an empty directory at the root", [&] { sfs::create_directory(root); }, true},
      // The same marker at the path, but not the directory the writes go to.
      {"a copy of the library at the root", [&] { sfs::copy(away, root, sfs::copy_options::recursive); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sfs::rename(root, away);
    c.leave();
    EXPECT_TRUE(volume.value->Available());  // the last answer, an hour old
    EXPECT_FALSE(volume.value->AvailableNow());
    EXPECT_EQ(volume.value->Available(), !c.away);
    sfs::remove_all(root);
    sfs::rename(away, root);
    EXPECT_TRUE(volume.value->AvailableNow());
    EXPECT_TRUE(volume.value->Available());
  }
}

// With the refresher running, callers (the io threads serving /files and
// /health) only read its last answer. A marker whose read never returns (a
// FIFO that nobody writes) stalls the refresher, not them; the answer then
// follows what the refresher finds, as without one.
TEST(VolumeTest, RefresherKeepsCallersOffAHungDisk) {
  TempDir t;
  const std::string root = t.path() + "/lib", marker = root + "/.kestrum/volume";
  auto id = WriteVolumeMarker(root);
  ASSERT_TRUE(id.ok());
  auto volume = Volume::Open(root, id.value);
  ASSERT_TRUE(volume.ok());
  const std::shared_ptr<Volume> v = volume.value;
  v->setCacheFor(std::chrono::milliseconds(10));
  v->StartRefresher();

  // The marker becomes a FIFO (with a second name, hold, to reach it by).
  const std::string hold = t.path() + "/hold";
  sfs::copy_file(marker, marker + ".saved");
  ASSERT_EQ(::mkfifo(hold.c_str(), 0644), 0);
  ASSERT_EQ(::link(hold.c_str(), (marker + ".fifo").c_str()), 0);
  sfs::rename(marker + ".fifo", marker);
  // A writer gets in once the refresher has opened the FIFO; the refresher
  // then waits in read() for bytes that do not come.
  int writer = -1;
  for (int i = 0; i < 500 && writer < 0; ++i) {
    writer = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "the refresher never looked at the marker";
  auto answer = std::async(std::launch::async, [&] { return v->Available() && v->Root() != nullptr; });
  const bool answered = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_EQ(::write(writer, "x", 1), 1);  // not a marker
  ::close(writer);
  ASSERT_TRUE(answered) << "a caller waited on the disk";
  EXPECT_TRUE(answer.get());

  // Every later look at the FIFO is let go at once with the same bytes.
  auto becomes = [&](bool want) {
    for (int i = 0; i < 500 && v->Available() != want; ++i) {
      if (int fd = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return v->Available() == want;
  };
  EXPECT_TRUE(becomes(false));
  sfs::rename(marker + ".saved", marker);
  EXPECT_TRUE(becomes(true));
}

TEST(VolumeTest, OpenRefusesARootWithoutTheId) {
  TempDir t;
  const std::string root = t.path() + "/lib";
  EXPECT_FALSE(Volume::Open(root, "x").ok());
  ASSERT_TRUE(WriteVolumeMarker(root).ok());
  EXPECT_FALSE(Volume::Open(root, "another").ok());
}

}  // namespace
}  // namespace kestrum::storage
