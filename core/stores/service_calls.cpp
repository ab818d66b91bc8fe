/*
 * Turns clinical-service calls into JSON arguments for the backend, reads the errors that come
 * back, and undoes the local traces of a call that was set aside. An error travels in one
 * direction: its text becomes a known code, and that code then decides whether the call was
 * refused for good and which translated message is shown. One table of codes sits under all of
 * these steps, so a code missing there is treated as unknown by each of them. The rollback reads
 * ids back out of the same "p_" keys that the builders write, so a key renamed in one place must
 * be renamed in the other.
 */
#include "stores/service_calls.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "rules/text.hpp"
#include "sync/local_store.hpp"
#include "sync/service.hpp"

namespace gym::stores::services {

namespace {

// The keys of this table define what counts as a service error code, and several codes may share
// one message, as the "not found" ones do. It is built once, on first use. The transparent
// std::less<> lets find take a string_view without building a string for each lookup.
const std::map<std::string, std::string, std::less<>>& errorKeys() {
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"SLOT_TAKEN", "services.errors.slotTaken"},
      {"APPOINTMENT_FULL", "services.errors.appointmentFull"},
      {"SERVICE_INACTIVE", "services.errors.serviceInactive"},
      {"PRACTITIONER_NOT_ASSIGNED", "services.errors.practitionerNotAssigned"},
      {"PRACTITIONER_TIME_OFF", "services.errors.practitionerTimeOff"},
      {"OUTSIDE_AVAILABILITY", "services.errors.outsideAvailability"},
      {"SLOT_IN_PAST", "services.errors.slotInPast"},
      {"APPOINTMENT_NOT_SCHEDULED", "services.errors.appointmentNotScheduled"},
      {"CANCEL_TOO_LATE", "services.errors.cancelTooLate"},
      {"ATTENDANCE_ALREADY_MARKED", "services.errors.attendanceAlreadyMarked"},
      {"ATTENDANCE_CANCELLED", "services.errors.attendanceCancelled"},
      {"COVERED_BY_PACK", "services.errors.coveredByPack"},
      {"ALREADY_PAID", "services.errors.alreadyPaid"},
      {"NOT_ALLOWED", "services.errors.notAllowed"},
      {"CONSENT_ALREADY_ACTIVE", "services.errors.consentAlreadyActive"},
      {"NO_ACTIVE_CONSENT", "services.errors.noActiveConsent"},
      {"NOT_AUTHENTICATED", "services.errors.notAuthenticated"},
      {"SERVICES_CATEGORY_MISSING", "services.errors.categoryMissing"},
      {"PATIENT_NOT_FOUND", "services.errors.notFound"},
      {"APPOINTMENT_NOT_FOUND", "services.errors.notFound"},
      {"ATTENDEE_NOT_FOUND", "services.errors.notFound"},
      {"PACK_NOT_FOUND", "services.errors.notFound"},
      {"SERVICE_NOT_FOUND", "services.errors.notFound"},
  };
  return keys;
}

// The subset of the table for which a retry is pointless. The consent codes, NOT_AUTHENTICATED and
// the "not found" codes are known but left out, so they get their own message without counting as
// a refusal. The size is written out by hand: an extra entry fails to compile, while a missing one
// leaves an empty view at the end.
constexpr std::array<std::string_view, 15> kRefusalCodes = {"SLOT_TAKEN",
                                                            "APPOINTMENT_FULL",
                                                            "SERVICE_INACTIVE",
                                                            "PRACTITIONER_NOT_ASSIGNED",
                                                            "PRACTITIONER_TIME_OFF",
                                                            "OUTSIDE_AVAILABILITY",
                                                            "SLOT_IN_PAST",
                                                            "APPOINTMENT_NOT_SCHEDULED",
                                                            "CANCEL_TOO_LATE",
                                                            "ATTENDANCE_ALREADY_MARKED",
                                                            "ATTENDANCE_CANCELLED",
                                                            "COVERED_BY_PACK",
                                                            "ALREADY_PAID",
                                                            "NOT_ALLOWED",
                                                            "SERVICES_CATEGORY_MISSING"};

// An absent value is sent as an explicit null, so the argument object has the same keys on each
// call.
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A non-empty text argument of a queued call.
std::optional<std::string> idArg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  // The builders write null for an absent id, so a null, a missing key and an empty text all have
  // to read as "no id" here.
  if (it == args.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool isServiceRpc(std::string_view fn) {
  return std::find(kServiceRpcNames.begin(), kServiceRpcNames.end(), fn) != kServiceRpcNames.end();
}

bool isServiceErrorCode(std::string_view text) { return errorKeys().find(text) != errorKeys().end(); }

std::optional<std::string> serviceErrorCode(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    // The message is tried before the database code, so a precise code in the text wins over the
    // general SLOT_TAKEN. This handler stands before the std::exception one because only here can
    // code() be read.
    const auto trimmed = rules::trim(e.what());
    if (isServiceErrorCode(trimmed)) return trimmed;
    if (e.code() == "23P01") return std::string("SLOT_TAKEN");
  } catch (const std::exception& e) {
    const auto trimmed = rules::trim(e.what());
    if (isServiceErrorCode(trimmed)) return trimmed;
  } catch (...) {
  }
  return std::nullopt;
}

// A null error or one without a known code is not a refusal, so an unexpected failure is not taken
// for a final answer.
bool isServiceRefusal(std::exception_ptr error) {
  const auto code = serviceErrorCode(error);
  return code && std::find(kRefusalCodes.begin(), kRefusalCodes.end(), *code) != kRefusalCodes.end();
}

std::string rejectionMessageKey(std::string_view fn, const std::optional<std::string>& code) {
  if (!code) return "errors.generic";
  // The same code has a second wording for payments, so this test must come before the table
  // lookup, which would return the general "not allowed" text.
  if (*code == "NOT_ALLOWED" && fn == "register_service_payment") return "services.errors.paymentNotAllowed";
  auto it = errorKeys().find(*code);
  return it == errorKeys().end() ? "errors.generic" : it->second;
}

// The start goes out as ISO text made from epoch milliseconds. A location of only blanks is sent
// as null, just like one that was not given.
Json buildCreateAppointmentArgs(const CreateAppointmentArgs& a) {
  std::optional<std::string> location;
  if (a.location) location = rules::trimmedOrNull(*a.location);
  return Json{{"p_appointment_id", a.appointmentId},   {"p_service_id", a.serviceId},
              {"p_practitioner_id", a.practitionerId}, {"p_starts_at", sync::isoFromMillis(a.startsAt)},
              {"p_patient_id", nullable(a.patientId)}, {"p_attendee_id", nullable(a.attendeeId)},
              {"p_location", nullable(location)}};
}

Json buildAddAttendeeArgs(const std::string& attendeeId, const std::string& appointmentId,
                          const std::string& patientId) {
  return Json{{"p_attendee_id", attendeeId}, {"p_appointment_id", appointmentId}, {"p_patient_id", patientId}};
}

Json buildCancelAttendanceArgs(const std::string& attendeeId) { return Json{{"p_attendee_id", attendeeId}}; }

Json buildCancelAppointmentArgs(const std::string& appointmentId) { return Json{{"p_appointment_id", appointmentId}}; }

Json buildMarkAttendanceArgs(const std::string& attendeeId, const std::string& status) {
  return Json{{"p_attendee_id", attendeeId}, {"p_status", status}};
}

Json buildSellPackArgs(const SellPackArgs& a) {
  return Json{{"p_pack_id", a.packId},
              {"p_patient_id", a.patientId},
              {"p_service_id", nullable(a.serviceId)},
              {"p_sessions_total", a.sessionsTotal},
              {"p_price", a.price},
              {"p_expires_on", nullable(a.expiresOn)}};
}

Json buildServicePaymentArgs(const std::string& idempotencyKey, const PaymentTarget& t) {
  // Equal presence means both are set or neither is. Only presence is compared, so an empty text
  // in one of the optionals still counts as a target.
  if (t.attendeeId.has_value() == t.packId.has_value())
    throw std::invalid_argument("a service payment targets exactly one of attendee or pack");
  return Json{{"p_idempotency_key", idempotencyKey},     {"p_attendee_id", nullable(t.attendeeId)},
              {"p_pack_id", nullable(t.packId)},         {"p_amount", t.amount},
              {"p_category_id", nullable(t.categoryId)}, {"p_paid_on", t.paidOn}};
}

// Calls of other names are ignored, so this can be handed any queued call. The optimistic rows go
// first, then one failure is recorded under the table and id that the call was about.
void rollbackServiceRpc(const sync::QueuedRpc& call, std::exception_ptr error, const sync::RollbackOps& ops) {
  if (!isServiceRpc(call.fn)) return;
  const Json& args = call.args;
  // Each deletion is caught on its own, so a failed one is logged and neither the next deletion
  // nor the recording of the failure is skipped.
  auto discard = [](const auto& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("[gym-sync] could not discard an optimistic service row: {}", e.what());
    } catch (...) {
      spdlog::error("[gym-sync] could not discard an optimistic service row: unknown error");
    }
  };
  auto mirror = [&](const char* table, const char* key) {
    if (auto id = idArg(args, key)) discard([&] { ops.deleteMirrorRow(table, *id); });
  };
  std::string table;
  const char* key = nullptr;
  if (call.fn == "create_service_appointment") {
    // The seat goes before its appointment. An appointment booked without a patient carries a null
    // seat id, and then only the appointment row is deleted.
    mirror("gym_service_attendees", "p_attendee_id");
    mirror("gym_service_appointments", "p_appointment_id");
    table = "gym_service_appointments", key = "p_appointment_id";
  } else if (call.fn == "add_service_attendee") {
    mirror("gym_service_attendees", "p_attendee_id");
    table = "gym_service_attendees", key = "p_attendee_id";
  } else if (call.fn == "sell_service_pack") {
    mirror("gym_service_packs", "p_pack_id");
    table = "gym_service_packs", key = "p_pack_id";
  } else if (call.fn == "register_service_payment") {
    // The payment's idempotency key is also the id of its local finance row, so it serves here
    // both to delete the row and to name the failure.
    if (auto id = idArg(args, "p_idempotency_key")) discard([&] { ops.hardDeleteRow("gym_finances", *id); });
    table = "gym_finances", key = "p_idempotency_key";
  } else if (call.fn == "cancel_service_appointment") {
    table = "gym_service_appointments", key = "p_appointment_id";
  } else {
    // What remains is cancelling or marking an attendance. As with cancelling an appointment, no
    // row is deleted, because the call created none: its target existed before.
    table = "gym_service_attendees", key = "p_attendee_id";
  }
  // A call without a usable id is still recorded, with a null id, so the failure does not vanish.
  const Json id = idArg(args, key) ? Json(*idArg(args, key)) : Json(nullptr);
  try {
    ops.recordFailure(table, Json{{"id", id}}, error);
  } catch (const std::exception& e) {
    spdlog::error("[gym-sync] could not record a rolled-back service call: {}", e.what());
  }
}

}  // namespace gym::stores::services
