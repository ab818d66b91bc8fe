/*
 * Turns a membership role into what the user may see and open, and picks which membership or staff
 * row counts. Each decision rests on two tests, isAdminRole and isPractitioner, so owner and admin
 * get the same answers, while an absent or unknown role gets no navigation, no paths and no
 * widgets. roleView gathers these answers into one JSON object, and exposeRoleRules serves that
 * object to the page for a role given by name. The functions keep no state beyond constant lists,
 * so they can be called in any order.
 */
#include "stores/role_rules.hpp"

#include <algorithm>

#include "bridge/router.hpp"

namespace gym::stores {

namespace {

bool is(const Role& role, std::string_view name) { return role && *role == name; }

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

const std::vector<NavItem>& adminItems() {
  // Only the dashboard is marked exact: its path "/" begins every other path, so a prefix match
  // would show it as active on each screen.
  static const std::vector<NavItem> items{
      {"dashboard", "/", "navigation.dashboard", true}, {"clients", "/clients", "navigation.clients"},
      {"staff", "/staff", "navigation.staff"},          {"classes", "/classes", "navigation.classes"},
      {"routines", "/routines", "navigation.routines"}, {"finances", "/finances", "navigation.finances"},
      {"services", "/services", "navigation.services"}, {"agenda", "/agenda", "navigation.agenda"},
      {"patients", "/patients", "navigation.patients"},
  };
  return items;
}

const std::vector<NavItem>& practitionerItems() {
  static const std::vector<NavItem> items{
      {"agenda", "/agenda", "navigation.agenda"},
      {"patients", "/patients", "navigation.patients"},
      {"availability", "/availability", "navigation.availability"},
  };
  return items;
}

}  // namespace

int membershipRoleRank(std::string_view role) {
  if (role == "owner") return 0;
  if (role == "admin") return 1;
  if (role == "practitioner") return 2;
  return 99;
}

bool isAdminRole(const Role& role) { return is(role, "owner") || is(role, "admin"); }
bool isPractitioner(const Role& role) { return is(role, "practitioner"); }

std::vector<NavItem> navItemsForRole(const Role& role) {
  if (isAdminRole(role)) return adminItems();
  if (isPractitioner(role)) return practitionerItems();
  return {};
}

bool canAccessPath(const Role& role, std::string_view path) {
  if (isAdminRole(role)) return true;
  if (!isPractitioner(role)) return false;
  for (const auto& prefix : kPractitionerPaths) {
    if (path == prefix) return true;
    // The character after the prefix must be "/", so "/patients/42" passes through "/patients" but
    // "/patientsold" does not. The size test comes first because it makes the index into `path`
    // valid.
    if (path.size() > prefix.size() && path.substr(0, prefix.size()) == prefix && path[prefix.size()] == '/')
      return true;
  }
  return false;
}

// Everyone who is not a practitioner lands on "/", an absent role included.
std::string homePathForRole(const Role& role) { return isPractitioner(role) ? "/agenda" : "/"; }

DashboardWidgets dashboardWidgetsForRole(const Role& role) {
  const bool admin = isAdminRole(role);
  return {admin, admin, admin};
}

Role roleOf(const Json& membership) {
  if (!membership.is_object()) return std::nullopt;
  auto it = membership.find("role");
  if (it == membership.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Role roleOf(const std::optional<db::GymMembership>& membership) { return membership ? membership->role : std::nullopt; }

std::optional<db::GymMembership> pickPrimaryMembership(const std::vector<db::GymMembership>& memberships) {
  if (memberships.empty()) return std::nullopt;
  const db::GymMembership* best = &memberships.front();
  auto joinedBefore = [](const db::GymMembership& a, const db::GymMembership& b) {
    return a.joinedAt && (!b.joinedAt || *a.joinedAt < *b.joinedAt);
  };
  // The first element is also compared with itself, which changes nothing. On a full tie the
  // earlier list entry stays, since `best` moves only on a strictly better candidate. A missing
  // role ranks 99, like an unknown one.
  for (const auto& m : memberships) {
    const int rank = membershipRoleRank(m.role.value_or(""));
    const int bestRank = membershipRoleRank(best->role.value_or(""));
    if (rank < bestRank || (rank == bestRank && joinedBefore(m, *best))) best = &m;
  }
  return *best;
}

Json transferCandidates(const Json& staffRows, const std::string& profileId) {
  Json out = Json::array();
  if (!staffRows.is_array()) return out;
  for (const auto& row : staffRows) {
    // Each row must be a JSON object, because `value` throws on other types. A profile that is
    // null or not an object gives an empty id, so such a row is skipped only when `profileId` is
    // empty too.
    const Json profile = row.value("profile", Json::object());
    const std::string id = profile.is_object() ? profile.value("id", std::string()) : std::string();
    if (id == profileId) continue;
    const Json memberships = row.value("memberships", Json::array());
    const bool qualifies = memberships.is_array() &&
                           std::any_of(memberships.begin(), memberships.end(), [](const Json& m) {
                             const Role role = roleOf(m);
                             // The object test must precede `m.value`, which throws on a
                             // non-object. One membership has to meet both conditions: an inactive
                             // admin and an active practitioner membership do not add up to a
                             // candidate.
                             return m.is_object() && m.value("status", std::string()) == "active" && role &&
                                    contains(kTransferCandidateRoles, *role);
                           });
    if (qualifies) out.push_back(row);
  }
  return out;
}

Json roleView(const Role& role) {
  Json items = Json::array();
  for (const auto& item : navItemsForRole(role))
    items.push_back({{"key", item.key}, {"path", item.path}, {"labelKey", item.labelKey}, {"exact", item.exact}});
  // Admins get `all` with an empty prefix list, practitioners the reverse. Any other role gets
  // false and an empty list, which together open nothing.
  Json access{{"all", isAdminRole(role)}, {"prefixes", Json::array()}};
  if (isPractitioner(role)) access["prefixes"] = kPractitionerPaths;
  const auto widgets = dashboardWidgetsForRole(role);
  return Json{{"role", role ? Json(*role) : Json()},
              {"isAdmin", isAdminRole(role)},
              {"isPractitioner", isPractitioner(role)},
              {"homePath", homePathForRole(role)},
              {"navItems", std::move(items)},
              {"access", std::move(access)},
              {"dashboardWidgets",
               {{"adminKpis", widgets.adminKpis},
                {"needsAttention", widgets.needsAttention},
                {"expiringMemberships", widgets.expiringMemberships}}}};
}

void exposeRoleRules(bridge::Router& router) {
  router.expose("plugin:roleRules|forRole", [](const Json& args, const bridge::Caller&, bridge::Reply reply) {
    Role role;
    // A missing, null or non-text role is no error: the reply is the view for no role.
    if (args.is_object() && args.contains("role") && args["role"].is_string()) role = args["role"].get<std::string>();
    reply.resolve(roleView(role));
  });
}

}  // namespace gym::stores
