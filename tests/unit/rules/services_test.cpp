// Clinical-service rules: free slots and the agenda grid, seats, packs,
// payments and the input limits.

#include <gmock/gmock.h>

#include "rules/dates.hpp"
#include "rules/services.hpp"

namespace gym::rules::services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kRome = "Europe/Rome";
constexpr const char* kMonday = "2026-03-16";  // winter time in Rome (UTC+1)

// Gives the instant in milliseconds for a local time. The time comes first here, while
// instantFromZonedTime takes the date first.
std::int64_t at(const char* time, const char* key = kMonday, const char* zone = kRome) {
  return instantFromZonedTime(key, time, zone);
}
Period period(const char* from, const char* to) { return {at(from), at(to)}; }
// Both ends use the same date, so a range past midnight comes out with its end before its start
// and the caller must correct it. Practitioner p1 and service s1 are fixed, and tests that filter
// by either rely on that.
Appointment appt(std::string id, const char* from, const char* to, std::string status = "scheduled",
                 const char* key = kMonday) {
  Appointment a;
  a.id = std::move(id);
  a.practitionerId = "p1";
  a.serviceId = "s1";
  a.startsAt = at(from, key);
  a.endsAt = at(to, key);
  a.status = std::move(status);
  return a;
}

// Reduces slots to their start in minutes since midnight in Rome, so 09:00 reads as 540.
std::vector<std::string> starts(const std::vector<Period>& slots) {
  std::vector<std::string> out;
  for (const auto& s : slots) out.push_back(std::to_string(minutesOfDayInZone(s.startsAt, kRome)));
  return out;
}

// Slots step by the duration from the start of the window, and one that would run past its end is
// dropped: with 45 minutes, 09:45 would end at 10:30. A blocked slot is removed without shifting
// the later ones, so time off until 09:20 leaves 09:30 (570) and not 09:20 (560).
TEST(ServiceSlotsTest, FreeSlotsFollowTheWindowsDurationAndBlockedPeriods) {
  // The weekday 1 matches kMonday; a window for another weekday contributes nothing.
  const std::vector<Window> nineToTen = {{"p1", 1, "09:00", "10:00"}};
  struct Case {
    const char* name;
    double duration;
    std::vector<Window> windows;
    std::vector<Period> timeOff, busy;
    std::vector<std::string> want;  // start minutes of the day
  } const cases[] = {
      {"45 minutes fit once", 45, nineToTen, {}, {}, {"540"}},
      {"30 minutes fit twice", 30, nineToTen, {}, {}, {"540", "570"}},
      {"time off 09:10-09:20 takes the first", 30, nineToTen, {period("09:10", "09:20")}, {}, {"570"}},
      {"a busy appointment blocks its slot", 30, nineToTen, {}, {period("09:30", "10:00")}, {"540"}},
      {"touching blocked ends do not block",
       30,
       nineToTen,
       {period("08:00", "09:00")},
       {period("10:00", "11:00")},
       {"540", "570"}},
      {"aligned on the window's start", 40, {{"p1", 1, "09:10", "10:30"}}, {}, {}, {"550", "590"}},
      {"windows of other weekdays are ignored", 30, {{"p1", 2, "09:00", "10:00"}}, {}, {}, {}},
      {"windows earliest first",
       60,
       {{"p1", 1, "14:00", "15:00"}, {"p1", 1, "09:00", "10:00"}},
       {},
       {},
       {"540", "840"}},
      {"no duration, no slots", 0, nineToTen, {}, {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(starts(freeSlots(kMonday, kRome, c.duration, c.windows, c.timeOff, c.busy)), c.want) << c.name;

  // Slots are instants of the gym's zone: 09:00 in Rome is 08:00 UTC in winter.
  const auto slots = freeSlots(kMonday, kRome, 30, nineToTen, {}, {});
  // Guards the access to slots[0] below.
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots[0], (Period{at("08:00", kMonday, "UTC"), at("08:30", kMonday, "UTC")}));
}

// The default range is 7 to 21 and is only ever widened, in whole hours: a start is rounded down
// and an end rounded up, so 21:10 gives 22. An end on the next day stops at 24.
TEST(ServiceAgendaTest, HourRangeWidensForTheDaysAppointments) {
  struct Case {
    const char* name;
    std::vector<Appointment> appointments;
    int startHour, endHour;
  } const cases[] = {
      {"default hours", {}, 7, 21},
      {"06:30 start widens to 06", {appt("a", "06:30", "07:15")}, 6, 21},
      {"21:10 end widens to 22", {appt("a", "20:30", "21:10")}, 7, 22},
      {"past midnight caps at 24", {appt("a", "23:00", "00:30", "scheduled", kMonday)}, 7, 24},
      {"cancelled ones do not count", {appt("a", "05:00", "06:00", "cancelled")}, 7, 21},
      {"other days do not count", {appt("a", "05:00", "06:00", "scheduled", "2026-03-17")}, 7, 21},
  };
  // Taken by value because the table is const and the loop below moves some ends to the next day.
  for (auto c : cases) {
    // An appointment ending after midnight ends on the next day.
    for (auto& a : c.appointments)
      if (a.endsAt <= a.startsAt) a.endsAt += 86'400'000;
    const auto r = agendaHourRange(c.appointments, kRome, kMonday);
    EXPECT_EQ(r.startHour, c.startHour) << c.name;
    EXPECT_EQ(r.endHour, c.endHour) << c.name;
  }
}

// Appointments linked by a chain of overlaps form one cluster and share its lane count. Here a and
// c only touch at 11:00, but b overlaps both, so all three get two lanes and c reuses lane 0. The
// separate d has the full width, and the cancelled x is left out.
TEST(ServiceAgendaTest, OverlappingAppointmentsShareLanesPerCluster) {
  const std::vector<Appointment> appointments = {appt("c", "11:00", "12:00"),
                                                 appt("a", "10:00", "11:00"),
                                                 appt("b", "10:30", "11:30"),
                                                 appt("d", "13:00", "14:00"),
                                                 appt("x", "10:00", "11:00", "cancelled"),
                                                 appt("e", "06:00", "08:00")};
  const auto items = layoutAgendaLanes(appointments, kRome, kMonday, {7, 21});
  std::vector<std::string> got;
  // Percentages are scaled by 100 and cut to integers so they can be compared as text. For a,
  // three hours after 07:00 is 3/14, or 21.428 %, which reads 2142.
  for (const auto& i : items)
    got.push_back(i.id + " " + std::to_string(i.lane) + "/" + std::to_string(i.lanes) + " " +
                  std::to_string(static_cast<int>(i.topPct * 100)) + " " +
                  std::to_string(static_cast<int>(i.heightPct * 100)));
  // Span 14 hours: one hour is 7.14 %. The 06:00-08:00 item is clipped to 07:00-08:00.
  EXPECT_THAT(got, ElementsAre("e 0/1 0 714", "a 0/2 2142 714", "b 1/2 2500 714", "c 0/2 2857 714", "d 0/1 4285 714"));
}

TEST(ServiceSeatsTest, SeatsAttendanceAndAppointmentStatus) {
  auto seat = [](const char* status, const char* patient = "pa") {
    Seat s;
    s.patientId = patient;
    s.status = status;
    return s;
  };
  // One attended seat makes the appointment completed, even with others still booked. Failing
  // that, a booked seat keeps it scheduled. It becomes a no-show when only no-shows remain,
  // ignoring cancelled seats, and no seats at all means scheduled.
  struct Case {
    std::vector<const char*> statuses;
    const char* want;
  } const statusCases[] = {
      {{"attended", "no_show", "booked"}, "completed"},
      {{"no_show", "booked"}, "scheduled"},
      {{"no_show", "no_show"}, "no_show"},
      {{"no_show", "cancelled"}, "no_show"},
      {{}, "scheduled"},
  };
  for (const auto& c : statusCases) {
    std::vector<Seat> seats;
    for (auto s : c.statuses) seats.push_back(seat(s));
    EXPECT_EQ(deriveAppointmentStatus(seats), c.want);
  }

  auto group = appt("g", "10:00", "11:00");
  group.capacity = 2;
  const std::vector<Seat> one = {seat("booked", "pa"), seat("cancelled", "pb")};
  // Of two places only the booked one is used; the cancelled seat does not count against the
  // capacity.
  EXPECT_EQ(freeSeats(group, one), 1);
  EXPECT_TRUE(canSeatPatient(group, one, "pb"));   // a cancelled seat frees the patient
  EXPECT_FALSE(canSeatPatient(group, one, "pa"));  // already seated
  EXPECT_FALSE(canSeatPatient(group, {seat("booked", "pa"), seat("attended", "pc")}, "pb"));  // full
  group.status = "cancelled";
  // No seat is taken here, so the refusal comes from the cancelled appointment alone.
  EXPECT_FALSE(canSeatPatient(group, {}, "pb"));
  EXPECT_THAT(attendeeActions(seat("booked"), group), IsEmpty());
  // The status is put back because the expectations below need an appointment that is still open.
  group.status = "scheduled";
  EXPECT_THAT(attendeeActions(seat("booked"), group), ElementsAre("attend", "no_show", "cancel"));
  // A recorded no-show offers only undo, so it must be reversed before another outcome can be
  // chosen.
  EXPECT_THAT(attendeeActions(seat("no_show"), group), ElementsAre("undo"));
  EXPECT_THAT(attendeeActions(seat("cancelled"), group), IsEmpty());
  EXPECT_TRUE(canCancelAppointment(group, {seat("booked"), seat("cancelled")}));
  // A seat already marked as a no-show blocks cancelling the whole appointment, while booked and
  // cancelled seats do not.
  EXPECT_FALSE(canCancelAppointment(group, {seat("booked"), seat("no_show")}));

  // Booking checks: touching ends are free, an overlap is taken, a cancelled one does not block.
  const std::vector<Appointment> day = {appt("a", "09:15", "10:00"), appt("x", "10:00", "10:45", "cancelled")};
  // The first appointment ends exactly where the new one starts, and the second covers the same
  // time but is cancelled.
  EXPECT_FALSE(slotTaken(day, "p1", at("10:00"), at("10:45")));
  EXPECT_TRUE(slotTaken({appt("b", "09:30", "10:15")}, "p1", at("10:00"), at("10:45")));
  // The same overlap is no conflict for another practitioner.
  EXPECT_FALSE(slotTaken({appt("b", "09:30", "10:15")}, "p2", at("10:00"), at("10:45")));
}

TEST(ServicePacksTest, PackPickStatusAndPaymentState) {
  // Each pack has five sessions, so passing 5 as used makes it exhausted. Null for the service
  // means the pack covers any service, and null for the expiry means it has none.
  auto pack = [](const char* id, std::optional<std::string> service, std::int64_t created,
                 std::optional<std::string> expires = std::nullopt, std::int64_t used = 0) {
    Pack p;
    p.id = id;
    p.patientId = "pa";
    p.serviceId = std::move(service);
    p.sessionsTotal = 5;
    p.sessionsUsed = used;
    p.createdAt = created;
    p.expiresOn = std::move(expires);
    return p;
  };
  const auto start = at("23:30");  // late on the 16th in Rome
  // A pack for the exact service beats an any-service pack, even an older one. Among equals the
  // one created first is taken. The expiry date is the last usable day, compared with the date of
  // the appointment in the gym's zone.
  struct Case {
    const char* name;
    std::vector<Pack> packs;
    std::optional<std::string> want;
  } const cases[] = {
      {"this service before an older any-service pack", {pack("any", {}, 1), pack("svc", "s1", 2)}, "svc"},
      {"the older of two for the service", {pack("new", "s1", 2), pack("old", "s1", 1)}, "old"},
      {"expires on the appointment's gym day", {pack("p", "s1", 1, "2026-03-16")}, "p"},
      {"expired the day before", {pack("p", "s1", 1, "2026-03-15")}, std::nullopt},
      {"exhausted", {pack("p", "s1", 1, std::nullopt, 5)}, std::nullopt},
      {"another service", {pack("p", "s2", 1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = pickPackForSession(c.packs, "s1", start, kRome);
    // The pick may be empty, so it is turned into an optional id to let one comparison cover both
    // outcomes.
    EXPECT_EQ(got ? std::optional<std::string>(got->id) : std::nullopt, c.want) << c.name;
  }

  // The gym's day, not UTC's: 00:30 in Rome on the 17th is still the 16th in UTC.
  const auto late = at("00:30", "2026-03-17");
  EXPECT_FALSE(pickPackForSession({pack("p", "s1", 1, "2026-03-16")}, "s1", late, kRome));
  EXPECT_EQ(packStatus(pack("p", "s1", 1, "2026-03-16"), late, kRome), "expired");
  // The same pack at the same instant is still active when judged in UTC, where the date is the
  // 16th, so the zone argument decides the answer.
  EXPECT_EQ(packStatus(pack("p", "s1", 1, "2026-03-16"), late, "UTC"), "active");
  // This pack is both used up and past its date; exhausted is reported first.
  EXPECT_EQ(packStatus(pack("p", "s1", 1, "2026-03-10", 5), late, kRome), "exhausted");

  auto a = appt("a", "10:00", "11:00");
  Seat s;
  s.patientId = "pa";
  const std::vector<Pack> packs = {pack("p", "s1", 1)};
  // The checks from here build on each other: the same seat and appointment gain one more fact at
  // a time, and the strongest must win. The order is cancelled, then paid, then covered by a pack,
  // then pack available, then unpaid. Moving these lines around would change what each of them
  // proves.
  EXPECT_EQ(attendeePaymentState(s, a, packs, kRome), "pack_available");
  EXPECT_EQ(attendeePaymentState(s, a, {}, kRome), "unpaid");
  s.packId = "p";
  EXPECT_EQ(attendeePaymentState(s, a, packs, kRome), "covered_by_pack");
  // A seat already covered by a pack must not be charged again.
  EXPECT_FALSE(canRegisterSessionPayment(s, a));
  s.financeId = "f";
  // The seat still has its pack id, so this shows that a payment outranks the pack.
  EXPECT_EQ(attendeePaymentState(s, a, packs, kRome), "paid");
  a.status = "cancelled";
  EXPECT_EQ(attendeePaymentState(s, a, packs, kRome), "cancelled");
}

// A practitioner must charge exactly the price of 40 and date it from seven days back up to today.
// An admin may use another amount above zero and any real date. The owner follows the admin rules:
// 10 instead of 40 raises no amount error.
TEST(ServicePaymentsTest, PractitionerPaymentRules) {
  struct Case {
    const char* name;
    const char* role;
    std::optional<double> amount;
    const char* paidOn;
    bool amountError, dateError;
  } const cases[] = {
      {"price and today", "practitioner", 40, "2026-03-16", false, false},
      {"7 days back", "practitioner", 40, "2026-03-09", false, false},
      {"8 days back", "practitioner", 40, "2026-03-08", false, true},
      {"tomorrow", "practitioner", 40, "2026-03-17", false, true},
      {"another amount", "practitioner", 35, "2026-03-16", true, false},
      {"both wrong", "practitioner", 35, "2026-03-17", true, true},
      {"admin backdates and changes the amount", "admin", 35, "2025-01-01", false, false},
      {"admin with no amount above zero", "owner", 0, "2026-03-16", true, false},
      {"not a real day", "owner", 10, "2026-02-30", false, true},
  };
  for (const auto& c : cases) {
    // The values in order are role, today, price, amount, category and payment date.
    const auto v = validateServicePayment({c.role, "2026-03-16", 40, c.amount, std::string("cat"), c.paidOn});
    EXPECT_EQ(v.amountError, c.amountError) << c.name;
    EXPECT_EQ(v.dateError, c.dateError) << c.name;
    EXPECT_EQ(v.ok, !c.amountError && !c.dateError) << c.name;
    if (v.ok) EXPECT_EQ(v.categoryId.has_value(), isAdminRole(c.role)) << c.name;  // never a practitioner's own
  }
  // An admin may collect with the last flag off. A practitioner needs the flag on and the two ids
  // equal, and other roles such as trainer are refused even then.
  EXPECT_TRUE(mayCollectServicePayment("admin", "u", "p", false));
  EXPECT_FALSE(mayCollectServicePayment("practitioner", "p", "p", false));
  EXPECT_TRUE(mayCollectServicePayment("practitioner", "p", "p", true));
  EXPECT_FALSE(mayCollectServicePayment("practitioner", "p", "q", true));
  EXPECT_FALSE(mayCollectServicePayment("trainer", "p", "p", true));
}

TEST(ServiceValidationTest, ValidatorsReportTheFirstFieldsKeys) {
  // Turns errors into short field:key texts, cutting the common prefix by its length without
  // checking that it is there. The order is kept, and ElementsAre depends on it.
  auto keys = [](const FieldErrors& e) {
    std::vector<std::string> out;
    for (const auto& [field, key] : e)
      out.push_back(field + ":" + key.substr(std::string("services.validation.").size()));
    return out;
  };
  // Each of the four fields is wrong, and each is reported once in this order. A blank name counts
  // as missing, and an individual service cannot have capacity 2.
  EXPECT_THAT(keys(validateService({"  ", "individual", 4, -1, 2})),
              ElementsAre("name:nameRequired", "durationMin:durationRange", "price:priceRange",
                          "capacity:individualCapacity"));
  EXPECT_THAT(keys(validateService({"Pilates", "group", 60, 0, 501})), ElementsAre("capacity:capacityRange"));
  // The 30.5 lies between accepted lengths but is not a whole number of minutes, so it gets the
  // range error.
  EXPECT_THAT(keys(validateService({std::string(121, 'x'), "group", 30.5, 0, 4})),
              ElementsAre("name:nameTooLong", "durationMin:durationRange"));

  const std::vector<Window> monday = {{"p1", 1, "09:00", "13:00"}};
  // The new window starts at 13:00, exactly where the stored one ends; touching is not
  // overlapping.
  EXPECT_THAT(keys(validateAvailabilityWindow({1, "13:00", "17:00"}, monday)), IsEmpty());
  EXPECT_THAT(keys(validateAvailabilityWindow({1, "12:00", "14:00"}, monday)), ElementsAre("endTime:windowOverlap"));
  EXPECT_THAT(keys(validateAvailabilityWindow({2, "12:00", "14:00"}, monday)), IsEmpty());
  // With the start missing, only that is reported; the end is not compared with an empty time.
  EXPECT_THAT(keys(validateAvailabilityWindow({7, "", "10:00"}, {})),
              ElementsAre("weekday:weekdayRange", "startTime:timeRequired"));
  EXPECT_THAT(keys(validateAvailabilityWindow({1, "10:00", "10:00"}, {})), ElementsAre("endTime:endAfterStart"));

  // A missing start hides the order check against the end, but the reason is still checked.
  EXPECT_THAT(keys(validateTimeOff(std::nullopt, 5, std::string(201, 'r'))),
              ElementsAre("startsAt:dateRequired", "reason:reasonTooLong"));
  // Equal instants are refused, so time off cannot have zero length.
  EXPECT_THAT(keys(validateTimeOff(5, 5, "")), ElementsAre("endsAt:endAfterStart"));
  // Lengths count what is saved: the trimmed text, in characters.
  EXPECT_THAT(keys(validateTimeOff(5, 6, "  " + std::string(200, 'r') + " \n")), IsEmpty());
  EXPECT_THAT(keys(validateServiceDescription(" " + std::string(2000, 'd') + " ")), IsEmpty());
  EXPECT_THAT(keys(validateServiceDescription(std::string(2001, 'd'))), ElementsAre("description:descriptionTooLong"));
  EXPECT_THAT(keys(validateServiceDescription(std::nullopt)), IsEmpty());
  // The phone is trimmed before it is measured, leaving two characters, which is too short.
  EXPECT_THAT(keys(validatePatient(" Ana ", " 12 ")), ElementsAre("phone:phoneRange"));
  // The date must be zero-padded; 2026-3-1 names a real day but is still refused.
  EXPECT_THAT(keys(validatePack(0, 0, std::string("2026-3-1"))),
              ElementsAre("sessionsTotal:sessionsRange", "expiresOn:dateInvalid"));
  EXPECT_THAT(keys(validatePack(501, 0, std::nullopt)), ElementsAre("sessionsTotal:sessionsRange"));
  EXPECT_THAT(keys(validatePack(10, 0, std::nullopt)), IsEmpty());  // price 0 is accepted
  // 2026 is no leap year, so 29 February does not exist. A payment of 0 is refused here, while a
  // pack priced at 0 is accepted.
  EXPECT_THAT(keys(validatePayment(0, "2026-02-29")), ElementsAre("amount:amountRange", "paidOn:dateInvalid"));
  EXPECT_THAT(keys(validateNoteBody(" \n ")), ElementsAre("body:noteRequired"));
  EXPECT_THAT(keys(validateNoteBody(std::string(5001, 'n'))), ElementsAre("body:noteTooLong"));

  EXPECT_EQ(parseServiceAmount(" 12,5 "), 12.5);
  // Zero is a valid result here, unlike in parseAmount, so callers must tell it apart from an
  // empty optional.
  EXPECT_EQ(parseServiceAmount("0"), 0.0);
  EXPECT_EQ(parseServiceAmount(""), std::nullopt);
  EXPECT_EQ(parseServiceAmount("12a"), std::nullopt);
  EXPECT_TRUE(isValidDateKey("2024-02-29"));
  EXPECT_FALSE(isValidDateKey("2026-02-30"));
  // Blank text is stored as no reference at all, not as an empty string.
  EXPECT_EQ(normalizeConsentReference("  ").value, std::nullopt);
  EXPECT_EQ(normalizeConsentReference(" F-1 ").value, "F-1");
  EXPECT_FALSE(normalizeConsentReference(std::string(201, 'f')).ok);
}

// Care for a patient comes from an appointment seat or from a direct assignment. That answer then
// feeds the role rules for reading and writing, and consent decides whether notes by other
// practitioners become visible.
TEST(ServiceNotesTest, WhoSeesAndWritesNotesUnderAConsent) {
  // The fields are id, service and practitioner; the remaining ones keep their defaults.
  const std::vector<Appointment> appointments = {{"a1", "s1", "p1"}, {"a2", "s1", "p2"}};
  const std::vector<Seat> seats = {{"x1", "a1", "pat", "cancelled"}};
  // A cancelled seat still makes the appointment's practitioner a carer.
  EXPECT_TRUE(isPatientCaredBy("p1", "pat", std::nullopt, appointments, seats));
  // The seat belongs to a1, so the practitioner of a2 gains nothing from it.
  EXPECT_FALSE(isPatientCaredBy("p2", "pat", std::nullopt, appointments, seats));
  // Here the third argument names p2 directly, which is enough without a seat.
  EXPECT_TRUE(isPatientCaredBy("p2", "pat", std::string("p2"), appointments, seats));
  // Two empty ids are equal as strings but must not count as a match, or a missing user id would
  // pass as the carer of an unassigned patient.
  EXPECT_FALSE(isPatientCaredBy("", "pat", std::string(""), appointments, seats));

  // Writing needs both a fitting role and care for the patient. A practitioner without care may
  // still open the notes when at least one is visible, but cannot add any. Clients and trainers
  // get neither, whatever the other values are.
  struct Case {
    const char* role;
    bool caredBy;
    std::size_t visible;
    bool see, write;
  } const cases[] = {
      {"owner", false, 0, true, false},  // an administrator who does not care for the patient reads, never writes
      {"admin", true, 0, true, true},           {"practitioner", true, 0, true, true},
      {"practitioner", false, 0, false, false}, {"practitioner", false, 2, true, false},
      {"client", true, 3, false, false},        {"trainer", true, 0, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canSeePatientNotes(c.role, c.caredBy, c.visible), c.see) << c.role << c.caredBy << c.visible;
    EXPECT_EQ(canWritePatientNote(c.role, c.caredBy), c.write) << c.role << c.caredBy;
  }

  // One note for each reason to be left out: n2 has another author, n3 has its last flag set, n4
  // is for another patient and n5 has h where the query asks for g. The number is the time used
  // for sorting.
  const std::vector<Note> notes = {{"n1", "g", "pat", "p1", 100},
                                   {"n2", "g", "pat", "p2", 300},
                                   {"n3", "g", "pat", "p1", 200, true},
                                   {"n4", "g", "other", "p1", 400},
                                   {"n5", "h", "pat", "p1", 500}};
  auto ids = [](const std::vector<Note>& list) {
    std::vector<std::string> out;
    for (const auto& n : list) out.push_back(n.id);
    return out;
  };
  // With no consent a practitioner sees only their own notes, so n2 by p2 is missing.
  EXPECT_THAT(ids(visiblePatientNotes(notes, "g", "pat", "p1", {})), ElementsAre("n1"));
  // The last value is the end of the consent. Once it is set, the result is the same as with no
  // consent.
  const std::vector<Consent> revoked = {{"c1", "pat", 10, 20}};
  EXPECT_THAT(ids(visiblePatientNotes(notes, "g", "pat", "p1", revoked)), ElementsAre("n1"));
  const std::vector<Consent> active = {{"c1", "pat", 10, 20}, {"c2", "pat", 30, std::nullopt}};
  // The open consent c2 is enough although c1 has ended. The notes by p2 now appear, newest first:
  // 300 before 100.
  EXPECT_THAT(ids(visiblePatientNotes(notes, "g", "pat", "p1", active)), ElementsAre("n2", "n1"));
  EXPECT_EQ(activeConsent(active, "pat")->id, "c2");
  EXPECT_FALSE(activeConsent(active, "other"));
  EXPECT_FALSE(activeConsent(revoked, "pat"));
}

// A value equal to the stored one is not measured again, so an old short phone does not stop an
// edit of the name. A changed value is checked in full, and a blank name is reported.
TEST(ServiceValidationTest, PatientEditReportsOnlyWhatChangedOrIsBlank) {
  const PatientFields stored{"Eva", "12"};  // a phone stored before the rule
  struct Case {
    PatientFields edited;
    std::vector<std::string> fields;
  } const cases[] = {
      {{"Eva", "12"}, {}},
      {{"  ", "12"}, {"fullName"}},
      {{"Eva", "1"}, {"phone"}},
      {{std::string(121, 'x'), "99"}, {"fullName", "phone"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> fields;
    // Only the field names are collected, so this test does not depend on which message key is
    // chosen.
    for (const auto& [field, key] : validatePatientEdit(c.edited, stored)) fields.push_back(field);
    EXPECT_EQ(fields, c.fields) << c.edited.fullName << "/" << c.edited.phone;
  }
}

}  // namespace
}  // namespace gym::rules::services
