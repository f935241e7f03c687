#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include "fakes/test_support.hpp"

namespace kelvaro::db {
namespace {

struct Item {
  std::int64_t id;
  std::string name;
  std::optional<std::string> note;
  std::optional<std::int64_t> size;
};

Result<Item> read_item(const Row& row) {
  Item item{row.i64("id"), row.text("name"), row.opt_text("note"), row.opt_i64("size")};
  if (row.error()) return fail(*row.error());
  return item;
}

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = Connection::open(dir_ / "t.db");
    ASSERT_TRUE(c) << c.error().message;
    conn_ = std::move(*c);
    ASSERT_TRUE(
        conn_->exec_script("CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL, note TEXT, size INTEGER)"));
  }
  kelvaro::test::TempDir dir_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(SqliteTest, BoundValuesAreStoredVerbatimAndRowsReadByName) {
  const std::string hostile = "x'); DROP TABLE items; --";
  ASSERT_TRUE(conn_->execute("INSERT INTO items (name, note, size) VALUES (?, ?, ?)", hostile, std::nullopt,
                             std::optional<std::int64_t>(7)));
  ASSERT_TRUE(conn_->execute("INSERT INTO items (name, note, size) VALUES (?, ?, ?)", "b",
                             std::optional<std::string>("n"), std::nullopt));
  // Columns come back by name whatever their position in the result.
  auto rows = conn_->query("SELECT size, note, name, id FROM items ORDER BY id", read_item);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, hostile);
  EXPECT_EQ((*rows)[0].note, std::nullopt);
  EXPECT_EQ((*rows)[0].size, 7);
  EXPECT_EQ((*rows)[1].note, "n");
  EXPECT_EQ((*rows)[1].size, std::nullopt);
}

TEST_F(SqliteTest, MappingFailuresAreErrors) {
  ASSERT_TRUE(conn_->execute("INSERT INTO items (name) VALUES ('a')"));
  struct Case {
    const char* sql;
    const char* expected;
  };
  for (const auto& c : {Case{"SELECT id, name, note FROM items", "no column named `size`"},
                        Case{"SELECT id, NULL AS name, note, size FROM items", "`name` is NULL"},
                        Case{"SELECT id, name, note, 'big' AS size FROM items", "`size` holds no integer"}}) {
    auto rows = conn_->query(c.sql, read_item);
    ASSERT_FALSE(rows) << c.sql;
    EXPECT_NE(rows.error().message.find(c.expected), std::string::npos) << rows.error().message;
  }
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = conn_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->execute("INSERT INTO items (name) VALUES ('dropped')"));
  }
  {
    auto tx = conn_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->execute("INSERT INTO items (name) VALUES ('kept')"));
    ASSERT_TRUE(tx->commit());
  }
  auto names = conn_->query("SELECT * FROM items", read_item);
  ASSERT_TRUE(names);
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->front().name, "kept");
}

TEST_F(SqliteTest, StatementErrorsCarryTheDatabaseText) {
  auto bad = conn_->execute("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("no such table: missing"), std::string::npos);
  auto constraint = conn_->execute("INSERT INTO items (id, name) VALUES (1, NULL)");
  ASSERT_FALSE(constraint);
  EXPECT_NE(constraint.error().message.find("NOT NULL constraint failed"), std::string::npos);
}

}  // namespace
}  // namespace kelvaro::db
