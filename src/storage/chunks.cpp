// Chunk staging and joining: the upload half of Storage.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "storage/fs.h"
#include "storage/join_writer.h"
#include "storage/storage.h"

namespace kestrum::storage {
namespace {

constexpr std::string_view kChunkPrefix = "chunk_";
constexpr size_t kCopyBuffer = 256 * 1024;
// What a chunk arriving from the network passes through on its way to disk.
constexpr size_t kChunkBuffer = 256 * 1024;

struct chunkEntry {
  int64_t idx;
  std::string path;
};

std::string chunkName(int64_t index) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "chunk_%06" PRId64, index);
  return buf;
}

// A signed 64-bit decimal: optional sign, then one or more digits, nothing
// else. Overflow is refused.
bool parseIndex(std::string_view s, int64_t* out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  // Accumulate as a negative number so INT64_MIN fits.
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_sub_overflow(v, c - '0', &v)) return false;
  }
  if (!neg) {
    if (v == INT64_MIN) return false;
    v = -v;
  }
  *out = v;
  return true;
}

// Appends the rest of in to out: copy_file_range where the kernel offers it,
// read/write otherwise. buf is allocated on first need.
Error copyInto(int in, const std::string& in_path, int out, const std::string& out_path, std::vector<char>& buf) {
#if defined(__linux__)
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return Error();
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return Error(fs::ErrnoText("copy_file_range", in_path + " " + out_path, errno));
  }
#endif
  if (buf.empty()) buf.resize(kCopyBuffer);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return Error();
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(fs::ErrnoText("read", in_path, errno));
    }
    if (Error err = fs::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), out_path)) return err;
  }
}

}  // namespace

std::string Storage::ChunkDir(std::string_view upload_id) const {
  if (!IsPathElement(upload_id)) return {};
  std::string dir = JoinPath({tmp_dir_, upload_id});
  (void)fs::MkdirAll(dir, 0755);
  return dir;
}

std::string Storage::ChunkPath(std::string_view upload_id, int64_t index) const {
  std::string dir = ChunkDir(upload_id);
  if (dir.empty()) return {};
  return JoinPath({dir, chunkName(index)});
}

Error Storage::WriteChunk(const std::string& upload_id, int64_t index, std::string_view data) const {
  return WriteChunk(upload_id, index, [&data](char* buf, size_t n) -> Result<size_t> {
    const size_t got = std::min(n, data.size());
    std::memcpy(buf, data.data(), got);
    data.remove_prefix(got);
    return {got, Error()};
  });
}

Error Storage::WriteChunk(const std::string& upload_id, int64_t index, const ByteSource& read) const {
  return WriteChunk(upload_id, index, read, nullptr);
}

Error Storage::WriteChunk(const std::string& upload_id, int64_t index, const ByteSource& read,
                          ChunkCheck* check) const {
  auto writer = BeginChunk(upload_id, index);
  if (!writer.ok()) return writer.error;
  std::unique_ptr<char[]> buf(new char[kChunkBuffer]);
  for (;;) {
    Result<size_t> got = read(buf.get(), kChunkBuffer);
    if (!got.ok()) return got.error;
    if (got.value == 0) break;
    if (Error err = writer.value->Append(std::string_view(buf.get(), got.value))) return err;
  }
  ChunkCheck none;
  return writer.value->Commit(check ? check : &none);
}

Result<std::unique_ptr<Storage::ChunkWriter>> Storage::BeginChunk(const std::string& upload_id, int64_t index) const {
  std::string dir = ChunkDir(upload_id);
  if (dir.empty()) return {nullptr, Error("invalid upload id")};
  std::unique_ptr<ChunkWriter> w(new ChunkWriter());
  w->store_ = this;
  w->upload_id_ = upload_id;
  w->index_ = index;
  const std::string name = chunkName(index);
  w->final_path_ = JoinPath({dir, name});
  // The temporary name does not begin with "chunk_", so a join running
  // meanwhile never counts a half-written chunk.
  if (Error err = fs::CreateTemp(dir + "/.tmp-" + name + "-", "", 0644, &w->fd_, &w->tmp_)) return {nullptr, err};
  return {std::move(w), Error()};
}

Storage::ChunkWriter::~ChunkWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

Error Storage::ChunkWriter::Append(std::string_view bytes) {
  if (err_ || fd_ < 0) return err_ ? err_ : Error("chunk already committed");
  hash_.Update(bytes.data(), bytes.size());
  size_ += static_cast<int64_t>(bytes.size());
  err_ = fs::WriteAll(fd_, bytes, tmp_);
  return err_;
}

Error Storage::ChunkWriter::Commit(ChunkCheck* check) {
  if (err_ || fd_ < 0) return err_ ? err_ : Error("chunk already committed");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return err_ = Error(fs::ErrnoText("close", tmp_, errno));
  check->digest = hash_.Final();
  check->size = size_;
  if (check->expect && *check->expect != check->digest) {
    check->mismatch = true;
    return err_ = Error("chunk digest mismatch");
  }
  // The rename and the caller's record of it happen as one step for each
  // chunk index: two requests staging the same chunk at once can otherwise
  // leave one's file beside the other's record.
  std::unique_lock<std::mutex> lock;
  if (check->record && store_->chunk_locks_) {
    const size_t stripe =
        (std::hash<std::string>{}(upload_id_) ^ std::hash<int64_t>{}(index_)) % store_->chunk_locks_->size();
    lock = std::unique_lock<std::mutex>((*store_->chunk_locks_)[stripe]);
  }
  if (::rename(tmp_.c_str(), final_path_.c_str()) != 0) return err_ = Error(fs::ErrnoText("rename", tmp_ + " " + final_path_, errno));
  tmp_.clear();  // in place: no longer ours to remove
  if (check->record) {
    // Without its record the chunk does not count: it goes, so that no
    // record of an earlier chunk of this index describes these bytes.
    if ((err_ = check->record(check->digest, check->size))) ::unlink(final_path_.c_str());
  }
  return err_;
}

Error Storage::AssembleChunks(std::string_view upload_id, int64_t expected, const std::string& dest) const {
  return AssembleChunks(upload_id, expected, dest, nullptr);
}

Result<std::vector<int64_t>> Storage::StagedChunks(std::string_view upload_id) const {
  if (!IsPathElement(upload_id)) return {{}, Error("invalid upload id")};
  const std::string dir = JoinPath({tmp_dir_, upload_id});
  std::vector<int64_t> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return {std::move(out), Error()};
    return {{}, Error(fs::ErrnoText("open", dir, errno))};
  }
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return {{}, Error(fs::ErrnoText("readdirent", dir, err))};
      break;
    }
    std::string_view name = e->d_name;
    int64_t idx = 0;
    if (name.compare(0, kChunkPrefix.size(), kChunkPrefix) != 0) continue;
    if (!parseIndex(name.substr(kChunkPrefix.size()), &idx)) continue;
    out.push_back(idx);
  }
  // A directory lists its names in hash order. Indexes are dense (a session's
  // chunks are 0..total-1), so marking them in a bitmap puts thousands in
  // order in one pass; a sparse, odd listing is sorted.
  int64_t low = 0, top = -1;
  for (int64_t i : out) {
    low = std::min(low, i);
    top = std::max(top, i);
  }
  if (low == 0 && top >= 0 && top <= 4 * static_cast<int64_t>(out.size()) + 4096) {
    std::vector<bool> seen(static_cast<size_t>(top) + 1);
    for (int64_t i : out) seen[static_cast<size_t>(i)] = true;
    out.clear();
    for (int64_t i = 0; i <= top; ++i) {
      if (seen[static_cast<size_t>(i)]) out.push_back(i);
    }
  } else {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  return {std::move(out), Error()};
}

Error Storage::AssembleChunks(std::string_view upload_id, int64_t expected, const std::string& dest,
                              JoinCheck* check) const {
  if (!IsPathElement(upload_id)) return Error("invalid upload id");
  const std::string dir = JoinPath({tmp_dir_, upload_id});

  std::vector<std::string> names;
  {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Error("chunk dir not found: " + fs::ErrnoText("open", dir, errno));
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return Error("chunk dir not found: " + fs::ErrnoText("readdirent", dir, err));
        break;
      }
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  std::sort(names.begin(), names.end());

  std::vector<chunkEntry> chunks;
  for (const std::string& name : names) {
    int64_t idx = 0;
    if (name.compare(0, kChunkPrefix.size(), kChunkPrefix) != 0) continue;
    if (!parseIndex(std::string_view(name).substr(kChunkPrefix.size()), &idx)) continue;
    chunks.push_back({idx, JoinPath({dir, name})});
  }
  if (static_cast<int64_t>(chunks.size()) != expected) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "expected %" PRId64 " chunks, got %zu", expected, chunks.size());
    return Error(buf);
  }
  std::stable_sort(chunks.begin(), chunks.end(),
                   [](const chunkEntry& a, const chunkEntry& b) { return a.idx < b.idx; });

  if (dest.empty()) return Error(fs::ErrnoText("open", "", ENOENT));

  // The join is written in <root>/.kestrum/tmp and renamed over dest only
  // when it is complete and on disk, both relative to the root's
  // descriptor: an original already at dest is never half overwritten,
  // concurrent joins each replace it whole, and while the library's disk is
  // away nothing is created under the bare mount point.
  const At tmp_dir = at(".kestrum/tmp");
  int out = -1;
  std::string tmp_rel, tmp;
  for (int attempt = 0;; ++attempt) {
    const std::string name = "join-" + fs::RandomHex();
    tmp_rel = tmp_dir.rel + "/" + name;
    tmp = JoinPath({root_, ".kestrum/tmp", name});
    out = ::openat(tmp_dir.fd, tmp_rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (out >= 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    return Error(fs::ErrnoText("open", tmp, errno));
  }

  Error err;
  std::vector<char> buf;
  std::optional<util::Sha256> hash;
  std::optional<JoinWriter> writer;
  if (check) {
    hash.emplace();
    writer.emplace(out, tmp);
  }
  for (const chunkEntry& c : chunks) {
    int in = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      err = Error(fs::ErrnoText("open", c.path, errno));
      break;
    }
    err = writer ? writer->AppendFrom(in, c.path, *hash) : copyInto(in, c.path, out, tmp, buf);
    ::close(in);
    if (err) break;
  }
  if (!err && writer) err = writer->Finish();
  writer.reset();
  if (!err && check) {
    check->digest = hash->Final();
    struct stat st{};
    if (::fstat(out, &st) != 0) {
      err = Error(fs::ErrnoText("stat", tmp, errno));
    } else {
      check->size = static_cast<int64_t>(st.st_size);
    }
    if (!err && check->expect && *check->expect != check->digest) {
      check->mismatch = true;
      err = Error("joined file digest mismatch");
    }
  }
  // One flush of the data (and the size that reads it back), then one of the
  // directory after the rename: the original is on disk before anyone is
  // told it arrived.
  if (!err) err = fs::SyncData(out, tmp);
  if (::close(out) != 0 && !err) err = Error(fs::ErrnoText("close", tmp, errno));
  if (!err) err = placeAt(tmp_dir, tmp_rel, tmp, underRoot(dest));
  if (err) (void)::unlinkat(tmp_dir.fd, tmp_rel.c_str(), 0);
  return err;
}

void Storage::CleanChunks(std::string_view upload_id) const {
  if (!IsPathElement(upload_id)) return;
  (void)fs::RemoveAll(JoinPath({tmp_dir_, upload_id}));
}

}  // namespace kestrum::storage
