/*
 * Drives AuthClient through sign-in, restore, refresh, sign-out, the browser flow and user updates
 * without a network. A test scripts the server's answers with a transport handler, runs a client
 * coroutine to its end on the fixture's io_context, then checks the session, the storage, the
 * requests sent and the events announced. Token expiry follows a manual clock starting at
 * 1,700,000,000 s, so hours pass by advancing it. RefreshBackend adds a stateful server that
 * rotates refresh tokens, for the tests where an answer is lost on its way back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "support.hpp"

namespace gym::backend {
namespace {

using test::FakeTransport;
using test::runAwait;
using namespace std::chrono_literals;

// The body of a successful token answer. It carries a lifetime but no absolute expiry, so the
// client has to add expiresIn to its own clock: 1,700,000,000 + 3600 in the sign-in test.
Json sessionBody(const std::string& access, const std::string& refresh, long long expiresIn = 3600) {
  return {{"access_token", access},
          {"refresh_token", refresh},
          {"token_type", "bearer"},
          {"expires_in", expiresIn},
          {"user", {{"id", "u1"}, {"email", "ana@example.com"}}}};
}

// Storage, transport and clock belong to the fixture, not to a client, so a second make() in the
// same test finds the session an earlier client or storeSession left behind, as an app restart
// would.
struct AuthFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(
      std::chrono::system_clock::time_point(1'700'000'000s));
  std::shared_ptr<MemorySessionStorage> storage = std::make_shared<MemorySessionStorage>();
  std::vector<std::pair<std::string, bool>> events;  // event, has session
  // Copied into the configuration by make(), so a test has to change it before building the
  // client.
  std::chrono::milliseconds refreshRetryWindow{8000};

  // Builds a client on the shared parts and subscribes to its events. sub holds the latest
  // subscription only, while events goes on collecting across clients.
  std::shared_ptr<AuthClient> make(bool pkce = false, bool persist = true) {
    AuthConfig cfg;
    cfg.url = "http://127.0.0.1:54321";
    cfg.apiKey = "anon";
    cfg.autoRefreshToken = true;  // the 30 s timer never fires in a test; ticks are driven by hand
    cfg.persistSession = persist;
    cfg.pkce = pkce;
    cfg.refreshRetryWindow = refreshRetryWindow;
    auto a = std::make_shared<AuthClient>(io.get_executor(), cfg, transport, storage, clock);
    sub = a->onAuthStateChange(
        [this](const std::string& e, const std::optional<Session>& s) { events.emplace_back(e, s.has_value()); });
    return a;
  }
  void storeSession(long long expiresAt) {
    Session s;
    s.accessToken = "old-access";
    s.refreshToken = "old-refresh";
    s.expiresAt = expiresAt;
    s.expiresIn = 3600;
    s.user = {{"id", "u1"}};
    storage->save("sb-127-auth-token", s.toJson().dump());
  }
  bool saw(const std::string& event) const {
    for (const auto& e : events)
      if (e.first == event) return true;
    return false;
  }
  std::shared_ptr<AuthClient::Subscription> sub;
};

// Pins the challenge to a known verifier and result, since a wrong encoding would show only when
// the server refuses the exchange. Two verifiers made in a row have to differ, or one sign-in
// attempt could stand for another.
TEST(Pkce, ChallengeIsBase64UrlSha256AndVerifierIsRandom) {
  // Independently computed: printf %s VERIFIER | openssl dgst -sha256 -binary | base64url without padding.
  EXPECT_EQ(pkceChallenge("dBjftJeZ4CVP-mJ0jsfPpKb1ZybhFVPCsIiWAFxeuKwM"),
            "VP2WFrJYZqZg2WhBWhhiXDVC1pp-wVvp0D_2tZMnKiY");
  auto a = generatePkceVerifier(), b = generatePkceVerifier();
  EXPECT_EQ(a.size(), 112u);
  EXPECT_NE(a, b);
  EXPECT_EQ(defaultStorageKey("https://abcd.example.co"), "sb-abcd-auth-token");
}

TEST_F(AuthFixture, PasswordSignInStoresSessionAndAnnouncesIt) {
  transport->setHandler([](const HttpRequest&) { return FakeTransport::json(200, sessionBody("a1", "r1").dump()); });
  auto auth = make();
  auto r = runAwait(io, auth->signInWithPassword(" Ana@Example.com ", "pw"));
  ASSERT_TRUE(r.session);
  EXPECT_EQ(r.session->userId(), "u1");
  EXPECT_EQ(r.session->expiresAt, 1'700'000'000 + 3600);
  const auto& req = transport->requests.at(0);
  EXPECT_EQ(req.url, "http://127.0.0.1:54321/auth/v1/token?grant_type=password");
  EXPECT_EQ(Json::parse(req.body)["email"], " Ana@Example.com ");  // sent unchanged
  EXPECT_EQ(transport->header(0, "apikey"), "anon");
  ASSERT_TRUE(storage->load("sb-127-auth-token"));
  // Lets handlers still queued on io run, so that the comparison below sees the complete list of
  // events.
  test::drain(io);
  // The listener's first call tells it the state at subscription (no session yet).
  EXPECT_EQ(events, (std::vector<std::pair<std::string, bool>>{{"INITIAL_SESSION", false}, {"SIGNED_IN", true}}));
}

TEST_F(AuthFixture, RejectionsAreToldApartByKind) {
  struct Case {
    int status;
    const char* body;
    ErrorKind kind;
    const char* message;
    const char* code;
  };
  // A null message leaves the text unchecked. The third row expects an empty code although the
  // body has an error field: that field is not taken for a code. The last row expects the client's
  // own message instead of the server's "gone".
  const Case cases[] = {
      {400, R"({"code":"invalid_credentials","msg":"Invalid login credentials"})", ErrorKind::AuthApi,
       "Invalid login credentials", "invalid_credentials"},
      {422, R"({"error_code":"user_already_exists","msg":"User already registered"})", ErrorKind::AuthApi,
       "User already registered", "user_already_exists"},
      {429, R"({"error":"over_request_rate_limit","error_description":"Request rate limit reached"})",
       ErrorKind::AuthApi, "Request rate limit reached", ""},
      {503, R"({"message":"upstream down"})", ErrorKind::AuthRetryableFetch, "upstream down", ""},
      {400, "<html>", ErrorKind::AuthUnknown, nullptr, ""},
      {404, R"({"code":"session_not_found","msg":"gone"})", ErrorKind::AuthSessionMissing, "Auth session missing!", ""},
  };
  auto auth = make();
  for (const auto& c : cases) {
    transport->setHandler([&](const HttpRequest&) { return FakeTransport::json(c.status, c.body); });
    try {
      runAwait(io, auth->signInWithPassword("a@b.co", "x"));
      // Reached only if the sign-in did not throw; without it a rejection that went unnoticed
      // would pass the test.
      ADD_FAILURE();
    } catch (const BackendError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.body;
      if (c.message) EXPECT_EQ(std::string(e.what()), c.message);
      // The HTTP status is compared for these two kinds only; the others are told apart by kind
      // and code.
      if (c.kind == ErrorKind::AuthApi || c.kind == ErrorKind::AuthRetryableFetch) EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), c.code);
    }
  }
  EXPECT_FALSE(auth->currentSession());
}

TEST_F(AuthFixture, RestoreKeepsAValidSessionAndRefreshesANearlyExpiredOne) {
  // A full hour is left, far outside the margin, so initialize() has to answer from storage
  // without a single request.
  storeSession(1'700'000'000 + 3600);
  auto fresh = make();
  auto s = runAwait(io, fresh->initialize());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->accessToken, "old-access");
  EXPECT_TRUE(transport->requests.empty());

  storeSession(1'700'000'000 + 60);  // inside the 90 s margin
  transport->setHandler([](const HttpRequest& r) {
    EXPECT_EQ(Json::parse(r.body)["refresh_token"], "old-refresh");
    return FakeTransport::json(200, sessionBody("new-access", "new-refresh").dump());
  });
  auto near = make();
  s = runAwait(io, near->initialize());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->accessToken, "new-access");
  // The refresh token was replaced along with the access token, so the new one must reach storage
  // too; otherwise the next start would present the old one.
  EXPECT_EQ(Session::fromJson(Json::parse(*storage->load("sb-127-auth-token")))->refreshToken, "new-refresh");
}

TEST_F(AuthFixture, OfflineStartKeepsTheStoredSession) {
  storeSession(1'700'000'000 - 10);  // already expired
  // The failure is a network error, not an answer from the server, so it says nothing about
  // whether the session is still good. The user stays signed in even though the access token has
  // expired.
  transport->setHandler([](const HttpRequest&) -> HttpResponse { throw networkError("could not connect", true); });
  auto auth = make();
  auto s = runAwait(io, auth->initialize());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->userId(), "u1");
  EXPECT_TRUE(storage->load("sb-127-auth-token"));
}

// The counterpart of the offline start: here the server did answer, and its refusal is final. The
// session leaves memory and storage, and listeners are told.
TEST_F(AuthFixture, RefusedRefreshOfAnExpiredSessionSignsOut) {
  storeSession(1'700'000'000 - 10);
  transport->setHandler([](const HttpRequest&) {
    return FakeTransport::json(
        400, R"({"code":"refresh_token_not_found","msg":"Invalid Refresh Token: Refresh Token Not Found"})");
  });
  auto auth = make();
  auto s = runAwait(io, auth->initialize());
  EXPECT_FALSE(s);
  EXPECT_FALSE(storage->load("sb-127-auth-token"));
  EXPECT_TRUE(saw("SIGNED_OUT"));
}

TEST_F(AuthFixture, TickRefreshesWithinThreeTicksAndConcurrentCallersShareOneRefresh) {
  storeSession(1'700'000'000 + 3600);
  auto auth = make();
  runAwait(io, auth->initialize());
  int refreshes = 0;
  // Numbering the answers a1, a2 and so on lets the checks below tell which refresh a session came
  // from.
  transport->setHandler([&](const HttpRequest&) {
    ++refreshes;
    return FakeTransport::json(200,
                               sessionBody("a" + std::to_string(refreshes), "r" + std::to_string(refreshes)).dump());
  });
  runAwait(io, auth->autoRefreshTick());
  EXPECT_EQ(refreshes, 0);       // 120 ticks left
  // Ticks are 30 s apart and the division rounds down: 3600 / 30 gives the 120 ticks above, 119 /
  // 30 gives 3, which is close enough to refresh.
  clock->advance(3600s - 119s);  // 119 s left: 3 ticks
  runAwait(io, auth->autoRefreshTick());
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(auth->currentSession()->accessToken, "a1");

  // The new token expires in an hour; move to inside the margin and ask for
  // the session from several places at once: one refresh serves them all.
  clock->advance(3600s - 30s);
  // Nothing runs until the loop below turns io, so all three calls are pending together. Awaiting
  // them one after another would let the first finish its refresh and leave nothing to share.
  auto f1 = boost::asio::co_spawn(io, auth->getSession(), boost::asio::use_future);
  auto f2 = boost::asio::co_spawn(io, auth->getSession(), boost::asio::use_future);
  auto f3 = boost::asio::co_spawn(io, auth->autoRefreshTick(), boost::asio::use_future);
  while (f1.wait_for(0s) != std::future_status::ready || f2.wait_for(0s) != std::future_status::ready ||
         f3.wait_for(0s) != std::future_status::ready)
    io.run_one_for(50ms);
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(f1.get()->accessToken, "a2");
  EXPECT_EQ(f2.get()->accessToken, "a2");
  test::drain(io);
  int refreshedEvents = 0;
  for (auto& e : events) refreshedEvents += e.first == "TOKEN_REFRESHED";
  // One event from the first tick and one from the shared refresh; a caller that joined a running
  // refresh must not announce it again.
  EXPECT_EQ(refreshedEvents, 2);
}

// The backend's refresh grant: answering rotates the refresh token; the
// rotated token is taken again within the 10 s reuse window (a sibling token),
// after it the answer is "Already Used" and the whole session ends. The first
// `cutAnswers` answers are lost on the way back, after the rotation.
struct RefreshBackend {
  // The same clock the client reads, so the reuse window moves when the test advances time, not
  // while a retry waits.
  ManualClock& clock;
  int cutAnswers = 1;
  bool cutBeforeSending = false;  // the answer never comes because the request never left
  // Starts with the refresh token that storeSession writes.
  std::set<std::string> live{"old-refresh"};
  std::map<std::string, long long> rotatedAtMs;
  bool sessionEnded = false;
  int alreadyUsed = 0;
  int issued = 0;

  HttpResponse operator()(const HttpRequest& r) {
    // Thrown before the token is looked at, so nothing is rotated and the client's token stays
    // live.
    if (cutBeforeSending) throw networkError("could not connect to 127.0.0.1: Connection refused", true);
    const std::string token = Json::parse(r.body).value("refresh_token", "");
    if (sessionEnded)
      return FakeTransport::json(
          400, R"({"code":"refresh_token_not_found","msg":"Invalid Refresh Token: Refresh Token Not Found"})");
    // A live token is retired and stamped with the time. A token retired less than 10,000 ms ago
    // passes both branches below and gets a sibling; its stamp is not renewed, so the window
    // counts from the first use.
    if (live.erase(token)) {
      rotatedAtMs[token] = clock.unixMillis();
    } else if (auto it = rotatedAtMs.find(token); it == rotatedAtMs.end()) {
      return FakeTransport::json(
          400, R"({"code":"refresh_token_not_found","msg":"Invalid Refresh Token: Refresh Token Not Found"})");
    } else if (clock.unixMillis() - it->second >= 10000) {
      sessionEnded = true;
      ++alreadyUsed;
      return FakeTransport::json(
          400, R"({"code":"refresh_token_already_used","msg":"Invalid Refresh Token: Already Used"})");
    }
    const std::string next = "r" + std::to_string(++issued);
    live.insert(next);
    // The new token is already live when the answer is dropped: the server has moved on while the
    // client still holds the old token, which is the state these tests are about.
    if (cutAnswers > 0) {
      --cutAnswers;
      throw networkError("end of stream");
    }
    return FakeTransport::json(200, sessionBody("a" + std::to_string(issued), next).dump());
  }
};

// With 100 s left, 100 / 30 gives 3 ticks, so the first tick refreshes. The server issues r1 and
// drops the answer; the second try presents old-refresh again, with no time passed on the manual
// clock, and receives r2. The four later ticks cover 120 s, past the old expiry, but the new
// session then has 3480 s left, so the count stays at two requests.
TEST_F(AuthFixture, RefreshWhoseAnswerIsCutIsTriedAgainWithinTheReuseWindowAndTheSessionLives) {
  storeSession(1'700'000'000 + 100);
  auto auth = make();
  runAwait(io, auth->initialize());
  auth->stopAutoRefresh();  // only the ticks below
  RefreshBackend backend{*clock};
  transport->setHandler([&](const HttpRequest& r) { return backend(r); });

  // 100 s left: the tick refreshes, and the backend's answer is lost after it
  // rotated the token. Then the ticks go on until well past the old expiry.
  runAwait(io, auth->autoRefreshTick());
  for (int i = 0; i < 4; ++i) {
    clock->advance(30s);
    runAwait(io, auth->autoRefreshTick());
  }
  test::drain(io);
  EXPECT_EQ(backend.alreadyUsed, 0);
  EXPECT_FALSE(backend.sessionEnded);
  ASSERT_TRUE(auth->currentSession());
  EXPECT_EQ(auth->currentSession()->refreshToken, "r2");  // the sibling handed out within the window
  EXPECT_EQ(Session::fromJson(Json::parse(*storage->load("sb-127-auth-token")))->refreshToken, "r2");
  EXPECT_FALSE(saw("SIGNED_OUT"));
  EXPECT_TRUE(saw("TOKEN_REFRESHED"));
  EXPECT_EQ(transport->requests.size(), 2u);
}

TEST_F(AuthFixture, RefreshIsTriedAgainOnlyWhenTheBackendMayHaveActedAndOnlyWithinTheWindow) {
  // The pauses double, 200, 400, then 800 ms, and a try that would start after the window is not
  // made, which leaves three.
  refreshRetryWindow = 1000ms;  // tries at 0, 200 and 600 ms; the next would start at 1,400 ms
  struct Case {
    const char* what;
    bool cutBeforeSending;
    int cutAnswers;
    std::size_t requests;
    bool refreshed;
  };
  // The 100 in the second row is simply more than the tries that fit. In the third row r1 and r2
  // are lost and the third answer brings r3. The first row's zero does not matter, because its
  // requests fail before answers are counted.
  const Case cases[] = {
      {"no connection: nothing reached the backend, the next tick tries", true, 0, 1, false},
      {"every answer cut: tries stop inside the window", false, 100, 3, false},
      {"two answers cut: the third try takes the sibling token", false, 2, 3, true},
  };
  for (const auto& c : cases) {
    // Transport and storage outlive the loop's clients, so both are reset; otherwise the request
    // count and the stored token of one case would leak into the next.
    transport->requests.clear();
    storage->remove("sb-127-auth-token");
    storeSession(clock->unixSeconds() + 100);
    auto auth = make();
    runAwait(io, auth->initialize());
    auth->stopAutoRefresh();
    RefreshBackend backend{*clock, c.cutAnswers, c.cutBeforeSending};
    transport->setHandler([&](const HttpRequest& r) { return backend(r); });
    // Measured in real time, because the pauses between tries are really waited out while the
    // manual clock stands still.
    const auto started = std::chrono::steady_clock::now();
    runAwait(io, auth->autoRefreshTick());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms) << c.what;
    EXPECT_EQ(transport->requests.size(), c.requests) << c.what;
    // Failed refreshes must not sign the user out: the old session has 100 s left, and a later
    // tick can try again.
    ASSERT_TRUE(auth->currentSession()) << c.what;
    EXPECT_EQ(auth->currentSession()->refreshToken != "old-refresh", c.refreshed) << c.what;
  }
}

TEST_F(AuthFixture, SignOutAlwaysDropsTheLocalSession) {
  transport->setHandler([](const HttpRequest&) { return FakeTransport::json(200, sessionBody("a1", "r1").dump()); });
  auto auth = make();
  runAwait(io, auth->signInWithPassword("a@b.co", "pw"));
  transport->setHandler([](const HttpRequest&) -> HttpResponse { throw networkError("no route"); });
  // The caller learns that the server was not told, yet the checks below find the session gone
  // from memory and storage: the local part does not depend on the request succeeding.
  EXPECT_THROW(runAwait(io, auth->signOut()), BackendError);
  EXPECT_FALSE(auth->currentSession());
  EXPECT_FALSE(storage->load("sb-127-auth-token"));
  EXPECT_EQ(events.back(), std::make_pair(std::string("SIGNED_OUT"), false));
  EXPECT_EQ(transport->requests.back().url, "http://127.0.0.1:54321/auth/v1/logout?scope=global");
  // Index 1 is the logout, after the sign-in at index 0. It still carries the access token, so the
  // client must read the token before dropping the session.
  EXPECT_EQ(transport->header(1, "Authorization"), "Bearer a1");

  // An expired token at the server (401) is no failure.
  transport->setHandler([](const HttpRequest& r) {
    if (r.url.find("logout") != std::string::npos) return FakeTransport::json(401, R"({"msg":"invalid JWT"})");
    return FakeTransport::json(200, sessionBody("a2", "r2").dump());
  });
  runAwait(io, auth->signInWithPassword("a@b.co", "pw"));
  EXPECT_NO_THROW(runAwait(io, auth->signOut("local")));
  EXPECT_FALSE(auth->currentSession());
}

TEST_F(AuthFixture, BrowserSignInExchangesTheCodeWithTheVerifier) {
  auto eph = make(/*pkce=*/true, /*persist=*/false);
  std::string url = runAwait(io, eph->signInWithOAuth("google", "com.example.app://auth/callback"));
  auto q = url.find('?');
  ASSERT_NE(q, std::string::npos);
  EXPECT_EQ(url.substr(0, q), "http://127.0.0.1:54321/auth/v1/authorize");
  EXPECT_NE(url.find("provider=google&redirect_to=com.example.app%3A%2F%2Fauth%2Fcallback&code_challenge="),
            std::string::npos);
  EXPECT_NE(url.find("&code_challenge_method=s256"), std::string::npos);
  // 15 is the length of "code_challenge=". The text does not match code_challenge_method, whose
  // name goes on with an underscore where this has the equals sign.
  std::string challenge = url.substr(url.find("code_challenge=") + 15);
  challenge = challenge.substr(0, challenge.find('&'));

  int calls = 0;
  std::string verifierSeen;
  transport->setHandler([&](const HttpRequest& r) {
    Json b = Json::parse(r.body);
    EXPECT_EQ(r.url, "http://127.0.0.1:54321/auth/v1/token?grant_type=pkce");
    // Ties the two halves of the flow together: the verifier sent with the code has to hash to the
    // challenge that went out in the URL.
    EXPECT_EQ(pkceChallenge(b["code_verifier"]), challenge);
    verifierSeen = b["code_verifier"];
    if (++calls == 1)
      return FakeTransport::json(
          400, R"({"code":"flow_state_not_found","msg":"invalid flow state, no valid flow state found"})");
    return FakeTransport::json(200, sessionBody("a1", "r1").dump());
  });
  try {
    runAwait(io, eph->exchangeCodeForSession("used-code"));
    ADD_FAILURE();
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::AuthApi);
    EXPECT_EQ(e.status(), 400);
  }
  // A rejected code leaves the attempt usable for the next redirect.
  auto r = runAwait(io, eph->exchangeCodeForSession("good-code"));
  ASSERT_TRUE(r.session);
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(storage->load("sb-127-auth-token") == std::nullopt);  // nothing persisted

  // After a success the verifier is spent.
  try {
    // The handler would answer 200 by now, so this error can only come from the client, which has
    // no verifier left to send.
    runAwait(io, eph->exchangeCodeForSession("again"));
    ADD_FAILURE();
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::AuthPKCECodeVerifierMissing);
  }
}

TEST_F(AuthFixture, SetSessionChecksTheTokenWithTheServer) {
  // {"exp": 1700003600, "sub": "u1"} as an unsigned token.
  const std::string access = "eyJhbGciOiJIUzI1NiJ9.eyJleHAiOjE3MDAwMDM2MDAsInN1YiI6InUxIn0.c2ln";
  transport->setHandler([](const HttpRequest& r) {
    EXPECT_EQ(r.url, "http://127.0.0.1:54321/auth/v1/user");
    return FakeTransport::json(200, R"({"id":"u1","email":"ana@example.com"})");
  });
  // The expiry expected below is the token's own exp claim, one hour ahead of the manual clock, so
  // no refresh is needed. The email is not in the token; it comes from the user answer, which
  // shows that the server was asked.
  auto auth = make();
  auto r = runAwait(io, auth->setSession(access, "r1"));
  ASSERT_TRUE(r.session);
  EXPECT_EQ(r.session->expiresAt, 1'700'003'600);
  EXPECT_EQ(r.session->email(), "ana@example.com");
  EXPECT_EQ(transport->header(0, "Authorization"), "Bearer " + access);
  EXPECT_TRUE(saw("SIGNED_IN"));
}

TEST_F(AuthFixture, UpdateUserAndResetMail) {
  // Answers by address: user changes, the recovery mail, and a session for the rest, which here is
  // the sign-in.
  transport->setHandler([](const HttpRequest& r) {
    if (r.url.find("/user") != std::string::npos)
      return FakeTransport::json(200, R"({"id":"u1","email":"ana@example.com","new_email":"new@example.com"})");
    if (r.url.find("/recover") != std::string::npos) return FakeTransport::json(200, "{}");
    return FakeTransport::json(200, sessionBody("a1", "r1").dump());
  });
  auto auth = make();
  // The handler would accept the update, so the exception shows that the client itself refuses it
  // without a session.
  EXPECT_THROW(runAwait(io, auth->updateUser({{"password", "x"}})), BackendError);  // no session
  runAwait(io, auth->signInWithPassword("ana@example.com", "pw"));
  Json user = runAwait(io, auth->updateUser({{"email", "new@example.com"}}));
  EXPECT_EQ(user["new_email"], "new@example.com");
  EXPECT_EQ(transport->requests.back().method, "PUT");
  EXPECT_EQ(Json::parse(transport->requests.back().body)["email"], "new@example.com");
  runAwait(io, auth->resetPasswordForEmail("ana@example.com"));
  EXPECT_EQ(Json::parse(transport->requests.back().body)["email"], "ana@example.com");
}

}  // namespace
}  // namespace gym::backend
