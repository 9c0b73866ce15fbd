/*
 * Runs the loader against real files in a temporary directory made for each test. The cases cover
 * untouched defaults, keys that override them, texts that cannot be decoded and a file that does
 * not exist. Most go through Load, so reading and decoding are tested together.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kestrum::config {
namespace {

// Owns a fresh directory per test and removes it with its contents afterwards, so no test sees
// another's file.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/kestrum-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    std::string path = dir_ + "/config.yaml";
    // The temporary stream closes at the end of this statement, so the text is on disk before Load
    // opens the path. Opening truncates, so a loop can call write repeatedly and each text
    // replaces the last.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(ConfigTest, EmptyAndCommentOnlyFilesGiveEveryDefault) {
  for (const char* text : {"", "# nothing here\n\n# at all\n"}) {
    auto r = Load(write(text));
    ASSERT_TRUE(r.ok()) << r.error.message();
    const Config& c = r.value;
    EXPECT_EQ(c.Listen, "0.0.0.0");
    EXPECT_EQ(c.Port, 8080);
    EXPECT_EQ(c.StorageRoot, "./data/storage");
    EXPECT_EQ(c.UploadTmpDir, "./data/upload_tmp");
    EXPECT_EQ(c.DBFile, "./db/kestrum.db");
    EXPECT_EQ(c.DatabaseURL, "");
    EXPECT_EQ(c.DatabasePool, 8);
    EXPECT_EQ(c.JWTSecret, "");
    EXPECT_EQ(c.JWTAccessTTL, 3600);
    EXPECT_EQ(c.JWTRefreshTTL, 7776000);
    EXPECT_TRUE(c.Users.empty());
    EXPECT_EQ(c.MaxChunkSize, 10485760);
    EXPECT_EQ(c.DeletePassword, "");
    EXPECT_EQ(c.MetricsListen, "");
    EXPECT_TRUE(c.WebUI);
    EXPECT_EQ(c.MaxConnections, 4096);
  }
}

TEST_F(ConfigTest, PresentKeysReplaceDefaultsAndUnknownKeysAreIgnored) {
  auto r = Load(write(
      "port: 9000\n"
      "theme: dark\n"
      "jwt_secret: s3cret\n"
      "jwt_access_ttl: 60\n"
      "max_chunk_size: 1000\n"
      "delete_password: pw\n"
      "metrics_listen: 127.0.0.1:9464\n"
      "web_ui: false\n"
      "max_connections: 500\n"
      "database_url: postgresql://k@db/kestrum\n"
      "database_pool: 3\n"
      "users:\n"
      "  - username: alice\n"
      "    password: a1\n"
      "  - username: bob\n"));
  ASSERT_TRUE(r.ok()) << r.error.message();
  const Config& c = r.value;
  EXPECT_EQ(c.Port, 9000);
  // Not in the text above, so the default must survive next to the changed keys, as for
  // JWTRefreshTTL below.
  EXPECT_EQ(c.DBFile, "./db/kestrum.db");
  EXPECT_EQ(c.JWTSecret, "s3cret");
  EXPECT_EQ(c.JWTAccessTTL, 60);
  EXPECT_EQ(c.JWTRefreshTTL, 7776000);
  EXPECT_EQ(c.MaxChunkSize, 1000);
  EXPECT_EQ(c.DeletePassword, "pw");
  EXPECT_EQ(c.MetricsListen, "127.0.0.1:9464");
  EXPECT_FALSE(c.WebUI);
  EXPECT_EQ(c.MaxConnections, 500);
  EXPECT_EQ(c.DatabaseURL, "postgresql://k@db/kestrum");
  EXPECT_EQ(c.DatabasePool, 3);
  ASSERT_EQ(c.Users.size(), 2u);
  EXPECT_EQ(c.Users[0].Username, "alice");
  EXPECT_EQ(c.Users[0].Password, "a1");
  EXPECT_EQ(c.Users[1].Username, "bob");
  // bob has no password key; the entry is kept with an empty one.
  EXPECT_EQ(c.Users[1].Password, "");
}

TEST_F(ConfigTest, UndecodableFilesFail) {
  // Each text fails at a different point: "abc", "1h" and "1.5" are not whole integers, "[1, 2]"
  // is not a scalar, "alice" is not a sequence of users, the unclosed bracket is a syntax error,
  // and the last has a list at the top.
  for (const char* text : {"port: abc\n", "jwt_access_ttl: 1h\n", "max_chunk_size: 1.5\n",
                           "port: [1, 2]\n", "users: alice\n", "port: 8080\n  bad: [\n", "- a\n- b\n"}) {
    auto r = Load(write(text));
    EXPECT_FALSE(r.ok()) << text;
    EXPECT_FALSE(r.error.message().empty()) << text;
  }
}

TEST_F(ConfigTest, MissingFileFailsWithTheSystemErrorNamingThePath) {
  // The directory exists and only the file is missing, so opening fails with ENOENT, whose text is
  // expected below.
  auto r = Load(dir_ + "/nope.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error.message().find("nope.yaml"), std::string::npos);
  EXPECT_NE(r.error.message().find("No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::config
