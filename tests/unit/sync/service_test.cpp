// Replay of queued calls, push of pending rows and the failure list, through
// the desktop facade with a scripted backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "fixture.hpp"
#include "sync/push_tables.hpp"
#include "sync/service.hpp"
#include "sync/store.hpp"
#include "sync/tables.hpp"

namespace gym::sync::test {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

// Binds a real service and store to a local database, a scripted backend and hand-moved timers,
// all on one io loop. Nothing asynchronous moves until a test drains that loop. The base supplies
// io, local and timers, and bases are built before members, so the backend initializer can already
// use io.
struct ServiceFixture : LocalFixture {
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>(io.get_executor());
  std::shared_ptr<ManualConnectivity> net = std::make_shared<ManualConnectivity>(true);
  std::shared_ptr<SyncService> service;
  std::shared_ptr<SyncStore> store;
  // Holds the last snapshot the store handed out; each publish overwrites the one before, so a
  // test sees the end state of a step and not the states in between.
  json published;

  ServiceFixture() {
    SyncService::Options o;
    o.executor = io.get_executor();
    o.local = local;
    o.backend = backend;
    o.connectivity = net;
    o.timers = timers;
    service = SyncService::create(o);
    // The callback writes through this, so a fixture has to stay where it was built; copying or
    // moving it would leave the store publishing into the old object.
    store = SyncStore::create(service, [this](const json& s) { published = s; });
  }
  void run() { drainLoop(io); }
  // Runs one sync to its end. The detached token drops an exception that leaves the coroutine, so
  // tests judge a cycle by database rows, backend calls and the published state. co_spawn keeps
  // the lambda, and with it the captured service pointer, alive until the coroutine finishes.
  void cycle() {
    asio::co_spawn(
        io, [s = service]() -> asio::awaitable<void> { co_await s->sync(); }, asio::detached);
    run();
  }
  // Yields JSON null when the row is gone, which is how the tests tell an accepted call, removed
  // from the queue, from one set aside, which keeps its row.
  json rpcRow(const std::string& id) { return one("SELECT * FROM sync_rpc_queue WHERE id = ?", {id}); }
};

// Follows one failing call at the head of the queue through two cycles: first it blocks the calls
// behind it, then it reaches the limit and lets them pass.
TEST(SyncReplayTest, FirstReplayDefersThenTheSecondCountsAndHolds) {
  ServiceFixture f;
  auto a = f.local->enqueueRpc("update_routine_with_days", {{"p_routine_id", "r1"}});
  auto b = f.local->enqueueRpc("assign_template_to_client", json::object());
  auto c = f.local->enqueueRpc("cancel_staff_invite", json::object());
  f.backend->onRpc = [](const std::string& fn, const json&) {
    if (fn == "update_routine_with_days") throw backend::networkError("connection refused");
  };
  f.cycle();
  // The failing call is sent twice within one cycle but counted once: the first network failure is
  // only deferred and the second raises retry_count from 0 to 1. The two calls queued behind it
  // are not sent at all, because replay keeps queue order.
  EXPECT_THAT(f.backend->names("rpc"), ElementsAre("update_routine_with_days", "update_routine_with_days"));
  EXPECT_EQ(f.rpcRow(a)["retry_count"], 1);
  EXPECT_EQ(f.service->rpcQueueStatus().lastFailedFn, "update_routine_with_days");
  EXPECT_EQ(f.published["failedAction"], "update_routine_with_days");
  // All three calls still wait: the failed one and the two held behind it.
  EXPECT_EQ(f.published["pendingActions"], 3);

  // At the fifth counted failure the call is set aside and the replay goes on.
  f.exec("UPDATE sync_rpc_queue SET retry_count = 4 WHERE id = ?", {a});
  std::vector<std::string> deadEvents;
  auto unsubscribe = f.service->subscribeRpcDeadLetter(
      [&](const QueuedRpc& call, std::exception_ptr) { deadEvents.push_back(call.id); });
  f.backend->calls.clear();
  f.cycle();
  // Again two sends and one count, 4 + 1 = 5, which sets the call aside. Only then do the two held
  // calls go out, in the order they were queued.
  EXPECT_THAT(f.backend->names("rpc"), ElementsAre("update_routine_with_days", "update_routine_with_days",
                                                   "assign_template_to_client", "cancel_staff_invite"));
  EXPECT_EQ(f.rpcRow(a)["status"], "dead");
  EXPECT_EQ(f.rpcRow(a)["last_error"], "fetch failed: connection refused");
  // Accepted calls are deleted from the queue, while the dead call keeps its row with its status
  // and last error.
  EXPECT_TRUE(f.rpcRow(b).is_null());
  EXPECT_TRUE(f.rpcRow(c).is_null());
  EXPECT_THAT(deadEvents, ElementsAre(a));
  // Once the call is given up it no longer counts as the current failure, so its name moves from
  // failedAction to resyncedAction. The pending count drops to 0 although the dead row is still in
  // the table.
  EXPECT_EQ(f.published["resyncedAction"], "update_routine_with_days");
  EXPECT_TRUE(f.published["failedAction"].is_null());
  EXPECT_EQ(f.published["pendingActions"], 0);
  unsubscribe();
}

// The queued-call status belongs to a session: sign-out forgets the last
// failure and the next session counts its own (here: emptied) queue.
TEST(SyncReplayTest, QueuedCallStatusDoesNotOutliveTheSession) {
  ServiceFixture f;
  f.local->enqueueRpc("update_routine_with_days", {{"p_routine_id", "r1"}});
  f.backend->onRpc = [](const std::string&, const json&) { throw backend::networkError("connection refused"); };
  f.cycle();
  ASSERT_EQ(f.published["failedAction"], "update_routine_with_days");

  // The published state changes within this call; no loop run follows before the checks. The
  // queued row has not been wiped yet, hence the count of 1.
  f.store->resetForSignOut();
  EXPECT_TRUE(f.published["failedAction"].is_null());
  EXPECT_EQ(f.published["pendingActions"], 1) << "the queue is counted again, not forgotten";

  // The sign-out wipe empties the queue; the next session starts from it.
  f.exec("DELETE FROM sync_rpc_queue");
  // The store and the service are the same objects as before sign-out, so a failure name kept in
  // either of them would show up again here.
  f.service->initialize();
  f.run();
  EXPECT_TRUE(f.published["failedAction"].is_null());
  EXPECT_EQ(f.published["pendingActions"], 0);
  f.service->stop();
}

// A replay held up by the backend while the user signs out: sign-out cuts it
// off, and its late answer (after the wipe) reports nothing to anyone.
TEST(SyncReplayTest, ReplayCutOffBySignOutReportsNothingAfterTheWipe) {
  ServiceFixture f;
  f.local->enqueueRpc("update_routine_with_days", {{"p_routine_id", "r1"}});
  // The rpc is logged and then waits on this signal, so the replay is stuck in mid-call until the
  // test sets it further down.
  f.backend->holdRpc = std::make_shared<Signal>(f.io.get_executor());
  f.backend->onRpc = [](const std::string&, const json&) { throw backend::networkError("connection reset"); };
  f.service->initialize();
  f.run();
  ASSERT_EQ(f.backend->names("rpc").size(), 1u);

  // Shared with the coroutine so that the flag outlives this scope if an assertion leaves the test
  // while the drain is still suspended.
  auto signedOut = std::make_shared<bool>(false);
  asio::co_spawn(
      f.io,
      [s = f.service, signedOut]() -> asio::awaitable<void> {
        co_await s->stopAndDrain();
        *signedOut = true;
      },
      asio::detached);
  // The drain has to finish within these 3 s of manual time even though the rpc is still held, so
  // it cannot depend on the backend ever answering. The callback runs the loop so that coroutines
  // woken by a timer get to proceed.
  f.timers->advance(3000, [&f] { f.run(); });
  ASSERT_TRUE(*signedOut);
  f.store->resetForSignOut();
  f.exec("DELETE FROM sync_rpc_queue");

  // Released only after the reset and the wipe: the network error now reaches a replay whose
  // session is over and whose queue row no longer exists.
  f.backend->holdRpc->set();
  f.run();
  // Still one send. In a live cycle a first network error is followed by a second attempt, so a
  // count of 2 would mean the cut replay had carried on.
  EXPECT_EQ(f.backend->names("rpc").size(), 1u);
  const auto state = f.service->engine().getState();
  EXPECT_FALSE(state.isSyncing);
  EXPECT_FALSE(state.lastSyncAtMs.has_value()) << "a cut cycle is never reported as synced";
  EXPECT_FALSE(state.lastError.has_value());
  EXPECT_FALSE(f.service->rpcQueueStatus().lastFailedFn.has_value());
  EXPECT_TRUE(f.published["failedAction"].is_null());
}

// A failure entry is the user's only notice of a change the backend did not
// take: sign-out counts it with the queued calls and the unsynced rows.
TEST(SyncReplayTest, SignOutCountsFailureEntriesWithCallsAndRows) {
  ServiceFixture f;
  EXPECT_EQ(f.service->countSignOutChanges(), 0);
  f.service->failures().recordFailure("gym_member_billing", {{"id", "plan-1"}}, std::string("rejected"));
  f.local->enqueueRpc("register_dues_payment", {{"p_billing_id", "plan-2"}});
  // The local count sees the queued call but not the failure list. The service adds the list's one
  // entry: 1 + 1 = 2. The two name different plans, so neither stands in for the other.
  EXPECT_EQ(f.local->countUnsyncedChanges(), 1);
  EXPECT_EQ(f.service->countSignOutChanges(), 2);
}

// Covers two ways for a call to be set aside, by reaching the failure limit and by an error its
// procedure declares final, and checks that each runs its own rollback once.
TEST(SyncReplayTest, DeadDuesPaymentRunsTheDuesRollbackAndRefusedServiceCallsParkOnce) {
  ServiceFixture f;
  std::vector<std::string> rollbacks;
  f.service->registerProcedure(
      "register_dues_payment", {[&](const QueuedRpc& call, std::exception_ptr e, const RollbackOps& ops) {
        rollbacks.push_back("dues:" + call.id);
        // The finance row has the payment's idempotency key as its id, so the rollback can find
        // the local row from the queued arguments alone.
        ops.hardDeleteRow("gym_finances", call.args.value("p_idempotency_key", ""));
        ops.recordFailure("gym_member_billing", {{"id", call.args.value("p_billing_id", "")}}, e);
      }});
  f.service->registerProcedure("create_service_appointment",
                               {[&](const QueuedRpc& call, std::exception_ptr, const RollbackOps&) {
                                  // The second handler decides which errors are final. A P0001
                                  // refusal sets this call aside at its first failure, without
                                  // working through the retry limit.
                                  rollbacks.push_back("services:" + call.id);
                                },
                                [](std::exception_ptr e) { return sqlStateOf(e) == "P0001"; }});
  int events = 0;
  auto unsubscribe = f.service->subscribeRpcDeadLetter([&](const QueuedRpc&, std::exception_ptr) { ++events; });

  f.finance("pay-1", 0);
  auto dues = f.local->enqueueRpc("register_dues_payment",
                                  {{"p_idempotency_key", "pay-1"}, {"p_billing_id", "plan-1"}});
  // One counted failure short of the limit. The dues procedure has no handler for final errors, so
  // it takes the fifth failure, 4 + 1, to set the call aside.
  f.exec("UPDATE sync_rpc_queue SET retry_count = 4 WHERE id = ?", {dues});
  auto appointment = f.local->enqueueRpc("create_service_appointment", json::object());
  f.backend->onRpc = [](const std::string& fn, const json&) {
    if (fn == "register_dues_payment") throw pgError("42501", "not allowed");
    if (fn == "create_service_appointment") throw pgError("P0001", "slot_taken");
  };
  f.cycle();
  EXPECT_TRUE(f.one("SELECT id FROM gym_finances WHERE id = 'pay-1'").is_null());
  auto failures = f.service->failures().getFailures();
  // Two calls died but there is one entry: the dues rollback records a failure itself, the
  // services rollback does not.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].table, "gym_member_billing");
  EXPECT_EQ(failures[0].rowId, "plan-1");
  EXPECT_EQ(f.one("SELECT status FROM sync_rpc_queue WHERE id = ?", {appointment})["status"], "dead");
  // Rollbacks follow queue order, and each procedure's handler ran once, for its own call.
  EXPECT_THAT(rollbacks, ElementsAre("dues:" + dues, "services:" + appointment));
  // Listeners hear of both dead calls, whichever way they died and whatever their rollbacks did.
  EXPECT_EQ(events, 2);
  unsubscribe();
}

// The entry that the rollback of a given-up call records names a row that is
// not pending, so the pushes that follow must not take it for a resolved push
// failure; and discarding it drops only the entry, never the row's own edit.
TEST(SyncReplayTest, EntryOfAGivenUpCallStaysUntilDiscardedAndDiscardKeepsTheRow) {
  ServiceFixture f;
  f.service->registerProcedure(
      "register_dues_payment", {[](const QueuedRpc& call, std::exception_ptr e, const RollbackOps& ops) {
        ops.recordFailure("gym_member_billing", {{"id", call.args.value("p_billing_id", "")}}, e);
      }});
  // The plan is stored as already synced, with pending_sync 0. That is the state in which a push
  // failure would count as resolved, so the entry can survive only because of where it came from.
  f.exec(
      "INSERT INTO gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start, status, "
      "created_at, updated_at, synced_at, pending_sync) VALUES ('plan-1', 'g1', 'p1', 30, 'EUR', 'monthly', "
      "'2024-01-05', 'active', 1, 1, 1, 0)");
  auto dues = f.local->enqueueRpc("register_dues_payment",
                                  {{"p_idempotency_key", "pay-1"}, {"p_billing_id", "plan-1"}});
  f.exec("UPDATE sync_rpc_queue SET retry_count = 4 WHERE id = ?", {dues});
  f.backend->onRpc = [](const std::string&, const json&) { throw pgError("P0001", "dues_plan_paused"); };
  f.cycle();
  ASSERT_EQ(f.rpcRow(dues)["status"], "dead");

  // A push failure of a row that is no longer pending goes at the next push; the given-up call's entry stays.
  f.service->failures().recordFailure("gym_member_billing", {{"id", "plan-2"}}, std::string("rejected"));
  // Two cycles, so the entry has to outlast more than one push. The plan-2 entry has no pending
  // row behind it and is retracted, which leaves plan-1 as the single survivor.
  f.cycle();
  f.cycle();
  auto failures = f.service->failures().getFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rowId, "plan-1");
  EXPECT_EQ(failures[0].message, "dues_plan_paused");
  ASSERT_EQ(f.published["issueRows"].size(), 1u);
  EXPECT_EQ(f.published["issueRows"][0]["table"], "gym_member_billing");
  EXPECT_EQ(f.published["pill"]["state"], "attention");

  // The plan is edited meanwhile; discarding the entry keeps that edit, which the next push sends.
  f.exec("UPDATE gym_member_billing SET status = 'paused', pending_sync = 1 WHERE id = 'plan-1'");
  // Cleared so that the upsert checked below can only come from the discard.
  f.backend->calls.clear();
  asio::co_spawn(
      f.io, [s = f.store]() -> asio::awaitable<void> { co_await s->discardFailure("gym_member_billing", "plan-1"); },
      asio::detached);
  // No cycle is started by hand here: the discard itself leads to a push, and that push carries
  // the kept edit.
  f.run();
  EXPECT_TRUE(f.service->failures().getFailures().empty());
  // The epoch moves even though only an entry was dropped and the row was left as it was.
  EXPECT_EQ(f.published["discardEpoch"], 1);
  ASSERT_THAT(f.backend->names("upsert"), ElementsAre("gym_member_billing"));
  EXPECT_EQ(f.backend->calls.back().body[0]["status"], "paused");
}

// One refused row must not hold back its neighbours, and its failure record must vanish once the
// backend takes it.
TEST(SyncPushTest, BadRowInABatchIsCountedAloneAndRetractedOnceAccepted) {
  ServiceFixture f;
  f.finance("t1");
  f.finance("t2");
  f.finance("t3");
  bool reject = true;
  f.backend->onUpsert = [&](const std::string& table, const json& rows) {
    // The flag is captured by reference, so the test can later switch the backend to accepting
    // without a new handler.
    if (!reject || table != "gym_finances") return;
    // Refuses any request that contains t2, so t1 and t3 can get through only in a request without
    // it.
    for (const auto& r : rows)
      if (r["id"] == "t2") throw pgError("23502", "null value in column");
  };
  f.cycle();
  EXPECT_EQ(f.one("SELECT COUNT(*) AS n FROM gym_finances WHERE pending_sync = 1")["n"], 1);
  // One cycle adds one attempt, even if t2 was refused first with its batch and then alone.
  EXPECT_EQ(f.one("SELECT attempts FROM sync_dead_letters WHERE row_id = 't2'")["attempts"], 1);
  ASSERT_EQ(f.published["issueRows"].size(), 1u);
  EXPECT_EQ(f.published["issueRows"][0]["rowId"], "t2");
  EXPECT_EQ(f.published["pill"]["state"], "attention");

  // The next cycle offers t2 again, since one attempt is below the limit. Acceptance deletes its
  // dead-letter row and with it the published issue.
  reject = false;
  f.cycle();
  EXPECT_TRUE(f.published["issueRows"].empty());
  EXPECT_TRUE(f.select("SELECT * FROM sync_dead_letters").empty());
}

TEST(SyncPushTest, RowGivenUpAtItsLimitShowsOnceAsGivenUp) {
  ServiceFixture f;
  f.finance("t1");
  // Nine earlier attempts, so the refusal in this cycle is the tenth and reaches the limit.
  f.exec("INSERT INTO sync_dead_letters (table_name, row_id, attempts) VALUES ('gym_finances', 't1', 9)");
  f.backend->onUpsert = [](const std::string&, const json&) { throw pgError("22P02", "invalid input syntax"); };
  f.cycle();
  auto rows = f.published["issueRows"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["givenUp"], true);
  EXPECT_EQ(f.published["pill"]["detailKind"], "notSent");
  // The row is listed among the dead letters, so the failure list must not hold it as well;
  // otherwise the user would see it twice.
  EXPECT_TRUE(f.service->failures().getFailures().empty());
  // Not offered again on its own.
  f.backend->calls.clear();
  f.cycle();
  EXPECT_TRUE(f.backend->names("upsert").empty());
  // Offline with a given-up row: attention, not offline.
  f.net->set(false);
  f.run();
  EXPECT_EQ(f.published["pill"]["state"], "attention");
}

// Checks the order of requests in one cycle: parent tables before their children, and within a
// table deletes before upserts.
TEST(SyncPushTest, ParentsFirstTombstonesFirstAndUndoableDeletesHeldBack) {
  ServiceFixture f;
  // The timers count milliseconds while the deletion times used here are seconds, hence the
  // division.
  const std::int64_t nowSec = f.timers->nowMs() / 1000;
  f.routine("r-new");
  // Deleted 20 s ago, so past the undo window and due to be sent; the next one, deleted 3 s ago,
  // is still inside it.
  f.routine("r-gone", 1, 5, nowSec - 20);
  f.routine("r-recent", 1, 5, nowSec - 3);
  f.day("d1", "r-new");
  f.exec(
      "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at, "
      "pending_sync) VALUES ('m1', 'g1', 'p1', 'admin', 'active', 1, 1, 1, 1)");
  f.cycle();
  std::vector<std::string> order;
  for (const auto& c : f.backend->calls) order.push_back(c.kind + ":" + c.name);
  // There is one delete for routines, that of r-gone. The day d1 belongs to r-new, so its routine
  // has to reach the backend first.
  EXPECT_THAT(order,
              ElementsAre("upsert:gym_memberships", "delete:routines", "upsert:routines", "upsert:routine_days"));
  // A tombstone the backend has accepted is removed locally for good, while the held-back one
  // stays pending.
  EXPECT_TRUE(f.one("SELECT id FROM routines WHERE id = 'r-gone'").is_null());
  EXPECT_EQ(f.one("SELECT pending_sync FROM routines WHERE id = 'r-recent'")["pending_sync"], 1);

  // 8.5 s after the recent delete, the deferred sync sends it.
  f.backend->calls.clear();
  f.service->scheduleAfterUndoWindow("routineStore");
  // By the end the delete is 3 + 8.5 = 11.5 s old and outside the window, so the sync started by
  // the timer sends it.
  f.timers->advance(8'500, [&] { f.run(); });
  EXPECT_THAT(f.backend->names("delete"), ElementsAre("routines"));
  EXPECT_TRUE(f.one("SELECT id FROM routines WHERE id = 'r-recent'").is_null());
}

// Checks how local column values are turned into what the backend receives, one row for each rule.
TEST(SyncPushTest, ValueRulesOfPayloads) {
  ServiceFixture f;
  // An empty timezone is left out of the payload instead of being sent as an empty string.
  f.gym("g-empty", "");
  f.gym("g-madrid", "Europe/Madrid");
  // Only a stored 1 becomes true. The value 2 tells this rule apart from a plain test for
  // non-zero, which would send true.
  for (auto [id, active] : std::vector<std::pair<std::string, json>>{{"c0", 0}, {"c2", 2}, {"c1", 1}})
    f.exec(
        "INSERT INTO gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, is_active, "
        "class_type, created_at, updated_at, pending_sync) VALUES (?, 'g1', 'Yoga', 1, '09:00', 60, ?, 'group', 1, "
        "1, 1)",
        {id, active});
  f.routine("r1", 0, 5);
  f.day("d1", "r1", 0);
  f.exercise("e1", "d1", 0);
  // A range gives its lower bound, so 8-10 is sent as 8; text without a number, such as max, is
  // sent as 0.
  f.exerciseSet("s-range", "e1", "8-10");
  f.exerciseSet("s-none", "e1", "max");
  // Keyed by row id across all tables, so the ids in this test must differ from one another.
  std::map<std::string, json> sent;
  f.backend->onUpsert = [&](const std::string&, const json& rows) {
    for (const auto& r : rows) sent[r["id"].get<std::string>()] = r;
  };
  f.cycle();
  EXPECT_FALSE(sent["g-empty"].contains("timezone"));
  EXPECT_EQ(sent["g-madrid"]["timezone"], "Europe/Madrid");
  EXPECT_EQ(sent["g-madrid"]["is_public"], true);
  EXPECT_FALSE(sent["g-madrid"].contains("created_at"));
  EXPECT_EQ(sent["c0"]["is_active"], false);
  EXPECT_EQ(sent["c2"]["is_active"], false);
  EXPECT_EQ(sent["c1"]["is_active"], true);
  EXPECT_EQ(sent["s-range"]["target_reps"], 8);
  EXPECT_EQ(sent["s-none"]["target_reps"], 0);
  // pending_sync is local bookkeeping and must not reach the backend.
  EXPECT_FALSE(sent["s-range"].contains("pending_sync"));
}

// The materialized column picks the kind of request: 1 must not overwrite a copy the backend
// already has, 0 must.
TEST(SyncPushTest, WeekFilledInstancesAreSentAsInsertIfAbsent) {
  ServiceFixture f;
  // "filled": made by filling a week here, never edited; "edited": the same
  // kind of row changed here since, which must update the backend's copy.
  for (auto [id, materialized] : std::vector<std::pair<std::string, int>>{{"filled", 1}, {"edited", 0}})
    f.exec(
        "INSERT INTO gym_class_instances (id, template_id, gym_id, name, date, start_time, duration_min, status, "
        "created_at, updated_at, pending_sync, materialized) VALUES (?, 't1', 'g1', 'Yoga', '2026-01-05', '09:00', 60, "
        "'scheduled', 1, 1, 1, ?)",
        {id, materialized});
  f.cycle();
  std::vector<std::string> sent;
  for (const auto& c : f.backend->calls)
    if (c.name == "gym_class_instances")
      for (const auto& r : c.body) sent.push_back(c.kind + ":" + r["id"].get<std::string>());
  EXPECT_THAT(sent, ElementsAre("insertIfAbsent:filled", "upsert:edited"));
  // Both kinds of request settle their row, so nothing is left to send.
  EXPECT_EQ(f.one("SELECT COUNT(*) AS n FROM gym_class_instances WHERE pending_sync = 1")["n"], 0);
}

TEST(SyncPushTest, RowEditedWhileItsUpsertIsInFlightStaysPending) {
  ServiceFixture f;
  f.exec(
      "INSERT INTO gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, class_type, "
      "created_at, updated_at, pending_sync) VALUES ('c1', 'g1', 'Yoga', 1, '09:00', 60, 'group', 1, 1, 1)");
  // Runs inside the upsert, after the payload with Yoga was built. The statement sets only name,
  // neither updated_at nor pending_sync, so the push has to notice the edit from the row's
  // content.
  f.backend->onUpsert = [&](const std::string& table, const json&) {
    if (table == "gym_class_templates") f.exec("UPDATE gym_class_templates SET name = 'Pilates' WHERE id = 'c1'");
  };
  f.cycle();
  auto row = f.one("SELECT name, pending_sync FROM gym_class_templates WHERE id = 'c1'");
  EXPECT_EQ(row["name"], "Pilates");
  // Had the push cleared the flag on success, Pilates would stay on this device and never be sent.
  EXPECT_EQ(row["pending_sync"], 1);
}

// A network failure says nothing about the row itself, so it is shown to the user but does not
// count towards giving up.
TEST(SyncPushTest, UncountedTombstoneFailureKeepsTheRowAndTheTableGoesOn) {
  ServiceFixture f;
  f.exec(
      "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at, "
      "pending_sync, deleted_at) VALUES ('m1', 'g1', 'p1', 'admin', 'active', 1, 1, 1, 1, 5)");
  f.exec(
      "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at, "
      "pending_sync) VALUES ('m2', 'g1', 'p2', 'admin', 'active', 1, 1, 1, 1)");
  f.backend->onDelete = [](const std::string&, const std::string&) { throw backend::networkError("timeout"); };
  f.cycle();
  EXPECT_EQ(f.one("SELECT pending_sync FROM gym_memberships WHERE id = 'm1'")["pending_sync"], 1);
  // The failed delete of m1 did not stop the upsert of m2 in the same table.
  EXPECT_EQ(f.one("SELECT pending_sync FROM gym_memberships WHERE id = 'm2'")["pending_sync"], 0);
  // No attempt is counted, yet the failure list has an entry: the two records are kept separately.
  EXPECT_TRUE(f.select("SELECT * FROM sync_dead_letters").empty());
  EXPECT_EQ(f.service->failures().getFailures().size(), 1u);
}

TEST(SyncStoreTest, DiscardDropsTheChangeAndBumpsTheEpoch) {
  ServiceFixture f;
  f.exec(
      "INSERT INTO gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, class_type, "
      "created_at, updated_at, synced_at, pending_sync) VALUES ('c1', 'g1', 'Yoga', 1, '09:00', 60, 'group', 1, 1, "
      "1, 1)");
  f.exec(
      "INSERT INTO sync_dead_letters (table_name, row_id, attempts, dead_at) VALUES "
      "('gym_class_templates', 'c1', 10, 5)");
  // The dead letter was inserted directly by SQL, so the store has to read the table again before
  // it knows of it.
  f.store->refreshDeadLetters();
  auto done = std::make_shared<bool>(false);
  asio::co_spawn(
      f.io,
      [s = f.store, done]() -> asio::awaitable<void> {
        co_await s->discardFailure("gym_class_templates", "c1");
        *done = true;
      },
      asio::detached);
  f.run();
  EXPECT_TRUE(*done);
  // Here the discard gives up the change itself, unlike for the entry of a set-aside call, where
  // the row's edit stays pending.
  EXPECT_EQ(f.one("SELECT pending_sync FROM gym_class_templates WHERE id = 'c1'")["pending_sync"], 0);
  EXPECT_EQ(f.published["discardEpoch"], 1);
  EXPECT_TRUE(f.published["deadLettered"].empty());

  // A table outside the sync tables: the failure stays and the error reaches the caller.
  f.service->failures().recordFailure("gym_service_appointments", {{"id", "a1"}}, std::string("slot_taken"));
  std::string error;
  // This spawn takes a completion handler instead of the detached token, because the exception
  // would otherwise be dropped. The run below finishes before error is read, so capturing it by
  // reference holds.
  asio::co_spawn(
      f.io, [s = f.store]() -> asio::awaitable<void> { co_await s->discardFailure("gym_service_appointments", "a1"); },
      [&](std::exception_ptr e) { error = errorMessage(e); });
  f.run();
  EXPECT_EQ(error, "Invalid sync table: gym_service_appointments");
  // The table name is refused before the entry is removed, so a failed discard does not lose the
  // user's notice.
  EXPECT_EQ(f.service->failures().getFailures().size(), 1u);
}

TEST(SyncStoreTest, CycleSkippedForWantOfAUserIsNotShownAsSynced) {
  ServiceFixture f;
  f.cycle();
  // This first complete cycle matters later: a time of last sync is now on record, and the missing
  // user has to override it.
  EXPECT_EQ(f.published["pill"]["state"], "synced");

  // The session ended at the backend (signed out elsewhere): the cycle finds
  // nobody, sends and reads nothing, and must not look like a finished one.
  f.backend->user.reset();
  f.cycle();
  EXPECT_TRUE(f.published["noUser"].get<bool>());
  EXPECT_EQ(f.published["pill"]["state"], "attention");

  f.backend->user = "user-1";
  // The flag is not sticky; the next cycle that finds a user clears it.
  f.cycle();
  EXPECT_FALSE(f.published["noUser"].get<bool>());
  EXPECT_EQ(f.published["pill"]["state"], "synced");
}

TEST(FailureListTest, OneEntryPerRowNewestFiftyKept) {
  // Each reading of this clock is one higher than the last, so no two entries share a time and
  // newest is well defined.
  std::int64_t now = 0;
  FailureList list([&] { return now++; });
  // Records r0 to r50, 51 rows for 50 places, so the oldest, r0, drops out and r1 becomes the
  // front.
  for (int i = 0; i < 51; ++i) list.recordFailure("routines", {{"id", "r" + std::to_string(i)}}, std::string("x"));
  auto entries = list.getFailures();
  ASSERT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.front().rowId, "r1");
  // A second failure of a listed row replaces its entry and moves it to the back, so the size
  // stays at 50 and no other row is pushed out.
  list.recordFailure("routines", {{"id", "r5"}}, std::string("newer"));
  entries = list.getFailures();
  EXPECT_EQ(entries.size(), 50u);
  EXPECT_EQ(entries.back().rowId, "r5");
  EXPECT_EQ(entries.back().message, "newer");
  // An id that is not a string does not throw; the entry is kept under a placeholder.
  list.recordFailure("routines", {{"id", 7}}, std::string("no text id"));
  EXPECT_EQ(list.getFailures().back().rowId, "(unknown)");
}

// The origin of the first entry sticks: a later push failure replaces the message but does not
// turn the entry into one that a push may retract. Only an explicit removal takes it away.
TEST(FailureListTest, EntryOfASetAsideCallIsNotRetractedEvenAfterAPushFailureOfItsRow) {
  FailureList list([] { return 1; });
  list.recordFailure("gym_member_billing", {{"id", "p1"}}, std::string("refused"), FailureOrigin::SetAsideCall);
  list.recordFailure("gym_member_billing", {{"id", "p1"}}, std::string("push rejected"));
  list.retractPushFailure("gym_member_billing", "p1");
  ASSERT_EQ(list.getFailures().size(), 1u);
  EXPECT_EQ(list.getFailures()[0].message, "push rejected");
  list.removeFailure("gym_member_billing", "p1");
  EXPECT_TRUE(list.getFailures().empty());
}

// Each case sets just the fields that matter, and several set fields that would satisfy two rules,
// so the table fixes the precedence as well as the results.
TEST(SyncPillTest, FirstMatchingRuleWins) {
  // A fixed formatter keeps the cases independent of the machine's clock and time zone.
  auto at = [](std::int64_t) { return std::string("09:05"); };
  struct Case {
    std::function<void(SyncStoreState&)> setup;
    std::string state;
    std::optional<std::string> detail;
    std::optional<std::int64_t> count;
  };
  std::vector<Case> cases = {
      {[](SyncStoreState& s) {}, "pending", std::nullopt, std::nullopt},  // before the first count
      {[](SyncStoreState& s) {
         s.unsyncedRows = 0;
         s.lastSyncAtMs = 1;
       },
       "synced", "time", std::nullopt},
      {[](SyncStoreState& s) { s.unsyncedRows = 0; }, "synced", std::nullopt, std::nullopt},
      {[](SyncStoreState& s) {
         // The count adds rows and queued calls: 2 + 1 = 3.
         s.unsyncedRows = 2;
         s.pendingActions = 1;
       },
       "pending", "waiting", 3},
      {[](SyncStoreState& s) {
         s.unsyncedRows = 2;
         s.online = false;
       },
       "offline", "waiting", 2},
      {[](SyncStoreState& s) {
         // Being offline would match too, but a given-up row needs the user and comes first; the
         // count is the number of such rows, here 1.
         s.unsyncedRows = 0;
         s.online = false;
         s.deadLettered.push_back({"routines", "r1", {}, 10, 1});
       },
       "attention", "notSent", 1},
      {[](SyncStoreState& s) {
         s.unsyncedRows = 0;
         s.failedAction = "cancel_staff_invite";
       },
       "attention", std::nullopt, std::nullopt},
      {[](SyncStoreState& s) {
         // While a cycle runs, the 5 waiting rows are not shown as a count.
         s.unsyncedRows = 5;
         s.isSyncing = true;
       },
       "syncing", std::nullopt, std::nullopt},
      {[](SyncStoreState& s) {
         // Without noUser this would be the synced case with a time.
         s.unsyncedRows = 0;
         s.lastSyncAtMs = 1;
         s.noUser = true;
       },
       "attention", std::nullopt, std::nullopt},
      // A failed last cycle is never "synced", and still counts what waits.
      {[](SyncStoreState& s) {
         s.unsyncedRows = 0;
         s.lastSyncAtMs = 1;
         s.lastError = "fetch failed: connection refused";
       },
       "failed", std::nullopt, std::nullopt},
      {[](SyncStoreState& s) {
         // Failed comes before pending but keeps its count, 1 + 1 = 2.
         s.unsyncedRows = 1;
         s.pendingActions = 1;
         s.lastError = "fetch failed: connection refused";
       },
       "failed", "waiting", 2},
      {[](SyncStoreState& s) {
         // Offline wins over a failed last cycle, since the lost connection is the state that
         // holds now.
         s.unsyncedRows = 1;
         s.online = false;
         s.lastError = "fetch failed: connection refused";
       },
       "offline", "waiting", 1},
  };
  // A fresh state for each case, so that no field set by one setup carries over into the next.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SyncStoreState s;
    cases[i].setup(s);
    auto pill = syncPillState(s, at);
    EXPECT_EQ(pill.state, cases[i].state) << "case " << i;
    EXPECT_EQ(pill.detailKind, cases[i].detail) << "case " << i;
    EXPECT_EQ(pill.count, cases[i].count) << "case " << i;
  }
}

// r1 is in both lists and must appear once, as given up. The star marks given-up rows, so the
// expected list checks order, merging and flag together: r2 and r1 from the dead letters, then g1
// and e1 from the failures.
TEST(SyncPillTest, IssueRowsListGivenUpFirstWithoutDuplicates) {
  SyncStoreState s;
  s.deadLettered = {{"routines", "r2", {}, 10, 20}, {"routines", "r1", {}, 10, 10}};
  s.failures = {{"gyms", "g1", "a", 1}, {"routines", "r1", "b", 2}, {"exercises", "e1", "c", 3}};
  std::vector<std::string> ids;
  for (const auto& r : issueRows(s)) ids.push_back(r.rowId + (r.givenUp ? "*" : ""));
  EXPECT_THAT(ids, ElementsAre("r2*", "r1*", "g1", "e1"));
}

}  // namespace
}  // namespace gym::sync::test
