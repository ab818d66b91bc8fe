#pragma once
// Rules of clinical services as plain functions: seats and attendance, packs,
// who may collect which payment, notes and consents, input limits, the free
// slots offered for booking and the agenda's day grid. Instants are
// milliseconds since the epoch; "the gym's day" of an instant is its date key
// in the gym's zone.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gym::rules::services {

inline constexpr int kPractitionerPaymentBackdateDays = 7;
inline constexpr std::size_t kConsentReferenceMax = 200;
inline constexpr std::size_t kNoteBodyMax = 5000;
inline constexpr std::size_t kServiceDescriptionMax = 2000;
inline constexpr int kAgendaStartHour = 7;
inline constexpr int kAgendaEndHour = 21;

bool isAdminRole(std::string_view role);
bool isPractitionerRole(std::string_view role);

// The parts of the records the rules read.
struct Appointment {
  std::string id, serviceId, practitionerId;
  std::int64_t startsAt = 0, endsAt = 0;
  std::int64_t capacity = 1;
  std::string status = "scheduled";  // scheduled | cancelled | completed | no_show
  double price = 0;
};
struct Seat {
  std::string id, appointmentId, patientId;
  std::string status = "booked";  // booked | attended | no_show | cancelled
  std::optional<std::string> packId, financeId;
};
struct Pack {
  std::string id, patientId;
  std::optional<std::string> serviceId;  // none: any service
  std::int64_t sessionsTotal = 1, sessionsUsed = 0;
  std::optional<std::string> expiresOn;  // last usable day, inclusive
  std::optional<std::int64_t> paidAt;
  std::int64_t createdAt = 0;
};
struct Window {
  std::string practitionerId;
  int weekday = 0;  // 0 = Sunday
  std::string startTime, endTime;
};
struct Period {
  std::int64_t startsAt = 0, endsAt = 0;
  bool operator==(const Period&) const = default;
};

// ---- booking ----
// True when an appointment of the practitioner that is not cancelled overlaps
// [start, end); touching ends do not overlap.
bool slotTaken(const std::vector<Appointment>& appointments, std::string_view practitionerId, std::int64_t start,
               std::int64_t end);

// ---- seats ----
int countTakenSeats(const std::vector<Seat>& seats);
int freeSeats(const Appointment& appointment, const std::vector<Seat>& seats);
bool canSeatPatient(const Appointment& appointment, const std::vector<Seat>& seats, std::string_view patientId);
// "attend", "no_show", "cancel" for a booked seat; "undo" for a marked one.
std::vector<std::string> attendeeActions(const Seat& seat, const Appointment& appointment);
bool canCancelAppointment(const Appointment& appointment, const std::vector<Seat>& seats);
std::string deriveAppointmentStatus(const std::vector<Seat>& seats);

// ---- packs ----
struct PackBalance {
  std::int64_t remaining = 0, total = 0;
};
PackBalance packBalance(const Pack& pack);
// "active" | "exhausted" | "expired" at the instant, in the zone.
std::string packStatus(const Pack& pack, std::int64_t nowMs, std::string_view zone);
bool isPackUnpaid(const Pack& pack);
std::optional<Pack> pickPackForSession(const std::vector<Pack>& packs, std::string_view serviceId,
                                       std::int64_t appointmentStart, std::string_view zone);

// ---- payments ----
// "cancelled" | "paid" | "covered_by_pack" | "pack_available" | "unpaid"
std::string attendeePaymentState(const Seat& seat, const Appointment& appointment, const std::vector<Pack>& packs,
                                 std::string_view zone);
bool canRegisterSessionPayment(const Seat& seat, const Appointment& appointment);
bool mayCollectServicePayment(std::string_view role, std::string_view userId,
                              std::string_view appointmentPractitionerId, bool practitionersCanCollect);
struct PaymentFormRules {
  bool amountLocked = false;
  bool categoryEditable = true;
  std::optional<std::string> minDate, maxDate;
};
PaymentFormRules servicePaymentFormRules(std::string_view role, std::string_view today);
struct ServicePaymentInput {
  std::string role, today;
  double price = 0;
  std::optional<double> amount;
  std::optional<std::string> categoryId;
  std::string paidOn;
};
struct ServicePaymentVerdict {
  bool ok = false;
  bool amountError = false, dateError = false;
  double amount = 0;
  std::optional<std::string> categoryId;
  std::string paidOn;
};
ServicePaymentVerdict validateServicePayment(const ServicePaymentInput& input);

// ---- notes and consents ----
struct Consent {
  std::string id, patientId;
  std::int64_t recordedAt = 0;
  std::optional<std::int64_t> revokedAt;
};
struct Note {
  std::string id, gymId, patientId, authorId;
  std::int64_t createdAt = 0;
  bool deleted = false;
};
// The user registered the patient, or delivers an appointment in which the
// patient holds a seat (any status).
bool isPatientCaredBy(std::string_view userId, std::string_view patientId,
                      const std::optional<std::string>& patientCreatedBy, const std::vector<Appointment>& appointments,
                      const std::vector<Seat>& seats);
bool canSeePatientNotes(std::string_view role, bool caredBy, std::size_t visibleNotes);
bool canWritePatientNote(std::string_view role, bool caredBy);
// The patient's consent that is not revoked, latest recorded first; none.
std::optional<Consent> activeConsent(const std::vector<Consent>& consents, std::string_view patientId);
bool canSeeConsent(bool isAdmin, bool canNote);
// The notes of the gym and patient, not deleted, by the viewer or by anyone
// while the patient's consent is active; newest first.
std::vector<Note> visiblePatientNotes(const std::vector<Note>& notes, std::string_view gymId,
                                      std::string_view patientId, std::string_view viewerId,
                                      const std::vector<Consent>& consents);
inline bool isNoteAuthor(const Note& note, std::string_view userId) { return note.authorId == userId; }

// ---- validators: field name -> message key, in the order of the fields ----
using FieldErrors = std::vector<std::pair<std::string, std::string>>;
std::string validationKey(std::string_view shortName);

struct ServiceInput {
  std::string name, kind = "individual";
  double durationMin = 0, price = 0, capacity = 1;
};
FieldErrors validateService(const ServiceInput& input);
// The description as saved (trimmed) holds at most kServiceDescriptionMax characters.
FieldErrors validateServiceDescription(const std::optional<std::string>& description);
struct WindowInput {
  double weekday = 0;
  std::string startTime, endTime;
};
// `others`: the practitioner's windows that are not removed.
FieldErrors validateAvailabilityWindow(const WindowInput& input, const std::vector<Window>& others);
FieldErrors validateTimeOff(std::optional<std::int64_t> startsAt, std::optional<std::int64_t> endsAt,
                            std::string_view reason);
FieldErrors validatePatient(std::string_view fullName, std::string_view phone);
struct PatientFields {
  std::string fullName, phone;
};
// The errors of validatePatient shown under the fields of an edit: the name's
// when it changed or is blank, the phone's when it changed.
FieldErrors validatePatientEdit(const PatientFields& edited, const PatientFields& stored);
FieldErrors validatePack(double sessionsTotal, double price, const std::optional<std::string>& expiresOn);
FieldErrors validatePayment(double amount, std::string_view paidOn);
FieldErrors validateNoteBody(std::string_view body);
bool isValidDateKey(std::string_view text);
std::optional<double> parseServiceAmount(std::string_view text);
// Trimmed reference; none for the empty text; nullopt-of-optional for an
// overlong one (reported as `ok` false).
struct ConsentReference {
  bool ok = true;
  std::optional<std::string> value;
};
ConsentReference normalizeConsentReference(std::string_view text);

// ---- time layout ----
std::vector<Period> freeSlots(std::string_view dateKey, std::string_view zone, double durationMin,
                              const std::vector<Window>& windows, const std::vector<Period>& timeOff,
                              const std::vector<Period>& busy);
struct HourRange {
  int startHour = kAgendaStartHour, endHour = kAgendaEndHour;
};
HourRange agendaHourRange(const std::vector<Appointment>& appointments, std::string_view zone,
                          std::string_view dateKey);
struct LaneItem {
  std::string id;
  double topPct = 0, heightPct = 0;
  int lane = 0, lanes = 1;
};
std::vector<LaneItem> layoutAgendaLanes(const std::vector<Appointment>& appointments, std::string_view zone,
                                        std::string_view dateKey, HourRange range);

}  // namespace gym::rules::services
