// Bodies that are declared and never sent, or sent a byte at a time: they
// cost nothing before they arrive, strangers are answered before any body,
// and nobody else waits for them.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

class HostileBodiesTest : public SignedInTest {
 protected:
  void SetUp() override { StartSignedIn("", {{&alice_, "d1"}}); }

  std::unique_ptr<Connection> head(const std::string& method, const std::string& target, const std::string& token,
                                   int64_t length) {
    auto c = std::make_unique<Connection>(server_.port());
    EXPECT_TRUE(c->ok());
    std::string h = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(length) + "\r\n";
    if (!token.empty()) h += "Authorization: Bearer " + token + "\r\n";
    if (target == "/api/v1/media") h += "Content-Type: multipart/form-data; boundary=x\r\n";
    EXPECT_TRUE(c->SendRaw(h + "\r\n"));
    return c;
  }

  // Runs the request and says how long it took; its status must be 200.
  template <class F>
  void within(const char* what, Clock::duration limit, F&& request) {
    const auto start = Clock::now();
    const HttpResponse r = request();
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 200) << what << ": " << r.body;
    EXPECT_LT(took, limit) << what << " took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
};

// 120 heads with large declared bodies, then nothing: 40 strangers and 40
// signed-in users on the registration route (16 MiB allowed), 40 signed-in
// sync checks (8 MiB). The server used to reserve every declared byte at
// once (1.6 GiB here); now it grows with what arrives, the strangers are
// refused from the head alone, and everyone else is served meanwhile.
TEST_F(HostileBodiesTest, DeclaredBodiesCostNothingUntilTheyArrive) {
  const long before = server_.RssKiB();
  std::vector<std::unique_ptr<Connection>> strangers, users;
  for (int i = 0; i < 40; ++i) strangers.push_back(head("POST", "/api/v1/media", "", 16 << 20));
  for (int i = 0; i < 40; ++i) users.push_back(head("POST", "/api/v1/media", alice_, 16 << 20));
  for (int i = 0; i < 40; ++i) users.push_back(head("POST", "/api/v1/sync/check", alice_, 8 << 20));

  for (auto& c : strangers) {
    const HttpResponse r = c->Read();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"未授权"})");
    EXPECT_TRUE(c->ClosedByPeer());
  }
  within("GET /health", std::chrono::seconds(2), [&] { return server_.Get("/health"); });
  within("device list", std::chrono::seconds(2), [&] { return server_.Get("/api/v1/devices", Bearer(alice_)); });
  const long grown = server_.RssKiB() - before;
  EXPECT_LT(grown, 64 * 1024) << "grew by " << grown << " KiB";

  // The signed-in ones are still waiting for their bodies, not refused.
  for (auto& c : users) EXPECT_FALSE(c->ClosedByPeer(0));
}

// 40 chunk bodies trickle in at a byte every 2 s. Their requests used to
// hold a thread of the pool (16) each while they waited, so sign-in,
// listings and sync checks stalled behind them; now the io threads wait
// and the pool is free.
TEST_F(HostileBodiesTest, TrickledChunksHoldUpNoOne) {
  Multipart m;
  m.Field("external_id", "e1").Field("device_id", "d1").Field("media_type", "photo").Field("filename", "a.jpg")
      .Field("captured_at", "2024-01-05T10:00:00Z").File("thumbnail", "t.jpg", "tiny");
  const std::string media = PostMedia(alice_, m).JSON()["data"].value("media_id", "");
  ASSERT_FALSE(media.empty());
  const std::string upload =
      server_.Do("POST", "/api/v1/upload/init",
                 Json{{"media_id", media}, {"filename", "a.jpg"}, {"total_chunks", 40}, {"file_size", 400}}.dump(),
                 Bearer(alice_))
          .JSON()["data"]
          .value("upload_id", "");
  ASSERT_FALSE(upload.empty());

  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(head("PUT", "/api/v1/upload/" + upload + "/chunk/" + std::to_string(i), alice_, 10));
  }
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};  // bytes of each body so far
  std::thread trickle([&] {
    while (!done && sent < 9) {
      for (auto& c : slow) c->SendRaw("x");
      ++sent;
      for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every chunk request is under way

  within("sign-in", std::chrono::seconds(2), [&] {
    return server_.Do("POST", "/api/v1/auth/login", R"({"username":"bob","password":"bob-pw"})");
  });
  within("listing", std::chrono::seconds(2), [&] { return server_.Get("/api/v1/media", Bearer(alice_)); });
  within("device list", std::chrono::seconds(2), [&] { return server_.Get("/api/v1/devices", Bearer(alice_)); });
  within("sync check", std::chrono::seconds(2), [&] {
    return server_.Do("POST", "/api/v1/sync/check", R"({"device_id":"d1","external_ids":["e1","e2"]})",
                      Bearer(alice_));
  });
  done = true;
  trickle.join();

  // The trickled chunks still land once their bytes are in.
  for (auto& c : slow) c->SendRaw(std::string(static_cast<size_t>(10 - sent), 'y'));
  int stored = 0;
  for (auto& c : slow) stored += c->Read().status == 200;
  EXPECT_EQ(stored, 40);
}

}  // namespace
}  // namespace e2e
