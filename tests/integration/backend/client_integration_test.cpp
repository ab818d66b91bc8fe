// The backend client against the running local backend (stand-in server over
// PostgreSQL), as scripts/test starts it. Without the backend these tests skip,
// and fail under CI.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "../../unit/backend/support.hpp"
#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "backend/mappers.hpp"
#include "backend/url.hpp"
#include "gym/build_settings.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"

namespace gym::backend {
namespace {

using test::runAwait;
using namespace std::chrono_literals;

// The three settings the tests run on: the backend's base URL, the key sent as `apikey`, and a
// libpq connection string for going straight to the database.
struct BackendEnv {
  std::string url, anonKey, dbUrl;
};

// Gives a value just when all three variables are set and non-empty; a partly configured
// environment counts as having no backend. Each pointer is tested before it is read, since getenv
// returns null for an unset name.
std::optional<BackendEnv> backendEnv() {
  const char* url = std::getenv("GYM_TEST_BACKEND_URL");
  const char* key = std::getenv("GYM_TEST_ANON_KEY");
  const char* db = std::getenv("GYM_TEST_DB_URL");
  if (!url || !*url || !key || !*key || !db || !*db) return std::nullopt;
  return BackendEnv{url, key, db};
}

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in,
// which has to be the test itself. It declares `envOpt` and `env` in the test's scope, so it goes
// once at the top of a test; `env` refers into `envOpt` and stays valid until the test ends. CI
// counts as set just for the exact text "true".
#define REQUIRE_BACKEND()                                                                          \
  auto envOpt = backendEnv();                                                                      \
  if (!envOpt) {                                                                                   \
    const char* ci = std::getenv("CI");                                                            \
    if (ci && std::string(ci) == "true") FAIL() << "GYM_TEST_BACKEND_URL/ANON_KEY/DB_URL not set"; \
    GTEST_SKIP() << "no local backend (run through scripts/test)";                                 \
  }                                                                                                \
  const BackendEnv& env = *envOpt

// Accounts stay in the database after a run, so an address used twice would be refused as already
// registered. Twelve characters of a fresh verifier keep the runs apart.
std::string uniqueEmail(const std::string& tag) {
  return "client-" + tag + "-" + generatePkceVerifier().substr(0, 12) + "@example.test";
}

// Builds the text of a version 4 UUID from 32 characters of a verifier. PostgreSQL's uuid type
// takes hex digits, so this relies on those characters being hex.
std::string newUuid() {
  std::string h = generatePkceVerifier().substr(0, 32);
  h[12] = '4';
  // The variant digit of a UUID must be 8, 9, a or b. The character's code modulo 4 picks one: '0'
  // is 48, giving index 0 and '8'; 'f' is 102, giving index 2 and 'a'.
  h[16] = "89ab"[h[16] % 4];
  // Cuts at offsets 8, 12, 16 and 20 for the 8-4-4-4-12 form, which puts the two characters fixed
  // above at the head of the third and fourth groups.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20, 12);
}

// Runs one statement as the database superuser.
void sql(const BackendEnv& env, const std::string& statement, const std::vector<std::string>& params = {}) {
  PGconn* conn = PQconnectdb(env.dbUrl.c_str());
  // ASSERT_EQ leaves this helper and not the calling test, and it compiles here because the
  // function returns void.
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  // These pointers refer into `params`, which must stay unchanged until the statement has run.
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // No parameter types are passed, so the server infers them; that is why callers write casts such
  // as `$1::uuid` and `$1::jsonb`. Null lengths and formats mean that the values are
  // null-terminated text.
  PGresult* r = PQexecParams(conn, statement.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                             nullptr, 0);
  // An update ends with COMMAND_OK and a select with TUPLES_OK, and callers send both kinds.
  // EXPECT rather than ASSERT, so that the result and the connection are still released after a
  // failed statement.
  EXPECT_TRUE(PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK) << PQerrorMessage(conn);
  PQclear(r);
  PQfinish(conn);
}

// GoogleTest builds a new fixture for each test, so the event loop and clock start fresh. Nothing
// asynchronous moves unless the test drives `io`, through runAwait, waitFor or a loop of its own.
// The clients of one test share `clock`, so moving it moves time for all of them.
struct Integration : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

  // Creating a client also sets the shared clock back to the real time, which undoes an earlier
  // move. Passing the same `storage` to two clients lets the second find the session the first
  // saved; without it a client gets an empty store of its own.
  std::shared_ptr<BackendClient> client(const BackendEnv& env, std::shared_ptr<SessionStorage> storage = nullptr) {
    clock->set(std::chrono::system_clock::now());
    ClientOptions o;
    o.url = env.url;
    o.anonKey = env.anonKey;
    o.clock = clock;
    o.storage = storage ? storage : std::make_shared<MemorySessionStorage>();
    // Short delays, so that a dropped connection is back well inside waitFor's default limit of 15
    // seconds.
    o.realtime.reconnectAfter = {200ms, 400ms};
    o.realtime.heartbeatInterval = 1000ms;  // answered heartbeats keep the socket up, on a busy machine too
    return BackendClient::create(io.get_executor(), o);
  }

  // Signs up a fresh trainer and returns the signed-in client.
  std::shared_ptr<BackendClient> signedIn(const BackendEnv& env, std::string* email = nullptr) {
    auto c = client(env);
    std::string e = uniqueEmail("u");
    auto r = runAwait(io, c->auth().signUp(e, "correct-horse-9", {{"full_name", "Ana Test"}, {"role", "trainer"}}));
    // ASSERT macros do not compile in a function that returns a value, so a missing session is
    // recorded here and the client is returned all the same.
    EXPECT_TRUE(r.session) << "the local backend should not ask for e-mail confirmation";
    if (email) *email = e;
    return c;
  }

  // Runs at most one handler at a time, waiting up to 20 ms for it, and tests `pred` in between.
  // It returns quietly when the limit passes, so the caller must check the condition again
  // afterwards.
  template <class Pred>
  void waitFor(Pred pred, std::chrono::milliseconds limit = 15000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred() && std::chrono::steady_clock::now() < end) io.run_one_for(20ms);
  }

  // Turns an expected refusal into a value to inspect. A BackendError alone is caught; another
  // exception goes on and fails the test. If the call succeeds, the failure is recorded and a
  // BadData placeholder returned, so the caller's later comparisons still run.
  template <class T>
  BackendError failure(boost::asio::awaitable<T> aw) {
    try {
      runAwait(io, std::move(aw));
    } catch (const BackendError& e) {
      return e;
    }
    ADD_FAILURE() << "the call succeeded";
    return BackendError(ErrorKind::BadData, "none");
  }
};

// Walks one account through its life, and the order matters: the second sign-in writes back the
// stored session that the first sign-out removed, and the restored client depends on it.
TEST_F(Integration, SignUpSignInAndSignOut) {
  REQUIRE_BACKEND();
  auto storage = std::make_shared<MemorySessionStorage>();
  auto c = client(env, storage);
  std::vector<std::string> events;
  // The callback holds a reference to `events`, which is declared first so that it is destroyed
  // after the subscription.
  auto sub = c->auth().onAuthStateChange(
      [&](const std::string& e, const std::optional<Session>&) { events.push_back(e); });
  const std::string email = uniqueEmail("signup");
  auto up = runAwait(io, c->auth().signUp(email, "correct-horse-9", {{"full_name", "Ana Test"}, {"role", "trainer"}}));
  ASSERT_TRUE(up.session);
  const std::string uid = up.session->userId();
  EXPECT_EQ(up.user["user_metadata"]["full_name"], "Ana Test");

  // The profile row exists for the new user and maps to a Profile record.
  Json row = runAwait(io, c->from("profiles").select("*").eq("id", uid).maybeSingle());
  ASSERT_TRUE(row.is_object());
  const db::Profile profile = profileFromRow(row);
  EXPECT_EQ(profile.id, uid);
  ASSERT_TRUE(profile.notificationPrefs.has_value());
  // The mapper hands the preferences on as JSON text. Parsing them back shows that the text holds
  // an object and not, say, a quoted string.
  EXPECT_TRUE(Json::parse(*profile.notificationPrefs).is_object());
  EXPECT_TRUE(profile.createdAt.has_value()) << "the backend's time text reads as an instant";

  // Registering the same address again is refused with the auth service's text.
  auto again = failure(c->auth().signUp(email, "correct-horse-9", Json::object()));
  EXPECT_EQ(again.kind(), ErrorKind::AuthApi);
  // Compares the message for the caught error with the message for the service's plain text, so
  // the test holds whatever wording the translation uses.
  EXPECT_EQ(i18n::toUserMessage(i18n::I18n(), again),
            i18n::toUserMessage(i18n::I18n(), Json("User already registered")));

  runAwait(io, c->auth().signOut());
  EXPECT_FALSE(c->auth().currentSession());
  // Signing out must clear the saved copy too, or a new client on the same storage would bring the
  // session back.
  EXPECT_FALSE(storage->load(c->auth().config().storageKey));

  auto wrong = failure(c->auth().signInWithPassword(email, "wrong-password"));
  EXPECT_EQ(wrong.kind(), ErrorKind::AuthApi);
  EXPECT_EQ(wrong.status(), 400);
  EXPECT_EQ(std::string(wrong.what()), "Invalid login credentials");

  auto in = runAwait(io, c->auth().signInWithPassword(email, "correct-horse-9"));
  ASSERT_TRUE(in.session);
  Json user = runAwait(io, c->auth().getUser());
  EXPECT_EQ(user["id"], uid);
  EXPECT_EQ(user["email"], email);
  // Nothing is returned to compare; the step passes if the call does not throw.
  runAwait(io, c->auth().resetPasswordForEmail(email));

  // The session restores from storage in a new client.
  auto restored = client(env, storage);
  // This client has never signed in, so the session it reports can only come from the shared
  // storage.
  auto s = runAwait(io, restored->auth().initialize());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->userId(), uid);

  // A global sign-out ends the refresh token at the server too.
  const std::string oldRefresh = in.session->refreshToken;
  runAwait(io, c->auth().signOut());
  // Both kinds are accepted, since the point is that the ended session cannot be taken up again
  // and not which of the two errors says so.
  auto dead = failure(c->auth().setSession(in.session->accessToken, oldRefresh));
  EXPECT_TRUE(dead.kind() == ErrorKind::AuthApi || dead.kind() == ErrorKind::AuthSessionMissing) << dead.name();
  test::drain(io);
  EXPECT_NE(std::find(events.begin(), events.end(), "SIGNED_IN"), events.end());
  // The events are those of `c` alone, not of `restored`. The refused setSession came after the
  // last sign-out, so this also shows that it announced no other event.
  EXPECT_EQ(events.back(), "SIGNED_OUT");
}

TEST_F(Integration, RefreshRotatesTokensAndARacingRequestWaitsForIt) {
  REQUIRE_BACKEND();
  auto c = signedIn(env);
  // A copy, because the refresh below replaces the client's session and the old tokens are needed
  // for comparison.
  const Session first = *c->auth().currentSession();
  const std::string uid = first.userId();

  // Move the client's clock to one minute before expiry: the next use refreshes.
  clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(first.expiresAt - 60)));
  // The count is compared as a difference, so refreshes made before this point do not matter.
  const int before = c->auth().refreshCount();
  // Futures let a read, the timer's tick and a procedure call be in flight together; runAwait
  // would finish one before the next began. Nothing runs until waitFor drives `io`.
  auto q1 = boost::asio::co_spawn(io, c->from("profiles").select("id").eq("id", uid).execute(),
                                  boost::asio::use_future);
  auto tick = boost::asio::co_spawn(io, c->auth().autoRefreshTick(), boost::asio::use_future);
  auto q2 = boost::asio::co_spawn(io, c->rpc("touch_last_seen"), boost::asio::use_future);
  // The futures are read after all three are ready: get() on an unfinished one would block the
  // very thread that has to run `io`.
  waitFor([&] {
    return q1.wait_for(0s) == std::future_status::ready && tick.wait_for(0s) == std::future_status::ready &&
           q2.wait_for(0s) == std::future_status::ready;
  });
  EXPECT_EQ(q1.get().size(), 1u);
  try {
    q2.get();
  } catch (const BackendError& e) {
    // The procedure may be missing or refuse; what matters is that it was authorised.
    EXPECT_NE(e.status(), 401) << e.what();
  }
  // All three calls found the token close to expiry, yet the count may rise by one and no more. A
  // refresh of their own for each would raise it by three.
  EXPECT_EQ(c->auth().refreshCount() - before, 1);
  const Session second = *c->auth().currentSession();
  EXPECT_NE(second.accessToken, first.accessToken);
  EXPECT_NE(second.refreshToken, first.refreshToken);

  // The new tokens work.
  clock->set(std::chrono::system_clock::now());
  EXPECT_EQ(runAwait(io, c->auth().getUser())["id"], uid);
}

// A loopback proxy in front of the backend that, when told to, loses the
// answer to the next token refresh on its way back: it forwards the request,
// reads the backend's whole answer, sends its head and half of its body and
// closes the connection.
class CuttingProxy {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The proxy speaks plain TCP on
  // both sides and keeps just the host and port, so the backend URL must parse and be plain http.
  CuttingProxy(boost::asio::io_context& io, const std::string& backendUrl)
      : io_(io), acceptor_(io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    auto url = parseUrl(backendUrl);
    host_ = url->host;
    port_ = url->port;
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
  }
  // Closing the acceptor makes a pending accept complete with an error, and that is how the loop
  // in accept() ends.
  ~CuttingProxy() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

  // A one-shot switch: the test sets it and serve() clears it when it cuts an answer. It needs no
  // lock, since the handlers run on the test's own thread through `io`.
  bool cutNextRefresh = false;
  // Lets a test prove that an answer really was cut; without that, a refresh that went through
  // untouched would pass as a recovery.
  int cuts = 0;

 private:
  // Each connection gets a coroutine of its own, so one that stays open and idle does not hold up
  // a retry arriving on another.
  boost::asio::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      auto socket = co_await acceptor_.async_accept(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::tcp_stream client(std::move(socket));
    // Lives outside the loop because a read may take in bytes of the next request, which must be
    // there for the next round.
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request<http::string_body> req;
      co_await http::async_read(client, buffer, req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      boost::beast::tcp_stream upstream(io_);
      boost::asio::ip::tcp::resolver resolver(io_);
      auto endpoints = co_await resolver.async_resolve(host_, port_, boost::asio::use_awaitable);
      co_await upstream.async_connect(endpoints, boost::asio::use_awaitable);
      // Each request goes upstream on a new connection, so the backend is told not to keep it
      // open. This changes `req` itself, which is read again for the answer below.
      req.keep_alive(false);
      co_await http::async_write(upstream, req, boost::asio::use_awaitable);
      boost::beast::flat_buffer upstreamBuffer;
      http::response<http::string_body> res;
      // The answer is read to its end before anything is cut, so the backend has finished rotating
      // the token by the time the client loses the reply.
      co_await http::async_read(upstream, upstreamBuffer, res, boost::asio::use_awaitable);
      const bool refresh = std::string(req.target()).find("grant_type=refresh_token") != std::string::npos;
      if (refresh && cutNextRefresh) {
        // Cleared before the next wait, so that the client's retry passes through whole.
        cutNextRefresh = false;
        ++cuts;
        // The head announces a connection that stays open, so the early close reads as a broken
        // answer and not as its normal end.
        res.keep_alive(true);
        std::ostringstream whole;
        whole << res;
        const std::string text = whole.str();
        // Keeps the head and the first half of the body, the larger half when the length is odd.
        // With a 200-byte head and an 801-byte body, `text` has 1001 bytes and 1001 - 400 = 601
        // are sent: the head and 401 bytes of body.
        const std::size_t keep = text.size() - res.body().size() / 2;
        co_await boost::asio::async_write(client, boost::asio::buffer(text.data(), keep),
                                          boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        client.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        client.close();
        co_return;
      }
      // `req` was marked as not kept alive before it went upstream, so the client is told that
      // this connection ends with the answer.
      res.keep_alive(req.keep_alive());
      co_await http::async_write(client, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  // Held by reference, so the io_context must outlive the proxy; in the tests it belongs to the
  // fixture.
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::string host_, port_;
};

TEST_F(Integration, ARefreshWhoseAnswerIsCutKeepsTheSessionAlive) {
  REQUIRE_BACKEND();
  // The proxy stands in front of the HTTP side alone; sql() still reaches the database through
  // `env`.
  CuttingProxy proxy(io, env.url);
  BackendEnv viaProxy = env;
  viaProxy.url = proxy.url();
  auto c = signedIn(viaProxy);
  std::vector<std::string> events;
  auto sub = c->auth().onAuthStateChange(
      [&](const std::string& e, const std::optional<Session>&) { events.push_back(e); });
  const Session first = *c->auth().currentSession();

  // One minute before expiry the next use refreshes (or joins the timer's
  // refresh). The backend rotates the token and its answer is lost: the
  // refresh tries again inside the backend's reuse window and gets a sibling.
  proxy.cutNextRefresh = true;
  clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(first.expiresAt - 60)));
  runAwait(io, c->auth().getSession());
  // Exactly one cut: the first refresh lost its answer and the retry got through.
  EXPECT_EQ(proxy.cuts, 1);
  ASSERT_TRUE(c->auth().currentSession());
  const Session second = *c->auth().currentSession();
  EXPECT_NE(second.refreshToken, first.refreshToken);

  // Long after the reuse window (the backend's clock is moved by ageing the
  // session's rotated tokens), the next refresh still works: the token held
  // now was never rotated, so the backend does not answer "Already Used".
  sql(env, "update auth.refresh_tokens set updated_at = updated_at - interval '10 minutes' where user_id = $1::uuid",
      {first.userId()});
  // Counted from the second session's expiry, because that is the session the client holds and
  // judges now.
  clock->set(std::chrono::system_clock::time_point(std::chrono::seconds(second.expiresAt - 60)));
  try {
    runAwait(io, c->auth().refreshSession());
  } catch (const BackendError& e) {
    ADD_FAILURE() << "the refresh after the window failed: " << e.what();
  }
  clock->set(std::chrono::system_clock::now());
  EXPECT_EQ(runAwait(io, c->auth().getUser())["id"], first.userId());
  test::drain(io);
  // The subscription was made before the cut, so this covers both refreshes: at no point was the
  // user signed out.
  EXPECT_EQ(std::count(events.begin(), events.end(), "SIGNED_OUT"), 0);
}

TEST_F(Integration, ARefreshAnswerLostForLongerThanTheReuseWindowKeepsTheSessionButNotAReplay) {
  REQUIRE_BACKEND();
  auto c = signedIn(env);
  auto transport = c->options().transport;
  // Posts a refresh through the transport, past the client's session handling. The backend rotates
  // the token while the client knows nothing of it, just as if the answer had been lost. A refusal
  // comes back as a status and not as a BackendError.
  auto refreshWith = [&](const std::string& token) {
    HttpRequest post;
    post.method = "POST";
    post.url = env.url + "/auth/v1/token?grant_type=refresh_token";
    post.headers = {{"apikey", env.anonKey}, {"Content-Type", "application/json"}};
    post.body = Json{{"refresh_token", token}}.dump();
    return runAwait(io, transport->send(post));
  };
  // Moves the backend's clock past the reuse window for every token rotated so far.
  auto ageRotations = [&](const std::string& userId) {
    // Touches the tokens of this one user, who was created for this test.
    sql(env, "update auth.refresh_tokens set updated_at = updated_at - interval '10 minutes' where user_id = $1::uuid",
        {userId});
  };
  std::vector<std::string> events;
  auto sub = c->auth().onAuthStateChange(
      [&](const std::string& e, const std::optional<Session>&) { events.push_back(e); });
  const Session first = *c->auth().currentSession();

  // The backend rotates the token but its answer never arrives, and the
  // connection stays down past the reuse window: the held token still refreshes.
  ASSERT_EQ(refreshWith(first.refreshToken).status, 200);
  ageRotations(first.userId());
  try {
    runAwait(io, c->auth().refreshSession());
  } catch (const BackendError& e) {
    ADD_FAILURE() << "the refresh after a lost answer failed: " << e.what();
  }
  ASSERT_TRUE(c->auth().currentSession());
  // The backend accepted a token it had already rotated, and the client moved on to a new one.
  EXPECT_NE(c->auth().currentSession()->refreshToken, first.refreshToken);
  EXPECT_EQ(runAwait(io, c->auth().getUser())["id"], first.userId());

  // Once the session has moved on, the old token replayed later is a theft:
  // refused, and the whole session ends.
  runAwait(io, c->auth().refreshSession());
  const std::string held = c->auth().currentSession()->refreshToken;
  ageRotations(first.userId());
  HttpResponse replay = refreshWith(first.refreshToken);
  EXPECT_EQ(replay.status, 400);
  EXPECT_NE(replay.body.find("refresh_token_already_used"), std::string::npos) << replay.body;
  // `held` was the newest token and had not been used before; its refusal shows that the replay
  // ended the whole session and not just the old token.
  EXPECT_EQ(refreshWith(held).status, 400);
  test::drain(io);
  // The replays went round the client, so it was told nothing and announced no sign-out.
  EXPECT_EQ(std::count(events.begin(), events.end(), "SIGNED_OUT"), 0);
}

// The code flow with PKCE: the code is bound to a verifier kept by the client that began the
// attempt, so signInWithOAuth and exchangeCodeForSession must be called on the same ephemeral
// client.
TEST_F(Integration, BrowserSignInExchangesACodeOnceAndRejectsUsedOrWrongCodes) {
  REQUIRE_BACKEND();
  auto main = client(env);
  const std::string redirect = std::string(settings::kIdentifier) + "://auth/callback";
  auto transport = main->options().transport;

  // Plays the provider page in place of a browser: the redirect's code.
  auto codeFor = [&](const std::string& authorizeUrl, const std::string& email) -> std::string {
    HttpRequest get;
    get.url = authorizeUrl;
    HttpResponse page = runAwait(io, transport->send(get));
    EXPECT_EQ(page.status, 200) << page.body;
    std::smatch m;
    // The page carries the attempt's state in a form field. If it is not found the helper returns
    // an empty code, which the test's ASSERT_FALSE stops on.
    if (!std::regex_search(page.body, m, std::regex(R"(name="state" value="([0-9a-f-]+)\")"))) return {};
    HttpRequest post;
    post.method = "POST";
    post.url = env.url + "/auth/v1/callback";
    post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // The address holds an '@', which has to travel as %40 in a form body.
    post.body = "state=" + m[1].str() + "&email=" + percentEncode(email) + "&action=signin";
    HttpResponse res = runAwait(io, transport->send(post));
    std::string location = res.header("Location");
    EXPECT_EQ(location.rfind(redirect + "?code=", 0), 0u) << location;
    // Skips the five characters of "code=" and takes all that follows, so the code must be the
    // last parameter: "...?code=abc" gives "abc".
    return location.substr(location.find("code=") + 5);
  };

  const std::string email = uniqueEmail("oauth");
  auto eph = main->createEphemeralAuthClient();
  std::string url = runAwait(io, eph->signInWithOAuth("google", redirect));
  std::string code = codeFor(url, email);
  ASSERT_FALSE(code.empty());

  // A well-formed code that was never issued.
  auto wrong = failure(eph->exchangeCodeForSession("00000000-0000-4000-8000-000000000000"));
  EXPECT_EQ(wrong.kind(), ErrorKind::AuthApi);
  EXPECT_GE(wrong.status(), 400);
  EXPECT_LT(wrong.status(), 500);

  // The rejection left the attempt usable: the real code still signs in.
  auto r = runAwait(io, eph->exchangeCodeForSession(code));
  ASSERT_TRUE(r.session);
  EXPECT_EQ(r.session->email(), email);

  // The main client takes the session over and announces it.
  std::vector<std::string> events;
  auto sub = main->auth().onAuthStateChange(
      [&](const std::string& e, const std::optional<Session>&) { events.push_back(e); });
  runAwait(io, main->auth().setSession(r.session->accessToken, r.session->refreshToken));
  EXPECT_EQ(main->auth().currentSession()->userId(), r.session->userId());
  EXPECT_NE(std::find(events.begin(), events.end(), "SIGNED_IN"), events.end());

  // The same code again, on a fresh attempt: rejected.
  auto eph2 = main->createEphemeralAuthClient();
  // The second client begins an attempt of its own, so it has a verifier to send along with the
  // used code.
  runAwait(io, eph2->signInWithOAuth("google", redirect));
  auto used = failure(eph2->exchangeCodeForSession(code));
  EXPECT_EQ(used.kind(), ErrorKind::AuthApi);
  EXPECT_GE(used.status(), 400);
  EXPECT_LT(used.status(), 500);
}

// A gym and its three test categories, with sort orders 5, 1 and 0 for `catA`, `catB` and `catC`.
struct GymData {
  std::string gymId, catA, catB, catC;
};

// Creates the gym as the user signed in on `c`, who may then write to it; another user is refused.
// The procedure answers with the new gym's id as a bare JSON string.
GymData makeGym(Integration& t, BackendClient& c) {
  GymData d;
  Json id = runAwait(t.io, c.rpc("create_gym", {{"p_name", "Client Test Gym"}, {"p_currency", "EUR"}}));
  d.gymId = id.get<std::string>();
  d.catA = newUuid();
  d.catB = newUuid();
  d.catC = newUuid();
  // The sort orders run against the order of insertion, so an ascending read that ignored its
  // ordering and returned rows as inserted would show up.
  Json rows = Json::array({
      {{"id", d.catA}, {"gym_id", d.gymId}, {"name", "Dues"}, {"type", "income"}, {"sort_order", 5}},
      {{"id", d.catB}, {"gym_id", d.gymId}, {"name", "Rent"}, {"type", "expense"}, {"sort_order", 1}},
      {{"id", d.catC}, {"gym_id", d.gymId}, {"name", "Shop"}, {"type", "income"}, {"sort_order", 0}},
  });
  runAwait(t.io, c.from("finance_categories").upsert(rows).execute());
  return d;
}

TEST_F(Integration, SelectsWithEachFilterAndAnEmbed) {
  REQUIRE_BACKEND();
  auto c = signedIn(env);
  GymData d = makeGym(*this, *c);
  const std::string uid = c->auth().currentSession()->userId();
  // Two payments in the same category, one without a description: the null filter must find one of
  // them and the embed both.
  Json tx = Json::array({
      {{"id", newUuid()},
       {"gym_id", d.gymId},
       {"category_id", d.catA},
       {"amount", 30},
       {"currency", "EUR"},
       {"recorded_by", uid},
       {"transaction_date", "2024-03-01"},
       {"description", nullptr}},
      {{"id", newUuid()},
       {"gym_id", d.gymId},
       {"category_id", d.catA},
       {"amount", 45.5},
       {"currency", "EUR"},
       {"recorded_by", uid},
       {"transaction_date", "2024-03-02"},
       {"description", "cash"}},
  });
  runAwait(io, c->from("gym_finances").upsert(tx).execute());

  // Keeps the order of the rows, so the comparisons below check sorting as well as filtering.
  auto ids = [](const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::string>());
    return out;
  };
  // The new gym also has its default categories: every read below is narrowed to ours.
  const std::vector<std::string> ours{d.catA, d.catB, d.catC};
  {
    auto q = c->from("finance_categories");
    // `false` asks for descending order: 5, 1, 0, which is A, B, C.
    q.select("id").eq("gym_id", d.gymId).in("id", ours).order("sort_order", false);
    EXPECT_EQ(ids(runAwait(io, q.execute())), (std::vector<std::string>{d.catA, d.catB, d.catC}));
  }
  {
    auto q = c->from("finance_categories");
    // Ascending is the default: C with 0 comes before A with 5, and B is left out by the list.
    q.select("id").eq("gym_id", d.gymId).in("id", std::vector<std::string>{d.catA, d.catC}).order("sort_order");
    EXPECT_EQ(ids(runAwait(io, q.execute())), (std::vector<std::string>{d.catC, d.catA}));
  }
  {
    auto q = c->from("finance_categories");
    // The bound is inclusive: B with 1 stays, C with 0 goes.
    q.select("id").in("id", ours).gte("sort_order", 1).order("sort_order");
    EXPECT_EQ(ids(runAwait(io, q.execute())), (std::vector<std::string>{d.catB, d.catA}));
  }
  {
    auto q = c->from("gym_finances");
    q.select("id, description").eq("gym_id", d.gymId).isNull("description");
    Json rows = runAwait(io, q.execute());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0]["description"].is_null());
  }
  {
    auto q = c->from("finance_categories");
    // The range is zero-based and includes both ends. Ascending order is C, B, A, and positions 1
    // to 2 are B and A.
    q.select("id").in("id", ours).order("sort_order").range(1, 2);
    EXPECT_EQ(ids(runAwait(io, q.execute())), (std::vector<std::string>{d.catB, d.catA}));
  }
  {
    auto q = c->from("finance_categories");
    // Names a related table inside the select, so the category's payments come back as an array
    // within its row. single() gives the row itself and not a list of one.
    q.select("id, name, gym_finances(id, amount)").eq("id", d.catA);
    Json row = runAwait(io, q.single());
    ASSERT_TRUE(row["gym_finances"].is_array());
    EXPECT_EQ(row["gym_finances"].size(), 2u);
  }
  {
    // The gym itself through the mapper, and a long id list read in chunks.
    Json gym = runAwait(io, c->from("gyms").select("*").eq("id", d.gymId).single());
    const db::Gym mapped = gymFromRow(gym);
    EXPECT_EQ(mapped.currency, "EUR");
    EXPECT_EQ(mapped.practitionersCanCollectPayments, false);
    EXPECT_TRUE(mapped.createdAt.has_value()) << "the backend's time text reads as an instant";
    std::vector<std::string> many{d.catA, d.catB, d.catC};
    // The 230 extra ids match no row, so 233 ids must still give three rows. At 36 characters each
    // they come to 8,388 characters before separators, a long filter for one URL.
    for (int i = 0; i < 230; ++i) many.push_back(newUuid());
    auto base = c->from("finance_categories");
    base.select("id");
    EXPECT_EQ(runAwait(io, selectIn(base, "id", many)).size(), 3u);
  }
}

TEST_F(Integration, UpsertTouchesOnlySentColumnsAndCodesPassThrough) {
  REQUIRE_BACKEND();
  auto c = signedIn(env);
  GymData d = makeGym(*this, *c);

  // `sort_order` is left out on purpose; the row read back must still hold the 5 that makeGym gave
  // it.
  Json rename = Json::array({{{"id", d.catA}, {"gym_id", d.gymId}, {"name", "Membership dues"}, {"type", "income"}}});
  runAwait(io, c->from("finance_categories").upsert(rename).execute());
  Json row = runAwait(io, c->from("finance_categories").select("*").eq("id", d.catA).single());
  EXPECT_EQ(row["name"], "Membership dues");
  EXPECT_EQ(row["sort_order"], 5);  // not sent, not reset

  // Update and delete by id, with the rows returned.
  auto upd = c->from("finance_categories");
  // The filter limits the change to one row, and the select makes the backend return the changed
  // row rather than nothing.
  upd.update({{"archived", true}}).eq("id", d.catB).select("id, archived");
  Json updated = runAwait(io, upd.execute());
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(updated[0]["archived"], true);
  const std::string txId = newUuid();
  Json tx = Json::array({{{"id", txId},
                          {"gym_id", d.gymId},
                          {"category_id", d.catC},
                          {"amount", 9},
                          {"currency", "EUR"},
                          {"recorded_by", c->auth().currentSession()->userId()},
                          {"transaction_date", "2024-05-01"}}});
  runAwait(io, c->from("gym_finances").upsert(tx).execute());
  auto del = c->from("gym_finances");
  del.remove().eq("id", txId).select("id");
  Json deleted = runAwait(io, del.execute());
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_EQ(deleted[0]["id"], txId);
  auto gone = c->from("gym_finances");
  gone.select("id").eq("id", txId);
  // maybeSingle() answers null when no row matches, so the deleted row reads as absent and not as
  // an error.
  EXPECT_TRUE(runAwait(io, gone.maybeSingle()).is_null());

  // A row the table must refuse and the PostgreSQL error code the client must pass on unchanged.
  struct Case {
    Json row;
    const char* code;
  };
  const std::string uid = c->auth().currentSession()->userId();
  // Each row breaks one thing and is otherwise complete, so the code is not in doubt: the first
  // has a type the table does not allow, the second a null name.
  const Case cases[] = {
      {{{"id", newUuid()}, {"gym_id", d.gymId}, {"name", "Odd"}, {"type", "other"}}, "23514"},
      {{{"id", d.catA}, {"gym_id", d.gymId}, {"name", nullptr}, {"type", "income"}}, "23502"},
  };
  for (const auto& cs : cases) {
    auto e = failure(c->from("finance_categories").upsert(Json::array({cs.row})).execute());
    EXPECT_EQ(e.kind(), ErrorKind::Postgrest);
    EXPECT_EQ(e.code(), cs.code) << e.what();
  }
  // The category id is freshly made, so no category has it.
  Json badTx = Json::array({{{"id", newUuid()},
                             {"gym_id", d.gymId},
                             {"category_id", newUuid()},
                             {"amount", 1},
                             {"recorded_by", uid},
                             {"transaction_date", "2024-01-01"}}});
  EXPECT_EQ(failure(c->from("gym_finances").upsert(badTx).execute()).code(), "23503");

  // Another user's gym: refused by the row rules.
  auto stranger = signedIn(env);
  // The row itself is well formed; what is wrong is who sends it, a user with no part in this gym.
  Json foreign = Json::array({{{"id", newUuid()}, {"gym_id", d.gymId}, {"name", "X"}, {"type", "income"}}});
  EXPECT_EQ(failure(stranger->from("finance_categories").upsert(foreign).execute()).code(), "42501");

  // A procedure's business refusal carries its code as the message.
  auto refusal = failure(c->rpc("create_gym", {{"p_name", "x"}}));
  EXPECT_EQ(std::string(refusal.what()), "invalid_gym_name");
  EXPECT_EQ(refusal.code(), "22023");
}

TEST_F(Integration, RealtimeBroadcastArrivesAgainAfterAReconnect) {
  REQUIRE_BACKEND();
  auto c = signedIn(env);
  const std::string uid = c->auth().currentSession()->userId();
  std::vector<Json> received;
  std::vector<std::string> statuses;
  auto ch = c->channel("user:" + uid);
  // The handler is set before subscribing, so no message can arrive ahead of it.
  ch->onBroadcast("notification", [&](const Json& p) { received.push_back(p); });
  ch->subscribe([&](const std::string& s, const std::string&) { statuses.push_back(s); });
  // Counts instead of looking at the last status, because a second "SUBSCRIBED" is the sign of a
  // rejoin.
  auto subscribedCount = [&] { return std::count(statuses.begin(), statuses.end(), "SUBSCRIBED"); };
  waitFor([&] { return subscribedCount() >= 1; });
  ASSERT_EQ(subscribedCount(), 1) << (statuses.empty() ? "no status" : statuses.back());
  // Several heartbeats later the first connection is still the one in use.
  auto until = std::chrono::steady_clock::now() + 3500ms;
  while (std::chrono::steady_clock::now() < until) io.run_one_for(20ms);
  // At one heartbeat a second, 3.5 seconds hold about three. The list must match exactly, so a
  // drop and rejoin in between would fail here.
  EXPECT_EQ(statuses, std::vector<std::string>{"SUBSCRIBED"});

  auto send = [&](const std::string& id) {
    // The database sends the message, not a client, on the same "user:" topic that the channel
    // joined.
    sql(env, "select realtime.send($1::jsonb, 'notification', $2, true)",
        {Json{{"type", "membership_request"}, {"data", {{"n", 1}}}, {"id", id}}.dump(), "user:" + uid});
  };
  send("n-1");
  waitFor([&] { return received.size() >= 1; });
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]["id"], "n-1");

  // Another user's channel is refused.
  auto other = signedIn(env);
  std::vector<std::string> otherStatuses;
  auto spy = other->channel("user:" + uid);
  spy->subscribe([&](const std::string& s, const std::string&) { otherStatuses.push_back(s); });
  // Waits for a first status of whatever kind; the check after it decides that it was not a
  // successful join.
  waitFor([&] { return !otherStatuses.empty(); }, 5000ms);
  ASSERT_FALSE(otherStatuses.empty());
  EXPECT_NE(otherStatuses.front(), "SUBSCRIBED");
  other->removeChannel(spy);

  // The connection drops; the client reconnects, rejoins and hears the next one.
  c->realtime().dropConnection();
  waitFor([&] { return subscribedCount() >= 2; });
  ASSERT_EQ(subscribedCount(), 2);
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "CHANNEL_ERROR"), statuses.end());
  send("n-2");
  waitFor([&] { return received.size() >= 2; });
  ASSERT_EQ(received.size(), 2u);
  // Index 1 is the new message, so the first was not delivered again after the rejoin.
  EXPECT_EQ(received[1]["id"], "n-2");

  // A refreshed token reaches the joined channel without breaking it.
  runAwait(io, c->auth().refreshSession());
  send("n-3");
  waitFor([&] { return received.size() >= 3; });
  EXPECT_EQ(received.size(), 3u);

  c->removeChannel(ch);
  // `io` is not run between the removal and this check, so "CLOSED" must be reported during the
  // call itself.
  EXPECT_EQ(statuses.back(), "CLOSED");
}

TEST_F(Integration, StorageRoundTrip) {
  REQUIRE_BACKEND();
  auto c = signedIn(env);
  const std::string uid = c->auth().currentSession()->userId();
  // The path begins with the user's own id; an upload to a folder named by another id is refused
  // further down.
  const std::string path = uid + "/avatar.png";
  // The length is given because the text holds a zero byte: without it the string would end after
  // 8 bytes instead of 11. Such bytes show that the upload is not treated as text.
  std::string bytes("\x89PNG\r\n\x1a\n\0\x01\x02", 11);
  Json up = runAwait(io, c->upload("avatars", path, bytes, "image/png"));
  EXPECT_EQ(up["path"], path);

  const std::string url = c->publicUrl("avatars", path);
  HttpResponse got = runAwait(io, c->download(url));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, bytes);
  EXPECT_EQ(got.header("Content-Type"), "image/png");

  runAwait(io, c->upload("avatars", path, "second", "image/png"));  // replaces
  // The same URL must now give the new content.
  EXPECT_EQ(runAwait(io, c->download(url)).body, "second");

  // Someone else's folder is refused.
  auto e = failure(c->upload("avatars", "00000000-0000-4000-8000-000000000000/avatar.png", "x", "image/png"));
  EXPECT_EQ(e.kind(), ErrorKind::StorageApi);

  // Just the .png was uploaded. The call must succeed although the other two paths do not exist.
  runAwait(io, c->removeObjects("avatars", {uid + "/avatar.png", uid + "/avatar.jpg", uid + "/avatar.webp"}));
  // download() hands back an error status instead of throwing, and any status from 400 up counts
  // as gone.
  EXPECT_GE(runAwait(io, c->download(url)).status, 400);
}

}  // namespace
}  // namespace gym::backend
