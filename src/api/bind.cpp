/*
 * Parses a request body into a JSON object and copies single members into typed variables. The
 * bind functions share one lookup that gives null for an absent key and for a JSON null alike, so
 * a false return means a wrong type or, for integers, a value out of range. Each writes out only
 * after the value has passed its check.
 */
#include "api/bind.h"

namespace kestrum::api {

std::optional<Json> parseObject(std::string_view body) {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

namespace {

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

bool bindString(const Json& obj, const char* key, std::string& out) {
  const Json* v = member(obj, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool bindBool(const Json& obj, const char* key, bool& out) {
  const Json* v = member(obj, key);
  if (!v) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool bindInt(const Json& obj, const char* key, int64_t& out) {
  const Json* v = member(obj, key);
  if (!v) return true;
  if (v->is_number_integer()) {
    // Unsigned values pass the integer test too: 9223372036854775808 gets here and is refused,
    // where the conversion below would turn it negative.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = v->get<int64_t>();
    return true;
  }
  return false;
}

bool bindStringList(const Json& obj, const char* key, std::vector<std::string>& out, bool& present) {
  present = false;
  const Json* v = member(obj, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  // Filled aside so that a bad element, as in ["a", 1], leaves out untouched and present false.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  present = true;
  return true;
}

}  // namespace kestrum::api
