#pragma once
// Browser sign-in: the backend's OAuth flow runs in the default browser with
// PKCE and comes back as a deep link "<identifier>://auth/callback?code=...".
// The deep-link subscription starts before the browser opens; each code is
// exchanged once, on the ephemeral client that holds its verifier; a provider
// error or a rejected code is reported and the flow keeps waiting.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace gym::backend {
class AuthClient;
struct Session;
}  // namespace gym::backend

namespace gym::stores {

using Json = nlohmann::json;

inline const std::vector<std::string> OAUTH_PROVIDERS{"apple", "google"};
inline constexpr const char* OAUTH_CALLBACK_PATH = "auth/callback";
inline constexpr std::chrono::milliseconds OAUTH_WAIT_MS{300000};
inline constexpr std::chrono::milliseconds OAUTH_EXCHANGE_MS{30000};

// "<identifier>://auth/callback".
std::string oauthRedirectUrl();

// A cancel flag with listeners (the user's cancel). Core loop only.
class AbortSignal {
 public:
  bool aborted() const { return aborted_; }
  void abort();
  long long subscribe(std::function<void()> fn);
  void unsubscribe(long long id) { listeners_.erase(id); }

 private:
  bool aborted_ = false;
  long long next_ = 1;
  std::map<long long, std::function<void()>> listeners_;
};

enum class RaceKind { Value, Aborted, Timeout };
// Runs `op` and answers Value when it ends first (its failure is thrown),
// Aborted when the signal fires first and Timeout when `timeout` passes first.
// The timer and the abort listener are removed whichever way it ends; the
// operation itself is not cancelled.
boost::asio::awaitable<RaceKind> raceWithAbortAndTimeout(boost::asio::any_io_executor executor,
                                                         boost::asio::awaitable<void> op, AbortSignal* signal,
                                                         std::chrono::milliseconds timeout);

struct CallbackMatch {
  enum class Kind { Error, Code } kind;
  std::string error;                       // Error
  std::optional<std::string> description;  // Error
  std::string code;                        // Code
};
// Whether `url` is the redirect of `redirectUrl` (same scheme, host and path,
// trailing slashes ignored) and what it carries. Query parameters win over
// those of the fragment.
std::optional<CallbackMatch> matchAuthCallback(const std::string& url, const std::string& redirectUrl);

// A rejection of the code by the auth service (4xx, or no status).
bool isCodeRejection(const std::exception& error);
bool isCodeRejection(std::exception_ptr error);

class OAuthExchangeError : public AppError {
 public:
  OAuthExchangeError(std::string reason, std::exception_ptr cause = nullptr)
      : AppError(ErrorKind::OAuthExchange, "oauth code exchange " + reason, reason),
        reason_(std::move(reason)),
        cause_(std::move(cause)) {}
  const std::string& reason() const { return reason_; }
  const std::exception_ptr& cause() const { return cause_; }

 private:
  std::string reason_;
  std::exception_ptr cause_;
};

enum class OAuthOutcome { SignedIn, Dismissed, TimedOut };
const char* toString(OAuthOutcome outcome);  // "signed-in", "dismissed", "timed-out"

struct BrowserSignInDeps {
  boost::asio::any_io_executor executor;
  std::string redirectUrl;
  // Starts delivering deep-link URL lists to `fn`; answers the unsubscribe.
  std::function<std::function<void()>(std::function<void(const std::vector<std::string>&)>)> listenDeepLinks;
  // Opens a URL in the default browser; throws on failure.
  std::function<void(const std::string&)> openUrl;
  std::function<std::shared_ptr<backend::AuthClient>()> createEphemeralAuthClient;
  // Sets the session on the main client (raises its sign-in event); throws.
  std::function<boost::asio::awaitable<void>(std::string accessToken, std::string refreshToken)> setSession;
  // Local sign-out of the main client.
  std::function<boost::asio::awaitable<void>()> localSignOut;
  std::chrono::milliseconds waitLimit = OAUTH_WAIT_MS;
  std::chrono::milliseconds exchangeLimit = OAUTH_EXCHANGE_MS;
};

// Notices while the flow keeps waiting:
// {kind: "provider-error", error, description} or {kind: "code-rejected"}.
using NoticeFn = std::function<void(const Json& notice)>;

boost::asio::awaitable<OAuthOutcome> signInWithProvider(const BrowserSignInDeps& deps, std::string provider,
                                                        std::shared_ptr<AbortSignal> signal,
                                                        std::function<boost::asio::awaitable<void>()> onSignedIn,
                                                        NoticeFn onNotice);

}  // namespace gym::stores
