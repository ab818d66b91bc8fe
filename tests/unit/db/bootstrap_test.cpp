// Interface bootstrap: definitions copy, additive columns, weekday backfill,
// drift check.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

#include "db/bootstrap.hpp"
#include "db/local_data.hpp"
#include "support/temp_dir.hpp"

namespace gym::db {
namespace {

std::vector<std::string> columnsOf(Database& db, const std::string& table) {
  std::vector<std::string> names;
  for (auto& r : db.select("SELECT name FROM pragma_table_info(?)", {table})) names.push_back(r["name"]);
  return names;
}

// Each call builds its own plugin, so a second call on the same directory stands in for a later
// process that opens an existing file.
std::shared_ptr<DatabaseProvider> migratedProvider(const std::filesystem::path& dir) {
  auto plugin = std::make_shared<SqlPlugin>(dir);
  plugin->addMigrations(kLocalDatabaseUrl, desktopMigrations());
  return std::make_shared<DatabaseProvider>(plugin);
}

// n must be at most v.size(); a larger n would move the iterator before the start of the vector.
std::vector<std::string> tail(const std::vector<std::string>& v, std::size_t n) {
  return std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(n), v.end());
}

TEST(Bootstrap, AddsColumnsAtTableEndsOnceAndReportsNoDrift) {
  gym::test::TempDir dir;
  std::map<std::string, std::vector<std::string>> after;
  {
    auto provider = migratedProvider(dir.path());
    Bootstrap bootstrap(provider);
    EXPECT_TRUE(bootstrap.initializeDatabase());
    EXPECT_EQ(bootstrap.getSchemaDrift(), nullptr);
    Database& db = provider->getDatabase();
    // ALTER TABLE ADD COLUMN puts a new column last, so these lists pin the order of the additions
    // as well as their presence. Adding the same columns in another order fails here.
    EXPECT_EQ(tail(columnsOf(db, "gyms"), 4),
              (std::vector<std::string>{"pending_sync", "currency", "timezone", "practitioners_can_collect_payments"}));
    EXPECT_EQ(tail(columnsOf(db, "gym_finances"), 2), (std::vector<std::string>{"deleted_at", "source"}));
    EXPECT_EQ(tail(columnsOf(db, "exercises"), 2), (std::vector<std::string>{"deleted_at", "target_rpe"}));
    EXPECT_EQ(tail(columnsOf(db, "gym_class_templates"), 2),
              (std::vector<std::string>{"deleted_at", "instructor_name"}));
    EXPECT_EQ(tail(columnsOf(db, "gym_class_instances"), 3),
              (std::vector<std::string>{"deleted_at", "instructor_name", "materialized"}));
    EXPECT_EQ(tail(columnsOf(db, "routine_days"), 2), (std::vector<std::string>{"deleted_at", "weekday"}));
    // Keeps the full column list of each defined table, so that the second start can be compared
    // name by name. A column added twice, dropped or moved would show.
    for (const auto& d : tableDefs()) after[d.table] = columnsOf(db, d.table);
    // The migrations alone do not create this table. runWeekdayBackfill does, so its presence
    // shows that the backfill ran as part of the bootstrap.
    EXPECT_EQ(db.select(
                  "SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name = 'local_backfills'")[0]["n"],
              1);
  }
  // A later process: nothing is added, no drift.
  auto provider = migratedProvider(dir.path());
  Bootstrap bootstrap(provider);
  EXPECT_TRUE(bootstrap.initializeDatabase());
  EXPECT_EQ(bootstrap.getSchemaDrift(), nullptr);
  for (const auto& d : tableDefs()) EXPECT_EQ(columnsOf(provider->getDatabase(), d.table), after[d.table]) << d.table;
}

TEST(Bootstrap, CopyAndMigrationsDefineTheSameTables) {
  // Built either way, each table differs only by the interface's own columns.
  gym::test::TempDir dir;
  Database fromMigrations(dir.path() / "m.db");
  applyMigrations(fromMigrations, desktopMigrations());
  Database fromCopy(dir.path() / "c.db");
  {
    std::string text(kTableDefinitions);
    fromCopy.executeScript(text);
  }
  // Columns the definitions copy may have beyond the migrations. They are skipped on the copy's
  // side only, so a migration that starts to create one of them fails the comparison until its
  // entry here is removed.
  const std::map<std::string, std::set<std::string>> interfaceColumns = {
      {"gyms", {"currency"}},
      {"gym_class_templates", {"instructor_name"}},
      {"gym_class_instances", {"instructor_name"}},
      {"routine_days", {"weekday"}},
      {"gym_finances", {"source"}},
  };
  // Turns each column into JSON text, so name, type, nullability, default, key position and column
  // order all have to agree. The quotes around notnull are needed because SQLite reads the bare
  // word as an operator.
  auto shape = [](Database& db, const std::string& table, const std::set<std::string>& skip) {
    std::vector<std::string> out;
    for (auto& r : db.select("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table}))
      if (!skip.count(r["name"].get<std::string>())) out.push_back(r.dump());
    return out;
  };
  // In LIKE a plain underscore matches any character, so it is escaped to mean a real leading
  // underscore. That second filter is what keeps the migration ledger out of the 30 tables.
  auto tables = fromMigrations.select(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE '\\_%' "
      "ESCAPE '\\'");
  ASSERT_EQ(tables.size(), 30u);
  for (auto& t : tables) {
    const std::string name = t["name"];
    auto skip = interfaceColumns.count(name) ? interfaceColumns.at(name) : std::set<std::string>{};
    EXPECT_EQ(shape(fromCopy, name, skip), shape(fromMigrations, name, {})) << name;
  }
  // Same indexes, except the one the copy leaves to its migration.
  auto indexes = [](Database& db) {
    std::set<std::string> out;
    // SQLite stores no SQL for the indexes it makes itself for PRIMARY KEY and UNIQUE, so the NULL
    // test leaves only those created by a statement.
    for (auto& r : db.select("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"))
      out.insert(r.dump());
    return out;
  };
  auto m = indexes(fromMigrations), c = indexes(fromCopy);
  // The two sizes and the loop work together: 31 indexes that are all found among the 32 leave
  // exactly one that only the migrations create.
  EXPECT_EQ(m.size(), 32u);
  EXPECT_EQ(c.size(), 31u);
  for (auto& i : c) EXPECT_TRUE(m.count(i)) << i;
}

// Drives runWeekdayBackfill directly on a migrated database, without Bootstrap, so a test can swap
// the write callback and see how the marker and the rows react.
class WeekdayBackfill : public ::testing::Test {
 protected:
  void SetUp() override {
    provider = migratedProvider(dir.path());
    db = &provider->getDatabase();
    // The migrations leave this column out, so the fixture adds it as the bootstrap would. Without
    // it the inserts in day() fail.
    db->execute("ALTER TABLE routine_days ADD COLUMN weekday INTEGER");
  }
  // A null weekday marks the row as still to be filled; a given number stands for a value that the
  // backfill has to respect.
  void day(const std::string& id, const std::string& name, nlohmann::json weekday = nullptr) {
    db->execute(
        "INSERT INTO routine_days (id, routine_id, day_name, \"order\", created_at, updated_at, weekday) "
        "VALUES (?, 'r1', ?, 0, 0, 0, ?)",
        {id, name, weekday});
  }
  nlohmann::ordered_json weekdayOf(const std::string& id) {
    return db->select("SELECT weekday FROM routine_days WHERE id = ?", {id})[0]["weekday"];
  }
  bool run() {
    return runWeekdayBackfill([this](const std::string& q, const Values& v) { return db->execute(q, v); },
                              [this](const std::string& q, const Values& v) { return db->select(q, v); });
  }
  gym::test::TempDir dir;
  std::shared_ptr<DatabaseProvider> provider;
  Database* db = nullptr;
};

TEST_F(WeekdayBackfill, FillsWeekdaysFromLegacyAndSpokenNames) {
  // Legacy names count from Monday as 0 while the column counts from Sunday as 0, so day-N becomes
  // (N + 1) % 7: day-3 gives 4 and day-6 gives 0. day-7 is out of range. The legacy form is
  // matched with its exact case, so Day-3 stays null, while spoken names ignore case and outer
  // spaces.
  const std::vector<std::tuple<std::string, nlohmann::json, nlohmann::json>> cases = {
      {"day-3", nullptr, 4},       {"day-0", nullptr, 1},         {"day-6", nullptr, 0},
      {"  Domingo  ", nullptr, 0}, {"Miércoles", nullptr, 3},     {"mercoledi", nullptr, 3},
      {"SATURDAY", nullptr, 6},    {"leg day", nullptr, nullptr}, {"day-7", nullptr, nullptr},
      {"Day-3", nullptr, nullptr}, {"", nullptr, nullptr},        {"monday", 5, 5},  // an existing weekday is untouched
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    day("d" + std::to_string(i), std::get<0>(cases[i]), std::get<1>(cases[i]));
  ASSERT_TRUE(run());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(weekdayOf("d" + std::to_string(i)), std::get<2>(cases[i])) << "'" << std::get<0>(cases[i]) << "'";

  auto marker = db->select("SELECT name, done_at FROM local_backfills");
  // One marker covers the whole run. It is written even though four of the rows above match no
  // weekday and stay null.
  ASSERT_EQ(marker.size(), 1u);
  EXPECT_EQ(marker[0]["name"], "routine_days.weekday");
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(marker[0]["done_at"].get<double>(), static_cast<double>(now), 60.0) << "seconds, not milliseconds";
}

TEST_F(WeekdayBackfill, MarkerStopsLaterRuns) {
  day("a", "leg day");
  ASSERT_TRUE(run());
  // The new name would give weekday 1 if the rows were looked at again, so the null below proves
  // that the marker ended the second run early. That run still reports success.
  db->execute("UPDATE routine_days SET day_name = 'monday' WHERE id = 'a'");
  ASSERT_TRUE(run());
  EXPECT_TRUE(weekdayOf("a").is_null());
}

TEST_F(WeekdayBackfill, FailedUpdateLeavesNoMarkerAndRunsAgain) {
  day("a", "day-1");
  auto failing = [this](const std::string& q, const Values& v) -> ExecResult {
    // rfind with position 0 is a prefix test, so only statements that begin with UPDATE fail.
    // Creating and writing the marker table would still work, which means the empty table below
    // comes from the backfill stopping at the error.
    if (q.rfind("UPDATE", 0) == 0) throw SqlError("disk I/O error");
    return db->execute(q, v);
  };
  auto reader = [this](const std::string& q, const Values& v) { return db->select(q, v); };
  EXPECT_FALSE(runWeekdayBackfill(failing, reader));
  EXPECT_TRUE(db->select("SELECT 1 FROM local_backfills").empty());
  EXPECT_TRUE(run());
  // day-1 is a Tuesday in the legacy count, stored as (1 + 1) % 7 = 2.
  EXPECT_EQ(weekdayOf("a"), 2);
}

TEST(SchemaDrift, ReportsMissingTablesAndColumnsCaseInsensitively) {
  std::map<std::string, std::vector<std::string>> actual = {
      {"exercise_sets", {"ID", "Exercise_Id", "extra_column"}},
      {"gyms", {"id", "name"}},
  };
  // An empty list is how the reader says that a table does not exist. The map is captured by
  // reference, so the edits made after the first check are seen by the second.
  auto reader = [&](const std::string& t) { return actual.count(t) ? actual[t] : std::vector<std::string>{}; };
  // gyms differs only in letter case and must not be reported. exercise_sets lacks one column and
  // has an extra one, and only the missing one counts. ghost is absent altogether.
  std::vector<TableColumns> expected = {
      {"gyms", {"id", "NAME"}},
      {"exercise_sets", {"id", "exercise_id", "target_rpe"}},
      {"ghost", {"id"}},
  };
  try {
    assertSchemaMatches(expected, reader);
    FAIL() << "drift expected";
  } catch (const SchemaDriftError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::SchemaDrift);
    EXPECT_EQ(e.report().missingTables, (std::vector<std::string>{"ghost"}));
    ASSERT_EQ(e.report().drifted.size(), 1u);
    EXPECT_EQ(e.report().drifted[0].table, "exercise_sets");
    EXPECT_EQ(e.report().drifted[0].missing, (std::vector<std::string>{"target_rpe"}));
    EXPECT_EQ(toJson(e.report()),
              nlohmann::json::parse(
                  R"({"missingTables":["ghost"],"drifted":[{"table":"exercise_sets","missing":["target_rpe"]}]})"));
    const std::string msg = e.what();
    // The newlines on both sides require each table to have its own indented line, the last one
    // included.
    EXPECT_NE(msg.find("\n  ghost: table missing entirely\n"), std::string::npos) << msg;
    EXPECT_NE(msg.find("\n  exercise_sets: missing target_rpe\n"), std::string::npos) << msg;
  }
  actual["exercise_sets"].push_back("TARGET_RPE");
  actual["ghost"] = {"id"};
  EXPECT_NO_THROW(assertSchemaMatches(expected, reader));
}

TEST(Bootstrap, DriftIsKeptAndDoesNotFailStartUp) {
  gym::test::TempDir dir;
  {
    // An install whose exercise_sets predates the per-set RPE.
    Database early(dir.path() / "brinvola-gym.db");
    early.executeScript(
        "CREATE TABLE exercise_sets (id TEXT PRIMARY KEY, exercise_id TEXT NOT NULL, set_number INTEGER NOT NULL,"
        " reps TEXT NOT NULL, target_weight TEXT, rest_seconds INTEGER, set_type TEXT NOT NULL DEFAULT 'working',"
        " notes TEXT, synced_at INTEGER, pending_sync INTEGER NOT NULL DEFAULT 0, deleted_at INTEGER)");
  }
  auto provider = migratedProvider(dir.path());
  Bootstrap bootstrap(provider);
  EXPECT_TRUE(bootstrap.initializeDatabase());
  // Drift is a recorded result and not a failure: initializeDatabase returns true, and the error
  // stays available for a caller that wants to report it.
  ASSERT_NE(bootstrap.getSchemaDrift(), nullptr);
  const auto& report = bootstrap.getSchemaDrift()->report();
  EXPECT_TRUE(report.missingTables.empty());
  ASSERT_EQ(report.drifted.size(), 1u);
  EXPECT_EQ(report.drifted[0].table, "exercise_sets");
  EXPECT_EQ(report.drifted[0].missing, (std::vector<std::string>{"target_rpe"}));
  EXPECT_TRUE(bootstrap.initializeDatabase()) << "done after a drift";
}

TEST(Bootstrap, FailureIsRetriedOnTheNextCall) {
  gym::test::TempDir dir;
  auto provider = migratedProvider(dir.path());
  // Opening the database here runs the migrations before the table is swapped for a view, so the
  // failure falls in the definitions copy and not in a migration.
  Database& db = provider->getDatabase();
  // Something the definitions cannot index makes the copy fail.
  db.executeScript("DROP TABLE gym_memberships; CREATE VIEW gym_memberships AS SELECT 1 AS gym_id, 2 AS profile_id");
  Bootstrap bootstrap(provider);
  EXPECT_FALSE(bootstrap.initializeDatabase());
  EXPECT_EQ(bootstrap.getSchemaDrift(), nullptr);

  // The ledger already lists every migration as applied, so the table can only come back through
  // the definitions copy. The same Bootstrap object is used again to show that a failed run is not
  // remembered as done.
  db.executeScript("DROP VIEW gym_memberships");
  EXPECT_TRUE(bootstrap.initializeDatabase());
  EXPECT_EQ(bootstrap.getSchemaDrift(), nullptr);
  EXPECT_FALSE(columnsOf(db, "gym_memberships").empty());
}

TEST(Bootstrap, UnusableDatabaseReturnsFalse) {
  gym::test::TempDir dir;
  // A plain file stands where the plugin needs a directory, so the database cannot be opened. The
  // temporary stream closes at the end of the statement, and the error must come back as false and
  // not as an exception.
  std::ofstream(dir.path() / "not-a-dir") << "x";
  auto plugin = std::make_shared<SqlPlugin>(dir.path() / "not-a-dir");
  Bootstrap bootstrap(std::make_shared<DatabaseProvider>(plugin));
  EXPECT_FALSE(bootstrap.initializeDatabase());
}

}  // namespace
}  // namespace gym::db
