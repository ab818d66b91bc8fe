#pragma once
// The active-gym store `gymStore`: the gym the signed-in user works in and
// the user's membership there. It chooses the gym from the user's staff
// memberships (local mirror first, the backend when the mirror has none),
// finds and accepts a pending staff invitation, creates a gym, transfers its
// ownership and writes the gym settings the settings page edits. The sync
// engine's pull follows the chosen gym.
//
// Page commands ("plugin:gymStore|<op>"): loadMyGym, acceptPendingInvite,
// createGym {input}, transferOwnership {newOwnerProfileId}, setGymLogo {url},
// uploadGymLogo {contentType, inputBytes, png (base64)}, removeGymLogo,
// logoSize {width, height}, setGymTimezone {zone}, setGymCurrency {code},
// setPractitionersCanCollectPayments {flag}, refreshGymCurrency,
// clearGymContext. The profile id is always the signed-in user's.
// State: "store://gymStore" {gym, membership, activeGymId, loading, loaded,
// loadingFor, pendingInvite, inviteAccepted, error, isOwnerOrAdmin, roleRules}.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/query.hpp"
#include "db/records.hpp"
#include "i18n/i18n.hpp"
#include "stores/domain_stores.hpp"
#include "stores/role_rules.hpp"
#include "stores/sync_port.hpp"
#include "util/error.hpp"

namespace gym::backend {
class BackendClient;
}
namespace gym::bridge {
class Router;
class EventHub;
}  // namespace gym::bridge

namespace gym::stores {

using Json = nlohmann::json;

inline constexpr const char* kGymStoreEvent = "store://gymStore";

class SlugTakenError : public AppError {
 public:
  explicit SlugTakenError(const std::string& slug)
      : AppError(ErrorKind::SlugTaken, "slug \"" + slug + "\" is already in use", {}, "slug"), slug_(slug) {}
  const std::string& slug() const { return slug_; }

 private:
  std::string slug_;
};
class GymCreationOfflineError : public AppError {
 public:
  GymCreationOfflineError() : AppError(ErrorKind::GymCreationOffline, "gym creation requires a connection") {}
};
class OwnershipTransferOfflineError : public AppError {
 public:
  OwnershipTransferOfflineError()
      : AppError(ErrorKind::OwnershipTransferOffline, "ownership transfer requires a connection") {}
};
class TransferTargetNotEligibleError : public AppError {
 public:
  TransferTargetNotEligibleError()
      : AppError(ErrorKind::TransferTargetNotEligible, "target must be an active staff member of the gym", {},
                 "newOwnerProfileId") {}
};
inline constexpr const char* kGymNotLoadedCode = "GYM_NOT_LOADED";

// The gym and the membership as the state carries them: every field the page
// reads, unset ones null (a gym without a time zone leaves the key out),
// instants as ISO-8601 UTC text with milliseconds, the two flags false when unset.
Json gymJson(const db::Gym& gym);
Json membershipJson(const db::GymMembership& membership);

// The gym-creation form: the slug shown (the name's suggestion until the slug
// was edited), and the error keys a submit shows: {slug, nameError,
// slugError, valid}. An empty slug is allowed (the backend chooses one).
Json checkGymForm(const std::string& name, const std::string& typedSlug, bool slugEdited);
// The form's currency choice: {currency: from the preferred languages,
// currencies: [{code, name}] in `language`}.
Json gymFormCurrencies(const std::vector<std::string>& locales, const std::string& language);

struct GymStoreOptions {
  boost::asio::any_io_executor executor;
  std::function<std::shared_ptr<backend::BackendClient>()> client;
  std::function<db::Database&()> database;
  SyncPort* sync = nullptr;          // required
  const i18n::I18n* i18n = nullptr;  // required: user messages
  std::function<void(const Json& snapshot)> publish;
  std::function<std::int64_t()> nowMs;  // default: system clock
};

class GymStore : public std::enable_shared_from_this<GymStore> {
 public:
  static std::shared_ptr<GymStore> create(GymStoreOptions options);

  Json snapshot() const;
  void relabel() { publish(); }  // the state again, its texts in the current language
  const std::optional<db::Gym>& gym() const { return gym_; }
  const std::optional<db::GymMembership>& membership() const { return membership_; }
  // The active gym's id (none while no gym is loaded).
  const std::optional<std::string>& activeGymId() const { return activeGymId_; }
  // The role of the membership in the active gym.
  Role role() const;
  const Json& pendingInvite() const { return pendingInvite_; }
  bool loaded() const { return loaded_; }
  bool loading() const { return loading_; }
  bool inviteAccepted() const { return inviteAccepted_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::optional<std::string>& loadingFor() const { return loadingFor_; }
  bool isOwnerOrAdmin() const;

  // Loads once for each new profile id (the start-up's rule); none does nothing.
  void followProfile(const std::optional<db::Profile>& profile);
  const std::string& profileId() const { return profileId_; }

  boost::asio::awaitable<void> loadMyGym(std::string profileId);
  boost::asio::awaitable<void> acceptPendingInvite(std::string profileId);
  boost::asio::awaitable<Json> createGym(Json input);
  boost::asio::awaitable<void> transferOwnership(std::string newOwnerProfileId);
  void setGymLogo(std::optional<std::string> url);
  // The logo form: the picked file's type and size are checked, and the PNG
  // the page drew from it must be a PNG within LOGO_MAX_SIDE and LOGO_MAX_BYTES;
  // it replaces "<gym id>/logo.png" and the gym points at it.
  boost::asio::awaitable<void> uploadGymLogo(std::string inputType, std::int64_t inputBytes, std::string png);
  boost::asio::awaitable<void> removeGymLogo();
  void setGymTimezone(const std::string& zone);
  void setGymCurrency(const std::string& code);
  boost::asio::awaitable<void> setPractitionersCanCollectPayments(bool flag);
  // Re-reads the gym's currency and time zone from the mirror (a sync or another store wrote them).
  void refreshGymCurrency();
  void clearGymContext();
  // Back to the initial state (resetDomainStores).
  void reset();

 private:
  explicit GymStore(GymStoreOptions options);
  void publish();
  bool commit(const std::string& profileId, const std::function<void()>& apply);
  boost::asio::awaitable<Json> loadPendingInvite(std::string profileId);
  SyncPort* sync() const { return options_.sync; }
  backend::BackendClient& client() const;
  // Writes one field of the active gym and marks the row for the next push.
  void writeLocalGym(const std::string& field, const Json& value);
  // The active gym's id; throws when no gym is loaded.
  std::string requireGymId() const;
  bool isActiveGym(const std::string& id) const { return gym_ && gym_->id == id; }

  GymStoreOptions options_;
  db::LocalDb db_;
  std::optional<db::Gym> gym_;
  std::optional<db::GymMembership> membership_;
  std::optional<std::string> activeGymId_;
  bool loading_ = false;
  bool loaded_ = false;
  std::optional<std::string> loadingFor_;
  Json pendingInvite_ = nullptr;
  bool inviteAccepted_ = false;
  std::optional<std::string> error_;
  // The gym "create_gym" made for this user whose read has not succeeded yet:
  // a retry reads it instead of creating another.
  std::optional<std::string> createdGymId_;
  std::string profileId_;
  std::uint64_t epoch_ = 0;  // bumped by reset(): work begun before it commits nothing
};

// Exposes the page commands ("plugin:gymStore|<op>"). `signedInProfileId`
// answers the session's profile id (gym commands never take one from the page).
void exposeGymStore(bridge::Router& router, boost::asio::any_io_executor executor, std::shared_ptr<GymStore> store,
                    std::function<std::optional<std::string>()> signedInProfileId);

}  // namespace gym::stores
