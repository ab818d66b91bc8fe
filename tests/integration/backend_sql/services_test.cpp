// The clinical-services procedures the desk replays from its offline queue: each
// refusal with its code, the gym's zone across a daylight-saving change, the
// practitioner's limits, replays that record nothing twice, and other gyms kept out.

#include <gmock/gmock.h>

#include <thread>

#include "pg_fixture.hpp"

namespace gym::test {
namespace {

// Mondays around the European spring change of 2030 (31 March): 25 March is on
// winter time (UTC+1), 1 April on summer time (UTC+2).
constexpr const char* kWinterMonday = "2030-03-25";
// A local hour falls one UTC hour earlier here than on kWinterMonday: 09:00 in Rome is 08:00Z on
// 25 March and 07:00Z on 1 April.
constexpr const char* kSummerMonday = "2030-04-01";

// Gym a_ is the one acted on and gym b_ supplies the outsiders. The helpers below return the raw
// PgResult where a refusal may be expected, so that a test can compare its sqlstate and message,
// and a plain string where a value is needed.
class ServicesTest : public TwoGymsTest {
 protected:
  void SetUp() override {
    TwoGymsTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so control
    // still arrives here. Without this check the update would run with no seeded gyms.
    if (IsSkipped() || HasFatalFailure()) return;
    // The UTC times in the tests are worked out for Rome, so both gyms need this zone before
    // anything is booked.
    su("update public.gyms set timezone = 'Europe/Rome' where id in ($1, $2)", {a_.id, b_.id});
  }
  // The caller picks the id before the call. That lets a test look for the row after a refusal, or
  // send the same id again as a replay.
  std::string newId() { return must("select gen_random_uuid()"); }

  // Books as the given user. An absent patient or seat is sent as SQL null, which makes an
  // appointment with nobody in it; a patient goes together with a seat id.
  PgResult book(const std::string& user, const std::string& appt, const std::string& startsAt,
                const std::optional<std::string>& patient = std::nullopt,
                const std::optional<std::string>& seat = std::nullopt, std::string service = {},
                std::string practitioner = {}) {
    // A default argument cannot read the member a_, so an empty string stands for gym a_'s own
    // service and practitioner.
    if (service.empty()) service = a_["gym_services"];
    if (practitioner.empty()) practitioner = a_.pract;
    return as(user,
              "select public.create_service_appointment($1::uuid, $2::uuid, $3::uuid, $4::timestamptz, $5::uuid, "
              "$6::uuid, null)",
              {appt, service, practitioner, startsAt, patient, seat});
  }
  // An appointment of pract with patient p1 on a winter Monday at 10:00 Rome time.
  std::pair<std::string, std::string> booked(const std::string& at = std::string(kWinterMonday) + "T09:00:00Z") {
    // Both ids are returned, the appointment first and the seat second, because some procedures
    // take one and some the other. The default 09:00Z is 10:00 in Rome on the winter Monday;
    // another time must not overlap a booking already made in the same test.
    const auto appt = newId(), seat = newId();
    auto r = book(a_.admin, appt, at, a_["gym_service_patients"], seat);
    // A non-fatal check, since gtest's ASSERT macros return void and cannot be used in a function
    // that returns a pair.
    EXPECT_TRUE(r.ok()) << r;
    return {appt, seat};
  }
  PgResult call(const std::string& user, const std::string& sql, const Params& params) { return as(user, sql, params); }
  // The key becomes the id of the gym_finances row, which is how tests look for what a payment
  // recorded. A payment names a seat or a pack, not both. Without a category, null is sent and the
  // procedure falls back on the gym's services category.
  PgResult pay(const std::string& user, const std::string& key, const std::optional<std::string>& seat,
               const std::optional<std::string>& pack, const std::string& amount, const std::string& paidOn,
               const std::optional<std::string>& category = std::nullopt) {
    // The SQL takes the category fifth and the date sixth, the reverse of this helper's
    // parameters, so the order of the list below matters.
    return as(user,
              "select public.register_service_payment($1::uuid, $2::uuid, $3::uuid, $4::numeric, $5::uuid, $6::date)",
              {key, seat, pack, amount, category, paidOn});
  }
  // Values arrive as text: a count compares with "1" and an SQL boolean with "t".
  std::string count(const std::string& sql, const Params& params = {}) { return must(sql, params); }
};

// Accepted cases leave their appointments behind for the cases after them, so their hours must
// stay apart: 09:00-10:00 and 16:00-17:00 local on each of the two Mondays. A new accepted case
// has to keep clear of those, or it would be refused for the overlap instead.
TEST_F(ServicesTest, BookingsAreJudgedInTheGymsZoneAcrossADaylightSavingChange) {
  // Window: Mondays 09:00-17:00 in Rome; the service lasts 60 minutes.
  struct Case {
    // An empty state means that the booking must succeed. For a refusal, take 14:30Z on the summer
    // Monday: it is 16:30 in Rome, and 60 minutes later it is 17:30, past the window's end. With a
    // fixed winter offset it would read as 15:30-16:30 and pass. The Tuesday and the past Monday
    // both start at 10:00 local, inside the hours, so the weekday and the year are what refuse
    // them.
    const char* name;
    std::string startsAt, state, message;
  } const cases[] = {
      {"winter 09:00 local opens the window", std::string(kWinterMonday) + "T08:00:00Z", "", ""},
      {"winter 08:00 local is before it", std::string(kWinterMonday) + "T07:00:00Z", "P0001", "OUTSIDE_AVAILABILITY"},
      {"winter 16:00-17:00 local touches its end", std::string(kWinterMonday) + "T15:00:00Z", "", ""},
      {"summer 09:00 local is 07:00 UTC", std::string(kSummerMonday) + "T07:00:00Z", "", ""},
      {"summer 16:30 local runs past 17:00", std::string(kSummerMonday) + "T14:30:00Z", "P0001",
       "OUTSIDE_AVAILABILITY"},
      {"summer 16:00 local ends on the window's end", std::string(kSummerMonday) + "T14:00:00Z", "", ""},
      {"Tuesday has no window", "2030-04-02T08:00:00Z", "P0001", "OUTSIDE_AVAILABILITY"},
      {"a Monday in the past, inside the window", "2020-03-30T08:00:00Z", "P0001", "SLOT_IN_PAST"},
  };
  for (const auto& c : cases) {
    // A fresh id for each case ties the count below to this case's own row, whatever earlier cases
    // have stored.
    const auto appt = newId();
    auto r = book(a_.admin, appt, c.startsAt);
    EXPECT_EQ(r.sqlstate, c.state) << c.name << " " << r;
    // The message is compared for refusals alone; for an accepted booking the empty sqlstate and
    // the stored row are the proof.
    if (!c.state.empty()) EXPECT_EQ(r.message, c.message) << c.name;
    // A refusal has to leave no row, and an accepted booking exactly one under the id that the
    // caller chose.
    EXPECT_EQ(count("select count(*) from public.gym_service_appointments where id = $1", {appt}),
              c.state.empty() ? "1" : "0")
        << c.name;
  }
}

// 23514 is PostgreSQL's code for a failed check constraint, so the limit holds for direct writes
// to the table and not just inside a procedure.
TEST_F(ServicesTest, AServiceDescriptionHoldsAtMost2000Characters) {
  // Counted in characters: 2000 two-byte letters fit, 2001 plain ones do not, on insert and on update.
  struct Case {
    // The accented letter takes two bytes in UTF-8, so 2000 of them make 4000 bytes. A limit
    // counted in bytes would refuse the first case.
    const char* name;
    std::string sql;
    std::string state;
  } const cases[] = {
      {"insert 2000 characters",
       "insert into public.gym_services (gym_id, name, duration_min, description) "
       "values ($1, 'Reiki', 30, repeat('\u00e9', 2000))",
       ""},
      {"insert 2001 characters",
       "insert into public.gym_services (gym_id, name, duration_min, description) "
       "values ($1, 'Reiki', 30, repeat('d', 2001))",
       "23514"},
      {"update to 2001 characters", "update public.gym_services set description = repeat('d', 2001) where gym_id = $1",
       "23514"},
      {"insert without a description",
       "insert into public.gym_services (gym_id, name, duration_min) values ($1, 'Reiki', 30)", ""},
  };
  // Each statement uses the gym's id as its single parameter and runs as the gym's admin, so a
  // refusal comes from the length and not from missing rights.
  for (const auto& c : cases) {
    auto r = as(a_.admin, c.sql, {a_.id});
    EXPECT_EQ(r.sqlstate, c.state) << c.name << " " << r;
  }
  // The refused update aimed at the gym's whole list of services; as one statement it fails as a
  // whole and leaves no description over the limit.
  EXPECT_EQ(count("select count(*) from public.gym_services where char_length(description) > 2000"), "0");
}

// Each case departs from a request that could be booked in one respect, so the code it gets can be
// traced to that respect.
TEST_F(ServicesTest, CreateAppointmentRefusals) {
  // The retired service is added here, as the seeded one has to stay bookable for the other cases.
  const auto inactive = must(
      "insert into public.gym_services (gym_id, name, duration_min, active) values ($1, 'Old', 30, false) "
      "returning id",
      {a_.id});
  // The practitioner is assigned to the retired service as well; otherwise the case could be
  // refused with PRACTITIONER_NOT_ASSIGNED instead of SERVICE_INACTIVE.
  su("insert into public.gym_service_practitioners (gym_id, service_id, practitioner_id) values ($1, $2, $3)",
     {a_.id, inactive, a_.pract});
  // 8 April 2030 is a Monday too. The case at 08:00Z is 10:00 in Rome, within the weekly window,
  // which leaves the time off as the reason for refusal.
  su("insert into public.gym_practitioner_time_off (gym_id, practitioner_id, starts_at, ends_at) "
     "values ($1, $2, '2030-04-08T00:00:00Z', '2030-04-09T00:00:00Z')",
     {a_.id, a_.pract});
  // This booking is what the overlap case runs into: 09:30Z is 10:30-11:30 in Rome, which shares
  // half an hour with it.
  booked(std::string(kWinterMonday) + "T09:00:00Z");  // 10:00-11:00 Rome

  // 13:00 in Rome, inside the window and clear of the 10:00-11:00 booking, so the cases that use
  // it do not fail on the time.
  const std::string at = std::string(kWinterMonday) + "T12:00:00Z";
  struct Case {
    // The patient of another gym is answered as not found, in the same way as an unknown id, while
    // a patient of this gym outside the practitioner's care is answered as not allowed.
    const char* name;
    std::string user, startsAt, service, practitioner;
    std::optional<std::string> patient;
    std::string state, message;
  } const cases[] = {
      {"unknown service", a_.admin, at, newId(), a_.pract, {}, "P0002", "SERVICE_NOT_FOUND"},
      {"retired service", a_.admin, at, inactive, a_.pract, {}, "P0001", "SERVICE_INACTIVE"},
      {"practitioner books for a colleague", a_.pract2, at, a_["gym_services"], a_.pract, {}, "42501", "NOT_ALLOWED"},
      {"member of the gym", a_.client, at, a_["gym_services"], a_.pract, {}, "42501", "NOT_ALLOWED"},
      {"owner of another gym", b_.owner, at, a_["gym_services"], a_.pract, {}, "42501", "NOT_ALLOWED"},
      {"practitioner not assigned",
       a_.admin,
       at,
       a_["gym_services"],
       a_.pract2,
       {},
       "P0001",
       "PRACTITIONER_NOT_ASSIGNED"},
      {"time off",
       a_.admin,
       "2030-04-08T08:00:00Z",
       a_["gym_services"],
       a_.pract,
       {},
       "P0001",
       "PRACTITIONER_TIME_OFF"},
      {"overlapping booking",
       a_.admin,
       std::string(kWinterMonday) + "T09:30:00Z",
       a_["gym_services"],
       a_.pract,
       {},
       "P0001",
       "SLOT_TAKEN"},
      {"another gym's patient", a_.admin, at, a_["gym_services"], a_.pract, b_["gym_service_patients"], "P0002",
       "PATIENT_NOT_FOUND"},
      {"practitioner books a patient not in their care", a_.pract, at, a_["gym_services"], a_.pract,
       a_["patient_other"], "42501", "NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    const auto appt = newId();
    // A seat id is sent only along with a patient; the other cases ask for an empty appointment.
    std::optional<std::string> seat;
    if (c.patient) seat = newId();
    auto r = book(c.user, appt, c.startsAt, c.patient, seat, c.service, c.practitioner);
    EXPECT_EQ(r.sqlstate, c.state) << c.name << " " << r;
    EXPECT_EQ(r.message, c.message) << c.name;
    // The refusal must come before anything is stored: the appointment may not remain when the
    // patient is what was refused.
    EXPECT_EQ(count("select count(*) from public.gym_service_appointments where id = $1", {appt}), "0") << c.name;
  }
  // Touching ends are allowed: 11:00-12:00 right after 10:00-11:00.
  EXPECT_TRUE(book(a_.pract, newId(), std::string(kWinterMonday) + "T10:00:00Z").ok());
}

// The appointments below are put into different states first, and both tables then name their ids.
// The order of this preparation matters, because a mark, a cancellation or a payment changes what
// the later calls on that seat answer.
TEST_F(ServicesTest, RefusalsOfTheSeatAttendancePackAndPaymentCalls) {
  // Collection is switched on so that the practitioner's refusals in the payment table come from
  // the amount, the date, the target or the colleague, and not from the gym's setting. It is
  // switched off again near the end.
  su("update public.gyms set practitioners_can_collect_payments = true where id = $1", {a_.id});
  // This seat stays booked and unpaid until after both tables. The five bookings start at 10:00,
  // 12:00, 14:00, 15:00 and 16:00 in Rome; each lasts an hour, none overlap, and the last ends
  // exactly when the window closes.
  const auto [appt, seat] = booked();
  const auto [cancelledAppt, cancelledSeat] = booked(std::string(kWinterMonday) + "T11:00:00Z");
  // Cancelling the appointment cancels its seat too, which is why marking that seat is later
  // refused with ATTENDANCE_CANCELLED.
  ASSERT_TRUE(call(a_.admin, "select public.cancel_service_appointment($1::uuid)", {cancelledAppt}).ok());
  const auto [markedAppt, markedSeat] = booked(std::string(kWinterMonday) + "T13:00:00Z");
  // An absence counts as a mark as much as a presence does: neither this seat nor its appointment
  // can be cancelled afterwards.
  ASSERT_TRUE(call(a_.pract, "select public.mark_service_attendance($1::uuid, 'no_show')", {markedSeat}).ok());
  const auto [paidAppt, paidSeat] = booked(std::string(kWinterMonday) + "T14:00:00Z");
  ASSERT_TRUE(pay(a_.admin, newId(), paidSeat, std::nullopt, "40", "2030-03-25").ok());
  const auto [packAppt, packSeat] = booked(std::string(kWinterMonday) + "T15:00:00Z");
  // Marking the patient as attended is what makes the seat draw on a pack; no pack is named in the
  // call.
  ASSERT_TRUE(call(a_.pract, "select public.mark_service_attendance($1::uuid, 'attended')", {packSeat}).ok());
  // Checked before going on, because the COVERED_BY_PACK case means something only if the mark
  // really tied a pack to the seat.
  ASSERT_EQ(count("select pack_id is not null from public.gym_service_attendees where id = $1", {packSeat}), "t");
  const auto paidPack = a_["gym_service_packs"];
  // The seeded pack is paid once here, so that the table can try to pay it a second time.
  ASSERT_TRUE(pay(a_.admin, newId(), std::nullopt, paidPack, "100", "2030-03-25").ok());
  // The payment limits are tested around the date in Rome. At 23:30 UTC in winter Rome is already
  // on the next day, so a UTC date would move both the "8 days back" and the "tomorrow" case by
  // one.
  const auto today = must("select (now() at time zone 'Europe/Rome')::date");
  // A different patient from the one booked() seats, so that adding them to the full appointment
  // is refused for lack of room and not for a repeated patient.
  const auto p2 = a_["patient_other"];

  struct Case {
    // The procedures take different arguments, so each row carries its own SQL and parameters.
    // Missing rows answer P0002, rights 42501, and states that do not permit the call P0001.
    const char* name;
    std::string user, sql;
    Params params;
    std::string state, message;
  } const cases[] = {
      {"add to a missing appointment",
       a_.admin,
       "select public.add_service_attendee($1::uuid, $2::uuid, $3::uuid)",
       {newId(), newId(), p2},
       "P0002",
       "APPOINTMENT_NOT_FOUND"},
      {"add to a full individual appointment",
       a_.admin,
       "select public.add_service_attendee($1::uuid, $2::uuid, $3::uuid)",
       {newId(), appt, p2},
       "P0001",
       "APPOINTMENT_FULL"},
      {"add to a cancelled appointment",
       a_.admin,
       "select public.add_service_attendee($1::uuid, $2::uuid, $3::uuid)",
       {newId(), cancelledAppt, p2},
       "P0001",
       "APPOINTMENT_NOT_SCHEDULED"},
      {"a colleague adds to pract's appointment",
       a_.pract2,
       "select public.add_service_attendee($1::uuid, $2::uuid, $3::uuid)",
       {newId(), appt, p2},
       "42501",
       "NOT_ALLOWED"},
      {"cancel a missing seat",
       a_.admin,
       "select public.cancel_service_attendance($1::uuid)",
       {newId()},
       "P0002",
       "ATTENDEE_NOT_FOUND"},
      {"cancel a marked seat",
       a_.admin,
       "select public.cancel_service_attendance($1::uuid)",
       {markedSeat},
       "P0001",
       "ATTENDANCE_ALREADY_MARKED"},
      {"cancel an appointment with a mark",
       a_.admin,
       "select public.cancel_service_appointment($1::uuid)",
       {markedAppt},
       "P0001",
       "ATTENDANCE_ALREADY_MARKED"},
      {"cancel a missing appointment",
       a_.admin,
       "select public.cancel_service_appointment($1::uuid)",
       {newId()},
       "P0002",
       "APPOINTMENT_NOT_FOUND"},
      {"mark a cancelled seat",
       a_.pract,
       "select public.mark_service_attendance($1::uuid, 'attended')",
       {cancelledSeat},
       "P0001",
       "ATTENDANCE_CANCELLED"},
      {"a colleague marks",
       a_.pract2,
       "select public.mark_service_attendance($1::uuid, 'attended')",
       {seat},
       "42501",
       "NOT_ALLOWED"},
      {"a colleague cancels a seat",
       a_.pract2,
       "select public.cancel_service_attendance($1::uuid)",
       {seat},
       "42501",
       "NOT_ALLOWED"},
      {"a colleague cancels the appointment",
       a_.pract2,
       "select public.cancel_service_appointment($1::uuid)",
       {appt},
       "42501",
       "NOT_ALLOWED"},
      {"a member cancels a seat",
       a_.client,
       "select public.cancel_service_attendance($1::uuid)",
       {seat},
       "42501",
       "NOT_ALLOWED"},
      {"a practitioner sells a pack",
       a_.pract,
       "select public.sell_service_pack($1::uuid, $2::uuid, null, 5, 100, null)",
       {newId(), a_["gym_service_patients"]},
       "42501",
       "NOT_ALLOWED"},
      {"a pack for another gym's service",
       a_.admin,
       "select public.sell_service_pack($1::uuid, $2::uuid, $3::uuid, 5, 100, null)",
       {newId(), a_["gym_service_patients"], b_["gym_services"]},
       "P0002",
       "SERVICE_NOT_FOUND"},
      {"a pack for a missing patient",
       a_.admin,
       "select public.sell_service_pack($1::uuid, $2::uuid, null, 5, 100, null)",
       {newId(), newId()},
       "P0002",
       "PATIENT_NOT_FOUND"},
  };
  // The cases share their seats and run in order. As each one is refused, it changes nothing for
  // the next: the same booked seat serves four refusals here and is still payable further down.
  for (const auto& c : cases) {
    auto r = call(c.user, c.sql, c.params);
    EXPECT_EQ(r.sqlstate, c.state) << c.name << " " << r;
    EXPECT_EQ(r.message, c.message) << c.name;
  }

  struct PayCase {
    // Empty braces mean that no seat or no pack is named. The last row names both and gets 22023,
    // the standard code for an invalid parameter value. The dates frame the practitioner's limit:
    // 8 days back is refused here, while 7 days back is accepted after the loop.
    const char* name;
    std::string user;
    std::optional<std::string> seat, pack;
    std::string amount, paidOn, state, message;
  } const payCases[] = {
      {"seat already paid", a_.admin, paidSeat, {}, "40", today, "P0001", "ALREADY_PAID"},
      {"seat covered by a pack", a_.admin, packSeat, {}, "40", today, "P0001", "COVERED_BY_PACK"},
      {"cancelled seat", a_.admin, cancelledSeat, {}, "40", today, "P0001", "APPOINTMENT_NOT_SCHEDULED"},
      {"pack already paid", a_.admin, {}, paidPack, "100", today, "P0001", "ALREADY_PAID"},
      {"missing pack", a_.admin, {}, newId(), "100", today, "P0002", "PACK_NOT_FOUND"},
      {"missing seat", a_.admin, newId(), {}, "40", today, "P0002", "ATTENDEE_NOT_FOUND"},
      {"practitioner takes another amount", a_.pract, seat, {}, "35", today, "42501", "NOT_ALLOWED"},
      {"practitioner dates 8 days back",
       a_.pract,
       seat,
       {},
       "40",
       must("select ($1::date - 8)::text", {today}),
       "42501",
       "NOT_ALLOWED"},
      {"practitioner dates tomorrow",
       a_.pract,
       seat,
       {},
       "40",
       must("select ($1::date + 1)::text", {today}),
       "42501",
       "NOT_ALLOWED"},
      {"practitioner collects for a pack", a_.pract, {}, a_["pack_other"], "40", today, "42501", "NOT_ALLOWED"},
      {"a colleague collects", a_.pract2, seat, {}, "40", today, "42501", "NOT_ALLOWED"},
      {"owner of another gym", b_.owner, seat, {}, "40", today, "42501", "NOT_ALLOWED"},
      {"both targets", a_.admin, seat, paidPack, "40", today, "22023", "invalid_argument"},
  };
  for (const auto& c : payCases) {
    // The key would be the id of the finance row, so a new one for each case lets the count below
    // show that this refusal recorded no money.
    const auto key = newId();
    auto r = pay(c.user, key, c.seat, c.pack, c.amount, c.paidOn);
    EXPECT_EQ(r.sqlstate, c.state) << c.name << " " << r;
    EXPECT_EQ(r.message, c.message) << c.name;
    EXPECT_EQ(count("select count(*) from public.gym_finances where id = $1", {key}), "0") << c.name;
  }

  // Inside the rules a practitioner collects, on the gym's services category.
  ASSERT_TRUE(pay(a_.pract, newId(), seat, std::nullopt, "40", must("select ($1::date - 7)::text", {today})).ok());
  // Practitioners may not collect when the gym does not allow it.
  su("update public.gyms set practitioners_can_collect_payments = false where id = $1", {a_.id});
  // The first seat has just been paid and would now answer ALREADY_PAID. A new one is needed, on
  // the other Monday at 10:00 Rome time, where nothing is booked yet.
  const auto [other, otherSeat] = booked(std::string(kSummerMonday) + "T08:00:00Z");
  // Amount and date are within the practitioner's rules, which leaves the gym's setting as the
  // cause. The refusal records nothing, so the seat can be used once more below.
  EXPECT_EQ(pay(a_.pract, newId(), otherSeat, std::nullopt, "40", today).message, "NOT_ALLOWED");
  // Without a default services category nothing can be booked on it.
  su("update public.finance_categories set archived = true where gym_id = $1 and name = 'services'", {a_.id});
  // The admin is free of the practitioner's limits and names no category, so the call gets as far
  // as looking up the default one, archived just above.
  EXPECT_EQ(pay(a_.admin, newId(), otherSeat, std::nullopt, "40", today).message, "SERVICES_CATEGORY_MISSING");
}

// Every procedure is called twice with the same ids. The second call must succeed, return the same
// text as the first and leave the gym's rows as they were.
TEST_F(ServicesTest, ReplayingEachCallWithTheSameIdsRecordsNothingTwice) {
  const auto patient = a_["gym_service_patients"];
  // The ids are fixed before the steps are built. The lambdas capture them by reference, so both
  // runs of a step send identical values; an id made inside a lambda would turn the replay into a
  // new request.
  const auto appt = newId(), seat = newId(), pack = newId(), key = newId(), key2 = newId();
  const std::string at = std::string(kSummerMonday) + "T08:00:00Z";
  // A group service with room for 4, because an individual appointment is full with one patient
  // and could not take an added one. Its price of 15 is the amount paid for the group seat below.
  const auto group = must(
      "insert into public.gym_services (gym_id, name, kind, duration_min, price, capacity) "
      "values ($1, 'Pilates', 'group', 60, 15, 4) returning id",
      {a_.id});
  // The practitioner has to be assigned to the new service, or booking it is refused.
  su("insert into public.gym_service_practitioners (gym_id, service_id, practitioner_id) values ($1, $2, $3)",
     {a_.id, group, a_.pract});
  const auto groupAppt = newId(), groupSeat = newId();
  // 13:00-14:00 in Rome, clear of the individual appointment at 10:00-11:00 with the same
  // practitioner.
  const std::string groupAt = std::string(kSummerMonday) + "T11:00:00Z";

  struct Step {
    const char* name;
    std::function<PgResult()> run;
  };
  // The order is part of the test: a seat must exist before it is marked or paid, the pack before
  // it is paid, and the group seat is cancelled last but one, before its appointment.
  const std::vector<Step> steps = {
      {"create", [&] { return book(a_.pract, appt, at, patient, seat); }},
      {"create group", [&] { return book(a_.admin, groupAppt, groupAt, std::nullopt, std::nullopt, group); }},
      {"add",
       [&] {
         return call(a_.admin, "select public.add_service_attendee($1::uuid, $2::uuid, $3::uuid)",
                     {groupSeat, groupAppt, a_["patient_other"]});
       }},
      {"sell",
       [&] {
         // The null service makes this pack valid for any service; it holds 3 sessions for 90, the
         // amount paid for it later.
         return call(a_.admin, "select public.sell_service_pack($1::uuid, $2::uuid, null, 3, 90, null)",
                     {pack, patient});
       }},
      {"mark", [&] { return call(a_.pract, "select public.mark_service_attendance($1::uuid, 'attended')", {seat}); }},
      {"pay pack", [&] { return pay(a_.admin, key, std::nullopt, pack, "90", "2030-03-01"); }},
      {"pay seat", [&] { return pay(a_.admin, key2, groupSeat, std::nullopt, "15", "2030-03-01"); }},
      {"cancel seat", [&] { return call(a_.admin, "select public.cancel_service_attendance($1::uuid)", {groupSeat}); }},
      {"cancel appointment",
       [&] { return call(a_.admin, "select public.cancel_service_appointment($1::uuid)", {groupAppt}); }},
  };
  // Joins seven figures for the gym into one text, so that a single comparison notices any change.
  // Statuses are listed by id to keep their order stable. In SQL a null part makes the whole text
  // null, and string_agg and sum are null over no rows; the seat from the first step and the
  // seeded pack prevent that.
  const std::string state =
      "select (select count(*) from public.gym_service_appointments where gym_id = $1) || '/' || "
      "(select count(*) from public.gym_service_attendees where gym_id = $1) || '/' || "
      "(select string_agg(status, ',' order by id) from public.gym_service_attendees where gym_id = $1) || '/' || "
      "(select count(*) from public.gym_service_packs where gym_id = $1) || '/' || "
      "(select sum(sessions_used) from public.gym_service_packs where gym_id = $1) || '/' || "
      "(select count(*) from public.gym_finances where gym_id = $1) || '/' || "
      "(select count(*) from public.gym_service_payments where gym_id = $1)";
  for (const auto& s : steps) {
    auto first = s.run();
    // Fatal, since later steps work on what this one created.
    ASSERT_TRUE(first.ok()) << s.name << " " << first;
    // Taken between the two runs, so the comparison isolates the replay. A mark counted twice, for
    // example, would raise sessions_used by one and change the text.
    const auto before = must(state, {a_.id});
    auto replay = s.run();
    EXPECT_TRUE(replay.ok()) << s.name << " replay " << replay;
    EXPECT_EQ(replay.text(), first.text()) << s.name;
    EXPECT_EQ(must(state, {a_.id}), before) << s.name;
  }
  // The pack sold before the mark was the one the attended seat used (one for any
  // service, the older seeded pack being for the same service is picked first).
  EXPECT_EQ(count("select pack_id = $2 from public.gym_service_attendees where id = $1",
                  {seat, a_["gym_service_packs"]}),
            "t");
  // A replay with other values under the same id is not a replay.
  EXPECT_EQ(
      call(a_.admin, "select public.sell_service_pack($1::uuid, $2::uuid, null, 4, 90, null)", {pack, patient}).message,
      "NOT_ALLOWED");
  // The id belongs to the appointment at 08:00Z; asking for 12:00Z under it is refused instead of
  // moving the booking. A changed request needs a new id.
  EXPECT_EQ(book(a_.admin, appt, std::string(kSummerMonday) + "T12:00:00Z").message, "NOT_ALLOWED");
}

TEST_F(ServicesTest, AnOwnerOfAnotherGymCallsNoneOfThemOnThisGymsRows) {
  // A real, still booked seat, so that the refusals below come from the caller's gym and not from
  // a missing row or a state that forbids the call.
  const auto [appt, seat] = booked();
  const auto patient = a_["gym_service_patients"];
  // The new ids are made once and shared by the three callers. That is harmless because no call
  // may store anything under them.
  const std::vector<std::pair<std::string, Params>> calls = {
      {"select public.create_service_appointment($1::uuid, $2::uuid, $3::uuid, '2030-04-01T08:00:00Z', null, null, "
       "null)",
       {newId(), a_["gym_services"], a_.pract}},
      {"select public.add_service_attendee($1::uuid, $2::uuid, $3::uuid)", {newId(), appt, b_["gym_service_patients"]}},
      {"select public.cancel_service_attendance($1::uuid)", {seat}},
      {"select public.cancel_service_appointment($1::uuid)", {appt}},
      {"select public.mark_service_attendance($1::uuid, 'attended')", {seat}},
      {"select public.sell_service_pack($1::uuid, $2::uuid, null, 5, 100, null)", {newId(), patient}},
      {"select public.register_service_payment($1::uuid, $2::uuid, null, 40, null, current_date)", {newId(), seat}},
  };
  // The strongest roles of the other gym are tried as well as its practitioner: a role held there
  // gives no rights here.
  for (const auto& user : {b_.owner, b_.admin, b_.pract}) {
    for (const auto& [sql, params] : calls) {
      auto r = call(user, sql, params);
      EXPECT_EQ(r.sqlstate, "42501") << sql << " " << r;
    }
  }
  // After the attempts to cancel and to mark it, the seat is still as it was booked.
  EXPECT_EQ(count("select status from public.gym_service_attendees where id = $1", {seat}), "booked");
  // Nor over REST: appointments, seats and packs are written by the procedures only.
  EXPECT_EQ(
      call(a_.owner, "update public.gym_service_attendees set status = 'attended' where id = $1", {seat}).affected, 0);
  // PostgreSQL's row-level security lets an update pass over rows the user may not change without
  // an error, but raises one for a forbidden insert. Hence affected is checked above and ok()
  // here.
  EXPECT_FALSE(call(a_.owner,
                    "insert into public.gym_service_packs (gym_id, patient_id, sessions_total) values ($1, $2, 3)",
                    {a_.id, patient})
                   .ok());
}

// The steps follow one consent through its life: active, then revoked, then succeeded by a new
// one. What each reader sees of the notes depends on the stage reached, so the order cannot be
// changed.
TEST_F(ServicesTest, ConsentsAreNeverUnrevokedNorRecordedTwiceAndOpenNotesToTheTeam) {
  const auto patient = a_["gym_service_patients"];
  // The seeded consent is active at the start.
  const auto consent = a_["gym_service_patient_consents"];
  // A second active consent recorded elsewhere.
  auto second = call(a_.admin,
                     "insert into public.gym_service_patient_consents (gym_id, patient_id, recorded_by) "
                     "values ($1, $2, $3)",
                     {a_.id, patient, a_.admin});
  // The refusal carries a named message, which a client can tell apart from other failed writes.
  EXPECT_EQ(second.message, "CONSENT_ALREADY_ACTIVE") << second;

  // With the consent active, the admin and the carer read both practitioners' notes.
  EXPECT_EQ(countAs(a_.admin, "select 1 from public.gym_service_patient_notes where patient_id = $1", {patient}), 2);
  EXPECT_EQ(countAs(a_.pract, "select 1 from public.gym_service_patient_notes where patient_id = $1", {patient}), 2);
  // Consent opens the notes to the patient's own gym and no further: the other gym's owner counts
  // none, without an error.
  EXPECT_EQ(countAs(b_.owner, "select 1 from public.gym_service_patient_notes where patient_id = $1", {patient}), 0);
  // The carer reads a colleague's note but neither changes nor deletes it, and writes none in a colleague's name.
  const auto colleagues = a_["note_other"];
  // Reading the note, as just shown, gives no right to change it: the update matches no row.
  EXPECT_EQ(call(a_.pract, "update public.gym_service_patient_notes set body = 'changed' where id = $1", {colleagues})
                .affected,
            0);
  EXPECT_EQ(call(a_.pract, "delete from public.gym_service_patient_notes where id = $1", {colleagues}).affected, 0);
  EXPECT_FALSE(call(a_.pract,
                    "insert into public.gym_service_patient_notes (gym_id, patient_id, author_id, body) "
                    "values ($1, $2, $3, 'forged')",
                    {a_.id, patient, a_.pract2})
                   .ok());

  // The carer may end the consent although the admin recorded none of this; the revocation is an
  // update of the same row and not a deletion.
  auto revoke = call(a_.pract,
                     "update public.gym_service_patient_consents set revoked_at = now(), revoked_by = $2 where id = $1",
                     {consent, a_.pract});
  // Fatal, because the rest depends on it: while a consent is active, the inserts further down
  // could be refused for that reason alone.
  ASSERT_TRUE(revoke.ok()) << revoke;
  // Of the two notes the carer keeps their own, and the admin, who wrote neither, drops from 2 to
  // 0.
  EXPECT_EQ(countAs(a_.pract, "select 1 from public.gym_service_patient_notes where patient_id = $1", {patient}), 1);
  EXPECT_EQ(countAs(a_.admin, "select 1 from public.gym_service_patient_notes where patient_id = $1", {patient}), 0);

  // The first statement tries to bring the consent back to life, the second to move its end a day
  // into the past. A revocation is final in both respects, even for the admin.
  for (const auto& sql : {"update public.gym_service_patient_consents set revoked_at = null, revoked_by = null "
                          "where id = $1",
                          "update public.gym_service_patient_consents set revoked_at = now() - interval '1 day' "
                          "where id = $1"}) {
    auto r = call(a_.admin, sql, {consent});
    EXPECT_EQ(r.sqlstate, "42501") << sql << " " << r;
  }
  // A forged author is refused.
  EXPECT_EQ(
      call(a_.admin,
           "insert into public.gym_service_patient_consents (gym_id, patient_id, recorded_by) values ($1, $2, $3)",
           {a_.id, patient, a_.pract})
          .sqlstate,
      "42501");
  // Once revoked, a new consent may be recorded.
  EXPECT_TRUE(call(a_.admin,
                   "insert into public.gym_service_patient_consents (gym_id, patient_id, recorded_by) "
                   "values ($1, $2, $3)",
                   {a_.id, patient, a_.admin})
                  .ok());
}

// Two sessions book overlapping times for one practitioner at the same moment:
// the second waits on the first and fails on the exclusion constraint.
TEST(ServicesConcurrencyTest, TwoOverlappingBookingsAtTheSameMomentOneWins) {
  // This test stands outside the fixture because it needs separate connections and committed rows
  // that each of them can see.
  auto url = testDbUrl();
  if (!url) GTEST_SKIP() << "no test database";
  // s1 and s2 are the rivals; setup seeds the gym, watches s2 while it is blocked, and cleans up.
  PgSession setup(*url), s1(*url), s2(*url);
  ASSERT_TRUE(setup.connected() && s1.connected() && s2.connected());
  // Committed fixture of its own: a gym with one practitioner open all week.
  auto seeded = setup.execScript(R"SQL(
    do $$
    declare u uuid; g uuid; s uuid;
    begin
      insert into auth.users (email, raw_user_meta_data, email_confirmed_at)
        values (gen_random_uuid()::text || '@race.invalid', '{"full_name":"Race Owner"}', now()) returning id into u;
      insert into public.gyms (name, slug, timezone)
        values ('Race', 'race-' || substr(md5(random()::text), 1, 10), 'UTC') returning id into g;
      insert into public.gym_memberships (gym_id, profile_id, role, status) values (g, u, 'owner', 'active');
      insert into public.gym_services (gym_id, name, duration_min) values (g, 'Race', 60) returning id into s;
      insert into public.gym_service_practitioners (gym_id, service_id, practitioner_id) values (g, s, u);
      insert into public.gym_practitioner_availability (gym_id, practitioner_id, weekday, start_time, end_time)
        select g, u, d, '00:00', '23:59' from generate_series(0, 6) d;
      perform set_config('race.owner', u::text, false);
      perform set_config('race.service', s::text, false);
    end $$;
  )SQL");
  // The owner is also the practitioner, and the gym is on UTC with a window on all seven weekdays,
  // so the times used below need no conversion.
  ASSERT_TRUE(seeded.ok()) << seeded;
  // A DO block cannot return values, so the script leaves the ids in session settings. The false
  // in set_config keeps them beyond the script's transaction, and they can be read only on this
  // same connection.
  const auto owner = setup.exec("select current_setting('race.owner')").text();
  const auto service = setup.exec("select current_setting('race.service')").text();
  const nlohmann::json claims = {{"sub", owner}, {"role", "authenticated"}};
  // Both sessions act as the signed-in owner. The role and the claims are local to the
  // transaction, so begin has to come first; it also keeps s1's booking uncommitted until the test
  // says so.
  for (auto* s : {&s1, &s2}) {
    ASSERT_TRUE(s->exec("begin").ok());
    ASSERT_TRUE(s->exec("set local role authenticated").ok());
    // The true makes each setting end with the transaction.
    ASSERT_TRUE(s->exec("select set_config('request.jwt.claims', $1, true), set_config('request.jwt.claim.sub', $2, "
                        "true)",
                        {claims.dump(), owner})
                    .ok());
  }
  // The id is generated inside the statement, so the two bookings differ and the second cannot
  // pass as a replay of the first.
  const std::string sql =
      "select public.create_service_appointment(gen_random_uuid(), $1::uuid, $2::uuid, $3::timestamptz)";
  // Read before the thread starts, because s2 is busy once its booking waits; setup then looks the
  // process up by this number.
  const auto s2pid = s2.exec("select pg_backend_pid()::text").text();
  ASSERT_TRUE(s1.exec(sql, {service, owner, "2031-01-06T10:00:00Z"}).ok());
  // Written by the thread and read only after join, so it needs no lock.
  PgResult second;
  // 10:30-11:30 against the uncommitted 10:00-11:00. The call blocks until s1 ends, so it needs a
  // thread of its own.
  std::thread t([&] { second = s2.exec(sql, {service, owner, "2031-01-06T10:30:00Z"}); });
  // Commit only once the second session is queued behind the first one's row;
  // committing earlier would let it see the booking and refuse on its own check.
  bool waiting = false;
  // Polls at most 200 times with 50 ms between, about 10 seconds, so a booking that never waits
  // fails the test instead of hanging it.
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = setup.exec("select 1 from pg_stat_activity where pid = $1::int and wait_event_type = 'Lock'", {s2pid})
                  .rows.size() == 1;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Non-fatal, so that the test still goes on to commit and to join the thread.
  EXPECT_TRUE(waiting) << "the second booking never waited on the first";
  ASSERT_TRUE(s1.exec("commit").ok());
  t.join();
  // 23P01 is an exclusion violation, the sign that the constraint decided. The overlap found by
  // the procedure's own check gives P0001, but both carry SLOT_TAKEN, so a client can treat them
  // alike.
  EXPECT_EQ(second.sqlstate, "23P01") << second;
  EXPECT_EQ(second.message, "SLOT_TAKEN");
  // The failed statement left s2's transaction aborted; ending it releases what it still holds
  // before the rows are deleted.
  s2.exec("rollback");
  EXPECT_EQ(
      setup.exec("select count(*) from public.gym_service_appointments where practitioner_id = $1", {owner}).text(),
      "1");
  // These rows were committed, so they have to be removed by hand. The gym is found through its
  // service and goes before the owner's account.
  setup.exec("delete from public.gyms where id = (select gym_id from public.gym_services where id = $1)", {service});
  setup.exec("delete from auth.users where id = $1", {owner});
}

}  // namespace
}  // namespace gym::test
