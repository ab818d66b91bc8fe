// What the agenda shows, from the services snapshot of a local database: the
// days of a view in the gym's zone, whose appointments each viewer sees, the
// day grid's columns and lanes, the booking dialog's slots and the actions an
// appointment's detail offers.

#include <gmock/gmock.h>

#include "../members/store_fixture.hpp"
#include "db/query.hpp"
#include "rules/dates.hpp"
#include "stores/services_agenda.hpp"
#include "stores/services_store.hpp"

namespace gym::stores::test {
namespace {

using ::testing::ElementsAre;
namespace agenda = stores::agenda;

constexpr const char* kGym = "g1";
// A zone with an offset and clock changes, so code that confuses UTC with local time gives wrong
// days: Rome is at UTC+1 until 31 March 2024 and at UTC+2 after the change.
constexpr const char* kZone = "Europe/Rome";
constexpr std::int64_t kMinute = 60'000;
// Turns a wall-clock time in the gym's zone into epoch milliseconds, the form `startsAt` is stored
// in. For example 2024-03-25 00:30 becomes 23:30 UTC on the 24th.
std::int64_t at(const char* day, const char* time) { return rules::instantFromZonedTime(day, time, kZone); }

// Fixture with one gym, an administrator, two practitioners, a single and a group service and one
// patient. Tests add their own rows to the local database and then load the store as a given
// viewer; a load has to come after the inserts it should reflect.
class AgendaTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    db::LocalDb local(databaseFn());
    local.insert("gyms", db::Row{{"id", kGym}, {"name", "Gym"}, {"timezone", kZone}, {"currency", "EUR"}});
    // The first element spells out std::pair because the list's type is deduced from it; the bare
    // braces after it convert to that type.
    for (auto [id, name] : {std::pair{"admin", "Ada"}, {"p1", "Pia"}, {"p2", "Pol"}})
      local.insert("profiles", db::Row{{"id", id}, {"email", std::string(id) + "@x.test"}, {"fullName", name}});
    for (auto [id, role] : {std::pair{"admin", "admin"}, {"p1", "practitioner"}, {"p2", "practitioner"}})
      local.insert("gym_memberships", db::Row{{"id", std::string("ms-") + id},
                                              {"gymId", kGym},
                                              {"profileId", id},
                                              {"role", role},
                                              {"status", "active"}});
    local.insert("gym_services", db::Row{{"id", "s1"},
                                         {"gymId", kGym},
                                         {"name", "Massage"},
                                         {"durationMin", 60},
                                         {"price", 40},
                                         {"currency", "EUR"},
                                         {"color", "#397FED"}});
    // The group service. Only p2 is assigned to it below, which lets the booking test ask for a
    // service that p1 may not offer.
    local.insert("gym_services", db::Row{{"id", "s2"},
                                         {"gymId", kGym},
                                         {"name", "Pilates"},
                                         {"kind", "group"},
                                         {"capacity", 4},
                                         {"durationMin", 60},
                                         {"price", 10},
                                         {"currency", "EUR"}});
    // s1 belongs to both practitioners and s2 to p2 alone. The booking test's counts of services
    // and practitioners rest on these three rows.
    for (auto [id, service, who] : {std::tuple{"as1", "s1", "p1"}, {"as2", "s1", "p2"}, {"as3", "s2", "p2"}})
      local.insert("gym_service_practitioners",
                   db::Row{{"id", id}, {"gymId", kGym}, {"serviceId", service}, {"practitionerId", who}});
    // `createdBy` is what ties Pat to p1 in the patient picker test, which adds no appointments;
    // the other patients there have no such link.
    local.insert("gym_service_patients",
                 db::Row{{"id", "pat1"}, {"gymId", kGym}, {"fullName", "Pat"}, {"phone", "555"}, {"createdBy", "p1"}});
    store = std::make_shared<ServicesStore>(context(), nullptr);
  }

  // An appointment row as the pull leaves it, with one seat of Pat when
  // `seat` is set.
  void appointment(const char* id, const char* practitioner, std::int64_t start, const char* status = "scheduled",
                   bool seat = true, const char* service = "s1") {
    db::LocalDb local(databaseFn());
    // Every appointment lasts 60 minutes, so a start alone decides the overlaps in the tests.
    // Nothing here rejects a clash, which lets a test store two overlapping rows for one
    // practitioner.
    local.insert("gym_service_appointments", db::Row{{"id", id},
                                                     {"gymId", kGym},
                                                     {"serviceId", service},
                                                     {"practitionerId", practitioner},
                                                     {"startsAt", start},
                                                     {"endsAt", start + 60 * kMinute},
                                                     {"capacity", std::string(service) == "s2" ? 4 : 1},
                                                     {"price", 40},
                                                     {"currency", "EUR"},
                                                     {"status", status}});
    // The seat's id derives from the appointment's, so ids stay distinct as long as the
    // appointments' do. Without a seat the appointment has no attendee, and the day grid then
    // shows null for names and payment.
    if (seat)
      local.insert("gym_service_attendees", db::Row{{"id", std::string("seat-") + id},
                                                    {"gymId", kGym},
                                                    {"appointmentId", id},
                                                    {"patientId", "pat1"},
                                                    {"status", "booked"}});
  }
  // Reloads the store on each call, so rows inserted since the last one are seen and the viewer
  // can change between calls. The load must precede the next line, which dereferences the store's
  // data and viewer.
  Json view(const char* role, const char* user, agenda::AgendaQuery q) {
    store->load(kGym, {role, user});
    return agenda::agendaView(*store->data(), *store->viewer(), q, clock.nowMs(), "en");
  }
  // Keeps the order of the items, so comparisons against the result check sorting as well as
  // membership.
  static std::vector<std::string> ids(const Json& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["id"]);
    return out;
  }

  std::shared_ptr<ServicesStore> store;
};

TEST_F(AgendaTest, TheWeekRunsMondayToSundayInTheGymsZone) {
  // 00:30 on Monday in Rome is still Sunday in UTC; 23:30 on Sunday 31 March
  // falls after the clocks went forward that night.
  appointment("early", "p1", at("2024-03-25", "00:30"));
  appointment("late", "p1", at("2024-03-31", "23:30"));
  // Midnight on Monday 1 April is the first instant after the week, so this row checks that the
  // end is exclusive.
  appointment("next-week", "p1", at("2024-04-01", "00:00"));
  // One hour before "early". Both fall on Sunday the 24th in UTC, so only a boundary computed in
  // Rome time separates them.
  appointment("before", "p1", at("2024-03-24", "23:30"));
  // Lies inside the week but must not show: the count below stays at 2.
  appointment("cancelled", "p1", at("2024-03-27", "10:00"), "cancelled");

  // The anchor is a Thursday; the view has to go back to Monday the 25th by itself.
  const Json week = view("admin", "admin", {"week", std::string("2024-03-28"), std::nullopt});
  // ASSERT stops the test here, since the checks below index into seven days.
  ASSERT_EQ(week["week"].size(), 7u);
  EXPECT_EQ(week["week"][0]["key"], "2024-03-25");
  EXPECT_EQ(week["week"][6]["key"], "2024-03-31");
  EXPECT_THAT(ids(week["week"][0]["items"]), ElementsAre("early"));
  EXPECT_THAT(ids(week["week"][6]["items"]), ElementsAre("late"));
  EXPECT_EQ(week["count"], 2);
  EXPECT_EQ(week["week"][0]["items"][0]["time"], "00:30");
  EXPECT_EQ(week["heading"], "Mon, Mar 25 \u2013 Sun, Mar 31");
  // The step is seven days from the anchor itself, not from the week's Monday: the 28th gives 21
  // March and 4 April.
  EXPECT_EQ(week["previousAnchor"], "2024-03-21");
  EXPECT_EQ(week["nextAnchor"], "2024-04-04");

  // Without an anchor the view opens on the gym's today (kNow is Wednesday 20 March).
  const Json today = view("admin", "admin", {"day", std::nullopt, std::nullopt});
  EXPECT_EQ(today["anchor"], "2024-03-20");
  // In the day view the step is one day instead of seven.
  EXPECT_EQ(today["previousAnchor"], "2024-03-19");
  EXPECT_EQ(today["days"][0]["isToday"], true);
}

// The filter narrows an administrator's view, but for a practitioner it has no effect: p1 asking
// for p2 still gets "mine", neither "theirs" nor an empty list.
TEST_F(AgendaTest, APractitionerSeesOnlyTheirOwnWhateverTheFilterAsks) {
  appointment("mine", "p1", at("2024-03-25", "10:00"));
  appointment("theirs", "p2", at("2024-03-25", "10:00"));
  struct Case {
    const char* role;
    const char* user;
    std::optional<std::string> filter;
    std::vector<std::string> shown;
  } const cases[] = {
      {"admin", "admin", std::nullopt, {"mine", "theirs"}}, {"admin", "admin", std::string("p2"), {"theirs"}},
      {"practitioner", "p1", std::nullopt, {"mine"}},       {"practitioner", "p1", std::string("p2"), {"mine"}},
      {"practitioner", "p2", std::nullopt, {"theirs"}},
  };
  for (const auto& c : cases) {
    // The anchor is the Monday that holds both appointments, so day 0 of the week is the one to
    // compare.
    const Json week = view(c.role, c.user, {"week", std::string("2024-03-25"), c.filter});
    EXPECT_EQ(ids(week["week"][0]["items"]), c.shown) << c.user << " " << c.filter.value_or("-");
    // The list of practitioners to filter by is filled for the administrator and empty for the
    // others.
    EXPECT_EQ(week["practitioners"].empty(), std::string(c.role) != "admin") << c.user;
  }
}

TEST_F(AgendaTest, TheDayGridHasAColumnPerPractitionerAndLanesForOverlaps) {
  // p2's appointment at 9:00 comes before p1's at 10:00, so p2's column comes
  // first; p1 has two overlapping appointments (decided by the backend, both
  // kept) and one on the evening before, outside the day.
  appointment("p2-9", "p2", at("2024-03-25", "09:00"));
  appointment("p1-10", "p1", at("2024-03-25", "10:00"));
  // Runs 10:30 to 11:30 and so overlaps "p1-10" by half an hour. It has no seat, which also covers
  // the null names and payment below.
  appointment("p1-1030", "p1", at("2024-03-25", "10:30"), "scheduled", false);
  // Inserted after "p2-9" but starts earlier, so the block order must come from the time, not from
  // insertion. It also pulls the grid's opening to 06:00.
  appointment("p2-6", "p2", at("2024-03-25", "06:00"));
  // Ends exactly at midnight, when the 25th begins; touching the day's edge does not count as
  // being in it.
  appointment("p1-eve", "p1", at("2024-03-24", "23:00"));

  const Json day = view("admin", "admin", {"day", std::string("2024-03-25"), std::nullopt})["day"];
  ASSERT_EQ(day["columns"].size(), 2u);
  EXPECT_EQ(day["columns"][0]["id"], "p2");
  EXPECT_EQ(day["columns"][0]["name"], "Pol");
  // The early appointment opens the grid at 06:00; it closes at 21:00.
  EXPECT_EQ(day["hours"].front(), "06:00");
  // One label per hour from 06:00 to 20:00, that is 21 - 6 = 15; the closing hour has no label of
  // its own.
  EXPECT_EQ(day["hours"].size(), 15u);
  EXPECT_EQ(day["columns"][1]["id"], "p1");
  const Json& early = day["columns"][0]["blocks"];
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[0]["id"], "p2-6");
  // The block starts when the grid opens, so its offset is zero.
  EXPECT_EQ(early[0]["topPct"], 0);
  // 06:00 to 07:00 and 09:00 to 10:00 do not meet, so this block keeps the column's full width.
  EXPECT_EQ(early[1]["lanes"], 1);
  const Json& blocks = day["columns"][1]["blocks"];
  ASSERT_EQ(blocks.size(), 2u);
  // The overlapping pair shares two lanes, and the earlier start takes lane 0.
  EXPECT_EQ(blocks[0]["lanes"], 2);
  EXPECT_EQ(blocks[0]["lane"], 0);
  EXPECT_EQ(blocks[1]["lane"], 1);
  EXPECT_EQ(blocks[0]["timeRange"], "10:00 \u2013 11:00");
  EXPECT_EQ(blocks[0]["names"], "Pat");
  EXPECT_EQ(blocks[0]["payment"], "unpaid");
  EXPECT_EQ(blocks[1]["names"], nullptr);
  EXPECT_EQ(blocks[1]["payment"], nullptr);
  EXPECT_EQ(day["showHeaders"], true);

  // A practitioner's own column, without headers, even on an empty day.
  const Json own = view("practitioner", "p1", {"day", std::string("2024-03-26"), std::nullopt})["day"];
  ASSERT_EQ(own["columns"].size(), 1u);
  EXPECT_EQ(own["columns"][0]["id"], "p1");
  EXPECT_EQ(own["showHeaders"], false);
}

TEST_F(AgendaTest, BookingOffersTheViewersServicesAndTheFreeSlotsOfTheDay) {
  db::LocalDb local(databaseFn());
  // Monday 9:00-12:00 for p1; 10:00-11:00 is taken.
  local.insert("gym_practitioner_availability", db::Row{{"id", "w1"},
                                                        {"gymId", kGym},
                                                        {"practitionerId", "p1"},
                                                        {"weekday", 1},
                                                        {"startTime", "09:00"},
                                                        {"endTime", "12:00"}});
  appointment("taken", "p1", at("2024-03-25", "10:00"));

  // The load comes after the hours and the taken appointment are stored, because the slots are
  // computed from the loaded data.
  store->load(kGym, {"practitioner", "p1"});
  // p1 may not book Pilates (not assigned) nor for p2.
  const Json own = agenda::bookingOptions(*store->data(), *store->viewer(),
                                          {std::string("s2"), std::string("p2"), "2024-03-25", std::nullopt});
  // The request for s2 and p2 is not refused: the options fall back to what p1 may book, s1 with
  // p1.
  ASSERT_EQ(own["services"].size(), 1u);
  EXPECT_EQ(own["serviceId"], "s1");
  EXPECT_EQ(own["practitionerId"], "p1");
  EXPECT_EQ(own["canChoosePractitioner"], false);
  std::vector<std::string> labels;
  for (const auto& s : own["slots"]) labels.push_back(s["label"]);
  // With 60 minutes in a 09:00 to 12:00 window, 09:00 ends just as the taken hour begins and 11:00
  // starts just as it ends, finishing at closing time. Any start in between would overlap the
  // taken hour, and one after 11:00 would run past 12:00.
  EXPECT_THAT(labels, ElementsAre("09:00", "11:00"));
  // The label is local time for display, while `startsAt` carries the instant.
  EXPECT_EQ(own["slots"][0]["startsAt"], at("2024-03-25", "09:00"));

  // A typed time is read in the gym's zone; a bad one gives no start.
  const Json typed = agenda::bookingOptions(*store->data(), *store->viewer(),
                                            {std::nullopt, std::nullopt, "2024-03-25", std::string("18:15")});
  // 18:15 lies outside p1's hours and still gives a start: a typed time is not limited to the
  // offered slots.
  EXPECT_EQ(typed["customStart"], at("2024-03-25", "18:15"));
  const Json bad = agenda::bookingOptions(*store->data(), *store->viewer(),
                                          {std::nullopt, std::nullopt, "2024-03-25", std::string("25:99")});
  EXPECT_EQ(bad["customStart"], nullptr);

  // An administrator gets every active service and the practitioners assigned to the chosen one.
  store->load(kGym, {"admin", "admin"});
  const Json admin = agenda::bookingOptions(*store->data(), *store->viewer(),
                                            {std::string("s1"), std::string("p2"), "2024-03-25", std::nullopt});
  EXPECT_EQ(admin["services"].size(), 2u);
  EXPECT_EQ(admin["practitionerId"], "p2");
  // Both practitioners are listed because s1 is assigned to each, although p2 is the one chosen.
  EXPECT_EQ(admin["practitioners"].size(), 2u);
  EXPECT_TRUE(admin["slots"].empty());  // p2 has no hours
}

// The rights differ in what they depend on: acting on the viewer and the appointment, cancelling
// also on the appointment's status, and collecting on the gym's setting for practitioners.
TEST_F(AgendaTest, TheDetailOffersActionsOnlyToThoseWhoMayAct) {
  appointment("a1", "p1", at("2024-03-25", "10:00"));
  appointment("gone", "p1", at("2024-03-26", "10:00"), "cancelled");
  struct Case {
    const char* role;
    const char* user;
    const char* appointment;
    // Value of the gym's setting for this row. The administrator can take payment with it off,
    // while p1 needs it on.
    bool collect;
    bool mayAct, canCancel, canPay;
    std::vector<std::string> actions;
  } const cases[] = {
      {"admin", "admin", "a1", false, true, true, true, {"attend", "no_show", "cancel"}},
      {"practitioner", "p1", "a1", false, true, true, false, {"attend", "no_show", "cancel"}},
      {"practitioner", "p1", "a1", true, true, true, true, {"attend", "no_show", "cancel"}},
      {"admin", "admin", "gone", true, true, false, false, {}},
  };
  for (const auto& c : cases) {
    // Written for each row, so no row inherits the setting of the one before, and ahead of the
    // load, since the detail is built from the loaded data.
    raw().execute("UPDATE gyms SET practitioners_can_collect_payments = ? WHERE id = ?", {c.collect ? 1 : 0, kGym});
    store->load(kGym, {c.role, c.user});
    const Json d = agenda::appointmentDetail(*store->data(), *store->viewer(), c.appointment, "en");
    // The other keys are read only once the appointment is known to be found.
    ASSERT_EQ(d["found"], true) << c.user;
    EXPECT_EQ(d["mayAct"], c.mayAct) << c.user;
    // For "gone" the viewer may still act in principle, but a cancelled appointment leaves nothing
    // to cancel, pay or mark.
    EXPECT_EQ(d["canCancel"], c.canCancel) << c.user << " " << c.appointment;
    EXPECT_EQ(d["attendees"][0]["canPay"], c.canPay) << c.user << " collect " << c.collect;
    EXPECT_EQ(d["attendees"][0]["actions"].get<std::vector<std::string>>(), c.actions) << c.user;
  }
  // Another practitioner's appointment is reported as not found, rather than shown without
  // actions.
  store->load(kGym, {"practitioner", "p2"});
  EXPECT_EQ(agenda::appointmentDetail(*store->data(), *store->viewer(), "a1", "en")["found"], false);
}

TEST_F(AgendaTest, ThePatientPickerSearchesNamesAndPhonesAndOffersMembersToAdministratorsOnly) {
  db::LocalDb local(databaseFn());
  // Mia's patient row further down has a profile but no name of its own, so finding her by "moss"
  // among the patients depends on the profile name stored here.
  for (auto [id, name] : {std::pair{"m1", "Max Mayer"}, {"m2", "Mia Moss"}}) {
    local.insert("profiles", db::Row{{"id", id}, {"email", std::string(id) + "@x.test"}, {"fullName", name}});
    local.insert("gym_memberships", db::Row{{"id", std::string("ms-") + id},
                                            {"gymId", kGym},
                                            {"profileId", id},
                                            {"role", "client"},
                                            {"status", "active"}});
  }
  // Mia is already a patient: she is offered among the registered ones.
  local.insert("gym_service_patients", db::Row{{"id", "pat-mia"}, {"gymId", kGym}, {"profileId", "m2"}});
  // Nine matching patients against eight expected names: "Zed 8" must be cut off by the picker's
  // limit.
  for (int i = 0; i < 9; ++i)
    local.insert("gym_service_patients", db::Row{{"id", "x" + std::to_string(i)},
                                                 {"gymId", kGym},
                                                 {"fullName", "Zed " + std::to_string(i)},
                                                 {"phone", "777"}});
  // The searches cover different fields: "m1@X" matches an e-mail in another case, and " 555 "
  // matches a phone once its blanks are trimmed. A practitioner gets no members at all, even with
  // an empty search.
  struct Case {
    const char* role;
    const char* tab;
    const char* search;
    std::vector<std::string> names;
  } const cases[] = {
      {"admin", "member", "", {"Max Mayer"}},
      {"admin", "member", "m1@X", {"Max Mayer"}},
      {"admin", "member", "mia", {}},
      {"practitioner", "member", "", {}},
      {"admin", "existing", " 555 ", {"Pat"}},
      {"admin", "existing", "moss", {"Mia Moss"}},
      {"admin", "existing", "zed", {"Zed 0", "Zed 1", "Zed 2", "Zed 3", "Zed 4", "Zed 5", "Zed 6", "Zed 7"}},
      {"practitioner", "existing", "", {"Pat"}},  // only the patients in their care
  };
  for (const auto& c : cases) {
    // The viewer changes from row to row, so each one loads the store again; p1 stands for the
    // practitioner role.
    store->load(kGym, {c.role, std::string(c.role) == "admin" ? "admin" : "p1"});
    std::vector<std::string> names;
    for (const auto& o : agenda::patientOptions(*store->data(), *store->viewer(), c.tab, c.search))
      names.push_back(o["name"]);
    // Comparing whole lists checks the order and the limit together with the matches.
    EXPECT_EQ(names, c.names) << c.role << " " << c.tab << " \"" << c.search << "\"";
  }
}

TEST_F(AgendaTest, ThePatientPickerFindsAndOrdersNamesWhateverTheirCaseAndAccents) {
  db::LocalDb local(databaseFn());
  // The last name is wrapped in no-break spaces, which the expected results lack, so trimming has
  // to handle more than ASCII blanks.
  for (auto [id, name] : {std::pair{"ext-1", "ÁNGELA MUÑOZ"},
                          {"ext-2", "Óscar Ibáñez"},
                          {"ext-3", "Zoe Álvarez"},
                          {"ext-4", "\u00a0ángela ruiz\u00a0"}})
    local.insert("gym_service_patients", db::Row{{"id", id}, {"gymId", kGym}, {"fullName", name}});
  // The e-mail mixes an accented capital with an ASCII one, so "élodie@x" matches only if both are
  // folded.
  local.insert("profiles", db::Row{{"id", "m1"}, {"email", "Élodie@X.test"}, {"fullName", "ÉLODIE Durán"}});
  local.insert(
      "gym_memberships",
      db::Row{{"id", "ms-m1"}, {"gymId", kGym}, {"profileId", "m1"}, {"role", "client"}, {"status", "active"}});
  struct Case {
    const char* tab;
    const char* search;
    // Sorting by raw UTF-8 bytes would put Pat and Zoe before the accented initials; the empty
    // search expects Á and Ó in their alphabetical places, with upper and lower case mixed.
    std::vector<std::string> names;
  } const cases[] = {
      {"existing", "ángela", {"ÁNGELA MUÑOZ", "ángela ruiz"}},
      {"existing", " ÁNGELA ", {"ÁNGELA MUÑOZ", "ángela ruiz"}},
      {"existing", "muñoz", {"ÁNGELA MUÑOZ"}},
      {"existing", "ÓSCAR IBÁÑEZ", {"Óscar Ibáñez"}},
      {"existing", "álvarez", {"Zoe Álvarez"}},
      // By name as a reader orders them: accented initials among the others.
      {"existing", "", {"ÁNGELA MUÑOZ", "ángela ruiz", "Óscar Ibáñez", "Pat", "Zoe Álvarez"}},
      {"member", "élodie durán", {"ÉLODIE Durán"}},
      {"member", "élodie@x", {"ÉLODIE Durán"}},
  };
  // One load serves all rows, because only the tab and the search text vary.
  store->load(kGym, {"admin", "admin"});
  for (const auto& c : cases) {
    std::vector<std::string> names;
    for (const auto& o : agenda::patientOptions(*store->data(), *store->viewer(), c.tab, c.search))
      names.push_back(o["name"]);
    EXPECT_EQ(names, c.names) << c.tab << " \"" << c.search << "\"";
  }
}

}  // namespace
}  // namespace gym::stores::test
