#pragma once
// File-system primitives for the file store. Internal to storage/: other
// folders go through Storage. Error texts have the form
// "<operation> <path>: <strerror text>".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kestrum::storage::fs {

// Creates path and every missing parent with mode (before the umask). An
// existing directory, or one that another thread creates meanwhile, is no
// failure; an existing non-directory is ("mkdir <path>: Not a directory").
Error MkdirAll(const std::string& path, unsigned mode = 0755);

// Removes path and everything beneath it without following symbolic links.
// A missing path is no failure. Removes all it can and returns the first
// failure, e.g. "unlinkat <path>: Permission denied".
Error RemoveAll(const std::string& path);

// MkdirAll for rel (a relative path) beneath the open directory dirfd,
// each level made with mkdirat; label names dirfd in error texts (empty:
// rel is shown alone). Nothing
// is created outside the directory dirfd stands for.
Error MkdirAllAt(int dirfd, const std::string& rel, const std::string& label, unsigned mode = 0755);

// RemoveAll for rel beneath the open directory dirfd (unlinkat, openat).
Error RemoveAllAt(int dirfd, const std::string& rel, const std::string& label);

// The names in the directory rel beneath dirfd ("." and ".." left out);
// empty when it cannot be read.
std::vector<std::string> ListDir(int dirfd, const std::string& rel);

// Bytes in the regular files at or beneath rel (links not followed); what
// cannot be read counts nothing.
int64_t SizeAt(int dirfd, const std::string& rel);

// Lower-case hex of n random bytes, for names of temporary files.
std::string RandomHex(size_t n = 8);

// Writes all of data to fd, looping over short writes and EINTR.
// path only labels the error.
Error WriteAll(int fd, std::string_view data, const std::string& path);

// Flushes fd to stable storage (F_FULLFSYNC where the platform has it).
// On failure *sys_errno (when given) receives the errno of fsync.
Error Sync(int fd, const std::string& path, int* sys_errno = nullptr);
// The same for a file's data and what is needed to read it back (its size),
// without its other metadata: fdatasync where the platform has it.
Error SyncData(int fd, const std::string& path, int* sys_errno = nullptr);

// Creates a new file named prefix + RandomHex() + suffix with
// O_CREAT|O_EXCL, opened for writing with mode (before the umask). Sets *fd
// and *path; retries on a name clash.
Error CreateTemp(const std::string& prefix, const std::string& suffix, unsigned mode, int* fd,
                 std::string* path);

std::string ErrnoText(std::string_view op, const std::string& path, int err);

}  // namespace kestrum::storage::fs
