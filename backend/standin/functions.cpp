// Edge functions. The application calls one: "send-gym-invite", which mails an
// invitation. Nothing is mailed from this machine: the function checks that the
// caller can see the invitation and answers with the configured delivery.
#include <regex>

#include <spdlog/spdlog.h>

#include "app.hpp"
#include "util/json.hpp"

namespace standin {

using nlohmann::json;

static Response sendGymInvite(App& app, const Request& req, const Caller& caller) {
  if (caller.role != "authenticated" || !caller.hasBearer)
    return Response::json(401, {{"error", "UNAUTHORIZED"}, {"message", "Sign in to send invitations"}});
  json body = gym::parseJsonOrDiscarded(req.body.empty() ? "{}" : req.body);
  static const std::regex uuid(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  if (!body.is_object() || !body.contains("inviteId") || !body["inviteId"].is_string() ||
      !std::regex_match(body["inviteId"].get<std::string>(), uuid))
    return Response::json(400, {{"error", "INVALID_REQUEST"}, {"message", "inviteId must be an invitation id"}});
  if (body.contains("locale") && !body["locale"].is_string())
    return Response::json(400, {{"error", "INVALID_REQUEST"}, {"message", "locale must be a string"}});
  std::string id = body["inviteId"];
  auto lease = app.requests.acquire();
  Tx tx(*lease);
  tx.actAs(caller.role, caller.claims);
  // The invitation must be visible to the caller under the row-level rules.
  auto r = tx.exec("select 1 from public.gym_invites where id = $1::uuid and accepted_at is null", {id});
  tx.commit();
  if (r.rows() == 0) return Response::json(404, {{"error", "INVITE_NOT_FOUND"}, {"message", "INVITE_NOT_FOUND"}});
  spdlog::info("[functions] send-gym-invite: invitation {} not mailed here (delivery \"{}\")", id,
               app.settings.inviteDelivery);
  return Response::json(200, {{"delivery", app.settings.inviteDelivery}});
}

Response handleFunctions(App& app, const Request& req, const std::string& sub) {
  Response refusal;
  auto caller = identify(app, req, refusal, false);
  if (!caller) return refusal;
  if (sub == "send-gym-invite" && req.method == "POST") {
    try {
      return sendGymInvite(app, req, *caller);
    } catch (const PgError& e) {
      spdlog::error("[functions] send-gym-invite failed: {} {}", e.code, e.what());
      return Response::json(500, {{"error", "INTERNAL"}, {"message", "The invitation could not be read"}});
    }
  }
  return Response::json(404, {{"code", "NOT_FOUND"}, {"message", "Requested function was not found"}});
}

}  // namespace standin
