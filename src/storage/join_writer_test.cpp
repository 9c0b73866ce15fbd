// The join's writer: bytes in order whatever the chunk sizes, its failures
// reported.

#include "storage/join_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "storage/test_util.h"

namespace kestrum::storage {
namespace {

using testing_util::readFile;
using testing_util::TempDir;
using testing_util::writeFile;

constexpr size_t kMiB = 1 << 20;

std::string bytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 4096) & 0xff);
  return s;
}

util::Sha256Digest digestOf(const std::string& s) {
  util::Sha256 h;
  h.Update(s.data(), s.size());
  return h.Final();
}

// Chunk sizes that end inside a block, on a block's edge, on no block
// boundary at all, and none.
TEST(JoinWriterTest, WritesEveryByteInOrder) {
  const std::vector<std::vector<size_t>> cases = {
      {3 * kMiB + 1, 5 * kMiB - 7, 0, kMiB + 11},  // across blocks, an odd tail
      {4 * kMiB, 4 * kMiB},                        // whole blocks, no tail
      {3 * 4096},                                  // less than a block, aligned
      {5},                                         // a few bytes
      {},
  };
  for (const auto& sizes : cases) {
    TempDir tmp;
    std::string whole;
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const std::string body = bytes(sizes[i], static_cast<unsigned>(i));
      paths.push_back(tmp.path() + "/c" + std::to_string(i));
      writeFile(paths.back(), body);
      whole += body;
    }
    const std::string out_path = tmp.path() + "/joined";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    util::Sha256 hash;
    {
      JoinWriter w(out, out_path);
      for (const std::string& p : paths) {
        const int in = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(in, 0);
        EXPECT_FALSE(w.AppendFrom(in, p, hash));
        ::close(in);
      }
      EXPECT_FALSE(w.Finish());
    }
    ::close(out);
    const std::string got = readFile(out_path);
    EXPECT_EQ(got.size(), whole.size()) << "case of " << sizes.size() << " chunks";
    EXPECT_TRUE(got == whole) << "case of " << sizes.size() << " chunks";
    EXPECT_EQ(hash.Final(), digestOf(whole));
  }
}

// A write that fails on the writer's thread reaches the caller, whether it
// surfaces while appending or at the end.
TEST(JoinWriterTest, AFailedWriteIsReported) {
  TempDir tmp;
  const std::string in_path = tmp.path() + "/c0", out_path = tmp.path() + "/joined";
  for (size_t size : {9 * kMiB, size_t{100}}) {
    writeFile(in_path, bytes(size, 1));
    writeFile(out_path, "");
    const int out = ::open(out_path.c_str(), O_RDONLY | O_CLOEXEC);  // cannot be written
    const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    util::Sha256 hash;
    JoinWriter w(out, out_path);
    Error err = w.AppendFrom(in, in_path, hash);
    if (!err) err = w.Finish();
    ASSERT_TRUE(static_cast<bool>(err)) << size;
    EXPECT_EQ(err.message().rfind("write " + out_path + ": ", 0), 0u) << err.message();
    ::close(in);
    ::close(out);
  }
}

}  // namespace
}  // namespace kestrum::storage
