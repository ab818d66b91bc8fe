#pragma once
// The session store `authStore`: who is signed in. It restores the stored
// session at start, follows the backend client's session events, signs in
// (password or browser), registers, signs out, and reads and writes the
// user's profile. Before a session is accepted the local data is made ready
// and made to belong to that user (prepareLocalData); a failure refuses the
// session. Sign-out flushes for a bounded time, stops the engine, resets every
// domain store and wipes the local data; while changes still wait for the
// backend it first asks for confirmation.
//
// Page commands ("plugin:authStore|<op>"): initialize, signIn {email,
// password}, signUp {email, password, role, fullName}, signOutCheck,
// signOut {confirmed}, loadProfile, updateProfile {patch}, checkAuthForm
// {mode, fullName, email, password}, saveProfile {fullName, email, phone},
// uploadAvatar {contentType, data (base64)}, removeAvatar, changePassword
// {currentPassword, newPassword, confirmPassword}, deleteAccount {confirmation},
// requestPasswordReset {email}, signInWithProvider {provider},
// cancelProviderSignIn.
// State: "store://authStore" {user, profile, isLoading, isAuthenticated,
// sessionError, oauthPending}. Browser sign-in notices: the event
// "auth://oauth-notice".
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/owner.hpp"
#include "db/records.hpp"
#include "i18n/i18n.hpp"
#include "stores/browser_sign_in.hpp"
#include "stores/domain_stores.hpp"
#include "stores/sync_port.hpp"

namespace gym::backend {
class BackendClient;
}
namespace gym::bridge {
class Router;
class EventHub;
}  // namespace gym::bridge

namespace gym::stores {

inline constexpr std::chrono::milliseconds SIGN_OUT_FLUSH_MS{8000};
inline constexpr const char* kAuthStoreEvent = "store://authStore";
inline constexpr const char* kOAuthNoticeEvent = "auth://oauth-notice";

// The profile columns the settings page edits; updateProfile refuses others.
inline const std::vector<std::string> kEditableProfileFields{"full_name", "email", "phone", "avatar_url",
                                                             "notification_prefs"};
// Account roles a registration may choose.
inline const std::vector<std::string> kRegistrationRoles{"trainer", "nutritionist"};

// The profile as the state and the profile commands carry it: {id, email,
// fullName, role, avatarUrl, phone, language (unset ones null),
// notificationPrefs (an object, {} when unset or unreadable), createdAt,
// updatedAt (ISO-8601 UTC text or null)}.
Json profileJson(const db::Profile& profile);
Json profileJson(const std::optional<db::Profile>& profile);  // null when none

// Entries of `next` that differ from `current` (both objects).
Json notificationPrefsPatch(const Json& current, const Json& next);

// The e-mail the reset mail goes to (trimmed, lower case), or nullopt when it
// does not look like an address.
std::optional<std::string> resetPasswordEmail(const std::string& typed);

// The shortest password a registration accepts.
inline constexpr std::size_t kMinPasswordLength = 8;

// The settings page's password form before anything is sent: the new
// password's length, then the confirmation. Throws the field's error
// ("newPassword" or "confirmPassword", the catalogue key as its code).
void checkPasswordChange(const std::string& newPassword, const std::string& confirmPassword);

// Whether the typed text (trimmed, case ignored) is the confirm word.
bool matchesConfirmWord(const std::string& typed, const std::string& word);

// The sign-in ("signIn") or registration ("signUp") form's check before it is
// sent: {fullNameError, emailError, passwordError, valid}, each error a
// catalogue key or null. The full name is only checked on registration, and
// so is the password's length (sign-in takes whatever the account has).
Json checkAuthForm(const std::string& mode, const std::string& fullName, const std::string& email,
                   const std::string& password);

struct AuthStoreOptions {
  boost::asio::any_io_executor executor;
  std::function<std::shared_ptr<backend::BackendClient>()> client;
  std::function<bool()> initializeDatabase;
  std::function<boost::asio::awaitable<db::LocalOwnerOutcome>(std::string userId, bool interactive)>
      ensureLocalDataOwner;
  std::function<void()> wipeLocalData;
  SyncPort* sync = nullptr;          // required
  const i18n::I18n* i18n = nullptr;  // required: user messages
  DomainStoreRegistry* registry = nullptr;
  std::function<void(const Json& snapshot)> publish;
  std::function<void(const Json& notice)> notice;
  // Called with the profile whenever it is set (none when cleared).
  std::function<void(const std::optional<db::Profile>& profile)> onProfile;
  std::chrono::milliseconds signOutFlush = SIGN_OUT_FLUSH_MS;
  std::function<std::int64_t()> nowMs;  // default: system clock
  // Browser sign-in (executor and client parts are filled in by the store).
  BrowserSignInDeps browser;
};

class AuthStore : public std::enable_shared_from_this<AuthStore> {
 public:
  static std::shared_ptr<AuthStore> create(AuthStoreOptions options);

  Json snapshot() const;
  const Json& user() const { return user_; }
  const std::optional<db::Profile>& profile() const { return profile_; }
  bool isLoading() const { return isLoading_; }
  bool isAuthenticated() const { return isAuthenticated_; }
  const std::optional<std::string>& sessionError() const { return sessionError_; }
  bool signingOut() const { return signingOut_; }

  boost::asio::awaitable<void> initialize();
  boost::asio::awaitable<void> signIn(std::string email, std::string password);
  boost::asio::awaitable<void> signUp(std::string email, std::string password, std::string role, std::string fullName);

  // What sign-out would throw away: {count: n or null, needsConfirmation}.
  Json signOutCheck();
  // Without `confirmed`, while changes wait (or cannot be counted), nothing
  // happens and the answer is {signedOut: false, count}; otherwise signs out
  // and answers {signedOut: true}.
  boost::asio::awaitable<Json> signOut(bool confirmed);
  boost::asio::awaitable<void> loadProfile(std::string userId);
  boost::asio::awaitable<void> updateProfile(Json patch);
  // The settings operations below fail with their own form errors (a code that
  // is the text to show, and the field it belongs to) or with the generic text.
  //
  // The profile form {fullName, email, phone}: the phone trimmed (null when
  // empty); a new e-mail, checked as the sign-in form checks one, goes to the
  // account, which confirms it by mail. Answers {emailChanged}.
  boost::asio::awaitable<Json> saveProfile(Json fields);
  // Checks the picture (type and size) before anything is sent, stores it as
  // "<profile id>/avatar.<ext>" and points the profile at it.
  boost::asio::awaitable<void> uploadAvatar(std::string contentType, std::string bytes);
  boost::asio::awaitable<void> removeAvatar();
  // Checks the form, proves the current password by signing in with it on a
  // separate client (the session stays as it is), then sets the new one.
  boost::asio::awaitable<void> changePassword(std::string currentPassword, std::string newPassword,
                                              std::string confirmPassword);
  // Online only; the only owner of a gym is refused. On success signs out.
  boost::asio::awaitable<void> deleteAccount(std::string confirmation);
  boost::asio::awaitable<bool> prepareLocalData(std::string userId, bool interactive);
  void handleSessionLost();
  // Sends the reset mail (failures ignored); throws a field error for an
  // address that does not look like one. Answers the address used.
  boost::asio::awaitable<std::string> requestPasswordReset(std::string email);

  // Browser sign-in; one flow at a time (a new one cancels the previous).
  boost::asio::awaitable<OAuthOutcome> signInWithProvider(std::string provider);
  void cancelProviderSignIn();

 private:
  explicit AuthStore(AuthStoreOptions options);
  void publish();
  void setProfile(std::optional<db::Profile> profile);
  void refuseSession(std::exception_ptr error);
  std::string refusalMessage() const;
  void onAuthEvent(const std::string& event, const std::optional<Json>& user);
  boost::asio::awaitable<void> acceptEventSession(std::string event, Json user);
  SyncPort* sync() const { return options_.sync; }
  backend::BackendClient& client() const;
  std::string signedInId() const;

  AuthStoreOptions options_;
  Json user_ = nullptr;
  std::optional<db::Profile> profile_;
  bool isLoading_ = true;
  bool isAuthenticated_ = false;
  std::optional<std::string> sessionError_;
  std::optional<std::string> oauthPending_;
  bool signingOut_ = false;
  bool initStarted_ = false;
  bool initDone_ = false;
  std::shared_ptr<void> authStateSubscription_;
  std::shared_ptr<AbortSignal> oauthController_;
};

// Exposes the page commands ("plugin:authStore|<op>").
void exposeAuthStore(bridge::Router& router, boost::asio::any_io_executor executor, std::shared_ptr<AuthStore> store);

}  // namespace gym::stores
