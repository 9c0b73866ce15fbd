#pragma once
// Reading JSON request bodies the forgiving-but-typed way clients expect:
// the body is JSON whatever the content type; a member of the wrong type is
// a binding error; absent and null members keep their zero value.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/response.h"

namespace kestrum::api {

// The body as a JSON object; nullopt when it is not valid JSON or not an
// object.
std::optional<Json> parseObject(std::string_view body);

// Reads obj[key] into out. Absent or null leaves out unchanged and succeeds;
// a value of another type fails.
bool bindString(const Json& obj, const char* key, std::string& out);
bool bindBool(const Json& obj, const char* key, bool& out);
bool bindInt(const Json& obj, const char* key, int64_t& out);
// A list of strings; present is set when the member is there and not null.
bool bindStringList(const Json& obj, const char* key, std::vector<std::string>& out, bool& present);

}  // namespace kestrum::api
