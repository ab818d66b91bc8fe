/*
 * Drives the client's query builder, database functions, storage and function calls against a fake
 * transport, so no network is used. The fixture hands that transport to a new client before each
 * test. A test sets a handler that supplies the answer, runs the call on the fixture's loop, and
 * then inspects either the result or the requests the transport recorded. Builders can also be
 * checked without sending, through their method, URL and headers.
 */
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "support.hpp"

namespace gym::backend {
namespace {

using test::FakeTransport;
using test::runAwait;

// The transport is held here as well as by the client, so that tests can swap its handler and read
// its recorded requests.
struct QueryFixture : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<BackendClient> client;

  void SetUp() override {
    ClientOptions o;
    // The trailing slash is deliberate: the URLs expected below have a single slash before the
    // path.
    o.url = "http://127.0.0.1:54321/";
    o.anonKey = "anon-key";
    o.transport = transport;
    o.autoRefreshToken = false;
    client = BackendClient::create(io.get_executor(), o);
  }
};

TEST_F(QueryFixture, ReadFiltersAreEncodedAsTheRestInterfaceExpects) {
  auto q = client->from("gym_memberships");
  // The builder is changed in place, so the chain's result can be ignored and q inspected
  // afterwards. Spaces in the column list are removed. The repeated "active" is sent once, and
  // "a,b" is quoted so that its comma does not split it in two. The range is inclusive: 0 to 999
  // becomes offset 0 and limit 1000.
  q.select("id, gym_id, gyms ( id, name )")
      .eq("profile_id", "p 1&x=y")
      .in("status", std::vector<std::string>{"active", "pending", "active", "a,b"})
      .gte("created_at", "2024-01-01T00:00:00+00:00")
      .isNull("deleted_at")
      .order("created_at", false)
      .order("id", true, true)
      .range(0, 999);
  EXPECT_EQ(q.method(), "GET");
  // Parameters follow the order of the calls, with both order() calls merged into one parameter.
  // The plus sign of the time offset has to become %2B, since a bare plus can be read as a space.
  EXPECT_EQ(q.url(),
            "http://127.0.0.1:54321/rest/v1/gym_memberships?select=id%2Cgym_id%2Cgyms%28id%2Cname%29"
            "&profile_id=eq.p%201%26x%3Dy"
            "&status=in.%28active%2Cpending%2C%22a%2Cb%22%29"
            "&created_at=gte.2024-01-01T00%3A00%3A00%2B00%3A00"
            "&deleted_at=is.null"
            "&order=created_at.desc%2Cid.asc.nullsfirst"
            "&offset=0&limit=1000");
}

TEST_F(QueryFixture, WritesCarryTheirPreferences) {
  auto up = client->from("gym_finances");
  // The rows have different keys, so the columns parameter must list their union: amount, id and
  // note. Conflicts are resolved on id although no column was named.
  up.upsert(Json::array({{{"id", "a"}, {"amount", 1}}, {{"id", "b"}, {"note", "x"}}}));
  EXPECT_EQ(up.method(), "POST");
  EXPECT_EQ(up.url(),
            "http://127.0.0.1:54321/rest/v1/gym_finances?on_conflict=id&columns=%22amount%22%2C%22id%22%2C%22note%22");
  // ASSERT, because the next line indexes the list.
  ASSERT_EQ(up.headers().size(), 1u);
  EXPECT_EQ(up.headers()[0].second, "resolution=merge-duplicates");

  auto upd = client->from("profiles");
  // An explicit null is a value to write, not a field to skip. Calling select() after a write asks
  // for the changed rows back, which adds the return=representation preference.
  upd.update({{"phone", nullptr}}).eq("id", "u1").select();
  EXPECT_EQ(upd.method(), "PATCH");
  EXPECT_EQ(upd.url(), "http://127.0.0.1:54321/rest/v1/profiles?id=eq.u1&select=%2A");
  EXPECT_EQ(upd.headers().back().second, "return=representation");

  auto del = client->from("gym_classes");
  del.remove().eq("id", "c1");
  EXPECT_EQ(del.method(), "DELETE");
  // Without select() a delete asks for no rows and so carries no preference.
  EXPECT_TRUE(del.headers().empty());

  transport->setHandler([](const HttpRequest&) { return FakeTransport::json(201, ""); });
  Json r = runAwait(io, up.execute());
  // An empty body on a successful write becomes JSON null, not a parse error.
  EXPECT_TRUE(r.is_null());
  const auto& sent = transport->requests.back();
  EXPECT_EQ(Json::parse(sent.body), Json::array({{{"id", "a"}, {"amount", 1}}, {{"id", "b"}, {"note", "x"}}}));
  EXPECT_EQ(transport->header(0, "apikey"), "anon-key");
  // Nobody is signed in, so the anonymous key also serves as the bearer token.
  EXPECT_EQ(transport->header(0, "Authorization"), "Bearer anon-key");
  EXPECT_EQ(transport->header(0, "Content-Type"), "application/json");
}

TEST_F(QueryFixture, FailuresKeepTheDatabaseCodeAndMessage) {
  // One failed answer and the error fields expected from it.
  struct Case {
    int status;
    const char* body;
    const char* code;
    const char* message;
  };
  // The first three bodies are JSON and supply both code and message. The 502 body is plain text,
  // as a gateway might send, so the code is empty and the raw body becomes the message.
  const Case cases[] = {
      {409,
       R"({"code":"23505","message":"duplicate key value violates unique constraint \"x\"","details":"Key (id)=(1) already exists.","hint":null})",
       "23505", "duplicate key value violates unique constraint \"x\""},
      {403, R"({"code":"42501","message":"new row violates row-level security policy"})", "42501",
       "new row violates row-level security policy"},
      {400, R"({"code":"P0001","message":"dues_plan_paused"})", "P0001", "dues_plan_paused"},
      {502, "Bad Gateway", "", "Bad Gateway"},
  };
  for (const auto& c : cases) {
    // Captures the current case by reference; the call below finishes before the loop moves on.
    transport->setHandler([&](const HttpRequest&) { return FakeTransport::json(c.status, c.body); });
    try {
      runAwait(io, client->rpc("register_dues_payment", {{"p_id", "x"}}));
      ADD_FAILURE() << "no error for " << c.body;
    } catch (const BackendError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Postgrest);
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.status(), c.status);
    }
  }
  // The function name goes into the path and the arguments form the JSON body.
  EXPECT_EQ(transport->requests.back().url, "http://127.0.0.1:54321/rest/v1/rpc/register_dues_payment");
  EXPECT_EQ(Json::parse(transport->requests.back().body), Json({{"p_id", "x"}}));
}

TEST_F(QueryFixture, SingleRowReads) {
  // Two rows are more than maybeSingle() accepts, so it throws although the status is 200.
  transport->setHandler([](const HttpRequest&) { return FakeTransport::json(200, R"([{"id":"a"},{"id":"b"}])"); });
  try {
    runAwait(io, client->from("profiles").select().maybeSingle());
    ADD_FAILURE();
  } catch (const BackendError& e) {
    EXPECT_EQ(e.code(), "PGRST116");
  }
  transport->setHandler([](const HttpRequest&) { return FakeTransport::json(200, "[]"); });
  // No row is a normal outcome here: null, not an error.
  EXPECT_TRUE(runAwait(io, client->from("profiles").select().maybeSingle()).is_null());

  // Answers with one object only if the request asks for that media type. Otherwise the 500 makes
  // single() throw, so the test covers the header as well as the result.
  transport->setHandler([](const HttpRequest& r) {
    for (const auto& [k, v] : r.headers)
      if (k == "Accept" && v == "application/vnd.pgrst.object+json") return FakeTransport::json(200, R"({"id":"a"})");
    return FakeTransport::json(500, "{}");
  });
  EXPECT_EQ(runAwait(io, client->from("profiles").select().eq("id", "a").single()), Json({{"id", "a"}}));
}

// A long answer is parsed on the thread given and the caller goes on on its
// own loop with the same rows (or the same error) as a plain execute().
TEST_F(QueryFixture, LongAnswersAreParsedElsewhereAndHandedBackOnTheLoop) {
  boost::asio::thread_pool parser(1);
  std::string rows = "[";
  // Adds rows until the text reaches the threshold; the closing bracket then takes it just past.
  for (int i = 0; rows.size() < kParseElsewhereBytes; ++i)
    rows += std::string(i ? "," : "") + R"({"id":")" + std::to_string(i) +
            R"(","notes":"a line of text that fills the page"})";
  rows += "]";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool fails;
  };
  // Covers both sides of the size threshold and both kinds of failure. Cutting the last character
  // removes the closing bracket, so that body is invalid JSON under a 200 status, and the error
  // must still carry the 200.
  const Case cases[] = {
      {"long", 200, rows, false},
      {"short", 200, R"([{"id":"a"}])", false},
      {"long and cut off", 200, rows.substr(0, rows.size() - 1), true},
      {"refused", 403, R"({"code":"42501","message":"permission denied"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->setHandler([&](const HttpRequest&) { return FakeTransport::json(c.status, c.body); });
    std::thread::id resumedOn;
    auto read = [&]() -> boost::asio::awaitable<Json> {
      Json out = co_await client->from("gym_finances").select().execute(parser.get_executor());
      // Recorded right after the co_await, which shows where the caller continues once parsing is
      // done. A failed read throws before reaching this line.
      resumedOn = std::this_thread::get_id();
      co_return out;
    };
    if (c.fails) {
      try {
        runAwait(io, read());
        ADD_FAILURE() << "no error";
      } catch (const BackendError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Postgrest);
        EXPECT_EQ(e.status(), c.status);
      }
      continue;
    }
    // The plain execute() serves as the reference, so moving the parsing must not alter the rows.
    EXPECT_EQ(runAwait(io, read()), runAwait(io, client->from("gym_finances").select().execute()));
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
  }
}

TEST_F(QueryFixture, LongInListsAreReadInChunks) {
  std::vector<std::string> ids;
  // An id has 36 characters, about 39 with its encoded comma. All 200 in one URL would take some
  // 7800 characters, over the 6000 the handler allows; split in two they fit.
  for (int i = 0; i < 200; ++i) ids.push_back("00000000-0000-4000-8000-" + std::to_string(100000000000LL + i));
  std::vector<std::string> again(ids.begin(), ids.begin() + 100);
  ids.insert(ids.end(), again.begin(), again.end());  // repeated ids are asked once
  transport->setHandler([](const HttpRequest& r) {
    EXPECT_LT(r.url.size(), 6000u);
    return FakeTransport::json(200, R"([{"id":"x"}])");
  });
  auto base = client->from("routine_days");
  base.select("id");
  Json rows = runAwait(io, selectIn(base, "routine_id", ids));
  // 300 entries hold 200 distinct ids, read in two requests.
  EXPECT_EQ(transport->requests.size(), 2u);
  // Each request returns one row and the answers are joined. The two rows are equal, so results
  // are not deduplicated.
  EXPECT_EQ(rows.size(), 2u);
  // An empty list gives an empty array without asking the server, hence the unchanged request
  // count below.
  EXPECT_EQ(runAwait(io, selectIn(base, "routine_id", {})).size(), 0u);
  EXPECT_EQ(transport->requests.size(), 2u);
}

TEST_F(QueryFixture, StorageAndFunctions) {
  transport->setHandler([](const HttpRequest& r) {
    if (r.url.find("/functions/") != std::string::npos) return FakeTransport::json(200, R"({"delivery":"sent"})");
    return FakeTransport::json(200, R"({"Id":"i","Key":"avatars/u1/avatar.png"})");
  });
  // The leading and doubled slashes are dropped, both in the URL and in the path returned.
  Json up = runAwait(io, client->upload("avatars", "/u1//avatar.png", "PNG", "image/png"));
  EXPECT_EQ(up["path"], "u1/avatar.png");
  EXPECT_EQ(transport->requests[0].url, "http://127.0.0.1:54321/storage/v1/object/avatars/u1/avatar.png");
  EXPECT_EQ(transport->header(0, "x-upsert"), "true");
  EXPECT_EQ(transport->header(0, "content-type"), "image/png");
  // Built locally from bucket and path; nothing is awaited.
  EXPECT_EQ(client->publicUrl("avatars", "u1/avatar.png"),
            "http://127.0.0.1:54321/storage/v1/object/public/avatars/u1/avatar.png");

  Json fn = runAwait(io, client->invokeFunction("send-gym-invite", {{"inviteId", "i1"}, {"locale", "it"}}));
  EXPECT_EQ(fn["delivery"], "sent");

  transport->setHandler([](const HttpRequest&) {
    // The HTTP status is 400 but the body says 403; the error's code is taken from the body.
    return FakeTransport::json(
        400, R"({"statusCode":"403","error":"Unauthorized","message":"new row violates row-level security policy"})");
  });
  try {
    runAwait(io, client->removeObjects("avatars", {"u1/avatar.png"}));
    ADD_FAILURE();
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::StorageApi);
    EXPECT_EQ(e.code(), "403");
  }
  // Removal names its objects in the request body, as a list under "prefixes".
  EXPECT_EQ(Json::parse(transport->requests.back().body), Json({{"prefixes", {"u1/avatar.png"}}}));
}

}  // namespace
}  // namespace gym::backend
