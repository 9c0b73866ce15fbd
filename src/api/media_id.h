#pragma once

#include <string>
#include <string_view>

#include "util/time.h"

namespace kestrum::api {

// The media id of a newly registered asset: the first eight bytes of the
// device id, "-", the first eight bytes of the external id, "-", and the
// capture time as whole Unix seconds in base 36 (lower case, a leading "-"
// before 1970).
std::string makeMediaID(std::string_view device_id, std::string_view external_id, const util::Time& captured);

// Whole seconds in base 36, as above.
std::string base36(int64_t v);

}  // namespace kestrum::api
