#pragma once
// The request guard: admits only valid access tokens and puts the signed-in
// user's id and name into the request context ("userID", "username").

#include <string>

#include "auth/auth.h"
#include "http/router.h"

namespace kestrum::api {

// The token from the query parameter "token" (when not empty), else from an
// "Authorization: Bearer <token>" header; empty when there is none.
std::string extractToken(const http::Request& req);

// A gate: refuses 401 {"error":"未授权"} without a token and
// {"error":"token 无效或已过期"} for a token that fails, is not an access
// token, or belongs to a user the token service no longer admits (one
// dropped from the configuration), before the request's body is read. The token service must outlive
// the engine.
http::Gate JWTMiddleware(const auth::Auth& auth);

}  // namespace kestrum::api
