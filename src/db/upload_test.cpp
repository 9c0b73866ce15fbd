// Upload sessions.

#include <tuple>
#include <utility>

#include "db/store_fixture.h"

namespace kestrum::db {
namespace {

// Gives each test one user with one device and one stored media record. The tests reach that
// record through media.ID, so the local copy must carry the same id as the row.
class UploadTest : public StoreTest {
 public:
  void SetUp() override {
    // Must come first: the lines below already use the database that the base fixture provides.
    StoreTest::SetUp();
    user = AddUser("alice");
    media = Sample(AddDevice(user), "e1");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // media row.
    ASSERT_FALSE(db_->CreateMedia(media).error);
  }
  std::string user;
  Media media;
};

TEST_F(UploadTest, CreateThenRead) {
  auto made = db_->CreateUploadSession(media.ID, "IMG_0001.HEIC", 3, 12345);
  ASSERT_FALSE(made.error) << made.error.message();
  EXPECT_EQ(made.value.ID.size(), 36u);
  EXPECT_EQ(made.value.Status, "pending");
  // The creation time is a column default, so it exists in the row but not in the returned record;
  // the read further down finds it set, in UTC.
  EXPECT_TRUE(made.value.CreatedAt.IsZero());

  auto read = db_->GetUploadSession(made.value.ID);
  ASSERT_FALSE(read.error);
  ASSERT_TRUE(read.value);
  const UploadSession& s = *read.value;
  EXPECT_EQ(s.ID, made.value.ID);
  EXPECT_EQ(s.MediaID, media.ID);
  EXPECT_EQ(s.TotalChunks, 3);
  EXPECT_EQ(s.FileSize, 12345);
  EXPECT_EQ(s.Filename, "IMG_0001.HEIC");
  EXPECT_EQ(s.Status, "pending");
  EXPECT_FALSE(s.CreatedAt.IsZero());
  EXPECT_EQ(s.CreatedAt.Offset(), 0);

  // The call returns an error that is false on success. s is a snapshot taken before it and still
  // says "pending", hence the fresh read on the next line.
  EXPECT_FALSE(db_->CompleteUploadSession(s.ID));
  EXPECT_EQ(db_->GetUploadSession(s.ID).value->Status, "complete");
}

// A lookup that finds nothing gives no error and an empty value, and an update that matches no row
// gives no error either. Callers can't learn from the error alone that nothing was changed.
TEST_F(UploadTest, UnknownIdsAreNoError) {
  auto none = db_->GetUploadSession("never-made");
  EXPECT_FALSE(none.error);
  EXPECT_FALSE(none.value);
  EXPECT_FALSE(db_->CompleteUploadSession("never-made"));
  EXPECT_FALSE(db_->SetMediaOriginal("never-made", "/files/originals/x", 1));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM upload_sessions"), "0");
  // The fixture's own media row must be untouched: an update that ignored the id would show up
  // here as a path and a 1.
  EXPECT_EQ(Rows("SELECT original_path, has_original FROM media"), (Table{{"", "0"}}));
}

// The record is filled in even when the insert fails, so a caller has to look at the error before
// using the value or its id.
TEST_F(UploadTest, SessionForMissingMediaFailsAtForeignKey) {
  auto made = db_->CreateUploadSession("no-such-media", "a.jpg", 1, 1);
  EXPECT_EQ(made.error.message(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(made.value.MediaID, "no-such-media");  // the record comes back all the same
}

// One call sets the flag, the link and the size together. OriginalURL isn't passed in; the read
// fills it from the path.
TEST_F(UploadTest, SetMediaOriginal) {
  ASSERT_FALSE(db_->SetMediaOriginal(media.ID, "/files/originals/a/2024/05/01/IMG.HEIC", 777));
  auto got = db_->GetMedia(media.ID, user);
  ASSERT_TRUE(got.value);
  EXPECT_TRUE(got.value->HasOriginal);
  EXPECT_EQ(got.value->OriginalPath, "/files/originals/a/2024/05/01/IMG.HEIC");
  EXPECT_EQ(got.value->OriginalURL, got.value->OriginalPath);
  EXPECT_EQ(got.value->FileSize, 777);
}

// One media record may have several open sessions. After the delete, both ids read just like ids
// that were never made.
TEST_F(UploadTest, DeletingMediaRemovesItsSessions) {
  auto a = db_->CreateUploadSession(media.ID, "a", 1, 1);
  auto b = db_->CreateUploadSession(media.ID, "b", 1, 1);
  ASSERT_FALSE(db_->DeleteMedia(media.ID, user).error);
  for (const auto& id : {a.value.ID, b.value.ID}) {
    auto r = db_->GetUploadSession(id);
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.value);
  }
}

// Rows come in index order whatever the order of writing; a rewrite
// replaces; a row whose text is not a whole lower-case digest is left out,
// so its chunk counts as missing (and the inventory never writes that text).
TEST_F(UploadTest, ChunkDigestsInIndexOrderWithoutUnsoundRows) {
  // Of the five chunks, 0 and 3 get sound digests, while 1, 2 and 4 get unsound ones below.
  auto s = db_->CreateUploadSession(media.ID, "a", 5, 5);
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');
  ASSERT_FALSE(db_->RecordChunk(s.value.ID, 3, a, 30));
  ASSERT_FALSE(db_->RecordChunk(s.value.ID, 0, b, 10));
  // Second write for index 3: digest c and size 31 replace a and 30, so the expected list has a
  // single entry for that chunk.
  ASSERT_FALSE(db_->RecordChunk(s.value.ID, 3, c, 31));
  // One case each for wrong letter case, one bad byte at the right length, and a short text.
  const std::pair<int, std::string> unsound[] = {
      {1, std::string(64, 'A')}, {2, std::string(63, 'a') + "\""}, {4, "0123"}};
  for (const auto& [index, text] : unsound) {
    // Plain SQL puts these texts in the table without going through RecordChunk. An empty result
    // from Exec means success.
    ASSERT_EQ(Exec("INSERT INTO upload_chunks (upload_id, chunk_index, sha256, size) VALUES ('" + s.value.ID +
                   "', " + std::to_string(index) + ", '" + text + "', 1)"),
              "");
  }
  std::vector<std::tuple<int64_t, std::string, int64_t>> seen;
  ASSERT_FALSE(db_->EachChunkDigest(s.value.ID, [&](const ChunkDigest& row) {
    // The digest is a view that ends with the callback, so it is copied into a string before being
    // kept.
    seen.emplace_back(row.Index, std::string(row.Sha256), row.Size);
  }));
  EXPECT_EQ(seen, (std::vector<std::tuple<int64_t, std::string, int64_t>>{{0, b, 10}, {3, c, 31}}));
  seen.clear();
  // The callback adds a default entry if it runs at all, so an empty list afterwards proves it
  // wasn't called.
  EXPECT_FALSE(db_->EachChunkDigest("never-made", [&](const ChunkDigest&) { seen.emplace_back(); }));
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace kestrum::db
