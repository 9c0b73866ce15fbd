#pragma once
// Directories of the library reached without following symbolic links, for
// tools that run as root over a tree the service account can change
// (kestrum-check --repair). The service account may plant a link where the
// library keeps a directory (<root>/.kestrum/tmp -> /etc) or race a
// directory for a link between a listing and a removal; whoever works
// through these calls changes only what lies under the directory it opened:
// every step is relative to an open descriptor, every directory is opened
// with O_NOFOLLOW, and an entry that is a link is itself the file to remove
// or move, never a directory to enter.
//
// Plain functions over Dir (see volume.h); safe from any thread, as the
// system calls are.

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/volume.h"
#include "util/result.h"

namespace kestrum::storage {

struct OpenedDir {
  std::shared_ptr<const Dir> dir;  // null when it could not be opened
  // Set when an element of the path is a symbolic link: the path up to and
  // including that element, relative to where the walk started. Nothing was
  // created or opened beneath it.
  std::optional<std::string> link;
  bool missing = false;  // an element does not exist (and create was false)
  Error error;           // any failure, the above included
};

// Opens rel (elements separated by "/"; "." and empty elements skipped,
// ".." refused) beneath dirfd one element at a time, each with
// O_DIRECTORY | O_NOFOLLOW. With create, missing elements are made (mode
// 0755 before the umask). label names dirfd in error texts.
OpenedDir OpenDirNoFollow(int dirfd, std::string_view rel, const std::string& label, bool create = false);

// The same for an absolute or relative path given by the configuration: only
// its last element is held to O_NOFOLLOW (the elements before it are the
// administrator's choice of place, e.g. /tmp on macOS is a link).
OpenedDir OpenConfiguredDir(const std::string& path, bool follow_last);

// The names in dir ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> ListNames(const Dir& dir);

// What lies at name in dir, links not followed. nullopt when nothing does.
struct EntryInfo {
  bool is_dir = false;
  bool is_link = false;
  time_t mtime = 0;
};
std::optional<EntryInfo> StatEntry(const Dir& dir, const std::string& name);

// Removes name in dir with all it holds, never following a link (a link is
// removed itself). A missing entry is no failure.
Error RemoveEntry(const Dir& dir, const std::string& name, const std::string& label);

// Renames name in from to name in to (renameat), replacing what is there.
Error MoveEntry(const Dir& from, const std::string& name, const Dir& to, const std::string& label);

}  // namespace kestrum::storage
