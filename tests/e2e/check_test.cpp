// kestrum-check over a real library, beside the running server.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

struct CheckRun {
  int status = -1;
  std::string out;
};

CheckRun check(const std::string& config, const std::string& options = "") {
  CheckRun r;
  const std::string cmd = std::string(KESTRUM_CHECK_BINARY) + " " + config + " " + options + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Sets a file's times two hours back: the check leaves what changed within
// the last hour alone (a running server may be putting it in place).
void age(const std::string& path) {
  const timespec then[2] = {{::time(nullptr) - 7200, 0}, {::time(nullptr) - 7200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), then, 0), 0) << path;
}

class CheckTest : public SignedInTest {
 protected:
  std::string root() const { return server_.dir() + "/data/storage"; }
  std::string config() const { return server_.dir() + "/config.yaml"; }
  // A record with its thumbnail and an original of the given bytes.
  void addAsset(const std::string& external, const std::string& original) {
    Multipart m;
    m.Field("external_id", external).Field("device_id", "d1").Field("media_type", "photo")
        .Field("filename", external + ".JPG").Field("captured_at", "2024-01-05T10:00:00Z").File("thumbnail", "t.jpg", "t");
    const std::string id = PostMedia(alice_, m).JSON()["data"].value("media_id", "");
    ASSERT_FALSE(id.empty());
    auto init = server_.Do("POST", "/api/v1/upload/init",
                           Json{{"media_id", id}, {"filename", external + ".JPG"}, {"total_chunks", 1},
                                {"file_size", static_cast<int>(original.size())}}.dump(),
                           Bearer(alice_));
    const std::string up = init.JSON()["data"].value("upload_id", "");
    ASSERT_EQ(server_.Do("PUT", "/api/v1/upload/" + up + "/chunk/0", original, Bearer(alice_)).status, 200);
    ASSERT_EQ(server_.Do("POST", "/api/v1/upload/" + up + "/finalize", "", Bearer(alice_)).status, 200);
  }
  void waitForCatalogueCopy() {
    for (int i = 0; i < 100 && !fs::exists(root() + "/.kestrum/catalogue"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
};

TEST_F(CheckTest, CleanLibraryPassesAndSeededFaultsAreNamed) {
  StartSignedIn("", {{&alice_, "d1"}});
  addAsset("a", "original-a");
  addAsset("b", "original-b");
  waitForCatalogueCopy();
  // Chunk clean-up after a finalize runs on its own thread.
  for (int i = 0; i < 50 && !fs::is_empty(server_.dir() + "/data/upload_tmp"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  CheckRun clean = check(config());
  EXPECT_EQ(clean.status, 0) << clean.out;
  EXPECT_NE(clean.out.find("nothing found"), std::string::npos) << clean.out;

  const std::string day = root() + "/originals/d1/2024/01/05/";
  fs::remove(day + "a.JPG");
  WriteFile(day + "b.JPG", "original-b, and more");
  WriteFile(root() + "/thumbnails/d1/2024/01/05/stray.jpg", "s");
  WriteFile(root() + "/.kestrum/tmp/join-1", "partial");
  // Left alone long enough not to be a running server's work in progress.
  age(root() + "/thumbnails/d1/2024/01/05/stray.jpg");
  age(root() + "/.kestrum/tmp/join-1");

  CheckRun found = check(config(), "--json");
  EXPECT_EQ(found.status, 1) << found.out;
  const Json j = Json::parse(found.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << found.out;
  EXPECT_EQ(j["missing_originals"], Json::array({"originals/d1/2024/01/05/a.JPG"}));
  EXPECT_EQ(j["size_mismatches"], Json::array({"originals/d1/2024/01/05/b.JPG"}));
  EXPECT_EQ(j["orphans"], Json::array({"thumbnails/d1/2024/01/05/stray.jpg"}));
  EXPECT_EQ(j["tmp_leftovers"], Json::array({".kestrum/tmp/join-1"}));
  EXPECT_EQ(j["missing_thumbnails"], Json::array());
  EXPECT_EQ(j["volume"]["marker_id"], j["volume"]["remembered_id"]);
  EXPECT_EQ(j["catalogue_copy"]["integrity"], "ok");
  // Keys in alphabetical order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  CheckRun text = check(config());
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.out.find("missing original: originals/d1/2024/01/05/a.JPG"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("size differs from record: originals/d1/2024/01/05/b.JPG"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("orphan: thumbnails/d1/2024/01/05/stray.jpg"), std::string::npos) << text.out;

  // Repair moves the orphan aside and removes the leftover; nothing else.
  EXPECT_EQ(check(config(), "--repair").status, 1);
  EXPECT_EQ(ReadFile(root() + "/.kestrum/orphans/thumbnails/d1/2024/01/05/stray.jpg"), "s");
  EXPECT_FALSE(fs::exists(root() + "/thumbnails/d1/2024/01/05/stray.jpg"));
  EXPECT_FALSE(fs::exists(root() + "/.kestrum/tmp/join-1"));
  EXPECT_EQ(ReadFile(day + "b.JPG"), "original-b, and more");
  const Json after = Json::parse(check(config(), "--json").out, nullptr, false);
  EXPECT_EQ(after["orphans"], Json::array());
  EXPECT_EQ(after["missing_originals"].size(), 1u);

  // File names need not be UTF-8: the JSON still comes out, with U+FFFD.
  WriteFile(root() + "/thumbnails/d1/2024/01/05/x\xff.jpg", "s");
  age(root() + "/thumbnails/d1/2024/01/05/x\xff.jpg");
  CheckRun odd = check(config(), "--json");
  EXPECT_EQ(odd.status, 1) << odd.out;
  const Json oddJ = Json::parse(odd.out, nullptr, false);
  ASSERT_TRUE(oddJ.is_object()) << odd.out;
  EXPECT_EQ(oddJ["orphans"], Json::array({"thumbnails/d1/2024/01/05/x\xef\xbf\xbd.jpg"}));

  // Without its catalogue it cannot check at all.
  EXPECT_EQ(check(server_.dir() + "/missing.yaml").status, 2);
}

// kestrum-check --repair usually runs as root; the service account can put
// links where the library keeps a directory. Nothing is removed through
// them, the check names them and exits 2.
TEST_F(CheckTest, RepairRefusesLinksPlantedByTheServiceAccount) {
  StartSignedIn("", {{&alice_, "d1"}});
  const std::string outside = server_.dir() + "/etc";
  fs::create_directories(outside + "/cron.d");
  WriteFile(outside + "/shadow", "root's own");
  WriteFile(outside + "/cron.d/job", "root's own");
  age(outside + "/shadow");
  age(outside + "/cron.d");
  fs::remove_all(root() + "/.kestrum/tmp");
  fs::create_directory_symlink(outside, root() + "/.kestrum/tmp");
  const std::string staging = server_.dir() + "/data/upload_tmp";
  fs::remove_all(staging);
  fs::create_directory_symlink(outside, staging);

  CheckRun r = check(config(), "--repair");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(ReadFile(outside + "/shadow"), "root's own");
  EXPECT_EQ(ReadFile(outside + "/cron.d/job"), "root's own");
  EXPECT_NE(r.out.find("symbolic link where a directory belongs (nothing done through it): .kestrum/tmp"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("symbolic link where a directory belongs (nothing done through it): " + staging),
            std::string::npos) << r.out;

  const Json j = Json::parse(check(config(), "--json --repair").out, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["links"], Json::array({".kestrum/tmp", staging}));
  EXPECT_EQ(j["tmp_leftovers"], Json::array());
  EXPECT_EQ(j["staging_leftovers"], Json::array());
  EXPECT_EQ(ReadFile(outside + "/shadow"), "root's own");
}

// A library whose catalogue is in PostgreSQL is checked against that
// catalogue, never against the SQLite file at db_file (after a move, the
// library's old catalogue, whose records stop at the move: every file added
// since would look like an orphan, and a repair would move it out).
class PostgresCheckTest : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    ASSERT_TRUE(OnPostgres()) << "run with KESTRUM_TEST_STORE=postgres";
  }
};

TEST_F(PostgresCheckTest, ChecksTheCatalogueInPostgres) {
  StartSignedIn("", {{&alice_, "d1"}});
  addAsset("a", "original-a");
  const std::string day = "d1/2024/01/05/";
  const std::string stray = "thumbnails/" + day + "stray.jpg";
  WriteFile(root() + "/" + stray, "s");
  // Everything settled, so that whatever the check does not find in its
  // catalogue counts.
  for (const auto& e : fs::recursive_directory_iterator(root())) {
    if (e.is_regular_file()) age(e.path().string());
  }
  // db_file: a SQLite catalogue that lists nothing (as a stale one lists
  // nothing added since the move).
  std::string text = ReadFile(config()), moved;
  for (size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    if (line.rfind("db_file:", 0) != 0) moved += line + "\n";
  }
  const std::string stale = server_.dir() + "/stale.db";
  WriteFile(stale, "");
  moved += "db_file: " + stale + "\n";
  const std::string moved_config = server_.dir() + "/moved.yaml";
  WriteFile(moved_config, moved);

  CheckRun found = check(moved_config, "--json");
  EXPECT_EQ(found.status, 1) << found.out;
  const Json j = Json::parse(found.out, nullptr, false);
  ASSERT_TRUE(j.is_object()) << found.out;
  EXPECT_EQ(j["orphans"], Json::array({stray}));
  EXPECT_EQ(j["missing_thumbnails"], Json::array());
  EXPECT_EQ(j["missing_originals"], Json::array());
  EXPECT_EQ(j["volume"]["marker_id"], j["volume"]["remembered_id"]);

  EXPECT_EQ(check(moved_config, "--repair").status, 1);
  EXPECT_EQ(ReadFile(root() + "/.kestrum/orphans/" + stray), "s");
  EXPECT_EQ(ReadFile(root() + "/originals/" + day + "a.JPG"), "original-a");
  EXPECT_EQ(check(moved_config).status, 0);
}

}  // namespace
}  // namespace e2e
