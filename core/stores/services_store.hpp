#pragma once
// servicesStore: the active gym's clinical-services snapshot for the viewer,
// the rejection notices of refused service calls, and the clinical writes.
//
// Bookings, seats, attendance, packs and payments are decided by the backend:
// the store queues the call (stores/service_calls.hpp) and writes its
// optimistic rows in the same local transaction, so a failure leaves neither
// the call nor a row behind. Patients registered here are flagged rows that
// the push sends before the queue's second replay.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "db/records.hpp"
#include "rules/services.hpp"
#include "stores/store_context.hpp"

namespace gym::bridge {
class Router;
}
namespace gym::sync {
struct QueuedRpc;
}

namespace gym::stores {

struct ServiceViewer {
  std::string role;
  std::string userId;
};

struct ServicesSnapshot {
  std::string timezone;
  std::string currency;
  bool practitionersCanCollect = false;
  std::vector<db::GymService> services;
  std::vector<db::GymServicePractitioner> assignments;
  std::vector<db::GymPractitionerAvailability> availability;
  std::vector<db::GymPractitionerTimeOff> timeOff;
  std::vector<db::GymServicePatient> patients;
  std::vector<db::GymServiceAppointment> appointments;
  std::vector<db::GymServiceAttendee> attendees;
  std::vector<db::GymServicePack> packs;
  nlohmann::json staff = nlohmann::json::array();    // {profileId, role, status}
  nlohmann::json members = nlohmann::json::array();  // {id, fullName, email, phone}
  nlohmann::json profiles = nlohmann::json::array();
  nlohmann::json incomeCategories = nlohmann::json::array();  // {id, name, isDefault}
};

// Reads the gym's snapshot from the local database; throws when a read fails.
ServicesSnapshot loadServicesSnapshot(const StoreContext& context, const std::string& gymId);
// The instant at which the zone's wall clock shows a local date-and-time text
// ("YYYY-MM-DDTHH:MM"); none for an empty or unreadable text.
std::optional<std::int64_t> instantOfLocalDateTime(std::string_view localDateTime, std::string_view zone);
// Narrows the snapshot to what the viewer may see: whole for owners and
// admins, the practitioner's own appointments and patients for a
// practitioner, and nothing for any other role.
ServicesSnapshot scopeSnapshotForViewer(ServicesSnapshot snapshot, const ServiceViewer& viewer);
nlohmann::json toJson(const ServicesSnapshot& snapshot);

struct PatientRef {
  std::string kind;  // "existing" | "member" | "external"
  std::string patientId, profileId, fullName, phone;
  std::optional<std::string> email, notes;
};
struct AppointmentRequest {
  std::string serviceId, practitionerId;
  std::int64_t startsAt = 0;
  std::optional<PatientRef> patient;
  std::optional<std::string> location;
};
struct PaymentValues {
  double amount = 0;
  std::optional<std::string> categoryId;
  std::string paidOn;
};
struct PackSale {
  std::string patientId;
  std::optional<std::string> serviceId;
  double sessionsTotal = 1;
  double price = 0;
  std::optional<std::string> expiresOn;
  std::optional<PaymentValues> collect;  // amount ignored: the pack price
};
struct ServiceRejection {
  std::string id, fn;
  std::optional<std::string> code;
};

class ServicesStore {
 public:
  using Json = nlohmann::json;
  using Publish = std::function<void(const Json&)>;

  ServicesStore(StoreContext context, Publish publish);

  void reset();
  Json snapshot() const;
  const std::optional<ServicesSnapshot>& data() const { return snapshot_; }
  const std::vector<ServiceRejection>& rejections() const { return rejections_; }
  const std::optional<ServiceViewer>& viewer() const { return viewer_; }
  const StoreContext& context() const { return context_; }

  // Never throws: a failure keeps the old snapshot and sets the error text.
  void load(const std::string& gymId, ServiceViewer viewer);
  void reload();
  void noteRejection(const sync::QueuedRpc& call, std::exception_ptr error);
  void dismissRejection(const std::string& callId);

  // Catalogue and schedule: flagged rows for the push.
  std::string saveService(const std::optional<std::string>& id, const rules::services::ServiceInput& input,
                          const std::optional<std::string>& description, const std::optional<std::string>& color);
  void setServiceActive(const std::string& serviceId, bool active);
  void assignPractitioner(const std::string& serviceId, const std::string& practitionerId);
  void unassignPractitioner(const std::string& assignmentId);
  void addAvailability(const std::string& practitionerId, const rules::services::WindowInput& window);
  void removeAvailability(const std::string& windowId);
  void addTimeOff(const std::string& practitionerId, std::optional<std::int64_t> startsAt,
                  std::optional<std::int64_t> endsAt, const std::string& reason);
  void removeTimeOff(const std::string& timeOffId);

  // ---- catalogue and availability screens ----
  // Time off from the form's local date-and-time texts ("YYYY-MM-DDTHH:MM"),
  // read in the gym's zone; an empty or unreadable text is a missing date.
  void addTimeOffLocal(const std::string& practitionerId, const std::string& from, const std::string& to,
                       const std::string& reason);
  // ---- end of catalogue and availability screens ----

  std::string createExternalPatient(const PatientRef& patient);
  std::string createAppointment(const AppointmentRequest& request);
  void addAttendee(const std::string& appointmentId, const PatientRef& patient);
  void cancelAttendance(const std::string& seatId);
  void cancelAppointment(const std::string& appointmentId);
  void markAttendance(const std::string& seatId, const std::string& status);
  std::string sellPack(const PackSale& sale);
  void registerSessionPayment(const std::string& seatId, const PaymentValues& values);
  void registerPackPayment(const std::string& packId, const PaymentValues& values);

 private:
  struct Context {
    std::string gymId;
    ServiceViewer viewer;
    const ServicesSnapshot& snap;
  };
  Context requireContext() const;
  bool isAdmin() const;
  std::string resolvePatient(const Context& c, const PatientRef& ref);
  std::string insertExternalPatient(const Context& c, const PatientRef& ref);
  void registerServicePayment(const Context& c, const std::optional<std::string>& seatId,
                              const std::optional<std::string>& packId, const PaymentValues& values,
                              const std::string& currency, const std::optional<std::string>& patientId);
  void softDelete(const char* table, const std::string& id);
  void writeTail();
  void publish();

  StoreContext context_;
  Publish publish_;
  std::optional<std::string> gymId_;
  std::optional<ServiceViewer> viewer_;
  std::optional<ServicesSnapshot> snapshot_;
  bool loading_ = false;
  std::optional<std::string> error_;
  std::vector<ServiceRejection> rejections_;
};

// The procedures of the store's queued calls, with their rollback and their
// refusals, registered with the sync engine; and the dead-letter subscription
// that turns set-aside calls into rejection notices.
void registerServiceCalls(SyncPort& sync, std::shared_ptr<ServicesStore> store);

void exposeServicesStore(bridge::Router& router, boost::asio::any_io_executor executor,
                         std::shared_ptr<ServicesStore> store);

}  // namespace gym::stores
