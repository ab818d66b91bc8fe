// The sync engine against the real stand-in backend over PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support.hpp"

namespace gym::sync::itest {
namespace {

// Covers four things in one push: children whose parents are also new, a value converted on the
// way, a soft deletion, and the clean state that must follow.
TEST(SyncIntegration, OfflineEditsOfSeveralTablesArePushedParentFirstWithTombstones) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  const std::string routineId = db::newId(), dayId = db::newId(), exerciseId = db::newId(), setId = db::newId(),
                    financeId = db::newId();
  // Hand-built in the 8-4-4-4-12 form of a version 4 UUID: random first and last groups, fixed
  // middle ones.
  const std::string templateId = randomHex(8) + "-0000-4000-8000-" + randomHex(12);
  w.pg.query(
      "INSERT INTO public.gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, "
      "class_type) VALUES ($1, $2, 'Old series', 1, '09:00', 60, 'group')",
      {templateId, w.gymId});
  w.cycle();
  // The series must have reached the mirror, or the later UPDATE would mark no row and the
  // deletion would test nothing.
  ASSERT_FALSE(w.one("SELECT id FROM gym_class_templates WHERE id = ?", {templateId}).is_null());
  const std::string category = w.categoryId();

  // Offline: a new routine tree, a transaction, and the series deleted long enough ago.
  const std::int64_t now = systemNowMs() / 1000;
  auto& db = w.db();
  db.execute(
      "INSERT INTO routines (id, trainer_id, gym_id, name, created_at, updated_at, pending_sync) VALUES "
      "('" +
          routineId + "', ?, ?, 'Strength', ?, ?, 1)",
      {w.userId, w.gymId, now, now});
  db.execute(
      "INSERT INTO routine_days (id, routine_id, day_name, weekday, \"order\", created_at, updated_at, "
      "pending_sync) VALUES ('" +
          dayId + "', '" + routineId +
          "', "
          "'Monday', 1, 0, ?, ?, 1)",
      {now, now});
  db.execute(
      "INSERT INTO exercises (id, routine_day_id, name, sets, reps, \"order\", created_at, updated_at, "
      "pending_sync) VALUES ('" +
          exerciseId + "', '" + dayId +
          "', "
          "'Squat', 3, '8-10', 0, ?, ?, 1)",
      {now, now});
  db.execute(
      "INSERT INTO exercise_sets (id, exercise_id, set_number, reps, pending_sync) VALUES "
      "('" +
      setId + "', '" + exerciseId + "', 1, '8-10', 1)");
  db.execute(
      "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, recorded_by, transaction_date, "
      "created_at, pending_sync) VALUES ('" +
          financeId +
          "', ?, ?, 42.5, 'EUR', ?, "
          "'2024-05-01', ?, 1)",
      {w.gymId, category, w.userId, now});
  // A local deletion is a mark and not a DELETE: the row stays with deleted_at set, here a minute
  // back, and pending_sync makes the push carry it.
  db.execute("UPDATE gym_class_templates SET deleted_at = ?, pending_sync = 1 WHERE id = ?", {now - 60, templateId});

  w.cycle();
  EXPECT_EQ(w.pg.scalar("SELECT name FROM public.routines WHERE id = '" + routineId + "'"), "Strength");
  // The desk holds the range '8-10' as text, while the backend's target_reps gets its lower end,
  // 8.
  EXPECT_EQ(w.pg.scalar("SELECT target_reps FROM public.exercise_sets WHERE id = "
                        "'" +
                        setId + "'"),
            "8");
  // Pg returns text, so 42.5 reads back with the two decimals of the backend's column.
  EXPECT_EQ(w.pg.scalar("SELECT amount FROM public.gym_finances WHERE id = '" + financeId + "'"), "42.50");
  EXPECT_EQ(w.pg.scalar("SELECT count(*) FROM public.gym_class_templates WHERE id = $1", {templateId}), "0");
  // Once the backend has deleted the series, the marked row leaves the mirror too.
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_class_templates WHERE id = ?", {templateId}), 0);
  EXPECT_EQ(w.local->countUnsyncedLocalRows(), 0);
  EXPECT_TRUE(w.service->failures().getFailures().empty());
  EXPECT_FALSE(w.service->engine().getState().lastError.has_value());
}

// Two series differ only in that one has a pending edit, so the other serves as proof that the
// pull really wrote.
TEST(SyncIntegration, PendingLocalEditSurvivesAPull) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  const std::string yogaId = db::newId(), pilatesId = db::newId();
  w.pg.query(
      "INSERT INTO public.gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, "
      "class_type) VALUES ('" +
          yogaId +
          "', $1, 'Yoga', 1, '09:00', 60, 'group'), "
          "('" +
          pilatesId + "', $1, 'Pilates', 2, '10:00', 45, 'group')",
      {w.gymId});
  w.cycle();
  w.db().execute(
      "UPDATE gym_class_templates SET name = 'Yoga (local)', pending_sync = 1 "
      "WHERE id = '" +
      yogaId + "'");
  // Both rows change on the server, so a pull has a new name to offer for each: 'Yoga (server)'
  // and 'Pilates (server)'.
  w.pg.query("UPDATE public.gym_class_templates SET name = name || ' (server)' WHERE gym_id = $1", {w.gymId});
  // A full cycle would push the edit before pulling and so hide whether the pull respects it.
  w.pullOnly();
  EXPECT_EQ(w.one("SELECT name FROM gym_class_templates WHERE id = '" + yogaId + "'")["name"], "Yoga (local)");
  EXPECT_EQ(w.one("SELECT name FROM gym_class_templates WHERE id = '" + pilatesId + "'")["name"], "Pilates (server)");
  // Once pushed, the next pull brings the backend's values again.
  w.cycle();
  w.pg.query(
      "UPDATE public.gym_class_templates SET name = 'Yoga (later)' WHERE id = "
      "'" +
      yogaId + "'");
  // The cycle before this one pushed the edit and cleared its pending mark; otherwise the later
  // name would be held off as well.
  w.cycle();
  EXPECT_EQ(w.one("SELECT name FROM gym_class_templates WHERE id = '" + yogaId + "'")["name"], "Yoga (later)");
}

// Follows one bad row through its states: counted as a failure up to nine attempts, then set aside
// at the tenth while its data stays on the desk.
TEST(SyncIntegration, RejectedRowIsCountedToItsLimitAndGivenUp) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  const std::string badId = db::newId();
  w.cycle();
  // A transaction whose amount the backend cannot read (data exception: limit 10).
  const std::int64_t now = systemNowMs() / 1000;
  // The mirror accepts the text 'lots' as an amount, so the error first shows when the row is
  // pushed.
  w.db().execute(
      "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, recorded_by, "
      "transaction_date, created_at, pending_sync) VALUES ('" +
          badId +
          "', ?, ?, "
          "'lots', 'EUR', ?, '2024-05-01', ?, 1)",
      {w.gymId, w.categoryId(), w.userId, now});
  // Each cycle pushes the row once and adds one attempt, so nine cycles stop just short of the
  // limit.
  for (int i = 1; i <= 9; ++i) w.cycle();
  // The table holds the running count from the start, so a row in it has not necessarily been
  // given up.
  EXPECT_EQ(w.one("SELECT attempts FROM sync_dead_letters WHERE row_id = '" + badId + "'")["attempts"], 9);
  EXPECT_EQ(w.service->failures().getFailures().size(), 1u);
  w.cycle();
  auto dead = w.local->getDeadLetteredRows();
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(dead[0].attempts, 10);
  // At the limit the row moves from the failures to the dead-lettered rows, so it is not reported
  // in both.
  EXPECT_TRUE(w.service->failures().getFailures().empty());
  // Giving up does not drop the edit: the row is still marked as unsent in the mirror.
  EXPECT_EQ(w.one("SELECT pending_sync FROM gym_finances WHERE id = '" + badId + "'")["pending_sync"], 1);
  EXPECT_EQ(w.pg.scalar("SELECT count(*) FROM public.gym_finances WHERE id = '" + badId + "'"), "0");
}

// One cycle tries the queue before the push and again after it. A refusal in the first try may
// only mean that a row has not been sent yet, so it is not counted; hence one retry here and not
// two.
TEST(SyncIntegration, CallRefusedBeforeThePushIsDeferredAndCountedAfterIt) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  auto refused = w.local->enqueueRpc("no_such_procedure", {{"p_x", 1}});
  w.cycle();
  EXPECT_EQ(w.one("SELECT retry_count, status FROM sync_rpc_queue WHERE id = ?", {refused})["retry_count"], 1);
  EXPECT_EQ(w.service->rpcQueueStatus().lastFailedFn, "no_such_procedure");
}

TEST(SyncIntegration, DeadCallIsSetAsideAfterFiveFailuresWhileTheReplayGoesOn) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  auto bad = w.local->enqueueRpc("no_such_procedure", json::object());
  // Queued second on purpose: calls replay in order, so this valid one shows how long the bad one
  // in front holds the queue.
  auto good = w.local->enqueueRpc("touch_last_seen", json::object());
  int events = 0;
  auto unsubscribe = w.service->subscribeRpcDeadLetter([&](const QueuedRpc&, std::exception_ptr) { ++events; });
  for (int i = 1; i <= 4; ++i) {
    w.cycle();
    EXPECT_EQ(w.one("SELECT retry_count FROM sync_rpc_queue WHERE id = ?", {bad})["retry_count"], i);
    // The good call is still queued, as nothing passes a failing head before it is dead.
    EXPECT_FALSE(w.one("SELECT id FROM sync_rpc_queue WHERE id = ?", {good}).is_null()) << "held back at " << i;
  }
  w.cycle();
  // The fifth failure marks the bad call dead but keeps its row, and the same cycle goes on to the
  // good call, whose row is gone afterwards.
  EXPECT_EQ(w.one("SELECT status FROM sync_rpc_queue WHERE id = ?", {bad})["status"], "dead");
  EXPECT_TRUE(w.one("SELECT id FROM sync_rpc_queue WHERE id = ?", {good}).is_null());
  EXPECT_EQ(events, 1);
  // Dead calls are not part of the pending count, so zero fits with the row that is still in the
  // table.
  EXPECT_EQ(w.service->rpcQueueStatus().pendingCount, 0);
  unsubscribe();
}

// A queued dues payment whose mirrored transaction is pending (changed on the
// desk) while an older call holds the queue: the push leaves the row to the
// call, and the call, once it replays, records the payment and advances the plan.
TEST(SyncIntegration, AQueuedPaymentsRowWaitsForItsCall) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  // key is both the call's idempotency key and the id of the mirrored transaction; that shared
  // value ties the row to its call.
  const std::string planId = db::newId(), key = db::newId();
  w.pg.query(
      "INSERT INTO public.gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start) "
      "VALUES ($1, $2, $3, 30, 'EUR', 'monthly', '2024-01-31')",
      {planId, w.gymId, w.userId});
  w.cycle();
  // Queued first and bound to fail, so the payment behind it cannot replay while this call is in
  // the queue.
  auto head = w.local->enqueueRpc("no_such_procedure", json::object());
  w.local->enqueueRpc("register_dues_payment", {{"p_billing_id", planId},
                                                {"p_amount", 30},
                                                {"p_category_id", w.categoryId()},
                                                {"p_paid_on", "2024-02-01"},
                                                {"p_idempotency_key", key}});
  // The mirrored payment, already edited: its description is 'edited' and it is pending, so an
  // ordinary push would send it.
  w.db().execute(
      "INSERT INTO gym_finances (id, gym_id, category_id, amount, currency, description, client_id, recorded_by, "
      "transaction_date, source, created_at, pending_sync) VALUES (?, ?, ?, 30, 'EUR', 'edited', ?, ?, '2024-02-01', "
      "'dues', ?, 1)",
      {key, w.gymId, w.categoryId(), w.userId, w.userId, systemNowMs() / 1000});
  w.cycle();
  EXPECT_EQ(w.pg.scalar("SELECT count(*) FROM public.gym_finances WHERE id = $1", {key}), "0")
      << "not pushed as a plain row while its call waits";
  // Still pending, so the edit is held back and not lost.
  EXPECT_EQ(w.one("SELECT pending_sync FROM gym_finances WHERE id = ?", {key})["pending_sync"], 1);

  // Removing the head by hand frees the queue at once, without the failures it would take to
  // declare the call dead.
  w.db().execute("DELETE FROM sync_rpc_queue WHERE id = ?", {head});
  w.cycle();
  EXPECT_EQ(w.pg.scalar("SELECT source || ' ' || transaction_date FROM public.gym_finances WHERE id = $1", {key}),
            "dues 2024-02-01");
  // One month from 2024-01-31 has no 31st to land on, so the plan is paid through the last day of
  // February, the 29th in that leap year.
  EXPECT_EQ(w.pg.scalar("SELECT paid_through::text FROM public.gym_member_billing WHERE id = $1", {planId}),
            "2024-02-29");
  w.cycle();  // the desk's change goes once the call is done, and the plan comes back with its advance
  // The edited description arrives on the row the call created, and the source is still 'dues'.
  EXPECT_EQ(w.pg.scalar("SELECT description || ' ' || source FROM public.gym_finances WHERE id = $1", {key}),
            "edited dues");
  EXPECT_EQ(w.one("SELECT paid_through FROM gym_member_billing WHERE id = ?", {planId})["paid_through"], "2024-02-29");
}

// A row missing from the backend's answer is removed from the mirror only if no call waits, since
// a waiting call may be the reason the backend lacks it.
TEST(SyncIntegration, VanishedRowsArePrunedOnlyWithAnEmptyQueue) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  const std::string spinId = db::newId();
  w.pg.query(
      "INSERT INTO public.gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, "
      "class_type) VALUES ('" +
          spinId + "', $1, 'Spin', 3, '18:00', 45, 'group')",
      {w.gymId});
  w.cycle();
  ASSERT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_class_templates"), 1);
  w.pg.query("DELETE FROM public.gym_class_templates WHERE id = '" + spinId + "'");
  // The unknown procedure is refused and stays queued, which keeps the queue from being empty
  // through the next cycle.
  auto waiting = w.local->enqueueRpc("no_such_procedure", json::object());
  w.cycle();
  // The series is gone on the server but stays here because of the waiting call.
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_class_templates"), 1);
  w.db().execute("DELETE FROM sync_rpc_queue WHERE id = ?", {waiting});
  w.cycle();
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_class_templates"), 0);
}

// Checks that a table too long for one answer is read page by page to its end, and that pruning
// compares against the whole of it and not one page.
TEST(SyncIntegration, TablesPastTheRowCapArePulledWholeAndPruned) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  const std::string category = w.categoryId();
  // The amount equals g and so names a single row. The dates repeat every 300 rows, which gives
  // eight or nine rows a day, so many rows share a date.
  w.pg.query(
      "INSERT INTO public.gym_finances (gym_id, category_id, amount, currency, recorded_by, transaction_date) "
      "SELECT $1, $2, g, 'EUR', $3, date '2024-01-01' + (g % 300) FROM generate_series(1, 2500) g",
      {w.gymId, category, w.userId});
  // g % 7 spreads the series over weekdays 0 to 6.
  w.pg.query(
      "INSERT INTO public.gym_class_templates (gym_id, name, day_of_week, start_time, duration_min, "
      "class_type) SELECT $1, 'Class ' || g, g % 7, '09:00', 60, 'group' FROM generate_series(1, 1200) g",
      {w.gymId});
  w.cycle();
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_finances WHERE gym_id = ?", {w.gymId}), 2500);
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_class_templates WHERE gym_id = ?", {w.gymId}), 1200);
  // A series deleted on the server is pruned although the table is past the cap.
  w.pg.query("DELETE FROM public.gym_class_templates WHERE gym_id = $1 AND name = 'Class 7'", {w.gymId});
  w.cycle();
  // Exactly one row goes, 1200 to 1199; a pull that took one page for the whole table would prune
  // far more.
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_class_templates WHERE gym_id = ?", {w.gymId}), 1199);
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_class_templates WHERE name = 'Class 7'"), 0);
  // So is a transaction deleted on the server, wherever it fell in the pages.
  w.pg.query("DELETE FROM public.gym_finances WHERE gym_id = $1 AND amount IN (7, 1500, 2499)", {w.gymId});
  w.cycle();
  // Three rows fewer than 2500. Their dates are 2024-01-08, 2024-01-01 and 2024-04-09, so they are
  // not neighbours by date or by amount.
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_finances WHERE gym_id = ?", {w.gymId}), 2497);
}

// The same rule for the ledger and the dues plans, with one transaction left on the server to show
// that pruning takes the missing rows alone.
TEST(SyncIntegration, LedgerRowsAndDuesPlansDeletedElsewhereArePrunedWithAnEmptyQueue) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  const std::string category = w.categoryId();
  const std::string keptId = db::newId(), goneId = db::newId(), planId = db::newId();
  w.pg.query(
      "INSERT INTO public.gym_finances (id, gym_id, category_id, amount, currency, recorded_by, transaction_date) "
      "VALUES ($1, $3, $4, 10, 'EUR', $5, '2024-05-01'), ($2, $3, $4, 20, 'EUR', $5, '2024-05-02')",
      {keptId, goneId, w.gymId, category, w.userId});
  w.pg.query(
      "INSERT INTO public.gym_member_billing (id, gym_id, profile_id, amount, currency, period, cycle_start) "
      "VALUES ($1, $2, $3, 40, 'EUR', 'monthly', '2024-01-01')",
      {planId, w.gymId, w.userId});
  w.cycle();
  ASSERT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_finances WHERE id IN (?, ?)", {keptId, goneId}), 2);
  ASSERT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_member_billing WHERE id = ?", {planId}), 1);

  // Another device deletes the payment and the plan; while a call waits, both stay.
  w.pg.query("DELETE FROM public.gym_finances WHERE id = $1", {goneId});
  w.pg.query("DELETE FROM public.gym_member_billing WHERE id = $1", {planId});
  // Queued after the server's deletions and before the cycle, so the first pull that misses the
  // rows runs with a call waiting.
  auto waiting = w.local->enqueueRpc("no_such_procedure", json::object());
  w.cycle();
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_finances WHERE id = ?", {goneId}), 1);
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_member_billing WHERE id = ?", {planId}), 1);

  // Nothing else changes between the two cycles, so the pruning that follows is owed to the empty
  // queue.
  w.db().execute("DELETE FROM sync_rpc_queue WHERE id = ?", {waiting});
  w.cycle();
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_finances WHERE id = ?", {goneId}), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_member_billing WHERE id = ?", {planId}), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_finances WHERE id = ?", {keptId}), 1);
}

// The wipe is right only after the drain: a cycle still running could write the old account's rows
// into the emptied mirror.
TEST(SyncIntegration, SignOutDrainWaitsForTheRunningCycle) {
  REQUIRE_BACKEND();
  SyncWorld w(env);
  w.service->initialize();
  // Stop while the start's cycle is in flight, then wipe: nothing is written after.
  runAwait(w.io, w.service->stopAndDrain());
  EXPECT_FALSE(w.service->engine().cycleRunning());
  db::wipeLocalData(w.db());
  // The condition is never true, so this turns the io_context for the full 200 ms and gives any
  // late work its chance to write.
  turnUntil(
      w.io, [] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gyms"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_memberships"), 0);
}

// A pull held up by the backend (a table locked on the server) does not hold
// up sign-out, and its answer, arriving after the wipe, is not written.
TEST(SyncIntegration, SignOutCutsOffAPullTheBackendHoldsOpen) {
  REQUIRE_BACKEND();
  // A drain limit of 300 ms in place of 3000, so that sign-out soon stops waiting for the blocked
  // pull.
  SyncWorld w(env, 300);
  w.pg.query(
      "INSERT INTO public.gym_finances (gym_id, category_id, amount, currency, recorded_by, transaction_date) "
      "VALUES ($1, $2, 10, 'EUR', $3, '2024-05-01')",
      {w.gymId, w.categoryId(), w.userId});
  // A separate connection holds the lock. Should an assertion end the test early, its destructor
  // closes the session, and the server then drops the lock.
  Pg locker(env.dbUrl);
  // A table lock lasts until its transaction ends, so it needs an open one.
  locker.query("BEGIN");
  // This mode shuts out plain reads too, which is what makes the pull's SELECT wait.
  locker.query("LOCK TABLE public.gym_finances IN ACCESS EXCLUSIVE MODE");
  w.service->initialize();
  // The pull writes the tables before the ledger, then waits on it.
  ASSERT_TRUE(turnUntil(
      w.io, [&] { return w.count("SELECT COUNT(*) AS n FROM finance_categories") > 0; }, std::chrono::seconds(5)));
  // Without a cycle in flight the sign-out below would have nothing to cut off.
  ASSERT_TRUE(w.service->engine().cycleRunning());

  const auto started = std::chrono::steady_clock::now();
  runAwait(w.io, w.service->stopAndDrain());
  // The lock is still held here, so returning at all shows the limit at work; three seconds leave
  // ample room above the 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_FALSE(w.service->engine().cycleRunning());
  db::wipeLocalData(w.db());

  // Releases the table so that the pull's held answer can arrive, now after the wipe.
  locker.query("ROLLBACK");
  // Waits for the cut-off work to finish. Without it the zero counts could hold merely because the
  // answer was still on its way.
  runAwait(w.io, w.service->engine().drain());
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_finances"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gym_member_billing"), 0);
  EXPECT_EQ(w.count("SELECT COUNT(*) AS n FROM gyms"), 0);
  // A cycle that was cut off must not be recorded as a completed sync.
  EXPECT_FALSE(w.service->engine().getState().lastSyncAtMs.has_value());
}

}  // namespace
}  // namespace gym::sync::itest
