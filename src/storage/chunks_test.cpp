/*
 * Runs chunk staging and joining against real directories and checks files, modes and error texts.
 * Most tests use a fixture whose root and staging directories sit under one temporary directory.
 * They stage chunks either through WriteChunk or by writing files straight into the session
 * directory, which allows names and counts WriteChunk would not produce. They then call
 * AssembleChunks and compare the destination and the directory listings. Cases that depend on
 * permission bits are skipped for root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "storage/storage.h"
#include "storage/test_util.h"

namespace kestrum::storage {
namespace {

using testing_util::listTree;
using testing_util::readFile;
using testing_util::TempDir;
using testing_util::writeFile;

// umask can only be read by setting it, so the mask is 0 until the second call restores it.
// Nothing else in the process may create files in between.
mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class ChunkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Storage::New(tmp_.path() + "/root", tmp_.path() + "/staging");
    ASSERT_TRUE(st.ok()) << st.error.message();
    s_ = st.value;
    dest_ = tmp_.path() + "/root/originals/d1/2024/05/01/IMG.HEIC";
  }
  // Path inside the staging directory of upload "s1"; an empty rel gives the directory itself.
  std::string session(const std::string& rel = "") const {
    return tmp_.path() + "/staging/s1" + (rel.empty() ? "" : "/" + rel);
  }
  // Entries beside the destination, to catch leftover temporary files.
  std::set<std::string> destDir() const { return listTree(std::filesystem::path(dest_).parent_path()); }

  // Declared first so that it is destroyed last, after the Storage that works inside it.
  TempDir tmp_;
  Storage s_;
  std::string dest_;
};

// Asking for a path creates the session directory but not the chunk. The %06 in the name is a
// minimum width: 1234567 keeps its seven digits, and for -7 the sign uses one of the six places,
// giving -00007.
TEST_F(ChunkTest, ChunkPathNamesAndCreatesSessionDir) {
  EXPECT_EQ(s_.ChunkPath("s1", 7), session("chunk_000007"));
  EXPECT_TRUE(std::filesystem::is_directory(session()));
  EXPECT_FALSE(std::filesystem::exists(session("chunk_000007")));
  EXPECT_EQ(s_.ChunkPath("s1", 1234567), session("chunk_1234567"));
  EXPECT_EQ(s_.ChunkPath("s1", -7), session("chunk_-00007"));
  EXPECT_EQ(s_.ChunkDir("s2"), tmp_.path() + "/staging/s2");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.path() + "/staging/s2"));
}

TEST_F(ChunkTest, JoinsInNumericOrder) {
  std::string want;
  for (int i = 0; i < 12; ++i) {
    std::string body = std::to_string(i) + ",";
    ASSERT_FALSE(s_.WriteChunk("s1", i, body));
    want += body;
  }
  ASSERT_FALSE(s_.AssembleChunks("s1", 12, dest_));
  EXPECT_EQ(readFile(dest_), want);  // 0,1,...,9,10,11, not 0,1,10,11,2,...
  EXPECT_EQ(destDir(), std::set<std::string>{"IMG.HEIC"});

  struct stat st;
  ASSERT_EQ(::stat(dest_.c_str(), &st), 0);
  // The join opens its file with 0666 and chunks are opened with 0644, each cut by the umask. With
  // a umask of 022 both come out as 0644; with 002 they differ, 0664 and 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~currentUmask());
  ASSERT_EQ(::stat(session("chunk_000011").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~currentUmask());
  // The join leaves the staging files to CleanChunks.
  EXPECT_EQ(listTree(session()).size(), 12u);

  // A second join replaces the file whole.
  ASSERT_FALSE(s_.WriteChunk("s1", 11, "eleven"));
  ASSERT_FALSE(s_.AssembleChunks("s1", 12, dest_));
  // The last body was "11,", three bytes, so cutting three leaves chunks 0 to 10 before the new
  // text.
  EXPECT_EQ(readFile(dest_), want.substr(0, want.size() - 3) + "eleven");
}

// The count must match exactly: one chunk too many is refused like one too few, before anything is
// written. A refused join leaves the staged files alone, so the same session succeeds once the
// count is right.
TEST_F(ChunkTest, CountMustMatch) {
  writeFile(session("chunk_000000"), "aaaaa");
  writeFile(session("chunk_000001"), "bbbbb");
  Error err = s_.AssembleChunks("s1", 3, dest_);
  EXPECT_EQ(err.message(), "expected 3 chunks, got 2");
  EXPECT_FALSE(std::filesystem::exists(dest_));

  writeFile(session("chunk_000002"), "cc");
  writeFile(session("chunk_000003"), "dd");
  EXPECT_EQ(s_.AssembleChunks("s1", 3, dest_).message(), "expected 3 chunks, got 4");
  EXPECT_FALSE(std::filesystem::exists(dest_));

  std::filesystem::remove(session("chunk_000003"));
  ASSERT_FALSE(s_.AssembleChunks("s1", 3, dest_));
  EXPECT_EQ(readFile(dest_), "aaaaabbbbbcc");
}

TEST_F(ChunkTest, MissingSessionDir) {
  // AssembleChunks builds the path itself instead of calling ChunkDir, which would create the
  // directory it is asked about.
  Error err = s_.AssembleChunks("nope", 1, dest_);
  EXPECT_EQ(err.message(), "chunk dir not found: open " + tmp_.path() + "/staging/nope: No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/staging/nope"));
}

TEST_F(ChunkTest, OnlyChunkNamesWithA64BitIndexCount) {
  // The bodies spell "abcde" only in index order. Sorted by name, with '+' before '-' before
  // digits, they would read "dbace".
  const std::map<std::string, std::string> counted = {
      {"chunk_-9223372036854775808", "a"}, {"chunk_-1", "b"}, {"chunk_000000", "c"},
      {"chunk_+2", "d"},                   {"chunk_9223372036854775807", "e"},
  };
  for (const auto& [name, body] : counted) writeFile(session(name), body);
  // None of these may count, or the total would differ from 5. The two long numbers lie one past
  // either end of the signed 64-bit range.
  for (const char* ignored :
       {"chunk_", "chunk_+", "chunk_-", "chunkX", "other", "CHUNK_3", "chunk_1x", "chunk_ 1", "chunk_0x1",
        "chunk_9223372036854775808", "chunk_-9223372036854775809", ".tmp-chunk_000001-0123abcd"}) {
    writeFile(session(ignored), "X");
  }
  ASSERT_FALSE(s_.AssembleChunks("s1", 5, dest_));
  EXPECT_EQ(readFile(dest_), "abcde");
}

// A join that fails part-way leaves the original already at the destination
// as it was, and no temporary file.
TEST_F(ChunkTest, FailedJoinKeepsPreviousOriginal) {
  struct Fault {
    const char* name;
    // Root reads files whatever their mode bits, so such a fault would not make the join fail
    // there.
    bool needs_non_root;
    void (*make)(const std::string& chunk);
  };
  const Fault faults[] = {
      {"chunk is a directory", false,
       [](const std::string& c) {
         std::filesystem::remove(c);
         std::filesystem::create_directory(c);
       }},
      {"chunk unreadable", true, [](const std::string& c) { ::chmod(c.c_str(), 0); }},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    if (f.needs_non_root && ::geteuid() == 0) continue;
    // The first fault leaves a directory named chunk_000001, over which WriteChunk could not
    // rename its file.
    std::filesystem::remove_all(session());
    writeFile(dest_, "the old original");
    // Chunk 0 copies without trouble, so the temporary file already holds 300000 bytes when chunk
    // 1 fails.
    ASSERT_FALSE(s_.WriteChunk("s1", 0, std::string(300000, 'n')));
    ASSERT_FALSE(s_.WriteChunk("s1", 1, "new"));
    ASSERT_FALSE(s_.WriteChunk("s1", 2, "new"));
    f.make(session("chunk_000001"));

    Error err = s_.AssembleChunks("s1", 3, dest_);
    EXPECT_TRUE(static_cast<bool>(err));
    EXPECT_NE(err.message().find(session("chunk_000001")), std::string::npos) << err.message();
    EXPECT_EQ(readFile(dest_), "the old original");
    EXPECT_EQ(destDir(), std::set<std::string>{"IMG.HEIC"});
    // The staged chunks stay for another try.
    EXPECT_TRUE(std::filesystem::exists(session("chunk_000000")));
  }
}

TEST_F(ChunkTest, EmptyDestinationCreatesNothing) {
  ASSERT_FALSE(s_.WriteChunk("s1", 0, "x"));
  const auto before = listTree(tmp_.path());
  // From inside the temporary directory, a file created relative to the working directory would
  // show up in the second listing.
  testing_util::Chdir cd(tmp_.path());
  EXPECT_EQ(s_.AssembleChunks("s1", 1, "").message(), "open : No such file or directory");
  EXPECT_EQ(listTree(tmp_.path()), before);
}

TEST_F(ChunkTest, DestinationDirectoryIsCreated) {
  ASSERT_FALSE(s_.WriteChunk("s1", 0, "x"));
  const std::string deep = tmp_.path() + "/root/originals/d9/1999/12/31/a.mov";
  ASSERT_FALSE(s_.AssembleChunks("s1", 1, deep));
  EXPECT_EQ(readFile(deep), "x");

  writeFile(tmp_.path() + "/root/originals/file", "f");
  // "file" exists and is passed over as a parent, so the error names the level below it.
  Error err = s_.AssembleChunks("s1", 1, tmp_.path() + "/root/originals/file/2024/a.mov");
  EXPECT_EQ(err.message(), "mkdir " + tmp_.path() + "/root/originals/file/2024: Not a directory");
}

// Chunks on another file system than the destination take the read/write
// path of the copy.
TEST(ChunkCopy, AcrossFileSystems) {
  struct stat shm, tmp_st;
  TempDir dest_dir;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dest_dir.path().c_str(), &tmp_st) != 0 || shm.st_dev == tmp_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id keeps concurrent runs apart.
  std::string staging = "/dev/shm/kestrum-chunks-" + std::to_string(::getpid());
  auto st = Storage::New(dest_dir.path() + "/root", staging);
  ASSERT_TRUE(st.ok()) << st.error.message();
  // 700 KiB takes three rounds of the 256 KiB buffer, the last one partly filled. The odd byte
  // keeps the content from being uniform.
  std::string a(700 * 1024, 'a'), b = "tail";
  a[12345] = 'Z';
  ASSERT_FALSE(st.value.WriteChunk("s", 0, a));
  ASSERT_FALSE(st.value.WriteChunk("s", 1, b));
  const std::string dest = dest_dir.path() + "/root/originals/x";
  Error err = st.value.AssembleChunks("s", 2, dest);
  // Outside the TempDir, so it is removed by hand, and before the ASSERT on err, which would
  // return from the test.
  std::filesystem::remove_all(staging);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readFile(dest), a + b);
}

TEST_F(ChunkTest, WriteChunkIsWholeOrAbsent) {
  ASSERT_FALSE(s_.WriteChunk("s1", 7, "first"));
  ASSERT_FALSE(s_.WriteChunk("s1", 7, "second"));
  EXPECT_EQ(readFile(session("chunk_000007")), "second");
  EXPECT_EQ(listTree(session()), std::set<std::string>{"chunk_000007"});

  // The session path is taken by a file: nothing can be stored.
  writeFile(tmp_.path() + "/staging/s2", "not a dir");
  // ChunkDir ignores a failed mkdir, so the first error reported is the open of the temporary
  // file.
  Error err = s_.WriteChunk("s2", 0, "data");
  EXPECT_TRUE(static_cast<bool>(err));
  EXPECT_EQ(err.message().rfind("open " + tmp_.path() + "/staging/s2/.tmp-chunk_000000-", 0), 0u) << err.message();

  // The final name is taken by a directory: the rename fails and the
  // temporary file goes again.
  std::filesystem::create_directories(session("chunk_000008/x"));
  err = s_.WriteChunk("s1", 8, "data");
  EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
  EXPECT_EQ(listTree(session()),
            (std::set<std::string>{"chunk_000007", "chunk_000008/", "chunk_000008/x/"}));

  if (::geteuid() != 0) {
    // Mode 0555 still allows lookups but no new entries, so creating the temporary file fails. The
    // mode is put back before the checks.
    ASSERT_EQ(::chmod(session().c_str(), 0555), 0);
    err = s_.WriteChunk("s1", 9, "data");
    ::chmod(session().c_str(), 0755);
    EXPECT_NE(err.message().find("Permission denied"), std::string::npos) << err.message();
    EXPECT_FALSE(std::filesystem::exists(session("chunk_000009")));
  }
}

// Cleaning removes one session's directory and leaves other sessions and the staging directory in
// place. Repeating it, or naming a session that never existed, does nothing.
TEST_F(ChunkTest, CleanChunks) {
  ASSERT_FALSE(s_.WriteChunk("s1", 0, "x"));
  ASSERT_FALSE(s_.WriteChunk("s2", 0, "y"));
  s_.CleanChunks("s1");
  EXPECT_FALSE(std::filesystem::exists(session()));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() + "/staging/s2/chunk_000000"));
  s_.CleanChunks("s1");  // missing: silent
  s_.CleanChunks("never");
  EXPECT_TRUE(std::filesystem::is_directory(tmp_.path() + "/staging"));
}

}  // namespace
}  // namespace kestrum::storage
