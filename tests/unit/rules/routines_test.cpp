/*
 * Checks how routine days get a weekday, a name and a label, and how exercise sets move between
 * form rows, stored sets, payloads and backend rows. Weekdays count from Sunday as 0, while the
 * stored names day-0 to day-6 count from Monday, and much of the first half guards that shift. The
 * set tests pass sets in the wrong order on purpose, since set numbers and not list positions must
 * decide. The last test merges backend rows into local sets and pins down when nothing may be
 * touched.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rules/routines.hpp"
#include "util/error.hpp"

using namespace gym::rules;
using nlohmann::json;

namespace {

// A translation stand-in that shows the key and its values.
std::string fakeT(const std::string& key, const json& values) {
  // Looking up a key that is not listed makes at() throw, so a wrong translation key fails the
  // test instead of passing unnoticed.
  static const std::map<std::string, std::string> en = {{"days.sunday", "Sunday"},     {"days.monday", "Monday"},
                                                        {"days.tuesday", "Tuesday"},   {"days.wednesday", "Wednesday"},
                                                        {"days.thursday", "Thursday"}, {"days.friday", "Friday"},
                                                        {"days.saturday", "Saturday"}};
  // dump() prints the number bare, giving "Day 3"; a value sent as a string would come out in
  // quotes.
  if (key == "routines.builder.dayNumber") return "Day " + values.at("n").dump();
  return en.at(key);
}

// day-N maps to (N + 1) % 7, so day-0 is 1 (Monday) and day-6 is 0 (Sunday). Strict mode takes
// only the exact stored spelling. Lenient mode also trims, folds case and accents, and knows
// Spanish and Italian names.
TEST(RoutineDays, WeekdaysFromNames) {
  struct Case {
    const char* name;
    bool lenient;
    std::optional<int> want;
  };
  for (const Case& c : {
           Case{"day-0", false, 1},
           Case{"day-6", false, 0},
           Case{"day-3", false, 4},
           Case{"wednesday", false, 3},
           Case{"sunday", false, 0},
           Case{"Day-0", false, std::nullopt},
           Case{" day-0", false, std::nullopt},
           Case{"day-7", false, std::nullopt},
           Case{"day-01", false, std::nullopt},
           Case{"Monday", false, std::nullopt},
           Case{"lunes", false, std::nullopt},
           Case{"Monday", true, 1},
           Case{" Lunes ", true, 1},
           Case{"lunedì", true, 1},
           Case{"MIÉRCOLES", true, 3},
           Case{"Sábado", true, 6},
           Case{"domenica", true, 0},
           Case{"Legs", true, std::nullopt},
       })
    EXPECT_EQ(weekdayFromDayName(c.name, c.lenient), c.want) << c.name << (c.lenient ? " (lenient)" : "");
  EXPECT_TRUE(isGenericDayName("day-5"));
  EXPECT_TRUE(isGenericDayName("friday"));
  EXPECT_FALSE(isGenericDayName("Friday"));
  EXPECT_FALSE(isGenericDayName("viernes"));
  EXPECT_TRUE(isWeekday(json(6)));
  // A number in a string, a fraction and null are refused, not converted.
  for (const json& bad : {json(7), json(-1), json(2.5), json("3"), json(nullptr)}) EXPECT_FALSE(isWeekday(bad)) << bad;
}

// The identity holds a custom name and a weekday, either of which may be missing. When the name
// itself means the stored weekday, the label shows it once: Lunes with weekday 1 is "Monday", but
// with weekday 2 it stays as "Lunes · Tuesday".
TEST(RoutineDays, IdentityAndLabels) {
  struct Case {
    RoutineDay day;
    DayIdentity identity;
    std::string label;
  };
  for (const Case& c : {
           Case{{std::nullopt, "day-0"}, {std::nullopt, 1}, "Monday"},
           Case{{std::nullopt, "day-6"}, {std::nullopt, 0}, "Sunday"},
           Case{{std::nullopt, "wednesday"}, {std::nullopt, 3}, "Wednesday"},
           Case{{1, "Legs"}, {"Legs", 1}, "Legs · Monday"}, Case{{1, "Lunes"}, {"Lunes", 1}, "Monday"},
           Case{{1, "lunedì"}, {"lunedì", 1}, "Monday"}, Case{{2, "Lunes"}, {"Lunes", 2}, "Lunes · Tuesday"},
           Case{{std::nullopt, "Monday"}, {"Monday", std::nullopt}, "Monday"},  // not generic: a name
           Case{{std::nullopt, "  Push  "}, {"Push", std::nullopt}, "Push"},
           Case{{std::nullopt, ""}, {std::nullopt, std::nullopt}, "Day 3"},
           Case{{9, "day-2"}, {std::nullopt, std::nullopt}, "Day 3"},  // bad stored weekday: name not consulted
           Case{{4, "day-2"}, {std::nullopt, 4}, "Thursday"},          // the stored weekday wins
       }) {
    EXPECT_EQ(dayIdentity(c.day), c.identity) << c.day.dayName;
    // The index 2 is zero-based, so a day with neither name nor weekday is labelled "Day 3".
    EXPECT_EQ(routineDayLabel(c.day, fakeT, 2), c.label) << c.day.dayName;
  }
  // With no name and no weekday the callback's "?" must not appear; this function has no numbered
  // fallback.
  EXPECT_EQ(labelForDay({std::nullopt, ""}, [](int) { return std::string("?"); }), "");
  EXPECT_EQ(weekdayLabel(0, fakeT), "Sunday");
}

TEST(RoutineDays, StoredAndEditableNames) {
  // A blank name is replaced by the token for its weekday, (w + 6) % 7: Sunday 0 gives day-6 and
  // Monday 1 gives day-0. Without a valid weekday the name stays empty.
  EXPECT_EQ(storedDayName("   ", 0), "day-6");
  EXPECT_EQ(storedDayName("", 1), "day-0");
  EXPECT_EQ(storedDayName("", std::nullopt), "");
  EXPECT_EQ(storedDayName("", 9), "");
  EXPECT_EQ(storedDayName("  Legs ", 3), "Legs");
  // Round trip over the whole week: the token written for a weekday must be read back as that same
  // weekday.
  for (int w = 0; w < 7; ++w) EXPECT_EQ(dayIdentity({std::nullopt, storedDayName("", w)}).weekday, w);

  EXPECT_EQ(editableDayName("day-3"), "");
  // Surrounding spaces are ignored when looking for a generic name, although weekdayFromDayName in
  // strict mode refuses them.
  EXPECT_EQ(editableDayName(" monday "), "");
  EXPECT_EQ(editableDayName("Monday"), "Monday");
  // A custom name comes back untouched, trailing space included; storedDayName is the one that
  // trims.
  EXPECT_EQ(editableDayName("Legs "), "Legs ");

  EXPECT_TRUE(dayHasIdentity("Legs", std::nullopt));
  // Weekday 0 is Sunday and counts as set, so a plain truth test on the value would be wrong.
  EXPECT_TRUE(dayHasIdentity("", 0));
  EXPECT_FALSE(dayHasIdentity("  ", 7));
  EXPECT_EQ(nextWeekday(6), 0);
  EXPECT_EQ(nextWeekday(2), 3);
  // With no previous weekday the sequence starts on Monday.
  EXPECT_EQ(nextWeekday(std::nullopt), 1);
}

// Reps are free text of 1 to 20 characters once trimmed. The target RPE is blank or a whole number
// from 1 to 10. Rest is blank or digits only, and a digit string as large as 99999999999 is
// refused too.
TEST(ExerciseSets, RowValidation) {
  // The fields in order are id, reps, weight, target RPE, rest, type and notes.
  auto row = [](std::string reps, std::string rpe = "", std::string rest = "") {
    return SetRow{"s", std::move(reps), "", std::move(rpe), std::move(rest), "working", ""};
  };
  struct Case {
    SetRow row;
    bool valid;
  };
  for (const Case& c : {
           Case{row(std::string(20, '8')), true},
           Case{row(std::string(21, '8')), false},
           Case{row("   "), false},
           Case{row("8-10"), true},
           Case{row(" 12 "), true},
           Case{row("8", "10"), true},
           Case{row("8", " 1 "), true},
           Case{row("8", ""), true},
           Case{row("8", "0"), false},
           Case{row("8", "11"), false},
           Case{row("8", "7.5"), false},
           Case{row("8", "-1"), false},
           Case{row("8", "", "90"), true},
           Case{row("8", "", "1:30"), false},
           Case{row("8", "", "90s"), false},
           Case{row("8", "", "99999999999"), false},
       })
    EXPECT_EQ(isValidSetRow(c.row), c.valid) << c.row.reps << " / " << c.row.targetRpe << " / " << c.row.restSeconds;
}

// Going to sets, text is trimmed, blanks become null, numbers are given by position from 1, and an
// unknown type turns into "working". Going back, nulls become empty strings.
TEST(ExerciseSets, RowsToSetsAndBack) {
  const std::vector<SetRow> rows = {{"a", " 8-10 ", " 40 kg ", "8", " 90 ", "warmup", "  "},
                                    {"b", "6", "", "", "", "bogus", " slow "}};
  const auto sets = toExerciseSets(rows);
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0], (ExerciseSet{"a", 1, "8-10", "40 kg", 8, 90, "warmup", std::nullopt}));
  EXPECT_EQ(sets[1], (ExerciseSet{"b", 2, "6", std::nullopt, std::nullopt, std::nullopt, "working", "slow"}));
  // The sets go in reversed, so the result shows that rows are sorted by set number.
  EXPECT_EQ(toSetRows({sets[1], sets[0]}), (std::vector<SetRow>{{"a", "8-10", "40 kg", "8", "90", "warmup", ""},
                                                                {"b", "6", "", "", "", "working", "slow"}}));
  const auto payloads = setPayloads({sets[1], sets[0]});
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[0].id, "a");
  // Empty values are sent as explicit nulls. The object has no set number, so only the sorted
  // order of the list expresses it.
  EXPECT_EQ(toJson(payloads[1]), (json{{"id", "b"},
                                       {"reps", "6"},
                                       {"weight", nullptr},
                                       {"targetRpe", nullptr},
                                       {"restSeconds", nullptr},
                                       {"setType", "working"},
                                       {"notes", "slow"}}));
  EXPECT_EQ(digitsOrNull(" 42 "), 42);
  EXPECT_EQ(digitsOrNull("4 2"), std::nullopt);
  EXPECT_EQ(normalizeSetType(json(3)), "working");
}

TEST(ExerciseSets, SummaryAndExpansion) {
  const std::vector<ExerciseSet> sets = {{"w2", 3, "6", std::nullopt, 9, 120, "working", std::nullopt},
                                         {"w1", 2, " 8 ", " 60kg ", 8, 90, "working", std::nullopt},
                                         {"wu", 1, "15", "20kg", std::nullopt, std::nullopt, "warmup", std::nullopt}};
  // The count covers the warm-up too, but the other values come from the lowest-numbered working
  // set. That is w1, second in the list: reps 8, weight 60kg, rest 90, RPE 8.
  EXPECT_EQ(summarizeSets(sets), (ExerciseAggregate{3, "8", "60kg", 90, 8}));
  const std::vector<ExerciseSet> warmups = {{"x", 1, "15", std::nullopt, std::nullopt, 30, "warmup", std::nullopt}};
  // With warm-ups alone, the first of them supplies the values.
  EXPECT_EQ(summarizeSets(warmups), (ExerciseAggregate{1, "15", std::nullopt, 30, std::nullopt}));
  EXPECT_EQ(summarizeSets({}), (ExerciseAggregate{0, "", std::nullopt, std::nullopt, std::nullopt}));

  int next = 0;
  auto newId = [&next] { return "id-" + std::to_string(++next); };
  struct Case {
    std::optional<double> sets;
    std::size_t count;
  };
  // A fractional count is cut down, 3.9 to 3, and a large one is capped at 100. Zero, negative and
  // missing counts give no sets.
  for (const Case& c : {Case{3.9, 3}, Case{250, 100}, Case{0, 0}, Case{-2, 0}, Case{std::nullopt, 0}}) {
    const auto expanded = expandAggregateSets({c.sets, "10", " 50kg ", 60, 7}, newId);
    ASSERT_EQ(expanded.size(), c.count) << c.sets.value_or(-999);
    for (std::size_t i = 0; i < expanded.size(); ++i) {
      EXPECT_EQ(expanded[i].setNumber, static_cast<int>(i + 1));
      EXPECT_EQ(expanded[i].setType, "working");
      EXPECT_EQ(expanded[i].weight, "50kg");
      EXPECT_EQ(expanded[i].restSeconds, 60);
    }
  }
  // The loop above has used up ids, so the counter must restart for the next expectation to see
  // id-1.
  next = 0;
  EXPECT_EQ(setsOrExpansion({2, "10", std::nullopt, std::nullopt, std::nullopt}, {}, newId).front().id, "id-1");
  // Existing sets win over the expansion and come back sorted, so the warm-up with number 1 leads
  // although it is listed last.
  EXPECT_EQ(setsOrExpansion({2, "10", std::nullopt, std::nullopt, std::nullopt}, sets, newId).front().id, "wu");
}

// Only the first run of digits counts, and no digits give 0. The run is cut after nine digits, so
// the value fits in an int: 12345678901 gives 123456789.
TEST(ExerciseSets, FirstIntegerIn) {
  struct Case {
    const char* text;
    int want;
  };
  for (const Case& c : {Case{"8-10", 8}, Case{"12", 12}, Case{"AMRAP", 0}, Case{"", 0}, Case{"x 15 reps", 15},
                        Case{"12345678901", 123456789}, Case{"007", 7}})
    EXPECT_EQ(firstIntegerIn(c.text), c.want) << c.text;
}

// Fields not set here keep their defaults. Those defaults must equal what remote() yields for the
// same set, or the unchanged case in Reconcile would report upserts.
StoredExerciseSet local(std::string id, int number, std::string reps) {
  StoredExerciseSet s;
  s.id = std::move(id);
  s.exerciseId = "ex";
  s.setNumber = number;
  s.reps = std::move(reps);
  return s;
}

// Builds a backend row with each key present and null where it has no value, since a missing key
// is a different case from a null one.
json remote(const std::string& id, int number, json reps, json targetReps = nullptr) {
  return {{"id", id},
          {"exercise_id", "ex"},
          {"set_number", number},
          {"reps", reps},
          {"target_reps", targetReps},
          {"target_weight", nullptr},
          {"target_rpe", nullptr},
          {"rest_seconds", nullptr},
          {"set_type", "working"},
          {"notes", nullptr}};
}

// An empty optional means the exercise must be left as it is, which differs from a result whose
// two lists are empty. Otherwise unchanged rows are left out, changed and new ones are upserted,
// and local sets the backend lacks are deleted.
TEST(ExerciseSets, Reconcile) {
  const std::vector<StoredExerciseSet> sets = {local("a", 1, "8"), local("b", 2, "8"), local("gone", 3, "8")};

  // Nothing changed except the set the backend no longer has.
  auto result = reconcileExerciseSets(sets, json::array({remote("a", 1, "8"), remote("b", 2, "8")}));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->upserts.empty());
  EXPECT_EQ(result->deleteIds, (std::vector<std::string>{"gone"}));

  // Changed, new and reps-from-target rows come back mapped; an unknown type becomes "working".
  json changed = remote("b", 2, "10");
  // Reps are null here, so the target of 12 has to take their place, as the text "12".
  json fresh = remote("c", 4, nullptr, 12);
  fresh["set_type"] = "giant";
  fresh["target_weight"] = "40kg";
  result = reconcileExerciseSets(sets, json::array({remote("a", 1, "8"), changed, fresh}));
  ASSERT_TRUE(result);
  ASSERT_EQ(result->upserts.size(), 2u);
  EXPECT_EQ(result->upserts[0].reps, "10");
  EXPECT_EQ(result->upserts[1].id, "c");
  EXPECT_EQ(result->upserts[1].reps, "12");
  EXPECT_EQ(result->upserts[1].setType, "working");
  EXPECT_EQ(result->upserts[1].weight, "40kg");
  EXPECT_EQ(result->upserts[1].exerciseId, "ex");

  // A pending or soft-deleted local set leaves the exercise alone.
  auto pending = sets;
  pending[1].pendingSync = true;
  // The backend list is empty, so without the pending check all three local sets would be listed
  // for deletion.
  EXPECT_FALSE(reconcileExerciseSets(pending, json::array()));
  auto deleted = sets;
  deleted[2].deletedAt = "2026-01-01T00:00:00Z";
  EXPECT_FALSE(reconcileExerciseSets(deleted, json::array()));

  // A malformed row is an error, not a reason to delete local sets.
  EXPECT_THROW(reconcileExerciseSets(sets, json::array({json{{"set_number", 1}}})), gym::AppError);
  // A single object in place of an array is refused as well.
  EXPECT_THROW(reconcileExerciseSets(sets, json{{"id", "a"}}), gym::AppError);
}

}  // namespace
