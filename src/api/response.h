#pragma once
// The JSON envelope {"code","msg","data"} and the two ways a handler
// answers: ok for success, fail for every error (which also logs it).

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "http/router.h"

namespace kestrum::api {

using Json = nlohmann::ordered_json;

// Compact JSON; invalid UTF-8 from clients is replaced rather than refused.
std::string DumpJSON(const Json& j);

// Writes any JSON value outside the envelope.
void writeJSON(http::Context& c, int status, const Json& body);

// 200 {"code":0,"data":data}; a null data is left out.
void ok(http::Context& c, const Json& data = nullptr);

// As ok, with data already written as JSON text (for large pages that are
// written without building a JSON tree).
void okRaw(http::Context& c, std::string_view data_json);

// The same for the largest answers, written in place: body starts with
// kOkStart, then the data's JSON text, then okWritten closes it and
// answers (no copy of the text).
inline constexpr std::string_view kOkStart = "{\"code\":0,\"data\":";
void okWritten(http::Context& c, std::string&& body);

// Logs "[WARN]  METHOD path → status msg" (below 500) or the "[ERROR] ..."
// line with a stack trace (500 and above), then answers
// {"code":status,"msg":msg}. The handler returns right after.
void fail(http::Context& c, int status, std::string_view msg);

// A store call failed where the design names no answer of its own: busy
// or unavailable (the catalogue is held, restarting or out of reach) is
// answered 503 {"code":503,"msg":"服务暂不可用"} with Retry-After: 1 and
// logged with its cause on one line; anything else 500 with the error's
// text, as fail. Never a "not found" or "not signed in": a client may act
// on those (a gallery signs out on a 401).
void failStore(http::Context& c, const Error& err);

// The signed-in user's id, set by the request guard.
std::string userID(const http::Context& c);

}  // namespace kestrum::api
