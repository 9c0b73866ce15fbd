// The sync check's one-pass body reader against the general binding it
// stands in for (a JSON tree, then bindString and bindStringList).

#include "api/sync_body.h"

#include <gtest/gtest.h>

#include "api/bind.h"

namespace kestrum::api {
namespace {

struct Bound {
  bool ok = false;
  std::string device_id;
  std::vector<std::string> ids;
  bool present = false;

  bool operator==(const Bound& o) const {
    // What a refused body held is never used.
    return ok == o.ok && (!ok || (device_id == o.device_id && ids == o.ids && present == o.present));
  }
};

std::ostream& operator<<(std::ostream& os, const Bound& b) {
  os << (b.ok ? "bound" : "refused") << " device_id=" << b.device_id << " present=" << b.present << " ids=";
  for (const auto& id : b.ids) os << "[" << id << "]";
  return os;
}

Bound general(std::string_view body) {
  Bound b;
  auto obj = parseObject(body);
  b.ok = obj && bindString(*obj, "device_id", b.device_id) &&
         bindStringList(*obj, "external_ids", b.ids, b.present);
  return b;
}

Bound onePass(std::string_view body) {
  Bound b;
  b.ok = bindSyncCheckBody(body, b.device_id, b.ids, b.present);
  return b;
}

TEST(SyncCheckBodyTest, BindsAsTheGeneralBinding) {
  const std::string bodies[] = {
      R"({"device_id":"d1","external_ids":["a","b","a"]})",
      R"({"external_ids":[],"device_id":"d1"})",
      R"({"device_id":"d1"})",
      R"({"device_id":"d1","external_ids":null})",
      R"({"device_id":null,"external_ids":["a"]})",
      R"({})",
      // Members named twice: the last counts, whatever came before.
      R"({"device_id":5,"device_id":"d2","external_ids":["a"],"external_ids":["b","c"]})",
      R"({"device_id":"d1","device_id":5,"external_ids":["a"]})",
      R"({"device_id":"d1","device_id":null,"external_ids":["a"]})",
      R"({"device_id":"d1","external_ids":["a"],"external_ids":null})",
      R"({"device_id":"d1","external_ids":"a","external_ids":["b"]})",
      R"({"device_id":"d1","external_ids":["a"],"external_ids":{"x":"y"}})",
      // Wrong types, at the top and inside the list.
      R"({"device_id":["d1"],"external_ids":["a"]})",
      R"({"device_id":{"x":"d1"},"external_ids":["a"]})",
      R"({"device_id":true,"external_ids":["a"]})",
      R"({"device_id":"d1","external_ids":"a"})",
      R"({"device_id":"d1","external_ids":{"0":"a"}})",
      R"({"device_id":"d1","external_ids":["a",1]})",
      R"({"device_id":"d1","external_ids":["a",null]})",
      R"({"device_id":"d1","external_ids":["a",["b"]]})",
      R"({"device_id":"d1","external_ids":["a",{"b":"c"}],"x":1})",
      R"({"device_id":"d1","external_ids":[1.5e3]})",
      // Other members, nested names alike, are ignored.
      R"({"x":{"device_id":5,"external_ids":7},"device_id":"d1","external_ids":["a"],"y":[1,"z",{}]})",
      R"({"meta":[{"external_ids":"no"}],"device_id":"d1","external_ids":["a"]})",
      // Escapes, NUL and non-ASCII text in ids.
      R"({"device_id":"d\u00e9","external_ids":["a\u0000b","\"q\"","\\","\ud83d\ude00","é"]})",
      // Not JSON, or not an object.
      "nope", "", "[]", R"(["device_id"])", "\"d1\"", "null", "5",
      R"({"device_id":"d1","external_ids":["a"]} x)",
      R"({"device_id":"d1","external_ids":["a",]})",
      R"({"device_id":"d1","external_ids":["a")",
      "{\"device_id\":\"d1\",\"external_ids\":[\"\xff\"]}",
      R"({"device_id":"d1","external_ids":[1e999]})",
      // The plain shape clients send, read without the JSON library, and
      // its near misses, which the library reads (or refuses).
      " {\"device_id\" : \"d1\" ,\n\t\"external_ids\" : [ \"a\" , \"b\" ] }\r\n ",
      R"({"external_ids":["a"],"device_id":"d1"})",
      R"({"device_id":"","external_ids":[""," ",""]})",
      R"({"device_id":"d1","external_ids":[]})",
      "\xEF\xBB\xBF{\"device_id\":\"d1\",\"external_ids\":[\"a\"]}",
      "{\"device_id\":\"d1\",\"external_ids\":[\"a\tb\"]}",
      "{\"device_id\":\"d\x01\",\"external_ids\":[\"a\"]}",
      "{\"device_id\":\"d1\",\"external_ids\":[\"a\x7f\",\"~\"]}",
      "{\"device_id\":\"d1\",\"external_ids\":[\"a\"]}\v",
      std::string("{\"device_id\":\"d1\",\"external_ids\":[\"a\"]}\0", 40),
      std::string("{\"device_id\":\"d1\",\"external_ids\":[\"a\0b\"]}", 41),
      R"({"device_id":"d1","external_ids":["a" "b"]})",
      R"({"device_id":"d1" "external_ids":["a"]})",
      R"({"device_id":"d1","external_ids":["a"],})",
      R"({,"device_id":"d1"})",
      R"({"device_id":"d1",,"external_ids":["a"]})",
      R"({"device_id":"d1","external_ids":[,"a"]})",
      R"({"device_id":"d1","external_ids":["a"]}})",
      R"({"device_id":"d1","external_ids":["a"])",
      R"({"device_id":"d1","external_ids":["a)",
      R"({"device_id":"d1","external_ids":["a"]})" "{}",
      R"({"device_id":"d1","external_ids":[["a"]]})",
      R"({"device_id" "d1","external_ids":["a"]})",
      R"({device_id:"d1"})",
      "{",
  };
  for (const std::string& body : bodies) {
    EXPECT_EQ(onePass(body), general(body)) << body;
  }

  // A batch of the usual size, plain and with one id that needs the library.
  for (const std::string odd : {"plain", "\\u00e9"}) {
    std::string body = R"({"device_id":"alice-phone","external_ids":[)";
    for (int i = 0; i < 5000; ++i) body += (i ? ",\"asset-" : "\"asset-") + std::to_string(i) + "\"";
    body += ",\"" + odd + "\"]}";
    const Bound got = onePass(body);
    EXPECT_EQ(got, general(body));
    EXPECT_EQ(got.ids.size(), 5001u);
  }
}

}  // namespace
}  // namespace kestrum::api
