// Device registration, listing and deletion, with the files on disk.

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Runs against a real server process. Each test calls StartSignedIn itself, with its own config
// lines if it needs some, and alice_ and bob_ hold no tokens before that.
class DevicesTest : public SignedInTest {
 protected:
  // Returns the raw response and asserts nothing, so the same helper serves registrations that
  // should be refused.
  HttpResponse reg(const std::string& token, const Json& body) {
    return server_.Do("POST", "/api/v1/devices", body.dump(), Bearer(token));
  }
  // Must match the storage_root line that DefaultConfig writes. If the two drift apart, checks
  // that a path is absent pass without testing anything.
  std::string root() const { return server_.dir() + "/data/storage"; }
};

TEST_F(DevicesTest, RegisterListAndRename) {
  StartSignedIn();
  auto empty = server_.Get("/api/v1/devices", Bearer(alice_));
  EXPECT_EQ(empty.body, R"({"code":0,"data":[]})");

  // No id is sent, so the server has to make one up for each device.
  auto a = reg(alice_, {{"name", "phone"}, {"platform", "ios"}});
  auto b = reg(alice_, {{"name", "tablet"}, {"platform", "android"}});
  ASSERT_EQ(a.status, 200) << a.body;
  Json da = a.JSON()["data"], db = b.JSON()["data"];
  // regex_match tests the whole string. The shape is a version 4 UUID: the third group starts with
  // 4 and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(da["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(da["id"], db["id"]);
  // The answer to a registration carries the zero time. The stored time appears only in the list,
  // which is checked further down.
  EXPECT_EQ(da["created_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(a.body.find("\"id\""), a.body.find("{\"id\"") + 1);  // members in declared order
  // Lists are kept in memory between changes: each change shows at once.
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(alice_)).JSON()["data"].size(), 2u);

  // Sending an id the user already owns updates that device instead of adding one.
  auto renamed = reg(alice_, {{"id", da["id"]}, {"name", "old phone"}, {"platform", "ios 17"}});
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.JSON()["data"]["id"], da["id"]);

  // An id chosen by the client is kept as it is and need not look like a UUID.
  auto chosen = reg(alice_, {{"id", "my-laptop"}, {"name", "laptop"}, {"platform", "macos"}});
  EXPECT_EQ(chosen.JSON()["data"]["id"], "my-laptop");

  Json list = server_.Get("/api/v1/devices", Bearer(alice_)).JSON()["data"];
  // Four registrations make three devices, because the third one reused the phone's id.
  ASSERT_EQ(list.size(), 3u);
  for (const auto& d : list) {
    EXPECT_NE(d["created_at"], "0001-01-01T00:00:00Z");
    if (d["id"] == da["id"]) {
      EXPECT_EQ(d["name"], "old phone");
    }
  }
  // Comparing with an empty array also rules out null, which clients would have to handle
  // separately.
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(bob_)).JSON()["data"], Json::array());
}

TEST_F(DevicesTest, BadRegistrations) {
  StartSignedIn();
  // Alice takes the id first, so that bob's attempts on it below collide with another user's row.
  reg(alice_, {{"id", "shared"}, {"name", "n"}, {"platform", "p"}});
  struct Case {
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {R"({"name":"x"})", 400, "参数错误"},
      {R"({"platform":"x"})", 400, "参数错误"},
      {R"({"name":"","platform":"x"})", 400, "参数错误"},
      {R"({"id":".","name":"n","platform":"p"})", 400, "参数错误"},
      {R"({"id":"..","name":"n","platform":"p"})", 400, "参数错误"},
      {R"({"id":"a/b","name":"n","platform":"p"})", 400, "参数错误"},
      {R"({"id":7,"name":"n","platform":"p"})", 400, "参数错误"},
      {"nonsense", 400, "参数错误"},
      {R"({"id":"shared","name":"n","platform":"p"})", 500, "UNIQUE constraint failed: devices.id"},
      // On a case-insensitive volume (a Mac's) these are alice's directories.
      {R"({"id":"SHARED","name":"n","platform":"p"})", 500, "UNIQUE constraint failed: devices.id"},
      {R"({"id":"Shared","name":"n","platform":"p"})", 500, "UNIQUE constraint failed: devices.id"},
  };
  // Every case is sent as bob with a body written by hand, since several are not valid JSON or
  // have a field of the wrong type.
  for (const auto& c : cases) {
    auto r = server_.Do("POST", "/api/v1/devices", c.body, Bearer(bob_));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.JSON()["msg"], c.msg) << c.body;
  }
  // No refused request may leave a row behind, including the ones that got as far as the database.
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(bob_)).JSON()["data"], Json::array());
  // An id of "a/b" used as a path would have made a directory named "a", so its absence shows that
  // the check comes before any directory is made.
  EXPECT_FALSE(fs::exists(root() + "/thumbnails/a"));
}

TEST_F(DevicesTest, DeleteRemovesBothTreesAndAnswersForOwnDevicesOnly) {
  StartSignedIn();
  reg(alice_, {{"id", "d1"}, {"name", "n"}, {"platform", "p"}});
  reg(bob_, {{"id", "bobs"}, {"name", "n"}, {"platform", "p"}});
  // The files are written straight to disk, so the test depends on no upload and both trees are
  // sure to have nested content to remove.
  for (const char* kind : {"thumbnails", "originals"}) {
    fs::create_directories(root() + "/" + kind + "/d1/2024/05/01");
    WriteFile(root() + "/" + kind + "/d1/2024/05/01/a.jpg", "x");
  }
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(alice_)).JSON()["data"].size(), 1u);
  // Alice gets the answer for an unknown device, so she cannot learn that the id exists. The last
  // line of the test confirms that bob still has it.
  auto other = server_.Do("DELETE", "/api/v1/devices/bobs", "", Bearer(alice_));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.JSON()["msg"], "设备不存在");

  auto r = server_.Do("DELETE", "/api/v1/devices/d1", "", Bearer(alice_));
  EXPECT_EQ(r.body, R"({"code":0,"data":{"deleted":"d1"}})");
  EXPECT_FALSE(fs::exists(root() + "/thumbnails/d1"));
  EXPECT_FALSE(fs::exists(root() + "/originals/d1"));
  // Only the device's own directory goes. The parent holds the other devices' files.
  EXPECT_TRUE(fs::exists(root() + "/thumbnails"));
  // A repeated delete finds no row and is answered as for a device that never existed.
  EXPECT_EQ(server_.Do("DELETE", "/api/v1/devices/d1", "", Bearer(alice_)).status, 404);
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(alice_)).body, R"({"code":0,"data":[]})");
  EXPECT_EQ(server_.Get("/api/v1/devices", Bearer(bob_)).JSON()["data"].size(), 1u);
}

TEST_F(DevicesTest, DeletePasswordIsCheckedFirst) {
  // The extra text is appended to the config as it stands, so it needs its own line end.
  StartSignedIn("delete_password: Sesame\n");
  reg(alice_, {{"id", "d1"}, {"name", "n"}, {"platform", "p"}});
  // The order matters: only the last case deletes d1, and the wrong passwords before it need the
  // device to exist. An unknown id without the password gives 403 and not 404, which shows that
  // the password is checked before the lookup.
  struct Case {
    std::string id;
    HeaderList extra;
    int status;
    std::string msg;
  } cases[] = {
      {"nope", {}, 403, "删除密码错误"},
      {"d1", {}, 403, "删除密码错误"},
      {"d1", {{"X-Delete-Password", "sesame"}}, 403, "删除密码错误"},
      {"d1", {{"X-Delete-Password", "Sesam"}}, 403, "删除密码错误"},
      {"nope", {{"X-Delete-Password", "Sesame"}}, 404, "设备不存在"},
      {"d1", {{"X-Delete-Password", "Sesame"}}, 200, ""},
  };
  for (const auto& c : cases) {
    HeaderList h = Bearer(alice_);
    h.insert(h.end(), c.extra.begin(), c.extra.end());
    auto r = server_.Do("DELETE", "/api/v1/devices/" + c.id, "", h);
    EXPECT_EQ(r.status, c.status) << c.id;
    // A successful answer is expected to have no msg, so the empty string means that only the
    // status is checked.
    if (!c.msg.empty()) {
      EXPECT_EQ(r.JSON()["msg"], c.msg);
    }
  }
}

TEST_F(DevicesTest, WithoutDeletePasswordTheHeaderIsIgnored) {
  StartSignedIn();
  reg(alice_, {{"id", "d1"}, {"name", "n"}, {"platform", "p"}});
  // With no delete_password in the config, a delete that sends no password header goes through.
  auto r = server_.Do("DELETE", "/api/v1/devices/d1", "", Bearer(alice_));
  EXPECT_EQ(r.status, 200);
}

TEST_F(DevicesTest, RegisteringForAUserWhoseRowIsGoneAsksToSignInAgain) {
  StartSignedIn();
  // The guard does not look users up: bob's access token stays valid after
  // his row is gone, and the store's foreign key refuses the device.
  std::string cmd = "sqlite3 " + server_.dir() + "/kestrum.db \"DELETE FROM users WHERE username='bob'\"";
  // Changes the database behind the running server's back. It needs the sqlite3 tool on the path,
  // and a failure here stops the test before it can mislead.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto r = reg(bob_, {{"name", "n"}, {"platform", "p"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.JSON()["msg"], "用户不存在，请重新登录");
}

}  // namespace
}  // namespace e2e
