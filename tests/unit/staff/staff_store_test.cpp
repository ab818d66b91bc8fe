// The staff roster read from the local mirror, cancelling pending staff
// memberships (queued only when the backend knows them) and removing staff.
#include <gmock/gmock.h>

#include "../members/store_fixture.hpp"
#include "db/query.hpp"
#include "stores/staff_store.hpp"

namespace gym::stores::test {
namespace {

using ::testing::ElementsAre;

// Used both for the rows and for the loads, so everything inserted belongs to the gym being read.
constexpr const char* kGym = "gym-1";

// Adds a StaffStore to the shared store fixture, which supplies the local database, the context
// and the recording sync object. The helpers write rows straight into the database, so the store
// sees them only at its next load.
class StaffStoreTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The signed-in person is read through the lambda on each call, so a test can switch users by
    // assigning me without building a new store.
    store = std::make_unique<StaffStore>(context(), [this] { return me; });
  }
  db::LocalDb local() { return db::LocalDb(databaseFn()); }
  void profile(const std::string& id, const std::string& name) {
    local().insert("profiles", Json{{"id", id}, {"email", id + "@example.com"}, {"fullName", name}});
  }
  // Times are given in milliseconds. pendingSync marks a row with local changes the backend has
  // not received yet, which is what decides how a cancellation is handled.
  void membership(const std::string& id, const std::string& person, const std::string& role, const std::string& status,
                  std::int64_t joinedAt, bool pendingSync = false) {
    local().insert("gymMemberships", Json{{"id", id},
                                          {"gymId", kGym},
                                          {"profileId", person},
                                          {"role", role},
                                          {"status", status},
                                          {"joinedAt", joinedAt},
                                          {"pendingSync", pendingSync}});
  }
  // Collects one field from each roster row as JSON text, so strings keep their quotes and types
  // stay visible: the number 1 reads 1, while the string would read "1" in quotes.
  std::vector<std::string> roster(const char* field) {
    std::vector<std::string> out;
    // Held in a local because the loop runs over a part of it; ranging directly over a part of the
    // temporary could leave the loop with a destroyed object.
    const Json snapshot = store->snapshot();
    for (const auto& row : snapshot["roster"]) out.push_back(row[field].dump());
    return out;
  }

  // The id of the signed-in profile. The default matches the profile id the tests give the gym's
  // owner.
  std::optional<std::string> me = "owner";
  std::unique_ptr<StaffStore> store;
};

// Ten memberships collapse into four roster rows, one per person. The rows left out are the one
// without a profile, the client and the deleted one.
TEST_F(StaffStoreTest, TheRosterGroupsMembershipsByPersonWithTheOwnerFirstAndCountsWhatTheyTeach) {
  profile("owner", "Olga Owner");
  profile("ana", "ana Admin");
  profile("tom", "Tom Trainer");
  profile("pia", "Pia Pending");
  membership("m-owner", "owner", "owner", "active", 1000);
  // Ana's two roles, joined at 2000 and 4000, must share one row even though one of Tom's
  // memberships lies between them.
  membership("m-ana-admin", "ana", "admin", "active", 2000);
  // Tom's ended membership stays in his group, which is why his roles read "trainer,trainer", but
  // it must not be the one offered for removal.
  membership("m-tom-old", "tom", "trainer", "inactive", 3000);
  membership("m-ana-pract", "ana", "practitioner", "active", 4000);
  membership("m-tom", "tom", "trainer", "active", 5000);
  // An owner who also holds a staff role is listed twice in the state: the owner entry keeps only
  // the owner membership, staff gets this admin row, and the roster joins both again.
  membership("m-owner-admin", "owner", "admin", "active", 6000);
  membership("m-pia", "pia", "practitioner", "pending", 7000);
  membership("m-ghost", "ghost", "trainer", "active", 8000);  // no local profile yet
  membership("m-client", "cleo", "client", "active", 9000);
  // Inserted directly because the helper takes no deletion time. If soft-deleted rows were read,
  // Tom's roles would also contain admin.
  local().insert("gymMemberships", Json{{"id", "m-gone"},
                                        {"gymId", kGym},
                                        {"profileId", "tom"},
                                        {"role", "admin"},
                                        {"status", "active"},
                                        {"deletedAt", 1}});
  // Only active assignments count: Ana gets 2 and the owner 1, while Tom's pending one leaves him
  // at 0. The first element names std::tuple because the bare braces after it cannot determine the
  // list's type.
  for (auto [id, pro, status] : {std::tuple{"a1", "ana", "active"},
                                 {"a2", "ana", "active"},
                                 {"a3", "tom", "pending"},
                                 {"a4", "owner", "active"}})
    local().insert(
        "professionalClients",
        Json{{"id", id}, {"professionalId", pro}, {"clientId", "cleo"}, {"gymId", kGym}, {"status", status}});
  // Tom ends with one weekly class: c1 counts, c2 is inactive, and c3 has no instructor. The empty
  // string stands for that case and is stored as null.
  for (auto [id, instructor, active] : {std::tuple{"c1", "tom", true}, {"c2", "tom", false}, {"c3", "", true}})
    local().insert("gymClassTemplates", Json{{"id", id},
                                             {"gymId", kGym},
                                             {"name", "Spin"},
                                             {"dayOfWeek", 1},
                                             {"startTime", "09:00"},
                                             {"durationMin", 45},
                                             {"classType", "group"},
                                             {"isActive", active},
                                             {"instructorId", instructor[0] ? Json(instructor) : Json(nullptr)}});

  store->loadStaff(kGym);
  const Json s = store->snapshot();
  EXPECT_TRUE(s["loaded"]);
  EXPECT_EQ(s["owner"]["memberships"].size(), 1u);
  ASSERT_EQ(s["staff"].size(), 4u);  // ana, tom, the owner's admin row, pia
  // After the owner the rows follow their first staff membership: Ana 2000, Tom 3000, Pia 7000.
  // Sorting by name would have put Pia before Tom.
  EXPECT_THAT(roster("displayName"),
              ElementsAre("\"Olga Owner\"", "\"ana Admin\"", "\"Tom Trainer\"", "\"Pia Pending\""));
  // The roles inside a key are in alphabetical order, not in order of joining: the owner became
  // admin last, yet the key starts with admin. Repeated roles are kept.
  EXPECT_THAT(roster("rolesSortKey"),
              ElementsAre("\"admin,owner\"", "\"admin,practitioner\"", "\"trainer,trainer\"", "\"practitioner\""));
  EXPECT_THAT(roster("nameSortKey"),
              ElementsAre("\"olga owner\"", "\"ana admin\"", "\"tom trainer\"", "\"pia pending\""));
  EXPECT_THAT(roster("assignedClientsCount"), ElementsAre("1", "2", "0", "0"));
  EXPECT_THAT(roster("weeklyClassesCount"), ElementsAre("0", "0", "1", "0"));
  // Each row offers at most one action. Ana's removal names her first active membership and leaves
  // the practitioner one alone, Tom's skips the inactive m-tom-old, Pia can only be cancelled, and
  // the owner row offers nothing.
  EXPECT_THAT(roster("actions"), ElementsAre(R"({"cancelInvite":null,"remove":null})",
                                             R"({"cancelInvite":null,"remove":{"membershipId":"m-ana-admin"}})",
                                             R"({"cancelInvite":null,"remove":{"membershipId":"m-tom"}})",
                                             R"({"cancelInvite":{"role":"practitioner"},"remove":null})"));
  EXPECT_THAT(roster("isOwner"), ElementsAre("true", "false", "false", "false"));
}

// Lower-casing has to work on Unicode letters. A version limited to ASCII would leave Á, Ñ and Í
// as they are, and accented names would sort apart from the others.
TEST_F(StaffStoreTest, TheNameSortKeyLowerCasesAccentedCapitals) {
  profile("owner", "ÁNGELA MUÑOZ");
  profile("ines", "ÍÑIGO Él");
  membership("m-owner", "owner", "owner", "active", 1000);
  membership("m-ines", "ines", "trainer", "active", 2000);
  store->loadStaff(kGym);
  EXPECT_THAT(roster("nameSortKey"), ElementsAre("\"ángela muñoz\"", "\"íñigo él\""));
}

// Two ways to an empty roster: no memberships at all, and memberships whose people have no local
// profile. Both count as loaded, and a missing owner profile gives a null owner instead of a
// half-filled entry.
TEST_F(StaffStoreTest, AGymWithoutStaffOrWithoutProfilesGivesAnEmptyRoster) {
  store->loadStaff(kGym);
  EXPECT_EQ(store->snapshot()["roster"], Json::array());
  membership("m-ghost", "ghost", "trainer", "active", 1000);
  membership("m-owner", "nobody", "owner", "active", 500);
  store->loadStaff(kGym);
  EXPECT_TRUE(store->snapshot()["loaded"]);
  EXPECT_EQ(store->snapshot()["owner"], nullptr);
  EXPECT_EQ(store->snapshot()["roster"], Json::array());
}

// A finished sync cycle names the tables it changed, and the store reloads the gym on screen only
// when one of them feeds the roster.
TEST_F(StaffStoreTest, TheRosterOnScreenIsReadAgainAfterACycleChangedItsTables) {
  profile("owner", "Olga Owner");
  membership("m-owner", "owner", "owner", "active", 1000);
  store->loadStaff(kGym);
  ASSERT_EQ(roster("displayName").size(), 1u);

  // Another device invited a trainer: the cycle wrote the membership, then the profile.
  membership("m-tom", "tom", "trainer", "active", 2000);
  profile("tom", "Tom Trainer");
  // Tom's rows are already in the database here, so a needless reload would show up as a second
  // row.
  sync.endCycleChanging({"gym_finances"});
  EXPECT_EQ(roster("displayName").size(), 1u) << "a cycle that changed none of the roster's tables reloads nothing";
  // The profiles table alone is enough to trigger the reload, which then also picks up the
  // membership written earlier.
  sync.endCycleChanging({"profiles"});
  EXPECT_THAT(roster("displayName"), ElementsAre("\"Olga Owner\"", "\"Tom Trainer\""));

  // Signed out: no roster is on screen, and a cycle loads none.
  store->reset();
  sync.endCycleChanging({"gym_memberships"});
  EXPECT_EQ(store->snapshot()["loaded"], false);
  EXPECT_EQ(store->snapshot()["roster"], Json::array());
}

// The rule is tested as a plain function of one person's memberships. An owner role anywhere
// blocks both actions, then a pending membership offers its cancellation, and only then is the
// first active one offered for removal.
TEST_F(StaffStoreTest, StaffRowActionsFollowOwnerThenPendingThenActive) {
  struct Case {
    const char* memberships;
    const char* want;
  } cases[] = {
      {"[]", R"({"cancelInvite":null,"remove":null})"},
      {R"([{"id":"a","role":"admin","status":"active"},{"id":"o","role":"owner","status":"active"}])",
       R"({"cancelInvite":null,"remove":null})"},
      {R"([{"id":"a","role":"admin","status":"active"},{"id":"p","role":"trainer","status":"pending"}])",
       R"({"cancelInvite":{"role":"trainer"},"remove":null})"},
      {R"([{"id":"i","role":"admin","status":"inactive"},{"id":"a","role":"trainer","status":"active"}])",
       R"({"cancelInvite":null,"remove":{"membershipId":"a"}})"},
      {R"([{"id":"i","role":"admin","status":"inactive"}])", R"({"cancelInvite":null,"remove":null})"},
  };
  // In the second case the owner role comes after an active admin and still wins; in the fourth
  // the inactive "i" is skipped and "a" is chosen. With inactive memberships alone there is
  // nothing to do, just as with none.
  for (const auto& c : cases) {
    std::vector<db::GymMembership> memberships;
    for (const auto& m : db::Row::parse(c.memberships)) memberships.push_back(m.get<db::GymMembership>());
    EXPECT_EQ(staffRowActions(memberships).dump(), c.want) << c.memberships;
  }
}

// A pending membership that was never sent can simply vanish from the device. One the backend
// holds has to be cancelled there too, or it would live on after the local row is gone.
TEST_F(StaffStoreTest, CancellingQueuesTheCallOnlyForMembershipsTheBackendKnows) {
  profile("pia", "Pia");
  profile("lou", "Lou");
  membership("m-pia", "pia", "practitioner", "pending", 1000, /*pendingSync=*/true);  // never left the device
  membership("m-lou", "lou", "trainer", "pending", 2000);                             // came from the backend
  membership("m-lou-admin", "lou", "admin", "pending", 3000);

  store->cancelInvite(kGym, "pia", "practitioner");
  EXPECT_TRUE(sync.queued.empty());
  // The count has no deleted_at filter, so zero means that the row is really gone and not just
  // marked as deleted.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM gym_memberships WHERE id = 'm-pia'"), 0);

  store->cancelInvite(kGym, "lou", "trainer");
  ASSERT_EQ(sync.queued.size(), 1u);
  EXPECT_EQ(sync.queued[0].first, "cancel_staff_invite");
  // The call names gym, person and role instead of the membership id, so the arguments have to
  // identify the invitation together.
  EXPECT_EQ(sync.queued[0].second, (Json{{"p_gym_id", kGym}, {"p_profile_id", "lou"}, {"p_role", "trainer"}}));
  // Cancelling is limited to the given role: Lou's pending admin invitation survives the cancelled
  // trainer one.
  EXPECT_EQ(cell("SELECT group_concat(id) FROM gym_memberships WHERE profile_id = 'lou'"), "m-lou-admin");
  // Each cancellation asks for a background sync, including the first one, which queued nothing.
  EXPECT_EQ(sync.backgroundSyncs, 2);
  // No load was called in this test, so the cancellation itself refreshed the roster. Pia has no
  // membership left and drops out.
  EXPECT_THAT(roster("rolesSortKey"), ElementsAre("\"admin\""));
}

// Removal keeps the row and marks it, so the deletion can travel to the backend; a cancelled
// invitation, by contrast, is erased locally. Refusals must leave the database and the sync marks
// untouched, which the last two checks confirm.
TEST_F(StaffStoreTest, RemovingStaffIsAPendingSoftDeleteButNeverTheOwnersOrOnesOwn) {
  profile("owner", "Olga");
  profile("ana", "Ana");
  profile("tom", "Tom");
  membership("m-owner", "owner", "owner", "active", 1000);
  membership("m-ana", "ana", "admin", "active", 2000);
  membership("m-tom", "tom", "trainer", "active", 3000);

  store->removeStaff("m-tom");
  // The column holds kNow divided by 1000, so raw SQL results have to be compared in that unit and
  // not with kNow itself.
  EXPECT_EQ(cell("SELECT deleted_at FROM gym_memberships WHERE id = 'm-tom'"), kNow / 1000);
  // The pending flag on the row and the mark in the sync object go together: both refer to this
  // change as still to be sent.
  EXPECT_EQ(cell("SELECT pending_sync FROM gym_memberships WHERE id = 'm-tom'"), 1);
  EXPECT_THAT(sync.marked, ElementsAre(std::pair<std::string, std::string>{"gym_memberships", "m-tom"}));
  // Only Ana is left: the owner membership is not part of staff, and the removal reloaded the
  // state by itself.
  EXPECT_EQ(store->snapshot()["staff"].size(), 1u);

  EXPECT_THROW(store->removeStaff("m-owner"), RefusalError);
  // Ana's admin membership is active and not an owner's, so the refusal that follows can only come
  // from her being the signed-in person.
  me = "ana";
  EXPECT_THROW(store->removeStaff("m-ana"), RefusalError);
  // The own row offers no removal either.
  store->loadStaff(kGym);
  EXPECT_EQ(store->snapshot()["roster"][1]["actions"]["remove"], nullptr);
  try {
    // A soft-deleted membership is treated as not found, so a second removal neither moves its
    // deletion time nor marks it again.
    store->removeStaff("m-tom");
    FAIL() << "a removed membership is gone";
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_STREQ(e.what(), "Membership not found");
  }
  // The two survivors are the owner's and Ana's rows, both targets of refused removals.
  EXPECT_EQ(cell("SELECT COUNT(*) FROM gym_memberships WHERE deleted_at IS NULL"), 2);
  EXPECT_EQ(sync.marked.size(), 1u);
}

// Pins the whole published state, so a renamed key, a changed type or a lost null fails here
// before it reaches the page.
TEST_F(StaffStoreTest, ThePublishedStateKeepsTheKeysAndValueTypesThePageReads) {
  // Milliseconds go in and ISO text comes out: 1000000 is 1000 seconds, shown as 00:16:40. The
  // role and language left out here appear as "client" and "en".
  local().insert("profiles", Json{{"id", "owner"},
                                  {"email", "olga@example.com"},
                                  {"fullName", "Olga Owner"},
                                  {"phone", "555"},
                                  {"createdAt", 1000000},
                                  {"updatedAt", 2000000}});
  // Without a name the e-mail address becomes both the display name and the sort key, while
  // fullName stays null in the profile. The missing updatedAt shows the creation time, 00:50:00.
  local().insert("profiles", Json{{"id", "pia"},
                                  {"email", "pia@example.com"},
                                  {"role", "practitioner"},
                                  {"language", "es"},
                                  {"createdAt", 3000000}});
  // The expiry is passed as Json so that one helper can store either null or a number. The fixed
  // times appear below as 01:06:40 for joining, 01:23:20 for creation and 01:40:00 for the update.
  auto add = [this](const char* id, const char* person, const char* role, const char* status, Json expiresAt) {
    local().insert("gymMemberships", Json{{"id", id},
                                          {"gymId", kGym},
                                          {"profileId", person},
                                          {"role", role},
                                          {"status", status},
                                          {"joinedAt", 4000000},
                                          {"expiresAt", expiresAt},
                                          {"createdAt", 5000000},
                                          {"updatedAt", 6000000}});
  };
  add("m-owner", "owner", "owner", "active", nullptr);
  // The one membership with an expiry: 7000 seconds, shown as 01:56:40. It appears under staff and
  // in the owner's roster row, but not in the owner entry.
  add("m-owner-admin", "owner", "admin", "active", 7000000);
  add("m-pia", "pia", "practitioner", "pending", nullptr);
  Json published;
  // The callback writes into published, which is declared before the store and therefore outlives
  // it. Each publication replaces the last, so the final state of the load is what gets compared.
  StaffStore publishing(
      context(), [this] { return me; }, [&](const Json& s) { published = s; });
  publishing.loadStaff(kGym);
  const Json want = Json::parse(R"(
{
  "error": null,
  "loaded": true,
  "loading": false,
  "owner": {
    "assignedClientsCount": 0,
    "memberships": [
      {"createdAt": "1970-01-01T01:23:20.000Z", "expiresAt": null, "gymId": "gym-1", "id": "m-owner", "joinedAt": "1970-01-01T01:06:40.000Z", "profileId": "owner", "role": "owner", "status": "active", "updatedAt": "1970-01-01T01:40:00.000Z"}
    ],
    "profile": {"avatarUrl": null, "createdAt": "1970-01-01T00:16:40.000Z", "email": "olga@example.com", "fullName": "Olga Owner", "id": "owner", "language": "en", "phone": "555", "role": "client", "updatedAt": "1970-01-01T00:33:20.000Z"},
    "weeklyClassesCount": 0
  },
  "roster": [
    {
      "actions": {"cancelInvite": null, "remove": null},
      "assignedClientsCount": 0,
      "displayName": "Olga Owner",
      "isOwner": true,
      "memberships": [
        {"createdAt": "1970-01-01T01:23:20.000Z", "expiresAt": null, "gymId": "gym-1", "id": "m-owner", "joinedAt": "1970-01-01T01:06:40.000Z", "profileId": "owner", "role": "owner", "status": "active", "updatedAt": "1970-01-01T01:40:00.000Z"},
        {"createdAt": "1970-01-01T01:23:20.000Z", "expiresAt": "1970-01-01T01:56:40.000Z", "gymId": "gym-1", "id": "m-owner-admin", "joinedAt": "1970-01-01T01:06:40.000Z", "profileId": "owner", "role": "admin", "status": "active", "updatedAt": "1970-01-01T01:40:00.000Z"}
      ],
      "nameSortKey": "olga owner",
      "profile": {"avatarUrl": null, "createdAt": "1970-01-01T00:16:40.000Z", "email": "olga@example.com", "fullName": "Olga Owner", "id": "owner", "language": "en", "phone": "555", "role": "client", "updatedAt": "1970-01-01T00:33:20.000Z"},
      "rolesSortKey": "admin,owner",
      "weeklyClassesCount": 0
    },
    {
      "actions": {"cancelInvite": {"role": "practitioner"}, "remove": null},
      "assignedClientsCount": 0,
      "displayName": "pia@example.com",
      "isOwner": false,
      "memberships": [
        {"createdAt": "1970-01-01T01:23:20.000Z", "expiresAt": null, "gymId": "gym-1", "id": "m-pia", "joinedAt": "1970-01-01T01:06:40.000Z", "profileId": "pia", "role": "practitioner", "status": "pending", "updatedAt": "1970-01-01T01:40:00.000Z"}
      ],
      "nameSortKey": "pia@example.com",
      "profile": {"avatarUrl": null, "createdAt": "1970-01-01T00:50:00.000Z", "email": "pia@example.com", "fullName": null, "id": "pia", "language": "es", "phone": null, "role": "practitioner", "updatedAt": "1970-01-01T00:50:00.000Z"},
      "rolesSortKey": "practitioner",
      "weeklyClassesCount": 0
    }
  ],
  "staff": [
    {
      "assignedClientsCount": 0,
      "memberships": [
        {"createdAt": "1970-01-01T01:23:20.000Z", "expiresAt": "1970-01-01T01:56:40.000Z", "gymId": "gym-1", "id": "m-owner-admin", "joinedAt": "1970-01-01T01:06:40.000Z", "profileId": "owner", "role": "admin", "status": "active", "updatedAt": "1970-01-01T01:40:00.000Z"}
      ],
      "profile": {"avatarUrl": null, "createdAt": "1970-01-01T00:16:40.000Z", "email": "olga@example.com", "fullName": "Olga Owner", "id": "owner", "language": "en", "phone": "555", "role": "client", "updatedAt": "1970-01-01T00:33:20.000Z"},
      "weeklyClassesCount": 0
    },
    {
      "assignedClientsCount": 0,
      "memberships": [
        {"createdAt": "1970-01-01T01:23:20.000Z", "expiresAt": null, "gymId": "gym-1", "id": "m-pia", "joinedAt": "1970-01-01T01:06:40.000Z", "profileId": "pia", "role": "practitioner", "status": "pending", "updatedAt": "1970-01-01T01:40:00.000Z"}
      ],
      "profile": {"avatarUrl": null, "createdAt": "1970-01-01T00:50:00.000Z", "email": "pia@example.com", "fullName": null, "id": "pia", "language": "es", "phone": null, "role": "practitioner", "updatedAt": "1970-01-01T00:50:00.000Z"},
      "weeklyClassesCount": 0
    }
  ]
})");
  // Comparing the text is stricter than comparing the values: a count published as 0.0 would equal
  // 0 as a JSON value but differ here.
  EXPECT_EQ(published.dump(), want.dump());
}

}  // namespace
}  // namespace gym::stores::test
