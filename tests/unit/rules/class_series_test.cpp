/*
 * Checks the rules for weekly class series: planning the missing classes of a week, carrying a
 * series edit to its dated instances, cleaning instructor data, and saving in two steps. The rules
 * take dates and clocks as arguments, so the tests fix "today" and need neither a database nor the
 * system time. Most tests build a series with series(), derive dated instances from it and change
 * single fields to make an instance differ from its series. The save steps are coroutines, run to
 * their end by two small helpers. Weekdays count from 0 for Monday here.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "rules/class_series.hpp"
#include "rules/dates.hpp"

using namespace gym::rules;
namespace asio = boost::asio;

namespace {

// 2026-01-05 is a Monday.
ClassTemplate series(std::string id, std::optional<int> day, bool active = true) {
  // The values matter beyond this function: edits that repeat "Spinning", "Room A" or 12 are
  // expected to count as no change. No instructor is set, so tests that need one add it.
  ClassTemplate t;
  t.id = std::move(id);
  t.gymId = "gym-1";
  t.name = "Spinning";
  t.dayOfWeek = day;
  t.startTime = "09:00";
  t.durationMin = 45;
  t.location = "Room A";
  t.maxCapacity = 12;
  t.isActive = active;
  return t;
}

ClassInstance instanceOf(const ClassTemplate& t, const std::string& date) { return instanceFromTemplate(t, date); }

TEST(ClassWeeks, WeekdaysAndOpenWeeks) {
  // The first and last day of one week give 0 and 6; text that is no date gives no weekday instead
  // of an error.
  EXPECT_EQ(classWeekdayOf("2026-01-05"), 0);
  EXPECT_EQ(classWeekdayOf("2026-01-11"), 6);
  EXPECT_EQ(classWeekdayOf("not a date"), std::nullopt);
  // The check accepts plain numbers, optionals and JSON values. It wants a whole number from 0 to
  // 6, so 2.5 fails, as do a missing value and the text "3".
  for (double ok : {0.0, 6.0}) EXPECT_TRUE(isClassDay(ok));
  for (double bad : {7.0, -1.0, 2.5}) EXPECT_FALSE(isClassDay(bad)) << bad;
  EXPECT_FALSE(isClassDay(std::optional<int>()));
  EXPECT_TRUE(isClassDay(nlohmann::json(3)));
  EXPECT_FALSE(isClassDay(nlohmann::json("3")));
  EXPECT_FALSE(isClassDay(nlohmann::json(nullptr)));

  EXPECT_TRUE(isWeekOpen("2026-01-05", "2026-01-11"));   // Sunday is today
  EXPECT_FALSE(isWeekOpen("2026-01-05", "2026-01-12"));  // Sunday was yesterday

  // Local weeks: late Sunday evening in Buenos Aires is already Monday in UTC.
  FixedClock ba(0, "America/Argentina/Buenos_Aires");
  // 02:00 UTC on Monday the 12th is 23:00 on Sunday the 11th at three hours behind UTC, so the
  // week still starts on the 5th. Ten hours later it is Monday morning there too, and the week is
  // that of the 12th.
  const std::int64_t sundayNight = daysFromCivil({2026, 1, 12}) * 86'400'000LL + 2 * 3'600'000LL;
  EXPECT_EQ(weekStartLocal(sundayNight, ba), "2026-01-05");
  EXPECT_EQ(weekStartLocal(daysFromCivil({2026, 1, 12}) * 86'400'000LL + 12 * 3'600'000LL, ba), "2026-01-12");
}

TEST(ClassWeeks, CountSeats) {
  const std::vector<ClassBooking> bookings = {{"b1", "i1", "p1", "booked", "", {}, "", ""},
                                              {"b2", "i1", "p2", "attended", "", {}, "", ""},
                                              {"b3", "i1", "p3", "cancelled", "", {}, "", ""},
                                              {"b4", "i2", "p1", "no_show", "", {}, "", ""},
                                              {"b5", "i3", "p1", "booked", "", {}, "", ""}};
  // Booked and attended take a seat, cancelled and no_show do not. i2 has just a no_show and is
  // absent from the result, so a caller must read a missing id as zero.
  EXPECT_EQ(countSeats(bookings), (std::map<std::string, int>{{"i1", 2}, {"i3", 1}}));
}

TEST(ClassInstanceIds, DerivedIdIsFixed) {
  // The expected value is spelled out because the id must not change: the same series and date
  // have to lead to the same instance wherever and whenever it is created.
  EXPECT_EQ(classInstanceId("00000000-0000-4000-8000-000000000001", "2026-01-05"),
            "fbec4f05-429d-5a34-a290-2a0638b3d5e1");
  // The shape of a version 5 UUID: the third group starts with 5 and the fourth with 8, 9, a or b.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-5[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  // Twenty series on ten dates give 200 different pairs: i % 20 picks the series and i / 20 the
  // day. A set of 200 ids means that no two pairs collided.
  for (int i = 0; i < 200; ++i) {
    const std::string id = classInstanceId("tpl-" + std::to_string(i % 20), addDaysIso("2026-01-05", i / 20));
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(classInstanceId("a", "2026-01-05"), classInstanceId("a", "2026-01-05"));
}

TEST(ClassMaterialization, PlansOnlyOpenDaysOfActiveUnmaterializedSeries) {
  std::vector<ClassTemplate> templates = {series("mon", 0),
                                          series("wed", 2),
                                          series("thu", 3),
                                          series("sun", 6),
                                          series("inactive", 4, false),
                                          series("done", 5),
                                          series("seven", 7),
                                          series("minus", -1),
                                          series("none", std::nullopt)};
  // Monday is over, Wednesday is today and still counts. "inactive" is switched off, "done"
  // already has its instance, and 7, -1 and no weekday are no class days, which leaves three.
  // Dates are the week's start plus the weekday: 5 + 2 gives the 7th.
  WeekPlanInput input{"2026-01-05", "2026-01-07", templates, {"done"}};  // today: Wednesday
  EXPECT_EQ(planWeekMaterialization(input),
            (std::vector<PlannedInstance>{{"wed", "2026-01-07"}, {"thu", "2026-01-08"}, {"sun", "2026-01-11"}}));
  // A past week yields nothing; a future week everything still missing.
  input.todayIso = "2026-01-12";
  EXPECT_TRUE(planWeekMaterialization(input).empty());
  input.weekStartIso = "2026-01-12";
  // With the whole week ahead, Monday joins the three from before. "done" is still listed as
  // materialized.
  EXPECT_EQ(planWeekMaterialization(input).size(), 4u);

  const auto created = instanceFromTemplate(templates[0], "2026-01-12");
  // The instance takes the derived id, so creating it twice for one date yields the same id and
  // not a second class.
  EXPECT_EQ(created.id, classInstanceId("mon", "2026-01-12"));
  EXPECT_EQ(created.templateId, "mon");
  EXPECT_EQ(created.status, "scheduled");
  EXPECT_EQ(created.location, "Room A");
  EXPECT_FALSE(created.notes);
}

TEST(ClassSeriesEdit, CarriesChangesToInstancesThatStillFollowTheSeries) {
  // The instances differ in one respect each, to show which part of the edit reaches them.
  // Cancelled classes and those of another series get no edit at all.
  ClassTemplate before = series("fri", 4);
  auto thisFriday = instanceOf(before, "2026-01-09");
  auto nextFriday = instanceOf(before, "2026-01-16");
  auto bookedFriday = instanceOf(before, "2026-01-23");
  auto ownRoom = instanceOf(before, "2026-01-30");
  ownRoom.location = "Garden";
  auto cancelled = instanceOf(before, "2026-02-06");
  cancelled.status = "cancelled";
  auto other = instanceOf(series("other", 4), "2026-01-16");

  ClassTemplatePatch patch;
  patch.dayOfWeek = 0;  // Friday to Monday, on a Wednesday
  patch.location = OptText("Room B");
  patch.name = "Spinning";           // its old value: no change
  patch.description = OptText("x");  // never reaches instances
  // Arguments in order: the series before the edit, the patch, the instances, today, and the ids
  // of instances with seats taken. A move stays within the instance's week: the 16th goes to
  // Monday the 12th, while the 9th would go to the 5th, before today.
  const auto edits = planSeriesEdit({before,
                                     patch,
                                     {thisFriday, nextFriday, bookedFriday, ownRoom, cancelled, other},
                                     "2026-01-07",
                                     {bookedFriday.id}});

  ClassInstancePatch locationOnly;
  locationOnly.location = OptText("Room B");
  ClassInstancePatch moved = locationOnly;
  moved.date = "2026-01-12";
  ClassInstancePatch ownRoomMoved;
  ownRoomMoved.date = "2026-01-26";
  EXPECT_EQ(edits, (std::vector<InstanceEdit>{{thisFriday.id, locationOnly},  // would move into the past
                                              {nextFriday.id, moved},
                                              {bookedFriday.id, locationOnly},  // seated: stays on Friday
                                              {ownRoom.id, ownRoomMoved}}));    // keeps its own room
  // Fields that the patch does not set are left out of the JSON.
  EXPECT_EQ(toJson(moved), (nlohmann::json{{"location", "Room B"}, {"date", "2026-01-12"}}));
}

TEST(ClassSeriesEdit, NoOpsTimesAndInstructors) {
  ClassTemplate before = series("s", 2);
  before.instructorId = "coach-1";
  // One instance follows the series, one has its own instructor, and one lies before today. The
  // stored time with seconds must still count as the series' 09:00.
  auto plain = instanceOf(before, "2026-01-14");
  plain.startTime = "09:00:00";
  auto guestTaught = instanceOf(before, "2026-01-21");
  guestTaught.instructorId.reset();
  guestTaught.instructorName = "Visiting Pro";
  auto past = instanceOf(before, "2026-01-06");
  const std::vector<ClassInstance> instances{plain, guestTaught, past};

  auto plan = [&](ClassTemplatePatch p) { return planSeriesEdit({before, p, instances, "2026-01-07", {}}); };

  ClassTemplatePatch same;
  same.startTime = "09:00:00";
  same.maxCapacity = std::optional<int>(12);
  same.isActive = false;
  same.classType = "open";
  // Time and capacity equal the old values, and neither the active flag nor the class type is
  // carried to instances.
  EXPECT_TRUE(plan(same).empty());

  ClassTemplatePatch later;
  later.startTime = "10:00";
  // Following is decided field by field: the guest-taught class has its own instructor but the
  // series' time, so it gets the new time as well. The past one does not.
  const auto timeEdits = plan(later);
  ASSERT_EQ(timeEdits.size(), 2u);
  EXPECT_EQ(timeEdits[0].instanceId, plain.id);
  EXPECT_EQ(timeEdits[0].patch.startTime, "10:00");

  // A guest name given beside no staff id replaces the staff instructor on
  // the instances that still had the series' instructor.
  ClassTemplatePatch guest;
  // An OptText without text means "clear this field". Leaving the patch field unset would mean "do
  // not touch it".
  guest.instructorId = OptText();
  guest.instructorName = OptText("Ana");
  const auto guestEdits = plan(guest);
  ASSERT_EQ(guestEdits.size(), 1u);
  EXPECT_EQ(guestEdits[0].instanceId, plain.id);
  EXPECT_EQ(guestEdits[0].patch.instructorId, std::optional<OptText>(OptText()));
  EXPECT_EQ(guestEdits[0].patch.instructorName, std::optional<OptText>(OptText("Ana")));

  // A staff id wins over a name given with it: same pair as before, no change.
  ClassTemplatePatch both;
  both.instructorId = OptText("coach-1");
  both.instructorName = OptText("Ana");
  // The name is dropped in favour of the id, which leaves coach-1 without a guest name, exactly
  // what the series had.
  EXPECT_TRUE(plan(both).empty());

  // An invalid weekday moves nothing.
  ClassTemplatePatch badDay;
  badDay.dayOfWeek = 9;
  EXPECT_TRUE(plan(badDay).empty());
}

// Every documented series edit as one table. Instances are named by a label;
// the expected edits are the labels and patches, in instance order.
TEST(ClassSeriesEdit, DocumentedExamples) {
  // The defaults describe an instance that follows the series, so a row lists just what is
  // different about it.
  struct Inst {
    std::string label, date;
    std::string status = "scheduled";
    std::string startTime = "18:00";
    std::optional<std::string> location = "Room A";
  };
  struct Case {
    const char* name;
    int dayOfWeek;
    std::string today;
    std::vector<Inst> instances;
    std::set<std::string> seated;  // labels
    ClassTemplatePatch patch;
    nlohmann::json expected;  // label -> patch
  };
  // Lets a table row fill a patch in place, since the patch has many optional fields and a row
  // sets few.
  auto patchOf = [](auto&& fill) {
    ClassTemplatePatch p;
    fill(p);
    return p;
  };
  // Moves stay within the week: Friday the 16th becomes Monday the 12th, and Tuesday the 13th
  // becomes Thursday the 15th. An instance that nothing reaches is missing from the expected
  // object. Where no edit is expected, an explicit empty object is needed, as {} would be JSON
  // null.
  const std::vector<Case> cases = {
      {"Friday to Monday on a Wednesday",
       4,
       "2026-01-07",
       {{"thisFri", "2026-01-09"}, {"nextFri", "2026-01-16"}, {"bookedFri", "2026-01-23"}},
       {"bookedFri"},
       patchOf([](auto& p) {
         p.dayOfWeek = 0;
         p.durationMin = 50;
       }),
       {{"thisFri", {{"durationMin", 50}}},
        {"nextFri", {{"durationMin", 50}, {"date", "2026-01-12"}}},
        {"bookedFri", {{"durationMin", 50}}}}},
      {"Tuesday to Thursday keeps this week's booked Tuesday",
       1,
       "2026-01-05",
       {{"booked", "2026-01-06"}, {"free", "2026-01-13"}},
       {"booked"},
       patchOf([](auto& p) { p.dayOfWeek = 3; }),
       {{"free", {{"date", "2026-01-15"}}}}},
      {"18:00 to 19:00 spares own times, past and cancelled classes",
       2,
       "2026-01-07",
       {{"past", "2026-01-01"},
        {"today", "2026-01-07"},
        {"ownTime", "2026-01-14", "scheduled", "18:30"},
        {"cancelled", "2026-01-21", "cancelled"},
        {"completed", "2026-01-28", "completed"},
        {"later", "2026-02-04"}},
       {},
       patchOf([](auto& p) { p.startTime = "19:00"; }),
       {{"today", {{"startTime", "19:00"}}}, {"later", {{"startTime", "19:00"}}}}},
      {"seconds are no change",
       2,
       "2026-01-07",
       {{"a", "2026-01-14"}},
       {},
       patchOf([](auto& p) { p.startTime = "18:00:00"; }),
       nlohmann::json::object()},
      {"stored seconds still follow",
       2,
       "2026-01-07",
       {{"a", "2026-01-14", "scheduled", "18:00:00"}},
       {},
       patchOf([](auto& p) { p.startTime = "19:00"; }),
       {{"a", {{"startTime", "19:00"}}}}},
      {"old values, description, type and active flag reach nothing",
       2,
       "2026-01-07",
       {{"a", "2026-01-14"}},
       {},
       patchOf([](auto& p) {
         // The first four fields repeat what the series already has. The last three do change, but
         // they belong to the series alone.
         p.name = "Spinning";
         p.location = OptText("Room A");
         p.maxCapacity = std::optional<int>(12);
         p.dayOfWeek = 2;
         p.description = OptText("new");
         p.classType = "open";
         p.isActive = false;
       }),
       nlohmann::json::object()},
      {"an instance with its own room keeps it",
       2,
       "2026-01-07",
       {{"own", "2026-01-14", "scheduled", "18:00", "Garden"}, {"follows", "2026-01-21"}},
       {},
       patchOf([](auto& p) { p.location = OptText("Room B"); }),
       {{"follows", {{"location", "Room B"}}}}},
      {"a capacity cleared to unlimited",
       2,
       "2026-01-07",
       {{"a", "2026-01-14"}},
       {},
       patchOf([](auto& p) { p.maxCapacity = std::optional<int>(); }),
       {{"a", {{"maxCapacity", nullptr}}}}},
      {"a weekday outside 0..6 moves nothing",
       2,
       "2026-01-07",
       {{"a", "2026-01-14"}},
       {},
       patchOf([](auto& p) { p.dayOfWeek = 7; }),
       nlohmann::json::object()},
  };
  for (const auto& c : cases) {
    ClassTemplate before = series("s", c.dayOfWeek);
    // Must match the default start time of the table's instances, or none of them would count as
    // following the series.
    before.startTime = "18:00";
    std::vector<ClassInstance> instances;
    std::map<std::string, std::string> labelOf;
    std::set<std::string> seated;
    for (const auto& i : c.instances) {
      ClassInstance made = instanceOf(before, i.date);
      made.status = i.status;
      made.startTime = i.startTime;
      made.location = i.location;
      // The id derives from series and date, so the dates within one case must differ for the
      // labels to stay apart.
      labelOf[made.id] = i.label;
      if (c.seated.count(i.label)) seated.insert(made.id);
      instances.push_back(made);
    }
    // Starts as an object and not as null, so that an empty plan equals the empty object in the
    // table.
    nlohmann::json got = nlohmann::json::object();
    // at() throws for an id that no instance of the case has, so an edit for an unknown instance
    // cannot go unnoticed.
    for (const auto& e : planSeriesEdit({before, c.patch, instances, c.today, seated}))
      got[labelOf.at(e.instanceId)] = toJson(e.patch);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(ClassSeriesEdit, CancelFromAndOneOffDates) {
  ClassTemplate t = series("s", 1);
  auto a = instanceOf(t, "2026-01-06"), b = instanceOf(t, "2026-01-13"), c = instanceOf(t, "2026-01-20");
  c.status = "completed";
  // The first lies before the given date and the third is completed, so the second alone remains.
  EXPECT_EQ(seriesInstancesFrom("s", "2026-01-07", {a, b, c}), (std::vector<std::string>{b.id}));

  // The date is the week's start plus the weekday: 5 + 3 gives the 8th. Today is still allowed,
  // the day before is "past", and a weekday that is missing or above 6 is "invalid_day".
  EXPECT_EQ(oneOffDate("2026-01-05", 3, "2026-01-07"), (OneOffDate{true, "2026-01-08", ""}));
  EXPECT_EQ(oneOffDate("2026-01-05", 2, "2026-01-07"), (OneOffDate{true, "2026-01-07", ""}));
  EXPECT_EQ(oneOffDate("2026-01-05", 1, "2026-01-07"), (OneOffDate{false, "", "past"}));
  EXPECT_EQ(oneOffDate("2026-01-05", 7, "2026-01-07"), (OneOffDate{false, "", "invalid_day"}));
  EXPECT_EQ(oneOffDate("2026-01-05", std::nullopt, "2026-01-07"), (OneOffDate{false, "", "invalid_day"}));
}

TEST(ClassInstructor, GuestNamesAndPairs) {
  // Names are trimmed and cut to 100 units, and a blank one becomes none. In the example after
  // this, 99 letters and an emoji of two units make 101; half an emoji would be no character, so
  // it is dropped whole and 99 remain.
  EXPECT_EQ(cleanGuestInstructorName(OptText(std::string(101, 'x'))), OptText(std::string(100, 'x')));
  EXPECT_EQ(cleanGuestInstructorName(OptText("   ")), OptText());
  // The limit counts UTF-16 units and never splits a character.
  EXPECT_EQ(cleanGuestInstructorName(OptText(std::string(99, 'x') + "\xF0\x9F\x8F\x8B")),
            OptText(std::string(99, 'x')));
  EXPECT_EQ(cleanGuestInstructorName(OptText("Jos\xC3\xA9 ")), OptText("Jos\xC3\xA9"));
  EXPECT_EQ(cleanGuestInstructorName(OptText()), OptText());
  EXPECT_EQ(cleanGuestInstructorName(OptText("  Ana  ")), OptText("Ana"));
  EXPECT_EQ(staffInstructor(OptText("p1")), (InstructorPair{OptText("p1"), OptText()}));
  // The pair is built from the name as given, spaces included; trimming is left to the cleaning
  // function and to the normalised patch.
  EXPECT_EQ(guestInstructor(" Ana "), (InstructorPair{OptText(), OptText(" Ana ")}));
  EXPECT_EQ(guestInstructor(""), (InstructorPair{OptText(), OptText()}));

  // A patch field has three states: unset leaves the value alone, an empty OptText clears it, and
  // a text sets it. The cases below depend on telling the first two apart.
  struct Case {
    InstructorPatch in;
    InstructorPatch want;
  };
  for (const Case& c : {
           Case{{OptText("p1"), OptText("Ana")}, {OptText("p1"), OptText()}},    // staff id wins
           Case{{std::nullopt, OptText(" Ana ")}, {OptText(), OptText("Ana")}},  // a guest clears the staff id
           Case{{OptText("p1"), std::nullopt}, {OptText("p1"), OptText()}},
           Case{{std::nullopt, OptText("  ")}, {std::nullopt, OptText()}},  // blank guest: id untouched
           Case{{}, {}},
       })
    EXPECT_EQ(normalizeInstructorPatch(c.in), c.want);
}

TEST(ClassInstructor, ScopeQuestion) {
  // The question whether a change is meant for the whole series arises if the first argument is
  // true and the instructor or the room really differs. Empty text equals none, and surrounding
  // spaces do not count as a change.
  const InstanceScopeFields current{OptText("p1"), OptText(), OptText("Room A")};
  EXPECT_FALSE(needsSeriesScope(false, current, {OptText("p2"), OptText(), OptText()}));
  EXPECT_FALSE(needsSeriesScope(true, current, {OptText("p1"), OptText(""), OptText("Room A ")}));
  EXPECT_FALSE(needsSeriesScope(true, {OptText(), OptText(), OptText("")}, {OptText(), OptText(), OptText()}));
  EXPECT_TRUE(needsSeriesScope(true, current, {OptText("p2"), OptText(), OptText("Room A")}));
  EXPECT_TRUE(needsSeriesScope(true, current, {OptText("p1"), OptText(), OptText("Room B")}));
}

// Runs one coroutine to its end on an io_context of its own and returns its value. The completion
// handler stores a failure, and it is rethrown here so that EXPECT_THROW sees it in the test's own
// call. T must be default constructible, because the handler receives a value even after a
// failure.
template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) { failure = e, out = std::move(value); });
  io.run();
  // Has to come before the value is used: after a failure `out` holds just a default value.
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// A separate helper because the completion handler of a coroutine without result takes the
// exception alone.
void runVoid(asio::awaitable<void> work) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// The counter goes up when the step is awaited, not when it is made, so it tells whether the code
// under test ran it. It is captured by reference and must outlive the step.
AsyncStep ok(int& calls) {
  return [&calls]() -> asio::awaitable<void> {
    ++calls;
    co_return;
  };
}
AsyncStep failing(int& calls, const char* message) {
  return [&calls, message]() -> asio::awaitable<void> {
    ++calls;
    throw std::runtime_error(message);
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // by the call itself and not when the step is awaited.
    co_return;
  };
}

TEST(ClassSaves, InstanceThenSeries) {
  int saves = 0, updates = 0;
  runVoid(saveClassThenSeries(ok(saves), ok(updates)));
  EXPECT_EQ(saves + updates, 2);

  // The instance's own failure propagates unchanged and skips the series.
  saves = updates = 0;
  // The inner catch checks the message and throws again, so the outer check still sees the type.
  // Together they show that the error was not wrapped.
  EXPECT_THROW(
      {
        try {
          runVoid(saveClassThenSeries(failing(saves, "disk full"), ok(updates)));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "disk full");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_EQ(updates, 0);

  // A series failure after a saved instance is a partial save.
  try {
    // The instance is already saved at this point, so the error must differ from a plain failure:
    // its message key tells the user that one half was stored.
    runVoid(saveClassThenSeries(ok(saves), failing(updates, "offline")));
    FAIL() << "expected ClassFormError";
  } catch (const ClassFormError& e) {
    EXPECT_EQ(e.kind(), gym::ErrorKind::ClassForm);
    EXPECT_EQ(e.messageKey(), "classes.schedule.partialSave");
  }
}

TEST(ClassSaves, CreateThenMaterialize) {
  int creates = 0, fills = 0;
  EXPECT_TRUE(run(createSeriesThenMaterialize(ok(creates), ok(fills))).materialized);
  // The series exists by now, so a failure to fill the week is reported in the result and not
  // thrown. A failure to create the series is thrown, and then the second step does not run.
  EXPECT_FALSE(run(createSeriesThenMaterialize(ok(creates), failing(fills, "locked"))).materialized);
  fills = 0;
  EXPECT_THROW(run(createSeriesThenMaterialize(failing(creates, "bad"), ok(fills))), std::runtime_error);
  EXPECT_EQ(fills, 0);
}

TEST(ClassUpcoming, KeepsRunningAndFutureClassesInOrder) {
  FixedClock rome(0, "Europe/Rome");
  // Now: 2026-06-15 10:10 in Rome (08:10 UTC).
  const std::int64_t now = daysFromCivil({2026, 6, 15}) * 86'400'000LL + (8 * 60 + 10) * 60'000LL;
  ClassTemplate t = series("s", 0);
  auto running = instanceOf(t, "2026-06-15");
  running.startTime = "10:00";
  running.durationMin = 60;
  auto over = instanceOf(t, "2026-06-15");
  over.startTime = "09:00";
  over.durationMin = 60;
  auto tomorrowDone = instanceOf(t, "2026-06-16");
  tomorrowDone.status = "completed";
  auto tomorrow = instanceOf(t, "2026-06-16");
  tomorrow.startTime = "07:00:00";
  auto later = instanceOf(t, "2026-06-16");
  later.startTime = "18:30";
  // A start time that cannot be read gives no end time, so the class is left out of the list
  // without an error.
  auto broken = instanceOf(t, "2026-06-17");
  broken.startTime = "soon";

  const auto upcoming = upcomingInstances({later, broken, tomorrowDone, over, tomorrow, running}, now, rome);
  ASSERT_EQ(upcoming.size(), 3u);
  // The instances of one date share an id, since it derives from series and date. The start times
  // are what tells them apart here.
  EXPECT_EQ(upcoming[0].startTime, "10:00");
  EXPECT_EQ(upcoming[1].startTime, "07:00:00");
  EXPECT_EQ(upcoming[2].startTime, "18:30");
  EXPECT_EQ(instanceEndsAt(broken, rome), std::nullopt);
  // The class ends at 11:00, which is 50 minutes after 10:10.
  EXPECT_EQ(instanceEndsAt(running, rome), now + 50 * 60'000LL);
}

}  // namespace
