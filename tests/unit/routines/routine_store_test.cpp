// Routine store: routine trees written for the push, edits and assignments
// queued with their local mirror in one transaction, the id-reuse rules of an
// edit's payload, and deletes with undo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/ids.hpp"
#include "stores/routine_store.hpp"
#include "unit/members/store_fixture.hpp"

namespace gym::stores::test {
namespace {

using ::testing::ElementsAre;

// A sync port whose queue is the local database's, as the real one: a queued
// call and the store's writes share one connection and one transaction.
class QueueingSyncPort : public gym::test::FakeSyncPort {
 public:
  // The function is called at each enqueue and not here, so the port can be constructed before a
  // database exists, provided nothing is queued until then.
  QueueingSyncPort(boost::asio::io_context& io, std::function<db::Database&()> database)
      : FakeSyncPort(io), database_(std::move(database)) {}
  // The base class records the call first, so `queued` lists attempts even if the surrounding
  // transaction is rolled back later, whereas the row inserted below disappears with it. Tests
  // compare the two to tell attempted calls from committed ones.
  std::string enqueueRpc(const std::string& fn, const Json& args) override {
    const std::string id = FakeSyncPort::enqueueRpc(fn, args);
    // The queue's size grows with each recorded call, so the suffix keeps the row ids distinct
    // even if the base returned the same id twice.
    database_().execute("INSERT INTO sync_rpc_queue (id, fn, args, enqueued_at) VALUES (?, ?, ?, ?)",
                        {id + "-" + std::to_string(queued.size()), fn, args.dump(), kNow});
    // The caller gets the base's id, without the suffix that the row carries.
    return id;
  }

 private:
  std::function<db::Database&()> database_;
};

// A set has neither id nor number here, because its place in the array decides its number. Rest is
// fixed at 60 seconds, which is where the "60s" and "60 s rest" of the expected texts come from.
Json set(const std::string& reps, const std::string& type = "working", Json weight = nullptr) {
  return Json{{"reps", reps}, {"setType", type}, {"weight", weight}, {"targetRpe", nullptr}, {"restSeconds", 60}};
}

// The aggregate figures 3 and "10" are sent even beside explicit sets. This lets tests show that
// explicit sets win: an exercise with the single set "12" is stored as 1x12, not as 3x10.
Json exercise(const std::string& name, Json sets, Json id = nullptr) {
  Json e{{"name", name},      {"youtubeUrl", nullptr}, {"sets", 3},       {"reps", "10"},
         {"weight", nullptr}, {"restSeconds", 60},     {"notes", nullptr}};
  // A null argument leaves the key out instead of sending null. Without the key the exercise is an
  // aggregate one, described by its sets and reps figures alone.
  if (!sets.is_null()) e["exerciseSets"] = std::move(sets);
  if (!id.is_null()) e["id"] = std::move(id);
  return e;
}

// Weekdays count from 1 for Monday, as the labels expected further down show, and null stands for
// a day without one. An empty name is allowed as long as there is a weekday.
Json day(const std::string& name, Json weekday, Json exercises) {
  return Json{{"name", name}, {"weekday", std::move(weekday)}, {"exercises", std::move(exercises)}};
}

// Runs the real store on the fixture's local database, with the port and the clock in the test's
// hands. The SQL helpers go around the store, so they show what was written and not what the store
// holds in memory.
class RoutineStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base has to go first: it sets up the database that the store and raw() reach. The actor
    // is handed over as a lambda, so the store reads the fixture's member when it asks, not a copy
    // taken here.
    StoreTest::SetUp();
    store = std::make_unique<RoutineStore>(StoreContext{databaseFn(), port, i18n, clock}, [this] { return actor; });
  }

  Json input(const std::string& name, bool isTemplate, Json clientId, Json days, const std::string& gym = "g1") {
    // Trainer and default gym match the fixture's actor. A test chooses the kind of routine
    // through two arguments: a template has isTemplate set, a member's routine has a client, and a
    // backlog routine has neither.
    return Json{{"trainerId", "u1"},
                {"name", name},
                {"clientId", std::move(clientId)},
                {"gymId", gym},
                {"isTemplate", isTemplate},
                {"createdAsGymAdmin", true},
                {"days", std::move(days)}};
  }
  // A stored routine row (not pending).
  void routineRow(const std::string& id, const std::string& gym, Json client, bool active, bool isTemplate = false,
                  std::int64_t createdAt = 1700000000) {
    // The row starts with pending_sync 0, so a 1 found later was put there by the store. Times are
    // in seconds, and both columns get the same value.
    raw().execute(
        "INSERT INTO routines (id, trainer_id, client_id, gym_id, name, is_active, is_template, created_at, "
        "updated_at, pending_sync) VALUES (?, 'u1', ?, ?, ?, ?, ?, ?, ?, 0)",
        {id, client, gym, "R " + id, active ? 1 : 0, isTemplate ? 1 : 0, createdAt, createdAt});
  }
  // Works for a single stored integer as well as for COUNT(*): it reads the one cell that the
  // query returns.
  std::int64_t count(const std::string& sql, const db::Values& values = {}) {
    return cell(sql, values).get<std::int64_t>();
  }
  // The routine's tree as text: day name/weekday, exercise name/sets/reps, set reps/type per line.
  std::vector<std::string> treeOf(const std::string& routineId) {
    // The queries have no condition on deleted_at, so rows merely marked as deleted would appear
    // in the result. An exact match therefore also proves that replaced rows are really gone and
    // that deleted ones were not copied.
    std::vector<std::string> lines;
    for (const auto& d :
         rows("SELECT id, day_name, weekday FROM routine_days WHERE routine_id = ? ORDER BY \"order\"", {routineId})) {
      // A null weekday is printed as "-", which keeps it apart from any number: "day Pull/-"
      // against "day A/1".
      lines.push_back("day " + d["day_name"].get<std::string>() + "/" +
                      (d["weekday"].is_null() ? "-" : std::to_string(d["weekday"].get<int>())));
      for (const auto& e :
           rows("SELECT id, name, sets, reps FROM exercises WHERE routine_day_id = ? ORDER BY \"order\"", {d["id"]})) {
        std::string line = " ex " + e["name"].get<std::string>() + " " + std::to_string(e["sets"].get<int>()) + "x" +
                           e["reps"].get<std::string>() + ":";
        for (const auto& s :
             rows("SELECT reps, set_type FROM exercise_sets WHERE exercise_id = ? ORDER BY set_number", {e["id"]}))
          line += " " + s["reps"].get<std::string>() + "/" + s["set_type"].get<std::string>();
        lines.push_back(line);
      }
    }
    return lines;
  }

  // The same trainer and gym that input() and routineRow() use by default, so these rows fall
  // within the actor's own gym unless a test names another.
  RoutineActor actor{std::string("u1"), std::string("g1"), true};
  // The provider is made in SetUp, after the members: reach it through the fixture.
  QueueingSyncPort port{io, [this]() -> db::Database& { return raw(); }};
  // Declared after the actor and the port, so it is destroyed before them. The store was built on
  // both, and its lambda reads the actor through the fixture.
  std::unique_ptr<RoutineStore> store;
};

// Two active routines of the same member, one in each gym, show how far the deactivation reaches.
// The days mix explicit sets, an aggregate exercise and an unnamed day, so one creation covers the
// defaults of each level.
TEST_F(RoutineStoreTest, CreateWritesThePendingTreeAndDeactivatesOnlyThatGymsActiveRoutine) {
  routineRow("old-g1", "g1", "m1", true);
  routineRow("old-g2", "g2", "m1", true);
  const Json days = Json::array(
      {day("Legs", 1,
           Json::array({exercise("Squat", Json::array({set("15", "warmup"), set("8"), set("6")})),
                        exercise("Lunge", nullptr)})),
       day("", 3, Json::array({exercise("Row", Json::array({set("12")}))}))});
  const Json created = store->createRoutine(input("  Strength  ", false, "m1", days));

  const std::string id = created["id"];
  // The surrounding spaces of the input name are trimmed before it is stored.
  EXPECT_EQ(created["name"], "Strength");
  EXPECT_TRUE(created["isActive"].get<bool>());
  // The stored figures follow the explicit sets: three sets make 3, and the reps are the 8 of the
  // first working set, not the 15 of the warm-up. Lunge came without sets and is expanded from 3
  // and "10" into three working rows. The unnamed day is stored under a generated name.
  EXPECT_THAT(treeOf(id), ElementsAre("day Legs/1", " ex Squat 3x8: 15/warmup 8/working 6/working",
                                      " ex Lunge 3x10: 10/working 10/working 10/working", "day day-2/3",
                                      " ex Row 1x12: 12/working"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM routine_days WHERE pending_sync = 0"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exercise_sets WHERE pending_sync = 0"), 0);
  // Fourteen marks in all. The seven sets are three for Squat, three expanded for Lunge and one
  // for Row; the old routine counts because its deactivation has to be pushed as well.
  EXPECT_EQ(port.marked.size(), 1u + 1u + 2u + 3u + 7u) << "old routine, routine, days, exercises, sets";
  // The member's routine of another gym is not this gym's business.
  EXPECT_EQ(count("SELECT is_active FROM routines WHERE id = 'old-g1'"), 0);
  // Deactivating happens on a row that was already synced, so it must be flagged again or the push
  // would not carry the change.
  EXPECT_EQ(count("SELECT pending_sync FROM routines WHERE id = 'old-g1'"), 1);
  EXPECT_EQ(count("SELECT is_active FROM routines WHERE id = 'old-g2'"), 1);
  EXPECT_EQ(count("SELECT pending_sync FROM routines WHERE id = 'old-g2'"), 0);
  EXPECT_TRUE(port.queued.empty()) << "a new routine goes through the push";
  EXPECT_EQ(port.backgroundSyncs, 1);
  // The list holds the new routine alone: old-g1 belongs to the same gym, but it is no longer
  // active.
  ASSERT_EQ(store->routines().size(), 1u);
  EXPECT_EQ(store->routines()[0].id, id);

  // A template or a backlog routine changes no other routine.
  store->createRoutine(input("T", true, "m1", days));
  // The template above names m1 and this routine names nobody. Neither is active itself, and
  // neither touches m1's current routine, so the two active rows counted next are old-g2 and
  // "Strength".
  store->createRoutine(input("B", false, nullptr, days));
  EXPECT_EQ(count("SELECT COUNT(*) FROM routines WHERE is_active = 1"), 2);
}

TEST_F(RoutineStoreTest, AFaultyTreeWritesNothing) {
  // The fault sits in the second day, behind a valid first one: 21 characters of reps where 20 are
  // allowed. A store that checked each day just before writing it would leave the first day
  // behind.
  const Json days = Json::array(
      {day("A", 1, Json::array({exercise("Squat", Json::array({set("10")}))})),
       day("B", 2, Json::array({exercise("Row", Json::array({set("123456789012345678901")}))}))});
  // Validation reports the fault as an AppError; the counts below show that not even the routine
  // row was written.
  EXPECT_THROW(store->createRoutine(input("R", false, "m1", days)), AppError);
  for (const char* table : {"routines", "routine_days", "exercises", "exercise_sets"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;

  // A write failing half-way (the database refuses the sets) leaves nothing either.
  raw().execute("CREATE TRIGGER refuse_sets BEFORE INSERT ON exercise_sets BEGIN SELECT RAISE(ABORT, 'disk'); END");
  // The first day alone is valid, so this attempt passes validation and fails at the sets, the
  // deepest level of the tree. The exception type is left open because the error starts in the
  // database and not in the store's own checks.
  EXPECT_ANY_THROW(store->createRoutine(input("R", false, "m1", Json::array({days[0]}))));
  // The sets table is left out, since the trigger keeps it empty whatever the store does. Empty
  // parent tables are what proves the rollback.
  for (const char* table : {"routines", "routine_days", "exercises"})
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
}

// Needs no database: the function works on the days, an id generator and the stored ids it is
// given. Generated ids start with "new", so they cannot be mistaken for stored ones such as "e1".
TEST(RoutineDayPayloads, IdsFollowPositionsDaysAndFirstUse) {
  int n = 0;
  auto newId = [&n] { return "new" + std::to_string(++n); };
  // Days are listed in their stored order, and each exercise is paired with the day it is stored
  // under. That pairing decides whether an exercise has stayed on its day.
  StoredRoutineIds stored{{"d1", "d2", "d3"}, {{"e1", "d1"}, {"e2", "d1"}, {"e3", "d3"}}};
  // The second day was removed: the third takes its id, and its exercise (stored
  // under d3) gets a new one. On the first day e2 moved before e1 and e1 is sent twice.
  const Json days = Json::array(
      {day("A", 1,
           Json::array({exercise("B", Json::array({set("8")}), "e2"), exercise("A", Json::array({set("5")}), "e1"),
                        exercise("A again", Json::array({set("5")}), "e1")})),
       day("", 5, Json::array({exercise("C", nullptr, "e3")}))});
  const Json payload = buildRoutineDayPayloads(days, newId, stored);

  ASSERT_EQ(payload.size(), 2u);
  EXPECT_EQ(payload[0]["id"], "d1");
  EXPECT_EQ(payload[1]["id"], "d2");
  // The unnamed day has weekday 5 and is named day-4, one less than its weekday, just as weekday 3
  // gave day-2 in the creation test. Its position, counted from one, would have given day-2 here.
  EXPECT_EQ(payload[1]["dayName"], "day-4");
  std::vector<std::string> ids;
  // Flattens the exercises in payload order: three of the first day, then the one of the second.
  // The indexes 0 to 3 below refer to this list.
  for (const auto& d : payload)
    for (const auto& e : d["exercises"]) ids.push_back(e["id"]);
  // Ids follow the exercise and not its place: e2 now comes first and keeps its id, although it is
  // stored after e1.
  EXPECT_EQ(ids[0], "e2");
  EXPECT_EQ(ids[1], "e1");
  EXPECT_NE(ids[2], "e1") << "a stored id is reused once";
  EXPECT_NE(ids[3], "e3") << "an exercise moved to another day gets a new id";
  // Moved, the aggregate exercise is sent expanded; sets are always new and numbered by position.
  const Json& moved = payload[1]["exercises"][0];
  // The exercise came without sets and with the figures 3 and "10". Having lost its stored id it
  // counts as new, so the three rows are written out, while the aggregate count stays 3.
  ASSERT_EQ(moved["exerciseSets"].size(), 3u);
  EXPECT_EQ(moved["sets"], 3);
  EXPECT_TRUE(moved.contains("targetRpe"));
  EXPECT_FALSE(payload[0]["exercises"][0]["exerciseSets"][0].contains("setNumber"));

  // Kept on its day, an aggregate exercise stays one: no sets, no RPE.
  const Json kept = buildRoutineDayPayloads(Json::array({day("A", 1, Json::array({exercise("A", nullptr, "e1")}))}),
                                            newId, stored);
  // The same `stored` value serves a second call and e1 is accepted again, so the rule of using an
  // id once applies within one payload. e1 sits on the first day, which takes d1, the day it is
  // stored under.
  const Json& aggregate = kept[0]["exercises"][0];
  EXPECT_EQ(aggregate["id"], "e1");
  EXPECT_FALSE(aggregate.contains("exerciseSets"));
  EXPECT_FALSE(aggregate.contains("targetRpe"));
  EXPECT_EQ(aggregate["sets"], 3);
}

// Creation flags its rows, so the test clears the flags by hand before editing. A flag found
// afterwards can then only come from an edit, whose changes travel as a queued call and not
// through the push.
TEST_F(RoutineStoreTest, AnEditIsQueuedAndMirroredWithoutFlaggingRows) {
  const Json created = store->createRoutine(
      input("R", true, nullptr,
            Json::array({day("A", 1, Json::array({exercise("Squat", Json::array({set("10")}))})),
                         day("B", 2, Json::array({exercise("Row", nullptr)}))})));
  const std::string id = created["id"];
  raw().execute("UPDATE routines SET pending_sync = 0");
  raw().execute("UPDATE routine_days SET pending_sync = 0");
  raw().execute("UPDATE exercises SET pending_sync = 0");
  raw().execute("UPDATE exercise_sets SET pending_sync = 0");

  // A rename sends only the name and no days.
  store->updateRoutine(id, Json{{"name", "Renamed"}});
  ASSERT_EQ(port.queued.size(), 1u);
  EXPECT_EQ(port.queued[0].first, "update_routine_with_days");
  // The patch is compared whole, so an extra field sent along with the name would fail here.
  EXPECT_EQ(port.queued[0].second["p_patch"], (Json{{"name", "Renamed"}}));
  // Null means that the days are left alone. An empty array would be a different message: a
  // routine without days.
  EXPECT_TRUE(port.queued[0].second["p_days"].is_null());
  EXPECT_EQ(cell("SELECT name FROM routines WHERE id = ?", {id}), "Renamed");
  EXPECT_EQ(store->templates()[0].name, "Renamed");

  // An edit from the builder: the first day loses its second day's place to a new one.
  const auto dayIds = rows("SELECT id FROM routine_days WHERE routine_id = ? ORDER BY \"order\"", {id});
  // Neither exercise carries an id, so both are sent as new ones. The days carry none either, yet
  // they keep theirs, because day ids go by position: "Pull" takes over the id of "B".
  store->updateRoutine(
      id, Json{{"name", "Renamed"},
               {"days", Json::array({day("A", 1, Json::array({exercise("Squat", Json::array({set("12"), set("10")}))})),
                                     day("Pull", nullptr, Json::array({exercise("Row", nullptr)}))})}});
  ASSERT_EQ(port.queued.size(), 2u);
  const Json& sent = port.queued[1].second["p_days"];
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["id"], dayIds[0]["id"]);
  EXPECT_EQ(sent[1]["id"], dayIds[1]["id"]);
  // The local tree is changed at once, without waiting for the queued call to be sent. Squat now
  // has two sets and takes its reps from the first, 12.
  EXPECT_THAT(treeOf(id), ElementsAre("day A/1", " ex Squat 2x12: 12/working 10/working", "day Pull/-",
                                      " ex Row 3x10: 10/working 10/working 10/working"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM routine_days WHERE pending_sync = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM exercise_sets WHERE pending_sync = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM routine_days"), 2) << "the old tree is gone";
  // One row for the rename and one for the new tree, both committed together with their local
  // changes.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_rpc_queue"), 2);
  // One routine, two days, two exercises and four sets, one for Squat and three expanded for Row,
  // make nine. Both edits together added none.
  EXPECT_EQ(port.marked.size(), 9u) << "only the creation flagged rows";

  // An unknown routine and a value of the wrong type are refused before anything is queued. The
  // port records attempts too, so an unchanged size of 2 means that it was not even called.
  EXPECT_THROW(store->updateRoutine("missing", Json{{"name", "x"}}), AppError);
  EXPECT_THROW(store->updateRoutine(id, Json{{"isTemplate", "yes"}}), AppError);
  EXPECT_EQ(port.queued.size(), 2u);
}

// Four targets cover the cases: m1 has an active routine in this gym and is named twice, m2's
// local copy is made to fail, and m3 has a routine in another gym. Members are handled one by one,
// each with a transaction of its own.
TEST_F(RoutineStoreTest, AssigningCopiesTheTemplateForEachMemberAndAFailureRollsBackItsCall) {
  const Json tpl = store->createRoutine(
      input("Base", true, nullptr,
            Json::array({day("A", 1, Json::array({exercise("Squat", Json::array({set("8"), set("6", "backoff")}))})),
                         day("Gone", 2, Json::array({exercise("Row", nullptr)})), day("C", 5, Json::array())})));
  const std::string templateId = tpl["id"];
  // Marks the middle day as deleted behind the store's back. The copies must skip it together with
  // its exercise, and the last day must still follow.
  raw().execute("UPDATE routine_days SET deleted_at = 1700000000 WHERE day_name = 'Gone'");
  routineRow("m1-old", "g1", "m1", true);
  routineRow("m3-other-gym", "g2", "m3", true);
  // The local copy of m2's routine cannot be written.
  raw().execute(
      "CREATE TRIGGER refuse_m2 BEFORE INSERT ON routines WHEN NEW.client_id = 'm2' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  port.queued.clear();

  // m1 is named twice but gets one copy and one result. The results keep the order in which the
  // members first appear.
  const Json results = store->assignTemplateToClients(templateId, {"m1", "m2", "m3", "m1"});
  ASSERT_EQ(results.size(), 3u);
  // Compared whole: a success carries no "error" key, whereas m2's failure has one holding a text.
  EXPECT_EQ(results[0], (Json{{"targetId", "m1"}, {"ok", true}}));
  EXPECT_EQ(results[1]["targetId"], "m2");
  EXPECT_FALSE(results[1]["ok"].get<bool>());
  EXPECT_TRUE(results[1]["error"].is_string());
  EXPECT_EQ(results[2]["ok"], true);

  // Queued calls and queue rows: only the members whose copy was written.
  ASSERT_EQ(port.queued.size(), 3u) << "the fake records every attempt";
  // For m2 the call was queued before the insert of the copy failed. Both share a transaction, so
  // the rollback took the queue row too; otherwise the server would create a routine that this
  // device had reported as failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_rpc_queue"), 2) << "m2's call went with its failed copy";
  EXPECT_EQ(count("SELECT COUNT(*) FROM routines WHERE client_id = 'm2'"), 0);
  for (const char* member : {"m1", "m3"}) {
    const auto copy = rows(
        "SELECT id, pending_sync, gym_id FROM routines WHERE client_id = ? AND is_active = 1 "
        "AND gym_id = 'g1'",
        {member});
    ASSERT_EQ(copy.size(), 1u) << member;
    // The copy is not pending because the queued call already carries it. With the flag set, the
    // push would send the same routine a second time.
    EXPECT_EQ(copy[0]["pending_sync"], 0);
    EXPECT_THAT(treeOf(copy[0]["id"]), ElementsAre("day A/1", " ex Squat 2x8: 8/working 6/backoff", "day C/5"));
  }
  const auto args = std::find_if(port.queued.begin(), port.queued.end(), [](const auto& q) {
                      return q.second["p_client_id"] == "m3";
                    })->second;
  EXPECT_EQ(args["p_template_id"], templateId);
  // The id in the call is that of the local row, so the server's routine and the local copy are
  // the same record once they meet in a sync.
  EXPECT_EQ(cell("SELECT client_id FROM routines WHERE id = ?", {args["p_new_routine_id"]}), "m3");
  EXPECT_EQ(count("SELECT is_active FROM routines WHERE id = 'm1-old'"), 0);
  EXPECT_EQ(count("SELECT pending_sync FROM routines WHERE id = 'm1-old'"), 0) << "the mirror flags nothing";
  // As with creation, the member's active routine in another gym stays as it is.
  EXPECT_EQ(count("SELECT is_active FROM routines WHERE id = 'm3-other-gym'"), 1);

  // Assigning to a single member reports failure by throwing, unlike the call for several members,
  // which puts it in the results.
  EXPECT_THROW(store->assignTemplateToClient("m1-old", "m1"), AppError) << "not a template";
  EXPECT_THROW(store->assignTemplateToClient("nope", "m1"), AppError);
}

// The rows cover each reason to be left out of a gym's lists: another gym, no gym, and deleted.
// Two templates with different creation times show the order, newest first.
TEST_F(RoutineStoreTest, ListsAndDeleteWithUndo) {
  routineRow("t-old", "g1", nullptr, false, true, 1700000000);
  routineRow("t-new", "g1", nullptr, false, true, 1700000500);
  routineRow("r1", "g1", "m1", true, false, 1700000100);
  routineRow("other", "g2", "m1", true);
  routineRow("nogym", "", nullptr, false);
  // The helper takes the gym as a plain string and cannot write NULL, so the column is cleared in
  // a second step.
  raw().execute("UPDATE routines SET gym_id = NULL WHERE id = 'nogym'");
  // Written out in full because the helper sets no deleted_at. Type and active flag are left to
  // the table's defaults.
  raw().execute(
      "INSERT INTO routines (id, trainer_id, gym_id, name, created_at, updated_at, deleted_at) "
      "VALUES ('gone', 'u1', 'g1', 'Gone', 1, 1, 5)");
  store->loadForGym("g1");
  // Reduces a list to its ids in order; a missing id would show up as an empty string and fail the
  // comparison.
  auto ids = [](const std::vector<db::Routine>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id.value_or(""));
    return out;
  };
  EXPECT_THAT(ids(store->templates()), ElementsAre("t-new", "t-old"));
  EXPECT_THAT(ids(store->routines()), ElementsAre("r1"));

  const UndoToken handle = store->deleteRoutine("t-new");
  // The clock stands still until the test advances it, so the deletion time is exactly the
  // starting time.
  EXPECT_EQ(handle.deletedAtMs, kNow);
  EXPECT_THAT(ids(store->templates()), ElementsAre("t-old"));
  EXPECT_EQ(count("SELECT pending_sync FROM routines WHERE id = 't-new'"), 1);
  // The deletion asks for a deferred sync and not an immediate one, which leaves time to undo it
  // before it is sent.
  EXPECT_EQ(port.deferredSyncs, 1);
  clock.advance(7000);
  // Seven seconds after the deletion the token is still accepted; below, 8001 ms are too many. The
  // window is measured from the deletion itself, since r1 is deleted when the clock has already
  // moved on.
  EXPECT_TRUE(store->undo(handle.token));
  EXPECT_THAT(ids(store->templates()), ElementsAre("t-new", "t-old"));
  EXPECT_EQ(count("SELECT pending_sync FROM routines WHERE id = 't-new'"), 0) << "the earlier flag comes back";
  EXPECT_FALSE(store->undo(handle.token)) << "a token undoes once";

  const UndoToken late = store->deleteRoutine("r1");
  clock.advance(8001);
  EXPECT_FALSE(store->undo(late.token));
  // A token that came too late changes nothing: the row remains deleted.
  EXPECT_FALSE(cell("SELECT deleted_at FROM routines WHERE id = 'r1'").is_null());
  EXPECT_THROW(store->deleteRoutine("missing"), AppError);
}

// Rows are inserted directly, so the store cannot know of them until the port reports the end of a
// cycle. The table names in that report decide whether the lists are read again.
TEST_F(RoutineStoreTest, TheListsOnScreenAreReadAgainAfterACycleChangedTheRoutines) {
  routineRow("t1", "g1", nullptr, false, true);
  store->loadForGym("g1");
  ASSERT_EQ(store->templates().size(), 1u);

  // Another device assigned a routine: the cycle wrote it here.
  routineRow("r-new", "g1", "m1", true);
  // r-new is already in the database at this point, so the empty list proves that nothing was
  // reloaded, not that there was nothing to find.
  port.endCycleChanging({"profiles"});
  EXPECT_TRUE(store->routines().empty()) << "a cycle that changed no routine reloads nothing";
  port.endCycleChanging({"routines", "routine_days"});
  ASSERT_EQ(store->routines().size(), 1u);
  EXPECT_EQ(store->routines()[0].id, "r-new");

  // The rows t1 and r-new are still stored. If the store kept reacting to cycles after a reset,
  // the lists would fill again here.
  store->reset();
  port.endCycleChanging({"routines"});
  EXPECT_TRUE(store->routines().empty() && store->templates().empty()) << "nothing is loaded while signed out";
}

// The three days cover the three kinds of label: no name, a name of its own, and a name that is
// just the weekday in another language.
TEST_F(RoutineStoreTest, DetailLeavesDeletedRowsOutAndLabelsDays) {
  const Json created = store->createRoutine(
      input("R", true, nullptr,
            Json::array({day("", 1, Json::array({exercise("Squat", Json::array({set("8", "warmup", "40 kg")}))})),
                         day("Legs", 2, Json::array({exercise("Lunge", Json::array({set("10")}))})),
                         day("Lunes", 1, Json::array())})));
  raw().execute("UPDATE exercises SET deleted_at = 5 WHERE name = 'Lunge'");
  const Json tree = store->loadRoutineDetail(created["id"]);
  ASSERT_EQ(tree["days"].size(), 3u);
  // The weekday alone serves as label, and the editable name is empty. The generated name stored
  // for such a day is thus kept out of both.
  EXPECT_EQ(tree["days"][0]["label"], "Monday");
  EXPECT_EQ(tree["days"][0]["editableName"], "");
  EXPECT_EQ(tree["days"][1]["label"], "Legs · Tuesday");
  // "Lunes" is recognised as Monday, so the label is not "Lunes · Monday" but the weekday in the
  // current language.
  EXPECT_EQ(tree["days"][2]["label"], "Monday");
  // The day itself remains when its one exercise is deleted; it is shown empty.
  EXPECT_TRUE(tree["days"][1]["exercises"].empty());
  const Json& squat = tree["days"][0]["exercises"][0];
  EXPECT_EQ(squat["summary"], "1×8 · 40 kg · 60s");
  EXPECT_EQ(squat["exerciseSets"][0]["line"], "Set 1 · Warm-up · 8 × 40 kg · 60 s rest");

  raw().execute("UPDATE routines SET deleted_at = 5");
  // Written as try and catch because the message matters too: a deleted routine is reported in the
  // words a user would read.
  try {
    store->loadRoutineDetail(created["id"]);
    FAIL() << "a deleted routine cannot be opened";
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "Routine not found");
  }
}

// The keys and value types of a JSON value: objects by key, arrays by their
// first element, scalars by type name.
Json shapeOf(const Json& j) {
  // Goes down through objects and arrays, so one comparison covers a whole tree. A key that was
  // added, dropped or changed its type makes the two shapes differ.
  if (j.is_object()) {
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = shapeOf(it.value());
    return out;
  }
  // Later elements are not looked at, and an empty array says nothing about its content. The test
  // below therefore fills each list whose elements it wants to check.
  if (j.is_array()) return j.empty() ? Json::array() : Json::array({shapeOf(j[0])});
  if (j.is_boolean()) return "boolean";
  // Must come before the general number test, which is true for integers as well and would report
  // them as "number".
  if (j.is_number_integer()) return "integer";
  if (j.is_number()) return "number";
  if (j.is_string()) return "string";
  return "null";
}

// Fills the optional fields, since an unset one would be null and its type would go unchecked. One
// template and one member's routine are needed, as they appear in different lists.
TEST_F(RoutineStoreTest, ThePublishedListsAndTheDetailTreeKeepTheirKeysAndTypes) {
  Json squat = exercise("Squat", Json::array({set("8", "warmup", "40 kg")}));
  squat["youtubeUrl"] = "https://video.example/squat";
  squat["notes"] = "Slow";
  squat["exerciseSets"][0]["targetRpe"] = 7;
  squat["exerciseSets"][0]["notes"] = "Easy";
  const Json created = store->createRoutine(
      input("R", true, nullptr, Json::array({day("Legs", 1, Json::array({squat}))})));
  store->createRoutine(input("P", false, "m1", Json::array()));
  // Set by SQL because the creation input has no such field; it applies to both routines.
  raw().execute("UPDATE routines SET progression_type = 'linear'");
  Json published;
  // A second store on the same database, given a callback that receives the published state.
  // `published` is declared first and captured by reference, so it outlives the store that writes
  // to it.
  RoutineStore publishing(
      StoreContext{databaseFn(), port, i18n, clock}, [this] { return actor; },
      [&published](const Json& s) { published = s; });
  publishing.loadForGym("g1");

  // The fields shared by both lists and the detail tree. clientId is null because the template has
  // no client; the member's routine replaces it below.
  const Json record{{"id", "string"},
                    {"trainerId", "string"},
                    {"clientId", "null"},
                    {"gymId", "string"},
                    {"name", "string"},
                    {"isActive", "boolean"},
                    {"isTemplate", "boolean"},
                    {"createdAsGymAdmin", "boolean"},
                    {"progressionType", "string"},
                    {"createdAt", "string"},
                    {"updatedAt", "string"},
                    {"createdAtMs", "integer"}};
  // The label with the creation date belongs to the lists alone, so it is added to a copy and
  // `record` stays usable for the detail tree.
  Json listed = record;
  listed["createdLabel"] = "string";
  Json personal = listed;
  personal["clientId"] = "string";
  EXPECT_EQ(shapeOf(published), (Json{{"routines", Json::array({personal})},
                                      {"templates", Json::array({listed})},
                                      {"loading", "boolean"},
                                      {"loaded", "boolean"},
                                      {"error", "null"}}));
  EXPECT_EQ(published["templates"][0]["createdLabel"], "Created 3/20/2024");
  EXPECT_EQ(published["templates"][0]["createdAt"], "2024-03-20T12:00:00.000Z");

  const Json setView{{"id", "string"},      {"setNumber", "integer"}, {"reps", "string"},
                     {"weight", "string"},  {"targetRpe", "integer"}, {"restSeconds", "integer"},
                     {"setType", "string"}, {"notes", "string"},      {"line", "string"}};
  // Form fields are texts even where the view has integers: an RPE of 7 appears as the number 7 in
  // the view and as "7" in the form.
  const Json formRow{{"id", "string"},          {"reps", "string"},    {"weight", "string"}, {"targetRpe", "string"},
                     {"restSeconds", "string"}, {"setType", "string"}, {"notes", "string"}};
  // The placeholder is null because this exercise has sets of its own. For an aggregate exercise
  // it is a string, as the builder test shows.
  const Json form{{"name", "string"},      {"youtubeUrl", "string"},
                  {"notes", "string"},     {"sets", Json::array({formRow})},
                  {"placeholder", "null"}, {"storedId", "string"}};
  // The exercise was sent without an RPE of its own, so the integer expected for targetRpe comes
  // from its set.
  const Json exerciseView{{"id", "string"},
                          {"routineDayId", "string"},
                          {"name", "string"},
                          {"sets", "integer"},
                          {"reps", "string"},
                          {"weight", "string"},
                          {"restSeconds", "integer"},
                          {"targetRpe", "integer"},
                          {"youtubeUrl", "string"},
                          {"notes", "string"},
                          {"order", "integer"},
                          {"createdAt", "string"},
                          {"updatedAt", "string"},
                          {"summary", "string"},
                          {"exerciseSets", Json::array({setView})},
                          {"form", form}};
  const Json dayView{{"id", "string"},
                     {"routineId", "string"},
                     {"dayName", "string"},
                     {"weekday", "integer"},
                     {"order", "integer"},
                     {"createdAt", "string"},
                     {"updatedAt", "string"},
                     {"label", "string"},
                     {"editableName", "string"},
                     {"identityWeekday", "integer"},
                     {"exercises", Json::array({exerciseView})}};
  Json tree = record;
  tree["days"] = Json::array({dayView});
  const Json detail = store->loadRoutineDetail(created["id"]);
  EXPECT_EQ(shapeOf(detail), tree);
  const Json& shown = detail["days"][0]["exercises"][0];
  // The summary leaves the RPE out, while the line of the single set includes it.
  EXPECT_EQ(shown["summary"], "1×8 · 40 kg · 60s");
  EXPECT_EQ(shown["exerciseSets"][0]["line"], "Set 1 · Warm-up · 8 × 40 kg · RPE 7 · 60 s rest");
  EXPECT_EQ(shown["form"]["sets"][0]["weight"], "40 kg");
  EXPECT_EQ(shown["form"]["sets"][0]["targetRpe"], "7");
}

// Follows an exercise from the stored tree through the form to the builder's check. The check
// returns the days to be sent along with texts for the screen, or says where the first fault is.
TEST_F(RoutineStoreTest, TheBuilderCheckFindsTheFirstFaultAndKeepsUntouchedAggregates) {
  // A stored aggregate exercise of 4 x 10 opens as four rows of 10.
  int n = 0;
  // Has figures but no set rows, which is what makes it an aggregate exercise.
  RoutineExerciseTree stored;
  stored.exercise.id = "e1";
  stored.exercise.name = "Squat";
  stored.exercise.sets = 4;
  stored.exercise.reps = "10";
  const Json form = exerciseFormOf(stored, [&n] { return "row" + std::to_string(++n); });
  ASSERT_EQ(form["sets"].size(), 4u);
  EXPECT_EQ(form["sets"][3]["reps"], "10");
  EXPECT_TRUE(form["placeholder"].is_string());

  // The first day is fixed and valid apart from the exercise passed in, so a fault placed in the
  // second day is the first one found. Keys such as "1:1" are day and exercise, both counted from
  // zero.
  auto draft = [&](Json first, Json secondDay) {
    return Json{{"name", "R"},
                {"days", Json::array({Json{{"name", "A"}, {"weekday", 1}, {"forms", Json::array({first})}},
                                      std::move(secondDay)})}};
  };
  const Json fine = Json{{"name", ""}, {"weekday", 3}, {"forms", Json::array({newExerciseForm(db::newId)})}};
  // A fresh form needs just a name to pass the check; its default rows are accepted as they are.
  Json named = fine;
  named["forms"][0]["name"] = "Row";

  // Untouched, it is saved as the aggregate it was; one changed row sends every row.
  Json check = store->checkBuilder(draft(form, named));
  EXPECT_TRUE(check["valid"].get<bool>()) << check.dump();
  EXPECT_EQ(check["days"][0]["exercises"][0]["id"], "e1");
  EXPECT_FALSE(check["days"][0]["exercises"][0].contains("exerciseSets"));
  EXPECT_EQ(check["summaries"]["0:0"], "Squat · 4×10");
  // A day with a name shows both name and weekday, one without shows the weekday alone.
  EXPECT_EQ(check["dayLabels"], (Json{"A · Monday", "Wednesday"}));
  Json changed = form;
  // A single changed row, 8 instead of 10, no longer fits the figure 4×10, so all four rows have
  // to be sent.
  changed["sets"][1]["reps"] = "8";
  check = store->checkBuilder(draft(changed, named));
  EXPECT_EQ(check["days"][0]["exercises"][0]["exerciseSets"].size(), 4u);

  // Faults: the first faulty day is selected and its first faulty exercise expanded.
  struct Case {
    const char* name;
    std::string reps, rpe, rest;
  };
  for (const Case& c : {Case{"21 characters", "123456789012345678901", "", ""}, Case{"RPE 11", "10", "11", ""},
                        Case{"rest 1:30", "10", "", "1:30"}}) {
    // A second exercise is added behind a valid one and the fault goes into it. Both reported
    // indexes are then 1, which a check that always pointed to the first entry would not give.
    Json bad = named;
    bad["forms"].push_back(named["forms"][0]);
    // The three fields are overwritten in each case, so just the one named by the case is at
    // fault. Empty RPE and rest mean that none was entered.
    bad["forms"][1]["sets"][0]["reps"] = c.reps;
    bad["forms"][1]["sets"][0]["targetRpe"] = c.rpe;
    bad["forms"][1]["sets"][0]["restSeconds"] = c.rest;
    check = store->checkBuilder(draft(form, bad));
    EXPECT_FALSE(check["valid"].get<bool>()) << c.name;
    EXPECT_EQ(check["selectDay"], 1) << c.name;
    EXPECT_EQ(check["expand"], 1) << c.name;
    EXPECT_EQ(check["errors"]["1:1"]["sets"],
              "Check the sets: each needs reps (up to 20 characters), an RPE from 1 to 10 if set, and rest in whole "
              "seconds.")
        << c.name;
  }
  // A day with neither name nor weekday stops the check at that day.
  Json faceless = named;
  // The name is already empty, so removing the weekday leaves nothing to call the day by. The
  // fault concerns the day and not an exercise, hence a form error and no entry under "errors".
  faceless["weekday"] = nullptr;
  check = store->checkBuilder(draft(form, faceless));
  EXPECT_FALSE(check["valid"].get<bool>());
  EXPECT_EQ(check["formError"], "Every day needs a name or a day of the week.");
  EXPECT_EQ(check["selectDay"], 1);
}

}  // namespace
}  // namespace gym::stores::test
