// Pending rows, dead letters, the call queue and the undo window over a real
// migrated database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "fixture.hpp"
#include "sync/backend.hpp"
#include "sync/tables.hpp"
#include "sync/undo.hpp"

namespace gym::sync::test {
namespace {

using ::testing::ElementsAre;

TEST(SyncLocalStoreTest, UnknownTablesAreRefusedBeforeAnyWrite) {
  LocalFixture f;
  f.routine("r1", 0, 5);
  // The queue table does exist in the database, so being a real table is not enough to be
  // accepted. The last name carries SQL and must be refused as a name, before it can become part
  // of a statement.
  for (const std::string table : {"gym_service_appointments", "sync_rpc_queue", "routines; DROP TABLE gyms"}) {
    try {
      f.local->markPendingSync(table, "r1");
      // FAIL returns from the test body and throws nothing here, so the catch below cannot swallow
      // it.
      FAIL() << "accepted " << table;
    } catch (const SyncError& e) {
      EXPECT_EQ(e.what(), "Invalid sync table: " + table);
    }
    EXPECT_THROW(f.local->getPendingSync(table), SyncError);
    EXPECT_THROW(f.local->discardFailedRow(table, "r1"), SyncError);
  }
  // One unknown table in a retry list: nothing is deleted.
  f.exec("INSERT INTO sync_dead_letters (table_name, row_id, attempts, dead_at) VALUES ('routines', 'r1', 10, 5)");
  // The valid entry stands first on purpose: a store that deleted entry by entry would have
  // removed it before reaching the unknown table.
  EXPECT_THROW(f.local->retryDeadLetters({{"routines", "r1"}, {"nope", "x"}}), SyncError);
  EXPECT_EQ(f.select("SELECT * FROM sync_dead_letters").size(), 1u);
  // gym_finances is accepted for pending rows elsewhere in these tests, so deleteMirrorRow keeps a
  // narrower list of its own.
  EXPECT_THROW(f.local->deleteMirrorRow("gym_finances", "x"), SyncError);
}

// A limit means the failure counts towards giving the row up; nullopt means it does not count,
// however often it happens.
TEST(SyncLocalStoreTest, AttemptLimitsFollowTheSqlState) {
  struct Case {
    std::string code;
    std::optional<int> limit;
  };
  // Case and surrounding blanks do not matter: '22p02' and ' 42501 ' get the limits of the clean
  // codes. A code that merely starts with 22 is not enough, as '2201' has four characters and gets
  // no limit. 23502 and 23505 differ in the last digits only, yet just the first is counted.
  for (const auto& c : std::vector<Case>{{"22P02", 10},
                                         {"22p02", 10},
                                         {"23502", 10},
                                         {" 42501 ", 5},
                                         {"2201", std::nullopt},
                                         {"23505", std::nullopt},
                                         {"", std::nullopt},
                                         {"PGRST116", std::nullopt}}) {
    auto error = std::make_exception_ptr(pgError(c.code));
    EXPECT_EQ(countedAttemptLimit(error), c.limit) << "code '" << c.code << "'";
  }
  // A network error says nothing about the row itself, so it must not bring the row closer to
  // being given up.
  EXPECT_EQ(countedAttemptLimit(std::make_exception_ptr(backend::networkError("reset"))), std::nullopt);
}

// One table holds two kinds of record: rows still counting failures, with no dead_at, and rows
// given up, with dead_at set. Only the second kind keeps a row out of getPendingSync.
TEST(SyncLocalStoreTest, GivenUpRowsStayPendingButAreNotOffered) {
  LocalFixture f;
  f.routine("r1");
  f.routine("r2");
  for (int i = 0; i < 9; ++i) f.local->markRowAttempt("routines", "r1");
  // The return value is the new total, so nine calls in the loop and this one give 10. Giving the
  // row up afterwards adds no attempt, as the check on dead[0].attempts shows.
  EXPECT_EQ(f.local->markRowAttempt("routines", "r1"), 10);
  f.local->deadLetterRow("routines", "r1", "bad value");
  f.local->markRowAttempt("routines", "r2");  // still counting

  auto pending = f.local->getPendingSync("routines");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], "r2");
  // Both rows count, since a given-up row is still work that exists only on this device.
  EXPECT_EQ(f.local->countUnsyncedLocalRows(), 2);
  auto dead = f.local->getDeadLetteredRows();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].rowId, "r1");
  EXPECT_EQ(dead[0].attempts, 10);
  EXPECT_EQ(dead[0].lastError, "bad value");
  // Exact equality works because the manual clock stands still until a test advances it.
  EXPECT_EQ(dead[0].deadAtMs, f.timers->nowMs());

  // Retry removes only given-up records; the counting one keeps its count.
  f.local->retryDeadLetters({{"routines", "r1"}, {"routines", "r2"}});
  EXPECT_EQ(f.one("SELECT attempts FROM sync_dead_letters WHERE row_id = 'r2'")["attempts"], 1);
  EXPECT_TRUE(f.one("SELECT * FROM sync_dead_letters WHERE row_id = 'r1'").is_null());
  // Deleting the record is all it takes for r1 to be offered again, because its pending flag was
  // never cleared.
  EXPECT_EQ(f.local->getPendingSync("routines").size(), 2u);

  // A new edit starts a fresh count.
  f.local->markPendingSync("routines", "r2");
  // The table is empty because retry already removed the record of r1, and this edit removes the
  // count of 1 that r2 had.
  EXPECT_TRUE(f.select("SELECT * FROM sync_dead_letters").empty());
}

// What discarding does depends on synced_at. A routine that never reached the backend has nothing
// to go back to and is deleted with all below it; a synced one stays and only loses its local
// change.
TEST(SyncLocalStoreTest, DiscardRemovesNeverSyncedTreesAndRevivesSyncedRows) {
  LocalFixture f;
  f.routine("r1");
  f.day("d1", "r1");
  f.exercise("e1", "d1");
  f.exerciseSet("s1", "e1");
  f.exerciseSet("s2", "e1");
  f.routine("other");
  // A counting record on a leaf, three levels below the discarded routine. It must go with its
  // row, or it would be left pointing at nothing.
  f.exec("INSERT INTO sync_dead_letters (table_name, row_id, attempts) VALUES ('exercise_sets', 's1', 3)");
  f.local->discardFailedRow("routines", "r1");
  // The routine 'other' has no children, so these three tables must end up empty, while routines
  // keeps exactly that one row.
  for (const char* table : {"routine_days", "exercises", "exercise_sets"})
    EXPECT_TRUE(f.select(std::string("SELECT id FROM ") + table).empty()) << table;
  EXPECT_EQ(f.select("SELECT id FROM routines").size(), 1u);
  EXPECT_TRUE(f.select("SELECT * FROM sync_dead_letters").empty());

  // Never-synced gym: only the flag goes.
  f.gym("g1", "");
  f.local->discardFailedRow("gyms", "g1");
  EXPECT_EQ(f.one("SELECT pending_sync FROM gyms WHERE id = 'g1'")["pending_sync"], 0);

  // Synced, soft-deleted routine: back to life, not pending.
  f.routine("r9", 1, 100, 200);
  f.local->discardFailedRow("routines", "r9");
  auto r9 = f.one("SELECT pending_sync, deleted_at FROM routines WHERE id = 'r9'");
  EXPECT_EQ(r9["pending_sync"], 0);
  EXPECT_TRUE(r9["deleted_at"].is_null());
}

// The second tree is the control: each table starts with two rows and must end with one. The
// children of r1 are themselves pending and are removed all the same.
TEST(SyncLocalStoreTest, APushedRoutineDeleteTakesItsTreeAlong) {
  LocalFixture f;
  f.routine("r1", 1, 100, 200);
  f.day("d1", "r1");
  f.exercise("e1", "d1");
  f.exerciseSet("s1", "e1");
  f.routine("r2");
  f.day("d2", "r2");
  f.exercise("e2", "d2");
  f.exerciseSet("s2", "e2");
  f.local->hardDeleteRow("routines", "r1");
  for (const char* table : {"routines", "routine_days", "exercises", "exercise_sets"})
    EXPECT_EQ(f.select(std::string("SELECT id FROM ") + table).size(), 1u) << table;
  // A count of one would also hold if the wrong tree had gone, so the id of the survivor is
  // checked too.
  EXPECT_EQ(f.one("SELECT id FROM exercise_sets")["id"], "s2");

  // Other tables lose only the row itself.
  f.gym("g1", "");
  f.local->hardDeleteRow("gyms", "g1");
  EXPECT_TRUE(f.select("SELECT id FROM gyms WHERE id = 'g1'").empty());
}

// countUnsyncedLocalRows looks at pending rows alone; countUnsyncedChanges adds the queued calls.
// One call and one finance row therefore give 1 and 2.
TEST(SyncLocalStoreTest, CountsIncludeQueuedCallsOnlyForTheSignOutCount) {
  LocalFixture f;
  EXPECT_EQ(f.local->countUnsyncedLocalRows(), 0);
  EXPECT_EQ(f.local->countUnsyncedChanges(), 0);
  f.local->enqueueRpc("register_dues_payment", {{"p_billing_id", "b1"}});
  EXPECT_EQ(f.local->countUnsyncedLocalRows(), 0);
  EXPECT_EQ(f.local->countUnsyncedChanges(), 1);
  f.finance("t1");
  EXPECT_EQ(f.local->countUnsyncedChanges(), 2);
  // With a table gone, the total cannot be known. The answer must be nullopt and not a smaller
  // number, which a caller could take for nothing left to lose.
  f.exec("DROP TABLE gym_finances");
  EXPECT_EQ(f.local->countUnsyncedLocalRows(), std::nullopt);
  EXPECT_EQ(f.local->countUnsyncedChanges(), std::nullopt);
}

// The first three calls get the same time, since the clock does not move between them, so time
// alone cannot order them and insertion has to break the tie. The fourth is inserted last but
// stamped 5000 ms earlier, which puts it in front.
TEST(SyncLocalStoreTest, QueueKeepsInsertionOrderWithinOneMillisecond) {
  LocalFixture f;
  auto a = f.local->enqueueRpc("update_routine_with_days", {{"p_n", 1}});
  auto b = f.local->enqueueRpc("update_routine_with_days", {{"p_n", 2}});
  auto c = f.local->enqueueRpc("update_routine_with_days", {{"p_n", 3}});
  f.timers->advance(-5000);  // a call queued "earlier" by the clock goes first
  auto d = f.local->enqueueRpc("cancel_staff_invite", json::object());
  std::vector<std::string> ids;
  for (const auto& call : f.local->getQueuedRpcs()) ids.push_back(call.id);
  EXPECT_THAT(ids, ElementsAre(d, a, b, c));
}

TEST(SyncLocalStoreTest, QueueReadsBrokenArgumentsAsEmptyAndCountsAttempts) {
  LocalFixture f;
  // Three ways to be unusable: valid JSON that is null, text that does not parse, and valid JSON
  // that is an array. Each must read as an empty object, so one bad row does not stop the rest of
  // the queue from being read.
  f.exec(
      "INSERT INTO sync_rpc_queue (id, fn, args, enqueued_at) VALUES ('n', 'f', 'null', 1), ('b', 'f', '{oops', 2),"
      " ('a', 'f', '[1]', 3)");
  for (const auto& call : f.local->getQueuedRpcs()) EXPECT_EQ(call.args, json::object()) << call.id;
  // The stored time is in milliseconds: 1 becomes .001 of the first second of 1970.
  EXPECT_EQ(f.local->getQueuedRpcs().front().enqueuedAt, "1970-01-01T00:00:00.001Z");
  EXPECT_EQ(f.local->markRpcAttempt("n"), 1);
  EXPECT_EQ(f.local->markRpcAttempt("n"), 2);
  // An unknown id gives 0, which no real attempt can return, since the first one already gives 1.
  EXPECT_EQ(f.local->markRpcAttempt("missing"), 0);
  f.local->deadLetterRpc("n", "boom");
  // A call that was given up no longer counts as queued, which leaves two of the three.
  EXPECT_EQ(f.local->countQueuedRpcs(), 2);
}

// Each test answers true only when the queue was read and held nothing of its kind. A caller may
// act on true, so a failed read has to look like a queue with work in it.
TEST(SyncLocalStoreTest, EmptinessTestsFailClosed) {
  LocalFixture f;
  EXPECT_TRUE(f.local->isRpcQueueConfirmedEmpty());
  auto dues = f.local->enqueueRpc("register_dues_payment", json::object());
  f.local->enqueueRpc("update_routine_with_days", json::object());
  EXPECT_FALSE(f.local->isDuesRpcQueueConfirmedEmpty());
  // Neither queued call is about services: one is a dues payment and the other belongs to neither
  // group, so it blocks only the test on the whole queue.
  EXPECT_TRUE(f.local->isServicesRpcQueueConfirmedEmpty());
  f.local->deadLetterRpc(dues, "gone");
  EXPECT_TRUE(f.local->isDuesRpcQueueConfirmedEmpty());
  f.local->enqueueRpc("sell_service_pack", json::object());
  EXPECT_FALSE(f.local->isServicesRpcQueueConfirmedEmpty());
  EXPECT_FALSE(f.local->isRpcQueueConfirmedEmpty());

  f.exec("DROP TABLE sync_rpc_queue");
  EXPECT_FALSE(f.local->isRpcQueueConfirmedEmpty());
  EXPECT_FALSE(f.local->isDuesRpcQueueConfirmedEmpty());
  EXPECT_FALSE(f.local->isServicesRpcQueueConfirmedEmpty());
  // The same failed read gives an empty list here, so an empty list is no proof of an empty queue;
  // use the confirmed tests for that.
  EXPECT_TRUE(f.local->getQueuedRpcs().empty());
}

// A row that mirrors a queued call (the payment under the call's key, the plan
// a first payment sets up) is the call's while it is pending: pushed as a plain
// row it would make the backend take the call for done, or be undone by it.
TEST(SyncLocalStoreTest, RowsThatMirrorAPendingCallAreNotOfferedForPush) {
  LocalFixture f;
  f.finance("paid");         // an edited queued payment
  f.finance("first", 1, 5);  // a deleted first payment
  f.finance("given-up");     // its call was set aside
  f.finance("manual");       // nobody's call
  f.exec(
      "INSERT INTO gym_member_billing (id, gym_id, profile_id, amount, period, cycle_start, created_at, updated_at, "
      "pending_sync) VALUES ('plan-new', 'g1', 'p1', 30, 'monthly', '2024-01-01', 1, 1, 1), "
      "('plan-old', 'g1', 'p2', 30, 'monthly', '2024-01-01', 1, 1, 1)");
  // The key ties this call to the finance row 'paid'. The plan it names existed before the call,
  // so 'plan-old' stays an ordinary pending row.
  const auto pay = f.local->enqueueRpc("register_dues_payment",
                                       {{"p_billing_id", "plan-old"}, {"p_idempotency_key", "paid"}});
  // This call creates the plan as well as the payment, so it claims two rows: 'plan-new' by its
  // billing id and 'first' by its key.
  const auto first = f.local->enqueueRpc("create_dues_plan_with_first_payment",
                                         {{"p_billing_id", "plan-new"}, {"p_idempotency_key", "first"}});
  const auto dead = f.local->enqueueRpc("register_dues_payment", {{"p_idempotency_key", "given-up"}});
  f.local->deadLetterRpc(dead, "gone");
  // Calls of other procedures, or arguments that are not JSON, mirror nothing.
  f.local->enqueueRpc("register_service_payment", {{"p_idempotency_key", "manual"}});
  // This row stays queued through every check below, so one unreadable call must neither break the
  // lookup nor hide the others.
  f.exec(
      "INSERT INTO sync_rpc_queue (id, fn, args, enqueued_at) VALUES ('broken', 'register_dues_payment', '{oops', 9)");

  auto ids = [&](const std::string& table) {
    std::vector<std::string> out;
    for (const auto& r : f.local->getPendingSync(table)) out.push_back(r["id"]);
    // Sorted because this test is about which rows are offered, not their order.
    std::sort(out.begin(), out.end());
    return out;
  };
  f.timers->advance(60'000);  // past the undo window of the deletion
  EXPECT_THAT(ids("gym_finances"), ElementsAre("given-up", "manual"));
  EXPECT_THAT(ids("gym_member_billing"), ElementsAre("plan-old"));
  // Table and id must match together: 'first' is the key of a payment, not the id of a plan, and
  // 'paid' means nothing among routines.
  const std::vector<std::tuple<std::string, std::string, bool>> mirrors = {
      {"gym_finances", "paid", true},           {"gym_finances", "first", true},
      {"gym_finances", "given-up", false},      {"gym_finances", "manual", false},
      {"gym_member_billing", "plan-new", true}, {"gym_member_billing", "plan-old", false},
      {"gym_member_billing", "first", false},   {"routines", "paid", false},
  };
  for (const auto& [table, id, mirrored] : mirrors)
    EXPECT_EQ(f.local->mirrorsQueuedCall(table, id), mirrored) << table << " " << id;

  // Once the calls have been replayed the rows are the desk's again.
  f.local->removeQueuedRpc(pay);
  f.local->removeQueuedRpc(first);
  // 'first' is offered although it is deleted, because the deletion itself has still to be pushed.
  EXPECT_THAT(ids("gym_finances"), ElementsAre("first", "given-up", "manual", "paid"));
  EXPECT_THAT(ids("gym_member_billing"), ElementsAre("plan-new", "plan-old"));
  EXPECT_FALSE(f.local->mirrorsQueuedCall("gym_member_billing", "plan-new"));
}

TEST(SyncLocalStoreTest, ClearAfterPushOnlyWhenTheRowIsUnchanged) {
  LocalFixture f;
  f.finance("t1");
  f.finance("t2");
  // These copies stand for what was sent to the backend. The calls below take rows[0] as t1 and
  // rows[1] as t2.
  auto rows = f.local->getPendingSync("gym_finances");
  ASSERT_EQ(rows.size(), 2u);
  // Plays an edit made while the push was under way. Only the amount changes, from 10 to 99, so
  // the store has to compare contents; the pending flag is 1 before and after.
  f.exec("UPDATE gym_finances SET amount = 99 WHERE id = 't2'");
  EXPECT_TRUE(f.local->clearPendingSyncIfUnchanged("gym_finances", "t1", rows[0]));
  // Clearing the flag here would lose the edit, as the backend holds the old amount. The row stays
  // pending and goes out with a later push.
  EXPECT_FALSE(f.local->clearPendingSyncIfUnchanged("gym_finances", "t2", rows[1]));
  auto t1 = f.one("SELECT pending_sync, synced_at FROM gym_finances WHERE id = 't1'");
  EXPECT_EQ(t1["pending_sync"], 0);
  // synced_at is kept in whole seconds, so the clock's milliseconds are divided and the rest
  // dropped.
  EXPECT_EQ(t1["synced_at"], f.timers->nowMs() / 1000);
  EXPECT_EQ(f.one("SELECT pending_sync FROM gym_finances WHERE id = 't2'")["pending_sync"], 1);
}

TEST(UndoWindowTest, WindowBoundaries) {
  const std::int64_t t = 1'700'000'000;  // deletion second
  struct Case {
    json deletedAt;
    std::int64_t nowMs;
    bool within;
  };
  // The window is 8000 ms with its end excluded. Zero and negative times are refused as values,
  // not as too old: -5 s seen at -1 ms is only 4999 ms back. A number held as text is not
  // converted, so it is refused even at the very moment of deletion.
  for (const auto& c : std::vector<Case>{{t, t * 1000 + 7999, true},
                                         {t, t * 1000 + 8000, false},
                                         {0, 1, false},
                                         {-5, -1, false},
                                         {nullptr, 0, false},
                                         {"1700000000", t * 1000, false}}) {
    EXPECT_EQ(deletedWithinUndoWindow(c.deletedAt, c.nowMs), c.within) << c.deletedAt << " at " << c.nowMs;
  }
  // A deletion at .900 is truncated: undoable until exactly +8.000 from the whole second.
  EXPECT_TRUE(isWithinUndoWindow(t * 1000 + 900, t * 1000 + 7999));
  // Counted from .900 only 7100 ms have passed, yet the window is closed, because it runs from the
  // second that gets stored.
  EXPECT_FALSE(isWithinUndoWindow(t * 1000 + 900, t * 1000 + 8000));
  EXPECT_FALSE(isWithinUndoWindow(std::nullopt, 0));
}

TEST(UndoWindowTest, OnlyUndoTablesHoldBackRecentDeletes) {
  LocalFixture f;
  const std::int64_t nowSec = f.timers->nowMs() / 1000;
  // Three seconds back is inside the window and nine is outside, whatever part of a second the
  // clock holds, since that adds less than one second to either.
  f.routine("recent", 1, 5, nowSec - 3);
  f.routine("old", 1, 5, nowSec - 9);
  f.routine("edit");
  f.day("d1", "edit");
  f.exec("UPDATE routine_days SET deleted_at = ? WHERE id = 'd1'", {nowSec});
  std::vector<std::string> ids;
  for (const auto& r : f.local->getPendingSync("routines")) ids.push_back(r["id"]);
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("old", "edit"));
  // This day was deleted in the current second and is still offered: its table has no undo, so
  // there is nothing to wait for.
  EXPECT_EQ(f.local->getPendingSync("routine_days").size(), 1u);
  // The four are 'recent', 'old', 'edit' and the day d1.
  EXPECT_EQ(f.local->countUnsyncedLocalRows(), 4);  // the held-back one still counts
}

}  // namespace
}  // namespace gym::sync::test
