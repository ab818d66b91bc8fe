#pragma once
// Authentication against the backend's auth service (/auth/v1): the session,
// its storage and automatic refresh, session events, password and browser
// (PKCE) sign-in, registration, sign-out and account updates.
//
// Session events, as listeners receive them (event name, session or none):
//   "INITIAL_SESSION"  once per new listener, with the session after restore
//   "SIGNED_IN"        password sign-in, registration with a session, setSession,
//                      code exchange, a restored session
//   "TOKEN_REFRESHED"  a refresh stored a new access token
//   "USER_UPDATED"     updateUser changed the user
//   "SIGNED_OUT"       sign-out, or the session died (refresh rejected after expiry)
// Listeners run on the core loop; they must not block.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "backend/clock.hpp"
#include "backend/http.hpp"
#include "backend/session_storage.hpp"
#include "backend/url.hpp"

namespace gym::backend {

using Json = nlohmann::json;

struct Session {
  std::string accessToken;
  std::string refreshToken;
  std::string tokenType = "bearer";
  long long expiresIn = 0;
  long long expiresAt = 0;  // Unix seconds
  Json user = Json::object();

  std::string userId() const;
  std::string email() const;
  // The stored/wire form (snake_case, as the auth service sends it).
  Json toJson() const;
  static std::optional<Session> fromJson(const Json& value);
};

struct AuthResult {
  std::optional<Session> session;
  Json user;  // null when none
};

struct AuthConfig {
  std::string url;     // backend base URL (the client appends /auth/v1)
  std::string apiKey;  // anonymous key
  bool autoRefreshToken = true;
  bool persistSession = true;
  bool pkce = false;
  std::string storageKey;  // default: "sb-<first host label>-auth-token"
  std::chrono::milliseconds requestTimeout{30000};
  // How long after its first try a refresh whose answer was lost is tried
  // again; never more than kRefreshReuseWindow.
  std::chrono::milliseconds refreshRetryWindow{8000};
};

// Refresh timing: a tick every 30 s refreshes when the access token expires
// within three ticks; a session expiring within 90 s is refreshed before use.
inline constexpr std::chrono::milliseconds kAutoRefreshTick{30000};
inline constexpr int kAutoRefreshTickThreshold = 3;
inline constexpr long long kExpiryMarginMs = 90000;
// The backend rotates a refresh token when it answers the refresh, and takes
// the old one again only within a short reuse window (10 s); after it, the old
// token is "Already Used" and the session ends. So a refresh whose answer was
// lost on the way (a reset, a cut body) is tried again at once, backing off
// from 200 ms, while the next try still starts inside that window (8 s after
// the first try, leaving room for the trip); a refresh that never left (no
// connection) waits for the next tick; a 5xx answer is tried again for up to
// one tick.
inline constexpr std::chrono::milliseconds kRefreshReuseWindow{10000};

// PKCE helpers: a 112-character verifier from a cryptographic source, and its
// S256 challenge (base64url of SHA-256, no padding).
std::string generatePkceVerifier();
std::string pkceChallenge(const std::string& verifier);
// Payload of a JSON Web Token (no signature check); null when malformed.
Json decodeJwtPayload(const std::string& token);
std::string defaultStorageKey(const std::string& baseUrl);

class AuthClient : public std::enable_shared_from_this<AuthClient> {
 public:
  using Listener = std::function<void(const std::string& event, const std::optional<Session>& session)>;

  class Subscription {
   public:
    void unsubscribe();
    ~Subscription() = default;

   private:
    friend class AuthClient;
    std::weak_ptr<AuthClient> owner_;
    long long id_ = 0;
  };

  AuthClient(boost::asio::any_io_executor executor, AuthConfig config, std::shared_ptr<HttpTransport> transport,
             std::shared_ptr<SessionStorage> storage, std::shared_ptr<Clock> clock);
  ~AuthClient();

  const AuthConfig& config() const { return config_; }

  // Restores the stored session once (later calls wait for the same outcome)
  // and starts the automatic refresh. A stored session whose refresh fails for
  // want of a network is kept, so the application can start offline.
  boost::asio::awaitable<std::optional<Session>> initialize();
  // The current session, refreshed first when it expires within the margin.
  boost::asio::awaitable<std::optional<Session>> getSession();
  // The session as held now, without any network.
  const std::optional<Session>& currentSession() const { return current_; }

  std::shared_ptr<Subscription> onAuthStateChange(Listener listener);

  boost::asio::awaitable<AuthResult> signInWithPassword(std::string email, std::string password);
  // `data` becomes the user metadata ({full_name, role} for this application).
  boost::asio::awaitable<AuthResult> signUp(std::string email, std::string password, Json data,
                                            std::optional<std::string> emailRedirectTo = std::nullopt);
  // Ends the session at the server ("global", "local" or "others") and always
  // drops it locally (except "others"); rethrows a server failure other than
  // 401/403/404 afterwards.
  boost::asio::awaitable<void> signOut(std::string scope = "global");
  // {email} or {password} (or other user attributes); returns the new user.
  boost::asio::awaitable<Json> updateUser(Json attributes);
  boost::asio::awaitable<void> resetPasswordForEmail(std::string email,
                                                     std::optional<std::string> redirectTo = std::nullopt);
  // The signed-in user, asked of the server with the current (or given) token.
  boost::asio::awaitable<Json> getUser(std::optional<std::string> jwt = std::nullopt);
  boost::asio::awaitable<AuthResult> setSession(std::string accessToken, std::string refreshToken);
  boost::asio::awaitable<Session> refreshSession();

  // Browser sign-in: the provider's authorize URL (PKCE challenge included
  // when the client uses the PKCE flow); nothing is opened.
  boost::asio::awaitable<std::string> signInWithOAuth(std::string provider, std::string redirectTo,
                                                      std::optional<std::string> scopes = std::nullopt);
  boost::asio::awaitable<AuthResult> exchangeCodeForSession(std::string authCode);

  void startAutoRefresh();
  void stopAutoRefresh();
  // One refresh check (the timer's body; tests call it with a moved clock).
  boost::asio::awaitable<void> autoRefreshTick();

  // Number of refresh requests sent (diagnostics and tests).
  int refreshCount() const { return refreshCount_; }

 private:
  struct RequestOptions {
    std::optional<std::string> jwt;
    QueryParams query;
    std::optional<std::string> redirectTo;
    bool noResolveJson = false;
  };
  boost::asio::awaitable<Json> request(std::string method, std::string path, Json body, RequestOptions options);
  boost::asio::awaitable<Session> callRefreshToken(std::string refreshToken);
  boost::asio::awaitable<Session> doRefresh(std::string refreshToken);
  void saveSession(const Session& session);
  void removeSession();
  void notify(const std::string& event, const std::optional<Session>& session);
  void emitInitialSession(long long id);
  std::optional<std::string> loadVerifier();
  void storeVerifier(const std::string& verifier);
  void removeVerifier();

  boost::asio::any_io_executor ex_;
  AuthConfig config_;
  std::string authUrl_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<SessionStorage> storage_;
  std::shared_ptr<Clock> clock_;
  std::optional<Session> current_;
  std::optional<std::string> verifier_;  // PKCE verifier of a client without persistence

  struct Init;
  std::shared_ptr<Init> init_;
  struct Refresh;
  std::shared_ptr<Refresh> refreshing_;
  long long removalEpoch_ = 0;
  int refreshCount_ = 0;

  std::map<long long, Listener> listeners_;
  long long nextListener_ = 1;
  struct Ticker;
  std::shared_ptr<Ticker> ticker_;
};

}  // namespace gym::backend
