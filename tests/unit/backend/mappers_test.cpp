#include <gtest/gtest.h>

#include "backend/mappers.hpp"

namespace gym::backend {
namespace {

TEST(Mappers, GymRowDefaultsAndRenames) {
  Json row = {{"id", "g1"},
              {"name", "Club"},
              {"slug", "club"},
              {"description", nullptr},
              {"address", "A 1"},
              {"city", "Rome"},
              {"country", "IT"},
              {"phone", "1"},
              {"email", "c@x.io"},
              {"currency", "EUR"},
              {"logo_url", "l.png"},
              {"timezone", nullptr},
              {"is_public", true},
              {"created_at", "2024-01-01T00:00:00Z"},
              {"updated_at", "2024-02-01T00:00:00Z"},
              {"practitioners_can_collect_payments", nullptr}};
  Json g = gymFromRow(row);
  EXPECT_EQ(g["logoUrl"], "l.png");
  EXPECT_FALSE(g.contains("timezone"));
  EXPECT_EQ(g["practitionersCanCollectPayments"], false);
  EXPECT_EQ(g["isPublic"], true);
  EXPECT_TRUE(g["description"].is_null());
  EXPECT_EQ(g["createdAt"], "2024-01-01T00:00:00Z");
  EXPECT_FALSE(g.contains("logo_url"));

  Json withZone = gymFromRow({{"id", "g2"}, {"timezone", "Europe/Rome"}, {"practitioners_can_collect_payments", true}});
  EXPECT_EQ(withZone["timezone"], "Europe/Rome");
  EXPECT_EQ(withZone["practitionersCanCollectPayments"], true);
  EXPECT_FALSE(withZone.contains("name"));  // missing fields stay absent
}

TEST(Mappers, MembershipAndProfile) {
  Json m = membershipFromRow({{"id", "m1"},
                              {"gym_id", "g1"},
                              {"profile_id", "p1"},
                              {"role", "owner"},
                              {"status", "active"},
                              {"joined_at", "t1"},
                              {"expires_at", nullptr},
                              {"created_at", "t2"},
                              {"updated_at", "t3"}});
  EXPECT_EQ(m, Json({{"id", "m1"},
                     {"gymId", "g1"},
                     {"profileId", "p1"},
                     {"role", "owner"},
                     {"status", "active"},
                     {"joinedAt", "t1"},
                     {"expiresAt", nullptr},
                     {"createdAt", "t2"},
                     {"updatedAt", "t3"}}));

  Json p = profileFromRow({{"id", "p1"},
                           {"email", "e@x.io"},
                           {"full_name", "Ana"},
                           {"avatar_url", nullptr},
                           {"role", "trainer"},
                           {"phone", nullptr},
                           {"language", "it"},
                           {"notification_prefs", nullptr}});
  EXPECT_EQ(p["fullName"], "Ana");
  EXPECT_TRUE(p["avatarUrl"].is_null());
  EXPECT_EQ(p["notificationPrefs"], Json::object());
  EXPECT_EQ(profileFromRow({{"id", "p2"}})["notificationPrefs"], Json::object());
  EXPECT_EQ(profileFromRow({{"notification_prefs", {{"email_marketing", false}}}})["notificationPrefs"],
            Json({{"email_marketing", false}}));
}

}  // namespace
}  // namespace gym::backend
