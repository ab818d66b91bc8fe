// Session store: the owner guard's interplay with the stores at start,
// refused sessions, sign-in, registration, sign-out (with its confirmation),
// a lost session, and profile writes.
#include <sqlite3.h>

#include <fstream>
#include <set>
#include <sstream>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "unit/stores/accounts_support.hpp"

namespace gym::stores::test {
namespace {

// Picks the row by the user id in the URL and answers an empty array when neither id is there. The
// e-mail is built from the id, so it differs from the address typed at sign-in; the profile update
// test relies on that.
HttpResponse profileRows(const HttpRequest& r) {
  for (const auto& id : {kUserA, kUserB})
    if (r.url.find(id) != std::string::npos)
      return reply(200, Json::array({{{"id", id},
                                      {"email", id + "@example.test"},
                                      {"full_name", "Ana"},
                                      {"role", "trainer"},
                                      {"notification_prefs", {{"dues", true}}}}}));
  return reply(200, Json::array());
}

class AuthStoreTest : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    // The first match wins, so `extra` cannot override profile reads, logout, password sign-in or
    // sign-up. A PATCH of a profile does reach it, since the first branch takes GET alone.
    http->handler = [this](const HttpRequest& r) -> HttpResponse {
      if (r.url.find("/rest/v1/profiles") != std::string::npos && r.method == "GET") return profileRows(r);
      if (r.url.find("/auth/v1/logout") != std::string::npos) return reply(204, nullptr);
      if (r.url.find("grant_type=password") != std::string::npos) {
        auto body = Json::parse(r.body);
        if (body.value("password", "") != "right-password")
          return reply(400, {{"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}});
        return reply(200, sessionFor(body.value("email", "") == "b@example.test" ? kUserB : kUserA, body["email"]));
      }
      // Read when the request arrives, so a test can replace signupAnswer at any time before it
      // signs up.
      if (r.url.find("/auth/v1/signup") != std::string::npos) return signupAnswer;
      if (extra) return extra(r);
      return reply(404, {{"message", "not scripted"}});
    };
  }
  // Leaves one gym and one queued call under the given owner. The tables must exist already, so
  // tests call initializeDatabase first.
  void seedDataOf(const std::string& owner) {
    db::setLocalOwnerId(db(), owner);
    db().execute("INSERT INTO gyms (id, name, created_at, updated_at) VALUES ('g-b', 'B gym', 0, 0)");
    db().execute(
        "INSERT INTO sync_rpc_queue (id, fn, args, enqueued_at) VALUES ('q1', 'register_dues_payment', '{}', 0)");
  }
  HttpResponse signupAnswer = reply(200, sessionFor(kUserA, "a@example.test"));
  std::function<HttpResponse(const HttpRequest&)> extra;
};

// The data belongs to B and the session to A, so the owner guard has to empty both tables and
// record A as owner before the store accepts the session.
TEST_F(AuthStoreTest, StoredSessionOfAnotherUserWipesTheDataAndResetsEveryStoreBeforeAccepting) {
  ASSERT_TRUE(bootstrap->initializeDatabase());
  seedDataOf(kUserB);
  storeSession(kUserA);
  auto gym = makeGym();
  auto auth = makeAuth();

  runAwait(io, auth->initialize());

  EXPECT_EQ(count("gyms"), 0);
  EXPECT_EQ(count("sync_rpc_queue"), 0);
  EXPECT_EQ(db::getLocalOwnerId(db()), kUserA);
  // Every domain store, in order; the inbox is not one of them.
  std::vector<std::string> domain(resets.begin(), resets.begin() + std::min(resets.size(), kDomainResetOrder.size()));
  // makeGym registers gymStore after all the others, yet it is expected at its own place, so the
  // order must come from the registry and not from registration. Capping the slice at
  // resets.size() makes a short list fail this comparison instead of reading past its end.
  EXPECT_EQ(domain, kDomainResetOrder);
  EXPECT_EQ(std::count(resets.begin(), resets.end(), kInboxStore), 0);
  EXPECT_TRUE(auth->isAuthenticated());
  EXPECT_FALSE(auth->isLoading());
  EXPECT_EQ(auth->user()["id"], kUserA);
  ASSERT_TRUE(auth->profile().has_value());
  EXPECT_EQ(auth->profile()->fullName, "Ana");
  EXPECT_EQ(sync->initialized, 1);
  // The published profile: every key the page reads, the preferences as an object.
  const Json profile = auth->snapshot()["profile"];
  std::set<std::string> keys;
  for (const auto& [key, value] : profile.items()) keys.insert(key);
  // Comparing the whole set catches an extra key as well as a missing one.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "email", "fullName", "role", "avatarUrl", "phone", "language",
                                         "notificationPrefs", "createdAt", "updatedAt"}));
  EXPECT_EQ(profile["id"], kUserA);
  EXPECT_EQ(profile["notificationPrefs"], Json({{"dues", true}}));
  // The scripted row has no avatar column; the key is still published, as null, so the page need
  // not test for its presence.
  EXPECT_TRUE(profile["avatarUrl"].is_null());
}

// Same set-up as the previous test except that session and data belong to the same user, which
// must leave the gym and the stores alone.
TEST_F(AuthStoreTest, StoredSessionOfTheOwnerKeepsTheDataAndResetsNothing) {
  ASSERT_TRUE(bootstrap->initializeDatabase());
  seedDataOf(kUserA);
  storeSession(kUserA);
  auto auth = makeAuth();
  runAwait(io, auth->initialize());
  EXPECT_EQ(count("gyms"), 1);
  EXPECT_TRUE(resets.empty());
  EXPECT_TRUE(auth->isAuthenticated());
}

TEST_F(AuthStoreTest, FailedOwnerCheckRefusesTheSessionAndAPasswordSignInRejectsWithTheSameMessage) {
  storeSession(kUserA);
  auto auth = makeAuth([](std::string, bool) -> asio::awaitable<db::LocalOwnerOutcome> {
    throw db::LocalDataNotReadyError(std::make_exception_ptr(std::runtime_error("disk I/O error")));
    // Never reached, but it makes the lambda a coroutine, so the exception comes out when the
    // result is awaited, as it would from the real guard, and not at the call.
    co_return db::LocalOwnerOutcome::Kept;
  });

  // initialize does not throw here: a refused stored session is reported through sessionError,
  // while the sign-in below rejects its caller.
  runAwait(io, auth->initialize());
  settle();
  EXPECT_FALSE(auth->isAuthenticated());
  EXPECT_TRUE(auth->user().is_null());
  ASSERT_TRUE(auth->sessionError().has_value());
  EXPECT_FALSE(auth->sessionError()->empty());
  EXPECT_FALSE(client->auth().currentSession().has_value()) << "the backend session is signed out";
  EXPECT_EQ(http->count("POST", "/auth/v1/logout?scope=local"), 1u) << "on this device only";
  EXPECT_EQ(sync->initialized, 0);

  // Copied before the second attempt, because that attempt may set sessionError anew.
  const std::string refusal = *auth->sessionError();
  try {
    runAwait(io, auth->signIn("a@example.test", "right-password"));
    FAIL() << "sign-in should reject";
  } catch (const AppError& e) {
    EXPECT_EQ(std::string(e.what()), refusal);
  }
}

// A local database that cannot be used because its file is damaged.
class DamagedDatabaseTest : public AuthStoreTest {
 protected:
  std::filesystem::path file() const { return provider->file(); }

  std::string bytesOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // A database of user A with a gym and a queued call, built and closed
  // before the test's own connection opens; then `damage` spoils the file.
  void seedClosedDatabase(
      const std::function<void(std::fstream& file, std::int64_t pageSize, std::int64_t metaPage)>& damage) {
    // Both numbers are read from the seeded database and handed to `damage`, which needs them to
    // find a page by its byte offset.
    std::int64_t pageSize = 0, metaPage = 0;
    {
      // The inner block ends the seeding connection before the file is edited; an open one could
      // still write to the file or hold it.
      auto plugin = std::make_shared<db::SqlPlugin>(dir.path());
      plugin->addMigrations(db::kLocalDatabaseUrl, db::desktopMigrations());
      auto seeding = std::make_shared<db::DatabaseProvider>(plugin);
      ASSERT_TRUE(db::Bootstrap(seeding).initializeDatabase());
      auto& d = seeding->getDatabase();
      db::setLocalOwnerId(d, kUserA);
      d.execute("INSERT INTO gyms (id, name, created_at, updated_at, pending_sync) VALUES ('g-a', 'A gym', 0, 0, 1)");
      d.execute(
          "INSERT INTO sync_rpc_queue (id, fn, args, enqueued_at) VALUES ('q1', 'register_dues_payment', '{}', 0)");
      pageSize = d.select("PRAGMA page_size")[0]["page_size"].get<std::int64_t>();
      metaPage =
          d.select("SELECT rootpage FROM sqlite_master WHERE name = 'local_meta'")[0]["rootpage"].get<std::int64_t>();
      // Moves what is still in the write-ahead log into the main file and empties the log.
      // Otherwise an intact copy of the page in the log could hide the damage.
      d.select("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    // Opening for both reading and writing keeps the contents; opening for writing alone would
    // truncate the file.
    std::fstream f(file(), std::ios::in | std::ios::out | std::ios::binary);
    damage(f, pageSize, metaPage);
  }

  // A restored session of user A over the damaged file: refused on this
  // device only, with a message naming the damaged file; the log says what
  // integrity_check found; the file stays where it was.
  void expectRefusedForDamage(const std::string& integrityFinding) {
    // The logger writes into this local stream, so the previous default logger is put back below
    // before the stream goes out of scope.
    std::ostringstream log;
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log)));
    storeSession(kUserA);
    auto auth = makeAuth();
    runAwait(io, auth->initialize());
    settle();
    spdlog::set_default_logger(previous);

    EXPECT_FALSE(auth->isAuthenticated());
    ASSERT_TRUE(auth->sessionError().has_value());
    // The text must equal the translated message with the path filled in; the next check makes
    // sure the path really appears, which equality alone would not show if the translation dropped
    // it.
    EXPECT_EQ(*auth->sessionError(), i18n.t("errors.localDatabaseDamaged", {{"file", file().string()}}));
    EXPECT_NE(auth->sessionError()->find(file().string()), std::string::npos);
    EXPECT_EQ(http->count("POST", "/auth/v1/logout?scope=local"), 1u) << "only this device signs out";
    EXPECT_EQ(http->count("POST", "scope=global"), 0u);
    EXPECT_EQ(sync->initialized, 0);
    const std::string text = log.str();
    EXPECT_NE(text.find("the local database " + file().string() + " is damaged"), std::string::npos) << text;
    EXPECT_NE(text.find(integrityFinding), std::string::npos) << text;
    // Together with the log text this shows that the damaged file was reported and not moved
    // aside.
    EXPECT_TRUE(std::filesystem::exists(file()));

    // A password sign-in in this state is refused with the same words, which
    // the page shows as they are, however long.
    try {
      runAwait(io, auth->signIn("a@example.test", "right-password"));
      ADD_FAILURE() << "sign-in should reject";
    } catch (const AppError& e) {
      EXPECT_EQ(std::string(e.what()), *auth->sessionError());
      EXPECT_EQ(i18n::toUserMessage(i18n, e), *auth->sessionError());
    }
  }
};

TEST_F(DamagedDatabaseTest, FileThatIsNotADatabaseIsNamedAndKept) {
  {
    std::ofstream out(file(), std::ios::binary);
    // An SQLite file begins with a fixed header text. These 8192 bytes lack it, so SQLite rejects
    // the file as no database at all, a different finding from the damaged table in the next test.
    out << std::string(8192, 'x');
  }
  // Taken before the store starts, so that even a rewrite of the same size would show.
  const std::string before = bytesOf(file());
  expectRefusedForDamage("file is not a database");
  EXPECT_EQ(bytesOf(file()), before) << "the file is neither replaced nor changed";
}

TEST_F(DamagedDatabaseTest, DamagedTableRefusesWithoutWipingTheRest) {
  seedClosedDatabase([](std::fstream& f, std::int64_t pageSize, std::int64_t metaPage) {
    // The page type of local_meta's root page becomes one SQLite does not know.
    f.seekp((metaPage - 1) * pageSize);
    // Pages are numbered from 1, hence the minus one: with 4096-byte pages, page 5 starts at byte
    // 16384. The first byte of a table's root page is its type, so this one byte makes local_meta
    // unreadable and leaves the other tables' pages as they were.
    f.put('\x7f');
  });
  expectRefusedForDamage("integrity_check: database disk image is malformed");
  // The owner check did not wipe: the gym and the queued call are still there.
  sqlite3* raw = nullptr;
  // Opened directly and read-only, past the provider, so the check neither depends on local_meta
  // nor changes the file.
  ASSERT_EQ(sqlite3_open_v2(file().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  for (const char* table : {"gyms", "sync_rpc_queue"}) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, (std::string("SELECT COUNT(*) FROM ") + table).c_str(), -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1) << table;
    // Each statement is finalized before the connection closes, since sqlite3_close refuses to
    // close while one is open.
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
}

TEST_F(AuthStoreTest, StartingOfflineKeepsTheSessionWithoutAProfileAndStillListens) {
  ASSERT_TRUE(bootstrap->initializeDatabase());
  seedDataOf(kUserA);
  storeSession(kUserA);
  // Replaces the whole handler, so sign-out requests fail as well as profile reads.
  http->handler = [](const HttpRequest& r) -> HttpResponse {
    throw backend::networkError("connect: Connection refused");
  };
  auto auth = makeAuth();
  // The owner check works on the local database alone, so the session is accepted before the
  // profile read fails. The error reaches the caller, but the store stays signed in and is no
  // longer loading.
  EXPECT_THROW(runAwait(io, auth->initialize()), AppError);
  EXPECT_TRUE(auth->isAuthenticated());
  EXPECT_FALSE(auth->profile().has_value());
  EXPECT_FALSE(auth->isLoading());

  // Sign out offline: the flush ends at once, the local data is wiped, and a
  // password sign-in works again once the backend answers.
  sync->unsynced = 0;
  // With nothing unsynced, false is enough and no confirmation comes back. The backend still
  // cannot be reached, yet the sign-out finishes and wipes the local rows.
  auto answer = runAwait(io, auth->signOut(false));
  EXPECT_TRUE(answer["signedOut"].get<bool>());
  EXPECT_EQ(count("gyms"), 0);
  EXPECT_EQ(count("sync_rpc_queue"), 0);
  EXPECT_FALSE(auth->isAuthenticated());
}

TEST_F(AuthStoreTest, PasswordSignInAcceptsThroughTheSessionEventAndJoinsTheFirstCycle) {
  auto auth = makeAuth();
  runAwait(io, auth->initialize());
  EXPECT_FALSE(auth->isAuthenticated());

  // A wrong password must leave the store signed out and able to take the correct one afterwards.
  EXPECT_THROW(runAwait(io, auth->signIn("a@example.test", "wrong")), AppError);
  EXPECT_FALSE(auth->isAuthenticated());

  runAwait(io, auth->signIn(" a@example.test", "right-password"));
  settle();
  std::string sent;
  // The last match wins, so the check sees the second attempt, the one with the leading space, and
  // not the rejected first.
  for (const auto& r : http->requests)
    if (r.url.find("grant_type=password") != std::string::npos) sent = Json::parse(r.body)["email"];
  EXPECT_EQ(sent, " a@example.test") << "the e-mail is sent as typed";
  EXPECT_TRUE(auth->isAuthenticated());
  EXPECT_EQ(auth->user()["id"], kUserA);
  // The first cycle is the one accepting the session started: sign-in joins
  // it rather than asking for a second one after it.
  EXPECT_EQ(sync->flushes, 1);
  EXPECT_EQ(sync->syncs, 0);
  // The database had no owner before; accepting the session claims it for user A.
  EXPECT_EQ(db::getLocalOwnerId(db()), kUserA);
  ASSERT_TRUE(auth->profile().has_value());
}

TEST_F(AuthStoreTest, SignUpWaitingForEmailConfirmationPreparesNothing) {
  auto auth = makeAuth();
  runAwait(io, auth->initialize());
  signupAnswer = reply(200, {{"id", kUserA}, {"email", "a@example.test"}});  // a user, no session
  runAwait(io, auth->signUp("a@example.test", "long-enough", "trainer", "Ana"));
  settle();
  EXPECT_FALSE(auth->isAuthenticated());
  // Without a session there is nobody to accept, so the engine stays idle and the local data gets
  // no owner.
  EXPECT_EQ(sync->initialized, 0);
  EXPECT_FALSE(db::getLocalOwnerId(db()).has_value());

  // The scripted backend would still answer 200, so the rejection of the role "owner" comes from
  // the store itself.
  EXPECT_THROW(runAwait(io, auth->signUp("a@example.test", "long-enough", "owner", "Ana")), AppError);
}

class SignOutTest : public AuthStoreTest {
 protected:
  // The gym store is made first so that its reset is registered before the auth store runs. The
  // row is inserted after sign-in, so it stands for work done by the signed-in user, and the
  // earlier resets are cleared so that a test sees just its own.
  std::shared_ptr<AuthStore> signedIn() {
    gym = makeGym();
    auto auth = makeAuth();
    runAwait(io, auth->initialize());
    runAwait(io, auth->signIn("a@example.test", "right-password"));
    settle();
    db().execute("INSERT INTO gyms (id, name, created_at, updated_at, pending_sync) VALUES ('g1', 'Mine', 0, 0, 1)");
    resets.clear();
    sync->flushes = 0;  // sign-in joined its first cycle; only the sign-out's flush counts below
    return auth;
  }
  // Held here because the registry has only a weak pointer; a local in signedIn would be gone
  // before the sign-out resets it.
  std::shared_ptr<GymStore> gym;
};

TEST_F(SignOutTest, AsksFirstWhileChangesWaitOrCannotBeCounted) {
  auto auth = signedIn();
  // An empty optional means the count could not be taken. It has to hold back the sign-out just as
  // 3 does, and the answer then carries null as its count. Both rounds use one store, so the first
  // refusal must leave it fully signed in.
  for (std::optional<std::int64_t> waiting : {std::optional<std::int64_t>(3), std::optional<std::int64_t>()}) {
    sync->unsynced = waiting;
    auto answer = runAwait(io, auth->signOut(false));
    EXPECT_FALSE(answer["signedOut"].get<bool>());
    EXPECT_EQ(answer["count"], waiting ? Json(*waiting) : Json(nullptr));
    EXPECT_TRUE(auth->isAuthenticated());
    EXPECT_EQ(count("gyms"), 1) << "nothing is wiped before the user confirms";
    EXPECT_EQ(sync->flushes, 0);
  }
}

TEST_F(SignOutTest, ConfirmedSignOutEndsAHangingFlushStopsResetsAndWipes) {
  auto auth = signedIn();
  sync->unsynced = 2;
  // The flush never ends by itself, so the 50 ms limit given in makeAuth is what lets the sign-out
  // go on.
  sync->flushHangs = true;
  auto answer = runAwait(io, auth->signOut(true));
  EXPECT_TRUE(answer["signedOut"].get<bool>());
  EXPECT_EQ(sync->flushes, 1);
  EXPECT_EQ(sync->drained, 1);
  EXPECT_EQ(sync->failuresCleared, 1);
  EXPECT_EQ(http->count("POST", "/auth/v1/logout"), 1u);
  EXPECT_EQ(resets.size(), kDomainResetOrder.size() + 1);  // every domain store, then the inbox
  EXPECT_EQ(resets.back(), kInboxStore);
  EXPECT_EQ(inboxWipes, 1);
  EXPECT_EQ(count("gyms"), 0);
  // With the owner cleared as well, the next user to sign in finds no foreign data to wipe.
  EXPECT_FALSE(db::getLocalOwnerId(db()).has_value());
  EXPECT_FALSE(auth->isAuthenticated());
  EXPECT_FALSE(auth->signingOut());
  // The sign-out's own "signed out" event is not a lost session.
  EXPECT_EQ(sync->stopped, 0);
}

TEST_F(SignOutTest, LostSessionStopsTheEngineAndResetsOnlyTheInboxAndServices) {
  auto auth = signedIn();
  // Signs out on the client, past the store, so the store learns of it from the session event
  // alone; settle gives that event time to be handled.
  runAwait(io, client->auth().signOut("local"));
  settle();
  EXPECT_EQ(sync->stopped, 1);
  EXPECT_EQ(resets, (std::vector<std::string>{kInboxStore, kServicesStore}));
  // The row with its unsynced change survives, unlike after a confirmed sign-out, so the user can
  // sign in again and still have it.
  EXPECT_EQ(count("gyms"), 1);
  EXPECT_FALSE(auth->isAuthenticated());
}

TEST_F(SignOutTest, ProfileUpdateSendsOnlyWhatChangedAndRefusesOtherColumns) {
  auto auth = signedIn();
  extra = [](const HttpRequest& r) -> HttpResponse {
    if (r.method == "PATCH") return reply(204, nullptr);
    if (r.url.find("/rpc/merge_notification_prefs") != std::string::npos) return reply(200, nullptr);
    if (r.url.find("/auth/v1/user") != std::string::npos) return reply(200, {{"id", kUserA}});
    return reply(404, {{"message", "not scripted"}});
  };
  // This is the address profileRows serves, not the one used to sign in. Being equal to the loaded
  // profile, it counts as unchanged and no PUT is sent.
  const std::string email = kUserA + "@example.test";
  // Signing in has already read the profile, so the check below compares with this number: one
  // more read after the update.
  auto profileReads = http->count("GET", "/rest/v1/profiles");
  runAwait(io,
           auth->updateProfile({{"email", email}, {"full_name", "Ana B"}, {"notification_prefs", {{"dues", true}}}}));
  EXPECT_EQ(http->count("PUT", "/auth/v1/user"), 0u);
  EXPECT_EQ(http->count("POST", "merge_notification_prefs"), 0u);
  EXPECT_EQ(http->count("PATCH", "/rest/v1/profiles"), 1u);
  EXPECT_EQ(http->count("GET", "/rest/v1/profiles"), profileReads + 1);

  runAwait(io, auth->updateProfile({{"notification_prefs", {{"dues", true}, {"classes", false}}}}));
  ASSERT_EQ(http->count("POST", "merge_notification_prefs"), 1u);
  // The last request is the profile read that follows the update, so the merge call is the one
  // before it. Its patch holds classes alone, because dues was already true.
  EXPECT_EQ(Json::parse(http->requests[http->requests.size() - 2].body), (Json{{"p_patch", {{"classes", false}}}}));

  EXPECT_THROW(runAwait(io, auth->updateProfile({{"role", "owner"}})), AppError);
  // Still 1 from the first update: the refused column sent no PATCH.
  EXPECT_EQ(http->count("PATCH", "/rest/v1/profiles"), 1u);
}

TEST(ResetPasswordEmail, TrimsLowerCasesAndRefusesWhatIsNotAnAddress) {
  EXPECT_EQ(resetPasswordEmail("  Ana@Example.COM "), "ana@example.com");
  // Trimming and lower-casing go beyond ASCII: a no-break space and an em space are removed from
  // the ends, and "Á" becomes "á".
  EXPECT_EQ(resetPasswordEmail("\u00a0ÁNGELA@Example.com\u2003"), "ángela@example.com");
  // These cover nothing typed, spaces alone, a domain without a dot, a missing "@" and an "@" with
  // nothing around it.
  for (const char* bad : {"", "   ", "ana@example", "ana example.com", "@"})
    EXPECT_FALSE(resetPasswordEmail(bad)) << bad;
}

TEST(CheckAuthForm, NamesTheFieldAndTheMessageOfEachMissingOrWrongValue) {
  struct Case {
    const char* mode;
    const char* fullName;
    const char* email;
    const char* password;
    // Null stands for no error; otherwise the value is the key of the message to show.
    Json fullNameError, emailError, passwordError;
  };
  const Json ok = nullptr;
  // Eight characters is the shortest password accepted at sign-up: seven "ñ" take 14 bytes and
  // still fail, eight pass. A name or e-mail of spaces alone counts as missing, and a missing
  // value gets its own message instead of the one for a wrong value.
  const std::vector<Case> cases{
      {"signUp", "Rita", "rita@example.com", "12345678", ok, ok, ok},
      {"signUp", "  ", " ", "", "auth.fullNameRequired", "auth.emailRequired", "auth.passwordRequired"},
      {"signUp", "Rita", "rita@example", "1234567", ok, "auth.emailInvalid", "auth.passwordTooShort"},
      // Length as the field counts it: "ñ" is one character, not two bytes.
      {"signUp", "Rita", "rita@example.com", "ñññññññ", ok, ok, "auth.passwordTooShort"},
      {"signUp", "Rita", "rita@example.com", "ññññññññ", ok, ok, ok},
      // Signing in asks for no name and takes a short password as the account has it.
      {"signIn", "", "rita@example.com", "short", ok, ok, ok},
      {"signIn", "", "", "", ok, "auth.emailRequired", "auth.passwordRequired"},
  };
  for (const auto& c : cases) {
    const Json r = checkAuthForm(c.mode, c.fullName, c.email, c.password);
    const std::string at = std::string(c.mode) + " " + c.email + " " + c.password;
    EXPECT_EQ(r["fullNameError"], c.fullNameError) << at;
    EXPECT_EQ(r["emailError"], c.emailError) << at;
    EXPECT_EQ(r["passwordError"], c.passwordError) << at;
    // The form is valid exactly when all three errors are null, so the expected value is derived
    // from them and not listed in each case.
    EXPECT_EQ(r["valid"], c.fullNameError.is_null() && c.emailError.is_null() && c.passwordError.is_null()) << at;
  }
}

}  // namespace
}  // namespace gym::stores::test
