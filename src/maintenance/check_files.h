#pragma once
// Records against files: the part of kestrum-check that compares the links
// the catalogue holds with the thumbnail and original trees on the disk.
//
// The links are gathered first, grouped by directory; then both trees are
// walked once, each directory read relative to its parent's descriptor, and
// its names merged with the links that point into it. A file is stat'ed
// only where the listing cannot answer (an original's size, a link or an
// entry of unknown type), so a library of a million records costs one
// directory read per directory and one stat per original.
//
// Not thread-safe; one value per check.

#include <dirent.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrum::maintenance {

// "/files/originals/d1/..." -> "originals/d1/...", lexically cleaned; empty
// for a link that does not lead into the thumbnail or original tree.
std::string RelativeOfLink(std::string_view link);

struct FileFindings {
  // Paths relative to the storage root, in no particular order.
  std::vector<std::string> missing_thumbnails, missing_originals, size_mismatches, orphans;
  // "thumbnails" or "originals" when it is a symbolic link: neither is
  // walked through one (the links into it are stat'ed one by one).
  std::vector<std::string> links;
};

class FileCheck {
 public:
  // A record's thumbnail link (a file that must exist).
  void AddThumbnail(std::string_view link);
  // A record's original link with the size the record holds.
  void AddOriginal(std::string_view link, int64_t size);

  // Compares the links added so far with the files beneath root_fd's
  // thumbnails/ and originals/. A linked file is missing when it cannot be
  // stat'ed (links followed); an original differs when its size is not the
  // recorded one. Orphans are regular files and symbolic links (other than
  // links to directories) that no link names. Directories that cannot be
  // read, and a tree that is itself a symbolic link, are left out of the
  // orphan search; the links into them are stat'ed one by one.
  FileFindings Run(int root_fd);

 private:
  enum Kind : uint8_t { kThumbnail, kOriginal };
  struct Link {
    uint64_t name_off;  // in names_
    uint32_t name_len;
    Kind kind;
    int64_t size;
  };
  struct Bucket {
    std::vector<Link> links;
    bool visited = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Entry {  // a directory entry read by the walk
    uint32_t name_off, name_len;
    unsigned char type;
  };

  void add(std::string_view link, Kind kind, int64_t size);
  std::string_view name(const Link& l) const { return {names_.data() + l.name_off, l.name_len}; }
  // Reads the directory rel (open as fd, which this closes) and its subdirectories.
  void walk(int fd, std::string& rel, size_t depth);
  // The directory's entries at depth, sorted by name; false when the
  // listing was cut short.
  bool readEntries(DIR* d, size_t depth);
  // The directory's entries against the records' links that name it:
  // missing files, size mismatches and orphans.
  void matchEntries(int dfd, const std::string& rel, size_t depth);
  // A linked file that is not in its directory's listing, or whose listing
  // entry needs a stat: reports it missing or of another size.
  void checkLink(int dirfd, const char* name, const Link& l, const std::string& rel, bool listed_regular);
  std::string join(const std::string& dir, std::string_view name) const;

  std::string names_;  // every linked file name, back to back
  std::unordered_map<std::string, Bucket, Hash, std::equal_to<>> dirs_;
  std::vector<std::string> entry_names_;  // per depth of the walk: names read, back to back
  std::vector<std::vector<Entry>> entries_;  // per depth of the walk
  FileFindings found_;
};

}  // namespace kestrum::maintenance
