// The notification watcher's pure rules: who is watched, where a backfill
// starts, which rows and live messages count.
#include <gtest/gtest.h>

#include "stores/notification_watcher.hpp"

namespace gym::stores {
namespace {

using Json = nlohmann::json;

// The table lets one condition fail at a time: sign-in, role, a profile with a usable id, and a
// membership whose profileId matches it. The id comes back when all of them hold; otherwise the
// result is nullopt, so no user is watched.
TEST(NotificationUserId, OnlyASignedInOwnerAdminOrPractitionerOfTheLoadedGym) {
  // Wraps the profile in a present optional even when its id is null, so "profile without id" and
  // "no profile" stay separate cases.
  auto profileOf = [](std::optional<std::string> id) {
    db::Profile p;
    p.id = std::move(id);
    return std::optional(p);
  };
  auto membershipOf = [](std::optional<std::string> profileId, std::optional<std::string> role) {
    db::GymMembership m;
    m.profileId = std::move(profileId);
    m.role = std::move(role);
    return std::optional(m);
  };
  const auto profile = profileOf("u1");
  struct Case {
    const char* name;
    bool signedIn;
    std::optional<db::Profile> profile;
    std::optional<db::GymMembership> membership;
    std::optional<std::string> want;
  };
  // The last two rows give profile and membership the same missing or empty id. A plain equality
  // check would accept them as a match, so they pin that an unusable id is refused before the
  // comparison counts.
  const std::vector<Case> cases = {
      {"owner", true, profile, membershipOf("u1", "owner"), "u1"},
      {"admin", true, profile, membershipOf("u1", "admin"), "u1"},
      {"practitioner", true, profile, membershipOf("u1", "practitioner"), "u1"},
      {"trainer", true, profile, membershipOf("u1", "trainer"), std::nullopt},
      {"member", true, profile, membershipOf("u1", "client"), std::nullopt},
      {"membership without a role", true, profile, membershipOf("u1", std::nullopt), std::nullopt},
      {"signed out", false, profile, membershipOf("u1", "owner"), std::nullopt},
      {"another user's membership", true, profile, membershipOf("u2", "owner"), std::nullopt},
      {"no membership", true, profile, std::nullopt, std::nullopt},
      {"no profile", true, std::nullopt, membershipOf("u1", "owner"), std::nullopt},
      {"profile without id", true, profileOf(std::nullopt), membershipOf(std::nullopt, "owner"), std::nullopt},
      {"profile with an empty id", true, profileOf(""), membershipOf("", "owner"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(notificationUserId(c.signedIn, c.profile, c.membership), c.want) << c.name;
}

TEST(BackfillWindowStart, ThirtyDaysBackOrFiveMinutesBeforeTheCursor) {
  const std::int64_t now = 1'800'000'000'000;
  // The product is 2,592,000,000 ms, more than a 32-bit int holds, hence the LL on the first
  // factor.
  const std::int64_t floor = now - 30LL * 24 * 3600 * 1000;
  EXPECT_EQ(backfillWindowStart(std::nullopt, now), floor);
  // A cursor one hour old starts the window 3,900,000 ms before now: the hour plus a five-minute
  // overlap.
  EXPECT_EQ(backfillWindowStart(now - 3'600'000, now), now - 3'600'000 - 300'000);
  // One minute after the floor, less five minutes, would land four minutes before it, so the
  // result is clamped to the floor.
  EXPECT_EQ(backfillWindowStart(floor + 60'000, now), floor) << "the overlap never reaches past the window";
  EXPECT_EQ(backfillWindowStart(0, now), floor);
}

TEST(ParseBackfillRows, KeepsValidKnownRowsOldestFirstAndTheNewestOfAllValidOnes) {
  // The rows with an empty id, a numeric type or no id carry later dates than n4. If one of them
  // counted as valid, newest would move past n4's time and the check on it would fail.
  const Json rows = Json::parse(R"([
    {"id": "n4", "type": "someday_kind", "data": {}, "created_at": "2026-03-01T12:00:00.123456+00:00"},
    {"id": "n3", "type": "service_booked", "data": [1, 2], "created_at": "2026-03-01T11:00:00+00:00"},
    {"id": "n2", "type": "membership_request", "data": {"memberName": "Ana"}, "created_at": "2026-03-01T10:00:00Z"},
    {"id": "", "type": "membership_request", "data": {}, "created_at": "2026-03-02T10:00:00Z"},
    {"id": "n0", "type": "membership_request", "data": {}, "created_at": "yesterday"},
    {"id": "n9", "type": 7, "data": {}, "created_at": "2026-03-03T10:00:00Z"},
    {"type": "membership_request", "created_at": "2026-03-04T10:00:00Z"},
    "not a row"
  ])");
  auto batch = parseBackfillRows(rows);
  // Of eight entries two survive. n4 is well formed but of an unknown kind, so it is left out of
  // items.
  ASSERT_EQ(batch.items.size(), 2u);
  // The input lists n3 before n2; the batch turns them round so that the oldest comes first.
  EXPECT_EQ(batch.items[0].id, "n2");
  EXPECT_EQ(batch.items[0].data, Json({{"memberName", "Ana"}}));
  EXPECT_EQ(batch.items[0].receivedAt, 1772359200000);
  EXPECT_EQ(batch.items[1].id, "n3");
  EXPECT_EQ(batch.items[1].data, Json::object()) << "data that is not an object reads as empty";
  // This is n4's time, 12:00:00.123456, cut to whole milliseconds: 1772366400000 + 123.
  EXPECT_EQ(batch.newest, 1772366400123) << "an unknown kind still moves the cursor";

  // Without a valid row there is no newest time, and an answer that is not an array gives the same
  // result instead of throwing.
  EXPECT_FALSE(parseBackfillRows(Json::array()).newest);
  EXPECT_FALSE(parseBackfillRows(Json::object()).newest);
}

TEST(ParseLiveNotification, UsesIdAndTimeOnlyTogetherAndDropsWhatCannotBeShown) {
  struct Case {
    const char* name;
    Json payload;
    bool kept;
    bool known;  // id and time used
  };
  // A kept message without a usable id and time pair can still be shown, but it reports neither:
  // "no time" has the id n1 and "no id" has a good time, and both expect known to be false.
  const std::vector<Case> cases = {
      {"complete",
       {{"type", "class_capacity_full"},
        {"data", {{"className", "Yoga"}}},
        {"id", "n1"},
        {"created_at", "2026-03-01T10:00:00Z"}},
       true,
       true},
      {"no id", {{"type", "class_capacity_full"}, {"created_at", "2026-03-01T10:00:00Z"}}, true, false},
      {"empty id", {{"type", "class_capacity_full"}, {"id", ""}, {"created_at", "2026-03-01T10:00:00Z"}}, true, false},
      {"bad time", {{"type", "class_capacity_full"}, {"id", "n1"}, {"created_at", "soon"}}, true, false},
      {"no time", {{"type", "class_capacity_full"}, {"id", "n1"}}, true, false},
      {"unknown kind",
       {{"type", "patient_logged_meal"}, {"id", "n1"}, {"created_at", "2026-03-01T10:00:00Z"}},
       false,
       false},
      {"type not text", {{"type", 3}}, false, false},
      {"not an object", Json::array({"membership_request"}), false, false},
  };
  for (const auto& c : cases) {
    auto live = parseLiveNotification(c.payload);
    ASSERT_EQ(live.has_value(), c.kept) << c.name;
    // Dropped messages hold nothing to inspect, and their known flag is not checked.
    if (!live) continue;
    EXPECT_EQ(live->id.has_value(), c.known) << c.name;
    EXPECT_EQ(live->createdAt.has_value(), c.known) << c.name;
  }
  // Text in place of the data object does not drop the message; it is kept with empty data.
  auto full = parseLiveNotification({{"type", "service_cancelled"}, {"data", "text"}});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->data, Json::object());
}

}  // namespace
}  // namespace gym::stores
