// Accounts: sign-up, the password, refresh and authorisation-code grants, the
// signed-in user, sign-out, password-reset requests and browser sign-in through a
// small local provider page. That page signs anyone in as any account by its
// e-mail address: it answers only when the local-provider setting is on.
#include <strings.h>

#include <regex>

#include <spdlog/spdlog.h>

#include "app.hpp"
#include "util/json.hpp"

namespace standin {
namespace {

using nlohmann::json;

// An answer of the account service other than success.
struct AuthError {
  // HTTP status of the answer. errorAnswer also repeats it as the number in "code" for clients
  // that use the older error shape.
  int status;
  std::string code;
  std::string message;
  // Additional members for the error body. errorAnswer starts from this object and adds the code
  // and message, so it has to stay a JSON object.
  json extra = json::object();
};

// SQL expression that renders one account as JSON text. It refers to the row through the alias u,
// so a query using it must select from auth.users u. The key new_email appears only while a
// changed address is waiting in that column; otherwise an empty object is merged in and the key is
// absent.
const char* kUserJson = R"(
  (jsonb_build_object(
    'id', u.id, 'aud', u.aud, 'role', u.role, 'email', u.email,
    'email_confirmed_at', u.email_confirmed_at, 'phone', '', 'confirmed_at', u.email_confirmed_at,
    'confirmation_sent_at', u.confirmation_sent_at, 'recovery_sent_at', u.recovery_sent_at,
    'last_sign_in_at', u.last_sign_in_at,
    'app_metadata', u.raw_app_meta_data, 'user_metadata', u.raw_user_meta_data,
    'identities', '[]'::jsonb, 'created_at', u.created_at, 'updated_at', u.updated_at,
    'is_anonymous', false)
   || case when u.new_email is not null then jsonb_build_object('new_email', u.new_email) else '{}'::jsonb end
  )::text)";

// Compared with password.size(), so it counts bytes, not characters. The message in checkPassword
// spells out the number 6 and has to change together with this value.
constexpr int kMinPasswordLength = 6;
// Grace period after a refresh token is rotated. A token rotated at second 0 and sent again at
// second 8 simply gets another token; at second 15 refreshGrant first looks at whether its
// successor was used.
constexpr int kRefreshReuseSeconds = 10;
// How long an opened provider page can still be submitted, counted from the creation of its flow
// state.
constexpr int kFlowStateMinutes = 10;
// How long an authorisation code can be exchanged, counted from the moment providerCallback issued
// it, not from the opening of the page.
constexpr int kAuthCodeMinutes = 5;

// Checks the shape only: text, one @, and a domain part with a dot inside it, without whitespace.
// The length is tested first, so the regular expression does not run on input over 255 bytes.
bool validEmail(const std::string& e) {
  static const std::regex re(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");
  return e.size() <= 255 && std::regex_match(e, re);
}

std::string normaliseEmail(std::string e) {
  size_t b = e.find_first_not_of(" \t\r\n");
  size_t en = e.find_last_not_of(" \t\r\n");
  e = b == std::string::npos ? "" : e.substr(b, en - b + 1);
  // The cast to unsigned char matters for bytes above 127: std::tolower is undefined for negative
  // values other than EOF.
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

// An empty body counts as an empty object, so the caller's own check for missing fields produces
// the error. Valid JSON that is not an object, such as an array, is refused like broken JSON,
// because the callers look members up by key.
json parseBody(const Request& req) {
  if (req.body.empty()) return json::object();
  json b = gym::parseJsonOrDiscarded(req.body);
  if (b.is_discarded() || !b.is_object()) throw AuthError{400, "bad_json", "Could not parse request body as JSON"};
  return b;
}

// A missing key and a value of another type both give an empty string, so callers need just one
// test for absence. A number is not converted: {"password": 123456} reads as no password.
std::string str(const json& b, const char* key) {
  auto it = b.find(key);
  return it != b.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Shared by sign-up and password change. The additional "reasons" list lets a client see that
// length was the cause without reading the message.
void checkPassword(const std::string& password) {
  if (password.size() < kMinPasswordLength)
    throw AuthError{422,
                    "weak_password",
                    "Password should be at least 6 characters.",
                    {{"weak_password", {{"reasons", json::array({"length"})}}}}};
}

// Returns a null JSON value when the account does not exist. Because it reads through the
// connection it is given, it also sees changes that the caller's open transaction has not
// committed yet.
json loadUser(Connection& c, const std::string& id) {
  auto r = c.exec(std::string("select ") + kUserJson + " from auth.users u where u.id = $1::uuid", {id});
  if (r.rows() == 0) return nullptr;
  return json::parse(r.get(0, 0));
}

// Creates a session (or continues one) and answers with fresh tokens.
json issueSession(App& app, Connection& c, const std::string& userId, const std::string& method,
                  std::optional<std::string> sessionId = std::nullopt, std::optional<std::string> parent = {}) {
  // Without a session id this is a new sign-in: a session row is created and last_sign_in_at
  // moves. With one it is a refresh, which only touches the session, so refreshing does not count
  // as signing in. Callers hold a transaction on the same connection and commit after this
  // returns, so that the session and its token are stored together.
  if (!sessionId) {
    auto s = c.exec("insert into auth.sessions (user_id) values ($1::uuid) returning id", {userId});
    sessionId = s.get(0, 0);
    c.exec("update auth.users set last_sign_in_at = now(), updated_at = now() where id = $1::uuid", {userId});
  } else {
    c.exec("update auth.sessions set updated_at = now() where id = $1::uuid", {*sessionId});
  }
  // The plain refresh token exists only in the answer; the table keeps its SHA-256 hash, and
  // refreshGrant hashes what it receives to find the row. The parent id records which token this
  // one replaced, and the check for a lost answer depends on it.
  std::string refresh = randomToken(24);
  c.exec(
      "insert into auth.refresh_tokens (token_hash, user_id, session_id, parent_id) "
      "values ($1, $2::uuid, $3::uuid, $4::bigint)",
      {sha256Hex(refresh), userId, *sessionId, parent});
  // Read after the update above, so the answer carries the new last_sign_in_at.
  json user = loadUser(c, userId);
  long long now = nowSeconds();
  // The clock is read once, so iat, exp and expires_at agree. With a tokenExpiry of 3600 and now
  // at 1000, exp is 4600 in both the token and the answer.
  long long exp = now + app.settings.tokenExpiry;
  json claims = {{"aud", "authenticated"},
                 {"exp", exp},
                 {"iat", now},
                 {"iss", app.settings.publicUrl + "/auth/v1"},
                 {"sub", userId},
                 {"email", user.value("email", "")},
                 {"phone", ""},
                 {"app_metadata", user["app_metadata"]},
                 {"user_metadata", user["user_metadata"]},
                 {"role", "authenticated"},
                 {"aal", "aal1"},
                 {"amr", json::array({{{"method", method}, {"timestamp", now}}})},
                 {"session_id", *sessionId},
                 {"is_anonymous", false}};
  return {{"access_token", app.jwt.sign(claims)},
          {"token_type", "bearer"},
          {"expires_in", app.settings.tokenExpiry},
          {"expires_at", exp},
          {"refresh_token", refresh},
          {"user", user}};
}

Response sessionAnswer(const json& s) { return Response::json(200, s); }

// The signed-in caller of /user and /logout: a valid user token whose session still exists.
struct SignedIn {
  // sessionId is empty when the token has no session_id claim; userId has been checked to be a
  // UUID of an existing account.
  std::string userId, sessionId;
  json claims;
};

// Verifies the token first and then asks the database, because a signed token can outlive the
// session or account it names. The distinct error codes matter: logout treats session_not_found
// and user_not_found as already signed out.
SignedIn requireUser(App& app, Connection& c, const Request& req) {
  std::string auth = req.header("Authorization");
  // "Bearer " is 7 characters long, so a header of 7 or fewer has no token after it. The scheme is
  // compared without regard to case.
  if (auth.size() <= 7 || strncasecmp(auth.c_str(), "Bearer ", 7) != 0)
    throw AuthError{401, "no_authorization", "This endpoint requires a valid Bearer token"};
  auto v = app.jwt.verify(auth.substr(7));
  if (!v.claims) throw AuthError{403, "bad_jwt", "invalid JWT: unable to parse or verify signature, " + v.error};
  const json& cl = *v.claims;
  // A key or token with a role other than authenticated does not stand for an account, so it gets
  // the same answer as a missing sub.
  std::string sub = cl.value("sub", "");
  if (cl.value("role", "") != "authenticated" || sub.empty())
    throw AuthError{403, "bad_jwt", "invalid claim: missing sub claim"};
  SignedIn s{sub, cl.value("session_id", ""), cl};
  // The shape is checked before the values reach a ::uuid cast. Otherwise a malformed id would
  // raise a database error, which handleAuth answers with status 500 instead of 403.
  static const std::regex uuid(R"(^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$)");
  if (!std::regex_match(sub, uuid)) throw AuthError{403, "bad_jwt", "invalid claim: sub claim must be a UUID"};
  // The lookup matches session and user together, so a session id belonging to another account
  // counts as not found.
  if (!s.sessionId.empty()) {
    if (!std::regex_match(s.sessionId, uuid) ||
        c.exec("select 1 from auth.sessions where id = $1::uuid and user_id = $2::uuid", {s.sessionId, sub}).rows() ==
            0)
      throw AuthError{403, "session_not_found", "Session from session_id claim in JWT does not exist"};
  }
  if (c.exec("select 1 from auth.users where id = $1::uuid", {sub}).rows() == 0)
    throw AuthError{403, "user_not_found", "User from sub claim in JWT does not exist"};
  return s;
}

// Validates the input, then inserts the account in one transaction. Depending on
// requireEmailConfirmation the answer is either a bare user object without tokens or a full
// session.
Response signup(App& app, const Request& req) {
  json b = parseBody(req);
  std::string email = normaliseEmail(str(b, "email"));
  std::string password = str(b, "password");
  // A request with neither e-mail nor phone is taken as an attempt at an anonymous sign-in. One
  // with only a phone passes here and is refused by the e-mail check that follows.
  if (email.empty() && str(b, "phone").empty())
    throw AuthError{422, "anonymous_provider_disabled", "Anonymous sign-ins are disabled"};
  if (email.empty() || !validEmail(email))
    throw AuthError{400, "validation_failed", "Unable to validate email address: invalid format"};
  if (password.empty()) throw AuthError{422, "validation_failed", "Signup requires a valid password"};
  checkPassword(password);
  // Anything but an object is dropped without an error, so the stored user metadata starts as an
  // object that updateUser can merge into.
  json data = b.contains("data") && b["data"].is_object() ? b["data"] : json::object();
  bool confirm = app.settings.requireEmailConfirmation;

  auto lease = app.pool.acquire();
  // Hashed before the transaction opens, so the transaction does not stay open during that work.
  std::string hash = hashPassword(password);
  Tx tx(*lease);
  if (tx.exec("select 1 from auth.users where email = $1", {email}).rows() > 0) {
    if (!confirm) throw AuthError{422, "user_already_exists", "User already registered"};
    // With confirmation on, an existing address gets the same answer as a new one.
    return Response::json(200, {{"id", randomUuid()},
                                {"aud", "authenticated"},
                                {"role", "authenticated"},
                                {"email", email},
                                {"phone", ""},
                                {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                                {"user_metadata", data},
                                {"identities", json::array()},
                                {"is_anonymous", false}});
  }
  std::string id;
  // Two sign-ups for the same address can both pass the lookup above. The unique violation,
  // SQLSTATE 23505, then catches the second one and turns it into the ordinary answer for an
  // existing user.
  try {
    auto r = tx.exec(
        "insert into auth.users (email, encrypted_password, raw_user_meta_data, raw_app_meta_data, "
        "email_confirmed_at, confirmation_sent_at) values ($1, $2, $3::jsonb, "
        "'{\"provider\":\"email\",\"providers\":[\"email\"]}'::jsonb, "
        "case when $4::boolean then null else now() end, case when $4::boolean then now() end) returning id",
        {email, hash, data.dump(), confirm ? "true" : "false"});
    id = r.get(0, 0);
  } catch (const PgError& e) {
    if (e.code == "23505") throw AuthError{422, "user_already_exists", "User already registered"};
    spdlog::error("[auth] saving a new user failed: {} {}", e.code, e.what());
    throw AuthError{500, "unexpected_failure", "Database error saving new user"};
  }
  // With confirmation on, no session is issued. The user is loaded before the commit, on the
  // connection that holds the new row.
  if (confirm) {
    json user = loadUser(*lease, id);
    tx.commit();
    return Response::json(200, user);
  }
  json s = issueSession(app, *lease, id, "password");
  tx.commit();
  spdlog::info("[auth] signed up {}", id);
  return sessionAnswer(s);
}

Response passwordGrant(App& app, const Request& req) {
  json b = parseBody(req);
  std::string email = normaliseEmail(str(b, "email"));
  std::string password = str(b, "password");
  if (email.empty() || password.empty()) throw AuthError{400, "validation_failed", "missing email or phone"};
  auto lease = app.pool.acquire();
  auto r = lease->exec("select id, encrypted_password, email_confirmed_at is not null from auth.users where email = $1",
                       {email});
  // An unknown address and a wrong password give the same answer, so it does not tell which of the
  // two was wrong.
  if (r.rows() == 0 || !verifyPassword(r.get(0, 1), password))
    throw AuthError{400, "invalid_credentials", "Invalid login credentials"};
  // Tested after the password, so the unconfirmed state is reported only to a caller who knows the
  // password. PostgreSQL's text form of true is "t".
  if (r.get(0, 2) != "t") throw AuthError{400, "email_not_confirmed", "Email not confirmed"};
  Tx tx(*lease);
  json s = issueSession(app, *lease, r.get(0, 0), "password");
  tx.commit();
  return sessionAnswer(s);
}

// Rotates a refresh token: the one presented is revoked and a new one is issued in the same
// session, with the old one as parent. A token that is already revoked goes through the reuse
// rules below, which either issue another token or end the session.
Response refreshGrant(App& app, const Request& req) {
  json b = parseBody(req);
  std::string token = str(b, "refresh_token");
  if (token.empty()) throw AuthError{400, "validation_failed", "refresh_token required"};
  auto lease = app.pool.acquire();
  Tx tx(*lease);
  std::string hash = sha256Hex(token);
  // Testing and revoking in one statement decides races. When two requests bring the same token at
  // PostgreSQL's default isolation level, the second waits for the first, finds the row revoked
  // and falls into the branch for used tokens.
  auto r = tx.exec(
      "update auth.refresh_tokens set revoked = true, updated_at = now() where token_hash = $1 and not revoked "
      "returning id, user_id, session_id",
      {hash});
  if (r.rows() == 0) {
    auto old = tx.exec(
        "select id, user_id, session_id, updated_at > now() - make_interval(secs => $2) from auth.refresh_tokens "
        "where token_hash = $1",
        {hash, std::to_string(kRefreshReuseSeconds)});
    if (old.rows() == 0)
      throw AuthError{400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"};
    // Example: A was rotated into B more than 10 seconds ago. If B is unused, it is the newest
    // active token and its parent is A, so B is revoked and a new child of A follows. If B was
    // already rotated into C, the active token C has parent B, nothing matches and the session
    // ends.
    if (old.get(0, 3) != "t") {
      // Past the grace period the token is still honoured when what it was
      // rotated into was never used: the answer to that rotation did not reach
      // its holder (a connection cut that stayed down). The unused token is
      // revoked and a fresh one handed out in its place.
      auto lost = tx.exec(
          "with active as (select id, parent_id from auth.refresh_tokens where session_id = $2::uuid and not revoked "
          "order by id desc limit 1) "
          "update auth.refresh_tokens t set revoked = true, updated_at = now() from active "
          "where t.id = active.id and active.parent_id = $1::bigint returning t.id",
          {old.get(0, 0), old.get(0, 2)});
      if (lost.rows() == 0) {
        // Used again after its successor was used: end the whole session.
        tx.exec("delete from auth.sessions where id = $1::uuid", {old.get(0, 2)});
        // Has to be committed before the throw, since the exception leaves the function and the
        // commit further down is not reached.
        tx.commit();
        throw AuthError{400, "refresh_token_already_used", "Invalid Refresh Token: Already Used"};
      }
    }
    // Used twice within the grace period (two tabs racing), or a lost answer: hand out a sibling token.
    json s = issueSession(app, *lease, old.get(0, 1), "token_refresh", old.get(0, 2), old.get(0, 0));
    tx.commit();
    return sessionAnswer(s);
  }
  // Normal rotation. The revocation and the new token are committed together, so a failure in
  // between does not leave the holder with a revoked token and no successor.
  json s = issueSession(app, *lease, r.get(0, 1), "token_refresh", r.get(0, 2), r.get(0, 0));
  tx.commit();
  return sessionAnswer(s);
}

// Exchanges the code that providerCallback put in the redirect for a session. The caller proves
// that it started the flow by sending the verifier behind the challenge stored by authorize.
Response pkceGrant(App& app, const Request& req) {
  json b = parseBody(req);
  std::string code = str(b, "auth_code"), verifier = str(b, "code_verifier");
  if (code.empty() || verifier.empty())
    throw AuthError{400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty"};
  auto lease = app.pool.acquire();
  Tx tx(*lease);
  // Deleting the flow state makes the code single-use.
  auto r = tx.exec(
      "delete from auth.flow_state where auth_code_hash = $1 returning user_id, code_challenge, "
      "code_challenge_method, auth_code_issued_at > now() - make_interval(mins => $2), provider_type",
      {sha256Hex(code), std::to_string(kAuthCodeMinutes)});
  if (r.rows() == 0 || r.isNull(0, 0))
    throw AuthError{404, "flow_state_not_found", "invalid flow state, no valid flow state found"};
  std::string userId = r.get(0, 0), challenge = r.get(0, 1), method = r.get(0, 2);
  bool fresh = r.get(0, 3) == "t";
  std::string provider = r.get(0, 4);
  // Committed before the age and the verifier are checked, so a failed exchange uses up the code
  // as well. Moving this commit below the checks would let a caller try several verifiers on one
  // code.
  tx.commit();
  if (!fresh) throw AuthError{400, "flow_state_expired", "invalid flow state, flow state has expired"};
  // authorize stores the method in lower case and accepts only s256 and plain, so everything other
  // than plain is s256 here. For s256 the challenge is the base64url form of the verifier's
  // SHA-256 hash.
  std::string computed = method == "plain" ? verifier : base64url(sha256(verifier));
  if (!constantTimeEquals(computed, challenge))
    throw AuthError{403, "bad_code_verifier", "code challenge does not match previously saved code verifier"};
  // The first transaction ended with the commit that used up the code, so the session needs one of
  // its own.
  Tx tx2(*lease);
  json s = issueSession(app, *lease, userId, "oauth");
  tx2.commit();
  // Both keys are present with null values, as the local page has no provider tokens to pass on.
  s["provider_token"] = nullptr;
  s["provider_refresh_token"] = nullptr;
  spdlog::info("[auth] {} sign-in for {}", provider, userId);
  return sessionAnswer(s);
}

Response getUser(App& app, const Request& req) {
  auto lease = app.pool.acquire();
  auto who = requireUser(app, *lease, req);
  return Response::json(200, loadUser(*lease, who.userId));
}

// Applies password, metadata and e-mail independently of each other, in one transaction with a
// single commit at the end. If the e-mail is refused, the commit is not reached, so a password
// sent in the same request is not changed either.
Response updateUser(App& app, const Request& req) {
  json b = parseBody(req);
  auto lease = app.pool.acquire();
  auto who = requireUser(app, *lease, req);
  Tx tx(*lease);
  if (b.contains("password") && b["password"].is_string()) {
    std::string password = b["password"];
    checkPassword(password);
    auto cur = tx.exec("select encrypted_password from auth.users where id = $1::uuid", {who.userId});
    // Stored hashes cannot be compared with a new hash of the same password if each has its own
    // salt, so the new password is verified against the stored hash instead.
    if (cur.rows() && verifyPassword(cur.get(0, 0), password))
      throw AuthError{422, "same_password", "New password should be different from the old password."};
    tx.exec("update auth.users set encrypted_password = $2, updated_at = now() where id = $1::uuid",
            {who.userId, hashPassword(password)});
  }
  if (b.contains("data") && b["data"].is_object()) {
    // Keys set to null are removed; the others replace the stored values.
    tx.exec(
        "update auth.users set raw_user_meta_data = jsonb_strip_nulls(raw_user_meta_data || $2::jsonb), "
        "updated_at = now() where id = $1::uuid",
        {who.userId, b["data"].dump()});
  }
  if (b.contains("email") && b["email"].is_string()) {
    std::string email = normaliseEmail(b["email"]);
    if (!validEmail(email))
      throw AuthError{400, "validation_failed", "Unable to validate email address: invalid format"};
    auto cur = tx.exec("select email from auth.users where id = $1::uuid", {who.userId});
    // Sending the current address again is not an error and changes nothing. The comparison works
    // because both sides are in normalised form.
    if (cur.rows() && cur.get(0, 0) != email) {
      if (tx.exec("select 1 from auth.users where email = $1 and id <> $2::uuid", {email, who.userId}).rows())
        throw AuthError{422, "email_exists", "A user with this email address has already been registered"};
      // With confirmation on, the new address waits in new_email and the account keeps signing in
      // with the old one. As in signup, the handler for 23505 covers an address taken between the
      // lookup and the update.
      try {
        if (app.settings.requireEmailConfirmation)
          tx.exec("update auth.users set new_email = $2, updated_at = now() where id = $1::uuid", {who.userId, email});
        else
          tx.exec("update auth.users set email = $2, new_email = null, updated_at = now() where id = $1::uuid",
                  {who.userId, email});
      } catch (const PgError& e) {
        if (e.code == "23505")
          throw AuthError{422, "email_exists", "A user with this email address has already been registered"};
        throw;
      }
    }
  }
  // Read on the same connection before the commit, so the answer already shows the changes made
  // above.
  json user = loadUser(*lease, who.userId);
  tx.commit();
  return Response::json(200, user);
}

Response logout(App& app, const Request& req) {
  auto lease = app.pool.acquire();
  SignedIn who;
  // If the session or the account is already gone, the goal of signing out is met and the answer
  // is 204, so repeating a logout succeeds. Other failures, such as a bad signature, are passed
  // on.
  try {
    who = requireUser(app, *lease, req);
  } catch (const AuthError& e) {
    if (e.code == "session_not_found" || e.code == "user_not_found") return Response::empty(204);
    throw;
  }
  // Without a scope, all sessions of the user end. "local" ends the one named in the token, and
  // "others" ends all except that one.
  std::string scope = req.param("scope").value_or("global");
  if (scope == "local") {
    lease->exec("delete from auth.sessions where id = $1::uuid", {who.sessionId});
  } else if (scope == "others") {
    // The ids are compared as text, so an empty session id does not fail on a cast to uuid; it
    // equals no id, and all sessions of the user are deleted.
    lease->exec("delete from auth.sessions where user_id = $1::uuid and id::text <> $2", {who.userId, who.sessionId});
  } else if (scope == "global") {
    lease->exec("delete from auth.sessions where user_id = $1::uuid", {who.userId});
  } else {
    throw AuthError{400, "validation_failed", "Unsupported logout scope \"" + scope + "\""};
  }
  return Response::empty(204);
}

Response recover(App& app, const Request& req) {
  json b = parseBody(req);
  std::string email = normaliseEmail(str(b, "email"));
  if (email.empty()) throw AuthError{400, "validation_failed", "Password recovery requires an email"};
  if (!validEmail(email)) throw AuthError{400, "validation_failed", "Unable to validate email address: invalid format"};
  auto lease = app.pool.acquire();
  // No mail leaves this machine; the request is recorded and answered as usual.
  lease->exec("update auth.users set recovery_sent_at = now() where email = $1", {email});
  // The same empty object is returned whether or not the update found an account, so the answer
  // does not reveal which addresses are registered.
  return Response::json(200, json::object());
}

// An entry matches exactly or, when it ends in **, as a prefix. The entry "abc**" allows "abc" and
// "abcdef" but not "xabc". An entry of just "**" is not a wildcard, because something has to stand
// before the asterisks.
bool redirectAllowed(const App& app, const std::string& url) {
  for (const auto& allowed : app.settings.redirectAllowList) {
    if (allowed == url) return true;
    // "prefix**" allows anything below the prefix.
    if (allowed.size() > 2 && allowed.compare(allowed.size() - 2, 2, "**") == 0 &&
        url.rfind(allowed.substr(0, allowed.size() - 2), 0) == 0)
      return true;
  }
  return false;
}

// Builds the sign-in form, both for the first visit and again after a bad address. State, e-mail
// and error text come from outside and pass through htmlEscape; the title is one of two fixed
// words.
std::string providerPage(const std::string& provider, const std::string& state, const std::string& email,
                         const std::string& error) {
  std::string title = provider == "apple" ? "Apple" : "Google";
  std::string html = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Sign in with )" +
                     title + R"(</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font-family:sans-serif;max-width:28rem;margin:4rem auto;padding:0 1rem}
label,input,button{display:block;width:100%;margin:.5rem 0;font-size:1rem}input{padding:.5rem}
button{padding:.6rem}.error{color:#b00020}</style></head><body>
<h1>Sign in with )" + title +
                     R"(</h1>
<p>Local test provider. Enter the e-mail address to sign in as.</p>)";
  if (!error.empty()) html += "<p class=\"error\" role=\"alert\">" + htmlEscape(error) + "</p>";
  // The hidden state field carries the flow id back to providerCallback, which has no other link
  // between the posted form and the flow that authorize stored.
  html += R"(<form method="post" action="/auth/v1/callback">
<input type="hidden" name="state" value=")" +
          htmlEscape(state) + R"(">
<label for="email">E-mail</label>
<input id="email" name="email" type="email" autocomplete="email" value=")" +
          htmlEscape(email) + R"(" autofocus>
<button type="submit" name="action" value="signin" id="signin">Sign in</button>
<button type="submit" name="action" value="cancel" id="cancel" formnovalidate>Cancel</button>
</form></body></html>)";
  return html;
}

// Starts a browser sign-in: checks the request, stores the challenge and the redirect target as a
// flow state, and shows the provider page. All checks come before the insert, so a refused request
// leaves no row behind.
Response authorize(App& app, const Request& req) {
  std::string provider = req.param("provider").value_or("");
  std::string redirect = req.param("redirect_to").value_or("");
  std::string challenge = req.param("code_challenge").value_or("");
  std::string method = req.param("code_challenge_method").value_or("");
  // Clients may send "S256"; the lower-case form is what gets compared here, stored, and read
  // again by pkceGrant.
  for (auto& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!app.settings.localProvider || (provider != "google" && provider != "apple"))
    throw AuthError{400, "validation_failed", "Unsupported provider: provider is not enabled"};
  // Checked here because providerCallback later redirects to the stored target without testing it
  // again.
  if (redirect.empty() || !redirectAllowed(app, redirect))
    throw AuthError{400, "validation_failed", "redirect_to is not an allowed redirect URL"};
  if (challenge.empty())
    throw AuthError{400, "validation_failed", "PKCE flow requires code_challenge and code_challenge_method"};
  if (method != "s256" && method != "plain")
    throw AuthError{400, "validation_failed", "Code challenge method not supported"};
  // The PKCE limits. An s256 challenge is exactly 43 characters: 32 hash bytes in base64url
  // without padding.
  if (challenge.size() < 43 || challenge.size() > 128)
    throw AuthError{400, "validation_failed", "Code challenge has invalid length"};
  auto lease = app.pool.acquire();
  auto r = lease->exec(
      "insert into auth.flow_state (code_challenge, code_challenge_method, provider_type, redirect_to) "
      "values ($1, $2, $3, $4) returning id",
      {challenge, method, provider, redirect});
  Response resp = Response::text(200, "text/html; charset=utf-8", providerPage(provider, r.get(0, 0), "", ""));
  // The page belongs to a single flow, so a cached copy would submit the state of an old one.
  resp.setHeader("Cache-Control", "no-store");
  return resp;
}

// Inserts the query before a fragment, since anything after # would not be read as part of the
// query. "cb?x=1#top" with "code=9" becomes "cb?x=1&code=9#top"; without an existing query the
// separator is "?".
std::string withQuery(const std::string& url, const std::string& query) {
  size_t hash = url.find('#');
  std::string base = hash == std::string::npos ? url : url.substr(0, hash);
  std::string frag = hash == std::string::npos ? "" : url.substr(hash);
  return base + (base.find('?') == std::string::npos ? "?" : "&") + query + frag;
}

// Status 303 makes the browser follow with a GET, although the form was sent by POST.
Response redirectTo(const std::string& location) {
  Response r = Response::empty(303);
  r.setHeader("Location", location);
  r.setHeader("Cache-Control", "no-store");
  return r;
}

// Handles the submitted provider page: finds the open flow, finds or creates the account, then
// attaches a fresh code to the flow and sends the browser back with it. Problems with the form are
// answered as text or HTML, because a person in a browser reads them.
Response providerCallback(App& app, const Request& req) {
  if (!app.settings.localProvider) throw AuthError{404, "not_found", "Not found"};
  auto form = parseQuery(req.body);
  // Returns the first field of that name, or an empty string when the form lacks it.
  auto field = [&](const char* k) {
    for (const auto& [n, v] : form)
      if (n == k) return v;
    return std::string{};
  };
  std::string state = field("state"), action = field("action");
  std::string email = normaliseEmail(field("email"));
  // Accepts lower case only, which is how PostgreSQL prints the id that authorize put into the
  // page. Checking first keeps a malformed state away from the ::uuid cast.
  static const std::regex uuid(R"(^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$)");
  if (!std::regex_match(state, uuid))
    return Response::text(400, "text/plain; charset=utf-8", "This sign-in link is not valid. Start the sign-in again.");
  auto lease = app.pool.acquire();
  Tx tx(*lease);
  // A flow is open while it has no code and is under 10 minutes old. The row lock makes two
  // submissions of one form take turns; once the first has committed its code, the second no
  // longer finds an open flow.
  auto fs = tx.exec(
      "select provider_type, redirect_to from auth.flow_state where id = $1::uuid and auth_code_hash is null "
      "and created_at > now() - make_interval(mins => $2) for update",
      {state, std::to_string(kFlowStateMinutes)});
  if (fs.rows() == 0)
    return Response::text(400, "text/plain; charset=utf-8", "This sign-in has expired. Start the sign-in again.");
  std::string provider = fs.get(0, 0), redirect = fs.get(0, 1);
  if (action == "cancel") {
    // The flow stays open: the user may go back to the page and sign in after all.
    return redirectTo(withQuery(redirect, "error=access_denied&error_code=access_denied&error_description=" +
                                              urlEncode("The user cancelled the sign-in")));
  }
  // Shows the form again with the address as it was typed. The state is unchanged and no code is
  // set, so the corrected form continues the same flow.
  if (!validEmail(email))
    return Response::text(400, "text/html; charset=utf-8",
                          providerPage(provider, state, field("email"), "Enter a valid e-mail address."));
  auto u = tx.exec("select id from auth.users where email = $1", {email});
  std::string userId;
  // A first sign-in creates the account with its address already confirmed, so
  // requireEmailConfirmation has no effect on this path.
  if (u.rows() == 0) {
    json app_meta = {{"provider", provider}, {"providers", {provider}}};
    json user_meta = {{"email", email}, {"email_verified", true}, {"iss", provider}};
    auto ins = tx.exec(
        "insert into auth.users (email, raw_user_meta_data, raw_app_meta_data, email_confirmed_at) "
        "values ($1, $2::jsonb, $3::jsonb, now()) returning id",
        {email, user_meta.dump(), app_meta.dump()});
    userId = ins.get(0, 0);
  } else {
    // The provider is added to the account's list without duplicates: ["email"] becomes ["email",
    // "google"], and a second Google sign-in leaves it so. An earlier confirmation time is kept;
    // an unconfirmed address becomes confirmed now.
    userId = u.get(0, 0);
    tx.exec(
        "update auth.users set raw_app_meta_data = jsonb_set(raw_app_meta_data, '{providers}', "
        "(select coalesce(jsonb_agg(distinct p), '[]'::jsonb) from jsonb_array_elements_text("
        "coalesce(raw_app_meta_data->'providers', '[]'::jsonb) || to_jsonb($2::text)) p)), "
        "email_confirmed_at = coalesce(email_confirmed_at, now()), updated_at = now() where id = $1::uuid",
        {userId, provider});
  }
  // As with refresh tokens, only the hash is stored, and pkceGrant looks the flow up by it.
  // Setting the hash also closes the flow for further submissions of the page.
  std::string code = randomUuid();
  tx.exec(
      "update auth.flow_state set user_id = $2::uuid, auth_code_hash = $3, auth_code_issued_at = now(), "
      "updated_at = now() where id = $1::uuid",
      {state, userId, sha256Hex(code)});
  // Committed before the redirect is returned, because the client may exchange the code as soon as
  // the browser arrives.
  tx.commit();
  return redirectTo(withQuery(redirect, "code=" + code));
}

Response errorAnswer(const Request& req, const AuthError& e) {
  // ISO dates sort correctly as plain text, so a string comparison is enough. An empty header
  // sorts before any date and selects the older shape.
  bool modern = req.header("X-Supabase-Api-Version") >= std::string("2024-01-01");
  json body = e.extra;
  if (modern) {
    body["code"] = e.code;
    body["message"] = e.message;
  } else {
    // In the older shape "code" is the numeric status and the text code moves to "error_code"; in
    // the newer one "code" is the text itself.
    body["code"] = e.status;
    body["error_code"] = e.code;
    body["msg"] = e.message;
  }
  Response r = Response::json(e.status, body);
  if (modern) r.setHeader("X-Supabase-Api-Version", "2024-01-01");
  return r;
}

}  // namespace

// Dispatches on path and method and turns errors into answers. The handlers report refusals by
// throwing AuthError, so a new route only has to throw to get the right error shape. Exceptions
// other than AuthError and PgError pass through to the caller.
Response handleAuth(App& app, const Request& req, const std::string& sub) {
  try {
    // The provider page and its form are opened by a browser without the API key.
    if (sub == "authorize" && req.method == "GET") return authorize(app, req);
    if (sub == "callback" && req.method == "POST") return providerCallback(app, req);
    Response refusal;
    // Everything below this line needs an accepted API key, including health and unknown paths. On
    // refusal, identify has already filled in the answer.
    if (!identify(app, req, refusal, false)) return refusal;
    Response r;
    if (sub == "signup" && req.method == "POST")
      r = signup(app, req);
    else if (sub == "token" && req.method == "POST") {
      std::string grant = req.param("grant_type").value_or("");
      if (grant == "password")
        r = passwordGrant(app, req);
      else if (grant == "refresh_token")
        r = refreshGrant(app, req);
      else if (grant == "pkce")
        r = pkceGrant(app, req);
      else
        throw AuthError{400, "validation_failed", "unsupported_grant_type"};
    } else if (sub == "user" && req.method == "GET")
      r = getUser(app, req);
    else if (sub == "user" && req.method == "PUT")
      r = updateUser(app, req);
    else if (sub == "logout" && req.method == "POST")
      r = logout(app, req);
    else if (sub == "recover" && req.method == "POST")
      r = recover(app, req);
    else if (sub == "settings" && req.method == "GET")
      r = Response::json(
          200, {{"external",
                 {{"email", true}, {"google", app.settings.localProvider}, {"apple", app.settings.localProvider}}},
                {"disable_signup", false},
                {"mailer_autoconfirm", !app.settings.requireEmailConfirmation}});
    else if (sub == "health")
      r = Response::json(200, {{"name", "auth"}, {"description", "accounts of the local stand-in"}});
    else
      throw AuthError{404, "not_found", "Not found"};
    // Successful answers repeat the version header for clients that sent it; errorAnswer does the
    // same for thrown errors.
    if (req.header("X-Supabase-Api-Version") >= std::string("2024-01-01"))
      r.setHeader("X-Supabase-Api-Version", "2024-01-01");
    return r;
  } catch (const AuthError& e) {
    return errorAnswer(req, e);
  } catch (const PgError& e) {
    // The database code and text go to the log only; the client gets a general message.
    spdlog::error("[auth] database error: {} {}", e.code, e.what());
    return errorAnswer(req, AuthError{500, "unexpected_failure", "Database error"});
  }
}

}  // namespace standin
