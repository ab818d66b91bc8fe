// Migration runner, ledger and refusals of the local database.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "db/migrations.hpp"
#include "db/sql_plugin.hpp"
#include "support/temp_dir.hpp"

namespace gym::db {
namespace {

using gym::test::TempDir;

// Binary mode stops newline translation on Windows, which would break the byte comparison. A file
// that cannot be opened gives an empty string, so it shows as a mismatch.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every schema object with its SQL, plus the ledger rows: a fingerprint of
// everything a refused open must leave untouched.
std::string snapshot(Database& db) {
  // Both queries are sorted so that equal databases give equal text. Rows of ordinary tables are
  // not part of it; a test that cares about them has to count them itself.
  std::string out;
  for (auto& r : db.select("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) out += r.dump() + "\n";
  for (auto& r :
       db.select(std::string("SELECT version, description, success, hex(checksum) AS c, execution_time FROM ") +
                 std::string(kLedgerTable) + " ORDER BY version"))
    out += r.dump() + "\n";
  return out;
}

std::int64_t count(Database& db, const std::string& sql) { return db.select(sql)[0].begin()->get<std::int64_t>(); }

class MigrationsTest : public ::testing::Test {
 protected:
  // The plugin ends with this call, while the returned shared_ptr keeps the connection open for
  // the test.
  std::shared_ptr<Database> openFresh(std::span<const Migration> list = desktopMigrations()) {
    SqlPlugin plugin(dir.path());
    plugin.addMigrations(kLocalDatabaseUrl, list);
    return plugin.load(kLocalDatabaseUrl);
  }
  TempDir dir;
};

TEST_F(MigrationsTest, EmbeddedScriptsAreTheFilesByteForByte) {
  auto list = desktopMigrations();
  ASSERT_EQ(list.size(), 11u);
  const char* descriptions[] = {"create_gym_desktop_db",
                                "notification_inbox",
                                "gym_services",
                                "gym_service_patient_notes",
                                "local_meta",
                                "sync_rpc_queue",
                                "sync_dead_letters",
                                "exercise_sets",
                                "gym_service_patient_consents",
                                "notification_backfill_cursor",
                                "ledger_prune_indexes"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(list[i].description, descriptions[i]);
    char name[128];
    // The file name comes from position and description, so index 0 gives
    // 0001_create_gym_desktop_db.sql. A gap in the numbers or a renamed file fails the comparison
    // below.
    std::snprintf(name, sizeof name, "%04zu_%s.sql", i + 1, descriptions[i]);
    // The ledger stores a checksum of this text, so a single changed byte in a released script
    // makes existing databases refuse to open. Schema changes belong in a new version.
    EXPECT_EQ(list[i].sql, readFile(std::filesystem::path(GYM_SOURCE_DIR) / "migrations" / name)) << name;
  }
}

TEST_F(MigrationsTest, NewDatabaseGetsThirtyTablesThirtyTwoIndexesAndElevenLedgerRows) {
  SqlPlugin plugin(dir.path() / "nested" / "config");  // created when missing
  plugin.addMigrations(kLocalDatabaseUrl, desktopMigrations());
  auto db = plugin.load(kLocalDatabaseUrl);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "nested" / "config" / "brinvola-gym.db"));

  EXPECT_EQ(count(*db,
                  "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                  "AND name <> '" +
                      std::string(kLedgerTable) + "'"),
            30);
  // The name filter drops the automatic indexes behind PRIMARY KEY and UNIQUE, whose names begin
  // with sqlite_.
  EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%'"), 32);

  auto ledger = db->select("SELECT version, description, success, checksum, execution_time FROM " +
                           std::string(kLedgerTable) + " ORDER BY version");
  ASSERT_EQ(ledger.size(), 11u);
  for (std::size_t i = 0; i < ledger.size(); ++i) {
    const auto& m = desktopMigrations()[i];
    EXPECT_EQ(ledger[i]["version"], m.version);
    EXPECT_EQ(ledger[i]["description"], std::string(m.description));
    EXPECT_EQ(ledger[i]["success"], 1);
    std::string sum;
    // A blob comes back from select as an array of byte numbers. They are joined into a raw string
    // here to match what sha384 returns: 384 bits, or 48 bytes.
    for (auto& b : ledger[i]["checksum"]) sum.push_back(static_cast<char>(b.get<int>()));
    EXPECT_EQ(sum, sha384(m.sql));
    EXPECT_EQ(sum.size(), 48u);
    EXPECT_GE(ledger[i]["execution_time"].get<std::int64_t>(), 0) << "the -1 placeholder must be replaced";
  }

  // SQLite keeps foreign_keys per connection, so this has to be read on the connection that load
  // returned. The WAL mode is stored in the file.
  EXPECT_EQ(count(*db, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db->select("PRAGMA journal_mode")[0]["journal_mode"], "wal");
}

TEST_F(MigrationsTest, LaterOpensApplyNothing) {
  SqlPlugin plugin(dir.path());
  plugin.addMigrations(kLocalDatabaseUrl, desktopMigrations());
  auto db = plugin.load(kLocalDatabaseUrl);
  const auto before = snapshot(*db);

  // Same process: the open connection is returned, nothing runs again.
  EXPECT_EQ(plugin.load(kLocalDatabaseUrl), db);
  // A later process with nothing new.
  SqlPlugin later(dir.path());
  later.addMigrations(kLocalDatabaseUrl, desktopMigrations());
  auto again = later.load(kLocalDatabaseUrl);
  EXPECT_EQ(snapshot(*again), before);
  // applyMigrations returns the versions it applied in this call, so an empty result means that
  // nothing was pending.
  EXPECT_TRUE(applyMigrations(*again, desktopMigrations()).empty());
}

TEST_F(MigrationsTest, RefusedDatabasesStayRefusedOnEveryLoadAndUntouched) {
  struct Case {
    const char* name;
    std::function<void(Database&)> prepare;  // on a complete database
    std::function<std::vector<Migration>()> list;
  };
  // Returns a fresh copy each time, so a case can alter its list without touching the embedded one
  // or another case.
  auto desktop = [] { return std::vector<Migration>(desktopMigrations().begin(), desktopMigrations().end()); };
  // Index 2 is version 3. One extra newline does nothing as SQL but changes the checksum, which is
  // enough for a refusal.
  const std::string changedScript = std::string(desktopMigrations()[2].sql) + "\n";
  const std::string ledger(kLedgerTable);
  std::vector<Case> cases = {
      {"unknown newer version",
       [&](Database& db) {
         // The embedded list ends at 11, so a row for version 12 looks like the work of a newer
         // program.
         db.execute("INSERT INTO " + ledger +
                    " (version, description, success, checksum, execution_time) VALUES (12, 'future', 1, x'00', 5)");
       },
       desktop},
      {"changed applied script", [](Database&) {},
       [&] {
         auto l = desktop();
         l[2].sql = changedScript;
         return l;
       }},
      {"failed migration in the ledger",
       [&](Database& db) { db.execute("UPDATE " + ledger + " SET success = 0 WHERE version = 11"); }, desktop},
      {"changed script before pending ones",
       [&](Database& db) { db.execute("DELETE FROM " + ledger + " WHERE version > 3"); },
       [&] {
         // With the later ledger rows deleted, versions 4 to 11 count as pending. The changed
         // version 3 must be noticed before any of them is applied, or the snapshot below would
         // contain new ledger rows.
         auto l = desktop();
         l[2].sql = changedScript;
         return l;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir local;
    std::string before;
    {
      // Builds a complete database and then alters it. Plugin and connection end with this scope,
      // so the refused load below starts from the file alone.
      SqlPlugin plugin(local.path());
      plugin.addMigrations(kLocalDatabaseUrl, desktopMigrations());
      auto db = plugin.load(kLocalDatabaseUrl);
      c.prepare(*db);
      before = snapshot(*db);
    }
    auto list = c.list();
    SqlPlugin plugin(local.path());
    plugin.addMigrations(kLocalDatabaseUrl, list);
    EXPECT_THROW(plugin.load(kLocalDatabaseUrl), MigrationError);
    // A later load in the same process must not open the refused file unchecked.
    for (int attempt = 0; attempt < 2; ++attempt)
      EXPECT_THROW(plugin.load(kLocalDatabaseUrl), MigrationError) << "load " << attempt + 2;
    // A refused load must leave no connection behind that get could hand out.
    EXPECT_THROW(plugin.get(kLocalDatabaseUrl), SqlError) << "no statement runs on a refused database";
    // Opens the file without the plugin, since that is the way to read a database the plugin
    // refuses. Opening it like this runs no migrations.
    Database raw(local.path() / "brinvola-gym.db");
    EXPECT_EQ(snapshot(raw), before);
    EXPECT_THROW(applyMigrations(raw, list), MigrationError) << "never repaired by a second attempt";
  }
}

// Two processes opening one new database at the same moment (each with its
// own service and connection): both opens succeed, every version is applied
// exactly once between them, and the ledger ends complete.
TEST_F(MigrationsTest, ConcurrentFirstOpensOfOneFileBothSucceed) {
  // Timing differs from run to run, so the race is repeated. Even rounds go through the plugin and
  // odd rounds use bare connections, ten of each.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir local;
    // Holds each thread until both have finished their setup, so that the two runs overlap as much
    // as possible.
    std::latch start(2);
    std::string errors[2];
    // Each thread writes only to its own slot and the slots are read after both joins, so no lock
    // is needed.
    std::vector<std::int64_t> applied[2];
    auto open = [&](int i) {
      SqlPlugin plugin(local.path());
      plugin.addMigrations(kLocalDatabaseUrl, desktopMigrations());
      start.arrive_and_wait();
      try {
        plugin.load(kLocalDatabaseUrl);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    };
    // The same race on bare connections, where each side reports what it applied.
    auto migrate = [&](int i) {
      Database db(local.path() / "brinvola-gym.db");
      start.arrive_and_wait();
      try {
        applied[i] = applyMigrations(db, desktopMigrations());
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    };
    if (round % 2 == 0) {
      std::thread a(open, 0), b(open, 1);
      a.join();
      b.join();
    } else {
      std::thread a(migrate, 0), b(migrate, 1);
      a.join();
      b.join();
      // Which thread applies which version is left to chance, so the two lists are joined and
      // sorted. A version applied twice would appear twice, and a skipped one would be missing.
      std::vector<std::int64_t> all = applied[0];
      all.insert(all.end(), applied[1].begin(), applied[1].end());
      std::sort(all.begin(), all.end());
      EXPECT_EQ(all, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) << "each version applied once";
    }
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");

    Database db(local.path() / "brinvola-gym.db");
    auto ledger = db.select("SELECT version, success, execution_time FROM " + std::string(kLedgerTable) +
                            " ORDER BY version");
    ASSERT_EQ(ledger.size(), 11u);
    for (std::size_t i = 0; i < ledger.size(); ++i) {
      EXPECT_EQ(ledger[i]["version"], static_cast<std::int64_t>(i + 1));
      EXPECT_EQ(ledger[i]["success"], 1);
      EXPECT_GE(ledger[i]["execution_time"].get<std::int64_t>(), 0);
    }
    // A third open afterwards finds nothing to do and nothing to refuse.
    EXPECT_TRUE(applyMigrations(db, desktopMigrations()).empty());
  }
}

TEST_F(MigrationsTest, FailingScriptRollsBackAndKeepsEarlierMigrations) {
  std::vector<Migration> list(desktopMigrations().begin(), desktopMigrations().end());
  // The first statement is valid and the second is a syntax error, so half_done would exist if the
  // script were not undone as a whole.
  static const std::string bad = "CREATE TABLE half_done (a INTEGER);\nCREATE TABLE broken (;\n";
  list.push_back({12, "broken", bad});
  Database db(dir.path() / "x.db");
  EXPECT_THROW(applyMigrations(db, list), MigrationError);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE name = 'half_done'"), 0);
  // The failed version 12 leaves no ledger row, not even one with success 0. Such a row would make
  // later opens refuse the database, while without it the version simply stays pending.
  EXPECT_EQ(count(db, "SELECT count(*) FROM " + std::string(kLedgerTable)), 11);
  EXPECT_EQ(count(db, "SELECT max(version) FROM " + std::string(kLedgerTable)), 11);
}

TEST_F(MigrationsTest, RerunningAnyScriptChangesNothing) {
  auto db = openFresh();
  // The snapshot covers the schema and the ledger only. This row shows whether a rerun script
  // empties or recreates a table that holds data.
  db->execute("INSERT INTO local_meta (key, value) VALUES ('local_owner_id', 'u1')");
  const auto before = snapshot(*db);
  for (const auto& m : desktopMigrations()) {
    SCOPED_TRACE(m.description);
    // Runs the script past the ledger. Scripts have to tolerate objects that already exist,
    // because a database may hold some of the tables before its first migration.
    db->executeScript(m.sql);
    EXPECT_EQ(snapshot(*db), before);
  }
  EXPECT_EQ(count(*db, "SELECT count(*) FROM local_meta"), 1);
}

TEST_F(MigrationsTest, BookkeepingTablesCarryNoSyncColumns) {
  auto db = openFresh();
  // An unknown table gives an empty set, which would satisfy the checks for absent columns, so the
  // names listed below must match the schema exactly.
  auto columns = [&](const std::string& table) {
    std::set<std::string> names;
    for (auto& r : db->select("SELECT name FROM pragma_table_info(?)", {table})) names.insert(r["name"]);
    return names;
  };
  for (const char* t :
       {"notification_inbox", "local_meta", "notification_backfill_cursor", "sync_rpc_queue", "sync_dead_letters"}) {
    auto c = columns(t);
    EXPECT_FALSE(c.count("pending_sync") || c.count("synced_at") || c.count("deleted_at")) << t;
  }
  // These tables record when a row was synced but have no flag for local changes and no soft
  // delete, so code that expects all three columns cannot be used on them.
  for (const char* t : {"gym_service_appointments", "gym_service_attendees", "gym_service_packs"}) {
    auto c = columns(t);
    EXPECT_TRUE(c.count("synced_at")) << t;
    EXPECT_FALSE(c.count("pending_sync") || c.count("deleted_at")) << t;
  }
  auto sets = columns("exercise_sets");
  EXPECT_FALSE(sets.count("created_at") || sets.count("updated_at"));
}

}  // namespace
}  // namespace gym::db
