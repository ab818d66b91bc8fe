// The clinical-service calls: error codes and refusals, rejection keys, the
// argument records and the rollback of a set-aside call.

#include <gmock/gmock.h>

#include "backend/errors.hpp"
#include "stores/service_calls.hpp"
#include "sync/local_store.hpp"
#include "sync/service.hpp"

namespace gym::stores::services {
namespace {

using ::testing::ElementsAre;

// Wraps the error in an exception_ptr because the functions under test take one, and fixes the
// kind to Postgrest. In the rows below the app's own code, such as SLOT_TAKEN, travels in the
// message while `code` holds the database's code.
std::exception_ptr backendError(const std::string& message, const std::string& code) {
  return std::make_exception_ptr(backend::BackendError(ErrorKind::Postgrest, message, code));
}

// Code and refusal are checked separately because a recognised code does not imply a refusal:
// PATIENT_NOT_FOUND yields its code but counts as false. The code normally comes from the trimmed
// message; for 23P01 the message is free text, so SLOT_TAKEN has to be derived from the database
// code instead.
TEST(ServiceCallsTest, ErrorCodesAndRefusals) {
  struct Case {
    const char* name;
    std::exception_ptr error;
    // nullopt means no service code could be read, as for the network failure and the null
    // pointer.
    std::optional<std::string> code;
    bool refusal;
  } const cases[] = {
      {"code with blanks around it", backendError("  SLOT_TAKEN \n", "P0001"), "SLOT_TAKEN", true},
      {"exclusion violation", backendError("conflicting key value violates exclusion constraint", "23P01"),
       "SLOT_TAKEN", true},
      {"network failure", std::make_exception_ptr(backend::BackendError(ErrorKind::Network, "fetch failed: reset")),
       std::nullopt, false},
      {"consent code is no refusal", backendError("CONSENT_ALREADY_ACTIVE", "P0001"), "CONSENT_ALREADY_ACTIVE", false},
      {"not found is retried", backendError("PATIENT_NOT_FOUND", "P0002"), "PATIENT_NOT_FOUND", false},
      {"local refusal", std::make_exception_ptr(ServiceError("APPOINTMENT_FULL")), "APPOINTMENT_FULL", true},
      {"plain error with a code message", std::make_exception_ptr(std::runtime_error("NOT_ALLOWED")), "NOT_ALLOWED",
       true},
      {"no error", nullptr, std::nullopt, false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the streamed name
  // tells which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(serviceErrorCode(c.error), c.code) << c.name;
    EXPECT_EQ(isServiceRefusal(c.error), c.refusal) << c.name;
  }
  // The key depends on the called function as well as the code: NOT_ALLOWED gets a
  // payment-specific text here and the general one for a pack sale.
  EXPECT_EQ(rejectionMessageKey("register_service_payment", "NOT_ALLOWED"), "services.errors.paymentNotAllowed");
  EXPECT_EQ(rejectionMessageKey("sell_service_pack", "NOT_ALLOWED"), "services.errors.notAllowed");
  // Without a code there is nothing specific to tell, so the key falls back to the generic one.
  EXPECT_EQ(rejectionMessageKey("sell_service_pack", std::nullopt), "errors.generic");
  EXPECT_EQ(rejectionMessageKey("add_service_attendee", "PACK_NOT_FOUND"), "services.errors.notFound");
}

TEST(ServiceCallsTest, ArgumentRecords) {
  // The whole object is compared, so absent optionals must appear as explicit nulls, not as
  // missing keys. 1767258000000 ms is 09:00 UTC on 1 January 2026, and the blank location "  "
  // turns into null.
  EXPECT_EQ(buildCreateAppointmentArgs({"a1", "s1", "p1", 1767258000000, std::nullopt, std::nullopt, "  "}),
            (Json{{"p_appointment_id", "a1"},
                  {"p_service_id", "s1"},
                  {"p_practitioner_id", "p1"},
                  {"p_starts_at", "2026-01-01T09:00:00.000Z"},
                  {"p_patient_id", nullptr},
                  {"p_attendee_id", nullptr},
                  {"p_location", nullptr}}));
  EXPECT_EQ(buildServicePaymentArgs("k", {"seat", std::nullopt, 40, std::nullopt, "2026-01-01"})["p_pack_id"], nullptr);
  // The two invalid shapes: first both a seat and a pack, then neither.
  for (const PaymentTarget& bad : {PaymentTarget{"seat", "pack", 40, std::nullopt, "2026-01-01"},
                                   PaymentTarget{std::nullopt, std::nullopt, 40, std::nullopt, "2026-01-01"}}) {
    try {
      buildServicePaymentArgs("k", bad);
      // ADD_FAILURE records the failure without throwing, so reaching this line does not fall into
      // the catch below.
      ADD_FAILURE() << "built a payment with two targets or none";
    } catch (const std::exception& e) {
      // The catch accepts any std::exception, so the text is what proves that the target check
      // raised it.
      EXPECT_STREQ(e.what(), "a service payment targets exactly one of attendee or pack");
    }
  }
}

// Each row gives a queued call and the exact trace its rollback must leave. Calls that created
// rows delete them; cancelling or marking attendance created none, so `deleted` is empty there,
// yet the failure is still recorded.
TEST(ServiceCallsTest, RollbackDeletesTheOptimisticRowsAndRecordsOneFailure) {
  struct Case {
    const char* fn;
    Json args;
    // Order matters: the seat goes before the appointment it belongs to. The prefix tells a mirror
    // delete from a hard one, which the payment's finance row uses.
    std::vector<std::string> deleted;
    // One entry even when two rows are deleted: a new appointment with a seat is reported under
    // the appointment.
    std::string failure;
  } const cases[] = {
      {"create_service_appointment",
       {{"p_appointment_id", "a1"}, {"p_attendee_id", "s1"}},
       {"mirror gym_service_attendees s1", "mirror gym_service_appointments a1"},
       "gym_service_appointments a1"},
      {"create_service_appointment",
       {{"p_appointment_id", "a1"}, {"p_attendee_id", nullptr}},
       {"mirror gym_service_appointments a1"},
       "gym_service_appointments a1"},
      {"add_service_attendee",
       {{"p_attendee_id", "s1"}},
       {"mirror gym_service_attendees s1"},
       "gym_service_attendees s1"},
      {"sell_service_pack", {{"p_pack_id", "k1"}}, {"mirror gym_service_packs k1"}, "gym_service_packs k1"},
      {"register_service_payment", {{"p_idempotency_key", "f1"}}, {"hard gym_finances f1"}, "gym_finances f1"},
      {"cancel_service_attendance", {{"p_attendee_id", "s1"}}, {}, "gym_service_attendees s1"},
      {"mark_service_attendance", {{"p_attendee_id", "s1"}}, {}, "gym_service_attendees s1"},
      {"cancel_service_appointment", {{"p_appointment_id", "a1"}}, {}, "gym_service_appointments a1"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> deleted, failures;
    sync::RollbackOps ops;
    // The attempt is logged before the throw, so a failing delete still shows up in `deleted`.
    ops.deleteMirrorRow = [&](const std::string& t, const std::string& id) {
      deleted.push_back("mirror " + t + " " + id);
      // With a1 and s1, the seat's delete throws first, and the test then still expects the
      // appointment's delete and the recorded failure.
      if (t == "gym_service_attendees") throw std::runtime_error("disk full");  // the next step still runs
    };
    ops.hardDeleteRow = [&](const std::string& t, const std::string& id) { deleted.push_back("hard " + t + " " + id); };
    ops.recordFailure = [&](const std::string& t, const Json& row, std::exception_ptr) {
      failures.push_back(t + " " + row["id"].get<std::string>());
    };
    sync::QueuedRpc call;
    call.id = "q1";
    call.fn = c.fn;
    call.args = c.args;
    rollbackServiceRpc(call, nullptr, ops);
    EXPECT_EQ(deleted, c.deleted) << c.fn;
    // ElementsAre with a single value also fails on a second entry, which pins the count to one.
    EXPECT_THAT(failures, ElementsAre(c.failure)) << c.fn;
  }
  // Calls of other domains are not touched.
  int touched = 0;
  sync::RollbackOps ops;
  // Both delete hooks and the failure hook raise the same counter, so zero at the end proves that
  // none of the three ran.
  ops.deleteMirrorRow = ops.hardDeleteRow = [&](const std::string&, const std::string&) { ++touched; };
  ops.recordFailure = [&](const std::string&, const Json&, std::exception_ptr) { ++touched; };
  sync::QueuedRpc other;
  other.fn = "register_dues_payment";
  rollbackServiceRpc(other, nullptr, ops);
  EXPECT_EQ(touched, 0);
}

}  // namespace
}  // namespace gym::stores::services
