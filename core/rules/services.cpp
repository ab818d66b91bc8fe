/*
 * Decides the rules for appointments, seats, session packs, payments, patients, notes and
 * availability from plain values passed in; nothing is loaded or saved here. Seat counting feeds
 * the seating check, pack choice feeds the payment state, and consent feeds note visibility.
 * Validators return field and message-key pairs, with an empty list meaning the input passed. Time
 * periods are half-open, so one may begin exactly when another ends. Questions about a calendar
 * day are answered in the gym's zone, which callers must supply.
 */
#include "rules/services.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "rules/dates.hpp"
#include "rules/text.hpp"

namespace gym::rules::services {

namespace {

constexpr std::int64_t kMinuteMs = 60'000;

// The finite test also rejects NaN and infinity, so validators can rely on it before comparing
// ranges.
bool isInteger(double v) { return std::isfinite(v) && std::floor(v) == v; }

std::string hhmm(int minutes) {
  char buf[8];
  // The modulo on hours holds them to two digits so the text fits the buffer. 570 gives "09:30".
  std::snprintf(buf, sizeof buf, "%02d:%02d", (minutes / 60) % 100, minutes % 60);
  return buf;
}

// Cancelled and no-show seats do not use up capacity; booked and attended ones do.
bool taken(const Seat& s) { return s.status == "booked" || s.status == "attended"; }

// Minute of the gym day and length in minutes of an appointment that starts on
// that day; none for a cancelled one or one of another day.
struct DayItem {
  std::string id;
  // Minutes from the start of the day. The end may pass 1440: an hour from 23:30 is 1410 to 1470.
  int start = 0, end = 0;
};
std::optional<DayItem> dayItem(const Appointment& a, std::string_view zone, std::string_view dateKey) {
  if (a.status == "cancelled") return std::nullopt;
  if (dateKeyInZone(a.startsAt, zone) != dateKey) return std::nullopt;
  const int start = minutesOfDayInZone(a.startsAt, zone);
  // The length comes from elapsed time, not from the end's wall clock, so it stays positive for an
  // appointment that runs past midnight.
  const auto length = static_cast<int>((a.endsAt - a.startsAt) / kMinuteMs);
  return DayItem{a.id, start, start + length};
}

}  // namespace

bool isAdminRole(std::string_view role) { return role == "owner" || role == "admin"; }
bool isPractitionerRole(std::string_view role) { return role == "practitioner"; }

// An appointment from 10:00 to 11:00 does not clash with one from 11:00 to 12:00, because both
// comparisons are strict. Cancelled appointments do not hold their time.
bool slotTaken(const std::vector<Appointment>& appointments, std::string_view practitionerId, std::int64_t start,
               std::int64_t end) {
  return std::any_of(appointments.begin(), appointments.end(), [&](const Appointment& a) {
    return a.practitionerId == practitionerId && a.status != "cancelled" && a.startsAt < end && a.endsAt > start;
  });
}

int countTakenSeats(const std::vector<Seat>& seats) {
  return static_cast<int>(std::count_if(seats.begin(), seats.end(), taken));
}

int freeSeats(const Appointment& appointment, const std::vector<Seat>& seats) {
  // Held at zero when more seats are taken than the capacity allows: capacity 2 with 3 taken gives
  // 0, not -1.
  return std::max<int>(0, static_cast<int>(appointment.capacity) - countTakenSeats(seats));
}

// Only a booked or attended seat blocks the same patient, so someone whose earlier seat was
// cancelled or marked as a no-show can be seated again.
bool canSeatPatient(const Appointment& appointment, const std::vector<Seat>& seats, std::string_view patientId) {
  if (appointment.status != "scheduled" || freeSeats(appointment, seats) <= 0) return false;
  return std::none_of(seats.begin(), seats.end(), [&](const Seat& s) { return s.patientId == patientId && taken(s); });
}

// A cancelled appointment offers no actions, whatever the seat says. Otherwise a booked seat can
// be resolved, a resolved one can be undone, and a cancelled seat offers nothing.
std::vector<std::string> attendeeActions(const Seat& seat, const Appointment& appointment) {
  if (appointment.status == "cancelled") return {};
  if (seat.status == "booked") return {"attend", "no_show", "cancel"};
  if (seat.status == "attended" || seat.status == "no_show") return {"undo"};
  return {};
}

// One seat already marked attended or no-show blocks cancelling; those marks must be undone first.
bool canCancelAppointment(const Appointment& appointment, const std::vector<Seat>& seats) {
  if (appointment.status == "cancelled") return false;
  return std::none_of(seats.begin(), seats.end(),
                      [](const Seat& s) { return s.status == "attended" || s.status == "no_show"; });
}

// One attended seat is enough for "completed". A no-show decides the status only when no seat is
// still booked, so one no-show plus one booked stays "scheduled", as does an empty list.
// "cancelled" is not derived here, so callers must handle it apart.
std::string deriveAppointmentStatus(const std::vector<Seat>& seats) {
  auto any = [&](std::string_view st) {
    return std::any_of(seats.begin(), seats.end(), [&](const Seat& s) { return s.status == st; });
  };
  if (any("attended")) return "completed";
  if (any("no_show") && !any("booked")) return "no_show";
  return "scheduled";
}

PackBalance packBalance(const Pack& pack) {
  // An overused pack shows zero left rather than a negative number: 12 used of 10 gives 0 of 10.
  return {std::max<std::int64_t>(0, pack.sessionsTotal - pack.sessionsUsed), pack.sessionsTotal};
}

// Exhausted is tested before expired, so a used-up pack past its date reads "exhausted". Date keys
// compare correctly as text because they run year, month, day; the pack still works on its expiry
// day.
std::string packStatus(const Pack& pack, std::int64_t nowMs, std::string_view zone) {
  if (pack.sessionsUsed >= pack.sessionsTotal) return "exhausted";
  if (pack.expiresOn && dateKeyInZone(nowMs, zone) > *pack.expiresOn) return "expired";
  return "active";
}

bool isPackUnpaid(const Pack& pack) { return !pack.paidAt.has_value(); }

// Picks the pack a session should draw on. Eligibility is judged on the day of the appointment,
// not today, so a pack that expires before the session is skipped even if it is active now. A pack
// without a service fits all services, and payment of the pack plays no part.
std::optional<Pack> pickPackForSession(const std::vector<Pack>& packs, std::string_view serviceId,
                                       std::int64_t appointmentStart, std::string_view zone) {
  const auto day = dateKeyInZone(appointmentStart, zone);
  // These pointers refer into the caller's list and live only for this call; the chosen pack is
  // returned as a copy.
  std::vector<const Pack*> candidates;
  for (const auto& p : packs) {
    if (p.serviceId && *p.serviceId != serviceId) continue;
    if (p.sessionsUsed >= p.sessionsTotal) continue;
    if (p.expiresOn && *p.expiresOn < day) continue;
    candidates.push_back(&p);
  }
  // Packs tied to the service go before general ones, which leaves the flexible ones for later.
  // Within each group the earliest created comes first, and equal times keep their input order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Pack* a, const Pack* b) {
    if (a->serviceId.has_value() != b->serviceId.has_value()) return a->serviceId.has_value();
    return a->createdAt < b->createdAt;
  });
  if (candidates.empty()) return std::nullopt;
  return *candidates.front();
}

// The first matching state wins: cancellation hides a payment, and a recorded payment outranks a
// linked pack. "pack_available" is offered only for a booked seat, so an attended one with neither
// link reads "unpaid" even when a pack would fit.
std::string attendeePaymentState(const Seat& seat, const Appointment& appointment, const std::vector<Pack>& packs,
                                 std::string_view zone) {
  if (seat.status == "cancelled" || appointment.status == "cancelled") return "cancelled";
  if (seat.financeId) return "paid";
  if (seat.packId) return "covered_by_pack";
  if (seat.status == "booked" && pickPackForSession(packs, appointment.serviceId, appointment.startsAt, zone))
    return "pack_available";
  return "unpaid";
}

// Allows one settlement per seat: a linked pack or finance entry closes the way to another
// payment.
bool canRegisterSessionPayment(const Seat& seat, const Appointment& appointment) {
  return seat.status != "cancelled" && appointment.status != "cancelled" && !seat.packId && !seat.financeId;
}

bool mayCollectServicePayment(std::string_view role, std::string_view userId,
                              std::string_view appointmentPractitionerId, bool practitionersCanCollect) {
  if (isAdminRole(role)) return true;
  // The empty-id test matters because an empty user id would otherwise equal an appointment's
  // empty practitioner id.
  return isPractitionerRole(role) && practitionersCanCollect && !userId.empty() && userId == appointmentPractitionerId;
}

// Admins may change amount and category and have no date window. Any other role gets the locked
// price and a window that ends today, so an unknown role falls under the strict rules. Permission
// to collect at all is decided by mayCollectServicePayment.
PaymentFormRules servicePaymentFormRules(std::string_view role, std::string_view today) {
  if (isAdminRole(role)) return {false, true, std::nullopt, std::nullopt};
  return {true, false, addDaysIso(today, -kPractitionerPaymentBackdateDays), std::string(today)};
}

ServicePaymentVerdict validateServicePayment(const ServicePaymentInput& in) {
  const auto rules = servicePaymentFormRules(in.role, in.today);
  ServicePaymentVerdict v;
  // Validity is tested first, because the window limits are compared as text and that order holds
  // only for well-formed keys.
  if (!isValidDateKey(in.paidOn) || (rules.minDate && in.paidOn < *rules.minDate) ||
      (rules.maxDate && in.paidOn > *rules.maxDate))
    v.dateError = true;
  // With a locked amount the result carries the price in all cases. A typed amount that differs is
  // reported as an error, not silently replaced.
  if (rules.amountLocked) {
    if (in.amount && *in.amount != in.price) v.amountError = true;
    v.amount = in.price;
  } else {
    if (in.amount && !(std::isfinite(*in.amount) && *in.amount > 0)) v.amountError = true;
    v.amount = in.amount.value_or(0);
  }
  v.ok = !v.amountError && !v.dateError;
  // Category and date are filled in only for an accepted payment. A category sent under rules that
  // do not let it be edited is dropped without an error.
  if (v.ok) {
    if (rules.categoryEditable && in.categoryId) v.categoryId = in.categoryId;
    v.paidOn = in.paidOn;
  }
  return v;
}

// Builds the translation key for a message: "priceRange" becomes "services.validation.priceRange".
std::string validationKey(std::string_view shortName) { return "services.validation." + std::string(shortName); }

// Reports at most one error per field and checks all fields, so a form can mark them together. A
// price of 0 is allowed. Text limits count UTF-16 units after trimming, so a character outside the
// basic plane counts as two.
FieldErrors validateService(const ServiceInput& in) {
  FieldErrors e;
  const auto name = trim(in.name);
  if (name.empty())
    e.emplace_back("name", validationKey("nameRequired"));
  else if (utf16Length(name) > 120)
    e.emplace_back("name", validationKey("nameTooLong"));
  if (!isInteger(in.durationMin) || in.durationMin < 5 || in.durationMin > 480)
    e.emplace_back("durationMin", validationKey("durationRange"));
  if (!std::isfinite(in.price) || in.price < 0 || in.price > 1e9) e.emplace_back("price", validationKey("priceRange"));
  if (in.kind == "individual") {
    if (in.capacity != 1) e.emplace_back("capacity", validationKey("individualCapacity"));
  } else if (in.kind == "group") {
    if (!isInteger(in.capacity) || in.capacity < 1 || in.capacity > 500)
      e.emplace_back("capacity", validationKey("capacityRange"));
  }
  return e;
}

FieldErrors validateServiceDescription(const std::optional<std::string>& description) {
  FieldErrors e;
  if (description && utf16Length(trim(*description)) > kServiceDescriptionMax)
    e.emplace_back("description", validationKey("descriptionTooLong"));
  return e;
}

// Times are checked in stages, because the overlap test needs two readable times in the right
// order. A window being edited must be left out of the others, or it will overlap itself.
FieldErrors validateAvailabilityWindow(const WindowInput& in, const std::vector<Window>& others) {
  FieldErrors e;
  if (!isInteger(in.weekday) || in.weekday < 0 || in.weekday > 6)
    e.emplace_back("weekday", validationKey("weekdayRange"));
  const bool noStart = trim(in.startTime).empty(), noEnd = trim(in.endTime).empty();
  if (noStart) e.emplace_back("startTime", validationKey("timeRequired"));
  if (noEnd) e.emplace_back("endTime", validationKey("timeRequired"));
  if (noStart || noEnd) return e;
  const auto start = minutesOfTime(in.startTime), end = minutesOfTime(in.endTime);
  // Unreadable times and an end at or before the start share one message, so a window cannot run
  // over midnight.
  if (!start || !end || *end <= *start) {
    e.emplace_back("endTime", validationKey("endAfterStart"));
    return e;
  }
  for (const auto& w : others) {
    if (w.weekday != static_cast<int>(in.weekday)) continue;
    const auto ws = minutesOfTime(w.startTime), we = minutesOfTime(w.endTime);
    // Strict comparisons let windows touch: 09:00 to 12:00 and 12:00 to 15:00 are both accepted.
    // The loop stops at the first overlap, so the field gets one error.
    if (ws && we && *ws<*end&& * we> * start) {
      e.emplace_back("endTime", validationKey("windowOverlap"));
      break;
    }
  }
  return e;
}

FieldErrors validateTimeOff(std::optional<std::int64_t> startsAt, std::optional<std::int64_t> endsAt,
                            std::string_view reason) {
  FieldErrors e;
  if (!startsAt) e.emplace_back("startsAt", validationKey("dateRequired"));
  if (!endsAt) e.emplace_back("endsAt", validationKey("dateRequired"));
  // The order is compared only when both ends are present; missing ones have already been reported
  // above.
  if (startsAt && endsAt && *endsAt <= *startsAt) e.emplace_back("endsAt", validationKey("endAfterStart"));
  // Counted as saved: the store keeps the reason trimmed.
  if (utf16Length(trim(reason)) > 200) e.emplace_back("reason", validationKey("reasonTooLong"));
  return e;
}

FieldErrors validatePatient(std::string_view fullName, std::string_view phone) {
  FieldErrors e;
  const auto name = trim(fullName);
  if (name.empty())
    e.emplace_back("fullName", validationKey("nameRequired"));
  else if (utf16Length(name) > 120)
    e.emplace_back("fullName", validationKey("nameTooLong"));
  const auto length = utf16Length(trim(phone));
  // Only the trimmed length is checked, from 3 to 40; the characters themselves are not.
  if (length < 3 || length > 40) e.emplace_back("phone", validationKey("phoneRange"));
  return e;
}

// Runs the full validation, then keeps only errors the edit is responsible for. A record stored
// with a 130-character name can still have its phone changed. An empty name is reported even if it
// was stored that way, while an unchanged phone is let through.
FieldErrors validatePatientEdit(const PatientFields& edited, const PatientFields& stored) {
  FieldErrors out;
  const bool nameChanged = trim(edited.fullName) != trim(stored.fullName);
  const bool phoneChanged = trim(edited.phone) != trim(stored.phone);
  for (auto& [field, key] : validatePatient(edited.fullName, edited.phone)) {
    if (field == "fullName" && (nameChanged || trim(edited.fullName).empty())) out.emplace_back(field, key);
    if (field == "phone" && phoneChanged) out.emplace_back(field, key);
  }
  return out;
}

// A user cares for a patient they created, or one with a seat in an appointment they run. Seat and
// appointment status are not looked at, so a cancelled booking still counts.
bool isPatientCaredBy(std::string_view userId, std::string_view patientId,
                      const std::optional<std::string>& patientCreatedBy, const std::vector<Appointment>& appointments,
                      const std::vector<Seat>& seats) {
  if (userId.empty()) return false;
  if (patientCreatedBy && *patientCreatedBy == userId) return true;
  for (const auto& s : seats) {
    if (s.patientId != patientId) continue;
    for (const auto& a : appointments)
      if (a.id == s.appointmentId && a.practitionerId == userId) return true;
  }
  return false;
}

// Admins may read without caring for the patient. A practitioner needs that link or at least one
// note already visible to them, such as one they wrote earlier.
bool canSeePatientNotes(std::string_view role, bool caredBy, std::size_t visibleNotes) {
  if (isAdminRole(role)) return true;
  return isPractitionerRole(role) && (caredBy || visibleNotes > 0);
}

// Stricter than reading: admins too must care for the patient before they can write.
bool canWritePatientNote(std::string_view role, bool caredBy) {
  return (isPractitionerRole(role) || isAdminRole(role)) && caredBy;
}

// Takes the most recently recorded consent that has not been revoked. Revoking the newest
// therefore leaves an older unrevoked one in force.
std::optional<Consent> activeConsent(const std::vector<Consent>& consents, std::string_view patientId) {
  const Consent* best = nullptr;
  for (const auto& c : consents)
    if (c.patientId == patientId && !c.revokedAt && (!best || c.recordedAt > best->recordedAt)) best = &c;
  if (!best) return std::nullopt;
  return *best;
}

bool canSeeConsent(bool isAdmin, bool canNote) { return isAdmin || canNote; }

std::vector<Note> visiblePatientNotes(const std::vector<Note>& notes, std::string_view gymId,
                                      std::string_view patientId, std::string_view viewerId,
                                      const std::vector<Consent>& consents) {
  // An active consent opens the patient's notes to the viewer; without one, only notes the viewer
  // wrote are returned. The viewer's role is not checked here, so callers must apply
  // canSeePatientNotes.
  const bool shared = activeConsent(consents, patientId).has_value();
  std::vector<Note> out;
  for (const auto& n : notes)
    if (n.gymId == gymId && n.patientId == patientId && !n.deleted && (shared || n.authorId == viewerId))
      out.push_back(n);
  // Newest first; notes with equal times keep their input order.
  std::stable_sort(out.begin(), out.end(), [](const Note& a, const Note& b) { return a.createdAt > b.createdAt; });
  return out;
}

FieldErrors validatePack(double sessionsTotal, double price, const std::optional<std::string>& expiresOn) {
  FieldErrors e;
  if (!isInteger(sessionsTotal) || sessionsTotal < 1 || sessionsTotal > 500)
    e.emplace_back("sessionsTotal", validationKey("sessionsRange"));
  if (!std::isfinite(price) || price < 0 || price > 1e9) e.emplace_back("price", validationKey("priceRange"));
  // An empty expiry text is accepted as no expiry, the same as an absent one.
  if (expiresOn && !expiresOn->empty() && !isDateKey(*expiresOn))
    e.emplace_back("expiresOn", validationKey("dateInvalid"));
  return e;
}

FieldErrors validatePayment(double amount, std::string_view paidOn) {
  FieldErrors e;
  // Zero is refused here, unlike for service and pack prices, which may be free.
  if (!std::isfinite(amount) || amount <= 0 || amount > 1e9) e.emplace_back("amount", validationKey("amountRange"));
  if (!isValidDateKey(paidOn)) e.emplace_back("paidOn", validationKey("dateInvalid"));
  return e;
}

FieldErrors validateNoteBody(std::string_view body) {
  FieldErrors e;
  const auto text = trim(body);
  if (text.empty())
    e.emplace_back("body", validationKey("noteRequired"));
  else if (utf16Length(text) > kNoteBodyMax)
    e.emplace_back("body", validationKey("noteTooLong"));
  return e;
}

bool isValidDateKey(std::string_view text) {
  const auto date = parseDateKey(text);
  // Converts to a day count and back. A date that does not exist cannot return unchanged, so
  // "2024-02-30" is refused.
  return date && formatDateKey(civilFromDays(daysFromCivil(*date))) == text;
}

// Accepts a comma as the decimal mark, so "12,5" gives 12.5. Signs and exponents are accepted as
// well, so callers must check the range, as validatePayment does.
std::optional<double> parseServiceAmount(std::string_view text) {
  auto s = trim(text);
  if (s.empty()) return std::nullopt;
  if (auto comma = s.find(','); comma != std::string::npos) s[comma] = '.';
  try {
    std::size_t used = 0;
    const double v = std::stod(s, &used);
    // stod stops at the first character it cannot use, so "12abc" would read as 12 without this
    // length test.
    if (used != s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

ConsentReference normalizeConsentReference(std::string_view text) {
  auto s = trim(text);
  // Blank text is valid and means no reference, while text that is too long is refused instead of
  // cut.
  if (s.empty()) return {true, std::nullopt};
  if (utf16Length(s) > kConsentReferenceMax) return {false, std::nullopt};
  return {true, s};
}

// Walks the day's windows in steps of the duration and keeps the slots that touch neither time off
// nor busy periods. The grid is anchored at the window's start, and a blocked slot does not shift
// those after it. A window from 09:00 to 10:00 with 45 minutes gives only 09:00, since the next
// slot would end at 10:30.
std::vector<Period> freeSlots(std::string_view dateKey, std::string_view zone, double durationMin,
                              const std::vector<Window>& windows, const std::vector<Period>& timeOff,
                              const std::vector<Period>& busy) {
  std::vector<Period> out;
  // A zero or negative duration would keep the slot loop below from advancing.
  if (!std::isfinite(durationMin) || durationMin <= 0) return out;
  const int weekday = weekdayOfKey(dateKey);
  std::vector<Period> blocked = timeOff;
  blocked.insert(blocked.end(), busy.begin(), busy.end());
  std::vector<const Window*> day;
  for (const auto& w : windows)
    if (w.weekday == weekday) day.push_back(&w);
  std::stable_sort(day.begin(), day.end(), [](const Window* a, const Window* b) {
    // Unreadable starts sort as minute 0 and are then skipped in the main loop.
    return minutesOfTime(a->startTime).value_or(0) < minutesOfTime(b->startTime).value_or(0);
  });
  const auto step = static_cast<std::int64_t>(durationMin * kMinuteMs);
  for (const auto* w : day) {
    const auto start = minutesOfTime(w->startTime);
    if (!start) continue;
    // Keeps only the "HH:MM" part, so a stored time with seconds works too.
    const auto windowEnd = instantFromZonedTime(dateKey, w->endTime.substr(0, 5), zone);
    for (double minute = *start; minute < 24 * 60; minute += durationMin) {
      // Each start is converted from wall-clock time on its own, so slots after a clock change
      // still show the expected local time.
      const auto slotStart = instantFromZonedTime(dateKey, hhmm(static_cast<int>(minute)), zone);
      const Period slot{slotStart, slotStart + step};
      if (slot.endsAt > windowEnd) break;
      const bool free = std::none_of(blocked.begin(), blocked.end(), [&](const Period& b) {
        return b.startsAt < slot.endsAt && b.endsAt > slot.startsAt;
      });
      if (free) out.push_back(slot);
    }
  }
  return out;
}

// Starts from the default hours and only widens them. The end is rounded up to a full hour, so
// 18:10 (minute 1090) gives (1090 + 59) / 60 = 19, and it is capped at 24.
HourRange agendaHourRange(const std::vector<Appointment>& appointments, std::string_view zone,
                          std::string_view dateKey) {
  HourRange r;
  for (const auto& a : appointments) {
    const auto item = dayItem(a, zone, dateKey);
    if (!item) continue;
    r.startHour = std::min(r.startHour, item->start / 60);
    r.endHour = std::max(r.endHour, std::min(24, (item->end + 59) / 60));
  }
  return r;
}

// Places overlapping appointments side by side. Items sorted by start are grouped into clusters
// linked by overlap, each takes the first free lane, and a whole cluster shares one lane count.
// For 09:00-10:00, 09:30-11:00 and 10:00-10:30 the lanes are 0, 1 and 0, with a count of 2 for all
// three.
std::vector<LaneItem> layoutAgendaLanes(const std::vector<Appointment>& appointments, std::string_view zone,
                                        std::string_view dateKey, HourRange range) {
  const int dayStart = range.startHour * 60;
  const int span = (range.endHour - range.startHour) * 60;
  std::vector<DayItem> items;
  for (const auto& a : appointments)
    if (auto item = dayItem(a, zone, dateKey)) items.push_back(*item);
  std::stable_sort(items.begin(), items.end(), [](const DayItem& a, const DayItem& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });

  std::vector<int> lane(items.size()), lanes(items.size(), 1);
  std::vector<std::size_t> cluster;
  std::vector<int> laneEnds;
  int clusterEnd = 0;
  // The number of lanes is known only once the cluster is complete, so it is written back to its
  // members here.
  auto close = [&] {
    for (auto i : cluster) lanes[i] = static_cast<int>(laneEnds.size());
    cluster.clear();
    laneEnds.clear();
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    // An item that starts at or after the latest end so far overlaps nothing in the cluster, so a
    // new one begins.
    if (!cluster.empty() && items[i].start >= clusterEnd) close();
    std::size_t l = 0;
    while (l < laneEnds.size() && laneEnds[l] > items[i].start) ++l;
    if (l == laneEnds.size()) laneEnds.push_back(items[i].end);
    laneEnds[l] = items[i].end;
    lane[i] = static_cast<int>(l);
    // Tracks the latest end in the cluster, not the last item's end, since a long early item may
    // outlast later ones.
    clusterEnd = cluster.empty() ? items[i].end : std::max(clusterEnd, items[i].end);
    cluster.push_back(i);
  }
  // The last cluster has no following item to close it; without this call its items would keep a
  // count of 1.
  close();

  std::vector<LaneItem> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int start = std::max(items[i].start, dayStart);
    const int end = std::min(items[i].end, dayStart + span);
    // Skips items wholly outside the visible hours and prevents a division by zero for an empty
    // range. Such items still took part in lane assignment above.
    if (span <= 0 || end <= start) continue;
    // Offset and height are percentages of the visible span. With hours 8 to 20 the span is 720
    // minutes, so 09:00 to 10:30 sits at about 8.33 with a height of 12.5.
    out.push_back({items[i].id, (start - dayStart) * 100.0 / span, (end - start) * 100.0 / span, lane[i], lanes[i]});
  }
  return out;
}

}  // namespace gym::rules::services
