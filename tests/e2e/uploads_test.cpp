// Chunked uploads of originals: sessions, chunk limits, joining, naming and
// thumbnail regeneration with the real ffmpeg.

#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Exercises the server's upload HTTP API end to end, then checks the result both through the API
// and in the server's data directory on disk. The usual path is to register an asset with its
// thumbnail, open a session for the returned media id, send numbered chunks and finalize, after
// which the media record links to the joined file. start() has to run before the other helpers,
// because they talk to the running server with alice's token. The helpers hand back ids or raw
// responses and assert nothing themselves, so each test can drive failing steps as well as good
// ones.
class UploadsTest : public SignedInTest {
 protected:
  // The extra text holds configuration lines for the server, for instance "max_chunk_size:
  // 1000\n", so a test can choose its own limits before anything is sent.
  void start(const std::string& extra = "") {
    StartSignedIn(extra, {{&alice_, "d1"}});
  }
  // The defaults matter to callers: the capture time puts originals under 2024/01/05, and a
  // thumbnail as short as "tiny" makes the server render a new one at finalize. Tests that want no
  // rendering pass 2000 bytes instead.
  std::string registerAsset(const std::string& external, const std::string& thumb = "tiny",
                            const std::string& captured = "2024-01-05T10:00:00+01:00") {
    Multipart m;
    m.Field("external_id", external).Field("device_id", "d1").Field("media_type", "photo")
        .Field("filename", "IMG_1.HEIC").Field("captured_at", captured).File("thumbnail", "t.jpg", thumb);
    auto r = PostMedia(alice_, m);
    return r.JSON()["data"].value("media_id", "");
  }
  // An empty token stands for alice; a test passes bob_ to act as someone who does not own the
  // media.
  HttpResponse init(const Json& body, const std::string& token = "") {
    return server_.Do("POST", "/api/v1/upload/init", body.dump(), Bearer(token.empty() ? alice_ : token));
  }
  // The declared file_size is a constant 1 whatever is sent later. Finalize still succeeds on
  // bigger data, such as the 74 bytes joined in FinalizeJoinsRecordsAndCleansUp, so the declared
  // size does not bind the joined one.
  std::string open(const std::string& media, const std::string& filename, int chunks) {
    return init({{"media_id", media}, {"filename", filename}, {"total_chunks", chunks}, {"file_size", 1}})
        .JSON()["data"].value("upload_id", "");
  }
  // The index is text rather than a number so that tests can put "abc", "1.5" or "007" into the
  // path.
  HttpResponse chunk(const std::string& upload, const std::string& index, const std::string& body) {
    return server_.Do("PUT", "/api/v1/upload/" + upload + "/chunk/" + index, body,
                      {{"Authorization", "Bearer " + alice_}, {"Content-Type", "application/octet-stream"}});
  }
  HttpResponse finalize(const std::string& upload) {
    return server_.Do("POST", "/api/v1/upload/" + upload + "/finalize", "", Bearer(alice_));
  }
  Json media(const std::string& id) { return server_.Get("/api/v1/media/" + id, Bearer(alice_)).JSON()["data"]; }
  std::string root() const { return server_.dir() + "/data/storage"; }
  std::string staging() const { return server_.dir() + "/data/upload_tmp"; }
  // Polls up to 100 times at 20 ms, about two seconds, so the clean-up may end a little after the
  // finalize answer. fs::is_empty throws on a missing path, so the staging directory itself has to
  // stay when the session directories inside it go.
  bool stagingEmpty() {
    for (int i = 0; i < 100; ++i) {
      if (fs::is_empty(staging())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
};

TEST_F(UploadsTest, InitRefusesBadBodiesAndOtherUsersMedia) {
  start();
  const std::string id = registerAsset("e1");
  // Each row spoils one thing in an otherwise good body: a zero count, a negative size, a missing
  // media_id, a count sent as a string, a fractional count and an unknown media id. Only the last
  // gets past validation and ends in 403.
  struct Case {
    Json body;
    int status;
    std::string prefix;
  } cases[] = {
      {{{"media_id", id}, {"filename", "a"}, {"total_chunks", 0}, {"file_size", 1}}, 400, "参数错误: "},
      {{{"media_id", id}, {"filename", "a"}, {"total_chunks", 1}, {"file_size", -1}}, 400, "参数错误: "},
      {{{"filename", "a"}, {"total_chunks", 1}, {"file_size", 1}}, 400, "参数错误: "},
      {{{"media_id", id}, {"filename", "a"}, {"total_chunks", "1"}, {"file_size", 1}}, 400, "参数错误: "},
      {{{"media_id", id}, {"filename", "a"}, {"total_chunks", 1.5}, {"file_size", 1}}, 400, "参数错误: "},
      {{{"media_id", "nope"}, {"filename", "a"}, {"total_chunks", 1}, {"file_size", 1}}, 403, "media 不存在"},
  };
  for (const auto& c : cases) {
    auto r = init(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    // rfind with position 0 can match only at the start, so this is a starts-with test; whatever
    // detail follows the prefix is left open.
    EXPECT_EQ(r.JSON()["msg"].get<std::string>().rfind(c.prefix, 0), 0u) << r.body;
  }
  auto not_json = server_.Do("POST", "/api/v1/upload/init", "nope", Bearer(alice_));
  EXPECT_EQ(not_json.JSON()["msg"].get<std::string>().rfind("参数错误: ", 0), 0u);
  // This body is valid for alice. Bob gets the same status and message as for an id that does not
  // exist, so the answer does not tell him that the media is there.
  auto bobs = init({{"media_id", id}, {"filename", "a"}, {"total_chunks", 1}, {"file_size", 1}}, bob_);
  EXPECT_EQ(bobs.status, 403);
  EXPECT_EQ(bobs.JSON()["msg"], "media 不存在");
}

TEST_F(UploadsTest, ChunkIndexesAndLimits) {
  // The table below pins the effective limit at 1024 bytes above the configured value: with 1000
  // configured, 2024 bytes are accepted and 2025 are refused.
  start("max_chunk_size: 1000\n");
  const std::string id = registerAsset("e1");
  const std::string up = open(id, "IMG_1.HEIC", 10);
  // The rows also fix the order of the checks. "nope" with index -1 answers 404 while the same
  // index on a real session answers 400, so the session is looked up before the range is tested.
  // With 10 chunks the valid indexes are 0 to 9, and an empty chunk is allowed.
  struct Case {
    std::string upload, index;
    size_t size;
    int status;
    std::string msg;
  } cases[] = {
      {up, "abc", 1, 400, "无效的 chunk_index"},
      {up, "1.5", 1, 400, "无效的 chunk_index"},
      {"nope", "3", 1, 404, "upload session 不存在"},
      {"nope", "-1", 1, 404, "upload session 不存在"},
      {up, "-1", 1, 400, "chunk_index 超出范围"},
      {up, "10", 1, 400, "chunk_index 超出范围"},
      {up, "1", 2024, 200, ""},
      {up, "2", 2025, 413, "chunk 过大"},
      {up, "3", 0, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = chunk(c.upload, c.index, std::string(c.size, 'x'));
    EXPECT_EQ(r.status, c.status) << c.index << " " << c.size;
    // An empty msg marks the rows that succeed, where there is no error text to compare.
    if (!c.msg.empty()) {
      EXPECT_EQ(r.JSON()["msg"], c.msg) << c.index;
    }
  }
  // Leading zeros are read as decimal, so "007" is chunk 7; the staged name pads the index to six
  // digits.
  auto leading = chunk(up, "007", "seven");
  EXPECT_EQ(leading.body, R"({"code":0,"data":{"chunk_index":7}})");
  EXPECT_EQ(ReadFile(staging() + "/" + up + "/chunk_000007"), "seven");
  EXPECT_EQ(fs::file_size(staging() + "/" + up + "/chunk_000001"), 2024u);
  // The 2025-byte chunk was refused, and it must not leave a file that finalize would count.
  EXPECT_FALSE(fs::exists(staging() + "/" + up + "/chunk_000002"));
  // Another user cannot send chunks into alice's session.
  auto bobs = server_.Do("PUT", "/api/v1/upload/" + up + "/chunk/4", "x", Bearer(bob_));
  EXPECT_EQ(bobs.status, 403);
}

// A chunk is staged whole or not at all, however its request ends: cut off
// mid-body, or declared over the limit (413, then the connection closes).
TEST_F(UploadsTest, ABrokenOrOversizedChunkStagesNothing) {
  start("max_chunk_size: 100000\n");
  const std::string id = registerAsset("e1");
  const std::string up = open(id, "IMG_1.HEIC", 4);
  // Chunk 0 is staged first so that the broken upload to the same index below can be seen not to
  // damage it.
  ASSERT_EQ(chunk(up, "0", "earlier").status, 200);
  const std::string dir = staging() + "/" + up;
  // Lists everything in the session directory, so a leftover partial file under another name fails
  // the comparison too. The names are sorted because directory_iterator gives no fixed order.
  auto staged = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string head = "PUT /api/v1/upload/" + up + "/chunk/";
  const std::string auth = " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + alice_ + "\r\n";

  for (const std::string index : {"0", "1"}) {  // over a staged chunk, and a new one
    Connection c(server_.port());
    // 90000 bytes are declared, which is under the limit, but only 30000 are sent. The request can
    // fail only by being cut off, not by its size.
    ASSERT_TRUE(c.SendRaw(head + index + auth + "Content-Length: 90000\r\n\r\n" + std::string(30000, 'x')));
    // Gives the server time to take in part of the body before the destructor drops the
    // connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }  // both connections close here, mid-body
  bool settled = false;
  // The server notices the closed connections in its own time, so the directory gets up to two
  // seconds to settle. The check after the loop looks once more and prints the names if it never
  // did.
  for (int i = 0; i < 100 && !settled; ++i) {
    settled = staged() == std::vector<std::string>{"chunk_000000"};
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(staged(), std::vector<std::string>{"chunk_000000"});
  EXPECT_EQ(ReadFile(dir + "/chunk_000000"), "earlier");

  Connection big(server_.port());
  // Only 1000 of the declared 200000 bytes are sent. The 413 therefore has to come from the
  // Content-Length header alone; a server waiting for the full body would never answer here.
  ASSERT_TRUE(big.SendRaw(head + "2" + auth + "Content-Length: 200000\r\n\r\n" + std::string(1000, 'y')));
  HttpResponse r = big.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.JSON()["msg"], "chunk 过大");
  EXPECT_TRUE(big.ClosedByPeer());
  EXPECT_EQ(staged(), std::vector<std::string>{"chunk_000000"});

  // The server is still at work for everyone.
  EXPECT_EQ(chunk(up, "1", "one").status, 200);
  EXPECT_EQ(ReadFile(dir + "/chunk_000001"), "one");
}

// A chunk that arrives in many small pieces, sent slowly on a connection
// that then carries more requests, is staged byte for byte.
TEST_F(UploadsTest, AChunkArrivingInPiecesIsStagedWhole) {
  start("max_chunk_size: 1000000\n");
  const std::string id = registerAsset("e1");
  const std::string up = open(id, "IMG_1.HEIC", 2);
  std::string body;
  // The body is a run of growing numbers, "0,7919,15838,", so a lost, repeated or swapped piece
  // changes the content, which a uniform fill would hide.
  for (int i = 0; body.size() < 300000; ++i) body += std::to_string(i * 7919) + ",";
  Connection c(server_.port());
  ASSERT_TRUE(c.SendRaw("PUT /api/v1/upload/" + up + "/chunk/0 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                        alice_ + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
  // The body of just over 300000 bytes goes out in 43 pieces, the last one cut short by substr.
  // 70010 is ten pieces, so there is a pause after the first piece and after every tenth one from
  // there.
  for (size_t at = 0; at < body.size(); at += 7001) {
    ASSERT_TRUE(c.SendRaw(body.substr(at, 7001)));
    if (at % 70010 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  HttpResponse r = c.Read();
  EXPECT_EQ(r.body, R"({"code":0,"data":{"chunk_index":0}})");
  EXPECT_EQ(ReadFile(staging() + "/" + up + "/chunk_000000"), body);
  // The same connection goes on with the next request.
  HttpResponse next = c.Do("PUT", "/api/v1/upload/" + up + "/chunk/1", "tail", Bearer(alice_));
  EXPECT_EQ(next.status, 200);
}

TEST_F(UploadsTest, FinalizeJoinsRecordsAndCleansUp) {
  start();
  const std::string id = registerAsset("e1", std::string(2000, 't'));  // not tiny: no regeneration
  const std::string up = open(id, "IMG_1.HEIC", 12);
  std::string whole;
  // Chunks go up from 11 down to 0 while the expected text is built from 0 up, so the join has to
  // follow the index and not the arrival order. Having 12 chunks also catches a plain text sort,
  // which would put 10 before 2.
  for (int i = 11; i >= 0; --i) ASSERT_EQ(chunk(up, std::to_string(i), "part" + std::to_string(i) + ";").status, 200);
  for (int i = 0; i < 12; ++i) whole += "part" + std::to_string(i) + ";";
  auto r = finalize(up);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["data"]["size"], whole.size());
  Json m = media(id);
  // The folder comes from captured_at. 10:00 at +01:00 is 09:00 UTC on the same day, so the
  // expected path holds in either zone.
  EXPECT_EQ(m["original_path"], "/files/originals/d1/2024/01/05/IMG_1.HEIC");
  EXPECT_EQ(m["has_original"], true);
  EXPECT_EQ(m["file_size"], whole.size());
  EXPECT_EQ(server_.Get("/files/originals/d1/2024/01/05/IMG_1.HEIC?token=" + alice_).body, whole);
  EXPECT_TRUE(stagingEmpty());
  // Both lists empty means the server now wants neither the media nor its original from this
  // device.
  auto sync = server_.Do("POST", "/api/v1/sync/check", R"({"device_id":"d1","external_ids":["e1"]})", Bearer(alice_));
  EXPECT_EQ(sync.JSON()["data"], (Json{{"need_media", Json::array()}, {"need_original", Json::object()}}));

  // Again after the clean-up: the staging directory is gone.
  auto again = finalize(up);
  EXPECT_EQ(again.status, 500);
  // Only the start is compared, because the message goes on with the missing directory.
  EXPECT_EQ(again.JSON()["msg"].get<std::string>().rfind("组装文件失败: chunk dir not found: ", 0), 0u) << again.body;
  // The failed second finalize must leave the stored original as it was.
  EXPECT_EQ(server_.Get("/files/originals/d1/2024/01/05/IMG_1.HEIC?token=" + alice_).body, whole);
}

TEST_F(UploadsTest, MissingChunkThenRetry) {
  start();
  const std::string id = registerAsset("e1", std::string(2000, 't'));
  const std::string up = open(id, "IMG_1.HEIC", 3);
  // Chunk 1 is left out, so a gap in the middle has to be noticed and not joined over.
  chunk(up, "0", "aaaaa");
  chunk(up, "2", "cc");
  auto r = finalize(up);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.JSON()["msg"], "组装文件失败: expected 3 chunks, got 2");
  EXPECT_EQ(media(id)["has_original"], false);
  EXPECT_FALSE(fs::exists(root() + "/originals/d1/2024/01/05/IMG_1.HEIC"));
  // The failed finalize kept the session and its chunks, so sending the missing one is enough: 5 +
  // 5 + 2 gives 12 bytes.
  chunk(up, "1", "bbbbb");
  auto ok = finalize(up);
  EXPECT_EQ(ok.JSON()["data"]["size"], 12);
}

TEST_F(UploadsTest, NamesThatAreNotPathElementsFailAtFinalize) {
  start();
  const std::string id = registerAsset("e1");
  const std::string up = open(id, "../x", 1);
  // The name "../x" is accepted when the session is opened and the chunk is staged as usual; the
  // refusal comes only when finalize has to build a path from it.
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(chunk(up, "0", "data").status, 200);
  auto r = finalize(up);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.JSON()["msg"].get<std::string>().rfind("组装文件失败: ", 0), 0u);
  // Checks that neither the device's own directory nor a file beside it, where "../x" could lead,
  // was created under originals.
  EXPECT_FALSE(fs::exists(root() + "/originals/d1"));
  EXPECT_FALSE(fs::exists(root() + "/originals/x"));
  EXPECT_EQ(media(id)["original_path"], "");
}

TEST_F(UploadsTest, SameNameOriginalsAreKeptApart) {
  start();
  const std::string a = registerAsset("asset-a", std::string(2000, 't'));
  const std::string b = registerAsset("asset-b", std::string(2000, 't'));
  // Runs one complete upload in a session of its own, always under the same file name. Both assets
  // also share device and capture day, so their natural paths collide.
  auto upload = [&](const std::string& media, const std::string& data) {
    const std::string up = open(media, "IMG_1.HEIC", 1);
    chunk(up, "0", data);
    return finalize(up);
  };
  ASSERT_EQ(upload(a, "original-a").status, 200);
  ASSERT_EQ(upload(b, "original-b").status, 200);
  const std::string link_a = media(a)["original_path"], link_b = media(b)["original_path"];
  EXPECT_EQ(link_a, "/files/originals/d1/2024/01/05/IMG_1.HEIC");
  // Only the difference is required; how the second name is made unique is left to the server.
  EXPECT_NE(link_b, link_a);
  EXPECT_EQ(server_.Get(link_a + "?token=" + alice_).body, "original-a");
  EXPECT_EQ(server_.Get(link_b + "?token=" + alice_).body, "original-b");
  // Re-uploading b replaces b's own file only.
  ASSERT_EQ(upload(b, "original-b2").status, 200);
  // The link has to stay the same across a re-upload, so b does not collect a new name each time.
  EXPECT_EQ(media(b)["original_path"], link_b);
  EXPECT_EQ(server_.Get(link_b + "?token=" + alice_).body, "original-b2");
  EXPECT_EQ(server_.Get(link_a + "?token=" + alice_).body, "original-a");
  // Deleting one leaves the other.
  EXPECT_EQ(server_.Do("DELETE", "/api/v1/media/" + a, "", Bearer(alice_)).status, 200);
  EXPECT_EQ(server_.Get(link_b + "?token=" + alice_).body, "original-b2");
  EXPECT_EQ(server_.Get(link_a + "?token=" + alice_).status, 404);
}

// Returns the 32 raw digest bytes, not hex. They may include zero bytes, which is why the string
// is built with an explicit length.
std::string sha256(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

TEST_F(UploadsTest, ConcurrentChunksReadBackByteIdentical) {
  start("max_chunk_size: 1048576\n");
  const std::string id = registerAsset("big", std::string(2000, 't'));
  constexpr int kChunks = 24;
  // 24 MiB less 12345 bytes gives 25153479, so the last chunk is shorter than the rest at 1036231
  // bytes.
  std::string original(kChunks * (1 << 20) - 12345, '\0');
  // A fixed seed gives the same noise on each run. It must not be zero, since xorshift would then
  // yield nothing but zeros.
  uint64_t x = 88172645463325252ull;
  for (char& ch : original) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  const std::string up = open(id, "MOVIE.MOV", kChunks);
  // Four chunks in flight at a time, each on its own connection.
  std::vector<std::thread> senders;
  std::atomic<int> next{0}, failures{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      // The shared atomic counter hands each index to exactly one thread, and a thread stops when
      // its number reaches kChunks.
      for (int i = next++; i < kChunks; i = next++) {
        const std::string body = original.substr(size_t(i) << 20, 1 << 20);
        auto r = Request(server_.port(), "PUT", "/api/v1/upload/" + up + "/chunk/" + std::to_string(i), body,
                         {{"Authorization", "Bearer " + alice_}, {"Content-Type", "application/octet-stream"}});
        // Failures are counted here and asserted after the join, because an ASSERT inside the
        // thread would leave only the lambda and not the test.
        if (r.status != 200) ++failures;
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(failures, 0);
  auto r = finalize(up);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["data"]["size"], original.size());
  const std::string back = server_.Get(media(id)["original_path"].get<std::string>() + "?token=" + alice_).body;
  EXPECT_EQ(back.size(), original.size());
  // The digests are compared with EXPECT_TRUE so that a mismatch does not print binary data.
  EXPECT_TRUE(sha256(back) == sha256(original));
  EXPECT_TRUE(stagingEmpty());
}

// Walks the JPEG segments from just after the two-byte start marker to the first frame header (C0
// to C3) and returns the larger of its sides. It returns 0 when the data is not laid out that way
// or ends first.
unsigned jpegMaxSide(const std::string& jpeg) {
  // The furthest byte read is i + 8, which this bound keeps inside the string.
  for (size_t i = 2; i + 9 < jpeg.size();) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) return 0;
    unsigned char marker = static_cast<unsigned char>(jpeg[i + 1]);
    unsigned len = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker >= 0xC0 && marker <= 0xC3) {
      // Height and width follow the marker, the length and one precision byte, hence offsets 5 and
      // 7.
      unsigned h = (static_cast<unsigned char>(jpeg[i + 5]) << 8) | static_cast<unsigned char>(jpeg[i + 6]);
      unsigned w = (static_cast<unsigned char>(jpeg[i + 7]) << 8) | static_cast<unsigned char>(jpeg[i + 8]);
      return std::max(w, h);
    }
    // The length counts its own two bytes but not the marker's: a segment at 2 with length 16 is
    // followed by one at 20.
    i += 2 + len;
  }
  return 0;
}

TEST_F(UploadsTest, TinyThumbnailsAreRenderedFromTheOriginalWithFfmpeg) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  start();
  const std::string dir = MakeTempDir();
  // Both sources, 1280x720 and 640x960, are larger than 480 on their long side, so a thumbnail
  // within the limit must have been scaled down.
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1280x720 -frames:v 1 " + dir +
                         "/p.jpg && ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x960:duration=1 " +
                         "-pix_fmt yuv420p " + dir + "/v.mp4").c_str()),
            0);
  for (auto [external, name, file] : {std::tuple{"photo", "PHOTO.JPG", "p.jpg"}, {"video", "CLIP.MP4", "v.mp4"}}) {
    const std::string id = registerAsset(external, "tiny-thumb");
    const std::string data = ReadFile(dir + "/" + file);
    const std::string up = open(id, name, 2);
    chunk(up, "0", data.substr(0, data.size() / 2));
    chunk(up, "1", data.substr(data.size() / 2));
    ASSERT_EQ(finalize(up).status, 200) << name;
    const std::string thumb = server_.Get(media(id)["thumbnail_path"].get<std::string>() + "?token=" + alice_).body;
    ASSERT_GT(thumb.size(), 3u) << name;
    // These bytes open a JPEG, which the placeholder "tiny-thumb" does not have.
    EXPECT_EQ(thumb.substr(0, 3), "\xFF\xD8\xFF") << name;
    // jpegMaxSide answers 0 for data it cannot read, and that would pass the upper bound below by
    // itself.
    EXPECT_GT(jpegMaxSide(thumb), 0u) << name;
    EXPECT_LE(jpegMaxSide(thumb), 480u) << name;
  }
  fs::remove_all(dir);
  EXPECT_NE(server_.Stderr().find("[thumbnail] 服务端补偿缩略图: PHOTO.JPG"), std::string::npos);
  EXPECT_NE(server_.Stderr().find("[thumbnail] 服务端补偿缩略图: CLIP.MP4"), std::string::npos);
}

// A PNG of 16000 x 16000 pixels at 16 bits per RGBA channel (2 GB once
// decoded) in a few hundred bytes: the header, and image data that stops
// after its first bytes.
std::string gigapixelPNG() {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  auto crc = [](const std::string& bytes) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : bytes) {
      c ^= b;
      // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return c ^ 0xffffffffu;
  };
  // In a PNG chunk the length counts the data alone, while the checksum covers the type and the
  // data.
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  std::string idat = {0x78, 0x01, 0x01, char(0xff), char(0xff), 0x00, 0x00};
  idat += std::string(200, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be32(16000) + be32(16000) + std::string{16, 6, 0, 0, 0}) +
         chunk("IDAT", idat) + chunk("IEND", "");
}

// An original of a few hundred bytes that claims 16000 x 16000 pixels at 16
// bits per RGBA channel: ffmpeg runs out of its 1 GiB address space and
// fails at once, the placeholder stays, and the server answers everyone
// else meanwhile.
TEST_F(UploadsTest, AGigapixelOriginalLeavesTheThumbnailAndDelaysNobody) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  start();
  const std::string png = gigapixelPNG();
  ASSERT_LT(png.size(), 400u);
  const std::string id = registerAsset("huge", "tiny-thumb");
  const std::string up = open(id, "HUGE.PNG", 1);
  ASSERT_EQ(chunk(up, "0", png).status, 200);

  std::atomic<bool> done{false};
  // Finalize runs on its own thread so that this one can keep asking the server while the
  // rendering goes on.
  std::thread waiting([&] {
    // EXPECT rather than ASSERT matters: an ASSERT would leave the lambda before done is set, and
    // the loop below would never end.
    EXPECT_EQ(finalize(up).status, 200);
    done = true;
  });
  auto slowest = std::chrono::steady_clock::duration::zero();
  int answered = 0;
  while (!done) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server_.Get("/health").status, 200);
    EXPECT_EQ(server_.Get("/api/v1/media/" + id, Bearer(alice_)).status, 200);
    // The time covers both requests of a round together, so the one-second bound applies to the
    // pair.
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    ++answered;
  }
  waiting.join();
  // Without one finished round, slowest would still be zero and the next check would prove
  // nothing.
  EXPECT_GT(answered, 0);
  EXPECT_LT(slowest, std::chrono::seconds(1));
  EXPECT_EQ(server_.Get(media(id)["thumbnail_path"].get<std::string>() + "?token=" + alice_).body, "tiny-thumb");
  EXPECT_NE(server_.Stderr().find("[thumbnail] ffmpeg 生成图片缩略图失败 HUGE.PNG: exit status"), std::string::npos);
}

// Phones upload HEIC, which Debian's ffmpeg cannot decode: heif-convert
// decodes it first. The file is made here with heif-enc from a JPEG.
TEST_F(UploadsTest, TinyHeicThumbnailsAreRenderedThroughHeifConvert) {
  for (const char* tool : {"/usr/bin/ffmpeg", "/usr/bin/heif-convert", "/usr/bin/heif-enc"})
    if (!fs::exists(tool)) GTEST_SKIP() << "no " << tool;
  start();
  const std::string dir = MakeTempDir();
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1280x960 -frames:v 1 " + dir +
                         "/p.jpg && heif-enc -q 50 -o " + dir + "/p.heic " + dir + "/p.jpg >/dev/null")
                            .c_str()),
            0);
  const std::string id = registerAsset("heic", "tiny-thumb");
  const std::string up = open(id, "IMG_0001.HEIC", 1);
  chunk(up, "0", ReadFile(dir + "/p.heic"));
  ASSERT_EQ(finalize(up).status, 200);
  const std::string thumb = server_.Get(media(id)["thumbnail_path"].get<std::string>() + "?token=" + alice_).body;
  ASSERT_GT(thumb.size(), 3u);
  EXPECT_EQ(thumb.substr(0, 3), "\xFF\xD8\xFF");
  // The source is 1280x960, so scaling the long side to the limit gives exactly 480.
  EXPECT_EQ(jpegMaxSide(thumb), 480u);
  fs::remove_all(dir);
  EXPECT_NE(server_.Stderr().find("[thumbnail] 服务端补偿缩略图: IMG_0001.HEIC"), std::string::npos);
}

}  // namespace
}  // namespace e2e
