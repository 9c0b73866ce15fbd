// The volume guard: the library's disk going away and coming back, seen
// through the real binary.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <vector>

#include <sqlite3.h>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Every entry below dir, recursively.
int entriesBelow(const std::string& dir) {
  // Directories count as well as files. The iterator throws when dir does not exist, so a caller
  // that may have no root must test for it first.
  int n = 0;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) ++n;
  return n;
}

// The disk is "unplugged" by renaming data/storage to a neighbour in the same directory, which
// moves the whole library in one step without copying. What then stands at root() plays the mount
// point. Configuration, catalogue and upload_tmp lie outside it and stay reachable.
class VolumeTest : public SignedInTest {
 protected:
  std::string root() const { return server_.dir() + "/data/storage"; }
  std::string away() const { return server_.dir() + "/data/storage.away"; }

  std::string registerAsset(const std::string& external) {
    Multipart m;
    m.Field("external_id", external).Field("device_id", "d1").Field("media_type", "photo")
        .Field("filename", "IMG_1.JPG").Field("captured_at", "2024-01-05T10:00:00Z").File("thumbnail", "t.jpg", "thumb");
    return PostMedia(alice_, m).JSON()["data"].value("media_id", "");
  }
  // Polls /health until it answers status (the guard's answer is cached
  // for up to a second).
  HttpResponse healthBecomes(int status) {
    // Up to 100 tries 50 ms apart, about five seconds and so well beyond the cached second. If the
    // status never comes, the last answer is returned as it is, and the caller's own check fails
    // on it.
    HttpResponse r;
    for (int i = 0; i < 100; ++i) {
      r = server_.Get("/health");
      if (r.status == status) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return r;
  }
};

// The first start writes a marker into the library. The server is then started on three wrong
// roots in turn, and at the end on the right one.
TEST_F(VolumeTest, StartIsRefusedWhenTheRememberedMarkerIsNotThere) {
  StartSignedIn();
  server_.Stop();
  const Json marker = Json::parse(ReadFile(root() + "/.kestrum/volume"));
  const std::string id = marker.value("volume_id", "");
  // 32 hex digits and four hyphens.
  ASSERT_EQ(id.size(), 36u) << marker.dump();
  EXPECT_TRUE(marker.contains("created_at")) << marker.dump();

  const std::string config = server_.dir() + "/config.yaml";
  fs::rename(root(), away());
  // The disk unplugged: first no directory at all, then a bare mount point,
  // then another library's disk. Each start is refused and creates nothing.
  struct Case {
    // setup runs on a root that has just been removed, so it adds only what the case needs. says
    // is the part of the message that tells the cases apart: no marker found, or the id of the
    // foreign one.
    const char* name;
    std::function<void()> setup;
    const char* says;
  } cases[] = {
      {"no root", [] {}, "没有卷标记"},
      {"empty root", [&] { fs::create_directory(root()); }, "没有卷标记"},
      {"other marker",
       [&] {
         fs::create_directories(root() + "/.kestrum");
         WriteFile(root() + "/.kestrum/volume", R"({"created_at":"x","volume_id":"0b7e9c2a-1f43-4d8e-9a55-6c1e2f3a4b5c"})");
       },
       "0b7e9c2a-1f43-4d8e-9a55-6c1e2f3a4b5c"},
  };
  for (const auto& c : cases) {
    // The real library is at away() by now, so this clears only what the case before left. On the
    // first pass there is nothing to remove, which is no error.
    fs::remove_all(root());
    c.setup();
    // -1 stands for no root at all and 0 for an empty one, so a server that merely creates the
    // directory is caught too. The three cases give -1, 0 and 2, the last being .kestrum and its
    // volume file.
    const int before = fs::exists(root()) ? entriesBelow(root()) : -1;
    server_.Launch({config});
    EXPECT_EQ(server_.WaitExit(), 1) << c.name;
    const std::string err = server_.Stderr();
    EXPECT_NE(err.find("存储卷不可用: " + root()), std::string::npos) << c.name << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.name << err;
    EXPECT_EQ(fs::exists(root()) ? entriesBelow(root()) : -1, before) << c.name;
  }

  fs::remove_all(root());
  fs::rename(away(), root());
  // The library's own disk is accepted again, so the refused starts did not replace the remembered
  // id with another.
  EXPECT_TRUE(server_.Start(ReadFile(config))) << server_.Stderr();
}

// Everything that needs the library is prepared first: an asset, a served thumbnail, an open
// upload. Then the root is swapped under the running server, each kind of request is tried, and
// the root is put back.
TEST_F(VolumeTest, RootSwappedForAnEmptyDirectoryAnswers503AndWritesNothing) {
  StartSignedIn("", {{&alice_, "d1"}});
  const std::string id = registerAsset("e1");
  ASSERT_FALSE(id.empty());
  const std::string thumb = "/files/thumbnails/d1/2024/01/05/" + id + ".jpg";
  ASSERT_EQ(server_.Get(thumb, Bearer(alice_)).status, 200);
  // Kept whole, to show later that the answer after the return is the same to the byte.
  const std::string healthy = server_.Get("/health").body;
  auto up = server_.Do("POST", "/api/v1/upload/init",
                       Json{{"media_id", id}, {"filename", "IMG_1.JPG"}, {"total_chunks", 1}, {"file_size", 3}}.dump(),
                       Bearer(alice_));
  const std::string upload = up.JSON()["data"].value("upload_id", "");
  ASSERT_FALSE(upload.empty()) << up.body;

  fs::rename(root(), away());
  fs::create_directory(root());

  // Waits until the guard has noticed. Before that, requests could still be judged by its cached
  // answer, which is what the next test is about.
  auto health = healthBecomes(503);
  EXPECT_EQ(health.status, 503);
  const Json hj = health.JSON();
  EXPECT_EQ(hj.value("status", ""), "storage_unavailable") << health.body;
  EXPECT_EQ(hj.value("version", ""), Json::parse(healthy).value("version", "?"));

  const std::string refused = R"({"code":503,"msg":"存储不可用"})";
  Multipart m;
  m.Field("external_id", "e2").Field("device_id", "d1").Field("media_type", "photo").Field("filename", "b.jpg")
      .Field("captured_at", "2025-02-01T10:00:00Z").File("thumbnail", "t.jpg", "thumb2");
  // The requests are sent while this array is being built, in the order written; the loop below
  // only checks the answers. In "chunk, then finalize" the comma operator drops the chunk's answer
  // and keeps that of the finalize.
  struct Case {
    const char* name;
    HttpResponse answer;
  } cases[] = {
      {"register", PostMedia(alice_, m)},
      {"thumbnail", server_.Get(thumb, Bearer(alice_))},
      {"original", server_.Get("/files/originals/d1/2024/01/05/IMG_1.JPG", Bearer(alice_))},
      {"chunk, then finalize",
       (server_.Do("PUT", "/api/v1/upload/" + upload + "/chunk/0", "abc", Bearer(alice_)),
        server_.Do("POST", "/api/v1/upload/" + upload + "/finalize", "", Bearer(alice_)))},
      {"delete media", server_.Do("DELETE", "/api/v1/media/" + id, "", Bearer(alice_))},
      {"empty trash", server_.Do("DELETE", "/api/v1/trash", "", Bearer(alice_))},
      {"delete device", server_.Do("DELETE", "/api/v1/devices/d1", "", Bearer(alice_))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.answer.status, 503) << c.name << " " << c.answer.body;
    if (c.answer.status == 503) {
      EXPECT_EQ(c.answer.body, refused) << c.name;
    }
  }
  // Reading the catalogue goes on; nothing was deleted from it.
  EXPECT_EQ(server_.Get("/api/v1/media/" + id, Bearer(alice_)).status, 200);
  // root() is now the swapped-in directory. A file here would mean data landing under the mount
  // point, out of sight once the disk is mounted again.
  EXPECT_EQ(entriesBelow(root()), 0) << "written on the system disk";
  const std::string log = server_.Stderr();
  EXPECT_NE(log.find("存储卷已离开: " + root()), std::string::npos) << log;

  // Unlike remove_all, this removes a directory only if it is empty and throws otherwise. It must
  // go before the library is moved back to its name.
  fs::remove(root());
  fs::rename(away(), root());
  EXPECT_EQ(healthBecomes(200).body, healthy);
  EXPECT_EQ(server_.Get(thumb, Bearer(alice_)).status, 200);
  // The chunk is not sent again. Staging lies outside the library, so the "abc" sent while the
  // volume was away was kept, and the refused finalize did not consume it.
  EXPECT_EQ(server_.Do("POST", "/api/v1/upload/" + upload + "/finalize", "", Bearer(alice_)).status, 200);
  EXPECT_EQ(ReadFile(root() + "/originals/d1/2024/01/05/IMG_1.JPG"), "abc");
  EXPECT_FALSE(registerAsset("e3").empty());
  EXPECT_NE(server_.Stderr().find("存储卷已恢复: " + root()), std::string::npos);
}

// A volume that leaves under the server (a lazy unmount) is seen by the
// guard within its second; a registration or a finalize that wrote its file
// in that second is refused 503 rather than acknowledged, and is accepted
// when sent again with the volume back.
TEST_F(VolumeTest, WritesOfTheSecondTheVolumeLeftAreNotAcknowledged) {
  StartSignedIn("", {{&alice_, "d1"}});
  const std::string id = registerAsset("e1");
  ASSERT_FALSE(id.empty());
  auto up = server_.Do("POST", "/api/v1/upload/init",
                       Json{{"media_id", id}, {"filename", "IMG_1.JPG"}, {"total_chunks", 1}, {"file_size", 3}}.dump(),
                       Bearer(alice_));
  const std::string upload = up.JSON()["data"].value("upload_id", "");
  ASSERT_FALSE(upload.empty()) << up.body;
  ASSERT_EQ(server_.Do("PUT", "/api/v1/upload/" + upload + "/chunk/0", "abc", Bearer(alice_)).status, 200);
  // Has the guard look just before the swap, so that its cached answer still says the volume is
  // there when the two writes come.
  ASSERT_EQ(server_.Get("/health").status, 200);

  // No waiting for a 503 from /health after this, unlike in the test before: the writes must fall
  // into the second in which the guard does not know yet.
  fs::rename(root(), away());
  fs::create_directory(root());
  Multipart m;
  m.Field("external_id", "e2").Field("device_id", "d1").Field("media_type", "photo").Field("filename", "b.jpg")
      .Field("captured_at", "2025-02-01T10:00:00Z").File("thumbnail", "t.jpg", "thumb2");
  // Both requests go out before anything is checked, to stay within that second.
  const auto registered = PostMedia(alice_, m);
  const auto finalized = server_.Do("POST", "/api/v1/upload/" + upload + "/finalize", "", Bearer(alice_));
  const std::string refused = R"({"code":503,"msg":"存储不可用"})";
  EXPECT_EQ(registered.status, 503) << registered.body;
  EXPECT_EQ(registered.body, refused);
  EXPECT_EQ(finalized.status, 503) << finalized.body;
  EXPECT_EQ(finalized.body, refused);
  EXPECT_EQ(entriesBelow(root()), 0) << "written on the system disk";

  fs::remove(root());
  fs::rename(away(), root());
  EXPECT_EQ(healthBecomes(200).status, 200);
  // The same session, with its chunk still staged: a refused finalize can simply be repeated. The
  // same holds for the registration below, which posts the identical form again.
  EXPECT_EQ(server_.Do("POST", "/api/v1/upload/" + upload + "/finalize", "", Bearer(alice_)).status, 200);
  EXPECT_EQ(ReadFile(root() + "/originals/d1/2024/01/05/IMG_1.JPG"), "abc");
  EXPECT_EQ(PostMedia(alice_, m).status, 200);
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Covers what the server clears away when it starts: temporary files, expired sessions and staging
// directories without a session. Tests leave such remains, call restart, and look at the disk and
// the log. Staging is beside the library, not in it.
class SweepTest : public SignedInTest {
 protected:
  std::string root() const { return server_.dir() + "/data/storage"; }
  std::string staging() const { return server_.dir() + "/data/upload_tmp"; }
  // Two chunks and six bytes, to fit chunk(), which sends "abc" each time. The file name follows
  // external, so every upload has an original of its own.
  std::string openUpload(const std::string& external) {
    Multipart m;
    m.Field("external_id", external).Field("device_id", "d1").Field("media_type", "photo")
        .Field("filename", external + ".JPG").Field("captured_at", "2024-01-05T10:00:00Z").File("thumbnail", "t.jpg", "t");
    const std::string id = PostMedia(alice_, m).JSON()["data"].value("media_id", "");
    auto r = server_.Do("POST", "/api/v1/upload/init",
                        Json{{"media_id", id}, {"filename", external + ".JPG"}, {"total_chunks", 2}, {"file_size", 6}}.dump(),
                        Bearer(alice_));
    return r.JSON()["data"].value("upload_id", "");
  }
  HttpResponse chunk(const std::string& upload, int index) {
    return server_.Do("PUT", "/api/v1/upload/" + upload + "/chunk/" + std::to_string(index), "abc", Bearer(alice_));
  }
  // SIGKILL leaves the server no chance to tidy up on its way out, so whatever is gone afterwards
  // was removed by the new process. The old one is waited for before the next starts on the same
  // directory, and alice_ gets a new token for the requests that follow.
  void restart(const std::string& extra) {
    ::kill(server_.pid(), SIGKILL);
    server_.WaitExit();
    ASSERT_TRUE(server_.Start(server_.DefaultConfig(extra)));
    alice_ = server_.Login("alice", "alice-pw");
  }
};

TEST_F(SweepTest, RestartAfterAKillLeavesNoTemporaryFilesAndExpiresAbandonedUploads) {
  StartSignedIn("upload_session_ttl: 2\n", {{&alice_, "d1"}});
  const std::string abandoned = openUpload("e1");
  ASSERT_FALSE(abandoned.empty());
  // One chunk of two, so the session cannot be finished and is left pending.
  ASSERT_EQ(chunk(abandoned, 0).status, 200);
  // A session with no record left, as after a deleted device.
  fs::create_directories(staging() + "/no-such-session");
  WriteFile(staging() + "/no-such-session/chunk_000000", "xyz");
  // What a write cut short by the kill leaves.
  WriteFile(root() + "/.kestrum/tmp/join-1234", "partial");
  // Longer than the two seconds of upload_session_ttl, so the session has expired by the restart.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  const std::string fresh_config_ttl = "upload_session_ttl: 2\n";
  restart(fresh_config_ttl);

  EXPECT_EQ(entriesBelow(root() + "/.kestrum/tmp"), 0);
  EXPECT_FALSE(fs::exists(staging() + "/" + abandoned));
  EXPECT_FALSE(fs::exists(staging() + "/no-such-session"));
  // The session's record is gone along with its files: a late chunk is told so and does not start
  // the directory anew.
  auto r = chunk(abandoned, 1);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.JSON().value("msg", ""), "upload session 不存在");
  EXPECT_EQ(server_.Do("POST", "/api/v1/upload/" + abandoned + "/finalize", "", Bearer(alice_)).status, 404);
  const std::string log = server_.Stderr();
  // The temporary file is join-1234 and the session is the abandoned one. The two directories are
  // that session's and no-such-session. The bytes are 7 of "partial", 3 of "abc" and 3 of "xyz":
  // 13.
  EXPECT_NE(log.find("🧹 清理: 临时文件 1 个, 过期上传会话 1 个, 暂存目录 2 个, 共 13 字节"), std::string::npos) << log;

  // A fresh session survives a restart; with ttl 0 even an old one does.
  const std::string kept = openUpload("e2");
  ASSERT_EQ(chunk(kept, 0).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  // Zero turns expiry off; it does not mean that sessions expire at once. This session is over
  // three seconds old and is still taken up where it stopped.
  restart("upload_session_ttl: 0\n");
  EXPECT_EQ(chunk(kept, 1).status, 200);
  EXPECT_EQ(server_.Do("POST", "/api/v1/upload/" + kept + "/finalize", "", Bearer(alice_)).status, 200);
  // One "abc" from before the kill and one from after it, joined in order.
  EXPECT_EQ(ReadFile(root() + "/originals/d1/2024/01/05/e2.JPG"), "abcabc");
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// The copies under .kestrum/catalogue, waiting up to a few seconds for one.
std::vector<std::string> catalogueCopies(const std::string& root, size_t at_least) {
  // Looks up to 100 times, 100 ms apart, and returns what it saw last, which may be fewer than
  // asked for. With at_least 0 it looks once and does not wait, which suits checks that no further
  // copy is there. The list is emptied before each look so that no copy is counted twice.
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    out.clear();
    if (fs::exists(root + "/.kestrum/catalogue")) {
      for (const auto& e : fs::directory_iterator(root + "/.kestrum/catalogue")) out.push_back(e.path().string());
    }
    if (out.size() >= at_least) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return out;
}

// The first column of the first row as text. Opening read-only neither changes the copy nor
// creates a missing file. If opening, preparing or stepping fails, the result is "(no answer)",
// which matches none of the expected values.
std::string scalar(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  std::string out = "(no answer)";
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      // Copied into out before the statement is finalized, since SQLite's text pointer is not
      // valid after that.
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    // Also reached when prepare failed: finalizing a null statement does nothing. The handle below
    // is closed even after a failed open, as SQLite asks.
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

using CatalogueCopyTest = VolumeTest;

// The records are made with copying turned off, so the single copy found later must come from the
// second start and has to hold both of them.
TEST_F(CatalogueCopyTest, ACopyAppearsAtStartOpensAndHoldsTheRecords) {
  StartSignedIn("catalogue_backup_hours: 0\n", {{&alice_, "d1"}});
  ASSERT_FALSE(registerAsset("e1").empty());
  ASSERT_FALSE(registerAsset("e2").empty());
  EXPECT_TRUE(catalogueCopies(root(), 0).empty()) << "copies while turned off";
  server_.Stop();

  ASSERT_TRUE(server_.Start(server_.DefaultConfig()));
  const auto found = catalogueCopies(root(), 1);
  ASSERT_EQ(found.size(), 1u);
  // The name carries date and time, eight digits and six, so copies made in different seconds
  // don't overwrite each other.
  EXPECT_TRUE(std::regex_search(found[0], std::regex(R"(/\.kestrum/catalogue/kestrum-\d{8}-\d{6}\.db$)"))) << found[0];
  EXPECT_EQ(scalar(found[0], "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(scalar(found[0], "SELECT COUNT(*) FROM media"), "2");
  // The copy has the settings too, with the volume's id among them, not just the media records.
  EXPECT_EQ(scalar(found[0], "SELECT COUNT(*) FROM settings WHERE key = 'volume_id'"), "1");
  EXPECT_EQ(entriesBelow(root() + "/.kestrum/tmp"), 0);

  // A fresh copy is not made again at the next start.
  server_.Stop();
  ASSERT_TRUE(server_.Start(server_.DefaultConfig()));
  // Time for an unwanted second copy to show up; the count below would then be 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(catalogueCopies(root(), 0).size(), 1u);
}

}  // namespace
}  // namespace e2e
