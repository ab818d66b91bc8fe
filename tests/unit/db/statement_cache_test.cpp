// Statements of one connection are compiled once and reused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/database.hpp"
#include "support/temp_dir.hpp"

namespace gym::db {
namespace {

// True when some statement of the connection is part-way through (it would
// keep a read snapshot or a write open).
bool anyStatementBusy(Database& db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db.handle(), nullptr); s; s = sqlite3_next_stmt(db.handle(), s))
    if (sqlite3_stmt_busy(s)) return true;
  return false;
}

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { db.executeScript("CREATE TABLE t (id TEXT PRIMARY KEY, n INTEGER NOT NULL);"); }
  test::TempDir dir;
  Database db{dir.path() / "local.db"};
};

TEST_F(StatementCacheTest, ARepeatedStatementIsCompiledOnceAndTakesFreshValuesEachTime) {
  const auto before = db.statementsCompiled();
  for (int i = 0; i < 500; ++i) db.execute("INSERT INTO t (id, n) VALUES (?, ?)", {"r" + std::to_string(i), i});
  for (int i = 0; i < 500; i += 100)
    EXPECT_EQ(db.select("SELECT n FROM t WHERE id = ?", {"r" + std::to_string(i)}).at(0)["n"], i);
  EXPECT_EQ(db.statementsCompiled() - before, 2u);
  EXPECT_EQ(db.select("SELECT count(*) AS c FROM t")[0]["c"], 500);
}

TEST_F(StatementCacheTest, NoStatementStaysOpenAfterAnyOutcome) {
  db.execute("INSERT INTO t (id, n) VALUES ('a', 1)");
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"a select read to the end", [&] { db.select("SELECT * FROM t"); }},
      {"a constraint failure", [&] { db.execute("INSERT INTO t (id, n) VALUES ('a', 2)"); }},
      {"a wrong number of values", [&] { db.select("SELECT * FROM t WHERE id = ?", {}); }},
      {"a statement stopped by its time limit",
       [&] {
         db.select("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) AS c FROM n", {},
                   std::chrono::milliseconds(20));
       }},
  };
  Database other(dir.path() / "local.db");
  for (const auto& c : cases) {
    for (int round = 0; round < 2; ++round) {  // compiled, then from the cache
      try {
        c.run();
      } catch (const SqlError&) {
      }
      EXPECT_FALSE(anyStatementBusy(db)) << c.name << " round " << round;
    }
  }
  // What another connection writes is seen at once: no old snapshot is held.
  db.select("SELECT n FROM t WHERE id = ?", {"a"});
  other.execute("UPDATE t SET n = 7 WHERE id = 'a'");
  EXPECT_EQ(db.select("SELECT n FROM t WHERE id = ?", {"a"})[0]["n"], 7);
  // And a failed write left no transaction behind.
  db.executeScript("BEGIN IMMEDIATE; COMMIT;");
}

TEST_F(StatementCacheTest, ACachedStatementFollowsSchemaChanges) {
  db.execute("INSERT INTO t (id, n) VALUES ('a', 1)");
  EXPECT_EQ(db.select("SELECT * FROM t")[0].size(), 2u);
  db.executeScript("ALTER TABLE t ADD COLUMN note TEXT DEFAULT 'x';");
  auto row = db.select("SELECT * FROM t")[0];
  EXPECT_EQ(row.size(), 3u);
  EXPECT_EQ(row["note"], "x");
  db.executeScript("DROP TABLE t;");
  EXPECT_THROW(db.select("SELECT * FROM t"), SqlError);
  db.executeScript("CREATE TABLE t (id TEXT PRIMARY KEY);");
  EXPECT_TRUE(db.select("SELECT * FROM t").empty());
}

TEST_F(StatementCacheTest, TheCacheIsBoundedAndEvictedStatementsStillRun) {
  const std::size_t many = Database::kStatementCacheSize + 50;
  for (std::size_t i = 0; i < many; ++i) db.select("SELECT " + std::to_string(i) + " AS v");
  EXPECT_EQ(db.cachedStatements(), Database::kStatementCacheSize);
  // The oldest was evicted: it compiles again and still answers.
  const auto before = db.statementsCompiled();
  EXPECT_EQ(db.select("SELECT 0 AS v")[0]["v"], 0);
  EXPECT_EQ(db.statementsCompiled() - before, 1u);
  // The newest is still cached.
  EXPECT_EQ(db.select("SELECT " + std::to_string(many - 1) + " AS v")[0]["v"], many - 1);
  EXPECT_EQ(db.statementsCompiled() - before, 1u);
}

// Long statements of one length that share their first and last words are
// still told apart by their whole text.
TEST_F(StatementCacheTest, LongTextsThatDifferOnlyInTheMiddleGetTheirOwnStatements) {
  const std::string head = "SELECT n FROM t WHERE id = ? AND n IS NOT NULL AND n >= 0 AND n < 1000000 AND ";
  const std::string tail = " AND id IS NOT NULL AND length(id) > 0 AND length(id) < 100 AND n = n";
  db.execute("INSERT INTO t (id, n) VALUES ('a', 1)");
  const auto before = db.statementsCompiled();
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 4; ++k) {
      const auto rows = db.select(head + "n <> " + std::to_string(k) + tail, {"a"});
      EXPECT_EQ(rows.size(), k == 1 ? 0u : 1u) << k;
    }
  EXPECT_EQ(db.statementsCompiled() - before, 4u);
}

TEST_F(StatementCacheTest, ATextInUseTwiceGetsTwoStatementsAndBothComeBack) {
  auto compile = [&](const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql, -1, &stmt, nullptr), SQLITE_OK);
    return stmt;
  };
  const std::string text = "SELECT n FROM t WHERE id = ?";
  StatementCache cache(2);
  sqlite3_stmt* first = compile(text.c_str());
  cache.give(text, first);
  // Taken out: the text is not in the cache while it is used, so a second
  // user compiles its own.
  EXPECT_EQ(cache.take(text), first);
  EXPECT_EQ(cache.take(text), nullptr);
  sqlite3_stmt* second = compile(text.c_str());
  // Given back in the other order, from a key that is a copy of the text.
  cache.give(std::string(text), second);
  cache.give(std::string(text), first);
  EXPECT_EQ(cache.size(), 2u);
  sqlite3_stmt* a = cache.take(text);
  sqlite3_stmt* b = cache.take(text);
  EXPECT_TRUE((a == first && b == second) || (a == second && b == first));
  EXPECT_EQ(cache.take(text), nullptr);
  cache.give(text, second);
  cache.give(text, first);
  // A third text evicts the oldest (`second`); the newest stays.
  cache.give("SELECT 1", compile("SELECT 1"));
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.take(text), first);
  EXPECT_EQ(cache.take(text), nullptr);
  cache.give(text, first);
}

}  // namespace
}  // namespace gym::db
