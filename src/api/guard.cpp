/*
 * Turns a request's token into the signed-in user for the handlers behind the gate. The gate
 * either answers 401 itself and returns false, or sets the user's id and name and returns true.
 */
#include "api/guard.h"

#include "api/response.h"

namespace kestrum::api {

std::string extractToken(const http::Request& req) {
  if (auto q = req.Query("token"); q && !q->empty()) return *q;
  const std::string h = req.headers.Get("Authorization");
  // A header of just "Bearer " is 7 characters long and yields an empty token, refused as missing.
  if (h.size() >= 7 && h.compare(0, 7, "Bearer ") == 0) return h.substr(7);
  return "";
}

http::Gate JWTMiddleware(const auth::Auth& auth) {
  return [&auth](http::Context& c) {
    const std::string token = extractToken(c.request);
    if (token.empty()) {
      writeJSON(c, 401, Json{{"error", "未授权"}});
      return false;
    }
    auto claims = auth.Validate(token);
    // A user dropped from the configuration is refused like a bad token.
    if (!claims.ok() || claims.value.Type != "access" || !auth.Admits(claims.value.UserID)) {
      writeJSON(c, 401, Json{{"error", "token 无效或已过期"}});
      return false;
    }
    c.Set("userID", claims.value.UserID);
    c.Set("username", claims.value.Username);
    return true;
  };
}

}  // namespace kestrum::api
