#pragma once
// The seven clinical-service calls that the backend decides: their names and
// argument records, the service error codes with their message keys, which
// codes are business refusals, and the rollback of a call's optimistic rows
// when the sync engine sets the call aside.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace gym::sync {
struct QueuedRpc;
struct RollbackOps;
}  // namespace gym::sync

namespace gym::stores::services {

using Json = nlohmann::json;

inline constexpr std::array<std::string_view, 7> kServiceRpcNames = {
    "create_service_appointment", "add_service_attendee", "cancel_service_attendance", "cancel_service_appointment",
    "mark_service_attendance",    "sell_service_pack",    "register_service_payment"};
bool isServiceRpc(std::string_view fn);

// A local refusal of the services store; the code is also the message.
class ServiceError : public RefusalError {
 public:
  explicit ServiceError(const std::string& code) : RefusalError(code) {}
};

bool isServiceErrorCode(std::string_view text);
// The code an error carries: its trimmed message when that is a code, else
// SLOT_TAKEN for an exclusion-constraint violation (23P01), else none.
std::optional<std::string> serviceErrorCode(std::exception_ptr error);
// A business refusal that a retry cannot change.
bool isServiceRefusal(std::exception_ptr error);
// Translation key of a rejection notice's reason.
std::string rejectionMessageKey(std::string_view fn, const std::optional<std::string>& code);

// ---- argument records ----
struct CreateAppointmentArgs {
  std::string appointmentId, serviceId, practitionerId;
  std::int64_t startsAt = 0;
  std::optional<std::string> patientId, attendeeId, location;
};
Json buildCreateAppointmentArgs(const CreateAppointmentArgs& a);
Json buildAddAttendeeArgs(const std::string& attendeeId, const std::string& appointmentId,
                          const std::string& patientId);
Json buildCancelAttendanceArgs(const std::string& attendeeId);
Json buildCancelAppointmentArgs(const std::string& appointmentId);
Json buildMarkAttendanceArgs(const std::string& attendeeId, const std::string& status);
struct SellPackArgs {
  std::string packId, patientId;
  std::optional<std::string> serviceId;
  std::int64_t sessionsTotal = 1;
  double price = 0;
  std::optional<std::string> expiresOn;
};
Json buildSellPackArgs(const SellPackArgs& a);
struct PaymentTarget {
  std::optional<std::string> attendeeId, packId;
  double amount = 0;
  std::optional<std::string> categoryId;
  std::string paidOn;
};
// Throws when the payment targets both a seat and a pack, or neither.
Json buildServicePaymentArgs(const std::string& idempotencyKey, const PaymentTarget& target);

// Deletes the optimistic rows of a set-aside call and records its failure.
// Never throws.
void rollbackServiceRpc(const sync::QueuedRpc& call, std::exception_ptr error, const sync::RollbackOps& ops);

}  // namespace gym::stores::services
