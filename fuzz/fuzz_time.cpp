// Times from clients (RFC 3339) and from the database. Whatever parses must
// come back unchanged through the matching writer: the same instant and the
// same offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/time.h"

using namespace kestrum::util;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto t = ParseRFC3339(text);
  if (t.ok()) {
    const auto again = ParseRFC3339(FormatRFC3339(t.value));
    if (!again.ok() || !(again.value == t.value)) std::abort();
    (void)t.value.Clock();
    (void)FormatDB(t.value);
  }

  const Time d = ParseDB(text);
  if (!(ParseDB(FormatDB(d)) == d)) std::abort();
  (void)FormatRFC3339(d);
  return 0;
}
