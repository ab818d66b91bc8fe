/*
 * Holds a gym's open invitations in memory and turns each change into a JSON snapshot handed to
 * the publish callback. Page commands enter through the router and run the store's coroutines,
 * which call the backend. Creating and cancelling don't edit the list themselves: after the
 * backend agrees they run the load again, so the list shown comes from backend rows. Refused
 * procedures are translated into invitation errors and thrown, whereas a failed load becomes an
 * error text in the snapshot.
 */
#include "stores/invite_store.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "backend/url.hpp"
#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "rules/input.hpp"
#include "rules/money.hpp"
#include "rules/text.hpp"

namespace gym::stores {
namespace {

constexpr const char* kCreateFn = "create_gym_invite";
constexpr const char* kCancelFn = "cancel_gym_invite";
constexpr const char* kMailFn = "send-gym-invite";

// A missing key, a null, a number or a row that is not an object all give an empty string. The
// contains test has to come first, because operator[] on a const Json must not be asked for an
// absent key.
std::string textOf(const Json& row, const char* key) {
  return row.contains(key) && row[key].is_string() ? row[key].get<std::string>() : std::string();
}

}  // namespace

bool isInviteRole(std::string_view role) {
  return std::find(kInviteRoles.begin(), kInviteRoles.end(), role) != kInviteRoles.end();
}

std::string inviteRoleApp(std::string_view role) { return role == "admin" || role == "practitioner" ? "gym" : "coach"; }

// Trimming and lowercasing come before the cut, so " IT_it" becomes "it_it" and then "it", while
// "de-AT" becomes "de" and falls back to "en". Applying it to its own result changes nothing,
// which lets inviteUrl normalise a locale that already went through here.
std::string inviteLocale(std::string_view language) {
  std::string lang = rules::toLower(rules::trimView(language));
  if (const auto cut = lang.find_first_of("-_."); cut != std::string::npos) lang.resize(cut);
  return lang == "es" || lang == "it" ? lang : "en";
}

std::string inviteUrl(std::string_view token, std::string_view locale, std::string_view base) {
  return rules::websiteUrl("invite/" + backend::percentEncode(std::string(token)), inviteLocale(locale), base);
}

AppError gymInviteError(const std::string& code) {
  const bool emailField = code == "INVALID_EMAIL" || code == "ALREADY_GYM_MEMBER";
  return AppError(ErrorKind::GymInvite, code, code, emailField ? "email" : "");
}

// Rethrows the pointer to look at the type. An error that already is a GymInvite one comes back as
// it is, keeping its field. Others must match a known code with their whole trimmed message; a
// code inside a longer sentence does not count. On an empty result the callers rethrow the
// original failure.
std::optional<AppError> toGymInviteError(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const AppError& e) {
    if (e.kind() == ErrorKind::GymInvite) return e;
    const std::string code = rules::trim(e.what());
    if (i18n::gymInviteErrorKeys().count(code)) return gymInviteError(code);
  } catch (const std::exception& e) {
    const std::string code = rules::trim(e.what());
    if (i18n::gymInviteErrorKeys().count(code)) return gymInviteError(code);
  } catch (...) {
  }
  return std::nullopt;
}

// The role alone decides whether a row is kept; other absent texts become empty strings. The
// warning names the id and role and leaves out the token, which grants access to the invitation.
std::optional<Invite> inviteRecord(const Json& row) {
  const std::string role = textOf(row, "role");
  if (!isInviteRole(role)) {
    spdlog::warn("[inviteStore] invite {} has unsupported role \"{}\" — hidden", textOf(row, "id"), role);
    return std::nullopt;
  }
  return Invite{textOf(row, "id"),    textOf(row, "gym_id"),     textOf(row, "email"),     role,
                textOf(row, "token"), textOf(row, "expires_at"), textOf(row, "created_at")};
}

Json inviteJson(const Invite& invite) {
  return Json{
      {"id", invite.id},       {"gymId", invite.gymId},         {"email", invite.email},        {"role", invite.role},
      {"token", invite.token}, {"expiresAt", invite.expiresAt}, {"createdAt", invite.createdAt}};
}

InviteStore::InviteStore(const i18n::I18n& i18n, const rules::Clock& clock, InviteBackend backend, Publish publish,
                         std::string websiteBase)
    : i18n_(i18n),
      clock_(clock),
      backend_(std::move(backend)),
      publish_(std::move(publish)),
      websiteBase_(std::move(websiteBase)) {}

// Read from the interface language at each call, so a language change shows in the next snapshot,
// link or mail.
std::string InviteStore::locale() const { return inviteLocale(i18n_.language()); }

// Derives the link, expiry flag and label afresh on each call, so they follow the clock and
// language without being stored. One `now` serves the whole list. An invitation expiring exactly
// at `now` counts as expired; one whose time cannot be parsed is not expired and has an empty
// label.
Json InviteStore::snapshot() const {
  // The link knows three languages, but the date label follows the interface language itself: with
  // "de" the link uses "en" while the label takes the tag for "de".
  const std::string loc = locale();
  const std::string dateLocale = rules::localeTag(i18n_.language());
  const std::int64_t now = clock_.nowMs();
  Json list = Json::array();
  for (const Invite& invite : invites_) {
    const auto expires = rules::parseIsoInstant(invite.expiresAt, clock_);
    Json item = inviteJson(invite);
    item["url"] = inviteUrl(invite.token, loc, websiteBase_);
    item["expired"] = expires && *expires <= now;
    item["expiresLabel"] = expires ? rules::formatIsoDate(rules::localDateKey(*expires, clock_), dateLocale) : "";
    list.push_back(std::move(item));
  }
  Json roleApps = Json::object();
  for (const auto& role : kInviteRoles) roleApps[role] = inviteRoleApp(role);
  return Json{{"invites", std::move(list)},
              {"loading", loading_},
              {"error", error_ ? Json(*error_) : Json(nullptr)},
              {"roleApps", std::move(roleApps)}};
}

void InviteStore::publish() const {
  if (publish_) publish_(snapshot());
}

void InviteStore::reset() {
  invites_.clear();
  loading_ = false;
  error_.reset();
  publish();
}

// Publishes twice: first with loading set and the old list still in place, then with the outcome.
// A backend failure is kept in error_ instead of thrown, so createInvite and cancelInvite can
// await this without turning their own success into a failure.
boost::asio::awaitable<void> InviteStore::loadInvites(std::string gymId) {
  loading_ = true;
  error_.reset();
  publish();
  std::exception_ptr failure;
  try {
    const Json rows = co_await backend_.listOpen(gymId);
    // Built aside and moved in once complete, so the old list stays until the new one is ready. An
    // answer that is not an array counts as an empty list.
    std::vector<Invite> invites;
    if (rows.is_array())
      for (const auto& row : rows)
        if (auto record = inviteRecord(row)) invites.push_back(std::move(*record));
    invites_ = std::move(invites);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    spdlog::warn("[inviteStore] loadInvites failed: {}", describe(failure));
    error_ = i18n_.t("gymInvites.errors.loadFailed");
    invites_.clear();
  }
  loading_ = false;
  publish();
}

boost::asio::awaitable<Json> InviteStore::createInvite(std::string gymId, std::string email, std::string role) {
  Json rows;
  std::exception_ptr failure;
  const std::string createFn(kCreateFn);
  Json args = Json::object();
  args["p_gym_id"] = gymId;
  args["p_email"] = rules::toLower(rules::trimView(email));
  args["p_role"] = role;
  try {
    rows = co_await backend_.rpc(createFn, args);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (auto e = toGymInviteError(failure)) throw *e;
    std::rethrow_exception(failure);
  }
  // The procedure may answer with a row or an array of rows; the first row is taken. An empty
  // array becomes null and is refused just below.
  const Json row = rows.is_array() ? (rows.empty() ? Json(nullptr) : rows[0]) : rows;
  if (!row.is_object()) throw gymInviteError("INVITE_NOT_FOUND");
  // This check guarantees that inviteRecord returns a value, which the next line dereferences
  // without testing.
  if (!isInviteRole(textOf(row, "role"))) throw gymInviteError("INVALID_INVITE_ROLE");
  const Invite invite = *inviteRecord(row);

  // Only a mail the function handed on counts as sent; a failed mail never fails the invitation.
  std::string delivery("not-sent");
  const std::string mailFn(kMailFn);
  Json mailBody = Json::object();
  mailBody["inviteId"] = invite.id;
  mailBody["locale"] = locale();
  try {
    const Json answer = co_await backend_.invokeFunction(mailFn, mailBody);
    // value() throws when "delivery" exists but is not a string; the handler below catches that
    // and the result stays "not-sent".
    if (answer.is_object() && answer.value("delivery", std::string()) == "resend") delivery = "sent";
  } catch (const AppError& e) {
    if (e.kind() == ErrorKind::FunctionsHttp || e.kind() == ErrorKind::FunctionsRelay)
      spdlog::warn("[inviteStore] send-gym-invite failed: {}", e.what());
    else
      spdlog::warn("[inviteStore] send-gym-invite threw: {}", e.what());
  } catch (const std::exception& e) {
    spdlog::warn("[inviteStore] send-gym-invite threw: {}", e.what());
  }

  // Runs whatever became of the mail, since the invitation already exists in the backend by now.
  co_await loadInvites(gymId);
  const std::string url = inviteUrl(invite.token, locale(), websiteBase_);
  co_return Json{{"invite", inviteJson(invite)}, {"delivery", delivery}, {"url", url}};
}

// The list is reloaded only after the procedure succeeds; a refusal throws first and leaves the
// state untouched.
boost::asio::awaitable<void> InviteStore::cancelInvite(std::string gymId, std::string inviteId) {
  std::exception_ptr failure;
  const std::string cancelFn(kCancelFn);
  Json args = Json::object();
  args["p_id"] = inviteId;
  try {
    co_await backend_.rpc(cancelFn, args);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (auto e = toGymInviteError(failure)) throw *e;
    std::rethrow_exception(failure);
  }
  co_await loadInvites(gymId);
}

void exposeInviteStore(bridge::Router& router, boost::asio::any_io_executor executor,
                       std::shared_ptr<InviteStore> store) {
  bridge::StoreCommands commands(router, std::move(executor), "inviteStore");
  commands.on("reset", [s = store.get()](const bridge::Args&) {
    s->reset();
    return Json(nullptr);
  });
  commands.onAsync("loadInvites", [store](bridge::Args a) -> boost::asio::awaitable<Json> {
    co_await store->loadInvites(a.text("gymId"));
    co_return Json(nullptr);
  });
  // The e-mail is checked before the role, so a request with both wrong is refused with
  // INVALID_EMAIL.
  commands.onAsync("createInvite", [store](bridge::Args a) -> boost::asio::awaitable<Json> {
    const std::string email = a.textOr("email");
    // An address that is empty once trimmed never reaches the backend.
    if (rules::trim(email).empty()) throw gymInviteError("INVALID_EMAIL");
    const std::string role = a.text("role");
    if (!isInviteRole(role)) throw gymInviteError("INVALID_INVITE_ROLE");
    co_return co_await store->createInvite(a.text("gymId"), email, role);
  });
  commands.onAsync("cancelInvite", [store](bridge::Args a) -> boost::asio::awaitable<Json> {
    co_await store->cancelInvite(a.text("gymId"), a.text("inviteId"));
    co_return Json(nullptr);
  });
}

}  // namespace gym::stores
