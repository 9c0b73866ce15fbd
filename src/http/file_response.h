#pragma once
// Serving one file the way a standard HTTP file server does: content type
// from the extension (else sniffed), Last-Modified, byte ranges (single,
// suffix, open-ended, multipart), If-Modified-Since, If-Unmodified-Since and
// If-Range. The bytes are streamed in slices by the server, never held in
// memory whole.

#include <string>

#include "http/request.h"
#include "http/response.h"

namespace kestrum::http {

// Writes the whole answer for the file at path into res: the file's bytes,
// 304, 412, 416, or a short plain-text error (404 missing or a directory,
// 403 unreadable, 500 other failures; 400 "invalid URL path" when the
// request's path has a ".." segment, checked before anything is opened).
// Returns the file's content type, as named in Content-Type or in each part
// of a multipart answer; empty when no file's bytes are answered.
std::string ServeFile(const Request& req, Response& res, const std::string& path);

// The content type for a file name's extension; empty when unknown.
std::string ContentTypeByExtension(const std::string& name);

// True when any "/"-separated segment of the path is "..".
bool ContainsDotDot(std::string_view path);

}  // namespace kestrum::http
