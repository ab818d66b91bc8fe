/*
 * Obtains, keeps and renews one user session over an HTTP auth API. An answer passes through
 * request and sessionResponse, then saveSession makes it current and notify tells the listeners,
 * so they find the new state already in place. Coroutines suspend at each request and current_ may
 * change meanwhile, which is why tokens and removalEpoch_ are compared afterwards. Concurrent
 * callers of initialize or callRefreshToken share one run through a flight. Nothing here locks, so
 * all calls belong on one thread or strand.
 */
#include "backend/auth.hpp"

#include <openssl/sha.h>
#include <sodium.h>

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "backend/errors.hpp"
#include "backend/flight.hpp"
#include "util/json.hpp"

namespace gym::backend {

namespace asio = boost::asio;

namespace {

const char* kApiVersion = "2024-01-01";
const std::string kPost = "POST";

// These errors say nothing about the refresh token itself, so callers keep the session when they
// see one.
bool isRetryable(const BackendError& e) {
  return e.kind() == ErrorKind::Network || e.kind() == ErrorKind::AuthRetryableFetch;
}

// The first key holding a string wins: {"error":"x","msg":"y"} gives "y". Without a match the
// whole JSON text becomes the message, so no detail is lost.
std::string bodyMessage(const Json& data) {
  if (data.is_object()) {
    for (const char* key : {"msg", "message", "error_description", "error"}) {
      auto it = data.find(key);
      if (it != data.end() && it->is_string()) return it->get<std::string>();
    }
  }
  return data.dump();
}

// expires_in only has to be present. Its type is checked in Session::fromJson, which leaves the
// default when it is not a number.
bool hasSession(const Json& data) {
  return data.is_object() && data.contains("access_token") && data["access_token"].is_string() &&
         data.contains("refresh_token") && data["refresh_token"].is_string() && data.contains("expires_in");
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string Session::userId() const {
  if (user.is_object() && user.contains("id") && user["id"].is_string()) return user["id"].get<std::string>();
  return {};
}

std::string Session::email() const {
  if (user.is_object() && user.contains("email") && user["email"].is_string()) return user["email"].get<std::string>();
  return {};
}

// The keys are those of the server's token answer, so fromJson can read both a stored session and
// a fresh response. Renaming one would make saved sessions unreadable.
Json Session::toJson() const {
  return Json{{"access_token", accessToken}, {"refresh_token", refreshToken}, {"token_type", tokenType},
              {"expires_in", expiresIn},     {"expires_at", expiresAt},       {"user", user}};
}

// Both tokens must be strings and the access token must not be empty; everything else is optional.
// A missing expires_at is not an error here: sessionResponse computes it, while initialize drops a
// stored session without one.
std::optional<Session> Session::fromJson(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = v.find(k);
    if (it == v.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto access = str("access_token");
  auto refresh = str("refresh_token");
  if (!access || !refresh || access->empty()) return std::nullopt;
  Session s;
  s.accessToken = *access;
  s.refreshToken = *refresh;
  if (auto t = str("token_type")) s.tokenType = *t;
  if (v.contains("expires_in") && v["expires_in"].is_number()) s.expiresIn = v["expires_in"].get<long long>();
  if (v.contains("expires_at") && v["expires_at"].is_number()) s.expiresAt = v["expires_at"].get<long long>();
  if (v.contains("user") && v["user"].is_object()) s.user = v["user"];
  return s;
}

// 56 random bytes become 112 hex characters, within the 43 to 128 that PKCE allows. Hex also
// guarantees that there is no slash, which resetPasswordForEmail relies on when it appends its
// marker.
std::string generatePkceVerifier() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  unsigned char bytes[56];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex);
}

std::string pkceChallenge(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  const int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length includes the terminating zero: a 32-byte digest needs 44 bytes for 43
  // characters. The resize below removes that zero, which would otherwise end up in the request.
  std::string out(sodium_base64_ENCODED_LEN(sizeof digest, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), digest, sizeof digest, variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Reads the claims without checking the signature, so the result is only a hint about the token. A
// missing dot, bad base64 or bad JSON all give null.
Json decodeJwtPayload(const std::string& token) {
  auto first = token.find('.');
  if (first == std::string::npos) return nullptr;
  auto second = token.find('.', first + 1);
  if (second == std::string::npos) return nullptr;
  std::string part = token.substr(first + 1, second - first - 1);
  // Decoded bytes are never more than the base64 text, so the size of the part is enough room; len
  // then cuts the buffer to what was written.
  std::string bin(part.size(), '\0');
  std::size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), part.data(), part.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
    return nullptr;
  bin.resize(len);
  try {
    return parseJson(bin);
  } catch (...) {
    return nullptr;
  }
}

// Uses the first label of the host: "abc.example.com" gives "sb-abc-auth-token", and an unreadable
// URL gives "sb-local-auth-token". A different result for the same URL would leave earlier stored
// sessions unfound.
std::string defaultStorageKey(const std::string& baseUrl) {
  auto url = parseUrl(baseUrl);
  std::string host = url ? url->host : std::string("local");
  return "sb-" + host.substr(0, host.find('.')) + "-auth-token";
}

// ---------------------------------------------------------------- state

struct AuthClient::Init {
  // Remains set after the restore has ended, so later calls of initialize receive the first
  // outcome again.
  explicit Init(asio::any_io_executor ex) : flight(ex) {}
  Flight<std::optional<Session>> flight;
};

// Exists only while a refresh runs; callRefreshToken creates it and lets go of it before waking
// those who wait.
struct AuthClient::Refresh {
  explicit Refresh(asio::any_io_executor ex) : flight(ex) {}
  Flight<Session> flight;
};

// Shared by the client and its refresh loop, so the loop can still read the stopped flag after the
// client is gone.
struct AuthClient::Ticker {
  explicit Ticker(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
};

// The owner is held weakly, so a subscription may outlive the client. A second call finds no owner
// and does nothing.
void AuthClient::Subscription::unsubscribe() {
  if (auto owner = owner_.lock()) owner->listeners_.erase(id_);
  owner_.reset();
}

AuthClient::AuthClient(asio::any_io_executor executor, AuthConfig config, std::shared_ptr<HttpTransport> transport,
                       std::shared_ptr<SessionStorage> storage, std::shared_ptr<Clock> clock)
    : ex_(std::move(executor)),
      config_(std::move(config)),
      transport_(std::move(transport)),
      storage_(std::move(storage)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {
  // Trailing slashes are cut first, so that the joined address has no double slash.
  authUrl_ = trimTrailingSlashes(config_.url) + "/auth/v1";
  if (config_.storageKey.empty()) config_.storageKey = defaultStorageKey(config_.url);
  if (!storage_) storage_ = std::make_shared<MemorySessionStorage>();
}

AuthClient::~AuthClient() {
  if (ticker_) {
    // The flag is set before the cancel: the loop wakes from its wait, sees it and ends instead of
    // ticking again.
    ticker_->stopped = true;
    ticker_->timer.cancel();
  }
}

// ---------------------------------------------------------------- transport

asio::awaitable<Json> AuthClient::request(std::string method, std::string path, Json body, RequestOptions options) {
  HttpRequest req;
  req.method = method;
  QueryParams query = options.query;
  if (options.redirectTo) query.emplace_back("redirect_to", *options.redirectTo);
  req.url = authUrl_ + path;
  // Some paths already carry a query. "/token?grant_type=password" is continued with "&", while
  // "/signup" starts one with "?".
  if (!query.empty()) req.url += (path.find('?') == std::string::npos ? "?" : "&") + encodeQuery(query);
  req.timeout = config_.requestTimeout;
  // The API key always goes along, and it also serves as the bearer token when the call has no
  // user token.
  req.headers = {{"apikey", config_.apiKey},
                 {"Authorization", "Bearer " + (options.jwt ? *options.jwt : config_.apiKey)},
                 {"X-Client-Info", "gym-desktop-core"},
                 {"X-Supabase-Api-Version", kApiVersion}};
  if (method != "GET") {
    req.headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
    req.body = body.dump();
  }
  HttpResponse res = co_await transport_->send(std::move(req));
  if (res.ok()) {
    // An empty body counts as success and gives null JSON. noResolveJson is for calls such as the
    // logout, whose answer is not read.
    if (options.noResolveJson || res.body.empty()) co_return Json();
    try {
      co_return parseJson(res.body);
    } catch (const std::exception& e) {
      throw BackendError(ErrorKind::AuthUnknown, e.what(), {}, res.status);
    }
  }
  // With these statuses the server, or a proxy in front of it, could not do its work. They get
  // their own error kind so that a refresh is retried and the session is kept.
  static const int kRetryable[] = {500, 501, 502, 503, 504, 520, 521, 522, 523, 524, 525, 526, 527, 528, 529, 530};
  for (int s : kRetryable)
    if (res.status == s) {
      // The body may be a proxy's HTML page, so the raw text stays as the message when it is not
      // JSON.
      std::string msg = res.body;
      try {
        msg = bodyMessage(parseJson(res.body));
      } catch (...) {
      }
      throw BackendError(ErrorKind::AuthRetryableFetch, msg, {}, res.status);
    }
  Json data;
  try {
    data = parseJson(res.body);
  } catch (const std::exception& e) {
    throw BackendError(ErrorKind::AuthUnknown, e.what(), {}, res.status);
  }
  // A "code" that is not a string is passed over in favour of "error_code":
  // {"code":422,"error_code":"weak_password"} yields "weak_password".
  std::string code;
  if (data.is_object() && data.contains("code") && data["code"].is_string())
    code = data["code"].get<std::string>();
  else if (data.is_object() && data.contains("error_code") && data["error_code"].is_string())
    code = data["error_code"].get<std::string>();
  if (code == "weak_password") throw BackendError(ErrorKind::AuthWeakPassword, bodyMessage(data), code, res.status);
  // A session unknown to the server is reported just like having no session locally, so callers
  // handle one error for both.
  if (code == "session_not_found") throw authSessionMissing();
  throw BackendError(ErrorKind::AuthApi, bodyMessage(data), code, res.status ? res.status : 500);
}

namespace {
// Accepts two shapes: tokens with a nested user, or a bare user object recognised by its "id",
// which leaves the session empty. A null user means that neither was found.
AuthResult sessionResponse(const Json& data, long long nowSeconds) {
  AuthResult out;
  out.user = nullptr;
  if (hasSession(data)) {
    auto s = Session::fromJson(data);
    if (s) {
      // Without an absolute expiry it is derived from the local clock: 1000 plus a lifetime of
      // 3600 gives 4600.
      if (s->expiresAt == 0) s->expiresAt = nowSeconds + s->expiresIn;
      out.session = std::move(s);
    }
  }
  if (data.is_object() && data.contains("user") && data["user"].is_object())
    out.user = data["user"];
  else if (data.is_object() && data.contains("id") && data["id"].is_string())
    out.user = data;
  return out;
}
}  // namespace

// ---------------------------------------------------------------- session keeping

void AuthClient::saveSession(const Session& session) {
  // Memory is updated before storage, so a failed write costs only the restore at the next start,
  // not the running session.
  current_ = session;
  removeVerifier();
  // Covers a session that arrives without initialize having started the timer.
  if (config_.autoRefreshToken && !ticker_) startAutoRefresh();
  if (!config_.persistSession) return;
  try {
    storage_->save(config_.storageKey, session.toJson().dump());
  } catch (const std::exception& e) {
    spdlog::error("[auth] could not persist the session: {}", e.what());
  }
}

void AuthClient::removeSession() {
  // Tells a refresh still waiting for its answer that the session was removed; doRefresh compares
  // this number before it saves.
  ++removalEpoch_;
  current_.reset();
  removeVerifier();
  if (config_.persistSession) {
    try {
      storage_->remove(config_.storageKey);
    } catch (const std::exception& e) {
      spdlog::error("[auth] could not clear the stored session: {}", e.what());
    }
  }
  // Sent last, when memory and storage have been dealt with, so a listener that reads the state
  // finds no session.
  notify("SIGNED_OUT", std::nullopt);
}

std::optional<std::string> AuthClient::loadVerifier() { return verifier_; }
// One verifier is held at a time, in memory only. A newer attempt replaces it, and it does not
// survive a restart.
void AuthClient::storeVerifier(const std::string& verifier) { verifier_ = verifier; }
void AuthClient::removeVerifier() { verifier_.reset(); }

void AuthClient::notify(const std::string& event, const std::optional<Session>& session) {
  // A listener may subscribe or unsubscribe while it is called, which would upset a loop over the
  // map itself. The copy means that a listener added during the event does not receive it.
  auto copy = listeners_;
  for (auto& [id, fn] : copy) {
    // Skips a listener that an earlier one removed during this same event.
    if (!listeners_.count(id)) continue;
    try {
      fn(event, session);
    } catch (const std::exception& e) {
      spdlog::error("[auth] session listener failed on {}: {}", event, e.what());
    }
  }
}

std::shared_ptr<AuthClient::Subscription> AuthClient::onAuthStateChange(Listener listener) {
  long long id = nextListener_++;
  listeners_[id] = std::move(listener);
  auto sub = std::make_shared<Subscription>();
  sub->owner_ = weak_from_this();
  sub->id_ = id;
  emitInitialSession(id);
  return sub;
}

void AuthClient::emitInitialSession(long long id) {
  // Requires the client to be owned by a shared_ptr; shared_from_this throws otherwise. The copy
  // keeps the client alive until the listener has been called.
  auto self = shared_from_this();
  asio::co_spawn(
      ex_,
      [self, id]() -> asio::awaitable<void> {
        // Waits for a restore under way, so the listener gets the restored session and not an
        // empty one. A failed restore is ignored, because current_ holds whatever is left.
        if (self->init_) {
          try {
            co_await self->init_->flight.wait();
          } catch (...) {
          }
        }
        // Looked up only after the wait, since the subscription may have ended meanwhile.
        auto it = self->listeners_.find(id);
        if (it == self->listeners_.end()) co_return;
        // Copied, so that a listener which unsubscribes itself does not destroy the function being
        // run.
        auto fn = it->second;
        try {
          fn("INITIAL_SESSION", self->current_);
        } catch (const std::exception& e) {
          spdlog::error("[auth] session listener failed on INITIAL_SESSION: {}", e.what());
        }
      },
      asio::detached);
}

// ---------------------------------------------------------------- restore & refresh

asio::awaitable<std::optional<Session>> AuthClient::initialize() {
  if (init_) {
    // The local copy keeps the shared outcome alive while this caller is suspended.
    auto pending = init_;
    co_return co_await pending->flight.wait();
  }
  auto self = shared_from_this();
  init_ = std::make_shared<Init>(ex_);
  auto init = init_;
  std::optional<Session> result;
  try {
    std::optional<std::string> stored;
    if (config_.persistSession) {
      try {
        stored = storage_->load(config_.storageKey);
      } catch (const std::exception& e) {
        spdlog::error("[auth] could not read the stored session: {}", e.what());
      }
    }
    std::optional<Session> session;
    if (stored) {
      try {
        session = Session::fromJson(parseJson(*stored));
      } catch (...) {
      }
      // Without an expiry time there is no way to tell when to refresh, so such a session is
      // treated like unreadable JSON.
      if (!session || session->expiresAt == 0) {
        spdlog::warn("[auth] the stored session is not valid; dropping it");
        session.reset();
        storage_->remove(config_.storageKey);
      }
    }
    if (session) {
      // Set before the refresh, because doRefresh compares its token with current_, and a network
      // failure must leave this session in place.
      current_ = session;
      // Seconds are turned into milliseconds for the comparison. A session already expired gives a
      // negative rest and so counts as near expiry too.
      const bool nearExpiry = session->expiresAt * 1000 - clock_->unixMillis() < kExpiryMarginMs;
      if (nearExpiry && config_.autoRefreshToken) {
        try {
          result = co_await callRefreshToken(session->refreshToken);
        } catch (const BackendError& e) {
          if (isRetryable(e)) {
            // Offline start: keep the stored session; the refresh is retried
            // by the timer and before the next request.
            spdlog::warn("[auth] could not refresh the stored session now: {}", e.what());
            result = current_;
          } else {
            spdlog::warn("[auth] the stored session was refused: {}", e.what());
            result = current_;  // callRefreshToken dropped it when it had expired
          }
        }
      } else {
        result = current_;
        // Only this branch announces the session itself; a successful refresh has already sent
        // TOKEN_REFRESHED.
        notify("SIGNED_IN", current_);
      }
    }
  } catch (...) {
    // Those waiting get the same exception, as do later calls, since init_ is not reset.
    init->flight.fail(std::current_exception());
    throw;
  }
  init->flight.resolve(result);
  // Does nothing if saveSession already started the timer during the refresh above.
  if (config_.autoRefreshToken) startAutoRefresh();
  co_return result;
}

asio::awaitable<std::optional<Session>> AuthClient::getSession() {
  // Holds requests back until the restore is done; otherwise an early caller would be told that
  // nobody is signed in.
  if (init_ && !init_->flight.done()) {
    try {
      co_await init_->flight.wait();
    } catch (...) {
    }
  }
  if (!current_) co_return std::nullopt;
  const bool nearExpiry = current_->expiresAt * 1000 - clock_->unixMillis() < kExpiryMarginMs;
  if (!nearExpiry) co_return current_;
  // A copy, because current_ may be replaced or cleared while the refresh is suspended.
  Session before = *current_;
  try {
    co_return co_await callRefreshToken(before.refreshToken);
  } catch (const BackendError& e) {
    // Still-valid access token, or no network: hand out what we have.
    const bool stillValid = before.expiresAt * 1000 > clock_->unixMillis();
    // The old session is handed out only if it is still the current one. After a sign-out or
    // another sign-in during the wait, the error goes to the caller instead.
    if ((stillValid || isRetryable(e)) && current_ && current_->refreshToken == before.refreshToken) co_return current_;
    throw;
  }
}

asio::awaitable<Session> AuthClient::callRefreshToken(std::string refreshToken) {
  if (refreshToken.empty()) throw authSessionMissing();
  // A refresh uses up its token, so a second one in parallel could be refused. Later callers join
  // the running refresh, and their own argument is not looked at.
  if (refreshing_) {
    auto pending = refreshing_;  // keeps the shared outcome alive while waiting
    co_return co_await pending->flight.wait();
  }
  auto self = shared_from_this();
  auto flight = std::make_shared<Refresh>(ex_);
  refreshing_ = flight;
  try {
    Session s = co_await doRefresh(refreshToken);
    // Cleared before the waiters wake, so that one needing another refresh starts a new run and
    // does not join the finished one.
    refreshing_.reset();
    flight->flight.resolve(s);
    co_return s;
  } catch (...) {
    refreshing_.reset();
    flight->flight.fail(std::current_exception());
    throw;
  }
}

asio::awaitable<Session> AuthClient::doRefresh(std::string refreshToken) {
  // Taken before the first suspension, so that any removal during the requests or pauses shows up
  // as a different number.
  const long long epoch = removalEpoch_;
  const auto started = std::chrono::steady_clock::now();
  Json data;
  for (int attempt = 0;; ++attempt) {
    // C++ does not allow co_await inside a catch handler, so the error is carried out of it and
    // the pause happens below.
    std::exception_ptr failure;
    bool retry = false;
    try {
      ++refreshCount_;
      Json body{{"refresh_token", refreshToken}};
      data = co_await request(kPost, "/token?grant_type=refresh_token", body, RequestOptions{});
      break;
    } catch (const BackendError& e) {
      failure = std::current_exception();
      // The pause doubles with each attempt: 200, 400, then 800 ms.
      const auto backoff = std::chrono::milliseconds(200 << attempt);
      // Time already spent plus the coming pause. If the first attempt failed after 1500 ms, the
      // next would start at 1700 ms, and that is compared with the window.
      const auto nextTry = std::chrono::steady_clock::now() + backoff - started;
      // A retryable status may be repeated for up to one timer tick. Other errors are repeated
      // only if mayHaveReachedServer accepts them, within the smaller of the two windows; the rest
      // fail at once.
      if (e.kind() == ErrorKind::AuthRetryableFetch)
        retry = nextTry < kAutoRefreshTick;
      else if (mayHaveReachedServer(e))
        retry = nextTry < std::min<std::chrono::milliseconds>(config_.refreshRetryWindow, kRefreshReuseWindow);
      if (retry) spdlog::warn("[auth] token refresh failed, trying again in {} ms: {}", backoff.count(), e.what());
      if (!retry && !isRetryable(e)) {
        // The refresh token was refused. The session is dead only once its
        // access token has expired; before that it stays usable.
        if (current_ && current_->refreshToken == refreshToken && current_->expiresAt * 1000 <= clock_->unixMillis())
          removeSession();
      }
    }
    if (!retry) std::rethrow_exception(failure);
    asio::steady_timer t(ex_, std::chrono::milliseconds(200 << attempt));
    boost::system::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  AuthResult r = sessionResponse(data, clock_->unixSeconds());
  // A successful status without usable tokens must not replace the current session, so it ends
  // here before anything is saved.
  if (!r.session) throw authSessionMissing();
  if (removalEpoch_ != epoch) {
    // Signed out while the refresh ran: the rotated tokens are not kept.
    throw BackendError(ErrorKind::AuthRefreshDiscarded, "Refresh discarded: the session changed during the refresh", {},
                       409);
  }
  // The answer may leave out the user; the known one is carried over so that userId and email keep
  // working.
  if (r.session->user.empty() && current_) r.session->user = current_->user;
  saveSession(*r.session);
  notify("TOKEN_REFRESHED", current_);
  co_return *r.session;
}

asio::awaitable<Session> AuthClient::refreshSession() {
  // Refreshes whatever the remaining lifetime, but still joins a refresh that is already running.
  if (!current_) throw authSessionMissing();
  co_return co_await callRefreshToken(current_->refreshToken);
}

void AuthClient::startAutoRefresh() {
  if (ticker_ && !ticker_->stopped) return;
  ticker_ = std::make_shared<Ticker>(ex_);
  auto ticker = ticker_;
  // The loop holds the client weakly and locks it only for the length of a tick, so a waiting
  // timer does not keep the client alive.
  std::weak_ptr<AuthClient> weak = weak_from_this();
  asio::co_spawn(
      ex_,
      [ticker, weak]() -> asio::awaitable<void> {
        // The first tick comes before the first wait, so a session close to expiry is handled at
        // once.
        while (!ticker->stopped) {
          if (auto self = weak.lock()) {
            co_await self->autoRefreshTick();
          } else {
            co_return;
          }
          ticker->timer.expires_after(kAutoRefreshTick);
          boost::system::error_code ec;
          // A cancelled wait arrives as an error code, which is ignored because the loop condition
          // decides whether to go on.
          co_await ticker->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      },
      asio::detached);
}

void AuthClient::stopAutoRefresh() {
  if (!ticker_) return;
  ticker_->stopped = true;
  ticker_->timer.cancel();
  // Dropping the ticker lets a later start create a new loop; the old loop ends through its own
  // copy.
  ticker_.reset();
}

asio::awaitable<void> AuthClient::autoRefreshTick() {
  if (refreshing_ || !current_ || current_->refreshToken.empty() || current_->expiresAt == 0) co_return;
  const long long msLeft = current_->expiresAt * 1000 - clock_->unixMillis();
  // Rounds down below zero as well: half a tick left gives 0, half a tick overdue gives -1, where
  // plain division would give 0 for both.
  const long long ticks = msLeft >= 0 ? msLeft / kAutoRefreshTick.count()
                                      : -((-msLeft + kAutoRefreshTick.count() - 1) / kAutoRefreshTick.count());
  if (ticks > kAutoRefreshTickThreshold) co_return;
  try {
    co_await callRefreshToken(current_->refreshToken);
  } catch (const std::exception& e) {
    spdlog::warn("[auth] automatic token refresh failed: {}", e.what());
  }
}

// ---------------------------------------------------------------- operations

asio::awaitable<AuthResult> AuthClient::signInWithPassword(std::string email, std::string password) {
  Json body{{"email", email}, {"password", password}, {"gotrue_meta_security", Json::object()}};
  Json data = co_await request("POST", "/token?grant_type=password", body, {});
  AuthResult r = sessionResponse(data, clock_->unixSeconds());
  // Both parts are required, and the check comes before saving, so an incomplete answer leaves the
  // previous session untouched.
  if (!r.session || r.user.is_null())
    throw BackendError(ErrorKind::AuthInvalidTokenResponse, "Auth session or user missing", {}, 500);
  r.session->user = r.user;
  saveSession(*r.session);
  notify("SIGNED_IN", current_);
  co_return r;
}

// Two good outcomes exist. An answer with tokens signs the user in; one with only a user is
// returned as it is, without changing the session or telling listeners.
asio::awaitable<AuthResult> AuthClient::signUp(std::string email, std::string password, Json data,
                                               std::optional<std::string> emailRedirectTo) {
  Json body{{"email", email},
            {"password", password},
            {"data", data.is_object() ? data : Json::object()},
            {"gotrue_meta_security", Json::object()},
            {"code_challenge", nullptr},
            {"code_challenge_method", nullptr}};
  // Only the challenge is sent. The verifier stays here until exchangeCodeForSession proves with
  // it that the same client began the attempt.
  if (config_.pkce) {
    auto verifier = generatePkceVerifier();
    storeVerifier(verifier);
    body["code_challenge"] = pkceChallenge(verifier);
    body["code_challenge_method"] = "s256";
  }
  RequestOptions opts;
  opts.redirectTo = emailRedirectTo;
  Json answer = co_await request("POST", "/signup", body, opts);
  AuthResult r = sessionResponse(answer, clock_->unixSeconds());
  if (r.session) {
    if (!r.user.is_null()) r.session->user = r.user;
    saveSession(*r.session);
    notify("SIGNED_IN", current_);
  }
  co_return r;
}

asio::awaitable<void> AuthClient::signOut(std::string scope) {
  // Checked before anything happens, so a misspelt scope cannot end the local session.
  if (scope != "global" && scope != "local" && scope != "others")
    throw BackendError(ErrorKind::InvalidValue, "sign-out scope must be global, local or others");
  std::exception_ptr failure;
  std::optional<std::string> token;
  // Copied before the request suspends. With nobody signed in the server is not called, but the
  // local clean-up below still runs.
  if (current_) token = current_->accessToken;
  if (token) {
    try {
      RequestOptions opts;
      opts.jwt = token;
      opts.noResolveJson = true;
      opts.query = {{"scope", scope}};
      co_await request("POST", "/logout", Json::object(), opts);
    } catch (const BackendError& e) {
      // With these answers the server no longer accepts the session, so there is nothing left to
      // end there and sign-out counts as done.
      const bool ignorable = (e.kind() == ErrorKind::AuthApi &&
                              (e.status() == 401 || e.status() == 403 || e.status() == 404)) ||
                             e.kind() == ErrorKind::AuthSessionMissing;
      if (!ignorable) failure = std::current_exception();
    }
  }
  // The local session ends whatever the server said: a device that signed
  // out must not restore the session at its next start.
  if (scope != "others") removeSession();
  // Raised only after the local clean-up, so the caller learns of the server's failure while this
  // device is already signed out.
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<Json> AuthClient::updateUser(Json attributes) {
  // Goes through getSession so that a token close to expiry is renewed before it is used.
  auto session = co_await getSession();
  if (!session) throw authSessionMissing();
  Json body = attributes.is_object() ? attributes : Json::object();
  body["code_challenge"] = nullptr;
  body["code_challenge_method"] = nullptr;
  if (config_.pkce && attributes.contains("email") && !attributes["email"].is_null()) {
    auto verifier = generatePkceVerifier();
    storeVerifier(verifier);
    body["code_challenge"] = pkceChallenge(verifier);
    body["code_challenge_method"] = "s256";
  }
  RequestOptions opts;
  opts.jwt = session->accessToken;
  Json data = co_await request("PUT", "/user", body, opts);
  // The user may come nested under "user" or as the whole answer.
  Json user = data.is_object() && data.contains("user") && data["user"].is_object() ? data["user"] : data;
  // The result is kept only if the same access token is still current. After a sign-out or refresh
  // during the request, the user is returned but the newer state is left alone.
  if (current_ && current_->accessToken == session->accessToken) {
    Session updated = *current_;
    updated.user = user;
    saveSession(updated);
    notify("USER_UPDATED", current_);
  }
  co_return user;
}

asio::awaitable<void> AuthClient::resetPasswordForEmail(std::string email, std::optional<std::string> redirectTo) {
  Json body{{"email", email},
            {"code_challenge", nullptr},
            {"code_challenge_method", nullptr},
            {"gotrue_meta_security", Json::object()}};
  if (config_.pkce) {
    auto verifier = generatePkceVerifier();
    // The marker travels with the verifier to exchangeCodeForSession, which splits at the slash.
    // The challenge below is computed from the bare verifier, as that is what will be sent.
    storeVerifier(verifier + "/recovery");
    body["code_challenge"] = pkceChallenge(verifier);
    body["code_challenge_method"] = "s256";
  }
  RequestOptions opts;
  opts.redirectTo = redirectTo;
  co_await request("POST", "/recover", body, opts);
}

// A given token is used directly and leaves the stored session out of it; setSession uses this to
// look up the user of tokens not yet saved.
asio::awaitable<Json> AuthClient::getUser(std::optional<std::string> jwt) {
  if (!jwt) {
    auto session = co_await getSession();
    if (!session) throw authSessionMissing();
    jwt = session->accessToken;
  }
  RequestOptions opts;
  opts.jwt = jwt;
  Json data = co_await request("GET", "/user", nullptr, opts);
  if (data.is_object() && data.contains("user") && data["user"].is_object()) co_return data["user"];
  co_return data;
}

asio::awaitable<AuthResult> AuthClient::setSession(std::string accessToken, std::string refreshToken) {
  if (accessToken.empty() || refreshToken.empty()) throw authSessionMissing();
  const long long now = clock_->unixSeconds();
  long long expiresAt = now;
  // Expired until shown otherwise: a token without a readable "exp" is exchanged through the
  // refresh token.
  bool expired = true;
  Json payload = decodeJwtPayload(accessToken);
  if (payload.is_object() && payload.contains("exp") && payload["exp"].is_number()) {
    expiresAt = payload["exp"].get<long long>();
    expired = expiresAt <= now;
  }
  AuthResult r;
  if (expired) {
    // doRefresh already saves the session and sends TOKEN_REFRESHED, so this branch only fills the
    // result.
    Session s = co_await doRefresh(refreshToken);
    r.session = s;
    r.user = s.user;
    co_return r;
  }
  // Asks the server before anything is kept; if it refuses the token, this throws and the current
  // session stays.
  Json user = co_await getUser(accessToken);
  Session s;
  s.accessToken = accessToken;
  s.refreshToken = refreshToken;
  s.user = user;
  s.expiresAt = expiresAt;
  // The lifetime left, not the original one: an expiry of 4600 at time 1000 gives 3600.
  s.expiresIn = expiresAt - now;
  saveSession(s);
  notify("SIGNED_IN", current_);
  r.session = s;
  r.user = user;
  co_return r;
}

// Sends no request: it returns the address to open in a browser. The session comes later, when the
// code from the redirect is given to exchangeCodeForSession.
asio::awaitable<std::string> AuthClient::signInWithOAuth(std::string provider, std::string redirectTo,
                                                         std::optional<std::string> scopes) {
  QueryParams params{{"provider", provider}};
  if (!redirectTo.empty()) params.emplace_back("redirect_to", redirectTo);
  if (scopes) params.emplace_back("scopes", *scopes);
  if (config_.pkce) {
    auto verifier = generatePkceVerifier();
    storeVerifier(verifier);
    params.emplace_back("code_challenge", pkceChallenge(verifier));
    params.emplace_back("code_challenge_method", "s256");
  }
  co_return authUrl_ + "/authorize?" + encodeQuery(params);
}

asio::awaitable<AuthResult> AuthClient::exchangeCodeForSession(std::string authCode) {
  auto stored = loadVerifier();
  // "ab12/recovery" gives "ab12"; without a slash the whole text is taken.
  std::string verifier = stored ? stored->substr(0, stored->find('/')) : std::string();
  // Read before saveSession, which removes the verifier along with its marker.
  const bool recovery = stored && stored->find("/recovery") != std::string::npos;
  // With PKCE off, an empty verifier is allowed and is sent as it is.
  if (verifier.empty() && config_.pkce)
    throw BackendError(ErrorKind::AuthPKCECodeVerifierMissing, "PKCE code verifier not found in storage.",
                       "pkce_code_verifier_not_found", 400);
  // A rejected code keeps the verifier, so that a later redirect of the same
  // attempt can still be exchanged; success consumes it.
  Json body{{"auth_code", authCode}, {"code_verifier", verifier}};
  Json data = co_await request(kPost, "/token?grant_type=pkce", body, RequestOptions{});
  AuthResult r = sessionResponse(data, clock_->unixSeconds());
  if (!r.session || r.user.is_null())
    throw BackendError(ErrorKind::AuthInvalidTokenResponse, "Auth session or user missing", {}, 500);
  r.session->user = r.user;
  saveSession(*r.session);
  // The event name lets listeners tell a password recovery from an ordinary sign-in, though both
  // leave a full session.
  notify(recovery ? "PASSWORD_RECOVERY" : "SIGNED_IN", current_);
  co_return r;
}

}  // namespace gym::backend
