// The configuration file's text: any bytes give a configuration or an
// error, never a crash, a hang or an exception that escapes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)kestrum::config::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
