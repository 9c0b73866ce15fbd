// File serving: links to paths, confinement to the owner's files, ranges,
// conditional requests, content types and streaming of large files.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "harness.h"
#include "support/pg_test_db.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

// Writes files straight into the storage tree without creating media records, so the answers
// depend on the path, the file on disk and who owns the device named in the path. Alice has two
// devices, which lets a test step from one to the other without leaving her own files.
class FilesTest : public SignedInTest {
 protected:
  void SetUp() override {
    StartSignedIn("", {{&alice_, "d1"}, {&alice_, "d2"}, {&bob_, "b1"}});
    // The repeating alphabet makes a shifted slice visible: byte 900 is 'q', so a range starting
    // one byte off begins with another letter.
    for (int i = 0; i < 1000; ++i) content_.push_back(static_cast<char>('a' + i % 26));
    put("thumbnails/d1/2024/05/01/m1.jpg", content_);
    put("originals/d1/2024/05/01/a b.png", "png-bytes");
    put("originals/d2/a.jpg", "d2-bytes");
    // Without an extension, the content type can only come from the bytes.
    put("originals/d1/noext", SmallJPEG());
    put("thumbnails/b1/2024/05/01/m9.jpg", "bob's");
  }
  void put(const std::string& rel, const std::string& data) {
    const std::string p = root() + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    WriteFile(p, data);
  }
  std::string root() const { return server_.dir() + "/data/storage"; }
  // Takes the headers by value, so adding the token leaves the caller's list alone. An empty token
  // means alice.
  HttpResponse get(const std::string& target, HeaderList h = {}, const std::string& token = "") {
    h.emplace_back("Authorization", "Bearer " + (token.empty() ? alice_ : token));
    return server_.Get(target, h);
  }

  std::string content_;
};

TEST_F(FilesTest, LinksMapToStatuses) {
  // The path must start with thumbnails/ or originals/, or the answer is 400. Climbing out of the
  // tree gives 403, while ".." that stays inside it is still refused with 400, also when written
  // as %2e%2e. Directories answer 404 and are not listed.
  struct Case {
    std::string target;
    int status;
    std::string body;  // exact body; "*" for the file's content
  } cases[] = {
      {"/files/thumbnails/d1/2024/05/01/m1.jpg", 200, "*"},
      {"/files/other/x.jpg", 400, R"({"code":400,"msg":"无效路径"})"},
      {"/files/originals", 400, R"({"code":400,"msg":"无效路径"})"},
      {"/files/", 400, R"({"code":400,"msg":"无效路径"})"},
      {"/files/originals/../../x", 403, R"({"code":403,"msg":"禁止访问"})"},
      {"/files/originals/d1/../d2/a.jpg", 400, "invalid URL path"},
      {"/files/originals/d1/%2e%2e/d2/a.jpg", 400, "invalid URL path"},
      {"/files/thumbnails/d1/2024/05/01/missing.jpg", 404, "404 page not found"},
      {"/files/originals/", 404, "404 page not found"},
      {"/files/originals/d1", 404, "404 page not found"},
      {"/files/originals/d1/", 404, "404 page not found"},
      {"/files/originals/d1/2024/05/01/a%20b.png", 200, "png-bytes"},
      {"/files/originals/d2/a.jpg", 200, "d2-bytes"},
      // Another user's file reads exactly as a missing one.
      {"/files/thumbnails/b1/2024/05/01/m9.jpg", 404, "404 page not found"},
      {"/files/thumbnails/nodevice/x.jpg", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body == "*" ? content_ : c.body) << c.target;
  }
  // The same link works for bob, so alice's 404 above came from ownership and not from a missing
  // file.
  EXPECT_EQ(get("/files/thumbnails/b1/2024/05/01/m9.jpg", {}, bob_).body, "bob's");
  // The token in the query is how clients load links.
  EXPECT_EQ(server_.Get("/files/thumbnails/d1/2024/05/01/m1.jpg?token=" + alice_).status, 200);
  EXPECT_EQ(server_.Get("/files/thumbnails/d1/2024/05/01/m1.jpg").body, R"({"error":"未授权"})");
}

TEST_F(FilesTest, HeadersAndContentTypes) {
  auto r = get("/files/thumbnails/d1/2024/05/01/m1.jpg");
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.Header("Content-Length"), "1000");
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.Header("Last-Modified").empty());
  EXPECT_EQ(get("/files/originals/d1/2024/05/01/a%20b.png").Header("Content-Type"), "image/png");
  auto sniffed = get("/files/originals/d1/noext");
  EXPECT_EQ(sniffed.status, 200);
  EXPECT_EQ(sniffed.Header("Content-Type"), "image/jpeg");
}

// A user's file must never run as a page of the server's origin: another
// user who opens its link (the token in it is the uploader's) would have
// their tokens read from the gallery's storage. Every answer is sandboxed
// and never sniffed; types a browser would run as a document are downloads
// under their own name, their bytes unchanged; pictures stay inline.
TEST_F(FilesTest, FilesNeverRunAsPagesOfTheOrigin) {
  const std::string page = "<!DOCTYPE html><html><body><script>alert(localStorage.length)</script></body></html>";
  const std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
  put("originals/d1/x.html", page);
  put("originals/d1/x.xhtml", page);
  put("originals/d1/x.svg", svg);
  put("originals/d1/x.xml", "<?xml version=\"1.0\"?><a/>");
  put("originals/d1/page", page);  // no extension: sniffed as HTML
  put("originals/d1/照片 \"1\".html", page);
  struct Case {
    std::string target;
    std::string disposition;  // "" for inline
    std::string body;
  } cases[] = {
      {"/files/originals/d1/x.html", R"(attachment; filename="x.html")", page},
      {"/files/originals/d1/x.xhtml", R"(attachment; filename="x.xhtml")", page},
      {"/files/originals/d1/x.svg", R"(attachment; filename="x.svg")", svg},
      {"/files/originals/d1/x.xml", R"(attachment; filename="x.xml")", ""},
      {"/files/originals/d1/page", R"(attachment; filename="page")", page},
      {"/files/originals/d1/%E7%85%A7%E7%89%87%20%221%22.html",
       R"(attachment; filename="__ _1_.html"; filename*=UTF-8''%E7%85%A7%E7%89%87%20%221%22.html)", page},
      {"/files/thumbnails/d1/2024/05/01/m1.jpg", "", content_},
      {"/files/originals/d1/noext", "", ""},
  };
  for (const auto& c : cases) {
    auto r = server_.Get(c.target + "?token=" + alice_);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_EQ(r.Header("Content-Security-Policy").rfind("sandbox;", 0), 0u) << c.target;
    EXPECT_EQ(r.Header("Content-Disposition"), c.disposition) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  // A range of such a file, and the answers that carry no file, are
  // sandboxed the same way.
  auto part = get("/files/originals/d1/x.html", {{"Range", "bytes=0-0,2-2"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("Content-Disposition"), R"(attachment; filename="x.html")");
  for (const std::string t : {"/files/originals/d1/missing.html", "/files/other/x.html", "/files/originals/../../x"}) {
    auto r = get(t);
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << t;
    EXPECT_EQ(r.Header("Content-Security-Policy").rfind("sandbox;", 0), 0u) << t;
  }
}

TEST_F(FilesTest, Ranges) {
  const std::string t = "/files/thumbnails/d1/2024/05/01/m1.jpg";
  // Ranges are inclusive and cut at the end of the 1000 bytes: 995-5000 yields the five bytes
  // 995-999, and -100 means the last hundred. A start past the end gives 416 with the size alone.
  // Malformed ranges and other units are ignored and the whole file is sent.
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", content_.substr(0, 100)},
      {"bytes=-100", 206, "bytes 900-999/1000", content_.substr(900)},
      {"bytes=990-", 206, "bytes 990-999/1000", content_.substr(990)},
      {"bytes=995-5000", 206, "bytes 995-999/1000", content_.substr(995)},
      {"bytes=5000-6000", 416, "bytes */1000", ""},
      {"bytes=abc", 200, "", content_},
      {"bytes=9-3", 200, "", content_},
      {"items=0-1", 200, "", content_},
      {"bytes=0-999,0-999", 200, "", content_},  // more than the file in all
  };
  for (const auto& c : cases) {
    auto r = get(t, {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
    // For a 416 only the status and Content-Range are fixed, not the body.
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
  }
  // Twenty bytes in two pieces stay well below the file size, so this list is answered in parts.
  auto multi = get(t, {{"Range", "bytes=0-9,20-29"}});
  EXPECT_EQ(multi.status, 206);
  // Only the start is compared, since the boundary is not known in advance.
  EXPECT_EQ(multi.Header("Content-Type").rfind("multipart/byteranges; boundary=", 0), 0u);
  EXPECT_NE(multi.body.find("Content-Range: bytes 0-9/1000\r\nContent-Type: image/jpeg\r\n\r\n" + content_.substr(0, 10)),
            std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 20-29/1000\r\nContent-Type: image/jpeg\r\n\r\n" + content_.substr(20, 10)),
            std::string::npos);
  // The length must cover the boundaries and part headers too, not just the twenty bytes of
  // content.
  EXPECT_EQ(std::to_string(multi.body.size()), multi.Header("Content-Length"));
  // Hundreds of tiny ranges are answered with the file once.
  std::string many = "bytes=0-0";
  // 300 one-byte ranges ask for only 300 of the 1000 bytes, so it is their number, not their total
  // size, that leads to the full reply.
  for (int i = 1; i < 300; ++i) many += "," + std::to_string(i) + "-" + std::to_string(i);
  auto capped = get(t, {{"Range", many}});
  EXPECT_EQ(capped.status, 200);
  EXPECT_EQ(capped.body, content_);
}

TEST_F(FilesTest, ConditionalRequests) {
  const std::string t = "/files/thumbnails/d1/2024/05/01/m1.jpg";
  // The date is taken from the server because the file's time depends on when the test ran.
  const std::string lm = get(t).Header("Last-Modified");
  auto not_modified = get(t, {{"If-Modified-Since", lm}});
  EXPECT_EQ(not_modified.status, 304);
  EXPECT_EQ(not_modified.body, "");
  EXPECT_EQ(get(t, {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
  // If-Range with the current date lets the range through. With an older date the whole file is
  // sent, so a client does not join pieces of two versions.
  EXPECT_EQ(get(t, {{"Range", "bytes=0-9"}, {"If-Range", lm}}).status, 206);
  auto stale = get(t, {{"Range", "bytes=0-9"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, content_);
}

TEST_F(FilesTest, ClientsLeavingMidTransferDoNotHurtTheServer) {
  const std::string rel = "originals/d1/2024/05/01/leave.mov";
  put(rel, "");
  // Extending an empty file makes 64 MiB without writing them, enough that the transfer should
  // still be under way when the client goes.
  ASSERT_EQ(::truncate((root() + "/" + rel).c_str(), 64ll << 20), 0);
  for (int i = 0; i < 5; ++i) {
    Connection c(server_.port());
    c.SendRaw("GET /files/" + rel + "?token=" + alice_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    // Waiting for the first bytes makes sure the reply has begun before the connection is dropped.
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    // Closing with unread data sends a reset while the server is writing.
  }
  // Leaves the server time to run into the broken connections before it is asked whether it still
  // answers.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server_.Get("/health").status, 200);
}

TEST_F(FilesTest, LargeFilesStreamWithFlatMemory) {
  const std::string rel = "originals/d1/2024/05/01/big.mov";
  put(rel, "");
  ASSERT_EQ(::truncate((root() + "/" + rel).c_str(), 200ll << 20), 0);  // sparse
  // Taken before the download, so that only growth during the transfer counts.
  const long before = server_.RssKiB();
  Connection c(server_.port());
  c.SendRaw("GET /files/" + rel + "?token=" + alice_ + " HTTP/1.1\r\nHost: x\r\n\r\n");
  // Read and drop the body, watching the server's memory on the way.
  char buf[1 << 16];
  // got counts header bytes as well as the body.
  long long got = 0, peak = 0;
  std::string head;
  while (true) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got += n;
    // True when this read crossed a multiple of 16 MiB, so memory is sampled about a dozen times
    // and not on each read. Going from 16777200 to 16842736 with n = 65536 leaves a remainder of
    // 65520, which is below n.
    if (got % (16 << 20) < n) peak = std::max<long long>(peak, server_.RssKiB());
    if (got >= (200ll << 20)) {
      // headers are in the first bytes; the rest is the body
      break;
    }
  }
  // Picks up what is left without blocking: an HTTP/1.1 connection may stay open after the reply,
  // and a plain recv would then wait for more.
  while (got < (200ll << 20) + 100) {
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got += n;
  }
  EXPECT_GE(got, 200ll << 20);
  // The limit is 64 MiB, under a third of the file, so holding the whole file in memory would
  // exceed it.
  EXPECT_LT(peak - before, 64 * 1024) << "RSS grew by " << (peak - before) << " KiB";
}

// With the catalogue on PostgreSQL, reading an original's digest waits on
// the database; the io threads must not: a thumbnail (owner known from
// memory) is served while originals wait on a locked digest table.
class SharedCatalogueFilesTest : public SignedInTest {};

TEST_F(SharedCatalogueFilesTest, OriginalsWaitingOnTheDatabaseHoldUpNoThumbnail) {
  ASSERT_TRUE(OnPostgres()) << "run with KESTRUM_TEST_STORE=postgres";
  // Twice as many connections as the eight originals held up below, so that they do not use up the
  // pool.
  StartSignedIn("database_pool: 16\n", {{&alice_, "d1"}});
  const std::string root = server_.dir() + "/data/storage/";
  fs::create_directories(root + "thumbnails/d1");
  fs::create_directories(root + "originals/d1");
  WriteFile(root + "thumbnails/d1/t.jpg", "thumb");
  WriteFile(root + "originals/d1/o.mov", "original");
  const HeaderList auth = {{"Authorization", "Bearer " + alice_}};
  ASSERT_EQ(server_.Get("/files/thumbnails/d1/t.jpg", auth).status, 200);  // the owner now known

  std::string error;
  kestrum::pgtest::detail::Conn lock = kestrum::pgtest::detail::Connect(server_.database_url(), error);
  ASSERT_TRUE(lock) << error;
  // PQexec runs all statements in the string and returns the last result, or the error that
  // stopped it, so one check covers both BEGIN and LOCK.
  auto exec = [&lock](const char* sql) {
    kestrum::pgtest::detail::ResultPtr r(PQexec(lock.get(), sql));
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK;
  };
  // This lock mode blocks even plain reads of the table, and the open transaction keeps it until
  // COMMIT.
  ASSERT_TRUE(exec("BEGIN; LOCK TABLE media_digests IN ACCESS EXCLUSIVE MODE"));
  // One waiting original per io thread at least: connections go to the io
  // threads in turn.
  std::vector<std::future<HttpResponse>> originals;
  for (int i = 0; i < 8; ++i) {
    // std::launch::async starts each request at once on its own thread; a deferred one would not
    // be sent until get().
    originals.push_back(std::async(std::launch::async, [this, &auth] {
      return server_.Get("/files/originals/d1/o.mov", auth);
    }));
  }
  // Gives the originals time to reach the lock before the thumbnail is requested.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto thumbnail = std::async(std::launch::async, [this, &auth] { return server_.Get("/files/thumbnails/d1/t.jpg", auth); });
  // Kept in a variable and checked after COMMIT. Futures from std::async wait in their destructors
  // and are destroyed before the lock connection, so returning early here would hang on the
  // blocked originals.
  const bool served = thumbnail.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Confirms that the originals were still waiting; otherwise a quick thumbnail would prove
  // nothing.
  for (auto& o : originals) EXPECT_NE(o.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  ASSERT_TRUE(exec("COMMIT"));
  EXPECT_TRUE(served) << "a thumbnail waited for originals blocked on the database";
  EXPECT_EQ(thumbnail.get().body, "thumb");
  // With the lock released, the held requests must complete normally, not with an error.
  for (auto& o : originals) {
    const HttpResponse r = o.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "original");
  }
}

}  // namespace
}  // namespace e2e
