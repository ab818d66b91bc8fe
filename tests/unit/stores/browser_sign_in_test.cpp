// Browser sign-in: matching the redirect, and the flow's waiting, notices,
// one exchange per code, cancel and its two limits.
#include "unit/stores/accounts_support.hpp"

namespace gym::stores::test {
namespace {

const std::string kRedirect = "com.example.gym://auth/callback";

// Each row carries a URL and what must come out of it; a row with neither code nor error expects
// no match at all. The table fixes the precedence: with a code in both query and fragment the
// query wins (q1, not f1), and with both an error and a code the error wins. A trailing slash on
// the path is accepted, while another path or scheme is ignored even when it carries a code.
TEST(MatchAuthCallback, TakesCodeOrErrorOnlyFromTheRedirect) {
  struct Case {
    std::string url;
    std::optional<std::string> code;
    std::optional<std::string> error;
    std::optional<std::string> description;
  };
  const std::vector<Case> cases{
      {kRedirect + "?code=q1#code=f1", "q1", {}, {}},
      {kRedirect + "/?code=abc", "abc", {}, {}},
      {kRedirect + "#code=frag", "frag", {}, {}},
      {kRedirect + "?error=access_denied&error_description=User%20denied", {}, "access_denied", "User denied"},
      {kRedirect + "#error_code=otp_expired", {}, "otp_expired", {}},
      {kRedirect + "?error=x&code=c", {}, "x", {}},
      {"com.example.gym://auth/other?code=c", {}, {}, {}},
      {"other.scheme://auth/callback?code=c", {}, {}, {}},
      {kRedirect + "?state=1", {}, {}, {}},
      {"not a url", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto m = matchAuthCallback(c.url, kRedirect);
    if (!c.code && !c.error) {
      EXPECT_FALSE(m.has_value()) << c.url;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.url;
    if (c.code) {
      EXPECT_EQ(m->kind, CallbackMatch::Kind::Code) << c.url;
      EXPECT_EQ(m->code, *c.code) << c.url;
    } else {
      EXPECT_EQ(m->kind, CallbackMatch::Kind::Error) << c.url;
      EXPECT_EQ(m->error, *c.error) << c.url;
      EXPECT_EQ(m->description, c.description) << c.url;
    }
  }
}

TEST(IsCodeRejection, OnlyAuthServiceClientErrors) {
  // Kind and status both count. AuthApi with 400 is a rejection and so is AuthApi with status 0,
  // but AuthApi with 500 is not, nor are the retryable fetch and the network error. The flow tests
  // depend on this split: a rejected code lets the flow go on waiting.
  EXPECT_TRUE(isCodeRejection(backend::BackendError(ErrorKind::AuthApi, "bad code", "bad_code_verifier", 400)));
  EXPECT_TRUE(isCodeRejection(backend::BackendError(ErrorKind::AuthApi, "x", {}, 0)));
  EXPECT_FALSE(isCodeRejection(backend::BackendError(ErrorKind::AuthApi, "x", {}, 500)));
  EXPECT_FALSE(isCodeRejection(backend::BackendError(ErrorKind::AuthRetryableFetch, "x", {}, 503)));
  EXPECT_FALSE(isCodeRejection(backend::networkError("reset")));
}

class BrowserFlowTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    http->handler = [this](const HttpRequest& r) -> HttpResponse {
      // Exchanges are counted per code, so a test can tell a repeated exchange of one code from
      // the exchange of two codes. Only "good" yields a session; other codes get a 400, which the
      // flow takes as a rejected code.
      if (r.url.find("grant_type=pkce") != std::string::npos) {
        std::string code = Json::parse(r.body).value("auth_code", "");
        ++exchanges[code];
        if (code == "good") return reply(200, sessionFor(kUserA, "a@example.test"));
        return reply(400, {{"error_code", "bad_code_verifier"}, {"msg", "invalid flow state"}});
      }
      return reply(404, Json::object());
    };
    deps.executor = io.get_executor();
    deps.redirectUrl = kRedirect;
    deps.listenDeepLinks = [this](std::function<void(const std::vector<std::string>&)> fn) {
      deliver = fn;
      ++listening;
      // The returned function undoes the registration: the counter drops back and deliver is
      // emptied, so a later link() delivers nothing. A count of 0 at the end of a test shows that
      // the flow called it.
      return std::function<void()>([this] {
        --listening;
        deliver = nullptr;
      });
    };
    deps.openUrl = [this](const std::string& url) {
      opened.push_back(url);
      ASSERT_EQ(listening, 1) << "the deep-link listener is installed before the browser opens";
    };
    deps.createEphemeralAuthClient = [this] { return client->createEphemeralAuthClient(); };
    deps.setSession = [this](std::string access, std::string) -> asio::awaitable<void> {
      sessionsSet.push_back(access);
      co_return;
    };
    deps.localSignOut = [this]() -> asio::awaitable<void> {
      ++localSignOuts;
      co_return;
    };
  }

  void start() {
    asio::co_spawn(io,
                   signInWithProvider(deps, "google", signal, nullptr, [this](const Json& n) { notices.push_back(n); }),
                   [this](std::exception_ptr e, OAuthOutcome o) {
                     // Asio passes a value-initialised outcome along with an exception, so outcome
                     // is set even when the flow throws. Tests have to look at error first.
                     error = e;
                     outcome = o;
                     done = true;
                   });
    settle();
  }
  void link(const std::string& url) {
    if (deliver) deliver({url});
    settle();
  }
  // Runs handlers one by one, timers included, until the completion handler in start() sets done.
  // Real time passes here, so tests of the limits keep them at a few milliseconds, and a flow that
  // doesn't end keeps the test here.
  void finish() {
    while (!done) io.run_one();
  }

  BrowserSignInDeps deps;
  std::shared_ptr<AbortSignal> signal = std::make_shared<AbortSignal>();
  std::function<void(const std::vector<std::string>&)> deliver;
  int listening = 0;
  std::vector<std::string> opened;
  std::vector<std::string> sessionsSet;
  int localSignOuts = 0;
  std::map<std::string, int> exchanges;
  bool done = false;
  std::exception_ptr error;
  std::optional<OAuthOutcome> outcome;
};

TEST_F(BrowserFlowTest, KeepsWaitingThroughProviderErrorsAndRejectedCodesAndExchangesEachCodeOnce) {
  start();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_NE(opened[0].find("/auth/v1/authorize?"), std::string::npos);
  EXPECT_NE(opened[0].find("provider=google"), std::string::npos);
  EXPECT_NE(opened[0].find("code_challenge="), std::string::npos);

  // Four links give two notices. The provider error gives the first; the other path gives none,
  // although it carries the good code; the first stale code gives the second; its repeat is
  // neither exchanged nor announced.
  link(kRedirect + "?error=access_denied&error_description=Denied");
  link("com.example.gym://elsewhere?code=good");
  link(kRedirect + "?code=stale");
  link(kRedirect + "?code=stale");
  EXPECT_FALSE(done);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], (Json{{"kind", "provider-error"}, {"error", "access_denied"}, {"description", "Denied"}}));
  EXPECT_EQ(notices[1], (Json{{"kind", "code-rejected"}}));
  EXPECT_EQ(exchanges["stale"], 1);

  // Calls deliver directly because link() passes one URL per call, and here both copies must
  // arrive in the same batch, before the first exchange has answered.
  deliver({kRedirect + "?code=good", kRedirect + "?code=good"});
  finish();
  EXPECT_FALSE(error);
  EXPECT_EQ(outcome, OAuthOutcome::SignedIn);
  EXPECT_EQ(exchanges["good"], 1);
  EXPECT_EQ(sessionsSet.size(), 1u);
  EXPECT_EQ(listening, 0) << "the listener is removed when the flow ends";
}

TEST_F(BrowserFlowTest, CancelIsSilent) {
  start();
  signal->abort();
  finish();
  EXPECT_FALSE(error);
  EXPECT_EQ(outcome, OAuthOutcome::Dismissed);
  EXPECT_TRUE(notices.empty());
  EXPECT_EQ(listening, 0);
  EXPECT_TRUE(sessionsSet.empty());
}

TEST_F(BrowserFlowTest, WaitLimitEndsWithTheLastFailureOrAsTimedOut) {
  deps.waitLimit = std::chrono::milliseconds(30);
  start();
  finish();
  EXPECT_FALSE(error);
  EXPECT_EQ(outcome, OAuthOutcome::TimedOut);

  // Without this reset finish() would return at once on the first run's flag. The second run then
  // sees a rejected code before the 30 ms are over, so the limit ends it with that failure instead
  // of TimedOut.
  done = false;
  start();
  link(kRedirect + "?code=stale");
  finish();
  // Has to stop the test when error is empty, since rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const OAuthExchangeError& e) {
    EXPECT_EQ(e.reason(), "rejected");
  }
}

TEST_F(BrowserFlowTest, AnExchangeOverItsLimitEndsTheFlow) {
  deps.exchangeLimit = std::chrono::milliseconds(20);
  http->hold(io, "grant_type=pkce");
  start();
  link(kRedirect + "?code=good");
  finish();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const OAuthExchangeError& e) {
    EXPECT_EQ(e.reason(), "timeout");
    EXPECT_STREQ(e.what(), "oauth code exchange timeout");
  }
  // The held answer, a valid session, arrives only after the flow has failed; it must not sign the
  // user in.
  http->release("grant_type=pkce");
  settle();
  EXPECT_TRUE(sessionsSet.empty());
}

}  // namespace
}  // namespace gym::stores::test
