#include "storage/storage.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "storage/fs.h"

namespace kestrum::storage {
namespace {

constexpr std::string_view kLinkPrefix = "/files/";

std::string pad(int64_t v, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*" PRId64, width, v);
  return buf;
}

}  // namespace

namespace {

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

Result<std::string> Storage::WriteBeside(const std::string& path, std::string_view data) {
  Result<std::string> r;
  int fd = -1;
  if ((r.error = fs::CreateTemp(path + ".upload-", "", 0666, &fd, &r.value))) return r;
  Error err = fs::WriteAll(fd, data, r.value);
  if (::close(fd) != 0 && !err) err = Error(fs::ErrnoText("close", r.value, errno));
  if (err) {
    ::unlink(r.value.c_str());
    return {std::string(), err};
  }
  return r;
}

Result<Storage> Storage::New(std::string root, std::string tmp_dir) {
  Result<Storage> r;
  Storage s;
  s.root_ = std::move(root);
  s.tmp_dir_ = std::move(tmp_dir);
  for (const std::string& dir : {JoinPath({s.root_, "thumbnails"}), JoinPath({s.root_, "originals"}), s.tmp_dir_}) {
    if (Error err = fs::MkdirAll(dir, 0755)) {
      r.error = err;
      return r;
    }
  }
  r.value = std::move(s);
  return r;
}

std::string Storage::datedPath(std::string_view kind, std::string_view device, int64_t year, int64_t month,
                               int64_t day, std::string_view file) const {
  const std::string y = pad(year, 4), m = pad(month, 2), d = pad(day, 2);
  std::string dir = JoinPath({root_, kind, device, y, m, d});
  (void)fs::MkdirAll(dir, 0755);
  return JoinPath({dir, file});
}

std::string Storage::ThumbnailPath(std::string_view device, int64_t year, int64_t month, int64_t day,
                                   std::string_view media) const {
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
  std::string_view rest = link.substr(0, kLinkPrefix.size()) == kLinkPrefix ? link.substr(kLinkPrefix.size()) : link;
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view head = rest.substr(0, slash);
  std::string_view tail = rest.substr(slash + 1);
  if (head != "originals" && head != "thumbnails") return {};
  return JoinPath({root_, head, tail});
}

Error Storage::DeleteDeviceFiles(std::string_view device) const {
  if (!IsPathElement(device)) return Error("delete device files: invalid device id");
  std::string failures;
  for (std::string_view kind : {"thumbnails", "originals"}) {
    if (Error err = fs::RemoveAll(JoinPath({root_, kind, device}))) {
      if (!failures.empty()) failures += "; ";
      failures += err.message();
    }
  }
  if (failures.empty()) return Error();
  return Error("delete device files: " + failures);
}

void Storage::DeleteMediaFiles(std::string_view thumbnail_link, std::string_view original_link) const {
  for (std::string_view link : {thumbnail_link, original_link}) {
    if (link.empty()) continue;
    std::string path = ResolveFilePath(link);
    // unlink never removes a directory, which is what a link must not name.
    if (!path.empty()) (void)::unlink(path.c_str());
  }
}

}  // namespace kestrum::storage
