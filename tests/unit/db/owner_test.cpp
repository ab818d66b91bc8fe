// Local data owner guard: kept / adopted / wiped, coalescing of runs for one
// user, failed wipes, and what the wipe leaves alone.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/bootstrap.hpp"
#include "db/owner.hpp"
#include "support/temp_dir.hpp"

namespace gym::db {

// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of the
// enum. Inside the unnamed namespace it would not be found, and failures would print a raw value.
void PrintTo(LocalOwnerOutcome o, std::ostream* os) { *os << toString(o); }

namespace {

namespace asio = boost::asio;

// Both fields are empty until the call has finished; then exactly one of them is set.
struct Result {
  std::optional<LocalOwnerOutcome> outcome;
  std::exception_ptr error;
};

class OwnerGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto plugin = std::make_shared<SqlPlugin>(dir.path());
    plugin->addMigrations(kLocalDatabaseUrl, desktopMigrations());
    provider = std::make_shared<DatabaseProvider>(plugin);
    // Besides the tables, this leaves the backfill marker that the last test expects to survive a
    // wipe.
    ASSERT_TRUE(Bootstrap(provider).initializeDatabase());
    guard = std::make_unique<OwnerGuard>(io.get_executor(), provider);
  }
  Database& db() { return provider->getDatabase(); }

  // Starts a guard call now; its result is filled in once the loop runs.
  std::shared_ptr<Result> start(const std::string& user, bool interactive) {
    // The completion handler holds its own reference, so the result stays valid whenever the loop
    // gets to it.
    auto result = std::make_shared<Result>();
    asio::co_spawn(io, guard->ensureLocalDataOwner(user, interactive),
                   [result](std::exception_ptr e, LocalOwnerOutcome o) {
                     if (e)
                       result->error = e;
                     else
                       result->outcome = o;
                   });
    return result;
  }
  LocalOwnerOutcome ensure(const std::string& user, bool interactive) {
    auto r = start(user, interactive);
    // run() returns once no work is left and leaves the context stopped. Without restart() the
    // next run() would return at once and its result would stay empty.
    io.run();
    io.restart();
    if (r->error) std::rethrow_exception(r->error);
    return *r->outcome;
  }
  // One unsynced row, one queued call and one private note: data that a wipe must remove even
  // though it may exist nowhere else.
  void seed() {
    db().execute(
        "INSERT INTO gym_finances (id, gym_id, category_id, amount, recorded_by, transaction_date, created_at,"
        " pending_sync) VALUES ('f1', 'g', 'c', 5, 'u', '2025-01-01', 0, 1)");
    db().execute(
        "INSERT INTO sync_rpc_queue (id, fn, args, enqueued_at) VALUES ('q1', 'register_dues_payment', '{}', 0)");
    db().execute(
        "INSERT INTO gym_service_patient_notes (id, gym_id, patient_id, author_id, body, created_at, updated_at)"
        " VALUES ('n1', 'g', 'p', 'a', 'private', 0, 0)");
  }
  std::int64_t rows(const std::string& table) {
    return db().select("SELECT count(*) AS n FROM " + table)[0]["n"].get<std::int64_t>();
  }
  std::optional<std::string> owner() { return getLocalOwnerId(db()); }

  // Members are destroyed in reverse order, so the guard and the provider go before the
  // io_context, and the directory goes last, when the database is no longer in use.
  gym::test::TempDir dir;
  asio::io_context io;
  std::shared_ptr<DatabaseProvider> provider;
  std::unique_ptr<OwnerGuard> guard;
};

TEST_F(OwnerGuardTest, OutcomesByOwnerAndCallKind) {
  struct Case {
    const char* name;
    std::optional<std::string> owner;
    bool interactive;
    LocalOwnerOutcome outcome;
    bool dataKept;
  };
  // A matching owner keeps the data for both kinds of call, and a different owner loses it for
  // both. The kind matters only when no owner is stored: a silent restore adopts the data, a
  // sign-in wipes it.
  const std::vector<Case> cases = {
      {"same user, restore", "u1", false, LocalOwnerOutcome::Kept, true},
      {"same user, sign-in", "u1", true, LocalOwnerOutcome::Kept, true},
      {"no owner, restore", std::nullopt, false, LocalOwnerOutcome::Adopted, true},
      {"no owner, sign-in", std::nullopt, true, LocalOwnerOutcome::Wiped, false},
      {"other user, restore", "u2", false, LocalOwnerOutcome::Wiped, false},
      {"other user, sign-in", "u2", true, LocalOwnerOutcome::Wiped, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the owner as well as the rows, so the cases without an owner do not inherit u1 from
    // the case before.
    wipeLocalData(db());
    seed();
    if (c.owner) setLocalOwnerId(db(), *c.owner);
    EXPECT_EQ(ensure("u1", c.interactive), c.outcome);
    EXPECT_EQ(owner(), "u1");
    const std::int64_t expected = c.dataKept ? 1 : 0;
    EXPECT_EQ(rows("gym_finances"), expected) << "unsynced rows";
    EXPECT_EQ(rows("sync_rpc_queue"), expected);
    EXPECT_EQ(rows("gym_service_patient_notes"), expected);
  }
}

TEST_F(OwnerGuardTest, RestoreRacingASignInOfTheSameUser) {
  seed();
  auto restore = start("u1", false);
  auto signIn = start("u1", true);
  io.run();
  ASSERT_FALSE(restore->error);
  ASSERT_FALSE(signIn->error);
  EXPECT_EQ(restore->outcome, LocalOwnerOutcome::Adopted);
  // Started after the restore had settled, this sign-in would find u1 as owner and return Kept.
  // Because the two overlap, it must neither join the silent run nor accept the ownership that run
  // has just written.
  EXPECT_EQ(signIn->outcome, LocalOwnerOutcome::Wiped) << "a sign-in never inherits adopted data";
  EXPECT_EQ(owner(), "u1");
  EXPECT_EQ(rows("gym_finances"), 0);
}

TEST_F(OwnerGuardTest, ConcurrentCallsShareOneRun) {
  // Two silent restores: one run, one outcome (a second run would say "kept").
  auto a = start("u1", false);
  auto b = start("u1", false);
  io.run();
  io.restart();
  EXPECT_EQ(a->outcome, LocalOwnerOutcome::Adopted);
  EXPECT_EQ(b->outcome, LocalOwnerOutcome::Adopted);

  // A silent call joins an interactive run in flight.
  wipeLocalData(db());
  // The wipe above removed the owner, so this sign-in takes the path that wipes. The silent call
  // after it reports Wiped too, while a run of its own would find u1 as owner and say Kept.
  auto c = start("u1", true);
  auto d = start("u1", false);
  io.run();
  io.restart();
  EXPECT_EQ(c->outcome, LocalOwnerOutcome::Wiped);
  EXPECT_EQ(d->outcome, LocalOwnerOutcome::Wiped);

  // Once settled, the next call runs afresh.
  EXPECT_EQ(ensure("u1", false), LocalOwnerOutcome::Kept);
}

TEST_F(OwnerGuardTest, FailedWipeRefusesWithLocalDataNotReady) {
  seed();
  setLocalOwnerId(db(), "u2");
  // The missing table makes the wipe fail at that point, and the table name has to reach the error
  // detail.
  db().executeScript("DROP TABLE gym_member_billing");
  try {
    ensure("u1", true);
    FAIL() << "expected LocalDataNotReadyError";
  } catch (const LocalDataNotReadyError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::LocalDataNotReady);
    EXPECT_STREQ(e.what(), "local data not ready for this user");
    EXPECT_NE(e.detailMessage().find("gym_member_billing"), std::string::npos) << e.detailMessage();
    EXPECT_TRUE(e.detail());
  }
  // Rows already deleted are not brought back when another table fails, so a failed wipe never
  // restores the previous user's data.
  EXPECT_EQ(rows("gym_finances"), 0) << "the tables the wipe reached stay empty";
  EXPECT_EQ(rows("gym_service_patient_notes"), 0);
  EXPECT_FALSE(owner().has_value()) << "the owner is not written, so the next attempt wipes again";
}

TEST_F(OwnerGuardTest, UnreadableOwnerWipes) {
  seed();
  // Without this table the owner cannot be read. That must count as a stranger's data and not as
  // no owner, since a silent restore would otherwise adopt the rows.
  db().executeScript("DROP TABLE local_meta");
  EXPECT_THROW(ensure("u1", false), LocalDataNotReadyError) << "the wipe cannot reach local_meta either";
  EXPECT_EQ(rows("gym_finances"), 0);
}

// The wipe is called directly, so the loop is not needed. The final count of 32 is made up of the
// 30 migrated tables, the ledger and local_backfills.
TEST_F(OwnerGuardTest, WipeKeepsBackfillMarkerAndLedger) {
  seed();
  setLocalOwnerId(db(), "u1");
  const auto ledgerRows = rows(std::string(kLedgerTable));
  ASSERT_EQ(rows("local_backfills"), 1);
  guard->wipeLocalData();
  EXPECT_EQ(rows("local_backfills"), 1);
  EXPECT_EQ(rows(std::string(kLedgerTable)), ledgerRows);
  for (const char* table : kWipeTables) EXPECT_EQ(rows(table), 0) << table;
  EXPECT_FALSE(owner().has_value());
  // Emptied, never dropped.
  EXPECT_EQ(db().select(
                "SELECT count(*) AS n FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")[0]["n"],
            32);
}

}  // namespace
}  // namespace gym::db
