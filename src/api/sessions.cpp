// Sign-in and token refresh.

#include "api/bind.h"
#include "api/handler.h"
#include "auth/password.h"

namespace kestrum::api {

// Exact, case-sensitive comparison; with no users configured nobody gets in.
bool Handler::isConfiguredUser(std::string_view username) const {
  for (const auto& u : config_.Users)
    if (u.Username == username) return true;
  return false;
}

namespace {

// The client's address without its port: remote_addr is the address, a
// colon and the port (IPv6 addresses unbracketed).
std::string_view hostOf(std::string_view remote) { return remote.substr(0, remote.rfind(':')); }

}  // namespace

void Handler::Login(http::Context& c) const {
  std::string username, password;
  auto body = parseObject(c.request.body);
  if (!body || !bindString(*body, "username", username) || !bindString(*body, "password", password) ||
      username.empty() || password.empty()) {
    return fail(c, 400, "参数错误");
  }

  // After many failures the answer, whatever it is, waits on the
  // connection; no thread is held meanwhile.
  const std::string_view from = hostOf(c.request.remote_addr);
  c.response.delay = throttle_->Delay(username, from);

  // A catalogue that cannot answer says nothing about the password: it is
  // not answered as a wrong one.
  auto user = db_.GetUserByUsername(username);
  if (!user.ok()) return failStore(c, user.error);
  // Names that are unknown or no longer configured cost a hash check too.
  const bool known = user.value && isConfiguredUser(user.value->Username);
  const bool matches =
      known ? auth::CheckPassword(user.value->PasswordHash, password) : auth::CheckPasswordOfNobody(password);
  if (!matches) {
    throttle_->Failed(username, from);
    return fail(c, 401, "用户名或密码错误");
  }
  throttle_->Succeeded(username, from);

  auto access = auth_.GenerateAccessToken(user.value->ID, user.value->Username);
  if (!access.ok()) return fail(c, 500, "生成 token 失败");
  auto refresh = auth_.GenerateRefreshToken(user.value->ID, user.value->Username);
  if (!refresh.ok()) return fail(c, 500, "生成 token 失败");

  Json data = Json::object();
  data["access_token"] = access.value;
  data["refresh_token"] = refresh.value;
  data["user"] = Json{{"id", user.value->ID}, {"username", user.value->Username}};
  ok(c, data);
}

void Handler::Refresh(http::Context& c) const {
  std::string token;
  auto body = parseObject(c.request.body);
  if (!body || !bindString(*body, "refresh_token", token) || token.empty()) {
    return fail(c, 400, "参数错误");
  }

  auto claims = auth_.Validate(token);
  if (!claims.ok() || claims.value.Type != "refresh") {
    return fail(c, 401, "refresh token 无效");
  }

  // Only a user who is gone signs the client out: a catalogue that cannot
  // answer (busy, restarting) is a failure of ours, and the client keeps
  // its session to try again.
  auto user = db_.GetUserByID(claims.value.UserID);
  if (!user.ok()) return failStore(c, user.error);
  if (!user.value || !isConfiguredUser(user.value->Username)) {
    return fail(c, 401, "用户不存在，请重新登录");
  }

  // The new token carries the name from the refresh token's claims.
  auto access = auth_.GenerateAccessToken(claims.value.UserID, claims.value.Username);
  if (!access.ok()) return fail(c, 500, "生成 token 失败");
  ok(c, Json{{"access_token", access.value}});
}

}  // namespace kestrum::api
