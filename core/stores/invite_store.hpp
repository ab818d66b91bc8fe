#pragma once
// The invitation store `inviteStore`: the active gym's open e-mail invitations,
// read from the backend (they are never mirrored: each carries a bearer token),
// created and cancelled through the backend procedures. After creating one it
// asks the mail function to send it; a mail that could not be sent still leaves
// the link for the user to share.
//
// Page commands ("plugin:inviteStore|<op>"): loadInvites {gymId} (never
// rejects), createInvite {gymId, email, role} -> {invite, delivery ("sent" or
// "not-sent"), url}, cancelInvite {gymId, inviteId}, reset. Refusals reject as
// "GymInviteError" with the backend's code; `field` is "email" for the codes
// shown under the e-mail field (INVALID_EMAIL, ALREADY_GYM_MEMBER).
// State: "store://inviteStore" {invites (newest first, each with `url`,
// `expired` and `expiresLabel`, the expiry in the device's short date format),
// loading, error, roleApps ({role: "gym" | "coach"}, the application each
// invitation role joins through)}.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "rules/clock.hpp"
#include "util/error.hpp"

namespace gym::bridge {
class Router;
}
namespace gym::i18n {
class I18n;
}

namespace gym::stores {

using Json = nlohmann::json;

// The roles an invitation may carry, and the application each role lands in.
inline const std::vector<std::string> kInviteRoles{"admin", "trainer", "practitioner", "client"};
bool isInviteRole(std::string_view role);
// "gym" for admins and practitioners, "coach" for trainers and members.
std::string inviteRoleApp(std::string_view role);

// The language of the invitation link and mail: the interface language's part
// before the first "-", "_" or "." when it is "en", "es" or "it", else "en".
std::string inviteLocale(std::string_view language);
// The web-site link of an invitation: the base without trailing "/", the
// language segment ("" for Spanish), "/invite/" and the token URL-encoded.
std::string inviteUrl(std::string_view token, std::string_view locale, std::string_view base = {});

// A "GymInviteError" with `code` (also its message).
AppError gymInviteError(const std::string& code);
// The error as a GymInviteError: one already is, or an error whose message
// (trimmed) is one of the invitation codes; else nothing.
std::optional<AppError> toGymInviteError(std::exception_ptr error);

// An open invitation as the store keeps it: the texts of its gym_invites row
// (the times as the backend wrote them).
struct Invite {
  std::string id;
  std::string gymId;
  std::string email;
  std::string role;
  std::string token;
  std::string expiresAt;
  std::string createdAt;
};

// What the store needs from the backend.
struct InviteBackend {
  // The open invitations of the gym: rows of gym_invites (id, gym_id, email,
  // role, token, expires_at, created_at), newest first.
  std::function<boost::asio::awaitable<Json>(std::string gymId)> listOpen;
  std::function<boost::asio::awaitable<Json>(std::string fn, Json args)> rpc;
  std::function<boost::asio::awaitable<Json>(std::string name, Json body)> invokeFunction;
};

class InviteStore {
 public:
  using Publish = std::function<void(const Json& snapshot)>;

  InviteStore(const i18n::I18n& i18n, const rules::Clock& clock, InviteBackend backend, Publish publish = {},
              std::string websiteBase = {});

  Json snapshot() const;
  void relabel() { publish(); }  // the state again, its texts in the current language
  const std::vector<Invite>& invites() const { return invites_; }

  boost::asio::awaitable<void> loadInvites(std::string gymId);
  boost::asio::awaitable<Json> createInvite(std::string gymId, std::string email, std::string role);
  boost::asio::awaitable<void> cancelInvite(std::string gymId, std::string inviteId);
  void reset();

 private:
  std::string locale() const;
  void publish() const;

  const i18n::I18n& i18n_;
  const rules::Clock& clock_;
  InviteBackend backend_;
  Publish publish_;
  std::string websiteBase_;
  std::vector<Invite> invites_;
  bool loading_ = false;
  std::optional<std::string> error_;
};

// A gym_invites row as the store's record; none for a role an invitation may not carry.
std::optional<Invite> inviteRecord(const Json& row);
// The invitation as the page receives it: {id, gymId, email, role, token,
// expiresAt, createdAt}.
Json inviteJson(const Invite& invite);

void exposeInviteStore(bridge::Router& router, boost::asio::any_io_executor executor,
                       std::shared_ptr<InviteStore> store);

}  // namespace gym::stores
