#pragma once
// The local data owner guard: the local database belongs to one user at a
// time. The same user keeps the data, an unowned database restored by a
// silent session is adopted, anything else is wiped first. Runs for one user
// are coalesced while in flight (on the core loop).
#include <array>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/database.hpp"
#include "db/provider.hpp"

namespace gym::db {

enum class LocalOwnerOutcome { Kept, Adopted, Wiped };
const char* toString(LocalOwnerOutcome outcome);  // "kept", "adopted", "wiped"

class LocalDataNotReadyError : public AppError {
 public:
  explicit LocalDataNotReadyError(std::exception_ptr detail);
  // The underlying failure.
  const std::exception_ptr& detail() const { return detail_; }
  const std::string& detailMessage() const { return detailMessage_; }

 private:
  std::exception_ptr detail_;
  std::string detailMessage_;
};

inline constexpr const char* kLocalOwnerKey = "local_owner_id";

// Every local table the wipe empties, in order. local_backfills and the
// migration ledger are kept.
inline constexpr std::array<const char*, 30> kWipeTables = {
    "profiles", "gyms", "gym_memberships", "gym_invite_codes", "professional_clients", "gym_class_templates",
    "gym_class_instances", "gym_class_bookings", "routines", "routine_days", "exercises", "exercise_sets",
    "finance_categories", "gym_finances", "gym_member_billing", "sync_rpc_queue", "sync_dead_letters",
    "notification_inbox", "notification_backfill_cursor", "local_meta",
    // the clinical-services tables
    "gym_services", "gym_service_practitioners", "gym_practitioner_availability", "gym_practitioner_time_off",
    "gym_service_patients", "gym_service_patient_notes", "gym_service_patient_consents", "gym_service_appointments",
    "gym_service_attendees", "gym_service_packs"};

std::optional<std::string> getLocalOwnerId(Database& db);
void setLocalOwnerId(Database& db, const std::string& userId);
// Empties every table of the wipe list, going on past failures; then throws
// the first failure, if any.
void wipeLocalData(Database& db);

class OwnerGuard {
 public:
  OwnerGuard(boost::asio::any_io_executor executor, std::shared_ptr<DatabaseProvider> provider);
  ~OwnerGuard();

  // Makes the local data belong to `userId`. `interactive` is true for an
  // explicit sign-in or registration (or a sign-in event bringing another
  // user), false for a restored session. Fails only with
  // LocalDataNotReadyError, or LocalDatabaseDamagedError when the file is
  // damaged (then nothing is wiped). Must be awaited on the executor's thread.
  boost::asio::awaitable<LocalOwnerOutcome> ensureLocalDataOwner(std::string userId, bool interactive = false);

  // Sign-out's wipe (same list, through the shared handle).
  void wipeLocalData();

 private:
  struct Run;
  boost::asio::awaitable<LocalOwnerOutcome> runGuard(std::string userId, bool interactive,
                                                     std::shared_ptr<Run> replaced);
  static boost::asio::awaitable<LocalOwnerOutcome> wait(std::shared_ptr<Run> run);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<DatabaseProvider> provider_;
  std::map<std::string, std::shared_ptr<Run>> inFlight_;
};

}  // namespace gym::db
