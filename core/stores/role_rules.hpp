#pragma once
// Role rules: from the role of the user's membership in the active gym, which
// screens the navigation offers, which paths may be opened, where the user
// lands, and the role tests other stores share. Pure functions; a role may be
// absent (std::nullopt). Memberships and staff rows are the stores' JSON
// records (camelCase fields).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/records.hpp"

namespace gym::stores {

using Json = nlohmann::json;
using Role = std::optional<std::string>;

inline const std::vector<std::string> kStaffRoles{"owner", "admin", "practitioner"};
inline const std::vector<std::string> kPendingInviteRoles{"admin", "practitioner"};
inline const std::vector<std::string> kPractitionerPaths{"/agenda", "/patients", "/availability", "/settings"};
inline const std::vector<std::string> kTransferCandidateRoles{"admin", "trainer"};

// owner 0, admin 1, practitioner 2, anything else 99.
int membershipRoleRank(std::string_view role);

bool isAdminRole(const Role& role);
inline bool isAdmin(const Role& role) { return isAdminRole(role); }
inline bool isGymAdmin(const Role& role) { return isAdminRole(role); }
bool isPractitioner(const Role& role);

struct NavItem {
  std::string key;
  std::string path;
  std::string labelKey;  // in the "navigation" area
  bool exact = false;    // active only on exactly this path
};

std::vector<NavItem> navItemsForRole(const Role& role);
bool canAccessPath(const Role& role, std::string_view path);
std::string homePathForRole(const Role& role);

struct DashboardWidgets {
  bool adminKpis = false;
  bool needsAttention = false;
  bool expiringMemberships = false;
};
DashboardWidgets dashboardWidgetsForRole(const Role& role);

// The membership with the lowest rank, ties to the earlier `joinedAt` (an
// unset one last); std::nullopt for an empty list.
std::optional<db::GymMembership> pickPrimaryMembership(const std::vector<db::GymMembership>& memberships);

// Staff rows ({profile: {id}, memberships: [{role, status}]}) other than the
// user's own that hold an active membership with a transfer-candidate role.
Json transferCandidates(const Json& staffRows, const std::string& profileId);

// What the view needs to draw the frame for a role, published with the gym
// state: {role, isAdmin, isPractitioner, homePath, navItems: [{key, path,
// labelKey, exact}], access: {all: bool, prefixes: [...]}, dashboardWidgets}.
// `access` lists the paths the role may open: with `all` every path; else a
// path equal to a prefix or starting with a prefix followed by "/".
Json roleView(const Role& role);

// The role of a membership record (null or absent role -> none).
Role roleOf(const Json& membership);
Role roleOf(const std::optional<db::GymMembership>& membership);

}  // namespace gym::stores

namespace gym::bridge {
class Router;
}

namespace gym::stores {

// "plugin:roleRules|forRole" {role: text or null} -> roleView(role).
void exposeRoleRules(bridge::Router& router);

}  // namespace gym::stores
