/*
 * Checks the role rules as plain function calls: a role, or none, goes in, and navigation items,
 * path decisions, a home path, a chosen membership or a JSON view comes out. The expected lists
 * and counts are written out literally, so a new navigation item or path prefix has to be entered
 * here too. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "stores/role_rules.hpp"

using namespace gym::stores;
namespace db = gym::db;

namespace {
std::vector<std::string> keys(const std::vector<NavItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.key);
  return out;
}
}  // namespace

TEST(RoleRules, NavigationByRole) {
  // Vectors compare element by element, so this pins the order of the menu as well as its content.
  // Owner and admin are held to the same list.
  const std::vector<std::string> admin{"dashboard", "clients",  "staff",  "classes", "routines",
                                       "finances",  "services", "agenda", "patients"};
  EXPECT_EQ(keys(navItemsForRole("owner")), admin);
  EXPECT_EQ(keys(navItemsForRole("admin")), admin);
  EXPECT_EQ(keys(navItemsForRole("practitioner")), (std::vector<std::string>{"agenda", "patients", "availability"}));
  EXPECT_TRUE(navItemsForRole("trainer").empty());
  EXPECT_TRUE(navItemsForRole(std::nullopt).empty());
  EXPECT_TRUE(navItemsForRole("admin").front().exact);
}

TEST(RoleRules, PathAccessAndHome) {
  struct Case {
    Role role;
    std::string path;
    bool allowed;
  };
  // The pair "/agenda/2026-01-01" and "/agendax" fixes how a prefix matches: the path must equal
  // it or go on with a slash, so sharing the first letters is not enough.
  const std::vector<Case> cases{
      {"owner", "/availability", true},
      {"admin", "/anything/else", true},
      {"practitioner", "/agenda", true},
      {"practitioner", "/agenda/2026-01-01", true},
      {"practitioner", "/settings", true},
      {"practitioner", "/agendax", false},
      {"practitioner", "/clients", false},
      {"practitioner", "/", false},
      {"client", "/", false},
      {"trainer", "/agenda", false},
      {std::nullopt, "/", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(canAccessPath(c.role, c.path), c.allowed) << c.role.value_or("(none)") << " " << c.path;
  EXPECT_EQ(homePathForRole("practitioner"), "/agenda");
  EXPECT_EQ(homePathForRole("owner"), "/");
  EXPECT_EQ(homePathForRole(std::nullopt), "/");
  EXPECT_TRUE(dashboardWidgetsForRole("admin").adminKpis);
  EXPECT_FALSE(dashboardWidgetsForRole("practitioner").expiringMemberships);
}

TEST(RoleRules, PrimaryMembershipPrefersRankThenEarlierJoin) {
  auto membership = [](const char* id, const char* role, std::optional<std::int64_t> joinedMs) {
    db::GymMembership m;
    m.id = id;
    m.role = role;
    if (joinedMs) m.joinedAt = db::Instant(std::chrono::milliseconds(*joinedMs));
    return m;
  };
  // Dereferences the result at once, so it may only be given a non-empty list; the empty list is
  // checked separately below.
  auto pick = [](const std::vector<db::GymMembership>& list) { return pickPrimaryMembership(list)->id.value_or(""); };
  // The admin joined at 9000 and the practitioner at 1000, yet the admin is picked: rank is
  // compared first, and the join time only settles ties.
  EXPECT_EQ(pick({membership("p", "practitioner", 1000), membership("a", "admin", 9000)}), "a");
  EXPECT_EQ(pick({membership("late", "admin", 9000), membership("early", "admin", 1000)}), "early");
  EXPECT_EQ(pick({membership("unknown", "admin", std::nullopt), membership("known", "admin", 9000)}), "known")
      << "an unset join time comes last";
  EXPECT_EQ(pick({membership("x", "client", std::nullopt)}), "x");
  EXPECT_FALSE(pickPrimaryMembership({}).has_value());
}

TEST(RoleRules, TransferCandidates) {
  // Each row tests one reason: "me" is the profile passed as the second argument, "t" qualifies by
  // its second membership although the first does not, "pending" has the right role but not the
  // status, and "p" is active in a role that cannot receive the gym.
  const Json rows = Json::parse(R"([
    {"profile":{"id":"me"},"memberships":[{"role":"admin","status":"active"}]},
    {"profile":{"id":"a"},"memberships":[{"role":"admin","status":"active"}]},
    {"profile":{"id":"t"},"memberships":[{"role":"practitioner","status":"active"},{"role":"trainer","status":"active"}]},
    {"profile":{"id":"pending"},"memberships":[{"role":"admin","status":"pending"}]},
    {"profile":{"id":"p"},"memberships":[{"role":"practitioner","status":"active"}]}])");
  const Json out = transferCandidates(rows, "me");
  // A fatal check, because the next lines index both rows.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["profile"]["id"], "a");
  EXPECT_EQ(out[1]["profile"]["id"], "t");
}

TEST(RoleRules, RoleViewCarriesWhatTheFrameDraws) {
  const Json v = roleView("practitioner");
  EXPECT_EQ(v["homePath"], "/agenda");
  EXPECT_FALSE(v["access"]["all"]);
  EXPECT_EQ(v["access"]["prefixes"].size(), 4u);
  EXPECT_EQ(v["navItems"][2]["labelKey"], "navigation.availability");
  const Json none = roleView(std::nullopt);
  EXPECT_TRUE(none["role"].is_null());
  EXPECT_TRUE(none["navItems"].empty());
  EXPECT_TRUE(roleView("owner")["access"]["all"]);
}
