// Class store: filling weeks with derived ids, seat counts, series edits
// carried to future instances in one transaction, cancelling a series, the
// undo window of a deleted series, the writer guard, attendance against the
// backend, and the state belonging to one gym.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "stores/class_store.hpp"
#include "unit/members/store_fixture.hpp"

namespace gym::stores::test {
namespace {

namespace asio = boost::asio;
using rules::classInstanceId;

// kNow is Wednesday 2024-03-20 (UTC); its week starts on Monday 2024-03-18.
constexpr const char* kWeek = "2024-03-18";

// Runs a ClassStore against the migrated test database that StoreTest supplies, with a backend
// made of two recording hooks. Rows are inserted as raw SQL, so a test can hold states the store
// itself would refuse or not produce, such as a soft-deleted instance or a completed one.
class ClassStoreTest : public StoreTest {
 protected:
  // The base set-up runs first because context() and raw() rest on it. The hooks and the role
  // callback capture the fixture and read its fields when called, so a test can change role,
  // offline or updatedRows after the store is built.
  void SetUp() override {
    StoreTest::SetUp();
    // The call is recorded before the throw, so a read that fails still counts as one backend
    // call; the attendance failure table relies on that.
    backend.bookingInstanceId = [this](std::string id) -> asio::awaitable<std::string> {
      calls.push_back("read " + id);
      if (offline) throw AppError(ErrorKind::Network, "Failed to fetch");
      co_return bookingInstance;
    };
    // Answers with the rows the update touched. An empty array means that the backend accepted the
    // request but changed nothing, which markAttendance has to treat as a failure.
    backend.updateBookingStatus = [this](std::string id, std::string status) -> asio::awaitable<Json> {
      calls.push_back("update " + id + " " + status);
      co_return updatedRows;
    };
    store = std::make_unique<ClassStore>(context(), backend, [this] { return role; });
  }

  // Days count from Monday as 0, so day 2 is Wednesday and falls on 2024-03-20 in the test week.
  // Capacity is a Json value so that a caller can also store NULL.
  void series(const std::string& id, int day, const std::string& time = "18:00", bool active = true,
              const std::string& gym = "g1", Json capacity = 12) {
    raw().execute(
        "INSERT INTO gym_class_templates (id, gym_id, name, day_of_week, start_time, duration_min, location, "
        "max_capacity, is_active, class_type, created_at, updated_at) "
        "VALUES (?, ?, 'Spin', ?, ?, 45, 'Room A', ?, ?, 'group', 0, 0)",
        {id, gym, day, time, capacity, active ? 1 : 0});
  }
  // An empty templateId is stored as NULL, giving a class outside any series. A non-null deletedAt
  // makes the row soft-deleted. pending_sync and materialized are not named in the insert, so they
  // take the column defaults; tests that expect 0 there depend on it.
  void instance(const std::string& id, const std::string& templateId, const std::string& date,
                const std::string& status = "scheduled", Json deletedAt = nullptr, const std::string& gym = "g1",
                Json capacity = 12, const std::string& time = "18:00") {
    raw().execute(
        "INSERT INTO gym_class_instances (id, template_id, gym_id, name, date, start_time, duration_min, location, "
        "max_capacity, status, created_at, updated_at, deleted_at) "
        "VALUES (?, ?, ?, 'Spin', ?, ?, 45, 'Room A', ?, ?, 0, 0, ?)",
        {id, templateId.empty() ? Json(nullptr) : Json(templateId), gym, date, time, capacity, status, deletedAt});
  }
  void booking(const std::string& id, const std::string& instanceId, const std::string& status,
               std::int64_t bookedAt = 100, const std::string& profile = "p1") {
    raw().execute(
        "INSERT INTO gym_class_bookings (id, instance_id, profile_id, status, booked_at, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, ?, 0, 0)",
        {id, instanceId, profile, status, bookedAt});
  }
  // at() throws when the week was not loaded, so a test fails loudly instead of mistaking an
  // unloaded week for an empty one.
  std::vector<std::string> weekIds(const std::string& week = kWeek) {
    std::vector<std::string> ids;
    for (const auto& i : store->instancesByWeek().at(week)) ids.push_back(i.id);
    return ids;
  }
  // Fails every later write of instances, so an operation breaks half way.
  void failInstanceUpdates() {
    // RAISE(ABORT) undoes the failing statement but leaves the surrounding transaction and its
    // earlier writes in place. When those earlier writes are gone afterwards, it is the store's
    // own rollback that removed them. Inserts and writes to other tables still succeed.
    raw().execute(
        "CREATE TEMP TRIGGER fail_instance_update BEFORE UPDATE ON gym_class_instances "
        "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  }
  // Drives a coroutine to its end on a private io_context. An exception from the coroutine reaches
  // the completion handler as a pointer, and is rethrown after io.run() returns so that
  // EXPECT_THROW and try blocks see it as an ordinary throw. f is held by value, so its captures
  // live until the work is done.
  template <class F>
  void run(F f) {
    asio::io_context io;
    std::exception_ptr error;
    asio::co_spawn(io, f(), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
  }

  // Members are destroyed in reverse order, so declaring the backend before the store keeps it
  // alive while the store is torn down.
  ClassBackend backend;
  std::unique_ptr<ClassStore> store;
  std::string role = "owner";
  // Backend calls in the order they were made, as "read id" or "update id status", so one
  // comparison checks both which calls happened and their order.
  std::vector<std::string> calls;
  bool offline = false;
  // The instance id that the backend reports for a booking; it matches the i1 row which the
  // attendance test inserts.
  std::string bookingInstance = "i1";
  // One returned row stands for an accepted update. Tests empty the array to simulate a refused
  // one.
  Json updatedRows = Json::array({Json{{"id", "b1"}}});
};

// Each series stands for one reason to fill or skip a day, and only wed should gain a row. The
// week is asked for by its Thursday, yet the results are keyed by its Monday, so the store has to
// normalise the date first.
TEST_F(ClassStoreTest, FillsOnlyTheOpenDaysOfAWeekWithDerivedIds) {
  series("mon", 0);                         // Monday has passed
  series("wed", 2);                         // today
  series("fri", 4);                         // already has a cancelled instance
  series("sat", 5);                         // its only instance was deleted
  series("off", 6, "18:00", false);         // ended series
  series("other", 3, "18:00", true, "g2");  // another gym
  // A cancelled instance still occupies its series' place in the week. Were it ignored, the next
  // fill would bring back a class that staff had called off.
  instance("fri-x", "fri", "2024-03-22", "cancelled");
  // The value 1000 only has to be non-null to mark the row as deleted. The deletion must block
  // refilling in the same way as a cancellation does.
  instance("sat-x", "sat", "2024-03-23", "scheduled", 1000);

  store->loadTemplates("g1");
  store->ensureWeekInstances("g1", "2024-03-21");
  // The id follows from the series id and the date, so the test can compute it without reading the
  // row, and a repeated fill arrives at the same id.
  const std::string wed = classInstanceId("wed", "2024-03-20");
  EXPECT_EQ(weekIds(), (std::vector<std::string>{wed, "fri-x"})) << "deleted rows are not listed";
  // Only the newly made row is queued for sync; the two rows that were there before are left
  // alone.
  EXPECT_EQ(sync.marked, (std::vector<std::pair<std::string, std::string>>{{"gym_class_instances", wed}}));
  EXPECT_EQ(sync.backgroundSyncs, 1);
  // The new row copies time, place and capacity from its series. materialized 1 tells it apart
  // from a row somebody edited, and pending_sync 1 means it still has to be pushed.
  const auto row = rows(
      "SELECT date, start_time, location, max_capacity, pending_sync, materialized, status "
      "FROM gym_class_instances WHERE id = ?",
      {wed});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (db::Row{{"date", "2024-03-20"},
                             {"start_time", "18:00"},
                             {"location", "Room A"},
                             {"max_capacity", 12},
                             {"pending_sync", 1},
                             {"materialized", 1},
                             {"status", "scheduled"}}));
  // The set counts sat although its instance is deleted and unlisted, and it lacks mon. The
  // missing count is still 0, because Monday 2024-03-18 lies before today and is no longer
  // expected to be filled.
  EXPECT_EQ(store->materializedTemplateIdsByWeek().at(kWeek), (std::set<std::string>{"fri", "sat", "wed"}));
  EXPECT_EQ(store->snapshot()["missingByWeek"][kWeek], 0);

  // Filling again, a past week, or filling as a practitioner creates nothing
  // and still loads the week.
  store->ensureWeekInstances("g1", kWeek);
  store->ensureWeekInstances("g1", "2024-03-11");
  EXPECT_TRUE(store->instancesByWeek().at("2024-03-11").empty());
  role = "practitioner";
  store->ensureWeekInstances("g1", "2024-03-25");
  EXPECT_TRUE(store->instancesByWeek().at("2024-03-25").empty());
  // The four are mon, wed, fri and sat: off has ended and other belongs to g2. Monday counts here
  // since 2024-03-25 is still ahead.
  EXPECT_EQ(store->snapshot()["missingByWeek"]["2024-03-25"], 4) << "the next week lacks every active series";
  // These are fri-x, sat-x and the one derived row for wed, so none of the three later calls
  // inserted anything.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM gym_class_instances"), 3);
}

// Wednesday and Thursday are both still open, so the fill needs two inserts. The trigger lets the
// first through while the table is empty and aborts the second once it counts one row.
TEST_F(ClassStoreTest, FillingIsAllOrNothing) {
  series("wed", 2);
  series("thu", 3);
  // The second insert fails: the first must not stay behind as a pending row.
  raw().execute(
      "CREATE TEMP TRIGGER fail_second_insert BEFORE INSERT ON gym_class_instances "
      "WHEN (SELECT COUNT(*) FROM gym_class_instances) >= 1 BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_ANY_THROW(store->ensureWeekInstances("g1", kWeek));
  EXPECT_EQ(cell("SELECT COUNT(*) FROM gym_class_instances"), 0);
  raw().execute("DROP TRIGGER fail_second_insert");
  // The retry runs on the same store object, so a leftover in-progress mark in memory would show
  // up here even though the database was rolled back.
  store->ensureWeekInstances("g1", kWeek);
  EXPECT_EQ(weekIds().size(), 2u) << "the week is not held as materialising after the failure";
}

// The four bookings on full carry four different statuses and must come to two taken seats, which
// equals the capacity of 2 and makes the class full.
TEST_F(ClassStoreTest, SeatCountsAndOccupancy) {
  instance("full", "", "2024-03-21", "scheduled", nullptr, "g1", 2);
  // Starting an hour after full keeps this class at index 1 of the week, which the index-based
  // checks below need.
  instance("open", "", "2024-03-21", "scheduled", nullptr, "g1", 0, "19:00");
  booking("b1", "full", "booked");
  booking("b2", "full", "attended");
  booking("b3", "full", "no_show");
  booking("b4", "full", "cancelled");
  booking("b5", "open", "booked");
  store->loadInstancesForWeek("g1", "2024-03-24");  // a Sunday belongs to the week before
  const Json week = store->snapshot()["instancesByWeek"][kWeek];
  ASSERT_EQ(week.size(), 2u);
  EXPECT_EQ(week[0]["occupancy"], (Json{{"booked", 2}, {"capacity", 2}, {"full", true}}));
  // Capacity 0 is reported as null and the class is not full despite its booking; a plain booked
  // >= capacity test would give 1 >= 0 and call it full.
  EXPECT_EQ(week[1]["occupancy"], (Json{{"booked", 1}, {"capacity", nullptr}, {"full", false}}))
      << "a capacity of 0 shows no capacity";
  EXPECT_EQ(week[0]["attendanceOpen"], false) << "tomorrow's class";
}

// An edit should reach an instance that is scheduled, dated today or later, and still has the
// series' old value. The four rows give one match and one counterexample for each condition.
TEST_F(ClassStoreTest, SeriesEditReachesFutureInstancesThatStillFollowIt) {
  series("s", 2);
  instance("past", "s", "2024-03-13");
  instance("today", "s", "2024-03-20");
  // Its 18:30 differs from the series' 18:00, so it counts as set by hand and keeps its own time
  // when the series moves to 19:00.
  instance("own", "s", "2024-03-27", "scheduled", nullptr, "g1", 12, "18:30");
  instance("cancelled", "s", "2024-04-03", "cancelled");
  store->loadInstancesForWeek("g1", kWeek);
  store->loadInstancesForWeek("g1", "2024-03-25");
  // Clears anything queued while loading, so the list checked below holds just what updateTemplate
  // marks.
  sync.marked.clear();

  rules::ClassTemplatePatch patch;
  patch.startTime = "19:00";
  patch.description = rules::OptText("Bring water");
  store->updateTemplate("s", patch);
  EXPECT_EQ(cell("SELECT start_time FROM gym_class_templates WHERE id = 's'"), "19:00");
  EXPECT_EQ(rows("SELECT id, start_time FROM gym_class_instances ORDER BY date"),
            (db::Rows{{{"id", "past"}, {"start_time", "18:00"}},
                      {{"id", "today"}, {"start_time", "19:00"}},
                      {{"id", "own"}, {"start_time", "18:30"}},
                      {{"id", "cancelled"}, {"start_time", "18:00"}}}));
  EXPECT_EQ(sync.marked, (std::vector<std::pair<std::string, std::string>>{{"gym_class_templates", "s"},
                                                                           {"gym_class_instances", "today"}}));
  EXPECT_EQ(store->instancesByWeek().at(kWeek)[0].startTime, "19:00") << "loaded weeks are reloaded";

  // A failure while carrying the edit leaves the series unchanged too.
  failInstanceUpdates();
  patch.startTime = "20:00";
  // Today's instance now follows the series at 19:00, so moving to 20:00 has to update it, and
  // that write is what aborts. The series must fall back to 19:00 with it.
  EXPECT_ANY_THROW(store->updateTemplate("s", patch));
  EXPECT_EQ(cell("SELECT start_time FROM gym_class_templates WHERE id = 's'"), "19:00");
}

// Day 4 is Friday, so the free Wednesday class moves from 03-27 to 03-29. The one with a booking
// stays on 03-20, because its member signed up for that day.
TEST_F(ClassStoreTest, MovingTheWeekdayKeepsBookedInstances) {
  series("s", 2);
  instance("booked", "s", "2024-03-20");
  instance("free", "s", "2024-03-27");
  booking("b1", "booked", "booked");
  rules::ClassTemplatePatch patch;
  patch.dayOfWeek = 4;
  store->updateTemplate("s", patch);
  EXPECT_EQ(rows("SELECT id, date, materialized FROM gym_class_instances ORDER BY id"),
            (db::Rows{{{"id", "booked"}, {"date", "2024-03-20"}, {"materialized", 0}},
                      {{"id", "free"}, {"date", "2024-03-29"}, {"materialized", 0}}}));
}

// The given date is included: the class on 03-27 is cancelled and the one on 03-20 stays. A
// completed class after the date keeps its status, so history is not rewritten.
TEST_F(ClassStoreTest, CancelSeriesFromADate) {
  series("s", 2);
  instance("before", "s", "2024-03-20");
  instance("from", "s", "2024-03-27");
  instance("after", "s", "2024-04-03");
  instance("done", "s", "2024-04-10", "completed");
  store->cancelSeries("s", "2024-03-27");
  EXPECT_EQ(rows("SELECT id, status FROM gym_class_instances ORDER BY date"),
            (db::Rows{{{"id", "before"}, {"status", "scheduled"}},
                      {{"id", "from"}, {"status", "cancelled"}},
                      {{"id", "after"}, {"status", "cancelled"}},
                      {{"id", "done"}, {"status", "completed"}}}));
  EXPECT_EQ(cell("SELECT is_active FROM gym_class_templates WHERE id = 's'"), 0);

  // Failing at the second instance, the first is not left cancelled.
  series("t", 3);
  instance("t1", "t", "2024-03-28");
  instance("t2", "t", "2024-04-04");
  raw().execute(
      "CREATE TEMP TRIGGER fail_t2 BEFORE UPDATE ON gym_class_instances WHEN OLD.id = 't2' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  EXPECT_ANY_THROW(store->cancelSeries("t", "2024-03-21"));
  EXPECT_EQ(cell("SELECT status FROM gym_class_instances WHERE id = 't1'"), "scheduled");
  // The series must stay active as well. Ending it while its classes remain scheduled would leave
  // the two out of step.
  EXPECT_EQ(cell("SELECT is_active FROM gym_class_templates WHERE id = 't'"), 1);
}

TEST_F(ClassStoreTest, DeleteSeriesWithUndoWindow) {
  series("s", 2);
  // The flag is set before the delete so that undo has something to restore. Resetting it to 0
  // would lose an edit that was still waiting to be pushed.
  raw().execute("UPDATE gym_class_templates SET pending_sync = 1 WHERE id = 's'");
  instance("i", "s", "2024-03-27");
  store->loadTemplates("g1");
  auto handle = store->deleteTemplate("s");
  EXPECT_EQ(handle.deletedAtMs, kNow);
  EXPECT_TRUE(store->templates().empty());
  // A delete asks for a deferred sync rather than a background one, which leaves room for undo.
  EXPECT_EQ(sync.deferredSyncs, 1);
  EXPECT_TRUE(store->undo(handle.token));
  EXPECT_EQ(store->templates().size(), 1u);
  EXPECT_EQ(cell("SELECT pending_sync FROM gym_class_templates WHERE id = 's'"), 1) << "the earlier pending flag";
  EXPECT_EQ(cell("SELECT COUNT(*) FROM gym_class_instances WHERE deleted_at IS NULL"), 1);

  handle = store->deleteTemplate("s");
  // At exactly 8,000 ms after the delete the token is refused, so the end of the window lies
  // outside it. A token that was never issued gives false too, not an exception.
  clock.advance(8'000);
  EXPECT_FALSE(store->undo(handle.token));
  EXPECT_FALSE(store->undo("unknown"));
}

// Every write must fail with the guard's own message; another AppError, say for a missing row,
// would not match. The template input is valid and booking b1 does not exist, so the role has to
// be checked before any lookup.
TEST_F(ClassStoreTest, WritesNeedOwnerOrAdmin) {
  series("s", 2);
  instance("i", "s", "2024-03-27");
  role = "practitioner";
  rules::ClassTemplate input;
  input.name = "Yoga";
  input.dayOfWeek = 1;
  input.startTime = "07:00";
  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"createTemplate", [&] { store->createTemplate("g1", input); }},
      {"updateTemplate", [&] { store->updateTemplate("s", {}); }},
      {"cancelSeries", [&] { store->cancelSeries("s", "2024-03-20"); }},
      {"deleteTemplate", [&] { store->deleteTemplate("s"); }},
      {"cancelInstance", [&] { store->cancelInstance("i"); }},
      {"markAttendance", [&] { run([&] { return store->markAttendance("b1", "attended"); }); }},
  };
  for (const auto& [name, write] : writes) {
    try {
      write();
      ADD_FAILURE() << name << " was allowed";
    } catch (const AppError& e) {
      EXPECT_STREQ(e.what(), kClassWriterForbidden) << name;
    }
  }
  // A refused write leaves no trace: nothing is queued for sync and the backend is not contacted.
  EXPECT_TRUE(sync.marked.empty());
  EXPECT_TRUE(calls.empty());
}

// Each case overrides one field of a valid input, so the field named in the error can only come
// from that change.
TEST_F(ClassStoreTest, InputChecks) {
  const Json base = {{"name", " Yoga "}, {"dayOfWeek", 1}, {"startTime", "07:00"}, {"durationMin", 60}};
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"maxCapacity", 0}}, "maxCapacity"}, {{{"maxCapacity", -3}}, "maxCapacity"},
      {{{"durationMin", 0}}, "durationMin"}, {{{"name", "   "}}, "name"},
      {{{"dayOfWeek", 7}}, "dayOfWeek"},     {{{"startTime", "25:00"}}, "startTime"},
  };
  for (const auto& [change, field] : refused) {
    Json input = base;
    input.update(change);
    try {
      templateInputFromJson(input);
      ADD_FAILURE() << change.dump();
    } catch (const AppError& e) {
      EXPECT_EQ(e.field(), field) << change.dump();
    }
  }
  Json unlimited = base;
  // An empty capacity means no limit and becomes nullopt, whereas 0 is refused above. The name
  // loses its surrounding spaces.
  unlimited["maxCapacity"] = "";
  const auto t = templateInputFromJson(unlimited);
  EXPECT_EQ(t.name, "Yoga");
  EXPECT_EQ(t.maxCapacity, std::nullopt);

  series("s", 2);
  rules::ClassTemplatePatch patch;
  // The explicit optional makes this a patch that sets capacity to 0, as opposed to one that
  // leaves it alone. It checks that the store applies the limit itself and does not rely on the
  // JSON parser.
  patch.maxCapacity = std::optional<int>(0);
  EXPECT_THROW(store->updateTemplate("s", patch), AppError);
  EXPECT_EQ(cell("SELECT max_capacity FROM gym_class_templates"), 12);
}

// The third value of each case is how far the call gets: 0 when the connection check stops it, 1
// when the read throws, 2 when the update returns no rows. In all three the local booking must
// stay booked.
TEST_F(ClassStoreTest, AttendanceIsMarkedOnTheBackendFirst) {
  instance("i1", "", "2024-03-20");
  booking("b1", "i1", "booked");
  const std::vector<std::tuple<const char*, std::function<void()>, std::size_t>> failures = {
      {"no connection", [&] { sync.online = false; }, 0},
      {"offline", [&] { offline = true; }, 1},
      {"refused by row rules", [&] { updatedRows = Json::array(); }, 2},
  };
  for (const auto& [name, setUp, backendCalls] : failures) {
    // Every case changes one switch, so all are put back first; otherwise the failure of one case
    // would hide the next.
    offline = false;
    sync.online = true;
    updatedRows = Json::array({Json{{"id", "b1"}}});
    calls.clear();
    setUp();
    EXPECT_ANY_THROW(run([&] { return store->markAttendance("b1", "attended"); })) << name;
    EXPECT_EQ(calls.size(), backendCalls) << name;
    EXPECT_EQ(cell("SELECT status FROM gym_class_bookings WHERE id = 'b1'"), "booked") << name;
  }
  offline = false;
  sync.online = true;
  updatedRows = Json::array({Json{{"id", "b1"}}});
  calls.clear();
  EXPECT_THROW(run([&] { return store->markAttendance("b1", "cancelled"); }), AppError);
  EXPECT_TRUE(calls.empty()) << "only attended and no_show are sent";

  run([&] { return store->markAttendance("b1", "no_show"); });
  EXPECT_EQ(calls, (std::vector<std::string>{"read b1", "update b1 no_show"}));
  // The backend already holds the new status, so the local row is written as synced, with nothing
  // left to push. kNow is in milliseconds and synced_at in seconds, hence the division.
  EXPECT_EQ(rows("SELECT status, pending_sync, synced_at FROM gym_class_bookings"),
            (db::Rows{{{"status", "no_show"}, {"pending_sync", 0}, {"synced_at", kNow / 1000}}}));
  // The test never loads this instance's bookings, so the list is there because markAttendance
  // refreshed it. Both options stay on offer, which lets a wrong mark be corrected.
  const Json listed = store->snapshot()["bookingsByInstance"]["i1"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["statusOptions"], Json::array({"attended", "no_show"}));
}

TEST_F(ClassStoreTest, StateBelongsToOneGym) {
  instance("i1", "", "2024-03-20");
  booking("b1", "i1", "booked");
  store->loadInstancesForWeek("g1", kWeek);
  store->loadBookingsForInstance("i1");
  // Loading anything for a second gym must drop the cached weeks and bookings of the first, or g1
  // rows would appear under g2.
  store->loadTemplates("g2");
  EXPECT_TRUE(store->instancesByWeek().empty());
  EXPECT_TRUE(store->bookingsByInstance().empty());
  EXPECT_EQ(store->snapshot()["gymId"], "g2");
}

// Booking times run against class dates on purpose: b-early was booked at 300 and b-late at 100,
// yet b-late comes first because its class is later. The deleted class, the other gym and the
// other profile are left out.
TEST_F(ClassStoreTest, MemberBookingsLatestClassFirst) {
  instance("early", "", "2024-03-18");
  instance("late", "", "2024-03-22");
  instance("gone", "", "2024-03-23", "scheduled", 1000);
  instance("elsewhere", "", "2024-03-24", "scheduled", nullptr, "g2");
  booking("b-early", "early", "attended", 300);
  booking("b-late", "late", "booked", 100);
  booking("b-gone", "gone", "booked", 200);
  booking("b-else", "elsewhere", "booked", 400);
  booking("b-other", "late", "booked", 500, "p2");
  const auto list = store->listMemberBookings("g1", "p1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].booking.id, "b-late");
  EXPECT_EQ(list[1].booking.id, "b-early");
  EXPECT_EQ(store->listMemberBookings("g1", "p1", 1).size(), 1u);
}

// A filled row starts with materialized 1. Editing it must turn that to 0, which marks it as a
// real change and no longer a plain copy of its series. A location of blanks is stored as NULL.
TEST_F(ClassStoreTest, InstanceEditsAreRealChanges) {
  series("wed", 2);
  store->ensureWeekInstances("g1", kWeek);
  const std::string id = classInstanceId("wed", "2024-03-20");
  rules::ClassInstancePatch patch;
  patch.location = rules::OptText("  ");
  store->updateInstance(id, patch, std::nullopt, rules::OptText("Bring a mat"));
  EXPECT_EQ(rows("SELECT location, notes, materialized, pending_sync FROM gym_class_instances"),
            (db::Rows{{{"location", nullptr}, {"notes", "Bring a mat"}, {"materialized", 0}, {"pending_sync", 1}}}));
  store->cancelInstance(id);
  // Read from the loaded week, not the database, so cancelInstance has to refresh what the store
  // holds in memory.
  EXPECT_EQ(store->instancesByWeek().at(kWeek)[0].status, "cancelled");
  EXPECT_THROW(store->cancelInstance("missing"), AppError);
}

}  // namespace
}  // namespace gym::stores::test
