// E-mail invitations: the link and mail language, the backend's refusal codes
// as GymInviteErrors (and the field they belong to), what counts as a sent mail,
// and the rows the list hides.
#include <gmock/gmock.h>

#include "backend/errors.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "rules/clock.hpp"
#include "stores/invite_store.hpp"
#include "support/run_await.hpp"

namespace gym::stores {
namespace {

namespace asio = boost::asio;
using gym::test::runAwait;

// The locale is the part of the language tag before "-" or "_", in lower case, when that is es, it
// or en, and "en" otherwise. Spanish is the one locale without a path prefix, and trailing slashes
// on the base are dropped. So "IT_it" gives "it" and /it/invite/tok, while "pt-BR" and the empty
// tag both end at /en/invite/tok.
TEST(InviteLinks, LocaleAndUrlFollowTheWebsiteLanguageRule) {
  struct Case {
    const char* language;
    const char* base;
    const char* locale;
    const char* url;
  } cases[] = {
      {"es", "https://site.example", "es", "https://site.example/invite/tok"},
      {"es-AR", "https://site.example/", "es", "https://site.example/invite/tok"},
      {"it", "https://site.example//", "it", "https://site.example/it/invite/tok"},
      {"en-GB", "https://site.example", "en", "https://site.example/en/invite/tok"},
      {"pt-BR", "https://site.example", "en", "https://site.example/en/invite/tok"},
      {"IT_it", "https://site.example", "it", "https://site.example/it/invite/tok"},
      {"", "https://site.example", "en", "https://site.example/en/invite/tok"},
  };
  for (const auto& c : cases) {
    // The locale is checked alone first, then fed to inviteUrl, so a wrong link with a right
    // locale points at the URL building.
    EXPECT_EQ(inviteLocale(c.language), c.locale) << c.language;
    EXPECT_EQ(inviteUrl("tok", inviteLocale(c.language), c.base), c.url) << c.language;
  }
  // The token is percent-encoded as one path segment: the space becomes %20, the slash %2F and the
  // question mark %3F. Left raw, the last two would add a segment and start a query string.
  EXPECT_EQ(inviteUrl("a b/c?", "it", "https://s.example"), "https://s.example/it/invite/a%20b%2Fc%3F");
}

// Recognition goes by the message text. Each refusal built here carries the same P0001 and status
// 400, yet known messages give an error and "duplicate key value" gives none.
TEST(InviteErrors, CodesBecomeGymInviteErrorsWithTheirTextsAndFields) {
  // The parameter is generic because make_exception_ptr copies by static type; a common base
  // parameter would slice the exception before it could be recognised.
  auto asError = [](auto e) { return toGymInviteError(std::make_exception_ptr(e)); };
  auto backendRefusal = [&](const std::string& message) {
    return asError(backend::BackendError(ErrorKind::Postgrest, message, "P0001", 400));
  };
  auto member = backendRefusal("ALREADY_GYM_MEMBER");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->name(), "GymInviteError");
  EXPECT_EQ(member->code(), "ALREADY_GYM_MEMBER");
  EXPECT_EQ(member->field(), "email");
  // White space around the message is ignored when the code is looked up.
  EXPECT_EQ(backendRefusal(" INVALID_EMAIL\n")->field(), "email");
  // A cooldown concerns no single input, so its field is the empty string rather than "email".
  EXPECT_EQ(backendRefusal("INVITE_SEND_COOLDOWN")->field(), "");
  EXPECT_FALSE(backendRefusal("duplicate key value"));
  EXPECT_FALSE(asError(std::runtime_error("boom")));
  // An error that is already a GymInviteError passes through with its code kept, so converting
  // twice does no harm.
  EXPECT_EQ(asError(gymInviteError("INVITE_NOT_FOUND"))->code(), "INVITE_NOT_FOUND");

  i18n::I18n en;
  EXPECT_EQ(i18n::toUserMessage(en, std::make_exception_ptr(*member)),
            "That address already belongs to a member of your gym.");
  EXPECT_EQ(i18n::toUserMessage(en, std::make_exception_ptr(gymInviteError("INVALID_INVITE_ROLE"))),
            "A gym can only invite admins, trainers, practitioners and members.");
  // An unknown code falls back to the generic text key, so the user still gets a message.
  EXPECT_EQ(i18n::gymInviteErrorKey("SOMETHING_ELSE"), "errors.generic");
}

// A backend that answers what the test sets and records the calls.
struct FakeInviteBackend {
  Json rows = Json::array();
  Json created;
  // A function rather than a value, so that a case can throw from the mail call as well as answer
  // it.
  std::function<Json()> mail = [] { return Json{{"delivery", "resend"}}; };
  // When set, every procedure call fails with this error, and created is not used.
  std::exception_ptr rpcError;
  // Calls in the order they were made, each with its name and arguments; a list request is
  // recorded as "list" with the gym id.
  std::vector<std::pair<std::string, Json>> calls;

  // The lambdas capture this and read the fields at call time. A test may therefore change the
  // answers after the store was built, but the fake has to outlive each store that uses its port.
  InviteBackend port() {
    InviteBackend b;
    b.listOpen = [this](std::string gymId) -> asio::awaitable<Json> {
      calls.emplace_back("list", gymId);
      co_return rows;
    };
    b.rpc = [this](std::string fn, Json args) -> asio::awaitable<Json> {
      // Recorded before the possible throw, so a refused call still counts in calls.
      calls.emplace_back(fn, args);
      if (rpcError) std::rethrow_exception(rpcError);
      co_return created;
    };
    b.invokeFunction = [this](std::string name, Json body) -> asio::awaitable<Json> {
      calls.emplace_back(name, body);
      co_return mail();
    };
    return b;
  }
};

class InviteStoreTest : public ::testing::Test {
 protected:
  // A row with the backend's snake_case columns. The default expiry lies exactly seven days after
  // the fixed clock, so an invitation is open unless a test passes another date.
  Json row(const std::string& id, const std::string& role, const std::string& expires = "2024-03-27T12:00:00+00:00") {
    return Json{{"id", id},
                {"gym_id", "g"},
                {"email", id + "@example.com"},
                {"role", role},
                {"token", "tok-" + id},
                {"expires_at", expires},
                {"created_at", "2024-03-20T10:00:00+00:00"}};
  }
  // Built on first use and then kept, so all calls within one test share the same store state. The
  // null argument stands where other tests pass a publishing callback.
  InviteStore& store() {
    if (!store_) store_ = std::make_unique<InviteStore>(i18n, clock, backend.port(), nullptr, "https://site.example");
    return *store_;
  }

  asio::io_context io;
  i18n::I18n i18n;
  rules::FixedClock clock{1710936000000, "UTC"};  // 2024-03-20T12:00:00Z
  FakeInviteBackend backend;
  // Declared last and so destroyed first, while the backend, clock and texts it was built with
  // still exist.
  std::unique_ptr<InviteStore> store_;
};

// Row b is dropped for its "owner" role, while c stays listed although expired. Its expiry equals
// the clock's noon to the second, which pins the comparison: an invitation is over at the instant
// itself, not just after it.
TEST_F(InviteStoreTest, TheListHidesOtherRolesAndMarksExpiredInvitations) {
  backend.rows = Json::array({row("a", "trainer"), row("b", "owner"), row("c", "client", "2024-03-20T12:00:00Z")});
  runAwait(io, store().loadInvites("g"));
  const Json invites = store().snapshot()["invites"];
  ASSERT_EQ(invites.size(), 2u);
  EXPECT_EQ(invites[0]["id"], "a");
  EXPECT_EQ(invites[0]["expired"], false);
  EXPECT_EQ(invites[0]["url"], "https://site.example/en/invite/tok-a");
  EXPECT_EQ(invites[1]["id"], "c");
  EXPECT_EQ(invites[1]["expired"], true);  // at the expiry instant
  // The published state as the page reads it: its keys and value types.
  Json published;
  InviteStore publishing(
      i18n, clock, backend.port(), [&](const Json& s) { published = s; }, "https://site.example");
  backend.rows = Json::array({row("a", "trainer")});
  runAwait(io, publishing.loadInvites("g"));
  // The token appears both raw and inside the link, and the expiry both as the backend's text and
  // as a date label in the English form.
  const Json want = Json::parse(R"(
{
  "error": null,
  "invites": [
    {"createdAt": "2024-03-20T10:00:00+00:00", "email": "a@example.com", "expired": false, "expiresAt": "2024-03-27T12:00:00+00:00", "expiresLabel": "3/27/2024", "gymId": "g", "id": "a", "role": "trainer", "token": "tok-a", "url": "https://site.example/en/invite/tok-a"}
  ],
  "loading": false,
  "roleApps": {"admin": "gym", "client": "coach", "practitioner": "gym", "trainer": "coach"}
})");
  EXPECT_EQ(published.dump(), want.dump());
}

TEST_F(InviteStoreTest, AFailedListLeavesAnEmptyListAndTheLoadFailedText) {
  backend.rows = Json::array({row("a", "trainer")});
  runAwait(io, store().loadInvites("g"));
  InviteBackend failing = backend.port();
  // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
  // it the lambda would be a plain function and would throw at the call instead of when awaited.
  failing.listOpen = [](std::string) -> asio::awaitable<Json> {
    throw backend::BackendError(ErrorKind::Network, "fetch failed: refused");
    co_return Json();
  };
  InviteStore broken(i18n, clock, failing);
  // The load itself does not throw; the failure shows up as the error text in the snapshot.
  runAwait(io, broken.loadInvites("g"));
  EXPECT_EQ(broken.snapshot()["invites"], Json::array());
  EXPECT_EQ(broken.snapshot()["error"], "We couldn't load your pending invitations.");
}

TEST_F(InviteStoreTest, CreatingSendsTheAddressTrimmedAndLowerCasedAndOnlyResendCountsAsSent) {
  backend.created = Json::array({row("n", "practitioner")});
  // Both the link and the locale in the mail request follow this language, hence the /it/ below.
  i18n.changeLanguage("it");
  struct Case {
    std::function<Json()> mail;
    const char* delivery;
  } cases[] = {
      {[] {
         return Json{{"delivery", "resend"}};
       },
       "sent"},
      {[] {
         return Json{{"delivery", "none"}};
       },
       "not-sent"},
      {[] { return Json("ok"); }, "not-sent"},
      {[]() -> Json { throw backend::BackendError(ErrorKind::FunctionsHttp, "non-2xx", {}, 500); }, "not-sent"},
      {[]() -> Json { throw backend::BackendError(ErrorKind::Network, "fetch failed"); }, "not-sent"},
  };
  // A failed or odd mail answer never makes createInvite throw: the invitation exists by then, and
  // the result still carries the link to pass on by hand. Only delivery "resend" becomes "sent";
  // "none", a bare string and both exceptions become "not-sent".
  for (const auto& c : cases) {
    backend.calls.clear();
    backend.mail = c.mail;
    const Json result = runAwait(io, store().createInvite("g", "  New.Person@Example.COM ", "practitioner"));
    EXPECT_EQ(result["delivery"], c.delivery);
    EXPECT_EQ(result["url"], "https://site.example/it/invite/tok-n");
    EXPECT_EQ(result["invite"]["email"], "n@example.com");
    ASSERT_EQ(backend.calls.size(), 3u);  // the procedure, the mail, the list
    EXPECT_EQ(backend.calls[0].second,
              (Json{{"p_gym_id", "g"}, {"p_email", "new.person@example.com"}, {"p_role", "practitioner"}}));
    EXPECT_EQ(backend.calls[1].first, "send-gym-invite");
    // The mail function gets the id and the locale but no address.
    EXPECT_EQ(backend.calls[1].second, (Json{{"inviteId", "n"}, {"locale", "it"}}));
  }
}

TEST_F(InviteStoreTest, RefusalsAndOddAnswersRejectAsGymInviteErrors) {
  // With error set the procedure throws it; with a null error it returns answer. An empty array
  // then means INVITE_NOT_FOUND, and a row with the role "owner" means INVALID_INVITE_ROLE.
  struct Case {
    std::exception_ptr error;
    Json answer;
    const char* code;
  } cases[] = {
      {std::make_exception_ptr(backend::BackendError(ErrorKind::Postgrest, "ALREADY_GYM_MEMBER", "P0001", 400)),
       nullptr, "ALREADY_GYM_MEMBER"},
      {std::make_exception_ptr(backend::BackendError(ErrorKind::Postgrest, "INVITE_SEND_COOLDOWN", "P0001", 400)),
       nullptr, "INVITE_SEND_COOLDOWN"},
      {nullptr, Json::array(), "INVITE_NOT_FOUND"},
      {nullptr, Json::array({Json{{"id", "x"}, {"role", "owner"}}}), "INVALID_INVITE_ROLE"},
  };
  for (const auto& c : cases) {
    backend.calls.clear();
    backend.rpcError = c.error;
    backend.created = c.answer;
    // Caught by hand instead of with EXPECT_THROW, because the kind and the code are checked too.
    try {
      runAwait(io, store().createInvite("g", "a@example.com", "trainer"));
      ADD_FAILURE() << c.code;
    } catch (const AppError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::GymInvite);
      EXPECT_EQ(e.code(), c.code);
    }
    EXPECT_EQ(backend.calls.size(), 1u) << "no mail without an invitation";
  }
  // A network failure is no refusal code, so it reaches the caller as the BackendError it was.
  backend.rpcError = std::make_exception_ptr(backend::BackendError(ErrorKind::Network, "fetch failed"));
  EXPECT_THROW(runAwait(io, store().cancelInvite("g", "x")), backend::BackendError);
}

}  // namespace
}  // namespace gym::stores
