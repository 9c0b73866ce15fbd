// Links from requests to paths under the storage root, as file serving
// does it: ResolveFilePath, then the containment check against the root.
// Properties: a link that passes the check names a path inside the root;
// and links the system writes itself, from values that pass the path
// element rule, always land inside their own device's tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>
#include <string>
#include <string_view>

#include "storage/path.h"
#include "storage/storage.h"

using namespace kestrum::storage;

namespace {
// The root as file serving sees it: absolute and clean.
const std::string kRoot = [] {
  char dir[] = "/tmp/kestrum-fuzz-link-XXXXXX";
  if (!::mkdtemp(dir)) std::abort();
  return CleanPath(dir);
}();

const Storage& store() {
  static const Storage s = [] {
    auto made = Storage::New(kRoot, kRoot + "/upload_tmp");
    if (!made.ok()) std::abort();
    return std::move(made.value);
  }();
  return s;
}

bool inside(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The request's path tail, as the /files/*path route hands it over.
  const std::string link = "/files" + std::string(in);
  const std::string mapped = store().ResolveFilePath(link);
  if (!mapped.empty()) {
    if (mapped != CleanPath(mapped)) std::abort();
    if (auto rel = Within(kRoot, mapped)) {
      if (!(mapped == kRoot || inside(mapped, kRoot))) std::abort();
      if (JoinPath({kRoot, *rel}) != mapped) std::abort();
      for (std::string_view elem : {"..", "."})
        if (*rel == elem || rel->rfind(std::string(elem) + "/", 0) == 0) std::abort();
    }
  }

  // device NUL name: a stored link made of path elements.
  const size_t cut = in.find('\0');
  if (cut == std::string_view::npos) return 0;
  const std::string_view device = in.substr(0, cut), name = in.substr(cut + 1);
  if (!IsPathElement(device) || !IsPathElement(name)) return 0;
  for (const std::string& l : {Storage::OriginalLink(device, 2024, 5, 1, name),
                               Storage::ThumbnailLink(device, 2024, 5, 1, name)}) {
    const std::string p = store().ResolveFilePath(l);
    const std::string kind = l.rfind("/files/originals/", 0) == 0 ? "originals" : "thumbnails";
    if (!inside(p, kRoot + "/" + kind + "/" + std::string(device))) std::abort();
  }
  return 0;
}
