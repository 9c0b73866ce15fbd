// Device registration, listing and deletion.

#include "api/bind.h"
#include "api/handler.h"
#include "util/compare.h"
#include "util/log.h"

namespace kestrum::api {

void Handler::RegisterDevice(http::Context& c) const {
  std::string id, name, platform;
  auto body = parseObject(c.request.body);
  // An empty id passes and is left to UpsertDevice; an empty name or platform is refused.
  if (!body || !bindString(*body, "id", id) || !bindString(*body, "name", name) ||
      !bindString(*body, "platform", platform) || name.empty() || platform.empty()) {
    return fail(c, 400, "参数错误");
  }
  // A chosen id names a directory in the storage tree.
  if (!id.empty() && !storage::IsPathElement(id)) return fail(c, 400, "参数错误");

  auto device = db_.UpsertDevice(userID(c), id, name, platform);
  // Called before the result is checked, so a failed write also counts as a change.
  lists_->Changed();
  if (!device.ok()) {
    // The signed-in user's row is gone (the user was dropped meanwhile).
    if (device.error.is(ErrorKind::kForeignKey)) return fail(c, 401, "用户不存在，请重新登录");
    return failStore(c, device.error);
  }
  ok(c, device.value);
}

void Handler::ListDevices(http::Context& c) const {
  const std::string uid = userID(c);
  if (auto kept = lists_->Get(uid)) return okRaw(c, *kept);
  // Taken before the read and handed to Put with the text, so a list read before a concurrent
  // change can be told from a newer one.
  const uint64_t generation = lists_->Generation();
  auto devices = db_.ListDevices(uid);
  if (!devices.ok()) return failStore(c, devices.error);
  Json list = Json::array();
  for (const auto& d : devices.value) list.push_back(d);
  std::string text = DumpJSON(list);
  okRaw(c, text);
  // Another process sharing the catalogue may change the list unseen.
  if (!db_.Shared()) lists_->Put(uid, generation, std::move(text));
}

void Handler::DeleteDevice(http::Context& c) const {
  const std::string id = c.Param("id");
  const std::string uid = userID(c);

  // The header is asked for only when a delete password is configured.
  if (!config_.DeletePassword.empty() &&
      !util::ConstantTimeEquals(c.request.headers.Get("X-Delete-Password"), config_.DeletePassword)) {
    return fail(c, 403, "删除密码错误");
  }

  // Ownership has to be settled here, because DeleteDeviceFiles is given only the device id.
  auto device = db_.GetDevice(id, uid);
  if (!device.ok()) return failStore(c, device.error);
  if (!device.value) return fail(c, 404, "设备不存在");
  if (storageAway(c)) return;

  // A failure here is only logged, and the row is deleted all the same.
  if (Error err = storage_.DeleteDeviceFiles(id)) {
    log::Printf("[device] 删除设备文件失败 {}: {}", id, err.message());
  }
  const Error deleted = db_.DeleteDevice(id, uid);
  lists_->Changed();
  if (deleted) return failStore(c, deleted);
  // Must follow the row's deletion: forgetting earlier would let a lookup in between read the row
  // that still exists and keep it again.
  owners_->Forget(id);

  ok(c, Json{{"deleted", id}});
}

}  // namespace kestrum::api
