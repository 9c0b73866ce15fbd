/*
 * Maps devices, dates and names to links and paths, and does the file work behind them. Operations
 * under root mostly pass through at(), which turns a relative path into a descriptor and a path
 * for the *at system calls: the volume's root with a volume, the working directory without one.
 * New files are staged in .kestrum/tmp and renamed into place. New has to build the object before
 * finalizations are marked or looked up, since both use the set it allocates; copies of a Storage
 * share that set.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "storage/fs.h"

namespace kestrum::storage {
namespace {

constexpr std::string_view kLinkPrefix = "/files/";

// path made absolute against the working directory, cleaned.
std::string absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char cwd[PATH_MAX];
  // Without a working directory the path stays relative, so WithinRoot then compares it as it is.
  if (!::getcwd(cwd, sizeof cwd)) return CleanPath(path);
  return JoinPath({cwd, path});
}

// width is a minimum, not a limit: 7 at width 2 gives "07", 12345 at width 4 stays "12345". The
// longest int64_t takes 20 characters, so 32 bytes hold any value at the widths used here.
std::string pad(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*" PRId64, width, v);
  return buf;
}

}  // namespace

namespace {

// Joins the values unchecked and uncleaned: "originals", "cam1", 2024, 3, 7, "a.jpg" give
// "/files/originals/cam1/2024/03/07/a.jpg".
std::string link(std::string_view kind, std::string_view device, int64_t year, int64_t month, int64_t day,
                 std::string_view file) {
  std::string out(kLinkPrefix);
  out.append(kind).append("/").append(device).append("/");
  out.append(pad(year, 4)).append("/").append(pad(month, 2)).append("/").append(pad(day, 2)).append("/");
  out.append(file);
  return out;
}

}  // namespace

std::string Storage::ThumbnailLink(std::string_view device, int64_t year, int64_t month, int64_t day,
                                   std::string_view media) {
  return link("thumbnails", device, year, month, day, std::string(media) + ".jpg");
}

std::string Storage::OriginalLink(std::string_view device, int64_t year, int64_t month, int64_t day,
                                  std::string_view name) {
  return link("originals", device, year, month, day, name);
}

Result<Storage> Storage::New(std::string root, std::string tmp_dir, std::shared_ptr<const Volume> volume) {
  Result<Storage> r;
  Storage s;
  s.root_ = std::move(root);
  s.tmp_dir_ = std::move(tmp_dir);
  s.volume_ = std::move(volume);
  s.finalizing_ = std::make_shared<Finalizing::Set>();
  s.chunk_locks_ = std::make_shared<std::array<std::mutex, 64>>();
  // .kestrum/tmp is made here because WriteTemporary and CaseInsensitive open files in it without
  // making it.
  for (std::string_view kind : {"thumbnails", "originals", ".kestrum/tmp"}) {
    At a = s.at(kind);
    if (Error err = fs::MkdirAllAt(a.fd, a.rel, a.label, 0755)) {
      r.error = err;
      return r;
    }
  }
  // Made by path and not through at(), as tmp_dir is given separately and need not lie under root.
  if (Error err = fs::MkdirAll(s.tmp_dir_, 0755)) {
    r.error = err;
    return r;
  }
  r.value = std::move(s);
  return r;
}

// With a volume, rel stays relative to root and label carries root for error texts; without one,
// rel holds the joined path and label is empty. The caller must keep the At for as long as it uses
// fd, because holder is what keeps the descriptor open.
Storage::At Storage::at(std::string_view rel) const {
  if (volume_) {
    auto dir = volume_->Root();
    // Read before the return statement: the braces there are evaluated left to right, so dir has
    // been moved from by the time the second member is set.
    const int fd = dir->fd();
    return At{std::move(dir), fd, CleanPath(rel), root_};
  }
  return At{nullptr, AT_FDCWD, JoinPath({root_, rel}), ""};
}

std::string Storage::datedPath(std::string_view kind, std::string_view device, int64_t year, int64_t month,
                               int64_t day, std::string_view file) const {
  const std::string y = pad(year, 4), m = pad(month, 2), d = pad(day, 2);
  // Made relative to the root descriptor: when the disk is gone, nothing
  // appears under an empty mount point, so a write by path there fails.
  At a = at(JoinPath({kind, device, y, m, d}));
  (void)fs::MkdirAllAt(a.fd, a.rel, a.label, 0755);
  return JoinPath({root_, kind, device, y, m, d, file});
}

std::string Storage::ThumbnailPath(std::string_view device, int64_t year, int64_t month, int64_t day,
                                   std::string_view media) const {
  // Checked before datedPath, which makes directories, so a refused value leaves no trace on disk.
  if (!IsPathElement(device) || !IsPathElement(media)) return {};
  return datedPath("thumbnails", device, year, month, day, std::string(media) + ".jpg");
}

std::string Storage::OriginalPath(std::string_view device, int64_t year, int64_t month, int64_t day,
                                  std::string_view name) const {
  if (!IsPathElement(device) || !IsPathElement(name)) return {};
  return datedPath("originals", device, year, month, day, name);
}

std::string Storage::ResolveFilePath(std::string_view link) const {
  if (link.find('\0') != std::string_view::npos) return {};
  // The prefix is optional: "/files/originals/cam1/x" and "originals/cam1/x" give the same path.
  std::string_view rest = link.substr(0, kLinkPrefix.size()) == kLinkPrefix ? link.substr(kLinkPrefix.size()) : link;
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view head = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash + 1);
  // Only the first element is checked. Cleaning happens afterwards in JoinPath, so ".." in tail
  // can still change which tree the result lies in; LinkedFile checks that.
  if (head != "originals" && head != "thumbnails") return {};
  return JoinPath({root_, head, tail});
}

Error Storage::DeleteDeviceFiles(std::string_view device) const {
  if (!IsPathElement(device)) return Error("delete device files: invalid device id");
  std::string failures;
  for (std::string_view kind : {"thumbnails", "originals"}) {
    At a = at(JoinPath({kind, device}));
    if (Error err = fs::RemoveAllAt(a.fd, a.rel, a.label)) {
      if (!failures.empty()) failures += "; ";
      failures += err.message();
    }
  }
  if (failures.empty()) return Error();
  return Error("delete device files: " + failures);
}

std::optional<std::string> Storage::WithinRoot(const std::string& path) const {
  // Both sides are made absolute so that a relative root and an absolute path can be compared.
  return Within(absolutePath(root_), absolutePath(path));
}

std::optional<std::string> Storage::LinkedFile(std::string_view link) const {
  const std::string path = ResolveFilePath(link);
  if (path.empty()) return std::nullopt;
  auto rel = WithinRoot(path);
  if (!rel) return std::nullopt;
  std::string_view rest = link.substr(0, kLinkPrefix.size()) == kLinkPrefix ? link.substr(kLinkPrefix.size()) : link;
  const std::string_view kind = rest.substr(0, rest.find('/'));  // ResolveFilePath checked it
  // <kind>/<device>/<at least one more element>
  if (!rel->starts_with(std::string(kind) + "/")) return std::nullopt;
  // The search starts after "<kind>/". For "originals/cam1/a" it starts at 10 and finds the slash
  // at 14, with "a" behind it; "originals/cam1" has no such slash and is refused, so a whole
  // device directory is never the answer.
  const size_t device_end = rel->find('/', kind.size() + 1);
  if (device_end == std::string::npos || device_end + 1 >= rel->size()) return std::nullopt;
  return rel;
}

void Storage::DeleteMediaFiles(std::string_view thumbnail_link, std::string_view original_link) const {
  for (std::string_view link : {thumbnail_link, original_link}) {
    if (link.empty()) continue;
    const auto rel = LinkedFile(link);
    if (!rel) continue;
    At a = at(*rel);
    // unlink never removes a directory, which is what a link must not name.
    (void)::unlinkat(a.fd, a.rel.c_str(), 0);
  }
}

struct Storage::Finalizing::Set {
  std::mutex mu;
  // A multiset, so that two overlapping finalizations of one id each hold an entry and the id
  // stays marked until both end. std::less<> lets a string_view be looked up without building a
  // string.
  std::multiset<std::string, std::less<>> ids;  // guarded by mu
};

Storage::Finalizing::~Finalizing() {
  // A moved-from value has no set and must not take away the mark its successor now holds.
  if (!set_) return;
  std::lock_guard<std::mutex> lock(set_->mu);
  // Erases one entry through the iterator; erasing by key would also drop the marks of other
  // holders of this id.
  if (auto it = set_->ids.find(id_); it != set_->ids.end()) set_->ids.erase(it);
}

Storage::Finalizing Storage::BeginFinalize(std::string_view upload_id) const {
  std::lock_guard<std::mutex> lock(finalizing_->mu);
  finalizing_->ids.emplace(upload_id);
  // The mark shares ownership of the set, so it may outlive the Storage that gave it.
  return Finalizing(finalizing_, std::string(upload_id));
}

bool Storage::IsFinalizing(std::string_view upload_id) const {
  std::lock_guard<std::mutex> lock(finalizing_->mu);
  return finalizing_->ids.find(upload_id) != finalizing_->ids.end();
}

Storage::Swept Storage::SweepTemporaryFiles(std::chrono::seconds min_age) const {
  Swept out;
  At a = at(".kestrum/tmp");
  const auto now = std::chrono::system_clock::now();
  for (const auto& name : fs::ListDir(a.fd, a.rel)) {
    const std::string rel = a.rel + "/" + name;
    struct stat st;
    if (::fstatat(a.fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    // With min_age 3600 an entry changed 600 seconds ago stays. Zero skips the test altogether, so
    // that even an entry with a time in the future is removed.
    if (min_age.count() > 0 && now - changed < min_age) continue;
    // Measured before the removal, and counted only if the removal succeeds.
    const int64_t bytes = fs::SizeAt(a.fd, rel);
    if (!fs::RemoveAllAt(a.fd, rel, a.label)) {
      ++out.entries;
      out.bytes += bytes;
    }
  }
  return out;
}

std::vector<std::string> Storage::StagedSessions() const { return fs::ListDir(AT_FDCWD, tmp_dir_); }

Storage::Swept Storage::RemoveStagedSession(std::string_view upload_id) const {
  Swept out;
  if (!IsPathElement(upload_id)) return out;
  const std::string dir = JoinPath({tmp_dir_, upload_id});
  const int64_t bytes = fs::SizeAt(AT_FDCWD, dir);
  if (!fs::RemoveAll(dir)) {
    // One entry stands for the whole session directory, however many chunks it held.
    out.entries = 1;
    out.bytes = bytes;
  }
  return out;
}

// Only makes up a name; no file is created, and the writer has to do that.
std::string Storage::TemporaryPath(std::string_view stem) const {
  return JoinPath({root_, ".kestrum/tmp", std::string(stem) + "-" + fs::RandomHex()});
}

Error Storage::PublishTemporary(const std::string& temp, std::string_view rel_dest) const {
  // Only the last element is kept, so the file is reached through root's descriptor whatever
  // directory temp names. Without a "/" rfind gives npos, and npos + 1 is 0: the whole string.
  const std::string name = temp.substr(temp.rfind('/') + 1);
  At from = at(JoinPath({".kestrum/tmp", name}));
  int fd = ::openat(from.fd, from.rel.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error(fs::ErrnoText("open", temp, errno));
  // The contents are synced before the rename, so that after a crash rel_dest does not name a file
  // whose data never reached the disk.
  Error err = fs::Sync(fd, temp);
  ::close(fd);
  if (!err) err = placeAt(from, from.rel, temp, rel_dest);
  // If placeAt failed after its rename, the old name is already gone and this finds nothing; the
  // file then stays at rel_dest although an error is returned.
  if (err) (void)::unlinkat(from.fd, from.rel.c_str(), 0);
  return err;
}

Error Storage::placeAt(const At& from, const std::string& from_rel, const std::string& from_path,
                       std::string_view rel_dest) const {
  At to = at(rel_dest);
  // For a rel_dest directly under root, with a volume, this is ".", so root itself is the
  // directory synced.
  const std::string parent = DirPath(to.rel);
  if (Error err = fs::MkdirAllAt(to.fd, parent, to.label, 0755)) return err;
  if (::renameat(from.fd, from_rel.c_str(), to.fd, to.rel.c_str()) != 0) {
    return Error(fs::ErrnoText("rename", from_path + " " + JoinPath({root_, rel_dest}), errno));
  }
  // File systems that cannot sync a directory say so with EINVAL; that is
  // no failure of the rename.
  int dfd = ::openat(to.fd, parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Error(fs::ErrnoText("open", parent, errno));
  int sync_errno = 0;
  Error err = fs::Sync(dfd, parent, &sync_errno);
  ::close(dfd);
  // sync_errno is read rather than the error text, to tell an unsupported sync from a real one.
  if (err && (sync_errno == EINVAL || sync_errno == ENOTSUP)) return Error();
  return err;
}

Result<bool> Storage::CreateExclusive(const std::string& path) const {
  At a = at(underRoot(path));
  // O_EXCL makes the check and the creation one step, so of several callers racing for a path only
  // one gets true. A link already at the name counts as something there, even a dangling one.
  int fd = ::openat(a.fd, a.rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) {
    ::close(fd);
    return {true, Error()};
  }
  if (errno == EEXIST) return {false, Error()};
  return {false, Error(fs::ErrnoText("open", path, errno))};
}

void Storage::RemoveFile(const std::string& path) const {
  At a = at(underRoot(path));
  (void)::unlinkat(a.fd, a.rel.c_str(), 0);
}

std::vector<std::string> Storage::ListUnderRoot(std::string_view rel) const {
  At a = at(rel);
  return fs::ListDir(a.fd, a.rel);
}

void Storage::RemoveUnderRoot(std::string_view rel) const {
  At a = at(rel);
  (void)::unlinkat(a.fd, a.rel.c_str(), 0);
}

std::string Storage::underRoot(const std::string& path) const {
  // The trailing "/" keeps siblings out: with root "/srv/lib", "/srv/lib/a" gives "a" while
  // "/srv/library/a" does not match. The comparison is textual, so path must be spelled from the
  // same root, relative or absolute.
  const std::string prefix = CleanPath(root_) + "/";
  const std::string clean = CleanPath(path);
  if (clean.compare(0, prefix.size(), prefix) == 0) return clean.substr(prefix.size());
  return clean;  // not under root: the descriptor-less form below still names it
}

Result<std::string> Storage::WriteTemporary(std::string_view stem, std::string_view data) const {
  At dir = at(".kestrum/tmp");
  for (int attempt = 0;; ++attempt) {
    const std::string name = std::string(stem) + "-" + fs::RandomHex();
    const std::string rel = dir.rel + "/" + name;
    const std::string path = JoinPath({root_, ".kestrum/tmp", name});
    int fd = ::openat(dir.fd, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      // A taken name is retried with fresh random digits, at most 100 times; any other error ends
      // the loop at once.
      if (errno == EEXIST && attempt < 100) continue;
      return {std::string(), Error(fs::ErrnoText("open", path, errno))};
    }
    Error err = fs::WriteAll(fd, data, path);
    // Some file systems report a failed write only at close, so its result counts, but it does not
    // replace an earlier error.
    if (::close(fd) != 0 && !err) err = Error(fs::ErrnoText("close", path, errno));
    if (err) {
      (void)::unlinkat(dir.fd, rel.c_str(), 0);
      return {std::string(), err};
    }
    return {path, Error()};
  }
}

Error Storage::MoveIntoPlace(const std::string& from, const std::string& to) const {
  At a = at(underRoot(from));
  At b = at(underRoot(to));
  if (::renameat(a.fd, a.rel.c_str(), b.fd, b.rel.c_str()) != 0) {
    return Error(fs::ErrnoText("rename", from + " " + to, errno));
  }
  return Error();
}

Result<bool> Storage::CaseInsensitive() const {
  At dir = at(".kestrum/tmp");
  const std::string hex = fs::RandomHex();
  const std::string lower = "case-probe-" + hex;
  std::string upper = lower;
  // The whole name is raised, prefix included, so the two names differ even if hex holds digits
  // only. toupper needs a value in the range of unsigned char, hence the inner cast.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string rel = dir.rel + "/" + lower;
  int fd = ::openat(dir.fd, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {false, Error(fs::ErrnoText("open", JoinPath({root_, ".kestrum/tmp", lower}), errno))};
  ::close(fd);
  struct stat st;
  // Must come before the unlink below. Finding the upper-case name means the volume folds case;
  // any failure of the lookup counts as not folding.
  const bool folded = ::fstatat(dir.fd, (dir.rel + "/" + upper).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  (void)::unlinkat(dir.fd, rel.c_str(), 0);
  return {folded, Error()};
}

}  // namespace kestrum::storage
