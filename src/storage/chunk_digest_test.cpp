// Hashing while staging and joining.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "storage/storage.h"
#include "storage/test_util.h"

namespace kestrum::storage {
namespace {

using testing_util::listTree;
using testing_util::readFile;
using testing_util::TempDir;
using testing_util::writeFile;

util::Sha256Digest digestOf(const std::string& s) {
  util::Sha256 h;
  h.Update(s.data(), s.size());
  return h.Final();
}

// A source that hands out data in pieces of at most step bytes.
Storage::ByteSource pieces(const std::string& data, size_t step) {
  return [data, at = size_t{0}, step](char* buf, size_t n) mutable -> Result<size_t> {
    const size_t got = std::min({n, step, data.size() - at});
    std::memcpy(buf, data.data() + at, got);
    at += got;
    return {got, Error()};
  };
}

class ChunkDigestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = Storage::New(tmp_.path() + "/root", tmp_.path() + "/staging");
    ASSERT_TRUE(st.ok()) << st.error.message();
    s_ = st.value;
    dest_ = tmp_.path() + "/root/originals/d1/2024/05/01/IMG.HEIC";
  }
  std::string session(const std::string& rel = "") const {
    return tmp_.path() + "/staging/s1" + (rel.empty() ? "" : "/" + rel);
  }
  TempDir tmp_;
  Storage s_;
  std::string dest_;
};

TEST_F(ChunkDigestTest, WriteHashesInOnePassAndRefusesAMismatch) {
  const std::string big(700 * 1024 + 13, 'q');  // several buffers' worth
  Storage::ChunkCheck check;
  ASSERT_FALSE(s_.WriteChunk("s1", 0, pieces(big, 100000), &check));
  EXPECT_EQ(check.digest, digestOf(big));
  EXPECT_EQ(check.size, static_cast<int64_t>(big.size()));
  EXPECT_FALSE(check.mismatch);

  const util::Sha256Digest right = digestOf("replacement"), wrong = digestOf("other");
  Storage::ChunkCheck bad;
  bad.expect = &wrong;
  Error err = s_.WriteChunk("s1", 0, pieces("replacement", 3), &bad);
  EXPECT_TRUE(static_cast<bool>(err));
  EXPECT_TRUE(bad.mismatch);
  EXPECT_EQ(readFile(session("chunk_000000")), big);  // the earlier chunk stays
  EXPECT_EQ(listTree(session()), std::set<std::string>{"chunk_000000"});

  Storage::ChunkCheck good;
  good.expect = &right;
  ASSERT_FALSE(s_.WriteChunk("s1", 0, pieces("replacement", 3), &good));
  EXPECT_EQ(readFile(session("chunk_000000")), "replacement");
}

TEST_F(ChunkDigestTest, StagedChunksListsOnlyWholeChunks) {
  EXPECT_TRUE(s_.StagedChunks("s1").value.empty());  // no directory yet
  ASSERT_FALSE(s_.WriteChunk("s1", 10, "x"));
  ASSERT_FALSE(s_.WriteChunk("s1", 2, "y"));
  writeFile(session(".tmp-chunk_000003-abc"), "partial");
  writeFile(session("chunk_x"), "not a chunk");
  auto staged = s_.StagedChunks("s1");
  ASSERT_TRUE(staged.ok());
  EXPECT_EQ(staged.value, (std::vector<int64_t>{2, 10}));
  EXPECT_FALSE(s_.StagedChunks("../s1").ok());

  // Hundreds of chunks come back in order (the directory lists them in hash
  // order); odd names far apart or below zero still come back sorted.
  std::vector<int64_t> all;
  for (int64_t i = 0; i < 600; ++i) {
    if (i != 2 && i != 10) {
      ASSERT_FALSE(s_.WriteChunk("s1", i, "z"));
    }
    all.push_back(i);
  }
  EXPECT_EQ(s_.StagedChunks("s1").value, all);
  writeFile(session("chunk_-000001"), "odd");
  writeFile(session("chunk_900000000"), "odd");
  all.insert(all.begin(), -1);
  all.push_back(900000000);
  EXPECT_EQ(s_.StagedChunks("s1").value, all);
}

TEST_F(ChunkDigestTest, JoinHashesAndAMismatchLeavesDestAlone) {
  std::string whole;
  for (int i = 0; i < 5; ++i) {
    const std::string body(300 * 1024 + i, static_cast<char>('a' + i));
    ASSERT_FALSE(s_.WriteChunk("s1", i, body));
    whole += body;
  }
  std::filesystem::create_directories(std::filesystem::path(dest_).parent_path());
  writeFile(dest_, "earlier original");

  const util::Sha256Digest wrong = digestOf("nope");
  Storage::JoinCheck bad;
  bad.expect = &wrong;
  EXPECT_TRUE(static_cast<bool>(s_.AssembleChunks("s1", 5, dest_, &bad)));
  EXPECT_TRUE(bad.mismatch);
  EXPECT_EQ(readFile(dest_), "earlier original");
  EXPECT_EQ(listTree(std::filesystem::path(dest_).parent_path()), std::set<std::string>{"IMG.HEIC"});

  const util::Sha256Digest right = digestOf(whole);
  Storage::JoinCheck good;
  good.expect = &right;
  ASSERT_FALSE(s_.AssembleChunks("s1", 5, dest_, &good));
  EXPECT_EQ(good.digest, right);
  EXPECT_EQ(good.size, static_cast<int64_t>(whole.size()));
  EXPECT_EQ(readFile(dest_), whole);
  // Nothing of either join is left in the store's temporary directory.
  EXPECT_TRUE(listTree(tmp_.path() + "/root/.kestrum/tmp").empty());
}

// Two requests staging the same chunk at once: whichever file stays, the
// record made for it is the last one written. The first writer is held in
// its record step while the second arrives.
TEST_F(ChunkDigestTest, SameChunkAtOnceKeepsFileAndRecordTogether) {
  std::mutex mu;
  std::map<int64_t, util::Sha256Digest> recorded;  // what a database row would hold
  std::promise<void> first_recording;
  auto record = [&](const util::Sha256Digest& d, int64_t) {
    std::lock_guard<std::mutex> lock(mu);
    recorded[4] = d;
    return Error();
  };
  std::thread first([&] {
    Storage::ChunkCheck check;
    check.record = [&](const util::Sha256Digest& d, int64_t size) {
      first_recording.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return record(d, size);
    };
    EXPECT_FALSE(s_.WriteChunk("s1", 4, pieces("first", 2), &check));
  });
  first_recording.get_future().wait();
  Storage::ChunkCheck second;
  second.record = record;
  ASSERT_FALSE(s_.WriteChunk("s1", 4, pieces("second", 2), &second));
  first.join();
  EXPECT_EQ(recorded[4], digestOf(readFile(session("chunk_000004"))));

  // A record that cannot be made takes its chunk away with it.
  Storage::ChunkCheck failing;
  failing.record = [](const util::Sha256Digest&, int64_t) { return Error("disk full"); };
  EXPECT_EQ(s_.WriteChunk("s1", 4, pieces("third", 2), &failing).message(), "disk full");
  EXPECT_EQ(s_.StagedChunks("s1").value, std::vector<int64_t>{});
}

}  // namespace
}  // namespace kestrum::storage
