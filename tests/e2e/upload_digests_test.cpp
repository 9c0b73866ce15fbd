// Verified, resumable uploads: chunk digests, the chunk inventory, the
// original's digest at finalize and on serving.

#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Returns the 32 digest bytes themselves, not text. hex() and base64() take them from here, and
// one case cuts them to 31.
std::string sha256Raw(const std::string& s) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  // The length is passed because a digest may hold zero bytes, at which a C string would end.
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

// Lower-case, two characters a byte: 0xAF gives "af". The loop variable is unsigned so that bytes
// from 0x80 up shift to 8..15 and never index before the table.
std::string hex(const std::string& raw) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += k[c >> 4];
    out += k[c & 15];
  }
  return out;
}

// Standard alphabet with padding, as the digest headers need it. A 32-byte digest is ten groups of
// three and two bytes over: 44 characters, the last one '='.
std::string base64(const std::string& raw) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size, not i < size - 2: the size is unsigned, and the subtraction would
  // wrap for input shorter than two bytes. Empty input skips the loop and both branches and gives
  // "".
  for (; i + 2 < raw.size(); i += 3) {
    // The uint8_t casts stop bytes from 0x80 up from being sign-extended over their neighbours.
    // "Man" packs to 0x4D616E, whose four 6-bit pieces give "TWFu".
    const uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  // i now stands at the first byte not yet encoded, so 0, 1 or 2 are left. One byte makes two
  // characters and two '=': "M" gives "TQ==".
  if (raw.size() - i == 1) {
    const uint32_t v = uint8_t(raw[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (raw.size() - i == 2) {
    // Two bytes make three characters and one '=': "Ma" gives "TWE=".
    const uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// The form of both Content-Digest and Repr-Digest: the key, then base64 between colons. Tests send
// it and also compare it as a whole string with what the server returns, so its spelling must
// match the server's exactly.
std::string field(const std::string& body) { return "sha-256=:" + base64(sha256Raw(body)) + ":"; }

// Each test walks an upload by these helpers: registerAsset gives the media id, open starts a
// session on it, chunk sends the pieces, finalize joins them, and inventory asks what has arrived.
// All act as alice_ on device d1. The helpers mostly return the raw answer, so that a test can
// check refusals as well as successes.
class UploadDigestsTest : public SignedInTest {
 protected:
  void SetUp() override { StartSignedIn("max_chunk_size: 100000\n", {{&alice_, "d1"}}); }
  // Only external_id varies; file name and capture time are fixed. The tests that finalize
  // register a single asset, so the original is found at link_.
  std::string registerAsset(const std::string& external) {
    Multipart m;
    m.Field("external_id", external).Field("device_id", "d1").Field("media_type", "photo")
        .Field("filename", "IMG_1.HEIC").Field("captured_at", "2024-01-05T10:00:00+01:00")
        .File("thumbnail", "t.jpg", std::string(2000, 't'));
    return PostMedia(alice_, m).JSON()["data"].value("media_id", "");
  }
  // file_size is always stated as 1, whatever is sent later: the tests finalize 12 or 12004 bytes
  // and still expect 200, and the inventory repeats the 1. chunks is 64-bit because one case opens
  // a session of INT64_MAX chunks.
  std::string open(const std::string& media, int64_t chunks) {
    Json body{{"media_id", media}, {"filename", "IMG_1.HEIC"}, {"total_chunks", chunks}, {"file_size", 1}};
    return server_.Do("POST", "/api/v1/upload/init", body.dump(), Bearer(alice_)).JSON()["data"].value("upload_id", "");
  }
  // An empty digest means no Content-Digest header at all, not an empty one. Sending an index
  // again replaces the chunk staged under it, which ContentDigestCases relies on.
  HttpResponse chunk(const std::string& upload, int64_t index, const std::string& body,
                     const std::string& digest = "") {
    HeaderList h{{"Authorization", "Bearer " + alice_}};
    if (!digest.empty()) h.push_back({"Content-Digest", digest});
    return server_.Do("PUT", "/api/v1/upload/" + upload + "/chunk/" + std::to_string(index), body, h);
  }
  // The digest of the whole file can be stated in two places, as "sha256" in a JSON body or in a
  // Repr-Digest header. Both are optional and may be combined.
  HttpResponse finalize(const std::string& upload, const std::string& body = "", const std::string& repr = "") {
    HeaderList h{{"Authorization", "Bearer " + alice_}};
    if (!repr.empty()) h.push_back({"Repr-Digest", repr});
    return server_.Do("POST", "/api/v1/upload/" + upload + "/finalize", body, h);
  }
  // Returns the whole envelope, so callers take "data" from a success or "msg" from a refusal. The
  // status is checked with EXPECT because ASSERT works only in functions returning void.
  Json inventory(const std::string& upload, int status = 200) {
    auto r = server_.Get("/api/v1/upload/" + upload + "/chunks", Bearer(alice_));
    EXPECT_EQ(r.status, status) << r.body;
    return r.JSON();
  }
  // On the server's own disk, for looking at staged chunks without going through the API: one
  // directory per session, with files such as chunk_000000.
  std::string staging() const { return server_.dir() + "/data/upload_tmp"; }
  // Built from what registerAsset sends: the device, the day of captured_at and the file name. A
  // change there must be made here too.
  const std::string link_ = "/files/originals/d1/2024/01/05/IMG_1.HEIC";
};

// Chunk 0 holds "earlier" before each case. A refused case must leave it so, and an accepted one
// is followed by sending "earlier" again. Cases therefore don't depend on each other's order.
TEST_F(UploadDigestsTest, ContentDigestCases) {
  const std::string up = open(registerAsset("e1"), 2);
  ASSERT_EQ(chunk(up, 0, "earlier").status, 200);
  const std::string body = "the chunk";
  // A 31-byte digest also encodes to 44 characters, so only its decoded length gives it away. Hex
  // without colons, a trailing comma and a capital in the key are malformed as well. The sha-512
  // value decodes to just three bytes, yet passes, since that algorithm is not looked at.
  struct Case {
    std::string header;
    int status;
    std::string msg;
  } cases[] = {
      {"sha-256=:" + base64(sha256Raw("other")) + ":", 400, "chunk 校验失败"},
      {"sha-256=:" + base64(sha256Raw(body).substr(0, 31)) + ":", 400, "参数错误: Content-Digest"},
      {"sha-256=:not*base64:", 400, "参数错误: Content-Digest"},
      {"sha-256=" + hex(sha256Raw(body)), 400, "参数错误: Content-Digest"},
      {"sha-256=:" + base64(sha256Raw(body)) + ":,", 400, "参数错误: Content-Digest"},
      {"Sha-256=:" + base64(sha256Raw(body)) + ":", 400, "参数错误: Content-Digest"},
      {"sha-512=:AAAA:", 200, ""},                          // other algorithm only: ignored
      {"sha-512=:AAAA:, " + field(body), 200, ""},           // beside another algorithm
      {field(body), 200, ""},
  };
  for (const auto& c : cases) {
    auto r = chunk(up, 0, body, c.header);
    EXPECT_EQ(r.status, c.status) << c.header << " " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"code":0,"data":{"chunk_index":0}})");
      ASSERT_EQ(chunk(up, 0, "earlier").status, 200);  // reset for the next case
    } else {
      // The message tells the two 400s apart: a well-formed digest that does not match the body,
      // and a header that cannot be read.
      EXPECT_EQ(r.JSON()["msg"], c.msg) << c.header;
      // Refused: the chunk staged before stays as it was.
      EXPECT_EQ(ReadFile(staging() + "/" + up + "/chunk_000000"), "earlier") << c.header;
    }
  }
  // The inventory describes the bytes last accepted for chunk 0, the 7 of "earlier", and nothing
  // of the refused bodies. Chunk 1 of the 2 was never sent, so it alone is missing.
  Json inv = inventory(up)["data"];
  EXPECT_EQ(inv["received"], Json::parse(R"([{"index":0,"sha256":")" + hex(sha256Raw("earlier")) + R"(","size":7}])"));
  EXPECT_EQ(inv["missing"], Json::parse("[1]"));
}

TEST_F(UploadDigestsTest, ResumeAfterADroppedChunkAndServeTheDigest) {
  const std::string media = registerAsset("e1");
  const std::string up = open(media, 3);
  // Sizes 5001, 7001 and 2: chunks of one upload need not be equally long.
  const std::string parts[] = {std::string(5000, 'a') + "0", std::string(7000, 'b') + "1", "c2"};
  ASSERT_EQ(chunk(up, 0, parts[0], field(parts[0])).status, 200);
  ASSERT_EQ(chunk(up, 2, parts[2]).status, 200);  // no header: recorded all the same
  {
    // Promises 7001 bytes, sends 3000 and lets the connection go at the end of the block. The wait
    // inside gives those bytes time to reach the server, the one after it gives the server time to
    // notice the end.
    Connection c(server_.port());
    ASSERT_TRUE(c.SendRaw("PUT /api/v1/upload/" + up + "/chunk/1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                          alice_ + "\r\nContent-Length: 7001\r\n\r\n" + parts[1].substr(0, 3000)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Json inv = inventory(up);
  // Chunk 1 must count as missing although 3000 of its bytes arrived: a cut-off body is not a
  // chunk. Chunk 2 has its digest although none was sent with it.
  Json want = {{"file_size", 1}, {"media_id", media}, {"missing", {1}},
               {"received", {{{"index", 0}, {"sha256", hex(sha256Raw(parts[0]))}, {"size", 5001}},
                             {{"index", 2}, {"sha256", hex(sha256Raw(parts[2]))}, {"size", 2}}}},
               {"status", "pending"}, {"total_chunks", 3}, {"upload_id", up}};
  EXPECT_EQ(inv["data"], want);
  // Keys in alphabetical order on the wire.
  EXPECT_NE(inv.dump().find(R"("file_size":1,"media_id")"), std::string::npos);

  // Resuming is by whole chunks: the dropped one is sent again from its first byte, under the same
  // index.
  ASSERT_EQ(chunk(up, 1, parts[1], field(parts[1])).status, 200);
  const std::string whole = parts[0] + parts[1] + parts[2];
  // A stated digest that matches is answered with digest and size; without one the answer holds
  // the size alone, as the last test of this file checks.
  auto r = finalize(up, Json{{"sha256", hex(sha256Raw(whole))}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.JSON()["data"], (Json{{"sha256", hex(sha256Raw(whole))}, {"size", whole.size()}}));

  // A finished session can still be asked about. Both lists are then empty, since nothing is
  // staged or awaited, and the digest of the whole file appears in their place.
  Json done = inventory(up)["data"];
  EXPECT_EQ(done["status"], "complete");
  EXPECT_EQ(done["missing"], Json::array());
  EXPECT_EQ(done["received"], Json::array());
  EXPECT_EQ(done["sha256"], hex(sha256Raw(whole)));

  auto file = server_.Get(link_ + "?token=" + alice_);
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, whole);
  EXPECT_EQ(file.Header("Repr-Digest"), field(whole));
  // Bytes 10 to 99 are 90 bytes, but Repr-Digest still speaks of the whole file, so a client can
  // check the parts once it has joined them.
  auto range = server_.Get(link_ + "?token=" + alice_, {{"Range", "bytes=10-99"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.Header("Repr-Digest"), field(whole));
  // Thumbnails carry none.
  auto thumb = server_.Get(Json(server_.Get("/api/v1/media/" + media, Bearer(alice_)).JSON()["data"]["thumbnail_path"])
                               .get<std::string>() + "?token=" + alice_);
  EXPECT_FALSE(thumb.HasHeader("Repr-Digest"));
}

// All the refusals run against one session with no reset between them. That the last finalize
// succeeds on it shows that none of them used it up.
TEST_F(UploadDigestsTest, FinalizeDigestCases) {
  const std::string media = registerAsset("e1");
  const std::string up = open(media, 2);
  ASSERT_EQ(chunk(up, 0, "first-").status, 200);
  ASSERT_EQ(chunk(up, 1, "second").status, 200);
  const std::string whole = "first-second";
  const std::string good = hex(sha256Raw(whole));
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // 400 is for a statement that cannot be used: not JSON, not a string, 63 digits, 64 characters
  // with a 'g' among them, or body and header disagreeing, even when one is right. 422 is for a
  // readable digest that differs from that of the joined chunks.
  struct Case {
    std::string body, repr;
    int status;
    std::string msg;
  } bad[] = {
      {"not json", "", 400, "参数错误: sha256"},
      {R"({"sha256": 5})", "", 400, "参数错误: sha256"},
      {R"({"sha256": ")" + good.substr(1) + "\"}", "", 400, "参数错误: sha256"},
      {R"({"sha256": ")" + good.substr(1) + "g\"}", "", 400, "参数错误: sha256"},
      {"", "sha-256=:abc:", 400, "参数错误: sha256"},
      {R"({"sha256": ")" + good + "\"}", field("other"), 400, "参数错误: sha256"},  // the two disagree
      {R"({"sha256": ")" + hex(sha256Raw("other")) + "\"}", "", 422, "文件校验失败"},
      {"", field("other"), 422, "文件校验失败"},
  };
  for (const auto& c : bad) {
    auto r = finalize(up, c.body, c.repr);
    EXPECT_EQ(r.status, c.status) << c.body << " " << c.repr << " " << r.body;
    EXPECT_EQ(r.JSON()["msg"], c.msg);
  }
  // Nothing moved: no original, record unchanged, session pending with its chunks.
  EXPECT_FALSE(fs::exists(server_.dir() + "/data/storage/originals/d1/2024/01/05/IMG_1.HEIC"));
  EXPECT_EQ(server_.Get("/api/v1/media/" + media, Bearer(alice_)).JSON()["data"]["has_original"], false);
  Json inv = inventory(up)["data"];
  EXPECT_EQ(inv["status"], "pending");
  // Both chunks are still staged, so the finalize below needs nothing sent again.
  EXPECT_EQ(inv["received"].size(), 2u);

  // Only another algorithm named: no digest stated, the plain answer.
  // Upper-case hex and the header together, agreeing, succeed.
  auto r = finalize(up, R"({"sha256": ")" + upper + "\"}", "sha-512=:AAAA:, " + field(whole));
  ASSERT_EQ(r.status, 200) << r.body;
  // The answer gives the digest in lower case though it was stated in upper case.
  EXPECT_EQ(r.JSON()["data"], (Json{{"sha256", good}, {"size", whole.size()}}));
  EXPECT_EQ(server_.Get(link_ + "?token=" + alice_).Header("Repr-Digest"), field(whole));
}

// The most resident memory the process has had, from /proc.
long peakRssKiB(pid_t pid) {
  // The figure follows the six characters of "VmHWM:"; atol skips the blanks before it and stops
  // at the unit after it. If the file cannot be opened no line is read, and the result is -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A session may claim any number of chunks, so the answer lists at most kListed missing indexes.
// Listing all of the 2000000000 case would take some 16 GB at eight bytes each.
TEST_F(UploadDigestsTest, InventoryIsBoundedByWhatArrivedNotByTotalChunks) {
  constexpr size_t kListed = 100000;
  // The limit is tried from both sides: 100001 chunks with one sent leave exactly 100000 missing,
  // which is a full list; with none sent there is one more, and the list is cut.
  struct Case {
    int64_t total;
    std::vector<int64_t> sent;
    bool truncated;
  } cases[] = {
      {3, {1}, false},
      {100001, {50000}, false},  // exactly as many missing as are listed
      {100001, {}, true},
      {1000000, {1, 3}, true},
      {2000000000, {0, 1999999999}, true},
      {INT64_MAX, {INT64_MAX - 1}, true},  // the last index: nothing may overflow past it
  };
  // Compared below with the peak, not with the memory in use afterwards, so a large list that is
  // built and freed again within the request is caught too.
  const long before = server_.RssKiB();
  ASSERT_GT(before, 0);
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = "total " + std::to_string(c.total);
    // A new external_id for each case, so that each session has an asset of its own.
    const std::string up = open(registerAsset("e" + std::to_string(++n)), c.total);
    ASSERT_FALSE(up.empty()) << label;
    for (int64_t i : c.sent) ASSERT_EQ(chunk(up, i, "c" + std::to_string(i)).status, 200) << label;

    const auto start = std::chrono::steady_clock::now();
    auto r = server_.Get("/api/v1/upload/" + up + "/chunks", Bearer(alice_));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 200) << label << " " << r.body.substr(0, 200);
    EXPECT_LT(took, std::chrono::seconds(5)) << label;
    EXPECT_LT(peakRssKiB(server_.pid()) - before, 256 * 1024) << label;

    const Json inv = r.JSON()["data"];
    // The lowest absent indexes, in order, up to kListed. With 1 and 3 sent out of 1000000 the
    // list starts 0, 2, 4 and ends at 100001. Stopping at kListed also keeps this loop short when
    // total is INT64_MAX.
    std::vector<int64_t> want;
    for (int64_t i = 0; i < c.total && want.size() < kListed; ++i)
      if (std::find(c.sent.begin(), c.sent.end(), i) == c.sent.end()) want.push_back(i);
    EXPECT_EQ(inv["missing"].get<std::vector<int64_t>>(), want) << label;
    // The key is there only when the list was cut; a full list has no key rather than a false one.
    EXPECT_EQ(inv.contains("missing_truncated"), c.truncated) << label;
    if (c.truncated) {
      EXPECT_EQ(inv.value("missing_truncated", Json()), Json(true)) << label;
      EXPECT_NE(r.body.find(R"(],"missing_truncated":true,"received":[)"), std::string::npos) << label;
    }
    std::vector<int64_t> received;
    for (const Json& e : inv["received"]) received.push_back(e["index"].get<int64_t>());
    // Compared in order: the inventory lists chunks by ascending index, and the sent lists above
    // are written that way.
    EXPECT_EQ(received, c.sent) << label;
    EXPECT_EQ(inv["total_chunks"].get<int64_t>(), c.total) << label;

    if (c.total == 3) {  // a small session's answer, byte for byte
      EXPECT_EQ(r.body, R"({"code":0,"data":{"file_size":1,"media_id":")" + inv["media_id"].get<std::string>() +
                            R"(","missing":[0,2],"received":[{"index":1,"sha256":")" + hex(sha256Raw("c1")) +
                            R"(","size":2}],"status":"pending","total_chunks":3,"upload_id":")" + up + R"("}})");
    }
  }
}

TEST_F(UploadDigestsTest, InventoryChecksLikeAChunkAndPlainFinalizeKeepsItsAnswer) {
  inventory("no-such-session", 404);
  EXPECT_EQ(inventory("no-such-session", 404)["msg"], "upload session 不存在");
  const std::string up = open(registerAsset("e1"), 1);
  // The session exists but belongs to alice, so the refusal is 403 and speaks of the media, unlike
  // the 404 for an unknown session.
  auto bobs = server_.Get("/api/v1/upload/" + up + "/chunks", Bearer(bob_));
  EXPECT_EQ(bobs.status, 403);
  EXPECT_EQ(bobs.JSON()["msg"], "media 不存在");
  ASSERT_EQ(chunk(up, 0, "only").status, 200);
  // Naming only sha-512 counts as stating no digest, so the answer is the plain one with the size.
  // The digest is worked out all the same, and the inventory shows it.
  auto r = finalize(up, "", "sha-512=:AAAA:");
  EXPECT_EQ(r.body, R"({"code":0,"data":{"size":4}})");
  EXPECT_EQ(inventory(up)["data"]["sha256"], hex(sha256Raw("only")));
}

}  // namespace
}  // namespace e2e
