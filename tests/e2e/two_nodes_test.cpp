// Two server processes on one catalogue and one tree, as behind a load
// balancer: whatever node a request reaches, the answer is one server's.
// Runs on PostgreSQL only (the shared catalogue).

#include <atomic>
#include <set>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

class TwoNodesTest : public SignedInTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(OnPostgres()) << "two nodes share a PostgreSQL catalogue: run with KESTRUM_TEST_STORE=postgres";
    StartSignedIn("", {{&alice_, "d1"}});
    second_ = std::make_unique<ServerProcess>(server_);
    ASSERT_TRUE(second_->Start(second_->DefaultConfig()));
  }
  void TearDown() override {
    if (HasFailure() && second_) std::cerr << "---- second node's log ----\n" << second_->Stderr() << "\n";
    second_.reset();
    SignedInTest::TearDown();
  }

  const ServerProcess& node(int i) const { return i % 2 == 0 ? server_ : *second_; }

  HttpResponse registerAsset(int at, const std::string& external, const std::string& token = "",
                             const std::string& thumbnail = "tiny") const {
    Multipart m;
    m.Field("external_id", external).Field("device_id", "d1").Field("media_type", "photo")
        .Field("filename", "IMG_1.HEIC").Field("captured_at", "2024-01-05T10:00:00+01:00")
        .File("thumbnail", "t.jpg", thumbnail);
    return node(at).Do("POST", "/api/v1/media", m.Body(),
                       {{"Authorization", "Bearer " + (token.empty() ? alice_ : token)},
                        {"Content-Type", m.ContentType()}});
  }

  std::unique_ptr<ServerProcess> second_;
};

// Init on one node, the chunks through both in turn, the finalize on the
// other; the original reads back whole from either.
TEST_F(TwoNodesTest, ChunksThroughAlternateNodes) {
  const std::string media = registerAsset(0, "e1").JSON()["data"].value("media_id", "");
  ASSERT_FALSE(media.empty());
  const std::vector<std::string> chunks = {std::string(1000, 'a'), std::string(777, 'b'), "c", std::string(4096, 'd')};
  std::string whole;
  for (const auto& c : chunks) whole += c;
  auto init = server_.Do("POST", "/api/v1/upload/init",
                         Json{{"media_id", media}, {"filename", "IMG_1.HEIC"},
                              {"total_chunks", chunks.size()}, {"file_size", whole.size()}}
                             .dump(),
                         Bearer(alice_));
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string upload = init.JSON()["data"].value("upload_id", "");
  for (size_t i = 0; i < chunks.size(); ++i) {
    auto r = node(static_cast<int>(i) + 1).Do("PUT", "/api/v1/upload/" + upload + "/chunk/" + std::to_string(i),
                                            chunks[i],
                                            {{"Authorization", "Bearer " + alice_},
                                             {"Content-Type", "application/octet-stream"}});
    ASSERT_EQ(r.status, 200) << i << ": " << r.body;
  }
  auto done = second_->Do("POST", "/api/v1/upload/" + upload + "/finalize", "", Bearer(alice_));
  ASSERT_EQ(done.status, 200) << done.body;
  for (int at : {0, 1}) {
    auto record = node(at).Get("/api/v1/media/" + media, Bearer(alice_)).JSON()["data"];
    ASSERT_TRUE(record.value("has_original", false)) << at;
    auto original = node(at).Get(record.value("original_path", ""), Bearer(alice_));
    EXPECT_EQ(original.status, 200) << at;
    EXPECT_EQ(original.body, whole) << at;
  }
}

// The same asset filed through both nodes at the same moment, many times
// over: one record each time, and both answers name it.
TEST_F(TwoNodesTest, ConcurrentRegistrationMakesOneRecord) {
  for (int round = 0; round < 20; ++round) {
    const std::string external = "same-" + std::to_string(round);
    std::string ids[2];
    int statuses[2] = {0, 0};
    std::atomic<int> ready{0};
    auto file = [&](int at) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      auto r = registerAsset(at, external);
      statuses[at] = r.status;
      ids[at] = r.JSON()["data"].value("media_id", "");
    };
    std::thread a(file, 0), b(file, 1);
    a.join();
    b.join();
    ASSERT_EQ(statuses[0], 200) << round;
    ASSERT_EQ(statuses[1], 200) << round;
    EXPECT_EQ(ids[0], ids[1]) << round;
  }
  auto all = second_->Get("/api/v1/media?per_page=100", Bearer(alice_)).JSON()["data"];
  EXPECT_EQ(all.value("total", 0), 20);
  std::set<std::string> externals;
  for (const auto& m : all["items"]) externals.insert(m.value("external_id", ""));
  EXPECT_EQ(externals.size(), 20u);
}

// A device deleted through one node is gone on the other at once: its
// files, its records and the device list, even right after the other node
// served them. When another user then makes a device of the same id, the
// same asset's thumbnail has the same link: the node that served it to the
// first owner serves it to the new owner alone.
TEST_F(TwoNodesTest, DeletionSeenAtOnceByTheOtherNode) {
  const std::string media = registerAsset(0, "e1").JSON()["data"].value("media_id", "");
  ASSERT_FALSE(media.empty());
  const std::string thumb =
      second_->Get("/api/v1/media/" + media, Bearer(alice_)).JSON()["data"].value("thumbnail_path", "");
  ASSERT_EQ(second_->Get(thumb, Bearer(alice_)).status, 200);
  ASSERT_NE(second_->Get("/api/v1/devices", Bearer(alice_)).body.find("\"d1\""), std::string::npos);

  ASSERT_EQ(server_.Do("DELETE", "/api/v1/devices/d1", "", Bearer(alice_)).status, 200);
  EXPECT_EQ(second_->Get(thumb, Bearer(alice_)).status, 404);
  EXPECT_EQ(second_->Get("/api/v1/media/" + media, Bearer(alice_)).status, 404);
  EXPECT_EQ(second_->Get("/api/v1/devices", Bearer(alice_)).body.find("\"d1\""), std::string::npos);

  ASSERT_EQ(AddDevice(bob_, "d1").status, 200);
  const std::string bobs = registerAsset(0, "e1", bob_, "bob's").JSON()["data"].value("media_id", "");
  ASSERT_EQ(second_->Get("/api/v1/media/" + bobs, Bearer(bob_)).JSON()["data"].value("thumbnail_path", ""), thumb);
  const HttpResponse to_alice = second_->Get(thumb, Bearer(alice_));
  EXPECT_EQ(to_alice.status, 404);
  EXPECT_EQ(to_alice.body.find("bob's"), std::string::npos);
  const HttpResponse to_bob = second_->Get(thumb, Bearer(bob_));
  EXPECT_EQ(to_bob.status, 200);
  EXPECT_EQ(to_bob.body, "bob's");
}

}  // namespace
}  // namespace e2e
