// Active-gym store: the choice of gym (local first, then the backend), stale
// loads, invitation acceptance, gym creation and its retry, and the setters.
#include <set>

#include "unit/stores/accounts_support.hpp"

namespace gym::stores::test {
namespace {

// The handlers below look for ids as substrings of the request URL, so the two must not contain
// each other.
const std::string kGymOld = "11111111-0000-4000-8000-000000000001";
const std::string kGymOwned = "22222222-0000-4000-8000-000000000002";

// Leaves out the optional columns, such as description and the payments flag, so the store has to
// supply null or false for them itself.
Json backendGym(const std::string& id, const std::string& name) {
  return {{"id", id},
          {"name", name},
          {"slug", "s-" + name},
          {"currency", "EUR"},
          {"timezone", "Europe/Rome"},
          {"created_at", "2024-01-01T00:00:00Z"},
          {"updated_at", "2024-01-01T00:00:00Z"}};
}
// One time serves for joined, created and updated. The id is made from gym and role, so it stays
// distinct as long as a reply doesn't repeat that pair.
Json backendMembership(const std::string& gym, const std::string& profile, const std::string& role,
                       const std::string& joined) {
  return {{"id", "m-" + gym + role}, {"gym_id", gym},       {"profile_id", profile}, {"role", role},
          {"status", "active"},      {"joined_at", joined}, {"created_at", joined},  {"updated_at", joined}};
}

class GymStoreTest : public AccountsTest {
 protected:
  // The database is initialised before the store is made and before the helpers insert their rows.
  // The stores made here start without a gym; a test has to call loadMyGym() or createGym() first.
  void SetUp() override {
    AccountsTest::SetUp();
    ASSERT_TRUE(bootstrap->initializeDatabase());
    store = makeGym();
  }
  // Both timestamps are 0, which the published gym shows as 1970-01-01T00:00:00.000Z.
  void localGym(const std::string& id, const std::string& name, const std::string& currency = "USD") {
    db().execute("INSERT INTO gyms (id, name, currency, created_at, updated_at) VALUES (?, ?, ?, 0, 0)",
                 {id, name, currency});
  }
  // The id joins gym, role and profile, so a test can give one person several memberships without
  // clashing ids.
  void localMembership(const std::string& gym, const std::string& profile, const std::string& role, int joined,
                       const std::string& status = "active") {
    db().execute(
        "INSERT INTO gym_memberships (id, gym_id, profile_id, role, status, joined_at, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, 0, 0)",
        {gym + role + profile, gym, profile, role, status, joined});
  }
  std::shared_ptr<GymStore> store;
};

TEST_F(GymStoreTest, LocalChoicePrefersTheOwnedGymThenTheEarlierJoin) {
  struct Case {
    const char* name;
    std::vector<std::tuple<std::string, std::string, int>> memberships;  // gym, role, joined
    std::string expected;
  };
  // An owner who joined at 200 beats an admin who joined at 100, so role comes before age. Between
  // two admins 100 beats 300, although the later one is inserted first. In the last row the
  // trainer joined at 100 but loses to the practitioner at 900, so the trainer role is left out
  // rather than ranked lower by date.
  const std::vector<Case> cases{
      {"owner beats an older admin membership", {{kGymOld, "admin", 100}, {kGymOwned, "owner", 200}}, kGymOwned},
      {"two admin memberships: the one joined first", {{kGymOwned, "admin", 300}, {kGymOld, "admin", 100}}, kGymOld},
      {"a trainer membership does not count", {{kGymOld, "trainer", 100}, {kGymOwned, "practitioner", 900}}, kGymOwned},
  };
  for (const auto& c : cases) {
    // Store and database are shared by all rows of the table, so both tables are emptied and the
    // same two gyms put back; only the memberships differ from case to case.
    db().execute("DELETE FROM gyms");
    db().execute("DELETE FROM gym_memberships");
    localGym(kGymOld, "Old");
    localGym(kGymOwned, "Owned");
    for (const auto& [gym, role, joined] : c.memberships) localMembership(gym, kUserA, role, joined);
    runAwait(io, store->loadMyGym(kUserA));
    ASSERT_TRUE(store->gym().has_value()) << c.name;
    EXPECT_EQ(store->gym()->id, c.expected) << c.name;
    EXPECT_EQ(store->membership()->gymId, c.expected) << c.name;
    // Choosing a gym also narrows sync to it. The last recorded scope must hold that gym alone, or
    // a cycle would go on working for the previous choice.
    EXPECT_EQ(sync->scopes.back(), std::vector<std::string>{c.expected}) << c.name;
  }
  EXPECT_EQ(http->requests.size(), 0u) << "the mirror answered every time";
  // Read after the loop, so it reflects the last case, where the practitioner membership won.
  EXPECT_EQ(store->snapshot()["roleRules"]["role"], "practitioner");
}

TEST_F(GymStoreTest, BackendDecidesWhenTheMirrorHasNoGymAndOfflineFallsBackToGymCreation) {
  // The older admin membership comes first in the reply, so picking the owned gym shows that the
  // same ranking applies to backend rows and that their order is not simply taken over.
  // Memberships are answered as an array, the gym as a single object.
  http->handler = [](const HttpRequest& r) -> HttpResponse {
    if (r.url.find("/rest/v1/gym_memberships") != std::string::npos)
      return reply(200, Json::array({backendMembership(kGymOld, kUserA, "admin", "2023-01-01T00:00:00Z"),
                                     backendMembership(kGymOwned, kUserA, "owner", "2024-01-01T00:00:00Z")}));
    if (r.url.find("/rest/v1/gyms") != std::string::npos) return reply(200, backendGym(kGymOwned, "Owned"));
    return reply(404, Json::object());
  };
  runAwait(io, store->loadMyGym(kUserA));
  EXPECT_EQ(store->gym()->id, kGymOwned);
  EXPECT_EQ(store->membership()->role, "owner");

  // From here each request throws. The new store and kUserB, who has no local rows, leave nothing
  // to fall back on.
  http->handler = [](const HttpRequest&) -> HttpResponse { throw backend::networkError("offline"); };
  auto other = makeGym();
  // The load both throws and counts as finished. With loaded() true and neither gym nor
  // invitation, the user can go on to create a gym instead of waiting for a load that has already
  // ended; error() keeps the cause.
  EXPECT_THROW(runAwait(io, other->loadMyGym(kUserB)), AppError);
  EXPECT_TRUE(other->loaded());
  EXPECT_FALSE(other->gym().has_value());
  EXPECT_TRUE(other->pendingInvite().is_null());
  EXPECT_TRUE(other->error().has_value());
}

// The page reads the gym and the membership by these keys and value types,
// whichever source the gym came from.
TEST_F(GymStoreTest, PublishedGymAndMembershipKeepTheirKeysAndTypesFromTheMirrorAndFromTheBackend) {
  enum Type { Text, TextOrNull, Flag };
  const std::map<std::string, Type> gymKeys{{"id", Text},
                                            {"name", Text},
                                            {"slug", TextOrNull},
                                            {"description", TextOrNull},
                                            {"logoUrl", TextOrNull},
                                            {"address", TextOrNull},
                                            {"city", TextOrNull},
                                            {"country", TextOrNull},
                                            {"phone", TextOrNull},
                                            {"email", TextOrNull},
                                            {"currency", Text},
                                            {"timezone", Text},
                                            {"isPublic", Flag},
                                            {"practitionersCanCollectPayments", Flag},
                                            {"createdAt", Text},
                                            {"updatedAt", Text}};
  const std::map<std::string, Type> membershipKeys{
      {"id", Text},       {"gymId", Text},           {"profileId", Text}, {"role", Text},     {"status", Text},
      {"joinedAt", Text}, {"expiresAt", TextOrNull}, {"createdAt", Text}, {"updatedAt", Text}};
  // Compares the key sets first, so an extra key fails as well as a missing one, and then the type
  // of each value. The ASSERT leaves only this lambda, not the test, so the checks after a failed
  // call still run.
  auto check = [](const Json& object, const std::map<std::string, Type>& keys, const std::string& what) {
    ASSERT_TRUE(object.is_object()) << what;
    std::set<std::string> seen;
    for (const auto& [key, value] : object.items()) seen.insert(key);
    std::set<std::string> want;
    for (const auto& [key, type] : keys) want.insert(key);
    EXPECT_EQ(seen, want) << what;
    for (const auto& [key, type] : keys) {
      const Json& v = object.value(key, Json());
      const bool ok = type == Flag ? v.is_boolean() : type == Text ? v.is_string() : v.is_string() || v.is_null();
      EXPECT_TRUE(ok) << what << "." << key << " = " << v.dump();
    }
  };

  localGym(kGymOld, "Local");
  localMembership(kGymOld, kUserA, "owner", 100);
  runAwait(io, store->loadMyGym(kUserA));
  Json state = store->snapshot();
  check(state["gym"], gymKeys, "mirror gym");
  check(state["membership"], membershipKeys, "mirror membership");
  EXPECT_EQ(state["gym"]["createdAt"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(state["activeGymId"], kGymOld);

  http->handler = [](const HttpRequest& r) -> HttpResponse {
    if (r.url.find("/rest/v1/gym_memberships") != std::string::npos)
      return reply(200, Json::array({backendMembership(kGymOwned, kUserB, "owner", "2024-01-01T10:00:00.5+02:00")}));
    if (r.url.find("/rest/v1/gyms") != std::string::npos) return reply(200, backendGym(kGymOwned, "Owned"));
    return reply(404, Json::object());
  };
  // The mirror still holds kUserA's gym, but kUserB has no membership there, so this load has to
  // go to the backend.
  runAwait(io, store->loadMyGym(kUserB));
  state = store->snapshot();
  check(state["gym"], gymKeys, "backend gym");
  check(state["membership"], membershipKeys, "backend membership");
  // The backend sent 10:00:00.5 at +02:00. The published form is UTC with three decimals: two
  // hours less and .5 written as .500.
  EXPECT_EQ(state["membership"]["joinedAt"], "2024-01-01T08:00:00.500Z");
  EXPECT_EQ(state["gym"]["practitionersCanCollectPayments"], false) << "an unset flag reads false";

  store->clearGymContext();
  EXPECT_TRUE(store->snapshot()["gym"].is_null());
  EXPECT_TRUE(store->snapshot()["membership"].is_null());
}

TEST_F(GymStoreTest, OnlyTheLatestProfilesLoadLands) {
  http->handler = [](const HttpRequest& r) -> HttpResponse {
    // Replies depend on which user or gym the URL names, so each load gets its own data, and a
    // mix-up between them would show in the ids. Reads that aren't for active memberships or gyms
    // get an empty list.
    bool forA = r.url.find(kUserA) != std::string::npos;
    if (r.url.find("/rest/v1/gym_memberships") != std::string::npos &&
        r.url.find("status=eq.active") != std::string::npos)
      return reply(200, Json::array({backendMembership(forA ? kGymOld : kGymOwned, forA ? kUserA : kUserB, "owner",
                                                       "2024-01-01T00:00:00Z")}));
    if (r.url.find("/rest/v1/gyms") != std::string::npos)
      return reply(200, backendGym(r.url.find(kGymOld) != std::string::npos ? kGymOld : kGymOwned, "G"));
    return reply(200, Json::array());
  };
  http->hold(io, kUserA);  // A's membership read is slow
  bool aDone = false;
  asio::co_spawn(io, store->loadMyGym(kUserA), [&](std::exception_ptr) { aDone = true; });
  // Lets A's load send its request and get stuck on the hold before B starts; otherwise B might
  // not be the later load.
  settle();
  runAwait(io, store->loadMyGym(kUserB));
  EXPECT_EQ(store->gym()->id, kGymOwned);
  // A's load now resumes with a valid gym in hand. The loop below must run to its end, because the
  // completion handler refers to the local aDone.
  http->release(kUserA);
  while (!aDone) io.run_one();
  EXPECT_EQ(store->gym()->id, kGymOwned) << "A's late result is dropped";
  EXPECT_EQ(store->membership()->profileId, kUserB);
  // One scope means that only B's load reached sync. A stale load must not narrow sync to its own
  // gym, even for a moment.
  EXPECT_EQ(sync->scopes.size(), 1u);
  EXPECT_FALSE(store->loadingFor().has_value());
}

TEST_F(GymStoreTest, AcceptedInvitationWhoseGymDoesNotLoadKeepsTheInvitationAndRetriesOnlyTheLoad) {
  bool gymVisible = false;
  // Pending and active memberships are told apart by the status filter in the URL. While
  // gymVisible is false the acceptance succeeds but the active list stays empty, as when the new
  // membership can't be read yet.
  http->handler = [&](const HttpRequest& r) -> HttpResponse {
    if (r.url.find("/rpc/accept_staff_invite") != std::string::npos) return reply(200, nullptr);
    if (r.url.find("/rest/v1/gym_memberships") != std::string::npos) {
      if (r.url.find("status=eq.pending") != std::string::npos)
        return reply(200, Json::array({{{"gym_id", kGymOld}, {"role", "admin"}, {"joined_at", "2024-01-01"}}}));
      if (!gymVisible) return reply(200, Json::array());
      return reply(200, Json::array({backendMembership(kGymOld, kUserA, "admin", "2024-01-01T00:00:00Z")}));
    }
    if (r.url.find("/rest/v1/gyms") != std::string::npos) return reply(200, backendGym(kGymOld, "Old"));
    return reply(404, Json::object());
  };
  // With no active membership found, the load goes on to the pending ones and publishes the
  // invitation with only gym and role.
  runAwait(io, store->loadMyGym(kUserA));
  ASSERT_EQ(store->pendingInvite(), (Json{{"gymId", kGymOld}, {"role", "admin"}}));

  try {
    runAwait(io, store->acceptPendingInvite(kUserA));
    FAIL() << "expected GYM_NOT_LOADED";
  } catch (const AppError& e) {
    EXPECT_EQ(e.code(), kGymNotLoadedCode);
  }
  // The invitation stays so that the user can try again, and inviteAccepted() records that the
  // backend has already taken it. The next call relies on that mark to skip the RPC.
  EXPECT_EQ(store->pendingInvite()["gymId"], kGymOld);
  EXPECT_TRUE(store->inviteAccepted());

  gymVisible = true;
  runAwait(io, store->acceptPendingInvite(kUserA));
  // Still one POST after two calls: the second only loaded the gym. Once that works the mark is
  // cleared, so a later invitation is not mistaken for an accepted one.
  EXPECT_EQ(http->count("POST", "/rpc/accept_staff_invite"), 1u);
  EXPECT_EQ(store->gym()->id, kGymOld);
  EXPECT_FALSE(store->inviteAccepted());
  // Lets queued work run before the syncs are counted. The failed first attempt must not have
  // started one, so the total is 1.
  settle();
  EXPECT_EQ(sync->syncs, 1);
}

// Answers the whole creation path: the RPC returns only an id, after which the store reads the gym
// and the membership. slugTaken makes the RPC fail, failReads the reads of the gym that follow it.
class CreateGymTest : public GymStoreTest {
 protected:
  void SetUp() override {
    GymStoreTest::SetUp();
    http->handler = [this](const HttpRequest& r) -> HttpResponse {
      if (r.url.find("/rpc/create_gym") != std::string::npos) {
        lastArgs = Json::parse(r.body);
        // 23505 is PostgreSQL's unique violation. The message names the slug constraint, which
        // ties the conflict to the slug rather than to another unique column.
        if (slugTaken)
          return reply(409, {{"code", "23505"},
                             {"message", "duplicate key value violates unique constraint \"gyms_slug_key\""}});
        return reply(200, kGymOwned);
      }
      if (r.url.find("/rest/v1/gyms") != std::string::npos) {
        // The count drops with each read of a gym: with 1 the first read gets 503 and the second
        // sees 0 and succeeds. It goes on below zero, which still means success.
        if (failReads-- > 0) return reply(503, {{"code", "PGRST000"}, {"message", "unavailable"}});
        return reply(200, backendGym(kGymOwned, "Iron"));
      }
      if (r.url.find("/rest/v1/gym_memberships") != std::string::npos)
        return reply(200, backendMembership(kGymOwned, kUserA, "owner", "2024-01-01T00:00:00Z"));
      return reply(404, Json::object());
    };
  }
  Json lastArgs;
  bool slugTaken = false;
  int failReads = 0;
};

TEST_F(CreateGymTest, SendsOnlyGivenArgumentsAndCommitsTheGym) {
  auto gym = runAwait(io,
                      store->createGym({{"name", "Iron"}, {"slug", nullptr}, {"city", "Rome"}, {"currency", "EUR"}}));
  // The null slug is dropped, not sent as null, while p_is_public is sent as false although the
  // caller gave no value.
  EXPECT_EQ(lastArgs, (Json{{"p_name", "Iron"}, {"p_city", "Rome"}, {"p_currency", "EUR"}, {"p_is_public", false}}));
  EXPECT_EQ(gym["id"], kGymOwned);
  EXPECT_EQ(store->membership()->role, "owner");
  EXPECT_TRUE(store->loaded());
  EXPECT_EQ(sync->scopes.back(), std::vector<std::string>{kGymOwned});
}

TEST_F(CreateGymTest, RetryAfterAFailedReadLoadsTheCreatedGymInsteadOfCreatingAnother) {
  // The first call creates the gym but fails to read it back, so it throws with the gym already on
  // the backend. The store has to remember that id: the second call only reads, the RPC count
  // stays at 1, and the error is cleared.
  failReads = 1;
  EXPECT_THROW(runAwait(io, store->createGym({{"name", "Iron"}})), AppError);
  EXPECT_FALSE(store->gym().has_value());
  EXPECT_TRUE(store->error().has_value());
  runAwait(io, store->createGym({{"name", "Iron"}}));
  EXPECT_EQ(http->count("POST", "/rpc/create_gym"), 1u);
  EXPECT_EQ(store->gym()->id, kGymOwned);
  EXPECT_FALSE(store->error().has_value());

  // After a reset (sign-out) the next creation is a new one.
  store->reset();
  runAwait(io, store->createGym({{"name", "Iron 2"}}));
  EXPECT_EQ(http->count("POST", "/rpc/create_gym"), 2u);
}

TEST_F(CreateGymTest, OfflineAndTakenSlugFailWithTheirOwnErrors) {
  sync->online = false;
  EXPECT_THROW(runAwait(io, store->createGym({{"name", "Iron"}})), GymCreationOfflineError);
  // Being offline is reported by the exception alone. The store keeps no error, is not left
  // loading, and sends no request, so nothing can have been created.
  EXPECT_FALSE(store->error().has_value());
  EXPECT_FALSE(store->loading());
  EXPECT_EQ(http->requests.size(), 0u);

  sync->online = true;
  slugTaken = true;
  // The error carries the slug the caller asked for, "iron". When none was given it carries the
  // name exactly as typed, "Iron", not a slug made from it.
  for (auto [input, slug] :
       {std::pair{Json{{"name", "Iron"}, {"slug", "iron"}}, "iron"}, std::pair{Json{{"name", "Iron"}}, "Iron"}}) {
    try {
      runAwait(io, store->createGym(input));
      FAIL() << "expected SlugTakenError";
    } catch (const SlugTakenError& e) {
      EXPECT_EQ(e.slug(), slug);
      EXPECT_EQ(e.field(), "slug");
    }
  }
}

TEST_F(GymStoreTest, SettersValidateSkipUnchangedValuesAndMarkTheRowPending) {
  localGym(kGymOwned, "Owned", "USD");
  localMembership(kGymOwned, kUserA, "owner", 1);
  runAwait(io, store->loadMyGym(kUserA));
  // Reads the row afresh on each call, so the checks see what was written to the database and not
  // the store's copy.
  auto pending = [&] {
    return db().select("SELECT pending_sync FROM gyms WHERE id = ?", {kGymOwned})[0]["pending_sync"];
  };

  // Lower case is refused, not corrected. Setting the current value again is accepted but writes
  // nothing, so the row is not marked for sync without a change.
  EXPECT_THROW(store->setGymCurrency("usd"), AppError);
  store->setGymCurrency("USD");
  EXPECT_EQ(pending(), 0);
  EXPECT_TRUE(sync->marked.empty());

  store->setGymCurrency("EUR");
  EXPECT_EQ(store->gym()->currency, "EUR");
  EXPECT_EQ(pending(), 1);

  // Clears the flag left by the currency change, so that a 1 afterwards can only come from the
  // logo call. The two marks counted below are EUR and the logo; the refused and the unchanged
  // currency added none.
  db().execute("UPDATE gyms SET pending_sync = 0, logo_url = 'x.png'");
  store->setGymLogo(std::string("x.png"));  // same URL: written all the same
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(sync->marked.size(), 2u);

  EXPECT_THROW(store->setGymTimezone("Mars/Olympus"), AppError);

  // A cycle pulled another currency: the gym follows without a reload.
  db().execute("UPDATE gyms SET currency = 'ARS'");
  store->refreshGymCurrency();
  EXPECT_EQ(store->gym()->currency, "ARS");

  // The clinical screens wrote another zone: the gym follows it too.
  db().execute("UPDATE gyms SET timezone = 'America/Argentina/Buenos_Aires'");
  // Despite its name this call takes over the time zone from the row as well as the currency.
  store->refreshGymCurrency();
  EXPECT_EQ(store->gym()->timezone, "America/Argentina/Buenos_Aires");
}

TEST_F(GymStoreTest, PractitionersFlagUnchangedByTheBackendLeavesEverythingAsItWas) {
  localGym(kGymOwned, "Owned");
  localMembership(kGymOwned, kUserA, "owner", 1);
  runAwait(io, store->loadMyGym(kUserA));
  // Set only after the gym has loaded. A 200 with an empty list means that no row was changed, and
  // the setter has to treat that as a failure although the request itself succeeded.
  http->handler = [](const HttpRequest&) { return reply(200, Json::array()); };
  try {
    runAwait(io, store->setPractitionersCanCollectPayments(true));
    FAIL();
  } catch (const AppError& e) {
    EXPECT_STREQ(e.what(), "the setting could not be changed");
  }
  // Neither the store nor the mirror may run ahead of the backend: the flag in memory is still
  // unset or false and the column still 0.
  EXPECT_EQ(store->gym()->practitionersCanCollectPayments.value_or(false), false);
  EXPECT_EQ(db().select("SELECT practitioners_can_collect_payments AS f FROM gyms")[0]["f"], 0);
}

TEST(GymForm, SuggestsTheSlugUntilEditedAndChecksOnlyANonEmptySlug) {
  struct Case {
    std::string name, slug;
    bool edited;
    std::string shown;
    Json nameError, slugError;
  };
  const std::string sixty(60, 'a');
  // An unedited slug follows the name: accents go, spaces become hyphens, and sixty letters are
  // cut to 50. An edited slug is shown as typed, even "My Gym", and is only checked. "Go" shows
  // the difference: its suggestion "go" is refused, yet an emptied slug passes, because an empty
  // one is not checked. " G " fails as a name while "Go" passes, so the spaces around it don't
  // count towards its length.
  const std::vector<Case> cases{
      {"Gimnasio \u00d1and\u00fa Centro", "", false, "gimnasio-nandu-centro", nullptr, nullptr},
      {"New name", "kept-slug", true, "kept-slug", nullptr, nullptr},
      {sixty, "", false, std::string(50, 'a'), nullptr, nullptr},
      {"Go", "", false, "go", nullptr, "gym.invalidSlug"},
      {"Go", "", true, "", nullptr, nullptr},
      {"Iron", "admin", true, "admin", nullptr, "gym.reservedSlug"},
      {"Iron", "My Gym", true, "My Gym", nullptr, "gym.invalidSlug"},
      {"Iron", "gym-", true, "gym-", nullptr, "gym.invalidSlug"},
      {" G ", "", true, "", "gym.invalidName", nullptr},
  };
  for (const auto& c : cases) {
    // The name is read as the inside of a JSON string, so a row must not put a bare quote or
    // backslash in it.
    auto name = Json::parse("\"" + c.name + "\"").get<std::string>();
    auto r = checkGymForm(name, c.slug, c.edited);
    EXPECT_EQ(r["slug"], c.shown) << c.name;
    EXPECT_EQ(r["nameError"], c.nameError) << c.name;
    EXPECT_EQ(r["slugError"], c.slugError) << c.name;
    EXPECT_EQ(r["valid"], c.nameError.is_null() && c.slugError.is_null()) << c.name;
  }
}

}  // namespace
}  // namespace gym::stores::test
