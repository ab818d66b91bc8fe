/*
 * Runs the account session and its settings, and offers them to the view as bridge commands. A
 * session counts as accepted once prepareLocalData has opened the database, settled whose data it
 * holds and started the sync; initialize and acceptEventSession then set user_ and
 * isAuthenticated_. Signing in only prepares the data and leaves that state to the auth listener.
 * Profile changes go through updateProfile, which ends by reading the row back, and setProfile
 * sends the new state to the view. Settings operations turn their failures into form errors
 * through settingsFailure.
 */
#include "stores/auth_store.hpp"

#include <algorithm>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "backend/mappers.hpp"
#include "bridge/async.hpp"
#include "bridge/commands.hpp"
#include "db/integrity.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "rules/images.hpp"
#include "rules/text.hpp"
#include "stores/finance_store.hpp"

namespace asio = boost::asio;

namespace gym::stores {

namespace {

// A null user, a missing id and an id that is not text all give the empty string, which callers
// read as "nobody signed in".
std::string userIdOf(const Json& user) {
  if (user.is_object() && user.contains("id") && user["id"].is_string()) return user["id"].get<std::string>();
  return {};
}

// What the view sees of the backend's user object: never tokens.
Json publicUser(const Json& user) {
  if (!user.is_object()) return nullptr;
  // The address is copied as it stands because value() with a text default throws when the field
  // is present but null.
  Json out{{"id", user.value("id", "")}, {"email", user.contains("email") ? user["email"] : Json(nullptr)}};
  if (user.contains("user_metadata")) out["userMetadata"] = user["user_metadata"];
  return out;
}

// The settings forms show an operation's own refusals: the form errors whose
// code is the text to show. Any other failure of the operation (the backend,
// the network, a lost session) is shown as the generic text; its cause goes to
// the log.
AppError settingsFailure(std::exception_ptr failure, std::string_view operation) {
  try {
    std::rethrow_exception(failure);
  } catch (const AppError& e) {
    // "settings.avatarTooLarge" therefore reaches the form unchanged, while NotAuthenticated from
    // signedInId, or an InvalidValue without a code, ends as "errors.generic".
    if (e.kind() == ErrorKind::InvalidValue && !e.code().empty()) return e;
    spdlog::error("[settings] {} failed: {}: {}", operation, e.name(), e.what());
  } catch (const std::exception& e) {
    spdlog::error("[settings] {} failed: {}", operation, e.what());
  } catch (...) {
    spdlog::error("[settings] {} failed", operation);
  }
  return AppError(ErrorKind::InvalidValue, std::string(operation) + " failed", "errors.generic");
}

}  // namespace

Json profileJson(const db::Profile& profile) {
  auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  auto iso = [](const std::optional<db::Instant>& t) {
    return t ? Json(isoFromMs(t->time_since_epoch().count())) : Json(nullptr);
  };
  // The preferences are stored as JSON text. With exceptions turned off, broken text gives a
  // discarded value, which the next check replaces with an empty object, so the view can rely on
  // an object here.
  Json prefs = profile.notificationPrefs ? Json::parse(*profile.notificationPrefs, nullptr, false) : Json::object();
  if (!prefs.is_object()) prefs = Json::object();
  return Json{{"id", text(profile.id)},
              {"email", text(profile.email)},
              {"fullName", text(profile.fullName)},
              {"role", text(profile.role)},
              {"avatarUrl", text(profile.avatarUrl)},
              {"phone", text(profile.phone)},
              {"language", text(profile.language)},
              {"notificationPrefs", std::move(prefs)},
              {"createdAt", iso(profile.createdAt)},
              {"updatedAt", iso(profile.updatedAt)}};
}

Json profileJson(const std::optional<db::Profile>& profile) { return profile ? profileJson(*profile) : Json(nullptr); }

// Holds the keys of `next` that are new or differ. With {a: 1, b: 2} and {a: 1, b: 3} the patch is
// {b: 3}. A key missing from `next` is left out, so it keeps its stored value rather than being
// removed.
Json notificationPrefsPatch(const Json& current, const Json& next) {
  Json patch = Json::object();
  if (!next.is_object()) return patch;
  for (auto it = next.begin(); it != next.end(); ++it) {
    if (current.is_object() && current.contains(it.key()) && current[it.key()] == it.value()) continue;
    patch[it.key()] = it.value();
  }
  return patch;
}

// Returns the address trimmed and in lower case, or none. Besides the reset request, checkAuthForm
// and saveProfile use it as their test of an address, so a change here alters all three. Text with
// no dot after the @ is refused.
std::optional<std::string> resetPasswordEmail(const std::string& typed) {
  const std::string email = rules::toLower(rules::trimView(typed));
  if (email.empty()) return std::nullopt;
  static const std::regex pattern(R"(\S+@\S+\.\S+)");
  if (!std::regex_search(email, pattern)) return std::nullopt;
  return email;
}

// Each error is a message key or null, and `valid` holds only when all three are null.
Json checkAuthForm(const std::string& mode, const std::string& fullName, const std::string& email,
                   const std::string& password) {
  const bool signUp = mode == "signUp";
  Json fullNameError = nullptr;
  if (signUp && rules::trimView(fullName).empty()) fullNameError = "auth.fullNameRequired";
  Json emailError = nullptr;
  if (rules::trimView(email).empty())
    emailError = "auth.emailRequired";
  else if (!resetPasswordEmail(email))
    emailError = "auth.emailInvalid";
  Json passwordError = nullptr;
  if (password.empty())
    passwordError = "auth.passwordRequired";
  else if (signUp && rules::utf16Length(password) < kMinPasswordLength)
    passwordError = "auth.passwordTooShort";
  return Json{{"fullNameError", fullNameError},
              {"emailError", emailError},
              {"passwordError", passwordError},
              {"valid", fullNameError.is_null() && emailError.is_null() && passwordError.is_null()}};
}

// Length comes first, so two different short entries report the length. Both errors carry a code,
// which lets settingsFailure show them as they are.
void checkPasswordChange(const std::string& newPassword, const std::string& confirmPassword) {
  if (rules::utf16Length(newPassword) < kMinPasswordLength)
    throw AppError(ErrorKind::InvalidValue, "password too short", "settings.passwordTooShort", "newPassword");
  if (confirmPassword != newPassword)
    throw AppError(ErrorKind::InvalidValue, "passwords differ", "settings.passwordMismatch", "confirmPassword");
}

// Case and outer spaces do not matter: " delete " matches "DELETE". Blank input never matches,
// even if the word itself were empty.
bool matchesConfirmWord(const std::string& typed, const std::string& word) {
  const std::string t = rules::toLower(rules::trimView(typed));
  return !t.empty() && t == rules::toLower(word);
}

// The store has to be owned by a shared_ptr before its coroutines run, because they call
// shared_from_this() to stay alive across suspensions.
std::shared_ptr<AuthStore> AuthStore::create(AuthStoreOptions options) {
  if (!options.sync || !options.i18n || !options.registry || !options.client)
    throw std::invalid_argument("AuthStore needs a sync port, translations, a store registry and a backend client");
  return std::shared_ptr<AuthStore>(new AuthStore(std::move(options)));
}

AuthStore::AuthStore(AuthStoreOptions options) : options_(std::move(options)) {
  // The clock falls back to system time in milliseconds since the epoch; uploadAvatar reads it to
  // version the picture's URL.
  if (!options_.nowMs)
    options_.nowMs = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
}

std::string AuthStore::signedInId() const {
  std::string id = userIdOf(user_);
  if (id.empty()) throw AppError(ErrorKind::NotAuthenticated, "not signed in");
  return id;
}

// The client is asked for on each call instead of being kept, so one that has become unavailable
// surfaces as Unavailable at the next use.
backend::BackendClient& AuthStore::client() const {
  auto c = options_.client ? options_.client() : nullptr;
  if (!c) throw AppError(ErrorKind::Unavailable, "backend client not available");
  return *c;
}

Json AuthStore::snapshot() const {
  return Json{{"user", publicUser(user_)},
              {"profile", profileJson(profile_)},
              {"isLoading", isLoading_},
              {"isAuthenticated", isAuthenticated_},
              {"sessionError", sessionError_ ? Json(*sessionError_) : Json(nullptr)},
              {"oauthPending", oauthPending_ ? Json(*oauthPending_) : Json(nullptr)}};
}

void AuthStore::publish() {
  if (options_.publish) options_.publish(snapshot());
}

// The view gets the new snapshot before onProfile runs. Callers that end a session must change
// user_ and isAuthenticated_ first, as this call is what publishes them.
void AuthStore::setProfile(std::optional<db::Profile> profile) {
  profile_ = std::move(profile);
  publish();
  if (options_.onProfile) options_.onProfile(profile_);
}

// Gives true when the local data is ready for the user. A failure does not throw out of here:
// refuseSession ends the session, and callers only need to stop on false.
asio::awaitable<bool> AuthStore::prepareLocalData(std::string userId, bool interactive) {
  std::exception_ptr failure;
  try {
    if (options_.initializeDatabase) options_.initializeDatabase();
    // The order matters: the database has to be open before its owner can be checked, and the
    // owner settled before the sync starts, or one user's cycle could run over another's rows.
    auto outcome = co_await options_.ensureLocalDataOwner(userId, interactive);
    // After a wipe the stores in memory would still show the previous owner's records.
    if (outcome == db::LocalOwnerOutcome::Wiped) options_.registry->resetDomainStores();
    sync()->initialize();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    refuseSession(failure);
    co_return false;
  }
  // A success clears the message left by an earlier refusal.
  if (sessionError_) {
    sessionError_.reset();
    publish();
  }
  co_return true;
}

void AuthStore::refuseSession(std::exception_ptr error) {
  spdlog::error("[auth] refusing the session, local data not ready: {}", describe(error));
  // Only this device's session ends: the account stays signed in elsewhere.
  try {
    // The backend sign-out is started without waiting, since this function is not a coroutine, and
    // its outcome is ignored. If no client is available the catch lets the local refusal go on.
    auto self = shared_from_this();
    std::string scope = "local";
    asio::co_spawn(options_.executor, client().auth().signOut(scope), [](std::exception_ptr) {});
  } catch (const std::exception&) {
  }
  user_ = nullptr;
  isAuthenticated_ = false;
  try {
    // Rethrown to select the text by type: a damaged database names its file, anything else goes
    // through the general error mapping.
    std::rethrow_exception(error);
  } catch (const db::LocalDatabaseDamagedError& damaged) {
    sessionError_ = options_.i18n->t("errors.localDatabaseDamaged", {{"file", damaged.file().string()}});
  } catch (...) {
    sessionError_ = i18n::toUserMessage(*options_.i18n, error);
  }
  // Comes last because it publishes: user_, isAuthenticated_ and sessionError_ must already
  // describe the refusal.
  setProfile(std::nullopt);
}

asio::awaitable<void> AuthStore::initialize() {
  if (initStarted_) {
    // A second caller waits for the first start to end.
    asio::steady_timer timer(options_.executor);
    // Polls every 20 ms. A waiting caller simply returns at the end; a failure of the first start
    // is thrown to the first caller only.
    while (!initDone_) {
      timer.expires_after(std::chrono::milliseconds(20));
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    co_return;
  }
  initStarted_ = true;
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    auto session = co_await client().auth().initialize();
    if (session && !session->userId().empty()) {
      std::string id = session->userId();
      // Not interactive, as the session was restored rather than just entered. A refusal has
      // already been published, and the start goes on to install the listener.
      if (co_await prepareLocalData(id, false)) {
        // user_ has to be set before loadProfile, which drops a row whose id is not the current
        // user's. Publishing in between shows the user as signed in while the profile is still
        // being read.
        user_ = session->user;
        isAuthenticated_ = true;
        publish();
        co_await loadProfile(id);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Also reached after a failure, so the view does not stay in its loading state.
  isLoading_ = false;
  publish();

  // The listener, installed whatever happened above.
  if (authStateSubscription_) {
    // Dropping an earlier subscription first keeps one event from reaching the store twice.
    std::static_pointer_cast<backend::AuthClient::Subscription>(authStateSubscription_)->unsubscribe();
    authStateSubscription_.reset();
  }
  try {
    // The callback holds a weak pointer so that the subscription does not keep the store alive; an
    // event after the store is gone does nothing.
    std::weak_ptr<AuthStore> weak = self;
    authStateSubscription_ = client().auth().onAuthStateChange(
        [weak](const std::string& event, const std::optional<backend::Session>& s) {
          auto store = weak.lock();
          if (!store) return;
          std::optional<Json> user;
          if (s && !s->userId().empty()) user = s->user;
          store->onAuthEvent(event, user);
        });
  } catch (...) {
    // The earlier failure wins, since it is the one that explains the start.
    if (!failure) failure = std::current_exception();
  }
  // Set before the rethrow, otherwise callers polling in the loop above would wait forever after a
  // failed start.
  initDone_ = true;
  if (failure) std::rethrow_exception(failure);
}

// An event with a user is handled in a spawned coroutine because preparing local data suspends.
// One without a user takes effect before this returns.
void AuthStore::onAuthEvent(const std::string& event, const std::optional<Json>& user) {
  if (user) {
    asio::co_spawn(options_.executor, acceptEventSession(event, *user), [](std::exception_ptr error) {
      if (error) spdlog::error("[auth] session event failed: {}", describe(error));
    });
    return;
  }
  // Without a user there was no session to lose (the first event at start).
  if (!signingOut_ && !user_.is_null()) handleSessionLost();
  user_ = nullptr;
  isAuthenticated_ = false;
  setProfile(std::nullopt);
}

asio::awaitable<void> AuthStore::acceptEventSession(std::string event, Json user) {
  auto self = shared_from_this();
  std::string id = userIdOf(user);
  // Only a "SIGNED_IN" event for a different user counts as interactive; a repeated event for the
  // current user, or another kind of event, does not.
  bool interactive = event == "SIGNED_IN" && userIdOf(user_) != id;
  // On refusal the session state is already cleared, so nothing more may be set here.
  if (!co_await prepareLocalData(id, interactive)) co_return;
  user_ = std::move(user);
  isAuthenticated_ = true;
  publish();
  // The profile is read in the background: a failed read is logged and the session stays accepted.
  // user_ is set above so that loadProfile keeps the row.
  asio::co_spawn(options_.executor, loadProfile(id), [](std::exception_ptr error) {
    if (error) spdlog::warn("[auth] profile read failed: {}", describe(error));
  });
}

// Milder than signOut: the sync stops and two stores are reset, but the inbox and the local data
// are not wiped.
void AuthStore::handleSessionLost() {
  sync()->stop();
  options_.registry->reset(kInboxStore);
  options_.registry->reset(kServicesStore);
}

asio::awaitable<void> AuthStore::signIn(std::string email, std::string password) {
  auto self = shared_from_this();
  auto result = co_await client().auth().signInWithPassword(email, password);
  std::string id = userIdOf(result.user);
  if (!id.empty()) {
    // Prepared as interactive because the user has just typed the credentials. On refusal,
    // refuseSession has already stored the text that refusalMessage returns.
    if (!co_await prepareLocalData(id, true)) throw AppError(ErrorKind::SessionRefused, refusalMessage());
    // Accepting the session started a cycle: sign-in waits for that one
    // instead of asking for a second full pull after it.
    try {
      co_await sync()->syncIfConnected();
    } catch (const std::exception& e) {
      // A failed first sync is only logged; the sign-in itself still succeeds.
      spdlog::warn("[auth] first sync after sign-in failed: {}", e.what());
    }
  }
}

asio::awaitable<void> AuthStore::signUp(std::string email, std::string password, std::string role,
                                        std::string fullName) {
  auto self = shared_from_this();
  // Checked before the request, because the role travels in the account's metadata.
  if (std::find(kRegistrationRoles.begin(), kRegistrationRoles.end(), role) == kRegistrationRoles.end())
    throw AppError(ErrorKind::InvalidValue, "role must be trainer or nutritionist", {}, "role");
  Json metadata{{"full_name", fullName}, {"role", role}};
  auto result = co_await client().auth().signUp(email, password, metadata);
  std::string id = userIdOf(result.user);
  // A sign-up that returns a user but no session leaves the local data untouched.
  if (result.session && !id.empty()) {
    if (!co_await prepareLocalData(id, true)) throw AppError(ErrorKind::SessionRefused, refusalMessage());
  }
  if (!id.empty()) co_await loadProfile(id);
}

// The translated reason set by refuseSession is preferred; the fixed text is only a fallback.
std::string AuthStore::refusalMessage() const {
  if (sessionError_ && !sessionError_->empty()) return *sessionError_;
  return "local data not ready";
}

// A count of 0 needs no confirmation and 3 does. When counting fails, the count is null and
// confirmation is still asked for, as changes might be lost.
Json AuthStore::signOutCheck() {
  std::optional<std::int64_t> count;
  try {
    count = sync()->countUnsyncedChanges();
  } catch (const std::exception& e) {
    spdlog::warn("[auth] could not count unsynced changes: {}", e.what());
  }
  return Json{{"count", count ? Json(*count) : Json(nullptr)}, {"needsConfirmation", !count || *count > 0}};
}

asio::awaitable<Json> AuthStore::signOut(bool confirmed) {
  auto self = shared_from_this();
  // An unconfirmed call with unsynced changes returns here with their count and has altered
  // nothing; the caller asks the user and calls again with `confirmed` set.
  if (!confirmed) {
    Json check = signOutCheck();
    if (check["needsConfirmation"].get<bool>()) co_return Json{{"signedOut", false}, {"count", check["count"]}};
  }
  // Raised before anything suspends, so that an auth event arriving meanwhile is not taken for a
  // lost session.
  signingOut_ = true;
  std::exception_ptr failure;
  try {
    auto s = sync();
    try {
      // A last attempt to send pending changes, limited to signOutFlush. Neither a timeout nor an
      // error holds up the sign-out, but what was not sent is then lost with the wipe below.
      auto kind = co_await raceWithAbortAndTimeout(options_.executor, s->syncIfConnected(), nullptr,
                                                   options_.signOutFlush);
      if (kind == RaceKind::Timeout) spdlog::warn("[auth] sign-out flush did not finish in time");
    } catch (const std::exception& e) {
      spdlog::warn("[auth] could not flush pending changes before sign-out: {}", e.what());
    }
    // The sync is stopped before the backend session ends and the data goes, so that no cycle is
    // still working on either.
    co_await s->stopForSignOut();
    s->clearFailures();
    try {
      // If the backend cannot be reached, the device still signs out.
      co_await client().auth().signOut();
    } catch (const std::exception& e) {
      spdlog::info("[auth] backend sign-out: {}", e.what());
    }
    options_.registry->resetDomainStores();
  } catch (...) {
    failure = std::current_exception();
  }
  // From here on the steps run even if the block above failed. The two wipes have their own
  // handlers, so that one failing does not skip the other or the clearing of the session.
  options_.registry->reset(kInboxStore);
  try {
    options_.registry->wipeInbox();
  } catch (const std::exception& e) {
    spdlog::error("[auth] could not wipe the notification inbox: {}", e.what());
  }
  try {
    if (options_.wipeLocalData) options_.wipeLocalData();
  } catch (const std::exception& e) {
    spdlog::error("[auth] could not wipe the local data: {}", e.what());
  }
  user_ = nullptr;
  isAuthenticated_ = false;
  // Lowered only once user_ is null, so that a late event without a user finds no session to lose.
  signingOut_ = false;
  setProfile(std::nullopt);
  // The caller learns of the failure only after this device's session is over.
  if (failure) std::rethrow_exception(failure);
  co_return Json{{"signedOut", true}};
}

asio::awaitable<void> AuthStore::loadProfile(std::string userId) {
  auto self = shared_from_this();
  auto query = client().from("profiles").select("*").eq("id", userId);
  Json row = co_await query.maybeSingle();
  // A read that ends after the user changed (sign-out, another account) is dropped.
  if (userIdOf(user_) != userId) co_return;
  // A user without a row gets an empty profile, not an error.
  setProfile(row.is_null() ? std::nullopt : std::optional(backend::profileFromRow(row)));
}

asio::awaitable<void> AuthStore::updateProfile(Json patch) {
  auto self = shared_from_this();
  // Signed out, this does nothing and reports nothing; saveProfile and the avatar methods call
  // signedInId first to turn that case into an error.
  std::string id = userIdOf(user_);
  if (id.empty()) co_return;
  if (!patch.is_object()) throw AppError(ErrorKind::InvalidValue, "profile changes must be an object");
  // All the keys are checked before the first request, so a patch with one refused field saves
  // none of the others.
  for (auto it = patch.begin(); it != patch.end(); ++it)
    if (std::find(kEditableProfileFields.begin(), kEditableProfileFields.end(), it.key()) ==
        kEditableProfileFields.end())
      throw AppError(ErrorKind::InvalidValue, "profile field cannot be changed here: " + it.key(), {}, it.key());

  if (patch.contains("email") && patch["email"].is_string()) {
    // An unchanged address sends no request to the account.
    if (!profile_ || profile_->email != patch["email"].get<std::string>()) {
      Json attributes{{"email", patch["email"]}};
      co_await client().auth().updateUser(attributes);
    }
  }
  // The profile's e-mail is the account's confirmed address: a new one goes to
  // the account above and reaches the profile only once it is confirmed.
  Json columns = Json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it)
    if (it.key() != "notification_prefs" && it.key() != "email") columns[it.key()] = it.value();
  // A patch holding only the address or the preferences leaves no columns, and the update is
  // skipped.
  if (!columns.empty()) {
    auto query = client().from("profiles").update(columns).eq("id", id);
    co_await query.execute();
  }
  if (patch.contains("notification_prefs") && !patch["notification_prefs"].is_null()) {
    // Only the differences from the loaded profile are sent, for the database function to merge,
    // so preferences this call did not touch are not overwritten. Null means no change.
    const Json current = profile_ ? profileJson(*profile_)["notificationPrefs"] : Json::object();
    Json diff = notificationPrefsPatch(current, patch["notification_prefs"]);
    if (!diff.empty()) {
      std::string fn = "merge_notification_prefs";
      Json args{{"p_patch", diff}};
      co_await client().rpc(fn, args);
    }
  }
  // Reading the row back makes profile_ show what the backend holds, and publishes it.
  co_await loadProfile(id);
}

asio::awaitable<Json> AuthStore::saveProfile(Json fields) {
  auto self = shared_from_this();
  bool emailChanged = false;
  try {
    // Called for its exception only: without it updateProfile would return quietly and the form
    // would report success.
    signedInId();
    if (!fields.is_object()) throw AppError(ErrorKind::InvalidValue, "profile fields must be an object");
    auto textOf = [&](const char* key) {
      return fields.contains(key) && fields[key].is_string() ? fields[key].get<std::string>() : std::string();
    };
    const std::string email = rules::trim(textOf("email"));
    // The phone starts as null, so a blank field clears the stored number; otherwise it is saved
    // trimmed. The name is sent as typed.
    Json patch{{"full_name", textOf("fullName")}, {"phone", Json(nullptr)}};
    if (auto phone = rules::trimmedOrNull(textOf("phone"))) patch["phone"] = *phone;
    // An empty field counts as unchanged, and so does the profile's own address.
    emailChanged = !email.empty() && (!profile_ || profile_->email != email);
    // A new address is checked as the sign-in form checks one; an empty field keeps the current one.
    if (emailChanged && !resetPasswordEmail(email))
      throw AppError(ErrorKind::InvalidValue, "not an e-mail address", "auth.emailInvalid", "email");
    if (emailChanged) patch["email"] = email;
    co_await updateProfile(patch);
  } catch (...) {
    throw settingsFailure(std::current_exception(), "profile update");
  }
  // True means a new address was requested, not that the profile already shows it.
  co_return Json{{"emailChanged", emailChanged}};
}

asio::awaitable<void> AuthStore::uploadAvatar(std::string contentType, std::string bytes) {
  auto self = shared_from_this();
  try {
    const std::string id = signedInId();
    auto ext = rules::pictureExtension(contentType);
    // The type and size are checked before any upload. A picture of exactly the maximum size
    // passes.
    if (!ext) throw AppError(ErrorKind::InvalidValue, "not a PNG, JPEG or WebP picture", "settings.avatarBadFormat");
    if (bytes.size() > rules::AVATAR_MAX_BYTES)
      throw AppError(ErrorKind::InvalidValue, "picture over 2 MiB", "settings.avatarTooLarge");
    // One path per user and format: a second PNG has the same path as the first.
    const std::string path = id + "/avatar." + *ext;
    std::string bucket = rules::kAvatarBucket;
    co_await client().upload(bucket, path, std::move(bytes), contentType, true);
    // Because the path repeats, the time is added as "?v=" so that the new picture has a new URL
    // and a cached copy of the old one is not shown.
    const std::string url = client().publicUrl(bucket, path) + "?v=" + std::to_string(options_.nowMs());
    Json patch{{"avatar_url", url}};
    co_await updateProfile(patch);
  } catch (...) {
    throw settingsFailure(std::current_exception(), "avatar upload");
  }
}

asio::awaitable<void> AuthStore::removeAvatar() {
  auto self = shared_from_this();
  try {
    const std::string id = signedInId();
    std::vector<std::string> paths;
    // The stored format is not looked up; a path for each known extension goes into one removal
    // request.
    for (const char* ext : rules::kAvatarExtensions) paths.push_back(id + "/avatar." + ext);
    std::string bucket = rules::kAvatarBucket;
    co_await client().removeObjects(bucket, paths);
    Json patch{{"avatar_url", nullptr}};
    // The profile's link is cleared after the objects are removed, so a failed removal leaves the
    // profile as it was.
    co_await updateProfile(patch);
  } catch (...) {
    throw settingsFailure(std::current_exception(), "avatar removal");
  }
}

asio::awaitable<void> AuthStore::changePassword(std::string currentPassword, std::string newPassword,
                                                std::string confirmPassword) {
  auto self = shared_from_this();
  try {
    signedInId();
    // Both entries are checked before any request is made.
    checkPasswordChange(newPassword, confirmPassword);
    // The address is taken from the account itself, as the profile's copy may be absent.
    Json user = co_await client().auth().getUser();
    const std::string email = user.is_object() && user.contains("email") && user["email"].is_string()
                                  ? user["email"].get<std::string>()
                                  : std::string();
    if (email.empty()) throw AppError(ErrorKind::InvalidValue, "the account has no e-mail address", "errors.generic");
    // The current password is proved on a client of its own, so this session
    // (and its tokens) stays exactly as it is whatever the answer.
    auto probe = client().createEphemeralAuthClient();
    try {
      co_await probe->signInWithPassword(email, currentPassword);
    } catch (const std::exception& e) {
      spdlog::info("[settings] current password not accepted: {}", e.what());
      // A wrong password and an unreachable backend end in the same error on this field; the log
      // tells them apart.
      throw AppError(ErrorKind::InvalidValue, "the current password was not accepted", "errors.generic",
                     "currentPassword");
    }
    try {
      std::string scope = "local";
      // Ends the session that the check opened. A failure here does not stop the password change.
      co_await probe->signOut(scope);
    } catch (const std::exception&) {
    }
    Json attributes{{"password", newPassword}};
    co_await client().auth().updateUser(attributes);
  } catch (...) {
    throw settingsFailure(std::current_exception(), "password change");
  }
}

asio::awaitable<void> AuthStore::deleteAccount(std::string confirmation) {
  auto self = shared_from_this();
  try {
    signedInId();
    // The expected word is the translation in use, so it changes with the language. A mismatch
    // carries no code, and settingsFailure therefore shows the generic text.
    if (!matchesConfirmWord(confirmation, options_.i18n->t("settings.deleteAccountIrreversible")))
      throw AppError(ErrorKind::InvalidValue, "the confirm word does not match", {}, "confirmation");
    if (!sync()->isOnline())
      throw AppError(ErrorKind::InvalidValue, "account deletion needs a connection",
                     "settings.deleteAccountNeedsConnection");
    try {
      std::string fn = "delete_account";
      co_await client().rpc(fn);
    } catch (const backend::BackendError& e) {
      // "23503" is the SQLSTATE of a foreign key violation; the message is searched too, in case
      // the refusal comes with another code. Other errors go on to the generic text.
      if (e.code() == "23503" || rules::toLower(e.what()).find("transfer or close") != std::string::npos)
        throw AppError(ErrorKind::InvalidValue, "the only owner of a gym", "settings.deleteAccountOwnsGym");
      throw;
    }
    // Runs as confirmed, since the account is gone and a question about unsynced changes could no
    // longer help. It also wipes this device's data.
    co_await signOut(true);
  } catch (...) {
    throw settingsFailure(std::current_exception(), "account deletion");
  }
}

asio::awaitable<std::string> AuthStore::requestPasswordReset(std::string typed) {
  auto self = shared_from_this();
  auto email = resetPasswordEmail(typed);
  if (!email) throw AppError(ErrorKind::InvalidValue, "enter your email", "auth.resetPasswordMissingEmail", "email");
  try {
    co_await client().auth().resetPasswordForEmail(*email);
  } catch (const std::exception& e) {
    // The caller gets the same answer whether or not the request succeeded; a failure appears only
    // in the log.
    spdlog::info("[auth] reset mail request failed: {}", e.what());
  }
  co_return *email;
}

asio::awaitable<OAuthOutcome> AuthStore::signInWithProvider(std::string provider) {
  auto self = shared_from_this();
  if (std::find(OAUTH_PROVIDERS.begin(), OAUTH_PROVIDERS.end(), provider) == OAUTH_PROVIDERS.end())
    throw AppError(ErrorKind::InvalidValue, "unknown sign-in provider: " + provider, {}, "provider");
  // A new attempt replaces one still waiting in the browser.
  if (oauthController_) oauthController_->abort();
  auto controller = std::make_shared<AbortSignal>();
  oauthController_ = controller;
  oauthPending_ = provider;
  publish();

  // Works on a copy of the options: hooks already supplied are kept, and the missing ones are
  // filled in below from this store's client.
  BrowserSignInDeps deps = options_.browser;
  deps.executor = options_.executor;
  std::weak_ptr<AuthStore> weak = self;
  if (!deps.createEphemeralAuthClient)
    deps.createEphemeralAuthClient = [weak] { return weak.lock()->client().createEphemeralAuthClient(); };
  if (!deps.setSession)
    deps.setSession = [weak](std::string access, std::string refresh) -> asio::awaitable<void> {
      auto store = weak.lock();
      if (!store) co_return;
      co_await store->client().auth().setSession(access, refresh);
    };
  if (!deps.localSignOut)
    deps.localSignOut = [weak]() -> asio::awaitable<void> {
      auto store = weak.lock();
      if (!store) co_return;
      std::string scope = "local";
      co_await store->client().auth().signOut(scope);
    };
  auto notice = options_.notice;
  std::exception_ptr failure;
  OAuthOutcome outcome = OAuthOutcome::Dismissed;
  try {
    outcome = co_await stores::signInWithProvider(deps, provider, controller, nullptr, [notice](const Json& n) {
      if (notice) notice(n);
    });
  } catch (...) {
    failure = std::current_exception();
  }
  // An aborted attempt can end after its successor has begun. Comparing controllers keeps it from
  // clearing the newer attempt's pending state.
  if (oauthController_ == controller) {
    oauthController_.reset();
    oauthPending_.reset();
    publish();
  }
  // Thrown after the cleanup, so that a failed attempt does not leave the provider shown as
  // pending.
  if (failure) std::rethrow_exception(failure);
  co_return outcome;
}

void AuthStore::cancelProviderSignIn() {
  // Only signals the abort; the pending state is cleared when signInWithProvider resumes.
  if (oauthController_) oauthController_->abort();
}

// ---- commands ----

void exposeAuthStore(bridge::Router& router, asio::any_io_executor executor, std::shared_ptr<AuthStore> store) {
  // The handlers that use the store hold a shared_ptr to it, so it lives as long as they stay
  // registered. Commands that change the profile mostly return it; signing in returns null, as the
  // new state arrives through publish.
  bridge::StoreCommands commands(router, std::move(executor), "authStore");
  commands.onAsync("initialize", [store](bridge::Args) -> asio::awaitable<Json> {
    co_await store->initialize();
    co_return store->snapshot();
  });
  commands.onAsync("signIn", [store](bridge::Args a) -> asio::awaitable<Json> {
    co_await store->signIn(a.textOr("email"), a.textOr("password"));
    co_return nullptr;
  });
  commands.onAsync("signUp", [store](bridge::Args a) -> asio::awaitable<Json> {
    co_await store->signUp(a.textOr("email"), a.textOr("password"), a.textOr("role", "trainer"), a.textOr("fullName"));
    co_return nullptr;
  });
  // Needs no store or session, so it is answered synchronously.
  commands.on("checkAuthForm", [](const bridge::Args& a) {
    return checkAuthForm(a.textOr("mode"), a.textOr("fullName"), a.textOr("email"), a.textOr("password"));
  });
  commands.onAsync("signOutCheck", [store](bridge::Args) -> asio::awaitable<Json> { co_return store->signOutCheck(); });
  commands.onAsync("signOut", [store](bridge::Args a) -> asio::awaitable<Json> {
    // A call without the flag counts as unconfirmed and goes through the check for unsynced
    // changes.
    co_return co_await store->signOut(a.flagOr("confirmed", false));
  });
  commands.onAsync("loadProfile", [store](bridge::Args) -> asio::awaitable<Json> {
    // The id comes from the session, not from the arguments, so the view can only reload the
    // signed-in user's profile.
    std::string id = userIdOf(store->user());
    if (!id.empty()) co_await store->loadProfile(id);
    co_return profileJson(store->profile());
  });
  commands.onAsync("updateProfile", [store](bridge::Args a) -> asio::awaitable<Json> {
    co_await store->updateProfile(a.object("patch"));
    co_return profileJson(store->profile());
  });
  commands.onAsync("saveProfile", [store](bridge::Args a) -> asio::awaitable<Json> {
    co_return co_await store->saveProfile(a.json());
  });
  commands.onAsync("uploadAvatar", [store](bridge::Args a) -> asio::awaitable<Json> {
    // The page reads the chosen file and hands its bytes over as base64.
    auto bytes = rules::decodeBase64(a.textOr("data"));
    if (!bytes) bridge::Args::invalid("data", "not base64: ");
    co_await store->uploadAvatar(a.textOr("contentType"), std::move(*bytes));
    co_return profileJson(store->profile());
  });
  commands.onAsync("removeAvatar", [store](bridge::Args) -> asio::awaitable<Json> {
    co_await store->removeAvatar();
    co_return profileJson(store->profile());
  });
  commands.onAsync("changePassword", [store](bridge::Args a) -> asio::awaitable<Json> {
    co_await store->changePassword(a.textOr("currentPassword"), a.textOr("newPassword"), a.textOr("confirmPassword"));
    co_return nullptr;
  });
  commands.onAsync("deleteAccount", [store](bridge::Args a) -> asio::awaitable<Json> {
    co_await store->deleteAccount(a.textOr("confirmation"));
    co_return nullptr;
  });
  commands.onAsync("requestPasswordReset", [store](bridge::Args a) -> asio::awaitable<Json> {
    std::string email = co_await store->requestPasswordReset(a.textOr("email"));
    // Returns the address in the trimmed, lower-case form that was used, which may differ from
    // what was typed.
    co_return Json{{"email", email}};
  });
  commands.onAsync("signInWithProvider", [store](bridge::Args a) -> asio::awaitable<Json> {
    auto outcome = co_await store->signInWithProvider(a.textOr("provider"));
    co_return Json{{"kind", toString(outcome)}};
  });
  commands.onAsync("cancelProviderSignIn", [store](bridge::Args) -> asio::awaitable<Json> {
    store->cancelProviderSignIn();
    co_return nullptr;
  });
}

}  // namespace gym::stores
