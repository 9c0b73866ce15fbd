#pragma once
// The web gallery: GET / answers index.html, GET /app/*path its files.
// Names under /app/<version>/ are immutable and cached for a year; / and
// unversioned names are revalidated by ETag on every use. Every answer
// carries the gallery's Content-Security-Policy.

#include "http/router.h"

namespace kestrum::api {

http::HandlerFunc WebUI();

// True when an If-None-Match field value names etag (weak comparison, as
// RFC 9110 asks for this field; "*" matches any).
bool NoneMatchHits(std::string_view if_none_match, std::string_view etag);

}  // namespace kestrum::api
