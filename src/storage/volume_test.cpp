#include "storage/volume.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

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

TEST(VolumeTest, OpenRefusesARootWithoutTheId) {
  TempDir t;
  const std::string root = t.path() + "/lib";
  EXPECT_FALSE(Volume::Open(root, "x").ok());
  ASSERT_TRUE(WriteVolumeMarker(root).ok());
  EXPECT_FALSE(Volume::Open(root, "another").ok());
}

}  // namespace
}  // namespace kestrum::storage
