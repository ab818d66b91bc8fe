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
#include <map>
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

// ---- read helpers over a snapshot ----
// People's and services' names in the order a reader expects: by their text
// with case and accents folded, then as written.
bool nameLess(const std::string& a, const std::string& b);
// A member patient's profile name (else e-mail), an external patient's name;
// "—" when there is none.
std::string patientDisplayName(const db::GymServicePatient& patient, const nlohmann::json& profiles);
struct ServicePractitioner {
  std::string id, name, role;
  bool pending = false;
};
// The staff who may deliver services, one entry per profile (an owner or
// administrator entry wins over a practitioner one), by role, active first,
// then by name.
std::vector<ServicePractitioner> servicePractitioners(const ServicesSnapshot& snapshot);
std::vector<ServicePractitioner> practitionersForService(const ServicesSnapshot& snapshot,
                                                         const std::string& serviceId);
struct PatientPackEntry {
  std::string id;
  std::int64_t remaining = 0, total = 0;
  std::string status;  // active | exhausted | expired
  bool unpaid = false;
};
struct PatientListEntry {
  const db::GymServicePatient* patient = nullptr;  // points into the snapshot
  std::string name, kind;                          // kind: member | external
  std::vector<PatientPackEntry> packs;             // oldest first
  std::int64_t activeSessionsLeft = 0;
};
// Patients whose name, a space and phone contain the trimmed, lower-cased
// query; sorted by name.
std::vector<PatientListEntry> searchPatients(const ServicesSnapshot& snapshot, std::int64_t nowMs,
                                             const std::string& query = "");
struct AgendaAttendee {
  const db::GymServiceAttendee* seat = nullptr;
  std::string patientName, payment;
};
struct AgendaItem {
  const db::GymServiceAppointment* appointment = nullptr;
  const db::GymService* service = nullptr;  // none when not in the snapshot
  std::string practitionerName;
  std::vector<AgendaAttendee> attendees;
  int seatsTaken = 0;
};
struct AgendaRange {
  std::int64_t from = 0, to = 0;  // [from, to)
  std::optional<std::string> practitionerId;
};
// Appointments starting in the range (any status), earliest first.
std::vector<AgendaItem> agendaItems(const ServicesSnapshot& snapshot, const AgendaRange& range);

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
// The sell-pack form's texts read and checked: {errors: field -> message key,
// sessionsTotal, price} with the numbers to send (none when unreadable). A
// payment collected with the sale needs a category and a price above zero.
struct PackSaleForm {
  std::string sessions, price;
  std::optional<std::string> expiresOn;
  bool collect = false;
  std::optional<std::string> categoryId;
};
nlohmann::json checkPackSaleForm(const PackSaleForm& form);
struct PatientEdit {
  std::string fullName, phone;
  std::optional<std::string> email, notes;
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
  void relabel() { publish(); }  // the state again, its texts in the current language
  const std::optional<ServicesSnapshot>& data() const { return snapshot_; }
  const std::vector<ServiceRejection>& rejections() const { return rejections_; }
  const std::optional<ServiceViewer>& viewer() const { return viewer_; }
  const StoreContext& context() const { return context_; }
  const std::map<std::string, std::vector<db::GymServicePatientNote>>& patientNotes() const { return notes_; }
  const std::map<std::string, std::vector<db::GymServicePatientConsent>>& patientConsents() const { return consents_; }
  const std::map<std::string, std::string>& noteProfileNames() const { return profileNames_; }

  // What the patients screen shows: the list for a search, and one patient's
  // detail (contact, packs, latest sessions, consent and notes) with the
  // actions the viewer is offered.
  Json patientsView(const std::string& query) const;
  Json patientDetail(const std::string& patientId) const;
  // What the catalogue and availability screens show: the services in their
  // order with a summary line and their practitioners' names, the staff who
  // may deliver services in their order, the week's day names from Monday and
  // each time off as a text, in the current language and the gym's zone.
  Json catalogueView() const;
  // The price a pack of `sessions` (the typed text) of the service suggests,
  // as the price field reads it ("450", "37.5"); empty for no service or no
  // whole count above 0.
  std::string packPriceHint(const std::string& serviceId, const std::string& sessions) const;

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
  // An unknown zone is an invalid value of the "timezone" field.
  void setTimezone(const std::string& zone);

  // ---- catalogue and availability screens ----
  // Time off from the form's local date-and-time texts ("YYYY-MM-DDTHH:MM"),
  // read in the gym's zone; an empty or unreadable text is a missing date.
  void addTimeOffLocal(const std::string& practitionerId, const std::string& from, const std::string& to,
                       const std::string& reason);
  // ---- end of catalogue and availability screens ----

  std::string createExternalPatient(const PatientRef& patient);
  void updatePatient(const std::string& patientId, const PatientEdit& edit);

  // Notes and consents, read per patient when its detail opens.
  void loadPatientNotes(const std::string& patientId);
  void loadPatientConsents(const std::string& patientId);
  void recordPatientConsent(const std::string& patientId, const std::string& reference);
  void revokePatientConsent(const std::string& patientId);
  void addPatientNote(const std::string& patientId, const std::string& body);
  void updatePatientNote(const std::string& noteId, const std::string& body);
  void deletePatientNote(const std::string& noteId);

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
  const db::GymServicePatient& requirePatient(const Context& c, const std::string& patientId) const;
  bool caredBy(const Context& c, const db::GymServicePatient& patient) const;
  void mayManageConsent(const Context& c, const db::GymServicePatient& patient) const;
  const db::GymServicePatientNote& findOwnNote(const Context& c, const std::string& noteId) const;
  void mergeProfileNames(const std::vector<std::string>& ids);
  void backgroundSync();
  void writeTail();
  // After a queued call: the page learns the call waits, then a cycle and a reload.
  void callTail();
  void publish();

  StoreContext context_;
  Publish publish_;
  std::optional<std::string> gymId_;
  std::optional<ServiceViewer> viewer_;
  std::optional<ServicesSnapshot> snapshot_;
  bool loading_ = false;
  std::optional<std::string> error_;
  std::vector<ServiceRejection> rejections_;
  std::map<std::string, std::vector<db::GymServicePatientNote>> notes_;
  std::map<std::string, std::vector<db::GymServicePatientConsent>> consents_;
  std::map<std::string, std::string> profileNames_;
};

// The procedures of the store's queued calls, with their rollback and their
// refusals, registered with the sync engine; and the dead-letter subscription
// that turns set-aside calls into rejection notices.
void registerServiceCalls(SyncPort& sync, std::shared_ptr<ServicesStore> store);

void exposeServicesStore(bridge::Router& router, boost::asio::any_io_executor executor,
                         std::shared_ptr<ServicesStore> store);

}  // namespace gym::stores
