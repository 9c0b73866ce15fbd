// The sync check's body reader against the general binding it stands in
// for (a JSON tree, then bindString and bindStringList): for any bytes,
// both refuse, or both bind the same device id, ids and presence of the
// list. The reader has a path of its own for the plain bodies clients send,
// so a body that path misreads shows here as a difference.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "api/bind.h"
#include "api/sync_body.h"

using namespace kestrum::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  std::string device;
  std::vector<std::string> ids;
  bool present = false;
  const bool bound = bindSyncCheckBody(body, device, ids, present);

  std::string want_device;
  std::vector<std::string> want_ids;
  bool want_present = false;
  const auto obj = parseObject(body);
  const bool want = obj && bindString(*obj, "device_id", want_device) &&
                    bindStringList(*obj, "external_ids", want_ids, want_present);

  if (bound != want) std::abort();
  // What a refused body held is never used.
  if (bound && (device != want_device || ids != want_ids || present != want_present)) std::abort();
  return 0;
}
