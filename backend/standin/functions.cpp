// Edge functions. The application calls one: "send-gym-invite", which mails an
// invitation. The caller must be an owner or admin of the invitation's gym (the
// row-level rules of gym_invites, checked again here). With a mail server set
// ("smtp") the mail goes to it and the answer is delivery "resend" once the
// server accepted it; without one nothing leaves this machine and the answer is
// the configured delivery ("none").
#include <regex>

#include <spdlog/spdlog.h>

#include "app.hpp"
#include "mail.hpp"
#include "util/json.hpp"

namespace standin {

using nlohmann::json;

namespace {

// The marks in braces are replaced by fill. The order of roles must match the index worked out in
// sendGymInvite.
struct InviteMailTexts {
  const char* subject;   // {gym}
  const char* body;      // {inviter} {gym} {role} {url} {date}
  const char* roles[4];  // admin, trainer, practitioner, client
};

// Expects a locale already reduced by mailLocale: "es-AR" would match nothing here and get the
// English texts.
const InviteMailTexts& inviteMailTexts(const std::string& locale) {
  static const InviteMailTexts en{"Invitation to join {gym}",
                                  "{inviter} invited you to join {gym} as {role}.\n\nAccept the invitation: {url}\n\n"
                                  "Sign in with this email address. The invitation expires on {date}.\n",
                                  {"admin", "trainer", "practitioner", "member"}};
  static const InviteMailTexts es{
      "Invitación para sumarte a {gym}",
      "{inviter} te invitó a sumarte a {gym} como {role}.\n\nAceptá la invitación: {url}\n\n"
      "Ingresá con esta dirección de correo. La invitación vence el {date}.\n",
      {"administrador/a", "entrenador/a", "profesional", "socio/a"}};
  static const InviteMailTexts it{
      "Invito a unirti a {gym}",
      "{inviter} ti ha invitato a unirti a {gym} come {role}.\n\nAccetta l'invito: {url}\n\n"
      "Accedi con questo indirizzo email. L'invito scade il {date}.\n",
      {"amministratore", "allenatore", "professionista", "iscritto"}};
  return locale == "es" ? es : locale == "it" ? it : en;
}

// Replaces the marks key by key: "Invitation to join {gym}" with gym = "Norte" gives "Invitation
// to join Norte". A mark without a value stays in the text.
std::string fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [key, value] : values) {
    const std::string mark = "{" + key + "}";
    // The search goes on behind the inserted value, so a value that contains its own mark cannot
    // make the loop endless.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

// The language of the mail and link: "es", "it", else "en".
std::string mailLocale(std::string locale) {
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // non-ASCII bytes can be where char is signed.
  for (auto& c : locale) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only the language part counts: "es_AR.UTF-8" is cut to "es", and "IT-it" ends as "it".
  if (auto cut = locale.find_first_of("-_."); cut != std::string::npos) locale.resize(cut);
  return locale == "es" || locale == "it" ? locale : "en";
}

// Percent-encodes each byte outside the unreserved URL characters, so a token cannot add a path
// segment or query to the link: "a/b" becomes "a%2Fb".
std::string tokenInUrl(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += "0123456789ABCDEF"[c >> 4];
      out += "0123456789ABCDEF"[c & 15];
    }
  }
  return out;
}

}  // namespace

// The link of an invitation on the web site, in the application's own form.
static std::string inviteLink(const std::string& siteUrl, const std::string& locale, const std::string& token) {
  std::string base = siteUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string lang = mailLocale(locale);
  // Spanish is the site's language without a prefix. For the token "a+b" the path is /invite/a%2Bb
  // in Spanish and /it/invite/a%2Bb in Italian.
  return base + (lang == "es" ? "" : "/" + lang) + "/invite/" + tokenInUrl(token);
}

// Checks the request, reads the invitation as the caller, mails it and then records the sending.
// The early answers keep this order: 401, 400, 404, 409, then 200 without a mail server or 502
// when mailing fails.
static Response sendGymInvite(App& app, const Request& req, const Caller& caller) {
  // An API key alone is not enough: identify sets hasBearer only for a separate, valid bearer
  // token, and the service role is refused too.
  if (caller.role != "authenticated" || !caller.hasBearer)
    return Response::json(401, {{"error", "UNAUTHORIZED"}, {"message", "Sign in to send invitations"}});
  // An empty body is read as {} and so gets the answer about inviteId below.
  json body = gym::parseJsonOrDiscarded(req.body.empty() ? "{}" : req.body);
  static const std::regex uuid(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  // Checking the form first keeps a bad id from failing in the ::uuid cast, which would surface as
  // a 500 instead of a 400.
  if (!body.is_object() || !body.contains("inviteId") || !body["inviteId"].is_string() ||
      !std::regex_match(body["inviteId"].get<std::string>(), uuid))
    return Response::json(400, {{"error", "INVALID_REQUEST"}, {"message", "inviteId must be an invitation id"}});
  // value() below throws when the stored type does not fit its default, so a number or null has to
  // be refused here.
  if (body.contains("locale") && !body["locale"].is_string())
    return Response::json(400, {{"error", "INVALID_REQUEST"}, {"message", "locale must be a string"}});
  const std::string id = body["inviteId"];
  const std::string locale = mailLocale(body.value("locale", "en"));

  // The invitation as the caller sees it: only an owner or admin of its gym does.
  std::string email, role, token, expires, gymName, inviter;
  {
    // The block ends the transaction and returns the connection before the mail is sent, so a slow
    // mail server does not hold a pool slot.
    auto lease = app.requests.acquire();
    Tx tx(*lease);
    tx.actAs(caller.role, caller.claims);
    // The left joins keep the invitation even if its gym or the caller's profile gives no row; the
    // names then come back empty. The inviter is the full name unless blank, else the profile's
    // email. The ::text cast makes the expiry flag read "true" or "false".
    auto r = tx.exec(
        "select i.email, i.role, i.token, to_char(i.expires_at at time zone 'UTC', 'YYYY-MM-DD'), "
        "       coalesce(g.name, ''), coalesce(nullif(btrim(p.full_name), ''), p.email, ''), "
        "       (i.expires_at <= now())::text "
        "from public.gym_invites i "
        "left join public.gyms g on g.id = i.gym_id "
        "left join public.profiles p on p.id = auth.uid() "
        "where i.id = $1::uuid and i.accepted_at is null and public.is_gym_admin(i.gym_id)",
        {id});
    tx.commit();
    // Unknown, accepted and foreign invitations all give the same 404, so a caller cannot find out
    // which ids exist. Expiry is told only to someone who passed the admin condition.
    if (r.rows() == 0) return Response::json(404, {{"error", "INVITE_NOT_FOUND"}, {"message", "INVITE_NOT_FOUND"}});
    if (r.get(0, 6) == "true") return Response::json(409, {{"error", "INVITE_EXPIRED"}, {"message", "INVITE_EXPIRED"}});
    email = r.get(0, 0), role = r.get(0, 1), token = r.get(0, 2), expires = r.get(0, 3);
    gymName = r.get(0, 4), inviter = r.get(0, 5);
  }

  // Without a mail server the function ends here, so record_gym_invite_sent is not called.
  if (app.settings.smtp.empty()) {
    spdlog::info("[functions] send-gym-invite: invitation {} not mailed here (delivery \"{}\")", id,
                 app.settings.inviteDelivery);
    return Response::json(200, {{"delivery", app.settings.inviteDelivery}});
  }

  const InviteMailTexts& texts = inviteMailTexts(locale);
  // Any role other than the first three falls to index 3, the wording for a client.
  const int roleIndex = role == "admin" ? 0 : role == "trainer" ? 1 : role == "practitioner" ? 2 : 3;
  MailMessage mail;
  mail.to = email;
  mail.subject = fill(texts.subject, {{"gym", gymName}});
  mail.body = fill(texts.body, {{"inviter", inviter},
                                {"gym", gymName},
                                {"role", texts.roles[roleIndex]},
                                {"url", inviteLink(app.settings.siteUrl, locale, token)},
                                {"date", expires}});
  try {
    sendMail(app.settings.smtp, app.settings.mailFrom, mail);
  } catch (const std::exception& e) {
    // The reason stays in the log; the address and the link do not.
    spdlog::warn("[functions] send-gym-invite: invitation {} not mailed: {}", id, e.what());
    return Response::json(502, {{"error", "MAIL_NOT_SENT"}, {"message", "The invitation mail could not be sent"}});
  }
  {
    // Reached only when sendMail did not throw. This uses app.pool without actAs, so the statement
    // runs as that pool's own user, not under the caller's role.
    auto lease = app.pool.acquire();
    lease->exec("select public.record_gym_invite_sent($1::uuid)", {id});
  }
  spdlog::info("[functions] send-gym-invite: invitation {} handed to the mail server", id);
  return Response::json(200, {{"delivery", "resend"}});
}

// The caller is identified before the name is looked at, so a request without a valid key gets 401
// even for an unknown function. A known name with a method other than POST gets the same 404 as an
// unknown one.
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
