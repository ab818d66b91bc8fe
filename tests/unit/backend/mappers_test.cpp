/*
 * Feeds hand-written JSON rows to the row mappers and checks the structs they return. Snake-case
 * columns land in camelCase optional fields, and a null or missing column leaves its field unset,
 * apart from the notification preferences, which fall back to an empty JSON object. Times are
 * compared as epoch milliseconds through a small helper. The tests share no state and need no
 * database.
 */
#include <gtest/gtest.h>

#include "backend/mappers.hpp"

namespace gym::backend {
namespace {

// Gives -1 for an unset time, so a field that failed to parse shows up as a plain mismatch instead
// of a dereferenced empty optional.
std::int64_t ms(const std::optional<db::Instant>& t) { return t ? t->time_since_epoch().count() : -1; }

TEST(Mappers, GymRowRenamesAndNullsStayUnset) {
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
              {"created_at", "2024-01-01T00:00:00.123456+00:00"},
              {"updated_at", "2024-02-01T01:00:00+01:00"},
              {"practitioners_can_collect_payments", nullptr}};
  const db::Gym g = gymFromRow(row);
  // Comparing an optional with a plain value is false when it is unset, so these lines check
  // presence and content at once.
  EXPECT_EQ(g.id, "g1");
  EXPECT_EQ(g.logoUrl, "l.png");
  EXPECT_EQ(g.address, "A 1");
  EXPECT_EQ(g.currency, "EUR");
  EXPECT_FALSE(g.timezone.has_value());
  EXPECT_FALSE(g.practitionersCanCollectPayments.has_value());
  EXPECT_EQ(g.isPublic, true);
  EXPECT_FALSE(g.description.has_value());
  // Midnight UTC is 1704067200 s; the fraction .123456 is cut to 123 ms, giving 1704067200123.
  EXPECT_EQ(ms(g.createdAt), 1704067200123) << "offset text, milliseconds kept";
  // 01:00 at +01:00 is 00:00 UTC on 1 February, that is 1706745600 s. Ignoring the offset would
  // give a value 3600000 ms higher.
  EXPECT_EQ(ms(g.updatedAt), 1706745600000) << "a +01:00 offset";

  const db::Gym withZone = gymFromRow(
      {{"id", "g2"}, {"timezone", "Europe/Rome"}, {"practitioners_can_collect_payments", true}});
  EXPECT_EQ(withZone.timezone, "Europe/Rome");
  EXPECT_EQ(withZone.practitionersCanCollectPayments, true);
  EXPECT_FALSE(withZone.name.has_value());  // missing fields stay unset
  EXPECT_FALSE(gymFromRow({{"id", "g3"}, {"created_at", "yesterday"}}).createdAt.has_value())
      << "an unreadable time is left unset";
  // A JSON null in place of the row gives an empty struct and does not throw.
  EXPECT_FALSE(gymFromRow(nullptr).id.has_value());
}

TEST(Mappers, MembershipAndProfile) {
  const db::GymMembership m = membershipFromRow({{"id", "m1"},
                                                 {"gym_id", "g1"},
                                                 {"profile_id", "p1"},
                                                 {"role", "owner"},
                                                 {"status", "active"},
                                                 {"joined_at", "2024-03-01T10:00:00Z"},
                                                 {"expires_at", nullptr},
                                                 {"created_at", "2024-03-01T10:00:00Z"},
                                                 {"updated_at", "2024-03-02T10:00:00Z"}});
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.gymId, "g1");
  EXPECT_EQ(m.profileId, "p1");
  EXPECT_EQ(m.role, "owner");
  EXPECT_EQ(m.status, "active");
  EXPECT_EQ(ms(m.joinedAt), 1709287200000);
  EXPECT_FALSE(m.expiresAt.has_value());
  EXPECT_EQ(ms(m.updatedAt), 1709373600000);

  const db::Profile p = profileFromRow({{"id", "p1"},
                                        {"email", "e@x.io"},
                                        {"full_name", "Ana"},
                                        {"avatar_url", nullptr},
                                        {"role", "trainer"},
                                        {"phone", nullptr},
                                        {"language", "it"},
                                        {"notification_prefs", nullptr}});
  EXPECT_EQ(p.fullName, "Ana");
  EXPECT_EQ(p.language, "it");
  EXPECT_FALSE(p.avatarUrl.has_value());
  // Preferences are held as JSON text, so null and a missing column both become "{}", which
  // readers can parse without a check.
  EXPECT_EQ(p.notificationPrefs, "{}");
  EXPECT_EQ(profileFromRow({{"id", "p2"}}).notificationPrefs, "{}");
  // Compared after parsing, so the spacing of the stored text does not matter.
  EXPECT_EQ(Json::parse(*profileFromRow({{"notification_prefs", {{"email_marketing", false}}}}).notificationPrefs),
            Json({{"email_marketing", false}}));
}

}  // namespace
}  // namespace gym::backend
