/*
 * Builds the JSON answers the endpoints send. ok and fail fill an envelope tree and pass it to
 * writeJSON, while okRaw and okWritten join text that is already JSON. failStore turns a transient
 * store error into a 503 that invites a retry and hands the rest to fail as a 500.
 */
#include "api/response.h"

#include "util/log.h"
#include "util/stacktrace.h"

namespace kestrum::api {

std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void writeJSON(http::Context& c, int status, const Json& body) {
  c.response.SetBody(status, "application/json; charset=utf-8", DumpJSON(body));
}

void ok(http::Context& c, const Json& data) {
  Json env = Json::object();
  env["code"] = 0;
  // Without data the answer is {"code":0}; an empty array or object is not null and is still sent.
  if (!data.is_null()) env["data"] = data;
  writeJSON(c, 200, env);
}

void okRaw(http::Context& c, std::string_view data_json) {
  std::string body;
  // The extra byte is for the brace okWritten appends, so the text is not reallocated.
  body.reserve(data_json.size() + kOkStart.size() + 1);
  body.append(kOkStart);
  body.append(data_json);
  okWritten(c, std::move(body));
}

void okWritten(http::Context& c, std::string&& body) {
  // Closes the object kOkStart opened: with [] as data the body becomes {"code":0,"data":[]}.
  body.push_back('}');
  c.response.SetBody(200, "application/json; charset=utf-8", std::move(body));
}

void fail(http::Context& c, int status, std::string_view msg) {
  if (status < 500) {
    log::RequestPrintf("[WARN]  {} {} → {} {}", c.request.method, c.request.path, status, msg);
  } else {
    log::Printf("[ERROR] {} {} → {} {}\n{}", c.request.method, c.request.path, status, msg, util::StackTrace(2));
  }
  Json env = Json::object();
  env["code"] = status;
  if (!msg.empty()) env["msg"] = msg;
  writeJSON(c, status, env);
}

void failStore(http::Context& c, const Error& err) {
  if (!err.transient()) return fail(c, 500, err.message());
  // One line, not fail's stack trace: an outage refuses every request, and
  // a trace each would bury the cause.
  log::RequestPrintf("[WARN]  {} {} → 503 服务暂不可用 ({})", c.request.method, c.request.path, err.message());
  c.response.headers.Set("Retry-After", "1");
  writeJSON(c, 503, Json{{"code", 503}, {"msg", "服务暂不可用"}});
}

std::string userID(const http::Context& c) { return c.Get("userID"); }

}  // namespace kestrum::api
