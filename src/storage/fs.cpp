/*
 * Wraps POSIX file calls for the storage code: creating and removing trees, listing, sizing,
 * writing, flushing and making temporary files. Failures come back as an Error reading "operation
 * path: reason", except in ListDir and SizeAt, which give an empty or zero result. Creation and
 * removal exist in two forms, one taking a path and one resolving a relative path from an open
 * directory descriptor, where label serves only the error text. Both removal forms hand the
 * contents of a directory to removeChildren and then remove the directory itself.
 */
#include "storage/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/random.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace kestrum::storage::fs {
namespace {

// Follows symbolic links, so a link to a directory counts. Any stat failure, a denied lookup
// included, reads as false.
bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes everything inside the open directory dirfd (named path for the
// error texts). Keeps going after a failure; returns the first.
Error removeChildren(int dirfd, const std::string& path) {
  // closedir closes the descriptor it was given, while dirfd is needed below and stays the
  // caller's to close. The duplicate shares dirfd's read position, so callers pass a freshly
  // opened descriptor.
  int dup_fd = ::dup(dirfd);
  if (dup_fd < 0) return Error(ErrnoText("dup", path, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup_fd);
    return Error(ErrnoText("readdirent", path, err));
  }
  // Read the names first: removing entries while reading the directory
  // leaves it unspecified whether later entries are returned.
  struct Entry {
    std::string name;
    unsigned char type;
  };
  std::vector<Entry> entries;
  Error first;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    // After a failure the names read so far are still removed.
    errno = 0;
    struct dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) first = Error(ErrnoText("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), e->d_type});
  }
  ::closedir(dir);

  for (const Entry& e : entries) {
    const std::string child = path + "/" + e.name;
    bool dir_entry = e.type == DT_DIR;
    // Some file systems do not report the type. The lookup does not follow links, so a link to a
    // directory is unlinked as a link and its target stays.
    if (e.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT && !first) first = Error(ErrnoText("fstatat", child, errno));
        continue;
      }
      dir_entry = S_ISDIR(st.st_mode);
    }
    if (dir_entry) {
      // O_NOFOLLOW makes the open fail if the entry has become a symbolic link since it was
      // listed, so the recursion does not leave the tree.
      int fd = ::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        if (errno != ENOENT && !first) first = Error(ErrnoText("openat", child, errno));
        // Without reading it the directory can still be removed if empty.
      } else {
        // Each level of nesting holds one descriptor open until its subtree is done.
        Error err = removeChildren(fd, child);
        ::close(fd);
        if (err && !first) first = err;
      }
    }
    // A child that could not be removed makes its parent fail too, as not empty. Keeping the first
    // error reports the cause, not that consequence. An entry that has already gone counts as
    // removed.
    if (::unlinkat(dirfd, e.name.c_str(), dir_entry ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT && !first) {
      first = Error(ErrnoText("unlinkat", child, errno));
    }
  }
  return first;
}

}  // namespace

std::string ErrnoText(std::string_view op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

// For "/a/b/c" this makes "/a", "/a/b" and then the whole path. The search starts at 1 so that a
// leading slash does not yield an empty prefix.
Error MkdirAll(const std::string& path, unsigned mode) {
  if (isDir(path)) return Error();
  // Create each ancestor in turn; ones that exist are passed over and a
  // wrong kind of entry shows up as the failure of the next level.
  for (size_t i = path.find('/', 1); i != std::string::npos; i = path.find('/', i + 1)) {
    // In "/a//b" the second slash would only repeat the prefix "/a".
    if (path[i - 1] == '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return Error(ErrnoText("mkdir", prefix, errno));
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Something else may have created the directory since the first check, which is success. Any
    // other kind of entry is reported as ENOTDIR, which says more than "File exists".
    if (err == EEXIST) {
      if (isDir(path)) return Error();
      err = ENOTDIR;
    }
    return Error(ErrnoText("mkdir", path, err));
  }
  return Error();
}

Error RemoveAll(const std::string& path) {
  if (path.empty()) return Error();
  struct stat st;
  // lstat looks at a symbolic link itself, so the link is removed and its target left alone. A
  // path that does not exist is success.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return Error(ErrnoText("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(ErrnoText("unlinkat", path, errno));
    return Error();
  }
  Error first;
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    // Not final: rmdir below still removes the directory if it is empty, though this error is
    // returned either way.
    first = Error(ErrnoText("open", path, errno));
  } else {
    first = removeChildren(fd, path);
    ::close(fd);
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = Error(ErrnoText("unlinkat", path, errno));
  return first;
}

// rel must not start with a slash, because mkdirat ignores dirfd for an absolute path. An empty
// rel fails at the final lookup with ENOENT.
Error MkdirAllAt(int dirfd, const std::string& rel, const std::string& label, unsigned mode) {
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end > start) {
      const std::string prefix = rel.substr(0, end);
      if (::mkdirat(dirfd, prefix.c_str(), mode) != 0 && errno != EEXIST) {
        return Error(ErrnoText("mkdir", label.empty() ? prefix : label + "/" + prefix, errno));
      }
    }
    start = end + 1;
  }
  const std::string path = label.empty() ? rel : label + "/" + rel;
  struct stat st;
  // The loop accepts whatever already exists, so the last component still has to be checked. Flags
  // of 0 follow a link, so a link to a directory passes.
  if (::fstatat(dirfd, rel.c_str(), &st, 0) != 0) return Error(ErrnoText("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Error(ErrnoText("mkdir", path, ENOTDIR));
  return Error();
}

// Works as RemoveAll does, but the lookups start at dirfd, so they stay with that directory even
// if its path later leads elsewhere.
Error RemoveAllAt(int dirfd, const std::string& rel, const std::string& label) {
  const std::string path = label.empty() ? rel : label + "/" + rel;
  struct stat st;
  if (::fstatat(dirfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Error();
    return Error(ErrnoText("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, rel.c_str(), 0) != 0 && errno != ENOENT) return Error(ErrnoText("unlinkat", path, errno));
    return Error();
  }
  Error first;
  int fd = ::openat(dirfd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Error();
    first = Error(ErrnoText("open", path, errno));
  } else {
    first = removeChildren(fd, path);
    ::close(fd);
  }
  if (::unlinkat(dirfd, rel.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
    first = Error(ErrnoText("unlinkat", path, errno));
  }
  return first;
}

// Names come in directory order, unsorted. A directory that cannot be opened looks the same as an
// empty one.
std::vector<std::string> ListDir(int dirfd, const std::string& rel) {
  std::vector<std::string> out;
  int fd = ::openat(dirfd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  // On success the stream owns fd and closedir closes it; only a failed fdopendir leaves it to be
  // closed here.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return out;
  }
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  ::closedir(dir);
  return out;
}

// Adds up the lengths of regular files, not the disk blocks they use. A directory holding files of
// 10 and 5 bytes and a symbolic link gives 15; a missing entry gives 0.
int64_t SizeAt(int dirfd, const std::string& rel) {
  struct stat st;
  if (::fstatat(dirfd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode)) return static_cast<int64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  int64_t total = 0;
  for (const std::string& name : ListDir(dirfd, rel)) total += SizeAt(dirfd, rel + "/" + name);
  return total;
}

// Returns 2 * n digits, high half of each byte first: 0xaf becomes "af".
std::string RandomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  // getentropy refuses requests above 256 bytes.
  bool ok = n <= 256 && ::getentropy(bytes.data(), n) == 0;
  if (!ok) {
    // Uniqueness comes from O_EXCL; this only keeps clashes rare.
    static std::atomic<uint64_t> counter{0};
    // The counter separates calls within one process and the process id separates processes. The
    // value has 64 bits, so beyond eight bytes the output repeats.
    uint64_t v = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                 (static_cast<uint64_t>(::getpid()) << 32) ^ (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * (i % 8)));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// write may accept only part: if it takes 6 of 10 bytes, the next round offers the other 4. After
// an error, the part already written stays in the file.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText("write", path, errno));
    }
    // Without this, a write that accepts nothing would loop forever.
    if (n == 0) return Error(ErrnoText("write", path, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

namespace {

// Calls sync(fd) until it is not interrupted.
Error syncRetrying(int (*sync)(int), const char* what, int fd, const std::string& path, int* sys_errno) {
  while (sync(fd) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    // Set only on failure, so a caller that reads it afterwards must initialise it.
    if (sys_errno != nullptr) *sys_errno = err;
    return Error(ErrnoText(what, path, err));
  }
  return Error();
}

}  // namespace

Error Sync(int fd, const std::string& path, int* sys_errno) {
#if defined(F_FULLFSYNC)
  // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC does
  // not, but some file systems refuse it.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return Error();
#endif
  return syncRetrying(::fsync, "fsync", fd, path, sys_errno);
}

// fdatasync may leave out metadata not needed to read the data back, such as timestamps, but does
// flush a changed size. Platforms without it get the full Sync.
Error SyncData(int fd, const std::string& path, int* sys_errno) {
#if defined(F_FULLFSYNC) || !defined(_POSIX_SYNCHRONIZED_IO) || _POSIX_SYNCHRONIZED_IO <= 0
  return Sync(fd, path, sys_errno);
#else
  return syncRetrying(::fdatasync, "fdatasync", fd, path, sys_errno);
#endif
}

// prefix holds the directory as well as the start of the name. On success the caller owns both the
// descriptor and the file, and must close one and rename or unlink the other. On failure neither
// output is touched.
Error CreateTemp(const std::string& prefix, const std::string& suffix, unsigned mode, int* fd, std::string* path) {
  for (int attempt = 0;; ++attempt) {
    std::string candidate = prefix + RandomHex() + suffix;
    int f = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (f >= 0) {
      *fd = f;
      *path = std::move(candidate);
      return Error();
    }
    // Only a name clash is retried, up to 101 opens in all; another error, such as a missing
    // directory, would not change with a new name.
    if (errno != EEXIST || attempt >= 100) return Error(ErrnoText("open", candidate, errno));
  }
}

}  // namespace kestrum::storage::fs
