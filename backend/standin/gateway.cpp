// The API gateway's part: API keys, bearer tokens and the REST error shape.
#include <strings.h>

#include <spdlog/spdlog.h>

#include "app.hpp"

namespace standin {

static bool knownRole(const std::string& r) { return r == "anon" || r == "authenticated" || r == "service_role"; }

// Works out who is calling from two tokens: the API key, which must be present and valid, and an
// optional bearer token, which then decides role and claims. On failure it fills refusal and
// returns nullopt.
std::optional<Caller> identify(App& app, const Request& req, Response& refusal, bool restStyleErrors) {
  std::string key = req.header("apikey");
  if (key.empty()) {
    // The URL parameter is consulted only when the header is missing or empty.
    if (auto p = req.param("apikey")) key = *p;
  }
  std::string auth = req.header("Authorization");
  std::string bearer;
  // "Bearer " has 7 characters and matches in any letter case; a header with nothing after it
  // counts as no bearer.
  if (auth.size() > 7 && strncasecmp(auth.c_str(), "Bearer ", 7) == 0) bearer = auth.substr(7);
  if (key.empty()) {
    refusal = Response::json(401, {{"message", "No API key found in request"},
                                   {"hint", "No `apikey` request header or url param was found."}});
    return std::nullopt;
  }
  auto k = app.jwt.verify(key);
  // The API key is itself a signed token; a missing role reads as "" and fails like an unknown
  // one.
  if (!k.claims || !knownRole(k.claims->value("role", ""))) {
    refusal = Response::json(401, {{"message", "Invalid API key"},
                                   {"hint", "Double check your `anon` or `service_role` API key."}});
    return std::nullopt;
  }
  Caller c;
  // Clients may repeat the API key as the bearer. That is not a signed-in user, so the key's own
  // role applies and hasBearer is not set.
  if (bearer.empty() || bearer == key) {
    c.role = k.claims->value("role", "anon");
    c.claims = *k.claims;
    c.token = key;
    return c;
  }
  auto t = app.jwt.verify(bearer);
  std::string role = t.claims ? t.claims->value("role", "") : "";
  if (!t.claims || !knownRole(role)) {
    // verify leaves claims unset for an expired token, so expiry is tested first to get its own
    // message. Claims without a known role mean the signature was good.
    std::string message = t.expired  ? "JWT expired"
                          : t.claims ? "role \"" + role + "\" does not exist"
                                     : "JWSError " + t.error;
    if (restStyleErrors) {
      refusal = Response::json(401, {{"code", t.expired ? "PGRST303" : "PGRST301"},
                                     {"message", message},
                                     {"details", nullptr},
                                     {"hint", nullptr}});
    } else {
      refusal = Response::json(401, {{"message", message}});
    }
    refusal.setHeader("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return std::nullopt;
  }
  c.role = role;
  c.claims = *t.claims;
  c.token = bearer;
  c.hasBearer = true;
  return c;
}

// Maps an SQLSTATE to an HTTP status. Exact codes come before the two-character classes because
// some differ from their class: 25006 gives 405 but other 25 codes 500, and P0001 gives 400 but
// other P0 codes 500. Unlisted codes, such as 22P02, give 400.
int pgErrorStatus(const std::string& code, const std::string& role) {
  auto starts = [&](const char* p) { return code.rfind(p, 0) == 0; };
  if (code == "23503" || code == "23505" || code == "23P01") return 409;
  // Signing in may help an anonymous caller, hence 401; a known role gets 403.
  if (code == "42501") return role == "anon" ? 401 : 403;
  if (code == "42883" || code == "42P01") return 404;
  if (code == "42P17") return 500;
  if (code == "25006") return 405;
  if (code == "P0001") return 400;
  if (starts("08") || starts("53")) return 503;
  if (starts("0L") || starts("0P") || starts("28")) return 403;
  if (starts("09") || starts("25") || starts("2D") || starts("38") || starts("39") || starts("3B") || starts("40") ||
      starts("54") || starts("55") || starts("57") || starts("58") || starts("F0") || starts("HV") || starts("P0") ||
      starts("XX"))
    return 500;
  return 400;
}

Response pgErrorResponse(const PgError& e, const std::string& role) {
  // Empty details and hint become JSON null, so the four fields are present in each error.
  auto orNull = [](const std::string& s) -> nlohmann::json {
    return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s);
  };
  return Response::json(pgErrorStatus(e.code, role), {{"code", e.code},
                                                      {"message", e.what()},
                                                      {"details", orNull(e.details)},
                                                      {"hint", orNull(e.hint)}});
}

}  // namespace standin
