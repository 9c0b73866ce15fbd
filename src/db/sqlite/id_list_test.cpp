#include "db/sqlite/id_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrum::db {
namespace {

class IdListTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kestrum-idlist-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pool_ = std::make_unique<Pool>(dir_ + "/k.db", 2, 1);
  }
  void TearDown() override {
    pool_.reset();
    std::filesystem::remove_all(dir_);
  }

  // (key, value) of every row of the statement over the list.
  std::vector<std::pair<int64_t, std::string>> rows(const IdList& list) {
    std::vector<std::pair<int64_t, std::string>> out;
    Query q(*pool_, "SELECT key, value FROM id_list(?)");
    list.BindTo(q);
    while (q.Next()) out.emplace_back(q.Int(0), q.Text(1));
    EXPECT_FALSE(q.error()) << q.error().message();
    return out;
  }

  std::string dir_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(IdListTest, RowsInTheGivenOrderWithTheirPlaces) {
  const std::string nul("a\0z", 3);
  const std::vector<std::string> texts{"b", nul, "", "ü写"};
  const std::vector<uint32_t> order{2, 1, 3, 0};
  using Rows = std::vector<std::pair<int64_t, std::string>>;
  EXPECT_EQ(rows(IdList{&texts, &order}), (Rows{{2, ""}, {1, nul}, {3, "ü写"}, {0, "b"}}));
  // Without an order: as listed.
  EXPECT_EQ(rows(IdList{&texts, nullptr}), (Rows{{0, "b"}, {1, nul}, {2, ""}, {3, "ü写"}}));
  const std::vector<std::string> none;
  EXPECT_EQ(rows(IdList{&none, nullptr}), Rows{});
}

TEST_F(IdListTest, TextsCompareAsBoundText) {
  // Each element joined to a table of bound texts: equal bytes match, NUL
  // and case included, and nothing else.
  ASSERT_FALSE(Query(*pool_, "CREATE TABLE t (x TEXT PRIMARY KEY)").Run());
  const std::string nul("a\0z", 3);
  for (const std::string& x : {nul, std::string("a"), std::string("B")}) {
    Query q(*pool_, "INSERT INTO t VALUES (?)");
    q.Bind(x);
    ASSERT_FALSE(q.Run());
  }
  const std::vector<std::string> texts{"a", nul, "b", std::string("a\0", 2), "B"};
  Query q(*pool_, "SELECT j.key FROM id_list(?) j JOIN t ON t.x = j.value ORDER BY j.key");
  const IdList list{&texts, nullptr};  // bound by address: outlives the run
  list.BindTo(q);
  std::vector<int64_t> matched;
  while (q.Next()) matched.push_back(q.Int(0));
  EXPECT_FALSE(q.error());
  EXPECT_EQ(matched, (std::vector<int64_t>{0, 1, 4}));
}

TEST_F(IdListTest, OnlyABoundListIsRead) {
  // A text in the list's place reads as an empty list; no argument at all
  // is refused when the statement is prepared.
  Query text(*pool_, "SELECT COUNT(*) FROM id_list(?)");
  text.Bind("[\"a\"]");
  ASSERT_TRUE(text.Next());
  EXPECT_EQ(text.Int(0), 0);
  Query bare(*pool_, "SELECT COUNT(*) FROM id_list");
  EXPECT_FALSE(bare.Next());
  EXPECT_TRUE(bare.error());
}

}  // namespace
}  // namespace kestrum::db
