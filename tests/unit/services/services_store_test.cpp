// The services store over a migrated local database: the snapshot and its
// scoping, local refusals that write nothing, and the queued calls with their
// optimistic rows.

#include <gmock/gmock.h>

#include <boost/asio/io_context.hpp>

#include "../members/store_fixture.hpp"
#include "bridge/router.hpp"
#include "db/query.hpp"
#include "rules/dates.hpp"
#include "rules/service_formats.hpp"
#include "rules/text.hpp"
#include "stores/service_calls.hpp"
#include "stores/services_store.hpp"
#include "sync/local_store.hpp"

namespace gym::stores::test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// The one gym of these tests. The seeded rows with a gymId name it and loadAs loads it, so gym
// scoping is satisfied unless a test changes the role or the user.
constexpr const char* kGym = "g1";
// A Monday at 10:00 in Rome, after kNow (2024-03-20).
const std::int64_t kTen = rules::instantFromZonedTime("2024-03-25", "10:00", "Europe/Rome");
// Instants in this suite are epoch milliseconds, so kTen + 45 * kMinute is 10:45 in Rome. The
// tables keep seconds instead, which is why a check against a raw column divides by 1000.
constexpr std::int64_t kMinute = 60'000;

// Seeds one gym with an administrator, two practitioners and a client, a service that p1 delivers,
// and an external patient whom p1 registered. The store is built but not loaded, so a test picks
// its viewer with loadAs first. The inherited fake port records what the store asks of the sync
// layer: queued calls, marked rows, status refreshes and background syncs.
class ServicesStoreTest : public StoreTest {
 protected:
  // The base set-up runs before anything is inserted. Row keys are written in camel case and come
  // out as snake-case columns: "fullName" here is full_name in the queries below, and booleans
  // read back as 0 or 1.
  void SetUp() override {
    StoreTest::SetUp();
    db::LocalDb local(databaseFn());
    local.insert("gyms", db::Row{{"id", kGym}, {"name", "Gym"}, {"timezone", "Europe/Rome"}, {"currency", "EUR"}});
    // The first element spells out std::pair because the list's element type is deduced from it;
    // the bare braces that follow convert to that type.
    for (auto [id, name] : {std::pair{"admin", "Ada"}, {"p1", "Pia"}, {"p2", "Pol"}, {"m1", "Max"}})
      local.insert("profiles", db::Row{{"id", id}, {"email", std::string(id) + "@x.test"}, {"fullName", name}});
    // Roles live in the membership, apart from the profile. Here m1 is a plain client, the one
    // person who can be booked as a member rather than as an external patient.
    for (auto [id, role] :
         {std::pair{"admin", "admin"}, {"p1", "practitioner"}, {"p2", "practitioner"}, {"m1", "client"}})
      local.insert("gym_memberships", db::Row{{"id", std::string("ms-") + id},
                                              {"gymId", kGym},
                                              {"profileId", id},
                                              {"role", role},
                                              {"status", "active"}});
    // Kind, capacity and the active flag are left to their defaults. The duration of 45 minutes is
    // what gives a 10:00 booking its 10:45 end in the tests below.
    local.insert("gym_services", db::Row{{"id", "s1"},
                                         {"gymId", kGym},
                                         {"name", "Massage"},
                                         {"durationMin", 45},
                                         {"price", 40},
                                         {"currency", "EUR"}});
    // Only p1 is assigned to s1. p2 is a practitioner of the same gym without an assignment, which
    // the PRACTITIONER_NOT_ASSIGNED case depends on.
    local.insert("gym_service_practitioners",
                 db::Row{{"id", "as1"}, {"gymId", kGym}, {"serviceId", "s1"}, {"practitionerId", "p1"}});
    // createdBy matters here: it makes pat1 visible to p1 and lets p1 edit the patient, while the
    // administrator counts as neither creator nor treating practitioner when it comes to notes.
    local.insert("gym_service_patients",
                 db::Row{{"id", "pat1"}, {"gymId", kGym}, {"fullName", "Pat"}, {"phone", "555"}, {"createdBy", "p1"}});
    // The default income category, which a payment falls back to when its form names none.
    local.insert("finance_categories", db::Row{{"id", "cat-services"},
                                               {"gymId", kGym},
                                               {"name", "services"},
                                               {"type", "income"},
                                               {"isDefault", true}});
    // Until loadAs runs, the store has no snapshot and data() is empty.
    store = std::make_shared<ServicesStore>(context(), nullptr);
  }
  // Sets who is looking, as a role and a user, and builds the snapshot for that viewer. Tests call
  // it again on the same store to change viewer; the database keeps what earlier viewers wrote.
  void loadAs(const std::string& role, const std::string& user) { store->load(kGym, {role, user}); }
  // The function names in the order they were queued, without their arguments, so a test can
  // assert both the set of calls and their sequence.
  std::vector<std::string> queuedNames() {
    std::vector<std::string> out;
    for (const auto& [fn, args] : sync.queued) out.push_back(fn);
    return out;
  }
  // Counts the stored rows without filtering on deleted_at, so a soft-deleted row still counts.
  // The table name is pasted into the SQL and must be a literal from the test.
  Json count(const std::string& table) { return cell("SELECT count(*) FROM " + table); }

  std::shared_ptr<ServicesStore> store;
};

// Refers to somebody not yet registered; booking with it creates the patient row. The texts are
// passed on as given, so a test can hand over padded or bad values and see what the store makes of
// them.
PatientRef external(const char* name, const char* phone) {
  PatientRef r;
  r.kind = "external";
  r.fullName = name;
  r.phone = phone;
  return r;
}
// Refers to a patient row already in the mirror by its id, so no second patient is written.
PatientRef existing(const char* id) {
  PatientRef r;
  r.kind = "existing";
  r.patientId = id;
  return r;
}

// One booking writes three local rows, patient, appointment and seat, but they travel in two ways:
// the patient is a flagged row, while the appointment and the seat are carried by the queued call.
TEST_F(ServicesStoreTest, BookingAnExternalPatientFlagsThePatientAndQueuesOneCall) {
  loadAs("admin", "admin");
  // The spaces around the name and the location are there on purpose: the lookup by 'Eva' and the
  // "Room 2" argument hold only if both are trimmed before they are stored and sent.
  const auto id = store->createAppointment({"s1", "p1", kTen, external(" Eva ", "555-1"), std::string(" Room 2 ")});

  ASSERT_THAT(queuedNames(), ElementsAre("create_service_appointment"));
  const Json args = sync.queued[0].second;
  // Finding the row by its trimmed name gives the id that was generated locally, to be compared
  // with the one in the call.
  const auto patientId = cell("SELECT id FROM gym_service_patients WHERE full_name = 'Eva'");
  EXPECT_EQ(args["p_appointment_id"], id);
  EXPECT_EQ(args["p_patient_id"], patientId);
  EXPECT_EQ(args["p_location"], "Room 2");
  // The call carries the start as ISO text, not as the number the request was made with.
  EXPECT_EQ(args["p_starts_at"], sync::isoFromMillis(kTen));
  // Exactly one mark: marking the appointment or the seat as well would announce them a second
  // time beside the call that creates them.
  EXPECT_THAT(sync.marked, ElementsAre(Pair("gym_service_patients", patientId.get<std::string>())));
  EXPECT_EQ(cell("SELECT pending_sync FROM gym_service_patients WHERE id = ?", {patientId}), 1);
  // The optimistic rows are in the reloaded snapshot.
  const auto& snap = *store->data();
  ASSERT_EQ(snap.appointments.size(), 1u);
  // The request has no end. It is derived from the service: 10:00 plus 45 minutes gives 10:45.
  EXPECT_EQ(snap.appointments[0].endsAt->time_since_epoch().count(), kTen + 45 * kMinute);
  EXPECT_EQ(snap.appointments[0].currency, "EUR");
  ASSERT_EQ(snap.attendees.size(), 1u);
  // The seat's id is chosen locally and sent along, so the optimistic row and the call speak of
  // the same seat.
  EXPECT_EQ(snap.attendees[0].id, args["p_attendee_id"].get<std::string>());
  EXPECT_EQ(snap.attendees[0].status, "booked");
}

// A refusal must come before the first write. The seeded booking and patient give each table a
// known count of one, so a leftover row from a refused request would show.
TEST_F(ServicesStoreTest, LocalRefusalsWriteAndQueueNothing) {
  loadAs("admin", "admin");
  store->createAppointment({"s1", "p1", kTen, existing("pat1"), std::nullopt});  // 10:00-10:45
  // Drops the call of the booking just made, so that an empty queue in the loop means the refused
  // request queued nothing.
  sync.queued.clear();

  // The first request runs 10:30-11:15 and meets the booking that ends at 10:45. The others start
  // at 11:00, where p1 is free, so a taken slot cannot hide the reason each one is meant to show.
  struct Case {
    const char* name;
    const char* role;
    const char* user;
    AppointmentRequest request;
    const char* code;
  } const cases[] = {
      {"overlapping 10:30",
       "admin",
       "admin",
       {"s1", "p1", kTen + 30 * kMinute, std::nullopt, std::nullopt},
       "SLOT_TAKEN"},
      {"unknown service",
       "admin",
       "admin",
       {"nope", "p1", kTen + 60 * kMinute, std::nullopt, std::nullopt},
       "SERVICE_NOT_FOUND"},
      {"not assigned",
       "admin",
       "admin",
       {"s1", "p2", kTen + 60 * kMinute, std::nullopt, std::nullopt},
       "PRACTITIONER_NOT_ASSIGNED"},
      {"for a colleague",
       "practitioner",
       "p2",
       {"s1", "p1", kTen + 60 * kMinute, std::nullopt, std::nullopt},
       "NOT_ALLOWED"},
      {"a practitioner books a member",
       "practitioner",
       "p1",
       {"s1", "p1", kTen + 60 * kMinute, PatientRef{"member", "", "m1", "", "", {}, {}}, std::nullopt},
       "NOT_ALLOWED"},
      {"an external patient with a bad phone",
       "admin",
       "admin",
       {"s1", "p1", kTen + 60 * kMinute, external("Eva", "1"), std::nullopt},
       "services.validation.phoneRange"},
  };
  // The viewer is loaded anew for each case, because the same request may be allowed to one role
  // and refused to another.
  for (const auto& c : cases) {
    loadAs(c.role, c.user);
    try {
      store->createAppointment(c.request);
      // Recording a failure does not leave the loop, so the counts below still report what an
      // accepted request wrote.
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const std::exception& e) {
      // The exception's text is the code itself, which makes the text the contract that callers
      // translate or branch on.
      EXPECT_STREQ(e.what(), c.code) << c.name;
    }
    EXPECT_TRUE(sync.queued.empty()) << c.name;
    EXPECT_EQ(count("gym_service_appointments"), 1) << c.name;
    // Stays at one even for the bad phone, whose request would create a patient: the phone is
    // checked before the patient row is written.
    EXPECT_EQ(count("gym_service_patients"), 1) << c.name;
  }
  // Touching ends are free.
  loadAs("practitioner", "p1");
  // This one starts at 10:45, the very instant the first booking ends. Slots include their start
  // and exclude their end, so back-to-back sessions do not collide.
  EXPECT_NO_THROW(store->createAppointment({"s1", "p1", kTen + 45 * kMinute, existing("pat1"), std::nullopt}));
}

// The same data is loaded for several viewers. Administrators and owners see the whole gym, a
// practitioner sees their own sessions and the patients tied to them, and the other roles get an
// empty snapshot rather than an error.
TEST_F(ServicesStoreTest, ScopingNarrowsPractitionersAndShowsOtherRolesNothing) {
  loadAs("admin", "admin");
  store->createAppointment({"s1", "p1", kTen, existing("pat1"), std::nullopt});
  // Registered by the administrator and booked with nobody, so she is the patient who separates
  // the gym-wide view from p1's.
  const auto eva = store->createExternalPatient(external("Eva", "555-2"));
  // Expected sizes of the three lists. The owner row uses an id that has no membership here: the
  // role handed to load decides the scope. The members list, which serves to pick a client to
  // book, holds m1 for the gym-wide roles and is empty for practitioners.
  struct Case {
    const char* role;
    const char* user;
    std::size_t appointments, patients, members;
  } const cases[] = {
      {"admin", "admin", 1, 2, 1},
      {"owner", "someone", 1, 2, 1},
      {"practitioner", "p1", 1, 1, 0},  // Eva was registered by the admin, and holds no seat with p1
      {"practitioner", "p2", 0, 0, 0},
      {"trainer", "t1", 0, 0, 0},
      {"", "", 0, 0, 0},
  };
  for (const auto& c : cases) {
    loadAs(c.role, c.user);
    // Read again after each load, since a load replaces the snapshot.
    const auto& s = *store->data();
    EXPECT_EQ(s.appointments.size(), c.appointments) << c.role << " " << c.user;
    EXPECT_EQ(s.patients.size(), c.patients) << c.role << " " << c.user;
    EXPECT_EQ(s.members.size(), c.members) << c.role << " " << c.user;
  }
}

TEST_F(ServicesStoreTest, AnUnknownGymZoneFallsBackToTheDefault) {
  // Written straight into the table because setTimezone would refuse the value. It has to happen
  // before the load that reads it.
  raw().execute("UPDATE gyms SET timezone = 'Mars/Olympus' WHERE id = ?", {kGym});
  loadAs("admin", "admin");
  // An unknown zone must not make the load fail; the snapshot exists and carries the default zone
  // instead.
  ASSERT_TRUE(store->data());
  EXPECT_EQ(store->data()->timezone, "America/Argentina/Buenos_Aires");
}

// Marking a seat attended spends a session of a fitting pack, links the seat to it and completes
// the appointment. Going back to booked has to undo all three, or the patient would lose a
// session.
TEST_F(ServicesStoreTest, AttendanceTakesAndGivesBackAPackSession) {
  loadAs("admin", "admin");
  // Three sessions valid for s1, without expiry and not collected. It is sold before the
  // attendance is marked, since that is when a pack is looked for.
  store->sellPack({"pat1", std::string("s1"), 3, 100, std::nullopt, std::nullopt});
  store->createAppointment({"s1", "p1", kTen, existing("pat1"), std::nullopt});
  const auto seat = store->data()->attendees.at(0).id.value();
  const auto pack = store->data()->packs.at(0).id.value();
  // The sale and the booking queued calls of their own; clearing them leaves just the attendance
  // calls to count.
  sync.queued.clear();

  // With one seat in the session, attending it settles the whole appointment: sessions_used goes
  // from 0 to 1 and the status to completed.
  store->markAttendance(seat, "attended");
  EXPECT_EQ(cell("SELECT sessions_used FROM gym_service_packs WHERE id = ?", {pack}), 1);
  EXPECT_EQ(cell("SELECT pack_id FROM gym_service_attendees WHERE id = ?", {seat}), pack);
  EXPECT_EQ(cell("SELECT status FROM gym_service_appointments"), "completed");
  store->markAttendance(seat, "attended");  // the same status again: nothing
  // Still one call. Repeating a status must be a no-op, otherwise a double click would take a
  // second session from the pack.
  EXPECT_EQ(sync.queued.size(), 1u);
  // The way back reads the pack from the seat's own link, returns its session (1 to 0) and clears
  // the link.
  store->markAttendance(seat, "booked");
  EXPECT_EQ(cell("SELECT sessions_used FROM gym_service_packs WHERE id = ?", {pack}), 0);
  EXPECT_TRUE(cell("SELECT pack_id FROM gym_service_attendees WHERE id = ?", {seat}).is_null());
  EXPECT_EQ(cell("SELECT status FROM gym_service_appointments"), "scheduled");
  // Two calls for three requests: the repeated status left no trace.
  EXPECT_THAT(queuedNames(), ElementsAre("mark_service_attendance", "mark_service_attendance"));
}

// Selling and collecting in one step produces two calls, and the checks for the payment run before
// the sale is written.
TEST_F(ServicesStoreTest, APackSoldWithCollectionQueuesTheSaleThenThePayment) {
  loadAs("admin", "admin");
  try {
    // Price 0 together with a payment: there is nothing to collect, so the whole request is
    // refused, not just its payment half.
    store->sellPack({"pat1", std::nullopt, 3, 0, std::nullopt, PaymentValues{0, std::nullopt, "2024-03-20"}});
    ADD_FAILURE() << "a free pack was collected";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "services.validation.amountRange");
  }
  // Had the sale been queued before the payment was checked, the gym would be left with a sold
  // pack from a refused form.
  EXPECT_TRUE(sync.queued.empty());

  const auto pack = store->sellPack(
      {"pat1", std::nullopt, 3, 90, std::nullopt, PaymentValues{0, std::nullopt, "2024-03-20"}});
  // The order is needed: the payment names the pack, so the sale must reach the server first.
  EXPECT_THAT(queuedNames(), ElementsAre("sell_service_pack", "register_service_payment"));
  // The key that keeps a repeated payment from being booked twice doubles as the id of the local
  // ledger row, which is how that row is found below.
  const auto key = sync.queued[1].second["p_idempotency_key"];
  EXPECT_EQ(sync.queued[1].second["p_pack_id"], pack);
  const auto finance = rows(
      "SELECT category_id, amount, currency, client_id, source, pending_sync FROM gym_finances "
      "WHERE id = ?",
      {key});
  ASSERT_EQ(finance.size(), 1u);
  // The amount is the pack's price, 90, although the payment values say 0. No category was given,
  // so the default one is used. The client is null because pat1 has no member profile, and
  // pending_sync is 0 because the queued call delivers this row.
  EXPECT_EQ(finance[0], (db::Row{{"category_id", "cat-services"},
                                 {"amount", 90.0},
                                 {"currency", "EUR"},
                                 {"client_id", nullptr},
                                 {"source", "services"},
                                 {"pending_sync", 0}}));
  EXPECT_EQ(cell("SELECT finance_id FROM gym_service_packs WHERE id = ?", {pack}), key);
}

// The catalogue, the assignments and the weekly schedule have no calls of their own: their writes
// are rows marked as pending, which is why this test watches marked instead of queued.
TEST_F(ServicesStoreTest, CatalogueAndScheduleWritesAreFlaggedRows) {
  loadAs("admin", "admin");
  // No id means a new service. The description is a single space and is stored as null, not as
  // empty text.
  const auto id = store->saveService(std::nullopt, {" Yoga ", "group", 60, 15, 8}, std::string(" "), std::nullopt);
  // Moves the fake clock on by a minute so that a later write gets a time distinct from the
  // creation; without it created_at < updated_at could not hold.
  clock.advance(60'000);
  // Changing the gym's currency afterwards shows that a service keeps the one it was created with.
  raw().execute("UPDATE gyms SET currency = 'USD'");
  // Switched off before the edit on purpose: saving the form again must leave the service
  // inactive, as the expected active of 0 shows.
  store->setServiceActive(id, false);
  store->saveService(id, {"Yoga+", "individual", 30, 20, 1}, std::nullopt, std::string("#397FED"));
  // SQLite has no boolean type, so the comparison comes back as 1. Name and capacity are those of
  // the second save, while EUR and inactive survived it.
  EXPECT_EQ(rows("SELECT name, description, capacity, currency, active, created_at < updated_at AS later, pending_sync "
                 "FROM gym_services WHERE id = ?",
                 {id})[0],
            (db::Row{{"name", "Yoga+"},
                     {"description", nullptr},
                     {"capacity", 1},
                     {"currency", "EUR"},
                     {"active", 0},
                     {"later", 1},
                     {"pending_sync", 1}}));

  // The service writes above left marks; without this the two no-op checks would fail for the
  // wrong reason.
  sync.marked.clear();
  store->assignPractitioner("s1", "p1");  // already assigned: nothing
  EXPECT_TRUE(sync.marked.empty());
  store->removeAvailability("not-a-window");  // not in the snapshot: nothing
  EXPECT_TRUE(sync.marked.empty());

  // The first number is the weekday, 1 for Monday. The two windows meet at 13:00, which is allowed
  // by the same rule as for bookings: the end is not part of the window.
  store->addAvailability("p1", {1, "09:00", "13:00"});
  store->addAvailability("p1", {1, "13:00", "17:00"});
  // The overlapping window, 12:00-14:00, cuts into both windows above. The second case would fit
  // p1's week on a free Tuesday, so its refusal comes from who is asking.
  struct Case {
    const char* name;
    const char* role;
    const char* user;
    rules::services::WindowInput window;
    const char* error;
  } const cases[] = {
      {"overlapping window", "admin", "admin", {1, "12:00", "14:00"}, "services.validation.windowOverlap"},
      {"a colleague's window", "practitioner", "p2", {2, "09:00", "10:00"}, "NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    loadAs(c.role, c.user);
    try {
      store->addAvailability("p1", c.window);
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error) << c.name;
    }
  }
  loadAs("practitioner", "p1");
  // A practitioner may block their own time. The reason is blank and is stored as null.
  store->addTimeOff("p1", kTen, kTen + 60 * kMinute, "  ");
  EXPECT_TRUE(cell("SELECT reason FROM gym_practitioner_time_off").is_null());
  const auto window = store->data()->availability.at(0).id.value();
  // Removal is a soft delete: the row stays with deleted_at set and the pending flag up, so that
  // the deletion can be synced like any other change.
  store->removeAvailability(window);
  EXPECT_EQ(cell("SELECT pending_sync FROM gym_practitioner_availability WHERE id = ? AND deleted_at IS NOT NULL",
                 {window}),
            1);
  // The snapshot leaves deleted windows out at once: of the two added, one remains.
  EXPECT_EQ(store->data()->availability.size(), 1u);
}

// The limits apply to the text as it will be saved, trimmed first and counted in characters.
// Counting raw input or bytes would refuse the first two descriptions.
TEST_F(ServicesStoreTest, DescriptionAndTimeOffReasonAreLimitedAsTheyAreSaved) {
  loadAs("admin", "admin");
  const std::string accent = "\u00e9";  // two bytes, one character
  std::string longest;
  // Gives 2000 characters in 4000 bytes, a text that passes a character limit and fails a byte
  // limit of the same number.
  for (int i = 0; i < 2000; ++i) longest += accent;
  struct Case {
    const char* name;
    std::string description;
    const char* error;  // none: saved, trimmed
  } const cases[] = {
      {"2000 characters inside spaces", "  " + std::string(2000, 'd') + "\n ", nullptr},
      {"2000 two-byte characters", longest, nullptr},
      {"2001 characters", std::string(2001, 'd'), "services.validation.descriptionTooLong"},
  };
  for (const auto& c : cases) {
    // Taken inside the loop because the accepted cases add a service each, so the count to compare
    // with moves.
    const auto before = count("gym_services");
    try {
      const auto id = store->saveService(std::nullopt, {"Reiki", "individual", 30, 10, 1}, c.description, std::nullopt);
      // Reached when the save succeeded, so a case that expects an error fails here instead of
      // passing unnoticed.
      EXPECT_EQ(c.error, nullptr) << c.name << ": saved";
      EXPECT_EQ(cell("SELECT description FROM gym_services WHERE id = ?", {id}), rules::trim(c.description)) << c.name;
    } catch (const AppError& e) {
      // For a case without an expected error c.error is null, and comparing a text with null
      // fails, so an unexpected refusal is reported too.
      EXPECT_STREQ(e.what(), c.error) << c.name;
      // The field travels with the error so that a form can show the message beside the right
      // input.
      EXPECT_EQ(e.field(), "description") << c.name;
      EXPECT_EQ(count("gym_services"), before) << c.name;
    }
  }

  // A reason of 200 characters with spaces around it is saved trimmed; 201 are refused.
  store->addTimeOff("p1", kTen, kTen + 60 * kMinute, "  " + std::string(200, 'r') + "  ");
  // 204 characters went in and 200 were stored. The single-value query works because this is the
  // table's only row so far.
  EXPECT_EQ(cell("SELECT length(reason) FROM gym_practitioner_time_off"), 200);
  try {
    // 203 characters as typed, 201 after trimming: one over the limit, so the spaces are not what
    // makes it fail.
    store->addTimeOff("p1", kTen, kTen + 60 * kMinute, " " + std::string(201, 'r') + " ");
    ADD_FAILURE() << "a 201-character reason was saved";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "services.validation.reasonTooLong");
  }
  EXPECT_EQ(count("gym_practitioner_time_off"), 1);
}

// The form sends wall-clock texts without an offset. They are read in the gym's zone, not in that
// of the machine running the program.
TEST_F(ServicesStoreTest, TimeOffFromTheFormsLocalTextsIsReadInTheGymsZone) {
  loadAs("practitioner", "p1");
  store->addTimeOffLocal("p1", "2024-03-25T10:00", "2024-03-25T11:30", "Course");
  // Rome is one hour ahead of UTC on this date, so 10:00 is stored as 09:00 UTC, in seconds. 11:30
  // is 90 minutes later.
  EXPECT_EQ(rows("SELECT starts_at, ends_at FROM gym_practitioner_time_off")[0],
            (db::Row{{"starts_at", kTen / 1000}, {"ends_at", (kTen + 90 * kMinute) / 1000}}));
  // No text, a date without a time, a day that February does not have, and an hour past 23. The
  // start is valid in each round, so the refusal is due to the end.
  for (const char* bad : {"", "2024-03-25", "2024-02-30T10:00", "2024-03-25T25:00"}) {
    try {
      store->addTimeOffLocal("p1", "2024-03-26T10:00", bad, "");
      ADD_FAILURE() << '"' << bad << "\" was taken";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "services.validation.dateRequired") << bad;
    }
  }
  // Just the first entry: none of the bad ends was replaced by a guessed or rolled-over date.
  EXPECT_EQ(count("gym_practitioner_time_off"), 1);
}

// Goes through the router as the page does, so the operation names and the shape of the JSON are
// covered along with the rules. The store is not loaded: these two operations need no snapshot.
TEST_F(ServicesStoreTest, TheServiceFormIsCheckedFieldByFieldThroughTheBridge) {
  // Supplies the executor but is never run, so the helper below relies on the reply arriving
  // before invoke returns.
  boost::asio::io_context io;
  bridge::Router router;
  exposeServicesStore(router, io.get_executor(), store);
  // Calls one operation of the plugin and hands back its value. ok starts as false, so both an
  // error reply and no reply at all fail the expectation.
  auto call = [&](const std::string& op, Json args) {
    Json out;
    bool ok = false;
    bridge::Caller caller;
    caller.local = true;
    router.invoke("plugin:servicesStore|" + op, args, caller, bridge::Reply([&](bool good, Json v) {
                    ok = good;
                    out = std::move(v);
                  }));
    EXPECT_TRUE(ok) << op << " " << out.dump();
    return out;
  };
  // Every field's first message, the description counted as it would be saved.
  EXPECT_EQ(call("checkService", {{"name", " "},
                                  {"description", std::string(2001, 'd')},
                                  {"kind", "group"},
                                  {"durationMin", 45},
                                  {"price", nullptr},
                                  {"capacity", 0}}),
            (Json{{"name", "services.validation.nameRequired"},
                  {"description", "services.validation.descriptionTooLong"},
                  {"price", "services.validation.priceRange"},
                  {"capacity", "services.validation.capacityRange"}}));
  // 2002 characters as typed are 2000 once trimmed, and a price of 0 is allowed for a service. An
  // empty object means that the form may be saved.
  EXPECT_EQ(call("checkService", {{"name", "Reiki"},
                                  {"description", " " + std::string(2000, 'd') + " "},
                                  {"kind", "individual"},
                                  {"durationMin", 30},
                                  {"price", 0},
                                  {"capacity", 1}}),
            Json::object());
  // A zone the platform does not list is still offered, first.
  const auto zones = call("timeZoneOptions", {{"current", "Europe/Nowhere"}});
  // More than one entry shows that the platform's own zones follow the current one; the list was
  // not reduced to it.
  ASSERT_GT(zones.size(), 1u);
  EXPECT_EQ(zones[0], "Europe/Nowhere");
}

// Saving is stricter than loading: a load falls back to a default for an unknown zone, while a
// save refuses it so that it never reaches the table.
TEST_F(ServicesStoreTest, TheGymZoneIsSavedOnlyWhenThePlatformKnowsIt) {
  loadAs("admin", "admin");
  // A well-formed name that does not exist, no text, and a file path, which is no zone name
  // either.
  for (const char* bad : {"Europe/Nowhere", "", "../../etc/localtime"}) {
    try {
      store->setTimezone(bad);
      ADD_FAILURE() << '"' << bad << "\" was taken";
    } catch (const AppError& e) {
      // Kind and field are checked rather than the text, since they are what a form needs to place
      // the message.
      EXPECT_EQ(e.kind(), ErrorKind::InvalidValue) << bad;
      EXPECT_EQ(e.field(), "timezone") << bad;
    }
  }
  EXPECT_EQ(cell("SELECT timezone FROM gyms"), "Europe/Rome");
  // Nothing marked means that nothing would be uploaded for the refused values.
  EXPECT_TRUE(sync.marked.empty());

  store->setTimezone("America/New_York");
  EXPECT_EQ(rows("SELECT timezone, pending_sync FROM gyms")[0],
            (db::Row{{"timezone", "America/New_York"}, {"pending_sync", 1}}));
}

// The check is a free function over the form's raw texts, so it needs no database and no store,
// hence the plain TEST.
TEST(PackSaleForm, TheFormsTextsAreReadAndCheckedFieldByField) {
  // errors maps a field to its message; sessions and price are the numbers read from the texts,
  // null where a text is not a number of the kind wanted.
  struct Case {
    const char* name;
    PackSaleForm form;
    Json errors, sessions, price;
  };
  // Reading and checking are separate steps: "501" and "-5" are returned as numbers and still
  // refused, whereas "2.5" is no whole count and gives null. A comma works as decimal sign, so
  // "120,5" is 120.5. A price of 0 is fine until the pack is to be collected. An empty expiry
  // means none, but an empty category is missing once money is collected.
  const Case cases[] = {
      {"valid, comma price", {" 10 ", "120,5", std::nullopt, false, std::nullopt}, Json::object(), 10, 120.5},
      {"free pack not collected", {"1", "0", std::string(""), false, std::nullopt}, Json::object(), 1, 0},
      {"every field wrong",
       {"", "abc", std::string("2024-13-01"), true, std::string("")},
       {{"sessionsTotal", "services.validation.sessionsRange"},
        {"price", "services.validation.priceRange"},
        {"expiresOn", "services.validation.dateInvalid"},
        {"categoryId", "services.payment.categoryRequired"}},
       nullptr,
       nullptr},
      {"too many sessions, signed",
       {"501", "-5", std::nullopt, false, std::nullopt},
       {{"sessionsTotal", "services.validation.sessionsRange"}, {"price", "services.validation.priceRange"}},
       501,
       -5},
      {"not a whole number",
       {"2.5", "10", std::nullopt, false, std::nullopt},
       {{"sessionsTotal", "services.validation.sessionsRange"}},
       nullptr,
       10},
      {"collecting nothing",
       {"3", "0", std::nullopt, true, std::string("cat")},
       {{"price", "services.validation.amountRange"}},
       3,
       0},
  };
  for (const auto& c : cases) {
    // The three parts are filled in whatever the outcome, so a page can show the messages and
    // still use the values that could be read.
    const auto out = checkPackSaleForm(c.form);
    EXPECT_EQ(out["errors"], c.errors) << c.name;
    EXPECT_EQ(out["sessionsTotal"], c.sessions) << c.name;
    EXPECT_EQ(out["price"], c.price) << c.name;
  }
}

// The view hands the page finished texts and a finished order, so both are pinned down here to the
// character.
TEST_F(ServicesStoreTest, TheCatalogueViewOrdersServicesAndWordsTheWeekAndTimeOff) {
  db::LocalDb local(databaseFn());
  // Inactive, and first in the alphabet: if the active services did not come first, it would lead
  // the list.
  local.insert("gym_services", db::Row{{"id", "s0"},
                                       {"gymId", kGym},
                                       {"name", "Acupuncture"},
                                       {"durationMin", 30},
                                       {"price", 20},
                                       {"currency", "EUR"},
                                       {"active", false}});
  // An accented capital-less name: compared by bytes it would land after "Massage", so its place
  // before it shows that the order follows letters. Capacity 1 brings out the singular "seat".
  local.insert("gym_services", db::Row{{"id", "s2"},
                                       {"gymId", kGym},
                                       {"name", "\u00e9lan yoga"},
                                       {"kind", "group"},
                                       {"durationMin", 60},
                                       {"price", 15.5},
                                       {"currency", "EUR"},
                                       {"capacity", 1}});
  loadAs("admin", "admin");
  // 23:30 on Sunday in Rome is already Monday in UTC: the labels read the gym's clock.
  store->addTimeOffLocal("p1", "2024-03-24T23:30", "2024-03-25T10:00", " Course ");
  const auto view = store->catalogueView();
  ASSERT_TRUE(view["ready"]);
  // Active services come first by name, then the inactive one. Whole prices drop their decimals
  // (€40) and others show two (€15.50). Seats are mentioned for the group service only, and a
  // service without practitioners has an empty list, not a missing key.
  EXPECT_EQ(
      view["services"],
      (Json{{{"id", "s2"}, {"summary", "60 min \u00b7 \u20ac15.50 \u00b7 1 seat"}, {"practitioners", Json::array()}},
            {{"id", "s1"}, {"summary", "45 min \u00b7 \u20ac40"}, {"practitioners", {"Pia"}}},
            {{"id", "s0"}, {"summary", "30 min \u00b7 \u20ac20"}, {"practitioners", Json::array()}}}));
  // The staff who may deliver services, administrators before practitioners, each group by name.
  std::vector<std::string> staff;
  // Joins name and role so that one comparison covers both the order and who is included; the
  // client m1 must not appear.
  for (const auto& p : view["practitioners"])
    staff.push_back(p["name"].get<std::string>() + "/" + p["role"].get<std::string>());
  EXPECT_THAT(staff, ElementsAre("Ada/admin", "Pia/practitioner", "Pol/practitioner"));
  std::vector<std::string> names;
  for (const auto& d : view["weekdays"]) names.push_back(d["name"]);
  EXPECT_THAT(names, ElementsAre("Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"));
  // The week is shown from Monday, but Sunday keeps the number 0, so a position in this list must
  // not be used as the weekday number.
  EXPECT_EQ(view["weekdays"][6]["weekday"], 0);
  ASSERT_EQ(view["timeOff"].size(), 1u);
  // The label gives both ends with their day because the absence crosses midnight, and the reason
  // is trimmed.
  EXPECT_EQ(view["timeOff"].begin().value(), "Sun, Mar 24 23:30 \u2192 Mon, Mar 25 10:00 \u00b7 Course");

  // The names follow the locale passed in, not that of the process.
  EXPECT_EQ(rules::formatWeekdayName(1, "it-IT"), "luned\u00ec");
  EXPECT_EQ(rules::formatWeekdayName(0, "es-ES"), "domingo");
  // 7 is accepted as Sunday as well as 0.
  EXPECT_EQ(rules::formatWeekdayName(7, "en-US"), "Sunday");
}

TEST_F(ServicesStoreTest, APackSuggestsItsPriceForAWholeCountOfSessions) {
  // A price chosen for its rounding: in binary floating point 0.1 * 3 is 0.30000000000000004, and
  // the hint has to read 0.3.
  db::LocalDb(databaseFn())
      .insert("gym_services", db::Row{{"id", "s-dime"},
                                      {"gymId", kGym},
                                      {"name", "Stretch"},
                                      {"durationMin", 10},
                                      {"price", 0.1},
                                      {"currency", "EUR"}});
  // Without a snapshot there is no price to multiply, and the answer is an empty hint, not an
  // exception.
  EXPECT_EQ(store->packPriceHint("s1", "3"), "");  // nothing loaded yet
  loadAs("admin", "admin");
  // A hint is the service's price times a positive whole count, as in 40 x 3 = 120, with spaces
  // around the count ignored. Zero, a fraction, a sign, no text, a ten-digit count and an unknown
  // or empty service yield no hint, because the field is still being typed in.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"s1", "3", "120"}, {"s1", " 3 ", "120"}, {"s-dime", "3", "0.3"},   {"s1", "0", ""},   {"s1", "2.5", ""},
      {"s1", "-2", ""},   {"s1", "", ""},       {"s1", "1234567890", ""}, {"nope", "3", ""}, {"", "3", ""},
  };
  for (const auto& [service, sessions, hint] : cases)
    EXPECT_EQ(store->packPriceHint(service, sessions), hint) << service << " x '" << sessions << "'";
}

// Rejections of queued calls are collected for the page. The same call may be reported more than
// once and must not fill the list.
TEST_F(ServicesStoreTest, TheSameRejectionIsListedOnce) {
  loadAs("admin", "admin");
  sync::QueuedRpc call;
  call.id = "q1";
  call.fn = "add_service_attendee";
  // Built once and reused, so that the entries can differ only by the call they belong to.
  const auto refused = std::make_exception_ptr(services::ServiceError("APPOINTMENT_FULL"));
  store->noteRejection(call, refused);
  store->noteRejection(call, refused);
  // A call of another area. It gets a new id too, so if it is left out that is because of its
  // function and not because q1 was already listed.
  call.fn = "register_dues_payment";
  call.id = "q2";
  store->noteRejection(call, refused);
  ASSERT_EQ(store->rejections().size(), 1u);
  EXPECT_EQ(store->rejections()[0].code, "APPOINTMENT_FULL");
  // A reset forgets the rejections together with the snapshot, so nothing is carried over to the
  // next session.
  store->reset();
  EXPECT_TRUE(store->rejections().empty());
  EXPECT_FALSE(store->data());
}

// Runs the action and returns the text of what it threw, or an empty string when it went through.
// Comparing with "" therefore asserts success. An exception outside std::exception would pass
// through and fail the test.
template <class Fn>
std::string refusal(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Follows one patient through three viewers. Without an active consent a viewer reads just their
// own notes; with one the team reads them all, while editing stays with the author.
TEST_F(ServicesStoreTest, NotesStayWithTheirAuthorUnlessAConsentIsActive) {
  // A colleague's note, synced earlier.
  db::LocalDb(databaseFn())
      .insert("gym_service_patient_notes", db::Row{{"id", "n-p2"},
                                                   {"gymId", kGym},
                                                   {"patientId", "pat1"},
                                                   {"authorId", "p2"},
                                                   {"body", "Colleague"},
                                                   {"createdAt", kNow - 1000}});
  loadAs("practitioner", "p1");  // p1 registered pat1
  // Adding also fills the patient's list, so no separate load is needed before it is read below.
  store->addPatientNote("pat1", "  Mine  ");
  // One note although the table has two: the colleague's stays hidden, as no consent is active
  // yet.
  ASSERT_EQ(store->patientNotes().at("pat1").size(), 1u);
  // A copy, not a reference: the list it comes from is rebuilt several times before the id is used
  // again.
  const auto mine = store->patientNotes().at("pat1")[0];
  EXPECT_EQ(mine.body, "Mine");
  EXPECT_EQ(mine.authorId, "p1");
  EXPECT_THAT(sync.marked, ElementsAre(Pair("gym_service_patient_notes", *mine.id)));
  // A note is a flagged row without a call, so the store asks for a background sync to get it
  // uploaded.
  EXPECT_EQ(sync.backgroundSyncs, 1);

  // The administrator neither registered nor treats pat1: reads, records the consent, cannot write.
  loadAs("admin", "admin");
  store->loadPatientNotes("pat1");
  // The list is present but empty, so at() does not throw: loaded with nothing to show is
  // different from not loaded.
  EXPECT_TRUE(store->patientNotes().at("pat1").empty());
  EXPECT_EQ(refusal([&] { store->addPatientNote("pat1", "x"); }), "NOT_ALLOWED");
  // Refused for its length before anything is written, as the count of 0 on the next check
  // confirms.
  EXPECT_EQ(refusal([&] { store->recordPatientConsent("pat1", std::string(201, 'r')); }),
            "services.validation.consentReferenceTooLong");
  EXPECT_EQ(count("gym_service_patient_consents"), 0);
  store->loadPatientConsents("pat1");
  store->recordPatientConsent("pat1", " Form 7 ");
  // Recording the consent refreshes the notes already loaded: the administrator goes from none to
  // both without loading them again.
  EXPECT_EQ(store->patientNotes().at("pat1").size(), 2u);
  // A patient has at most one active consent, so a second has to wait until the first is revoked.
  EXPECT_EQ(refusal([&] { store->recordPatientConsent("pat1", ""); }), "CONSENT_ALREADY_ACTIVE");
  EXPECT_EQ(rows("SELECT recorded_by, form_reference, pending_sync FROM gym_service_patient_consents")[0],
            (db::Row{{"recorded_by", "admin"}, {"form_reference", "Form 7"}, {"pending_sync", 1}}));

  loadAs("practitioner", "p1");
  // Changing the viewer calls for loading the consents and the notes again, because what may be
  // read depends on both.
  store->loadPatientConsents("pat1");
  store->loadPatientNotes("pat1");
  const auto& shared = store->patientNotes().at("pat1");
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[0].id, mine.id);  // newest first
  // Names are kept for the people who appear around the notes: authors and whoever recorded the
  // consent, even if they are not the viewer.
  EXPECT_EQ(store->noteProfileNames().at("p2"), "Pol");
  EXPECT_EQ(store->noteProfileNames().at("admin"), "Ada");
  // Only the author edits or deletes.
  EXPECT_EQ(refusal([&] { store->updatePatientNote("n-p2", "changed"); }), "NOT_ALLOWED");
  // The consent opens colleagues' notes for reading only; p1 sees n-p2 here and still may not
  // touch it.
  EXPECT_EQ(refusal([&] { store->deletePatientNote("n-p2"); }), "NOT_ALLOWED");
  EXPECT_EQ(refusal([&] { store->updatePatientNote(*mine.id, " "); }), "services.validation.noteRequired");
  store->updatePatientNote(*mine.id, " Edited ");
  EXPECT_EQ(cell("SELECT body FROM gym_service_patient_notes WHERE id = ?", {*mine.id}), "Edited");

  // p1 ends a consent that the administrator recorded: recording it does not give the sole right
  // to revoke it. The shared note drops out of the list in the same step.
  store->revokePatientConsent("pat1");
  EXPECT_EQ(store->patientNotes().at("pat1").size(), 1u);
  // The row stays as a record of who ended the consent and when; revoking does not delete it.
  EXPECT_EQ(rows("SELECT revoked_by, revoked_at IS NOT NULL AS revoked FROM gym_service_patient_consents")[0],
            (db::Row{{"revoked_by", "p1"}, {"revoked", 1}}));
  EXPECT_EQ(refusal([&] { store->revokePatientConsent("pat1"); }), "NO_ACTIVE_CONSENT");
  // The author can still delete after the consent has ended. The row is kept with deleted_at set,
  // so that the deletion can be synced.
  store->deletePatientNote(*mine.id);
  EXPECT_TRUE(store->patientNotes().at("pat1").empty());
  EXPECT_EQ(cell("SELECT deleted_at IS NOT NULL FROM gym_service_patient_notes WHERE id = ?", {*mine.id}), 1);

  // A practitioner who does not see the patient, and a reset.
  loadAs("practitioner", "p2");
  // p2 wrote a note about pat1, but neither registered nor treats the patient. Being the author is
  // not enough: the patient must be in the viewer's snapshot.
  EXPECT_EQ(refusal([&] { store->loadPatientNotes("pat1"); }), "PATIENT_NOT_FOUND");
  store->reset();
  EXPECT_TRUE(store->patientNotes().empty());
  EXPECT_TRUE(store->patientConsents().empty());
}

// Two conditions decide an edit: the patient must be an external one in the viewer's snapshot, and
// the values must be valid. A member's data belongs to the profile, so even an administrator may
// not change it here.
TEST_F(ServicesStoreTest, OnlyExternalPatientsAreEditedByAdministratorsOrTheirCreator) {
  loadAs("admin", "admin");
  // Booking a member registers them as a patient, in a row tied to the profile. That row is the
  // one the first case tries to edit.
  store->createAppointment({"s1", "p1", kTen, PatientRef{"member", "", "m1", "", "", {}, {}}, std::nullopt});
  const auto member = cell("SELECT id FROM gym_service_patients WHERE profile_id = 'm1'").get<std::string>();
  const auto byAdmin = store->createExternalPatient(external("Ana", "555-9"));
  // Padded on purpose, with a blank e-mail: the stored row shows the texts trimmed and the blank
  // turned into null.
  const PatientEdit edit{" Pat B ", " 555-0 ", std::string(" "), std::string(" front desk ")};
  struct Case {
    const char* role;
    const char* user;
    std::string patient;
    PatientEdit edit;
    const char* error;
  } const cases[] = {
      {"admin", "admin", member, edit, "NOT_ALLOWED"},
      {"practitioner", "p1", byAdmin, edit, "NOT_ALLOWED"},  // not in the practitioner's snapshot
      {"practitioner", "p1", "pat1", {"Pat", "1"}, "services.validation.phoneRange"},
      {"practitioner", "p1", "pat1", edit, ""},
      {"admin", "admin", byAdmin, edit, ""},
  };
  // The marks are cleared in each round, so their number tells what this one edit did.
  for (const auto& c : cases) {
    loadAs(c.role, c.user);
    sync.marked.clear();
    EXPECT_EQ(refusal([&] { store->updatePatient(c.patient, c.edit); }), c.error) << c.role << " " << c.patient;
    // An empty error text means success. Each successful edit marks one row, each refused one
    // marks none.
    EXPECT_EQ(sync.marked.size(), *c.error ? 0u : 1u) << c.role << " " << c.patient;
  }
  EXPECT_EQ(rows("SELECT full_name, phone, email, notes, pending_sync FROM gym_service_patients WHERE id = 'pat1'")[0],
            (db::Row{{"full_name", "Pat B"},
                     {"phone", "555-0"},
                     {"email", nullptr},
                     {"notes", "front desk"},
                     {"pending_sync", 1}}));

  sync.marked.clear();
  EXPECT_EQ(refusal([&] { store->setTimezone("Europe/Madrid"); }), "");
  EXPECT_THAT(sync.marked, ElementsAre(Pair("gyms", kGym)));
  // The snapshot carries the new zone at once; times worked out from it would otherwise stay in
  // the old one until the next load.
  EXPECT_EQ(store->data()->timezone, "Europe/Madrid");
  loadAs("practitioner", "p1");
  // Rome is a valid zone, so what stops this request is the role.
  EXPECT_EQ(refusal([&] { store->setTimezone("Europe/Rome"); }), "NOT_ALLOWED");
}

// The page shows that calls are waiting, and the store has to tell it when that changes: once for
// a queued call, not for a flagged row and not for a refusal.
TEST_F(ServicesStoreTest, AQueuedCallTellsThePageACallIsWaiting) {
  loadAs("admin", "admin");
  store->createExternalPatient(external("Eva", "555-2"));
  EXPECT_EQ(sync.statusRefreshes, 0);  // a flagged row is not a queued call
  store->createAppointment({"s1", "p1", kTen, existing("pat1"), std::nullopt});
  EXPECT_EQ(sync.statusRefreshes, 1);
  // A refusal queues nothing and says nothing.
  EXPECT_EQ(refusal([&] {
              // The same slot again, which is taken by the booking above.
              store->createAppointment({"s1", "p1", kTen, existing("pat1"), std::nullopt});
            }),
            "SLOT_TAKEN");
  EXPECT_EQ(sync.statusRefreshes, 1);
}

// The helpers are free functions over a snapshot. They are tested with awkward rows: a person with
// two roles, one without a name, a patient known only by profile, and a seat without its patient.
TEST_F(ServicesStoreTest, ReadHelpersNamePractitionersPatientsAndTheAgenda) {
  db::LocalDb local(databaseFn());
  // Ada is also a practitioner of the gym; Zoe is invited.
  local.insert("gym_memberships", db::Row{{"id", "ms-admin-p"},
                                          {"gymId", kGym},
                                          {"profileId", "admin"},
                                          {"role", "practitioner"},
                                          {"status", "active"}});
  // Has no full name, so the e-mail has to stand in for it in the list.
  local.insert("profiles", db::Row{{"id", "z"}, {"email", "zoe@x.test"}});
  local.insert(
      "gym_memberships",
      db::Row{{"id", "ms-z"}, {"gymId", kGym}, {"profileId", "z"}, {"role", "practitioner"}, {"status", "pending"}});
  // Carries no name of its own. The search below finds it as "Max", taken from the profile m1.
  local.insert("gym_service_patients",
               db::Row{{"id", "pat2"}, {"gymId", kGym}, {"profileId", "m1"}, {"createdBy", "admin"}});
  loadAs("admin", "admin");
  std::vector<std::string> names;
  // Ada holds two memberships and must appear once, with the administrator role. The invited
  // person is included and marked as pending.
  for (const auto& p : servicePractitioners(*store->data()))
    names.push_back(p.name + "/" + p.role + (p.pending ? "/pending" : ""));
  EXPECT_THAT(names,
              ElementsAre("Ada/admin", "Pia/practitioner", "Pol/practitioner", "zoe@x.test/practitioner/pending"));
  // Narrower than the list above: being on the staff is not enough, the practitioner must be
  // assigned to the service.
  const auto forMassage = practitionersForService(*store->data(), "s1");
  ASSERT_EQ(forMassage.size(), 1u);
  EXPECT_EQ(forMassage[0].id, "p1");

  // The expiry lies a day before kNow. Its two sessions stay unused, to show that they no longer
  // count.
  store->sellPack({"pat1", std::string("s1"), 2, 50, std::string("2024-03-19"), std::nullopt});  // expired yesterday
  store->sellPack({"pat1", std::nullopt, 3, 60, std::nullopt, std::nullopt});
  // Both packs were sold at the same reading of the fake clock. Giving them 100 and 200 fixes
  // their order, so that the expired one is the older.
  raw().execute("UPDATE gym_service_packs SET created_at = CASE WHEN expires_on IS NULL THEN 200 ELSE 100 END");
  // The line above went around the store, whose snapshot knows nothing of it until it is built
  // again.
  store->reload();
  // An empty query matches everybody, in name order. Case and outer spaces do not matter.
  struct Case {
    const char* query;
    std::vector<std::string> names;
  } const cases[] = {
      {"", {"Max", "Pat"}},
      {"  PAT 55 ", {"Pat"}},  // the name, a space and the first digits of the phone
      {"pat1@", {}},           // e-mail is not searched
      {"max", {"Max"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> found;
    for (const auto& e : searchPatients(*store->data(), kNow, c.query)) found.push_back(e.name);
    EXPECT_EQ(found, c.names) << c.query;
  }
  const auto pat = searchPatients(*store->data(), kNow, "pat").at(0);
  EXPECT_EQ(pat.kind, "external");
  ASSERT_EQ(pat.packs.size(), 2u);
  EXPECT_EQ(pat.packs[0].status, "expired");
  EXPECT_EQ(pat.packs[1].status, "active");
  EXPECT_TRUE(pat.packs[1].unpaid);
  // Counts the usable pack alone: 3, not 5 with the two expired sessions.
  EXPECT_EQ(pat.activeSessionsLeft, 3);

  // Agenda: the range, the practitioner, and a seat whose patient is gone.
  store->createAppointment({"s1", "p1", kTen, existing("pat1"), std::nullopt});
  store->createAppointment({"s1", "p1", kTen + 2 * 60 * kMinute, existing("pat2"), std::nullopt});
  // Leaves the seat pointing to a patient that no longer exists, as a partly synced mirror might.
  raw().execute("DELETE FROM gym_service_patients WHERE id = 'pat2'");
  store->reload();
  // Covers 10:00 to 13:00, which takes in the sessions at 10:00 and 12:00.
  const auto items = agendaItems(*store->data(), {kTen, kTen + 3 * 60 * kMinute, std::string("p1")});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].practitionerName, "Pia");
  EXPECT_EQ(items[0].attendees.at(0).patientName, "Pat");
  // The pack sold without a service covers s1 as well, so the seat could be paid from it. The
  // expired pack for s1 does not come into play.
  EXPECT_EQ(items[0].attendees.at(0).payment, "pack_available");
  EXPECT_EQ(items[0].seatsTaken, 1);
  // A missing patient gets a dash, and the session stays in the agenda.
  EXPECT_EQ(items[1].attendees.at(0).patientName, "—");
  // The range goes by start time, lower end included and upper end excluded. 10:00 is a
  // millisecond too early, even though that session lasts until 10:45, and 12:00 is exactly the
  // upper end.
  EXPECT_TRUE(agendaItems(*store->data(), {kTen + 1, kTen + 2 * 60 * kMinute, std::nullopt}).empty());
  EXPECT_TRUE(agendaItems(*store->data(), {kTen, kTen + 3 * 60 * kMinute, std::string("p2")}).empty());
}

// The view decides the wording and the permissions, so the page has no rules of its own. The same
// patient is read as administrator and then as the treating practitioner.
TEST_F(ServicesStoreTest, ThePatientsViewWordsPacksSessionsAndWhoMayDoWhat) {
  db::LocalDb local(databaseFn());
  loadAs("admin", "admin");
  store->sellPack({"pat1", std::string("s1"), 2, 50, std::string("2024-03-19"), std::nullopt});  // expired
  // Fourteen sessions of Pat, one a day from 9 days back: the twelve latest, newest first.
  for (int day = -9; day < 5; ++day)
    local.insert("gym_service_appointments", db::Row{{"id", "ap" + std::to_string(day + 10)},
                                                     {"gymId", kGym},
                                                     {"serviceId", "s1"},
                                                     {"practitionerId", "p1"},
                                                     {"startsAt", kNow + day * 86'400'000LL},
                                                     {"endsAt", kNow + day * 86'400'000LL + 45 * kMinute}});
  // One seat per session without a status, so the default applies and shows up as "Booked".
  for (int n = 1; n <= 14; ++n)
    local.insert("gym_service_attendees", db::Row{{"id", "se" + std::to_string(n)},
                                                  {"gymId", kGym},
                                                  {"appointmentId", "ap" + std::to_string(n)},
                                                  {"patientId", "pat1"}});
  // The sessions were inserted behind the store's back and enter the snapshot here.
  store->reload();

  const auto list = store->patientsView("");
  ASSERT_EQ(list["rows"].size(), 1u);
  EXPECT_EQ(list["rows"][0]["kindLabel"], "Not a member");
  EXPECT_EQ(list["rows"][0]["packs"][0]["text"], "2 of 2 left · Expired · Unpaid");
  EXPECT_EQ(list["rows"][0]["packs"][0]["tone"], "neutral");
  // Zero although two sessions are left: a pack past its date adds nothing to the value the column
  // is sorted by.
  EXPECT_EQ(list["rows"][0]["packsSort"], 0);
  EXPECT_EQ(store->patientsView("nobody")["rows"].size(), 0u);
  // Lets the page tell a search without hits from a gym without patients.
  EXPECT_TRUE(store->patientsView("nobody")["hasPatients"]);

  const auto detail = store->patientDetail("pat1");
  // Fourteen sessions, cut to twelve: newest first from ap14 down to ap3, with ap2 and ap1 left
  // out.
  ASSERT_EQ(detail["sessions"].size(), 12u);
  EXPECT_EQ(detail["sessions"][0]["appointmentId"], "ap14");
  EXPECT_EQ(detail["sessions"][11]["appointmentId"], "ap3");
  EXPECT_EQ(detail["sessions"][0]["timeLine"], "13:00–13:45 · Booked");  // 12:00 UTC in Rome
  EXPECT_EQ(detail["packs"][0]["statusText"], "Expired");
  EXPECT_EQ(detail["packs"][0]["paidText"], "Unpaid");
  // Expiry does not cancel the debt: the pack cannot be used any more but can still be paid.
  EXPECT_TRUE(detail["packs"][0]["canRegisterPayment"]);
  EXPECT_EQ(detail["packs"][0]["subject"], "Pack of 2 sessions: Pat");
  // The administrator edits, sells and manages the consent but writes no note: p1 treats Pat.
  EXPECT_TRUE(detail["canEdit"]);
  EXPECT_TRUE(detail["consent"]["mayManage"]);
  EXPECT_FALSE(detail["notes"]["mayWrite"]);
  EXPECT_TRUE(detail["notes"]["visible"]);

  store->loadPatientConsents("pat1");
  // The form reference is optional, so an empty one is accepted.
  store->recordPatientConsent("pat1", "");
  db::LocalDb(databaseFn())
      .insert(
          "gym_service_patient_notes",
          db::Row{{"id", "n-p2"}, {"gymId", kGym}, {"patientId", "pat1"}, {"authorId", "p2"}, {"body", "Colleague"}});
  loadAs("practitioner", "p1");
  store->loadPatientConsents("pat1");
  store->loadPatientNotes("pat1");
  const auto mine = store->patientDetail("pat1");
  // rfind with position 0 matches at the start only, so this checks the beginning of the line and
  // leaves the date open.
  EXPECT_EQ(mine["consent"]["recordedLine"].get<std::string>().rfind("Recorded by Ada on ", 0), 0u);
  EXPECT_TRUE(mine["notes"]["mayWrite"]);
  EXPECT_EQ(mine["notes"]["hint"], "Shared with the gym's team. You can edit only your own.");
  ASSERT_EQ(mine["notes"]["items"].size(), 1u);
  // The page offers editing on notes marked as own, so the shared one of a colleague must not be.
  EXPECT_FALSE(mine["notes"]["items"][0]["own"]);
  EXPECT_THAT(mine["notes"]["items"][0]["meta"].get<std::string>(), ::testing::EndsWith(" · By Pol"));
  // Selling and collecting are for administrators. p1 may treat Pat and write notes, yet gets
  // neither button.
  EXPECT_FALSE(mine["canSellPack"]);
  EXPECT_FALSE(mine["packs"][0]["canRegisterPayment"]);
  // An unknown id is answered with a flag rather than an exception, so a page opened on a vanished
  // patient can say so.
  EXPECT_FALSE(store->patientDetail("not-a-patient")["found"]);
}

// Queues calls where the application's port does, in the mirror's own
// database, so an operation rolled back takes its call with it.
class MirrorQueuePort : public gym::test::FakeSyncPort {
 public:
  // Keeps a reference to the local store, which therefore has to outlive the port.
  MirrorQueuePort(boost::asio::io_context& io, sync::SyncLocalStore& local) : FakeSyncPort(io), local_(local) {}
  // The fake goes first, so a simulated refusal throws before a row reaches sync_rpc_queue. After
  // that the call is written into the same database as the operation's own rows, and the id
  // returned is that of the queued row.
  std::string enqueueRpc(const std::string& fn, const Json& args) override {
    FakeSyncPort::enqueueRpc(fn, args);  // throws while failEnqueue holds
    return local_.enqueueRpc(fn, args);
  }

 private:
  sync::SyncLocalStore& local_;
};

// An operation that writes more than one thing locally, the write made to
// fail after its call was queued (a trigger's timing and table), and what its
// main path leaves: the queued call, and the check's row with "?" bound to the
// call's `argKey`.
struct MultiWrite {
  // Also becomes the suffix of the generated test's name, so it has to be unique and made of
  // letters, digits or underscores.
  const char* name;
  // Runs three times against the same mirror, twice failing and once succeeding, so it must not
  // depend on state that a failed run would change.
  std::function<void(ServicesStore&)> run;
  // Spliced into CREATE TRIGGER after BEFORE, as in "INSERT ON gym_service_attendees". It should
  // name a late write of the operation, so that there is earlier work to roll back.
  const char* failingWrite;
  const char* fn;
  // Names the argument whose value identifies the written row. Many ids are generated during the
  // run, so the check cannot know them beforehand.
  const char* argKey;
  const char* check;
  db::Row expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name; otherwise it
// would dump the bytes of the struct.
void PrintTo(const MultiWrite& c, std::ostream* os) { *os << c.name; }

// Besides the base mirror: a group class "ga" at 10:00 with Pat booked and
// Max's seat cancelled, an individual session "ia" at 12:00 with Max booked,
// and an unpaid pack of Pat's.
class ServicesMultiWriteTest : public ServicesStoreTest, public ::testing::WithParamInterface<MultiWrite> {
 protected:
  void SetUp() override {
    // Seeds the shared rows and builds a store on the plain fake port; that store is replaced
    // below.
    ServicesStoreTest::SetUp();
    // From here the order matters: the port refers to the local store and the new ServicesStore to
    // the port. The clock is read through a lambda, so advancing the fake clock takes effect here
    // too.
    local.emplace(databaseFn(), [this] { return clock.nowMs(); });
    port.emplace(io, *local);
    store = std::make_shared<ServicesStore>(StoreContext{databaseFn(), *port, i18n, clock}, nullptr);
    db::LocalDb seed(databaseFn());
    seed.insert("gym_services", db::Row{{"id", "sg"},
                                        {"gymId", kGym},
                                        {"name", "Pilates"},
                                        {"kind", "group"},
                                        {"durationMin", 60},
                                        {"price", 15},
                                        {"capacity", 3},
                                        {"currency", "EUR"}});
    seed.insert("gym_service_practitioners",
                db::Row{{"id", "as2"}, {"gymId", kGym}, {"serviceId", "sg"}, {"practitionerId", "p1"}});
    // Max as a patient, tied to profile m1. That link is why his payment carries a client_id while
    // Pat's has null.
    seed.insert("gym_service_patients",
                db::Row{{"id", "pat2"}, {"gymId", kGym}, {"profileId", "m1"}, {"createdBy", "admin"}});
    // The end is worked out from the start and the minutes, so the two cannot disagree.
    auto appointment = [&](const char* id, const char* service, std::int64_t start, int minutes, int capacity,
                           double price) {
      seed.insert("gym_service_appointments", db::Row{{"id", id},
                                                      {"gymId", kGym},
                                                      {"serviceId", service},
                                                      {"practitionerId", "p1"},
                                                      {"startsAt", start},
                                                      {"endsAt", start + minutes * kMinute},
                                                      {"capacity", capacity},
                                                      {"price", price},
                                                      {"currency", "EUR"},
                                                      {"status", "scheduled"}});
    };
    // The class runs 10:00-11:00 and the session below 12:00-12:45, both with p1. The booking case
    // asks for 16:00 and so meets neither.
    appointment("ga", "sg", kTen, 60, 3, 15);
    appointment("ia", "s1", kTen + 120 * kMinute, 45, 1, 40);
    auto seat = [&](const char* id, const char* appointmentId, const char* patient, const char* status) {
      db::Row r{
          {"id", id}, {"gymId", kGym}, {"appointmentId", appointmentId}, {"patientId", patient}, {"status", status}};
      // A cancelled seat also records when and by whom, which gives the revival case two columns
      // that it has to clear.
      if (std::string(status) == "cancelled") r["cancelledAt"] = kNow - 1000, r["cancelledBy"] = "admin";
      seed.insert("gym_service_attendees", r);
    };
    seat("seat-pat-ga", "ga", "pat1", "booked");
    seat("seat-max-ga", "ga", "pat2", "cancelled");
    seat("seat-max-ia", "ia", "pat2", "booked");
    // No sessions used and no payment recorded, so registering its payment is allowed.
    seed.insert("gym_service_packs", db::Row{{"id", "pack-pat"},
                                             {"gymId", kGym},
                                             {"patientId", "pat1"},
                                             {"serviceId", "s1"},
                                             {"sessionsTotal", 3},
                                             {"sessionsUsed", 0},
                                             {"price", 100},
                                             {"currency", "EUR"}});
  }

  // Every table these operations write, the queue of calls included.
  std::map<std::string, db::Rows> mirror() {
    std::map<std::string, db::Rows> out;
    // Whole rows in id order, so two readings are equal only if no column changed. The queue is
    // included because a rolled-back operation must take its call with it.
    for (const char* table : {"gym_service_patients", "gym_service_appointments", "gym_service_attendees",
                              "gym_service_packs", "gym_finances", "sync_rpc_queue"})
      out[table] = rows(std::string("SELECT * FROM ") + table + " ORDER BY id");
    return out;
  }

  // Optional because they can be built only in SetUp, once there is a database. Declared before
  // the port so that it is destroyed after it, as the port holds a reference to it.
  std::optional<sync::SyncLocalStore> local;
  std::optional<MirrorQueuePort> port;
};

// Runs one operation three times: refused by the queue, broken by a later write, and undisturbed.
// The first two must leave no difference in the mirror, which holds only if rows and call share
// one transaction.
TEST_P(ServicesMultiWriteTest, AFailureLeavesTheMirrorAsItWasAndTheMainPathWritesItAll) {
  const auto& c = GetParam();
  loadAs("admin", "admin");
  // Taken after the load and before the first attempt, and compared with after both failures.
  const auto before = mirror();

  port->failEnqueue = true;
  // The store passes the port's error on rather than swallowing it, so the caller learns that
  // nothing was done.
  EXPECT_EQ(refusal([&] { c.run(*store); }), "queue unavailable");
  port->failEnqueue = false;
  EXPECT_EQ(mirror(), before) << "the queue refused the call";

  // The call is queued, then the operation's last local write fails.
  raw().execute(std::string("CREATE TRIGGER failing_write BEFORE ") + c.failingWrite +
                " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  // A substring, because the database layer may add its own words around the trigger's message.
  EXPECT_THAT(refusal([&] { c.run(*store); }), ::testing::HasSubstr("disk I/O error"));
  // The harder case: by now the call had been queued and earlier rows written, and all of it has
  // to be gone.
  EXPECT_EQ(mirror(), before) << "a local write failed";
  // The page is notified after the transaction has gone through. Doing it at the moment of
  // queueing would announce a call that no longer exists.
  EXPECT_EQ(port->statusRefreshes, 0);  // the page is not told a call waits
  // Without this the undisturbed run would hit the same trigger.
  raw().execute("DROP TRIGGER failing_write");

  // Also shows that the two failures left the store usable and without half-finished state.
  c.run(*store);
  const auto queued = rows("SELECT fn, args FROM sync_rpc_queue");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["fn"], c.fn);
  // The arguments are stored as JSON text. The value picked here is the id that the check binds.
  const auto arg = Json::parse(queued[0]["args"].get<std::string>())[c.argKey];
  // Comparing with a list of one row also rules out duplicates.
  EXPECT_EQ(rows(c.check, {arg}), db::Rows{c.expected});
  EXPECT_EQ(port->statusRefreshes, 1);
}

// The amount is the price of the individual session that it pays for, 40.
const PaymentValues kPaid40{40, std::string("cat-services"), "2024-03-20"};
// The amount is the price of Pat's pack, 100. Both constants name their category, so the fallback
// to the default one plays no part here.
const PaymentValues kPaid100{100, std::string("cat-services"), "2024-03-20"};

// One entry per operation that writes several things. The trigger sits on the last table the
// operation touches where there are several, so the rows before it are already written when it
// fires. The final lambda turns the case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Operations, ServicesMultiWriteTest,
    ::testing::Values(
        MultiWrite{"BookAnExternalPatient",
                   [](ServicesStore& s) {
                     // Starts six hours after kTen, at 16:00, when p1 has nothing booked, so the
                     // failures come from the queue and the trigger and not from the slot.
                     s.createAppointment({"s1", "p1", kTen + 360 * kMinute, external("Eva", "555-1"), std::nullopt});
                   },
                   "INSERT ON gym_service_attendees",  // after the patient and the appointment
                   "create_service_appointment",
                   "p_appointment_id",
                   "SELECT a.status, p.full_name, p.pending_sync FROM gym_service_appointments a "
                   "JOIN gym_service_attendees s ON s.appointment_id = a.id "
                   "JOIN gym_service_patients p ON p.id = s.patient_id WHERE a.id = ?",
                   {{"status", "scheduled"}, {"full_name", "Eva"}, {"pending_sync", 1}}},
        MultiWrite{"AddANewPatientToAClass",
                   [](ServicesStore& s) { s.addAttendee("ga", external("Eva", "555-1")); },
                   "INSERT ON gym_service_attendees",  // after the patient
                   "add_service_attendee",
                   "p_attendee_id",
                   "SELECT s.appointment_id, s.status, p.full_name FROM gym_service_attendees s "
                   "JOIN gym_service_patients p ON p.id = s.patient_id WHERE s.id = ?",
                   {{"appointment_id", "ga"}, {"status", "booked"}, {"full_name", "Eva"}}},
        MultiWrite{"ReviveACancelledSeat",
                   [](ServicesStore& s) { s.addAttendee("ga", existing("pat2")); },
                   "UPDATE ON gym_service_attendees",
                   "add_service_attendee",
                   "p_attendee_id",
                   "SELECT id, status, cancelled_at, cancelled_by, booked_by, (SELECT count(*) FROM "
                   "gym_service_attendees WHERE appointment_id = 'ga' AND patient_id = 'pat2') AS seats "
                   "FROM gym_service_attendees WHERE id = ?",
                   {{"id", "seat-max-ga"},
                    {"status", "booked"},
                    {"cancelled_at", nullptr},
                    {"cancelled_by", nullptr},
                    {"booked_by", "admin"},
                    {"seats", 1}}},
        MultiWrite{"CancelTheOnlySeatOfASession",
                   [](ServicesStore& s) { s.cancelAttendance("seat-max-ia"); },
                   "UPDATE ON gym_service_appointments",  // after the seat
                   "cancel_service_attendance",
                   "p_attendee_id",
                   "SELECT s.status AS seat, a.status AS appointment, s.cancelled_by FROM gym_service_attendees s "
                   "JOIN gym_service_appointments a ON a.id = s.appointment_id WHERE s.id = ?",
                   {{"seat", "cancelled"}, {"appointment", "cancelled"}, {"cancelled_by", "admin"}}},
        MultiWrite{"RegisterASessionPayment",
                   [](ServicesStore& s) { s.registerSessionPayment("seat-max-ia", kPaid40); },
                   "UPDATE ON gym_service_attendees",  // after the ledger row
                   "register_service_payment",
                   "p_idempotency_key",
                   "SELECT f.amount, f.currency, f.category_id, f.client_id, f.source, f.transaction_date, "
                   "s.paid_at IS NOT NULL AS paid FROM gym_finances f "
                   "JOIN gym_service_attendees s ON s.finance_id = f.id WHERE f.id = ?",
                   {{"amount", 40.0},
                    {"currency", "EUR"},
                    {"category_id", "cat-services"},
                    {"client_id", "m1"},
                    {"source", "services"},
                    {"transaction_date", "2024-03-20"},
                    {"paid", 1}}},
        MultiWrite{"RegisterAPackPayment",
                   [](ServicesStore& s) { s.registerPackPayment("pack-pat", kPaid100); },
                   "UPDATE ON gym_service_packs",  // after the ledger row
                   "register_service_payment",
                   "p_idempotency_key",
                   "SELECT f.amount, f.client_id, p.id AS pack, p.paid_at IS NOT NULL AS paid FROM gym_finances f "
                   "JOIN gym_service_packs p ON p.finance_id = f.id WHERE f.id = ?",
                   {{"amount", 100.0}, {"client_id", nullptr}, {"pack", "pack-pat"}, {"paid", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gym::stores::test
