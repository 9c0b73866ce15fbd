// Likes, trash, deletion and emptying the trash, with the files on disk.

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class MediaStateTest : public SignedInTest {
 protected:
  void SetUp() override {
    // Alice owns d1 and bob owns b1; the ownership checks below rest on this split.
    StartSignedIn("", {{&alice_, "d1"}, {&bob_, "b1"}});
  }
  // Registers a record and returns its media id, or "" when the answer's data has none. The
  // thumbnail is plain text made from the external id, and the fixed capture date is the one
  // thumb() builds its path from, so change the two together.
  std::string add(const std::string& token, const std::string& device, const std::string& external) {
    Multipart m;
    m.Field("external_id", external).Field("device_id", device).Field("media_type", "photo")
        .Field("filename", "a.jpg").Field("captured_at", "2024-03-02T10:00:00Z").File("thumbnail", "t.jpg", "thumb-" + external);
    return PostMedia(token, m).JSON()["data"].value("media_id", "");
  }
  // An empty token stands for alice, because a default argument cannot name a non-static member
  // such as alice_.
  HttpResponse put(const std::string& path, const std::string& body, const std::string& token = "") {
    return server_.Do("PUT", path, body, Bearer(token.empty() ? alice_ : token));
  }
  // Reads as alice, so it is of use only for her records.
  Json record(const std::string& id) { return server_.Get("/api/v1/media/" + id, Bearer(alice_)).JSON()["data"]; }
  std::string thumb(const std::string& device, const std::string& id) {
    return server_.dir() + "/data/storage/thumbnails/" + device + "/2024/03/02/" + id + ".jpg";
  }
};

TEST_F(MediaStateTest, LikeAndTrashFollowTheBody) {
  const std::string id = add(alice_, "d1", "e1");
  struct Case {
    std::string path, body, field;
    bool expect;
  } cases[] = {
      {"/like", R"({"liked":true})", "is_liked", true},
      {"/like", "{}", "is_liked", false},
      {"/like", R"({"liked":true})", "is_liked", true},
      {"/like", "not json", "is_liked", false},
      {"/like", R"({"liked":"yes"})", "is_liked", false},
      {"/trash", R"({"trashed":true})", "is_trashed", true},
      {"/trash", R"({"trashed":false})", "is_trashed", false},
      {"/trash", R"({"trashed":true})", "is_trashed", true},
      {"/trash", "", "is_trashed", false},
  };
  // The rows run in order on one record, so each starts from the state the last one left. Row 2
  // sends "{}" and takes back the like set by row 1: a missing, unreadable or non-boolean flag
  // counts as false and does not leave the old value. Keep a true row before a false one that
  // should show a change.
  for (const auto& c : cases) {
    auto r = put("/api/v1/media/" + id + c.path, c.body);
    EXPECT_EQ(r.body, R"({"code":0})") << c.path << c.body;
    EXPECT_EQ(record(id)[c.field], c.expect) << c.path << c.body;
  }
  // Unknown ids and other users' records: answered alike, nothing changes.
  EXPECT_EQ(put("/api/v1/media/nope/like", R"({"liked":true})").body, R"({"code":0})");
  // The last like row left is_liked false, so the final check would catch bob's true taking effect
  // even though he gets the usual success answer.
  EXPECT_EQ(put("/api/v1/media/" + id + "/like", R"({"liked":true})", bob_).body, R"({"code":0})");
  EXPECT_EQ(record(id)["is_liked"], false);
}

TEST_F(MediaStateTest, DeleteRemovesRecordAndFilesOfOwnRecordsOnly) {
  const std::string id = add(alice_, "d1", "e1");
  ASSERT_TRUE(fs::exists(thumb("d1", id)));
  auto bobs = server_.Do("DELETE", "/api/v1/media/" + id, "", Bearer(bob_));
  // Bob gets the same 404 as for an id that does not exist, and the file check after it shows that
  // nothing was deleted on the way.
  EXPECT_EQ(bobs.status, 404);
  EXPECT_EQ(bobs.JSON()["msg"], "不存在");
  EXPECT_TRUE(fs::exists(thumb("d1", id)));

  EXPECT_EQ(server_.Do("DELETE", "/api/v1/media/" + id, "", Bearer(alice_)).body, R"({"code":0})");
  EXPECT_FALSE(fs::exists(thumb("d1", id)));
  EXPECT_TRUE(fs::exists(fs::path(thumb("d1", id)).parent_path()));  // date directories stay
  // A repeated delete is not a silent success: the record is gone, so it answers 404.
  EXPECT_EQ(server_.Do("DELETE", "/api/v1/media/" + id, "", Bearer(alice_)).status, 404);
  EXPECT_EQ(server_.Get("/api/v1/media/" + id, Bearer(alice_)).status, 404);
}

TEST_F(MediaStateTest, EmptyTrashRemovesOnlyTheUsersTrash) {
  // Emptying a trash that holds nothing succeeds with a count of 0.
  EXPECT_EQ(server_.Do("DELETE", "/api/v1/trash", "", Bearer(alice_)).body, R"({"code":0,"data":{"deleted":0}})");
  const std::string a = add(alice_, "d1", "a"), b = add(alice_, "d1", "b"), keep = add(alice_, "d1", "keep");
  const std::string bobs = add(bob_, "b1", "x");
  // Two of alice's three records go to the trash, and bob trashes his own with his token. The
  // count of 2 below therefore shows both limits: "keep" was not trashed, and bob's record is not
  // hers.
  for (const auto& id : {a, b}) put("/api/v1/media/" + id + "/trash", R"({"trashed":true})");
  put("/api/v1/media/" + bobs + "/trash", R"({"trashed":true})", bob_);

  EXPECT_EQ(server_.Do("DELETE", "/api/v1/trash", "", Bearer(alice_)).body, R"({"code":0,"data":{"deleted":2}})");
  EXPECT_FALSE(fs::exists(thumb("d1", a)));
  EXPECT_FALSE(fs::exists(thumb("d1", b)));
  EXPECT_TRUE(fs::exists(thumb("d1", keep)));
  EXPECT_TRUE(fs::exists(thumb("b1", bobs)));
  EXPECT_EQ(server_.Get("/api/v1/media/" + keep, Bearer(alice_)).status, 200);
  EXPECT_EQ(server_.Get("/api/v1/media/" + bobs, Bearer(bob_)).status, 200);
}

}  // namespace
}  // namespace e2e
