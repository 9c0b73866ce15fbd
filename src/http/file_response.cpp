#include "http/file_response.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace kestrum::http {
namespace {

// More ranges than this in one request are answered with the whole file:
// hundreds of tiny ranges must not multiply the work of one request.
constexpr size_t kMaxRanges = 32;

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string httpDate(time_t t) {
  char buf[64];
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The three HTTP date forms; nullopt when none fits.
std::optional<time_t> parseHTTPDate(const std::string& s) {
  if (s.empty()) return std::nullopt;  // the usual case: no such header
  for (const char* fmt : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Each format starts from a zeroed tm, since a failed strptime may have filled some fields
    // already.
    std::tm tm{};
    const char* end = strptime(s.c_str(), fmt, &tm);
    // The format must use up the whole string, so trailing text makes the date invalid. timegm
    // reads the fields as UTC; mktime would shift them by the local zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// A short error answer; no file's bytes, so no type to report.
std::string plain(Response& res, int status, const char* text) {
  res.SetBody(status, "text/plain; charset=utf-8", text);
  res.headers.Set("X-Content-Type-Options", "nosniff");
  return {};
}

// libmagic, loaded when a file first needs sniffing: most files are named by
// their extension, so a server that never sniffs does not map it (nor the
// three compression libraries it pulls in). Null when it cannot be loaded.
struct Magic {
  decltype(&::magic_open) open = nullptr;
  decltype(&::magic_load) load = nullptr;
  decltype(&::magic_buffer) buffer = nullptr;
  decltype(&::magic_close) close = nullptr;
};

// The static is initialised once, even with several threads calling, and a failed load is
// remembered as null and not tried again. The library handle is never closed, so the function
// pointers stay valid.
const Magic* magicLibrary() {
  static const Magic* lib = []() -> const Magic* {
    void* h = ::dlopen("libmagic.so.1", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) return nullptr;
    static Magic m;
    m.open = reinterpret_cast<decltype(m.open)>(::dlsym(h, "magic_open"));
    m.load = reinterpret_cast<decltype(m.load)>(::dlsym(h, "magic_load"));
    m.buffer = reinterpret_cast<decltype(m.buffer)>(::dlsym(h, "magic_buffer"));
    m.close = reinterpret_cast<decltype(m.close)>(::dlsym(h, "magic_close"));
    if (!m.open || !m.load || !m.buffer || !m.close) return nullptr;
    return &m;
  }();
  return lib;
}

// libmagic's database is costly to load and takes megabytes once loaded, so
// the process keeps one, used under a lock: a sniff looks at 512 bytes, and
// most files are named by their extension and never sniffed. (One per
// thread grew the server by the database's size for every thread that
// sniffed.)
std::string sniff(int fd) {
  char buf[512];
  ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  if (n < 0) n = 0;
  struct Cookie {
    const Magic* lib = magicLibrary();
    magic_t m = nullptr;
    Cookie() {
      if (lib == nullptr) return;
      m = lib->open(MAGIC_MIME_TYPE);
      if (m && lib->load(m, nullptr) != 0) {
        lib->close(m);
        m = nullptr;
      }
    }
    ~Cookie() {
      if (m) lib->close(m);
    }
  };
  static std::mutex mu;
  std::string t;
  {
    std::lock_guard lock(mu);
    // Built on the first sniff, with the lock already held, so the costly load happens once and a
    // failed one is not repeated.
    static Cookie cookie;
    const char* type = cookie.m ? cookie.lib->buffer(cookie.m, buf, static_cast<size_t>(n)) : nullptr;
    t = type ? type : "application/octet-stream";  // the text belongs to the cookie: copied under the lock
  }
  if (t.rfind("text/", 0) == 0) t += "; charset=utf-8";
  if (t == "application/x-empty" || t == "inode/x-empty") t = "text/plain; charset=utf-8";
  return t;
}

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

// kUnsatisfiable means the header parsed but no range in it touches the file. After kWhole the
// output vector may still hold ranges read before a bad one ("bytes=0-1,x" leaves one), so callers
// must go by the outcome.
enum class RangeOutcome { kWhole, kRanges, kUnsatisfiable };

// Parses "bytes=..." against size. A header that does not parse, or asks
// for more than the file in all, gives the whole file.
RangeOutcome parseRanges(const std::string& header, int64_t size, std::vector<ByteRange>& out) {
  const std::string prefix = "bytes=";
  if (header.compare(0, prefix.size(), prefix) != 0) return RangeOutcome::kWhole;
  std::string_view ranges_text(header);
  ranges_text.remove_prefix(prefix.size());
  bool any_unsatisfiable = false;
  size_t count = 0;
  while (!ranges_text.empty()) {
    size_t comma = ranges_text.find(',');
    std::string_view part = ranges_text.substr(0, comma);
    ranges_text = comma == std::string_view::npos ? std::string_view{} : ranges_text.substr(comma + 1);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (part.empty()) continue;
    if (++count > kMaxRanges) return RangeOutcome::kWhole;
    size_t dash = part.find('-');
    if (dash == std::string_view::npos) return RangeOutcome::kWhole;
    auto num = [](std::string_view d, int64_t& v) {
      // Eighteen digits stay below 10^18, which fits an int64_t, so the multiplication cannot
      // overflow.
      if (d.empty() || d.size() > 18) return false;
      v = 0;
      for (char c : d) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
      }
      return true;
    };
    std::string_view first = part.substr(0, dash), last = part.substr(dash + 1);
    ByteRange r;
    // Suffix form, the last n bytes: with size 1000, "-200" gives start 800 and length 200, and
    // "-5000" is cut to the whole file. "-0", or any suffix of an empty file, selects nothing.
    if (first.empty()) {
      int64_t n = 0;
      if (!num(last, n)) return RangeOutcome::kWhole;
      if (n == 0 || size == 0) {
        any_unsatisfiable = true;
        continue;
      }
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      int64_t a = 0, b = 0;
      if (!num(first, a)) return RangeOutcome::kWhole;
      if (last.empty()) {
        b = size - 1;
      } else {
        // Both ends are inclusive, and their order is checked before the end is clamped: with size
        // 1000, "900-2000" becomes 900-999, length 100, while "1500-2000" passes here and is then
        // found to start past the end.
        if (!num(last, b) || b < a) return RangeOutcome::kWhole;
        if (b >= size) b = size - 1;
      }
      if (a >= size) {
        any_unsatisfiable = true;
        continue;
      }
      r.start = a;
      r.length = b - a + 1;
    }
    out.push_back(r);
  }
  // A list with no members at all, such as "bytes=", gives the whole file; one whose members all
  // lie outside it gives 416.
  if (out.empty()) return any_unsatisfiable ? RangeOutcome::kUnsatisfiable : RangeOutcome::kWhole;
  int64_t sum = 0;
  // With size 100, "0-59,40-99" adds up to 120, so the whole file is sent; "0-9,5-14" overlaps too
  // but adds up to 20 and is answered as asked.
  for (const auto& r : out) sum += r.length;
  // Overlapping ranges that add up to more than the file: send it once.
  if (sum > size) {
    out.clear();
    return RangeOutcome::kWhole;
  }
  return RangeOutcome::kRanges;
}

// The header names the last byte, not the one after it: start 800 and length 200 of 1000 give
// "bytes 800-999/1000".
std::string contentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string randomBoundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

// Compares whole segments, so "/a/../b" matches and "/a..b" does not. A trailing slash leaves i
// equal to the path's size, and the loop then looks at one last empty segment.
bool ContainsDotDot(std::string_view path) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (seg == "..") return true;
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return false;
}

std::string ContentTypeByExtension(const std::string& name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  static const std::pair<const char*, const char*> kTypes[] = {
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},    {".png", "image/png"},
      {".gif", "image/gif"},        {".webp", "image/webp"},    {".heic", "image/heic"},
      {".heif", "image/heif"},      {".avif", "image/avif"},    {".bmp", "image/bmp"},
      {".tif", "image/tiff"},       {".tiff", "image/tiff"},    {".dng", "image/x-adobe-dng"},
      {".mp4", "video/mp4"},        {".mov", "video/quicktime"}, {".m4v", "video/x-m4v"},
      {".avi", "video/x-msvideo"},  {".mkv", "video/x-matroska"}, {".3gp", "video/3gpp"},
      {".webm", "video/webm"},      {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
      {".html", "text/html; charset=utf-8"}, {".pdf", "application/pdf"},
  };
  const std::string ext = lower(name.substr(dot));
  for (const auto& [e, t] : kTypes)
    if (ext == e) return t;
  return "";
}

std::string ServeFile(const Request& req, Response& res, const std::string& path) {
  if (ContainsDotDot(req.path)) return plain(res, 400, "invalid URL path");

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return plain(res, 404, "404 page not found");
    if (errno == EACCES || errno == EPERM) return plain(res, 403, "403 Forbidden");
    return plain(res, 500, "500 Internal Server Error");
  }
  auto body = std::make_shared<StreamBody>();
  body->fd = fd;  // owned from here on
  struct stat st{};
  if (::fstat(fd, &st) != 0) return plain(res, 500, "500 Internal Server Error");
  if (S_ISDIR(st.st_mode)) return plain(res, 404, "404 page not found");
  const int64_t size = st.st_size;
  const time_t mtime = st.st_mtim.tv_sec;

  // Conditions on the modification time, to the second.
  if (auto ius = parseHTTPDate(req.headers.Get("If-Unmodified-Since")); ius && mtime > *ius) {
    res.status = 412;
    res.headers.Set("Last-Modified", httpDate(mtime));
    return {};
  }
  if (req.method == "GET" || req.method == "HEAD") {
    if (auto ims = parseHTTPDate(req.headers.Get("If-Modified-Since")); ims && mtime <= *ims) {
      res.status = 304;
      res.body.clear();
      res.headers.Set("Last-Modified", httpDate(mtime));
      return {};
    }
  }

  std::string type = ContentTypeByExtension(path);
  if (type.empty()) type = sniff(fd);
  res.headers.Set("Last-Modified", httpDate(mtime));
  res.headers.Set("Accept-Ranges", "bytes");

  std::string range = req.headers.Get("Range");
  if (!range.empty()) {
    const std::string if_range = req.headers.Get("If-Range");
    if (!if_range.empty()) {
      auto t = parseHTTPDate(if_range);
      if (!t || *t != mtime) range.clear();  // changed since (or an entity tag we never gave out)
    }
  }

  std::vector<ByteRange> ranges;
  const RangeOutcome outcome = range.empty() ? RangeOutcome::kWhole : parseRanges(range, size, ranges);
  if (outcome == RangeOutcome::kUnsatisfiable) {
    res.headers.Set("Content-Range", "bytes */" + std::to_string(size));
    res.SetBody(416, "text/plain; charset=utf-8", "invalid range: failed to overlap");
    return {};
  }
  if (outcome == RangeOutcome::kWhole) {
    res.status = 200;
    res.headers.Set("Content-Type", type);
    body->pieces.push_back({"", 0, size});
    body->size = size;
    res.stream = std::move(body);
    return type;
  }
  res.status = 206;
  if (ranges.size() == 1) {
    res.headers.Set("Content-Type", type);
    res.headers.Set("Content-Range", contentRange(ranges[0], size));
    body->pieces.push_back({"", ranges[0].start, ranges[0].length});
    body->size = ranges[0].length;
    res.stream = std::move(body);
    return type;
  }
  const std::string boundary = randomBoundary();
  res.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string head = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + contentRange(ranges[i], size) +
                       "\r\nContent-Type: " + type + "\r\n\r\n";
    total += static_cast<int64_t>(head.size()) + ranges[i].length;
    body->pieces.push_back({std::move(head), 0, -1});
    body->pieces.push_back({"", ranges[i].start, ranges[i].length});
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += static_cast<int64_t>(tail.size());
  body->pieces.push_back({std::move(tail), 0, -1});
  body->size = total;
  res.stream = std::move(body);
  return type;
}

}  // namespace kestrum::http
