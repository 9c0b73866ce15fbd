/*
 * Links are reduced to a directory and a file name as they are added, so all of them must be in
 * before Run starts. Run descends into each tree through walk, which fills a sorted listing with
 * readEntries and lets matchEntries merge it with the directory's bucket before going deeper. A
 * bucket the walk reached is marked visited; Run then checks the links of the others one by one,
 * so no link is judged twice. Findings gather in found_, which Run moves out at the end, leaving
 * the value good for a single run.
 */
#include "maintenance/check_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "storage/path.h"

namespace kestrum::maintenance {
namespace {

// True when CleanPath would give path back unchanged: relative, no empty,
// "." or ".." element. Stored links are all of this form, so the common
// case skips the general cleaning.
bool isClean(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/') return false;
  size_t i = 0;
  // For "a/b" the elements are [0,1) and [2,3); i then becomes 4, past the size of 3, and the loop
  // ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

bool inTrees(std::string_view rel) { return rel.starts_with("thumbnails/") || rel.starts_with("originals/"); }

}  // namespace

std::string RelativeOfLink(std::string_view link) {
  constexpr std::string_view prefix = "/files/";
  if (!link.starts_with(prefix)) return {};
  link.remove_prefix(prefix.size());
  std::string rel = isClean(link) ? std::string(link) : storage::CleanPath(link);
  // Tested on the cleaned path, since "thumbnails/../x" begins like a tree path and yet leads out
  // of it.
  return inTrees(rel) ? rel : std::string();
}

void FileCheck::AddThumbnail(std::string_view link) { add(link, kThumbnail, 0); }

void FileCheck::AddOriginal(std::string_view link, int64_t size) { add(link, kOriginal, size); }

void FileCheck::add(std::string_view link, Kind kind, int64_t size) {
  constexpr std::string_view prefix = "/files/";
  // Owns the text rel points into when cleaning was needed, so it has to live until the name is
  // appended.
  std::string cleaned;
  std::string_view rel;
  if (!link.starts_with(prefix)) return;
  if (isClean(link.substr(prefix.size()))) {
    rel = link.substr(prefix.size());
    if (!inTrees(rel)) return;
  } else {
    cleaned = RelativeOfLink(link);
    if (cleaned.empty()) return;
    rel = cleaned;
  }
  const size_t slash = rel.rfind('/');  // inTrees: there is one, and a name after it
  const std::string_view dir = rel.substr(0, slash), name = rel.substr(slash + 1);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) it = dirs_.emplace(std::string(dir), Bucket()).first;
  // The offset is the length of names_ before the append: with "a.jpg" stored, "bc.png" gets
  // offset 5 and length 6. Offsets stay valid when names_ grows and moves; pointers would not.
  it->second.links.push_back({names_.size(), static_cast<uint32_t>(name.size()), kind, size});
  names_.append(name);
}

std::string FileCheck::join(const std::string& dir, std::string_view name) const {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).append(1, '/').append(name);
  return out;
}

void FileCheck::checkLink(int dirfd, const char* name, const Link& l, const std::string& rel, bool listed_regular) {
  // The listing already proves that the file exists, which is all a thumbnail needs.
  if (l.kind == kThumbnail && listed_regular) return;
  struct stat st;
  if (::fstatat(dirfd, name, &st, 0) != 0) {
    (l.kind == kThumbnail ? found_.missing_thumbnails : found_.missing_originals).push_back(join(rel, this->name(l)));
  } else if (l.kind == kOriginal && static_cast<int64_t>(st.st_size) != l.size) {
    found_.size_mismatches.push_back(join(rel, this->name(l)));
  }
}

bool FileCheck::readEntries(DIR* d, size_t depth) {
  // Siblings reuse the buffers of their depth, while a parent's listing stays intact during the
  // descent.
  if (entries_.size() <= depth) {
    entries_.resize(depth + 1);
    entry_names_.resize(depth + 1);
  }
  std::vector<Entry>& es = entries_[depth];
  std::string& names = entry_names_[depth];
  es.clear();
  names.clear();
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {  // file systems that do not fill d_type
      struct stat st;
      type = ::fstatat(::dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) == 0 ? static_cast<unsigned char>(IFTODT(st.st_mode))
                                                                   : static_cast<unsigned char>(DT_UNKNOWN);
    }
    const size_t len = std::strlen(n);
    es.push_back({static_cast<uint32_t>(names.size()), static_cast<uint32_t>(len), type});
    names.append(n, len + 1);  // kept NUL-terminated for the *at calls
  }
  if (errno != 0) return false;  // a listing cut short would make orphans of nothing
  // Same byte order as the sort of the links in matchEntries, which the merge depends on.
  std::sort(es.begin(), es.end(), [&](const Entry& a, const Entry& b) {
    return std::string_view(names.data() + a.name_off, a.name_len) <
           std::string_view(names.data() + b.name_off, b.name_len);
  });
  return true;
}

void FileCheck::matchEntries(int dfd, const std::string& rel, size_t depth) {
  auto entryName = [&](size_t k) {
    const Entry& e = entries_[depth][k];
    return std::string_view(entry_names_[depth].data() + e.name_off, e.name_len);
  };
  auto bucket = dirs_.find(std::string_view(rel));
  std::vector<Link>* links = nullptr;
  if (bucket != dirs_.end()) {
    bucket->second.visited = true;
    links = &bucket->second.links;
    std::sort(links->begin(), links->end(), [&](const Link& a, const Link& b) { return name(a) < name(b); });
  }
  const size_t nl = links ? links->size() : 0, ne = entries_[depth].size();
  size_t i = 0;
  // The extra round at j == ne reports the links that sort after the last entry. With links a, c,
  // c and regular files b, c: at b, a is missing and b an orphan; at c, both links are checked;
  // the last round finds nothing left.
  for (size_t j = 0; j <= ne; ++j) {
    const std::string_view en = j < ne ? entryName(j) : std::string_view();
    // Links before this entry name nothing in the directory.
    for (; i < nl && (j == ne || name((*links)[i]) < en); ++i) {
      const Link& l = (*links)[i];
      (l.kind == kThumbnail ? found_.missing_thumbnails : found_.missing_originals).push_back(join(rel, name(l)));
    }
    if (j == ne) break;
    const Entry e = entries_[depth][j];
    const char* cname = entry_names_[depth].data() + e.name_off;
    bool linked = false;
    for (; i < nl && name((*links)[i]) == en; ++i) {
      linked = true;
      checkLink(dfd, cname, (*links)[i], rel, e.type == DT_REG);
    }
    if (linked || e.type == DT_DIR) continue;
    bool orphan = e.type == DT_REG;
    if (e.type == DT_LNK) {  // a link to a directory is neither walked nor a file
      struct stat st;
      // A dangling link counts as an orphan too, as its target cannot be stat'ed.
      orphan = ::fstatat(dfd, cname, &st, 0) != 0 || !S_ISDIR(st.st_mode);
    }
    if (orphan) found_.orphans.push_back(join(rel, en));
  }
}

// Takes over fd: closedir releases it, and it stays open during the descent because children are
// opened relative to it.
void FileCheck::walk(int fd, std::string& rel, size_t depth) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  // Leaving before matchEntries keeps the bucket unvisited, so Run still checks its links.
  if (!readEntries(d, depth)) {
    ::closedir(d);
    return;
  }
  const int dfd = ::dirfd(d);
  matchEntries(dfd, rel, depth);
  for (size_t j = 0; j < entries_[depth].size(); ++j) {
    // Copied and indexed afresh each time: a deeper walk may resize entries_ and invalidate
    // references into it.
    const Entry e = entries_[depth][j];
    if (e.type != DT_DIR) continue;
    const int child = ::openat(dfd, entry_names_[depth].data() + e.name_off, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    const size_t old = rel.size();
    rel.append(1, '/').append(entry_names_[depth].data() + e.name_off, e.name_len);
    walk(child, rel, depth + 1);
    // rel is one string shared by the whole descent, so it is cut back before the next sibling.
    rel.resize(old);
  }
  ::closedir(d);
}

FileFindings FileCheck::Run(int root_fd) {
  for (const char* top : {"thumbnails", "originals"}) {
    const int fd = ::openat(root_fd, top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      struct stat st;
      // Opening a link with these flags may fail with an errno other than ELOOP, hence the second
      // look at the entry itself.
      if (errno == ELOOP || (::fstatat(root_fd, top, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
        found_.links.emplace_back(top);
      }
      continue;
    }
    std::string rel = top;
    walk(fd, rel, 0);
  }
  // Directories the walk did not read (missing, unreadable, or reached
  // through a link to a directory): each link on its own.
  for (auto& [dir, bucket] : dirs_) {
    if (bucket.visited) continue;
    for (const Link& l : bucket.links) {
      const std::string rel = join(dir, name(l));
      // The path is resolved from the root; false forces the stat for thumbnails as well, since no
      // listing vouches for them.
      checkLink(root_fd, rel.c_str(), l, dir, false);
    }
  }
  return std::move(found_);
}

}  // namespace kestrum::maintenance
