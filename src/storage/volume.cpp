/*
 * Recognises a storage root by the id in its marker file and tracks whether that volume is still
 * in place. Volume::Open holds the root through a descriptor; Available, AvailableNow and the
 * refresher thread then update the state through refreshLocked, which runs under probe_mu_. When a
 * lost volume returns, the root is opened anew and dir_ replaced under dir_mu_, while earlier
 * callers of Root keep the old descriptor alive through their shared_ptr.
 */
#include "storage/volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "storage/fs.h"
#include "storage/path.h"
#include "util/log.h"
#include "util/time.h"
#include "util/uuid.h"

namespace kestrum::storage {
namespace {

constexpr size_t kMaxMarkerSize = 4096;

// The id in the marker at rel, opened relative to dirfd; label names it in
// error texts.
Result<std::optional<std::string>> readIDAt(int dirfd, const std::string& rel, const std::string& label) {
  int fd = ::openat(dirfd, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A missing marker is an empty optional without an error, so callers can tell an unmarked root
    // from one that could not be read.
    if (errno == ENOENT || errno == ENOTDIR) return {std::nullopt, Error()};
    return {std::nullopt, Error(fs::ErrnoText("open", label, errno))};
  }
  std::string text(kMaxMarkerSize, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return {std::nullopt, Error(fs::ErrnoText("read", label, err))};
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  auto j = nlohmann::json::parse(text, nullptr, false);
  // The order matters: contains and the lookups are reached only for an object. An empty id is
  // refused too, so a returned id is never empty.
  if (j.is_discarded() || !j.is_object() || !j.contains("volume_id") || !j["volume_id"].is_string() ||
      j["volume_id"].get<std::string>().empty()) {
    return {std::nullopt, Error(label + ": not a volume marker")};
  }
  return {j["volume_id"].get<std::string>(), Error()};
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::optional<std::string>> ReadVolumeID(const std::string& root) {
  const std::string path = JoinPath({root, kVolumeMarker});
  return readIDAt(AT_FDCWD, path, path);
}

Result<std::string> WriteVolumeMarker(const std::string& root) {
  const std::string dir = JoinPath({root, ".kestrum"});
  const std::string path = JoinPath({root, kVolumeMarker});
  if (Error err = fs::MkdirAll(dir, 0755)) return {std::string(), err};
  const std::string id = util::NewUUID();
  nlohmann::ordered_json j{{"created_at", util::FormatRFC3339(util::Time::Now())}, {"volume_id", id}};
  int fd = -1;
  std::string tmp;
  // The temporary file lies beside the marker, so the rename stays in one file system and swaps it
  // in whole. The data is synced before the rename and the directory after it. A marker that
  // already exists is replaced by one with a new id.
  if (Error err = fs::CreateTemp(path + ".tmp-", "", 0644, &fd, &tmp)) return {std::string(), err};
  Error err = fs::WriteAll(fd, j.dump() + "\n", tmp);
  if (!err) err = fs::Sync(fd, tmp);
  if (::close(fd) != 0 && !err) err = Error(fs::ErrnoText("close", tmp, errno));
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error(fs::ErrnoText("rename", tmp, errno));
  if (err) {
    ::unlink(tmp.c_str());
    return {std::string(), err};
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return {std::string(), Error(fs::ErrnoText("open", dir, errno))};
  err = fs::Sync(dfd, dir);
  ::close(dfd);
  if (err) return {std::string(), err};
  return {id, Error()};
}

Volume::Volume(std::string root, std::string id, dev_t dev, std::shared_ptr<const Dir> dir)
    : root_(std::move(root)), id_(std::move(id)), dev_(dev), dir_(std::move(dir)) {
  checked_at_ns_ = nowNs();
}

Result<std::shared_ptr<Volume>> Volume::Open(const std::string& root, const std::string& id) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {nullptr, Error(fs::ErrnoText("open", root, errno))};
  // From here Dir owns the descriptor, so each later return closes it.
  auto dir = std::make_shared<const Dir>(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return {nullptr, Error(fs::ErrnoText("fstat", root, errno))};
  // Read relative to the held descriptor, so the id belongs to the very directory kept, whatever
  // the path leads to by now.
  auto found = readIDAt(fd, kVolumeMarker, JoinPath({root, kVolumeMarker}));
  if (!found.ok()) return {nullptr, found.error};
  if (!found.value || *found.value != id) return {nullptr, Error(root + ": the volume marker does not hold " + id)};
  return {std::shared_ptr<Volume>(new Volume(root, id, st.st_dev, std::move(dir))), Error()};
}

std::string Volume::probe() const {
  struct stat st;
  if (::stat(root_.c_str(), &st) != 0) return fs::ErrnoText("stat", root_, errno);
  // After an unmount the path can still exist as the bare mount point, which lies on another
  // device.
  if (st.st_dev != dev_) return "根目录已不在原来的设备上";
  auto found = ReadVolumeID(root_);
  if (!found.ok()) return found.error.message();
  if (!found.value) return "没有卷标记 " + std::string(kVolumeMarker);
  if (*found.value != id_) return "卷标记 " + *found.value + " 不是 " + id_;
  return {};
}

Volume::~Volume() {
  {
    // Setting stop_ under the mutex keeps the refresher from missing the wake-up between its check
    // and its wait.
    std::lock_guard<std::mutex> lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (refresher_.joinable()) refresher_.join();
}

bool Volume::Available() const {
  if (refreshed_.load(std::memory_order_acquire)) return available_.load(std::memory_order_acquire);
  const int64_t window = cache_for_ns_.load(std::memory_order_relaxed);
  int64_t now = nowNs();
  if (now - checked_at_ns_.load(std::memory_order_acquire) < window) return available_.load(std::memory_order_acquire);
  // One thread looks at the disk; the others keep the last answer meanwhile.
  std::unique_lock<std::mutex> lock(probe_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return available_.load(std::memory_order_acquire);
  // Another thread may have finished a probe since the first check. now is then older than that
  // probe, so the difference can be negative, such as 4990 - 5000 = -10, which is still below the
  // window.
  if (now - checked_at_ns_.load(std::memory_order_acquire) < window) return available_.load(std::memory_order_acquire);
  return refreshLocked();
}

bool Volume::AvailableNow() const {
  std::lock_guard<std::mutex> lock(probe_mu_);
  if (!refreshLocked()) return false;
  // The path leads to this volume; the writes went through the descriptor.
  struct stat by_path, held;
  const std::shared_ptr<const Dir> dir = Root();
  if (::stat(root_.c_str(), &by_path) != 0 || ::fstat(dir->fd(), &held) != 0) return false;
  return by_path.st_dev == held.st_dev && by_path.st_ino == held.st_ino;
}

void Volume::StartRefresher() {
  // May be called only once: assigning over a thread that is still joinable ends the process.
  refresher_ = std::thread([this] {
    std::unique_lock<std::mutex> stop(stop_mu_);
    while (!stop_) {
      // The mutex is released during the probe so that the destructor can set stop_ without
      // waiting for a slow disk.
      stop.unlock();
      {
        std::lock_guard<std::mutex> lock(probe_mu_);
        refreshLocked();
      }
      stop.lock();
      stop_cv_.wait_for(stop, std::chrono::nanoseconds(cache_for_ns_.load(std::memory_order_relaxed)),
                        [this] { return stop_; });
    }
  });
  refreshed_.store(true, std::memory_order_release);
}

// The caller holds probe_mu_. away_ changes, and a line is logged, only when the state flips: a
// volume whose reopening fails stays away silently and is tried again by the next probe.
bool Volume::refreshLocked() const {
  std::string found = probe();
  if (found.empty() && away_) {
    // Back: hold the root anew, and only if it still is our volume.
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (fd < 0) {
      found = fs::ErrnoText("open", root_, errno);
    } else if (::fstat(fd, &st) != 0 || st.st_dev != dev_) {
      ::close(fd);
      found = "根目录已不在原来的设备上";
    } else if (auto id = readIDAt(fd, kVolumeMarker, root_); !id.ok() || !id.value || *id.value != id_) {
      ::close(fd);
      found = "卷标记已改变";
    } else {
      auto dir = std::make_shared<const Dir>(fd);
      {
        std::lock_guard<std::mutex> lock(dir_mu_);
        // dir now holds the old root and is released after the lock, so its close does not run
        // under dir_mu_.
        dir_.swap(dir);
      }
      away_ = false;
      log::Line("✓ 存储卷已恢复: " + root_);
    }
  } else if (!found.empty() && !away_) {
    away_ = true;
    log::Line("⚠️ 存储卷已离开: " + root_ + "（" + found + "），涉及存储的请求将返回 503");
  }
  // The answer is stored before the time, so a reader that sees the new time also sees an answer
  // at least as recent.
  available_.store(!away_, std::memory_order_release);
  checked_at_ns_.store(nowNs(), std::memory_order_release);
  return !away_;
}

std::shared_ptr<const Dir> Volume::Root() const {
  std::lock_guard<std::mutex> lock(dir_mu_);
  return dir_;
}

}  // namespace kestrum::storage
