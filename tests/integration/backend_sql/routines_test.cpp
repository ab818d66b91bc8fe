// The routine procedures replayed from the desk's offline queue: who may call
// them, which patch keys they read, idempotency on the ids the desk drew, and
// the tree an assignment copies.

#include <gmock/gmock.h>

#include "pg_fixture.hpp"

namespace gym::test {
namespace {

// Calls the two routine procedures in different roles and compares the stored rows with the
// expected ones. update() and assign() turn JSON and ids into parameters, while routineRow() and
// tree() flatten a routine and its children into text, so one comparison covers the whole routine.
// Ids are drawn by the test before a call, which lets it repeat a call exactly or look for rows a
// refused call might have left. All of it runs in the fixture's transaction, and later steps build
// on earlier ones.
class RoutinesTest : public TwoGymsTest {
 protected:
  PgResult update(const std::string& user, const std::string& routine, const nlohmann::json& patch,
                  const nlohmann::json& days) {
    // A JSON null for the days is sent as SQL NULL and not as the text "null", which is how a test
    // sends a patch without a tree.
    return as(user, "select public.update_routine_with_days($1::uuid, $2::jsonb, $3::jsonb)",
              {routine, patch.dump(), days.is_null() ? std::optional<std::string>() : days.dump()});
  }
  PgResult assign(const std::string& user, const std::string& tpl, const std::string& client,
                  const std::string& newId) {
    return as(user, "select public.assign_template_to_client($1::uuid, $2::uuid, $3::uuid)", {tpl, client, newId});
  }
  std::string newId() { return must("select gen_random_uuid()"); }
  // The routine's tree as one text: days, exercises and sets in order, ids left out.
  std::string tree(const std::string& routine) {
    // The key k puts each line below its parent: order times 1000000 for the day, plus (order + 1)
    // times 1000 for the exercise, plus the set number. Day 0 with exercise 0 and set 1 gives 0,
    // 1000 and 1001; without the + 1 the first exercise would tie with its day. This holds while a
    // day has fewer than 999 exercises and an exercise fewer than 1000 sets. A routine without
    // days gives an empty text.
    return must(
        "select coalesce(string_agg(line, ' | ' order by k), '') from ("
        " select d.\"order\" * 1000000 as k, 'day ' || d.day_name || '/' || coalesce(d.weekday::text, '-') as line"
        "   from public.routine_days d where d.routine_id = $1"
        " union all"
        " select d.\"order\" * 1000000 + (e.\"order\" + 1) * 1000, 'ex ' || e.name || ' ' || e.sets || 'x' || e.reps"
        "   from public.routine_days d join public.exercises e on e.routine_day_id = d.id where d.routine_id = $1"
        " union all"
        " select d.\"order\" * 1000000 + (e.\"order\" + 1) * 1000 + s.set_number, 'set ' || s.reps || '/' ||"
        "   s.target_reps || '/' || s.set_type"
        "   from public.routine_days d join public.exercises e on e.routine_day_id = d.id"
        "   join public.exercise_sets s on s.exercise_id = e.id where d.routine_id = $1) t",
        {routine});
  }
  std::string routineRow(const std::string& id) {
    // Joining a null with || makes the whole text null, hence the "-" for a missing client. Joined
    // booleans read "true" and "false", unlike the "t" and "f" of a plain boolean column.
    return must(
        "select name || ' ' || coalesce(client_id::text, '-') || ' ' || is_template || ' ' || is_active || ' ' || "
        "gym_id || ' ' || trainer_id from public.routines where id = $1",
        {id});
  }
  static nlohmann::json days(const std::string& dayId, const std::string& exId, const std::string& setId,
                             const std::string& reps = "8-10") {
    // One day with one exercise and one set. In these nested braces a list of pairs with text keys
    // becomes an object, and the additional pair of braces around it makes the array, so dropping
    // one changes the shape of the JSON.
    return nlohmann::json::array({{{"id", dayId},
                                   {"order", 0},
                                   {"dayName", "Legs"},
                                   {"weekday", 1},
                                   {"exercises",
                                    {{{"id", exId},
                                      {"name", "Front squat"},
                                      {"youtubeUrl", nullptr},
                                      {"sets", 1},
                                      {"reps", reps},
                                      {"weight", "40 kg"},
                                      {"restSeconds", 90},
                                      {"notes", nullptr},
                                      {"order", 0},
                                      {"targetRpe", 8},
                                      {"exerciseSets",
                                       {{{"id", setId},
                                         {"reps", reps},
                                         {"weight", "40 kg"},
                                         {"targetRpe", 8},
                                         {"restSeconds", 90},
                                         {"setType", "working"},
                                         {"notes", nullptr}}}}}}}}});
  }
};

TEST_F(RoutinesTest, OnlyTheOwnerOrAnAdminOfTheRoutinesGymMayCallEitherProcedure) {
  const auto tpl = a_["routines"];
  const auto before = routineRow(tpl) + " " + tree(tpl);
  // Two callers have high roles in the wrong gym and two have low roles in the right one, so
  // neither the role nor the gym suffices alone.
  for (const auto& user : {b_.admin, b_.owner, a_.pract, a_.client}) {
    auto edit = update(user, tpl, {{"name", "Taken"}}, days(newId(), newId(), newId()));
    EXPECT_EQ(edit.sqlstate, "42501") << edit;
    // Drawn beforehand so that the row a refused call might have created can be looked up.
    const auto id = newId();
    auto copy = assign(user, tpl, a_.client, id);
    EXPECT_EQ(copy.sqlstate, "42501") << copy;
    EXPECT_EQ(must("select count(*) from public.routines where id = $1", {id}), "0");
  }
  EXPECT_EQ(routineRow(tpl) + " " + tree(tpl), before);
  EXPECT_EQ(asAnon("select public.assign_template_to_client(gen_random_uuid(), gen_random_uuid(), "
                   "gen_random_uuid())")
                .sqlstate,
            "42501");
  // Nor may gym A's admin give gym A's template to gym B's member, or send rows of gym B's routine.
  EXPECT_EQ(assign(a_.admin, tpl, b_.client, newId()).sqlstate, "22023");
  // The rows sent carry ids that exist under gym B's routine. Writing them by id alone would pull
  // that day into gym A's template, so the next check asks which routine it belongs to.
  auto stolen = update(a_.admin, tpl, nlohmann::json::object(),
                       days(b_["routine_days"], b_["exercises"], b_["exercise_sets"]));
  EXPECT_EQ(stolen.sqlstate, "42501") << stolen;
  EXPECT_EQ(must("select routine_id from public.routine_days where id = $1", {b_["routine_days"]}), b_["routines"]);
  EXPECT_EQ(routineRow(tpl) + " " + tree(tpl), before);
}

TEST_F(RoutinesTest, OnlyWhitelistedPatchKeysReachTheRow) {
  const auto tpl = a_["routines"];
  const auto before = routineRow(tpl);
  // Unlisted keys are ignored, not refused, in both spellings. The key with the quote in it would
  // alter the statement if key names were pasted into SQL.
  const nlohmann::json patch = {{"gym_id", b_.id},
                                {"gymId", b_.id},
                                {"is_active", true},
                                {"isActive", true},
                                {"id", newId()},
                                {"name\" = 'x', gym_id = gym_id --", "y"},
                                {"progressionType", "linear"}};
  auto r = update(a_.admin, tpl, patch, nullptr);
  ASSERT_TRUE(r.ok()) << r;
  EXPECT_EQ(routineRow(tpl), before);
  // must() answers "" for a null cell, so coalesce makes the expected null visible as text.
  EXPECT_EQ(must("select coalesce(progression_type, 'null') from public.routines where id = $1", {tpl}), "null");

  // The listed keys are taken, each checked.
  ASSERT_TRUE(
      update(a_.admin, tpl, {{"name", "Strength"}, {"isTemplate", false}, {"clientId", a_.client}}, nullptr).ok());
  // The order is name, member, is_template, is_active, gym and author. The second flag is still
  // false, so the is_active keys sent earlier had no effect.
  EXPECT_EQ(routineRow(tpl), "Strength " + a_.client + " false false " + a_.id + " " + a_.owner);
  struct Case {
    const char* name;
    nlohmann::json patch;
  };
  // Each patch has a listed key with an unacceptable value, so these are errors and not ignored
  // like the unknown keys above.
  const Case refused[] = {
      {"blank name", {{"name", "  "}}},
      {"member of another gym", {{"clientId", b_.client}}},
      {"someone else as author", {{"trainerId", a_.pract}}},
      {"flag as text", {{"isTemplate", "true"}}},
  };
  for (const auto& c : refused) {
    auto bad = update(a_.admin, tpl, c.patch, nullptr);
    EXPECT_EQ(bad.sqlstate, "22023") << c.name << " " << bad;
  }
  EXPECT_EQ(routineRow(tpl), "Strength " + a_.client + " false false " + a_.id + " " + a_.owner);
}

TEST_F(RoutinesTest, AnEditReplacesTheTreeUnderTheSentIdsAndAReplayChangesNothingMore) {
  const auto tpl = a_["routines"];
  const auto day = a_["routine_days"];
  // The day keeps its seeded id while exercise and set get new ones, so a single edit covers both
  // keeping a row and replacing its children.
  const auto ex = newId(), set = newId();
  auto first = update(a_.admin, tpl, {{"name", "Base"}}, days(day, ex, set));
  ASSERT_TRUE(first.ok()) << first;
  // "1x8-10" is the exercise's set count and reps. The set line gives reps, target_reps and type;
  // days() sends no key of its own for target_reps.
  EXPECT_EQ(tree(tpl), "day Legs/1 | ex Front squat 1x8-10 | set 8-10/8/working");
  EXPECT_EQ(must("select count(*) from public.exercises where id = $1", {a_["exercises"]}), "0")
      << "the exercise not sent is gone";
  EXPECT_EQ(must("select count(*) from public.exercise_sets where id = $1 and exercise_id = $2", {set, ex}), "1");

  // Counted under this template only: other suites write routines meanwhile.
  const auto treeRows = [&] {
    return must(
               "select count(*) from public.exercise_sets s join public.exercises e on e.id = s.exercise_id "
               "join public.routine_days d on d.id = e.routine_day_id where d.routine_id = $1",
               {tpl}) +
           "/" +
           must(
               "select count(*) from public.exercises e join public.routine_days d on d.id = e.routine_day_id "
               "where d.routine_id = $1",
               {tpl});
  };
  // Reads as sets over exercises. Ids are absent from tree(), so these counts are a second check
  // that the replay added no rows.
  const auto rows = treeRows();
  auto replay = update(a_.admin, tpl, {{"name", "Base"}}, days(day, ex, set));
  ASSERT_TRUE(replay.ok()) << replay;
  EXPECT_EQ(tree(tpl), "day Legs/1 | ex Front squat 1x8-10 | set 8-10/8/working");
  EXPECT_EQ(treeRows(), rows);

  // A broken tree is refused whole.
  auto broken = days(day, ex, set, "12");
  broken[0]["exercises"][0]["exerciseSets"][0]["id"] = "not-a-uuid";
  EXPECT_EQ(update(a_.admin, tpl, nlohmann::json::object(), broken).sqlstate, "22023");
  EXPECT_EQ(tree(tpl), "day Legs/1 | ex Front squat 1x8-10 | set 8-10/8/working");
}

TEST_F(RoutinesTest, AReplayedAssignmentCreatesOneRoutineWithTheTemplatesTree) {
  const auto tpl = a_["routines"];
  // An active routine of the same member in the same gym, which the assignment is expected to
  // switch off; the one below, in the other gym, must stay active.
  const auto previous = must(
      "insert into public.routines (trainer_id, client_id, gym_id, name, is_active) values ($1, $2, $3, 'Old', true) "
      "returning id",
      {a_.owner, a_.client, a_.id});
  const auto elsewhere = must(
      "insert into public.routines (trainer_id, client_id, gym_id, name, is_active) values ($1, $2, $3, 'B', true) "
      "returning id",
      {b_.owner, a_.client, b_.id});
  const auto id = newId();
  // The second pass sends the same id and must answer it again instead of failing on the duplicate
  // key.
  for (int i = 0; i < 2; ++i) {
    auto r = assign(a_.admin, tpl, a_.client, id);
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.text(), id);
  }
  EXPECT_EQ(must("select count(*) from public.routines where client_id = $1 and gym_id = $2 and name = 'Base'",
                 {a_.client, a_.id}),
            "1");
  EXPECT_EQ(tree(id), tree(tpl));
  EXPECT_EQ(must("select count(*) from public.routine_days where routine_id = $1", {id}), "1");
  // The copy is active and no template, and its author is the admin who made the call, not the
  // owner who wrote the template.
  EXPECT_EQ(routineRow(id), "Base " + a_.client + " false true " + a_.id + " " + a_.admin);
  EXPECT_EQ(must("select is_active from public.routines where id = $1", {previous}), "f");
  EXPECT_EQ(must("select is_active from public.routines where id = $1", {elsewhere}), "t")
      << "another gym's routine is not this gym's to change";

  // The push may have created the member's routine row before the replay: the
  // call fills it in.
  const auto pushed = newId();
  // Written under the admin's own rights and without any days, so the tree compared below can only
  // come from the assignment.
  ASSERT_TRUE(as(a_.admin,
                 "insert into public.routines (id, trainer_id, client_id, gym_id, name, is_active) "
                 "values ($1, $2, $3, $4, 'Base', true)",
                 {pushed, a_.admin, a_.client, a_.id})
                  .ok());
  auto filled = assign(a_.admin, tpl, a_.client, pushed);
  ASSERT_TRUE(filled.ok()) << filled;
  EXPECT_EQ(tree(pushed), tree(tpl));
  // The newer assignment takes over, so the routine activated earlier in this test is now switched
  // off.
  EXPECT_EQ(must("select is_active from public.routines where id = $1", {id}), "f");
  // A row under that id that is not this member's routine is not taken over.
  EXPECT_EQ(assign(a_.admin, tpl, a_.client, elsewhere).sqlstate, "42501") << "a routine of another gym";
  EXPECT_EQ(assign(a_.admin, tpl, a_.client, tpl).sqlstate, "42501") << "the template's own id";
  // The routine just filled in belongs to a member, so it is refused as a source with 22023,
  // whereas an unsuitable target id gives 42501.
  EXPECT_EQ(assign(a_.admin, pushed, a_.client, newId()).sqlstate, "22023") << "not a template";
}

TEST_F(RoutinesTest, TheTreeIsReadByTheGymsAdminsAndTheRoutinesMember) {
  const auto id = newId();
  // Assigned by the owner here; the other tests assign successfully as the admin.
  ASSERT_TRUE(assign(a_.owner, a_["routines"], a_.client, id).ok());
  const std::string sets =
      "select s.id from public.exercise_sets s join public.exercises e on e.id = s.exercise_id "
      "join public.routine_days d on d.id = e.routine_day_id where d.routine_id = $1";
  EXPECT_EQ(countAs(a_.admin, sets, {id}), 1);
  EXPECT_EQ(countAs(a_.client, sets, {id}), 1);
  EXPECT_EQ(countAs(b_.admin, sets, {id}), 0);
  // Working in the same gym is not enough: the practitioner sees no more than the other gym's
  // admin.
  EXPECT_EQ(countAs(a_.pract, sets, {id}), 0);
  // The member reads but does not write.
  auto write = as(a_.client, "update public.exercise_sets set reps = '99' where id in (" + sets + ")", {id});
  // Row-level security filters an update instead of raising an error, so the call succeeds with
  // zero rows. The member could read this set above, so the zero comes from the missing right to
  // write and not from an empty subquery.
  EXPECT_TRUE(write.ok()) << write;
  EXPECT_EQ(write.affected, 0);
}

}  // namespace
}  // namespace gym::test
