#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include "db/models/time_slot.hpp"
#include "db/reused_statement.hpp"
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
  // Every row as run-time values, in id order.
  std::vector<std::vector<Value>> all() {
    ReusedStatement select(*conn_, "SELECT id, name, note, size FROM items ORDER BY id");
    auto rows = select.query([](const Row& r) -> Result<std::vector<Value>> { return r.values(); });
    EXPECT_TRUE(rows) << rows.error().message;
    return rows ? *rows : std::vector<std::vector<Value>>{};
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

TEST_F(SqliteTest, AReusedStatementIsReadyForTheNextRunAfterAFailedOne) {
  ReusedStatement insert(*conn_, "INSERT INTO items (name, size) VALUES (?, ?)");
  ASSERT_EQ(insert.run("a", SlotSync::HeldByPolicy), 1);
  auto refused = insert.run(std::nullopt, SlotSync::Pending);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("NOT NULL constraint failed"), std::string::npos);
  ASSERT_EQ(insert.run("b", ScreenshotSync::Discarded), 1);
  ASSERT_EQ(insert.run("c"), 1);

  // Enumerations are stored as their integers; no binding of one run is left for the next.
  using V = std::vector<Value>;
  EXPECT_EQ(all(), (std::vector<V>{V{std::int64_t{1}, std::string("a"), {}, std::int64_t{4}},
                                   V{std::int64_t{2}, std::string("b"), {}, std::int64_t{3}},
                                   V{std::int64_t{3}, std::string("c"), {}, {}}}));
}

TEST_F(SqliteTest, RunTimeValueListsFillTheirParametersInOrder) {
  ReusedStatement insert(*conn_, "INSERT INTO items (name, size, note) VALUES (?, ?, ?)");
  ASSERT_EQ(insert.run(std::vector<Value>{std::string("x"), std::int64_t{2}, std::monostate{}}), 1);
  // A list may share the statement with ordinary arguments.
  ASSERT_EQ(insert.run(std::vector<Value>{std::string("y"), std::int64_t{0}}, "kept"), 1);
  EXPECT_FALSE(insert.run(std::vector<Value>{std::string("z"), std::int64_t{0}, std::string("n"), std::int64_t{9}}))
      << "more values than parameters is an error, not a silent drop";

  using V = std::vector<Value>;
  EXPECT_EQ(all(), (std::vector<V>{V{std::int64_t{1}, std::string("x"), {}, std::int64_t{2}},
                                   V{std::int64_t{2}, std::string("y"), std::string("kept"), std::int64_t{0}}}));

  ReusedStatement size_of(*conn_, "SELECT size FROM items WHERE name = ?");
  EXPECT_EQ(size_of.query_i64("x").value(), std::optional<std::int64_t>(2));
  EXPECT_EQ(size_of.query_i64("nobody").value(), std::nullopt);
  ReusedStatement note_of(*conn_, "SELECT note FROM items WHERE name = ?");
  EXPECT_EQ(note_of.query_i64("x").value(), std::nullopt) << "NULL reads as nothing";
}

}  // namespace
}  // namespace kelvaro::db
