/*
 * Answers requests for the gallery's files from the table WebAssets() gives. The handler turns the
 * path parameter into a table entry and a cache policy; serve then picks the gzip or plain bytes
 * by Accept-Encoding, derives the ETag from that choice, and sends either a 304 or the body.
 * Nothing here keeps state between requests.
 */
#include "api/web_ui.h"

#include <string>

#include "api/web_assets.h"

namespace kestrum::api {

namespace {

// The gallery loads its own scripts, styles, thumbnails, originals and
// videos from this origin; the upload page draws thumbnails from blob: URLs
// of the chosen files. No inline script or style anywhere.
constexpr const char* kCSP =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' blob: data:; "
    "media-src 'self' blob:; connect-src 'self'; font-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'self'; frame-ancestors 'none'";

// Exact, case-sensitive match; null when no asset has the name. The pointer leads into the table
// itself, so callers don't own it.
const WebAsset* find(std::string_view name) {
  for (const auto& a : WebAssets())
    if (a.name == name) return &a;
  return nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// gzip is acceptable unless it, or "*" without it, carries q=0.
bool acceptsGzip(std::string_view accept) {
  bool gzip = false, star = false, gzip_named = false;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view item = trim(accept.substr(0, comma));
    // Without a comma, substr has taken the whole rest, and emptying accept ends the loop.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    std::string_view coding = trim(item.substr(0, item.find(';')));
    bool zero = false;
    if (size_t q = item.find("q="); q != std::string_view::npos) {
      std::string_view v = trim(item.substr(q + 2));
      // Zero means a leading 0 with no digit 1 to 9 after it: "0" and "0.000" refuse the coding,
      // "0.5" does not.
      zero = !v.empty() && v[0] == '0' && v.find_first_of("123456789") == std::string_view::npos;
    }
    if (http::EqualsIgnoreCase(coding, "gzip") || http::EqualsIgnoreCase(coding, "x-gzip")) {
      gzip_named = true;
      gzip = !zero;
    } else if (coding == "*") {
      star = !zero;
    }
  }
  // A named gzip beats "*" in either order: "gzip;q=0, *" gives false, "*;q=0, gzip" true. An
  // empty field gives false, so plain bytes go out.
  return gzip_named ? gzip : star;
}

void serve(http::Context& c, const WebAsset& a, bool immutable) {
  http::Response& res = c.response;
  const bool gz = acceptsGzip(c.request.headers.Get("Accept-Encoding"));
  // Each representation has its own strong validator.
  std::string etag = "\"";
  etag += a.digest;
  etag += gz ? "-gz\"" : "\"";
  res.headers.Set("Cache-Control", immutable ? "public, max-age=31536000, immutable" : "no-cache");
  res.headers.Set("ETag", etag);
  res.headers.Set("Vary", "Accept-Encoding");
  res.headers.Set("Content-Security-Policy", kCSP);
  res.headers.Set("X-Content-Type-Options", "nosniff");
  res.headers.Set("Referrer-Policy", "no-referrer");
  // Tested after the headers above are set, so a 304 carries the same ETag, caching and Vary
  // fields as the 200 would.
  if (NoneMatchHits(c.request.headers.Get("If-None-Match"), etag)) {
    res.status = 304;
    res.body.clear();
    return;
  }
  if (gz) res.headers.Set("Content-Encoding", "gzip");
  res.SetBody(200, std::string(a.content_type), std::string(gz ? a.gzip : a.plain));
}

}  // namespace

bool NoneMatchHits(std::string_view field, std::string_view etag) {
  auto opaque = [](std::string_view t) {
    t = trim(t);
    if (t.size() >= 2 && t[0] == 'W' && t[1] == '/') t.remove_prefix(2);
    return t;
  };
  const std::string_view want = opaque(etag);
  while (!field.empty()) {
    size_t comma = field.find(',');
    std::string_view item = trim(field.substr(0, comma));
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    // The empty check keeps stray commas, as in "a,,b", from counting as a tag.
    if (item == "*" || (!item.empty() && opaque(item) == want)) return true;
  }
  return false;
}

http::HandlerFunc WebUI() {
  return [](http::Context& c) {
    const std::string path = c.Param("path");
    // index.html must stay in the table: this result is dereferenced without a null check.
    if (path.empty()) return serve(c, *find("index.html"), false);
    // "/<version>/<name>" is immutable; "/<name>" is the current file,
    // revalidated each time. Anything else, older versions included, is 404.
    std::string_view rest = std::string_view(path).substr(1);
    bool immutable = false;
    if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
      if (rest.substr(0, slash) != WebAssetsVersion()) return c.String(404, "404 page not found");
      rest.remove_prefix(slash + 1);
      immutable = true;
    }
    // The page is refused by name here, so it goes out only through the empty path above, never as
    // immutable.
    const WebAsset* a = rest.empty() || rest == "index.html" ? nullptr : find(rest);
    if (!a) return c.String(404, "404 page not found");
    serve(c, *a, immutable);
  };
}

}  // namespace kestrum::api
