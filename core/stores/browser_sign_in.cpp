#include "stores/browser_sign_in.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "backend/auth.hpp"
#include "backend/errors.hpp"
#include "backend/url.hpp"
#include "gym/build_settings.hpp"

namespace asio = boost::asio;

namespace gym::stores {

std::string oauthRedirectUrl() { return std::string(settings::kIdentifier) + "://" + OAUTH_CALLBACK_PATH; }

void AbortSignal::abort() {
  if (aborted_) return;
  aborted_ = true;
  auto listeners = listeners_;
  for (auto& [id, fn] : listeners) fn();
}

long long AbortSignal::subscribe(std::function<void()> fn) {
  long long id = next_++;
  listeners_[id] = std::move(fn);
  return id;
}

namespace {

// A wake-up point for one coroutine on the loop: wait() returns after wake().
struct Waker {
  explicit Waker(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  void wake() { timer.cancel(); }
  asio::awaitable<void> wait() {
    boost::system::error_code ec;
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};

}  // namespace

asio::awaitable<RaceKind> raceWithAbortAndTimeout(asio::any_io_executor executor, asio::awaitable<void> op,
                                                  AbortSignal* signal, std::chrono::milliseconds timeout) {
  struct State {
    explicit State(asio::any_io_executor ex) : waker(ex), deadline(ex) {}
    Waker waker;
    asio::steady_timer deadline;
    bool done = false;
    bool timedOut = false;
    bool aborted = false;
    std::exception_ptr error;
  };
  auto st = std::make_shared<State>(executor);
  asio::co_spawn(executor, std::move(op), [st](std::exception_ptr e) {
    st->done = true;
    st->error = e;
    st->waker.wake();
  });
  st->deadline.expires_after(timeout);
  st->deadline.async_wait([st](boost::system::error_code ec) {
    if (ec) return;
    st->timedOut = true;
    st->waker.wake();
  });
  long long abortId = 0;
  if (signal) {
    if (signal->aborted()) st->aborted = true;
    abortId = signal->subscribe([st] {
      st->aborted = true;
      st->waker.wake();
    });
  }
  while (!st->done && !st->timedOut && !st->aborted) co_await st->waker.wait();
  st->deadline.cancel();
  if (signal) signal->unsubscribe(abortId);
  if (st->done) {
    if (st->error) std::rethrow_exception(st->error);
    co_return RaceKind::Value;
  }
  co_return st->aborted ? RaceKind::Aborted : RaceKind::Timeout;
}

namespace {

struct ParsedUrl {
  std::string scheme, host, path, query, fragment;
};

std::optional<ParsedUrl> parseAnyUrl(const std::string& text) {
  auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  ParsedUrl u;
  u.scheme = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(u.scheme[0]))) return std::nullopt;
  for (char c : u.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return std::nullopt;
  std::string rest = text.substr(colon + 1);
  auto hash = rest.find('#');
  if (hash != std::string::npos) {
    u.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  auto q = rest.find('?');
  if (q != std::string::npos) {
    u.query = rest.substr(q + 1);
    rest.resize(q);
  }
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    auto slash = rest.find('/');
    u.host = rest.substr(0, slash);
    u.path = slash == std::string::npos ? "" : rest.substr(slash);
  } else {
    u.path = rest;
  }
  return u;
}

std::string trimSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::vector<std::pair<std::string, std::string>> parseParams(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    std::string part = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string name = part.substr(0, eq);
      std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
      try {
        out.emplace_back(backend::percentDecode(name, true), backend::percentDecode(value, true));
      } catch (const std::exception&) {
        out.emplace_back(name, value);
      }
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return out;
}

// Parameters by value: the exchange may outlive the flow's wait for it.
asio::awaitable<void> exchangeCode(std::shared_ptr<backend::AuthClient> client, std::string code,
                                   std::shared_ptr<std::optional<backend::AuthResult>> result) {
  *result = co_await client->exchangeCodeForSession(code);
}

}  // namespace

std::optional<CallbackMatch> matchAuthCallback(const std::string& url, const std::string& redirectUrl) {
  auto a = parseAnyUrl(url);
  auto b = parseAnyUrl(redirectUrl);
  if (!a || !b) return std::nullopt;
  if (a->scheme != b->scheme || a->host != b->host || trimSlashes(a->path) != trimSlashes(b->path)) return std::nullopt;
  std::map<std::string, std::string> params;
  for (auto& [k, v] : parseParams(a->query)) params.emplace(k, v);  // first value of a name wins
  for (auto& [k, v] : parseParams(a->fragment)) params.emplace(k, v);
  auto get = [&](const char* name) -> std::optional<std::string> {
    auto it = params.find(name);
    if (it == params.end()) return std::nullopt;
    return it->second;
  };
  auto error = get("error");
  if (!error) error = get("error_code");
  if (error) {
    CallbackMatch m{CallbackMatch::Kind::Error, *error, get("error_description"), {}};
    return m;
  }
  if (auto code = get("code")) return CallbackMatch{CallbackMatch::Kind::Code, {}, std::nullopt, *code};
  return std::nullopt;
}

bool isCodeRejection(const std::exception& error) {
  auto* app = dynamic_cast<const AppError*>(&error);
  if (!app || app->kind() != ErrorKind::AuthApi) return false;
  auto* be = dynamic_cast<const backend::BackendError*>(&error);
  int status = be ? be->status() : 0;
  return status == 0 || (status >= 400 && status <= 499);
}

bool isCodeRejection(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isCodeRejection(e);
  } catch (...) {
    return false;
  }
}

const char* toString(OAuthOutcome outcome) {
  switch (outcome) {
    case OAuthOutcome::SignedIn:
      return "signed-in";
    case OAuthOutcome::Dismissed:
      return "dismissed";
    case OAuthOutcome::TimedOut:
      return "timed-out";
  }
  return "dismissed";
}

asio::awaitable<OAuthOutcome> signInWithProvider(const BrowserSignInDeps& deps, std::string provider,
                                                 std::shared_ptr<AbortSignal> signal,
                                                 std::function<asio::awaitable<void>()> onSignedIn, NoticeFn onNotice) {
  if (!signal) signal = std::make_shared<AbortSignal>();
  if (signal->aborted()) co_return OAuthOutcome::Dismissed;

  struct Item {
    enum class Kind { Url, TimedOut, Dismissed } kind;
    std::string url;
  };
  struct Flow {
    explicit Flow(asio::any_io_executor ex) : waker(ex), deadline(ex) {}
    Waker waker;
    asio::steady_timer deadline;
    std::deque<Item> queue;
    bool finished = false;
  };
  auto flow = std::make_shared<Flow>(deps.executor);
  const std::string redirect = deps.redirectUrl;
  auto push = [flow](Item item) {
    if (flow->finished) return;
    flow->queue.push_back(std::move(item));
    flow->waker.wake();
  };

  // Listen before anything else, so that a fast redirect is not lost.
  std::function<void()> unlisten = deps.listenDeepLinks([push, redirect](const std::vector<std::string>& urls) {
    for (const auto& url : urls)
      if (matchAuthCallback(url, redirect)) push(Item{Item::Kind::Url, url});
  });
  long long abortId = 0;
  bool listeningAbort = false;
  auto finish = [&] {
    flow->finished = true;
    flow->deadline.cancel();
    if (listeningAbort) signal->unsubscribe(abortId);
    listeningAbort = false;
    if (unlisten) unlisten();
    unlisten = nullptr;
  };

  try {
    auto ephemeral = deps.createEphemeralAuthClient();
    std::string authorizeUrl = co_await ephemeral->signInWithOAuth(provider, redirect);
    if (authorizeUrl.empty()) throw AppError(ErrorKind::BadData, "Supabase returned no authorize URL");
    deps.openUrl(authorizeUrl);
    abortId = signal->subscribe([push] { push(Item{Item::Kind::Dismissed, {}}); });
    listeningAbort = true;
    if (signal->aborted()) {
      finish();
      co_return OAuthOutcome::Dismissed;
    }
    flow->deadline.expires_after(deps.waitLimit);
    flow->deadline.async_wait([push](boost::system::error_code ec) {
      if (!ec) push(Item{Item::Kind::TimedOut, {}});
    });

    std::exception_ptr lastFailure;
    std::set<std::string> tried;
    for (;;) {
      while (flow->queue.empty()) co_await flow->waker.wait();
      Item item = std::move(flow->queue.front());
      flow->queue.pop_front();
      if (item.kind == Item::Kind::TimedOut) {
        if (lastFailure) std::rethrow_exception(lastFailure);
        finish();
        co_return OAuthOutcome::TimedOut;
      }
      if (item.kind == Item::Kind::Dismissed) {
        finish();
        co_return OAuthOutcome::Dismissed;
      }
      auto match = matchAuthCallback(item.url, redirect);
      if (!match) continue;
      if (match->kind == CallbackMatch::Kind::Error) {
        std::string message = match->description && !match->description->empty()
                                  ? *match->description
                                  : (!match->error.empty() ? match->error : "OAuth sign-in failed");
        lastFailure = std::make_exception_ptr(AppError(ErrorKind::Refusal, message));
        if (onNotice)
          onNotice(Json{{"kind", "provider-error"},
                        {"error", match->error},
                        {"description", match->description ? Json(*match->description) : Json(nullptr)}});
        continue;
      }
      if (!tried.insert(match->code).second) continue;

      auto result = std::make_shared<std::optional<backend::AuthResult>>();
      std::exception_ptr exchangeError;
      RaceKind raced = RaceKind::Value;
      try {
        raced = co_await raceWithAbortAndTimeout(deps.executor, exchangeCode(ephemeral, match->code, result),
                                                 signal.get(), deps.exchangeLimit);
      } catch (...) {
        exchangeError = std::current_exception();
      }
      if (!exchangeError && raced == RaceKind::Aborted) {
        finish();
        co_return OAuthOutcome::Dismissed;
      }
      if (!exchangeError && raced == RaceKind::Timeout) throw OAuthExchangeError("timeout");
      if (exchangeError) {
        if (isCodeRejection(exchangeError)) {
          lastFailure = std::make_exception_ptr(OAuthExchangeError("rejected", exchangeError));
          if (onNotice) onNotice(Json{{"kind", "code-rejected"}});
          continue;
        }
        std::rethrow_exception(exchangeError);
      }
      if (!*result || !(*result)->session) throw AppError(ErrorKind::BadData, "OAuth sign-in returned no session");
      if (signal->aborted()) {
        finish();
        co_return OAuthOutcome::Dismissed;
      }
      const auto& session = *(*result)->session;
      co_await deps.setSession(session.accessToken, session.refreshToken);
      if (signal->aborted()) {
        try {
          co_await deps.localSignOut();
        } catch (const std::exception&) {
        }
        finish();
        co_return OAuthOutcome::Dismissed;
      }
      finish();
      if (onSignedIn) co_await onSignedIn();
      co_return OAuthOutcome::SignedIn;
    }
  } catch (...) {
    finish();
    throw;
  }
}

}  // namespace gym::stores
