// docs/openapi.yaml describes exactly the routes the router registers, with
// every path parameter declared.

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <set>
#include <string>

#include "api/router.h"

namespace kestrum::api {
namespace {

namespace fs = std::filesystem;

// "/api/v1/media/:id" -> "/api/v1/media/{id}", "/files/*path" -> "/files/{path}".
std::string openapiPath(const std::string& pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    // A marker opens a parameter only right after a slash; elsewhere ':' and '*' are copied as
    // plain characters.
    if ((pattern[i] == ':' || pattern[i] == '*') && i > 0 && pattern[i - 1] == '/') {
      size_t end = pattern.find('/', i);
      if (end == std::string::npos) end = pattern.size();
      out += "{" + pattern.substr(i + 1, end - i - 1) + "}";
      // Continues at the slash after the name, so "/upload/:upload_id/chunks" becomes
      // "/upload/{upload_id}/chunks".
      i = end;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

// The parameter, following a $ref into components/parameters.
YAML::Node resolve(const YAML::Node& doc, const YAML::Node& param) {
  if (!param["$ref"]) return param;
  const std::string ref = param["$ref"].as<std::string>();
  const std::string prefix = "#/components/parameters/";
  // References are expected to point into components/parameters, because the lookup below simply
  // cuts that prefix's length off.
  EXPECT_EQ(ref.rfind(prefix, 0), 0u) << ref;
  return doc["components"]["parameters"][ref.substr(prefix.size())];
}

// Compares two sets of "METHOD path" strings, one from the engine's route table and one from the
// document, after bringing the route patterns into the document's notation.
TEST(OpenAPI, DescribesExactlyTheRegisteredRoutes) {
  const YAML::Node doc = YAML::LoadFile(std::string(KESTRUM_SOURCE_DIR) + "/docs/openapi.yaml");
  ASSERT_EQ(doc["openapi"].as<std::string>(), "3.1.0");

  std::string dir = (fs::temp_directory_path() / "kestrum-openapi-XXXXXX").string();
  // mkdtemp rewrites the X's inside dir itself, so the paths built below use the final name.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  config::Config cfg;
  cfg.JWTSecret = "secret";
  auto store = db::DB::New(dir + "/k.db");
  ASSERT_TRUE(store.ok());
  auto files = storage::Storage::New(dir + "/storage", dir + "/tmp");
  ASSERT_TRUE(files.ok());
  const auth::Auth tokens = auth::Auth::New(cfg.JWTSecret, 60, 60);
  // SetupRouter prints a line on standard output; capturing it keeps the test's output tidy.
  testing::internal::CaptureStdout();
  auto engine = SetupRouter(cfg, *store.value, tokens, files.value);
  testing::internal::GetCapturedStdout();

  std::set<std::string> registered;
  for (const auto& r : engine->Routes()) registered.insert(r.method + " " + openapiPath(r.pattern));

  std::set<std::string> described;
  for (const auto& path : doc["paths"]) {
    const std::string p = path.first.as<std::string>();
    // Each key under a path is taken as a method, so parameters must be declared per operation: a
    // path-level "parameters" key would show up as an unregistered route.
    for (const auto& op : path.second) {
      std::string method = op.first.as<std::string>();
      // The cast to unsigned char is needed because toupper is undefined for negative values other
      // than EOF.
      for (char& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      described.insert(method + " " + p);

      // Every {name} of the template is a declared path parameter, and
      // nothing else is declared in: path.
      std::set<std::string> in_template, declared;
      // For "/upload/{upload_id}/chunk/{chunk_index}" this collects upload_id and chunk_index.
      for (size_t i = p.find('{'); i != std::string::npos; i = p.find('{', i + 1))
        in_template.insert(p.substr(i + 1, p.find('}', i) - i - 1));
      for (const auto& param : op.second["parameters"]) {
        const YAML::Node real = resolve(doc, param);
        if (real["in"].as<std::string>() == "path") {
          declared.insert(real["name"].as<std::string>());
          EXPECT_TRUE(real["required"].as<bool>()) << method << " " << p;
        }
      }
      EXPECT_EQ(declared, in_template) << method << " " << p;
      EXPECT_TRUE(op.second["responses"]["200"]) << method << " " << p << " has no 200 answer";
    }
  }
  EXPECT_EQ(registered.size(), 22u);
  for (const auto& r : registered) EXPECT_TRUE(described.count(r)) << "not described: " << r;
  for (const auto& d : described) EXPECT_TRUE(registered.count(d)) << "not a route: " << d;

  // The engine's handler refers to the stores, so it is released before their directory is
  // removed.
  engine.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kestrum::api
