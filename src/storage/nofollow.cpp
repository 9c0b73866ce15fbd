/*
 * Opens directories under control of symbolic links and works on their entries through open
 * descriptors. An open yields an OpenedDir with either a shared Dir or an error and, where known,
 * its reason; the caller then passes that Dir with a name to the list, stat, remove and move
 * calls. Because those calls start from the descriptor and not from a path, replacing the
 * directory's path afterwards does not redirect them.
 */
#include "storage/nofollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/fs.h"
#include "storage/path.h"

namespace kestrum::storage {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string labelled(const std::string& label, const std::string& rel) {
  if (label.empty()) return rel;
  return rel.empty() ? label : label + "/" + rel;
}

// Why opening name in dirfd with kDirFlags failed with err: a link is told
// apart from other failures (a file there among them) by a look that does
// not follow it.
void explainFailure(int dirfd, const std::string& name, int err, const std::string& so_far, const std::string& label,
                    OpenedDir& out) {
  struct stat st;
  if (err == ELOOP || (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
    out.link = so_far;
    out.error = Error(labelled(label, so_far) + ": a symbolic link where a directory belongs");
    return;
  }
  if (err == ENOENT) out.missing = true;
  out.error = Error(fs::ErrnoText("open", labelled(label, so_far), err));
}

}  // namespace

OpenedDir OpenDirNoFollow(int dirfd, std::string_view rel, const std::string& label, bool create) {
  OpenedDir out;
  // The walk needs a descriptor of its own, since each step closes the one before it and dirfd
  // belongs to the caller. An empty rel returns this one.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    out.error = Error(fs::ErrnoText("open", label.empty() ? "." : label, errno));
    return out;
  }
  std::string so_far;
  size_t i = 0;
  // The bound is inclusive, and the last element moves i past it: for "a/b" (size 3) i runs 0, 2,
  // 4.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    const std::string name(rel.substr(i, j - i));
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (!so_far.empty()) so_far += '/';
    so_far += name;
    // O_NOFOLLOW does not stop "..", which is a real directory, so it is refused by name before
    // the mkdirat and openat below. With create, elements ahead of it have been made by then.
    if (name == "..") {
      ::close(fd);
      out.error = Error(labelled(label, so_far) + ": \"..\" refused");
      return out;
    }
    // EEXIST also covers a link or a plain file at name; the openat below, with kDirFlags, sorts
    // those out.
    if (create && ::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      ::close(fd);
      out.error = Error(fs::ErrnoText("mkdir", labelled(label, so_far), err));
      return out;
    }
    const int next = ::openat(fd, name.c_str(), kDirFlags);
    if (next < 0) {
      // Runs before the close because it looks at name through fd.
      explainFailure(fd, name, errno, so_far, label, out);
      ::close(fd);
      return out;
    }
    ::close(fd);
    fd = next;
  }
  out.dir = std::make_shared<const Dir>(fd);
  return out;
}

OpenedDir OpenConfiguredDir(const std::string& path, bool follow_last) {
  OpenedDir out;
  const int fd = ::open(path.c_str(), follow_last ? (kDirFlags & ~O_NOFOLLOW) : kDirFlags);
  if (fd >= 0) {
    out.dir = std::make_shared<const Dir>(fd);
    return out;
  }
  const int err = errno;
  struct stat st;
  // A link opened with O_DIRECTORY and O_NOFOLLOW can fail with ENOTDIR instead of ELOOP, hence
  // the lstat. With follow_last, a dangling link also ends here and is told as a link, not as
  // missing.
  if (err == ELOOP || (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))) {
    out.link = path;
    out.error = Error(path + ": a symbolic link where a directory belongs");
    return out;
  }
  if (err == ENOENT) out.missing = true;
  out.error = Error(fs::ErrnoText("open", path, err));
  return out;
}

std::vector<std::string> ListNames(const Dir& dir) {
  // "." of the descriptor: the directory it was opened as, whatever the
  // path now leads to.
  return fs::ListDir(dir.fd(), ".");
}

std::optional<EntryInfo> StatEntry(const Dir& dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return EntryInfo{S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), st.st_mtime};
}

Error RemoveEntry(const Dir& dir, const std::string& name, const std::string& label) {
  if (!IsPathElement(name)) return Error(labelled(label, name) + ": not one path element");
  return fs::RemoveAllAt(dir.fd(), name, label);
}

Error MoveEntry(const Dir& from, const std::string& name, const Dir& to, const std::string& label) {
  // renameat leaves only the last element unfollowed, so a name such as "b/x" could pass through a
  // link at "b".
  if (!IsPathElement(name)) return Error(labelled(label, name) + ": not one path element");
  if (::renameat(from.fd(), name.c_str(), to.fd(), name.c_str()) != 0) {
    return Error(fs::ErrnoText("rename", labelled(label, name), errno));
  }
  return Error();
}

}  // namespace kestrum::storage
