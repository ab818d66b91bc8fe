#include "stores/staff_store.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <spdlog/spdlog.h>

#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "db/query.hpp"
#include "db/records.hpp"
#include "i18n/error_mapper.hpp"
#include "stores/client_store.hpp"
#include "util/error.hpp"

namespace gym::stores {
namespace {

using namespace db::where;

constexpr const char* kTag = "[staffStore]";
const std::vector<Json> kRosterRoles{"admin", "trainer", "practitioner", "owner"};

Json isoOrNull(const db::Row& r, const char* field) {
  auto it = r.find(field);
  if (it == r.end() || !it->is_number()) return nullptr;
  return isoFromMs(it->get<std::int64_t>());
}

Json textOrNull(const db::Row& r, const char* field) {
  auto it = r.find(field);
  return it != r.end() && it->is_string() ? Json(it->get<std::string>()) : Json(nullptr);
}

std::string text(const db::Row& r, const char* field, const std::string& fallback = {}) {
  auto it = r.find(field);
  return it != r.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// A local profile as the page's profile record: no notification preferences, a
// missing role reads "client", a missing update time reads the creation time.
Json profileRecord(const db::Row& r) {
  const Json created = isoOrNull(r, "createdAt");
  const Json updated = isoOrNull(r, "updatedAt");
  return Json{{"id", text(r, "id")},
              {"email", text(r, "email")},
              {"fullName", textOrNull(r, "fullName")},
              {"role", text(r, "role", "client")},
              {"avatarUrl", textOrNull(r, "avatarUrl")},
              {"phone", textOrNull(r, "phone")},
              {"language", text(r, "language", "en")},
              {"createdAt", created},
              {"updatedAt", updated.is_null() ? created : updated}};
}

Json membershipRecord(const db::Row& r) {
  return Json{{"id", text(r, "id")},
              {"gymId", text(r, "gymId")},
              {"profileId", text(r, "profileId")},
              {"role", text(r, "role")},
              {"status", text(r, "status")},
              {"joinedAt", isoOrNull(r, "joinedAt")},
              {"expiresAt", isoOrNull(r, "expiresAt")},
              {"createdAt", isoOrNull(r, "createdAt")},
              {"updatedAt", isoOrNull(r, "updatedAt")}};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The texts and flags the roster screen shows and sorts by.
Json rosterRow(Json row, const std::optional<std::string>& me) {
  const Json& profile = row["profile"];
  const std::string name = displayName(profile);
  std::vector<std::string> roles;
  bool isOwner = false;
  for (const auto& m : row["memberships"]) {
    roles.push_back(m.value("role", ""));
    if (m.value("role", "") == "owner") isOwner = true;
  }
  std::sort(roles.begin(), roles.end());
  std::string rolesKey;
  for (const auto& r : roles) rolesKey += (rolesKey.empty() ? "" : ",") + r;
  row["displayName"] = name;
  row["nameSortKey"] = lower(name);
  row["rolesSortKey"] = rolesKey;
  row["isOwner"] = isOwner;
  row["actions"] = staffRowActions(row["memberships"]);
  // Nobody removes themselves from the gym.
  if (me && profile.value("id", "") == *me) row["actions"]["remove"] = nullptr;
  return row;
}

}  // namespace

Json mergeOwnerRow(const Json& owner, const Json& staff) {
  if (!owner.is_object()) return staff;
  const std::string ownerId = owner["profile"].value("id", "");
  Json first = owner;
  Json rest = Json::array();
  for (const auto& row : staff) {
    if (row["profile"].value("id", "") == ownerId) {
      for (const auto& m : row["memberships"]) first["memberships"].push_back(m);
    } else {
      rest.push_back(row);
    }
  }
  Json out = Json::array({first});
  for (auto& row : rest) out.push_back(std::move(row));
  return out;
}

Json staffRowActions(const Json& memberships) {
  Json none{{"cancelInvite", nullptr}, {"remove", nullptr}};
  for (const auto& m : memberships)
    if (m.value("role", "") == "owner") return none;
  for (const auto& m : memberships)
    if (m.value("status", "") == "pending") {
      none["cancelInvite"] = Json{{"role", m.value("role", "")}};
      return none;
    }
  for (const auto& m : memberships)
    if (m.value("status", "") == "active") {
      none["remove"] = Json{{"membershipId", m.value("id", "")}};
      return none;
    }
  return none;
}

StaffStore::StaffStore(StoreContext context, CurrentUser currentUser, Publish publish)
    : context_(std::move(context)), currentUser_(std::move(currentUser)), publish_(std::move(publish)) {
  unfollowTables_ = context_.sync.onTablesChanged(
      [this](const std::set<std::string>& tables) { refreshAfterSync(tables); });
}

StaffStore::~StaffStore() {
  if (unfollowTables_) unfollowTables_();
}

void StaffStore::refreshAfterSync(const std::set<std::string>& tables) {
  static const std::set<std::string> kShown = {"gym_memberships", "profiles", "professional_clients",
                                               "gym_class_templates"};
  if (loadedGym_.empty()) return;
  if (std::none_of(tables.begin(), tables.end(), [](const std::string& t) { return kShown.count(t) != 0; })) return;
  try {
    loadStaff(loadedGym_);
  } catch (const std::exception& e) {
    spdlog::warn("[staffStore] reload after sync failed: {}", e.what());
  }
}

Json StaffStore::snapshot() const {
  Json roster = Json::array();
  const auto me = currentUser_ ? currentUser_() : std::nullopt;
  for (const auto& row : mergeOwnerRow(owner_, staff_)) roster.push_back(rosterRow(row, me));
  return Json{{"staff", staff_},
              {"owner", owner_},
              {"loaded", loaded_},
              {"loading", loading_},
              {"error", error_ ? Json(*error_) : Json(nullptr)},
              {"roster", std::move(roster)}};
}

void StaffStore::publish() const {
  if (publish_) publish_(snapshot());
}

void StaffStore::reset() {
  staff_ = Json::array();
  owner_ = nullptr;
  loaded_ = false;
  loading_ = false;
  error_.reset();
  loadedGym_.clear();
  publish();
}

void StaffStore::loadStaff(const std::string& gymId) {
  loadedGym_ = gymId;
  loading_ = true;
  error_.reset();
  publish();
  auto finishEmpty = [this] {
    staff_ = Json::array();
    owner_ = nullptr;
    loading_ = false;
    loaded_ = true;
    publish();
  };
  try {
    db::LocalDb local(context_.database);
    db::FindOptions find;
    find.where = all({eq("gymId", gymId), in("role", kRosterRoles), isNull("deletedAt")});
    find.orderBy = {{"joinedAt"}};
    const db::Rows memberships = local.findMany("gymMemberships", find);
    if (memberships.empty()) return finishEmpty();

    std::optional<db::Row> ownerMembership;
    std::vector<db::Row> others;
    for (const auto& m : memberships) {
      if (text(m, "role") == "owner") {
        if (!ownerMembership && text(m, "status") == "active") ownerMembership = m;
      } else {
        others.push_back(m);
      }
    }

    std::vector<Json> personIds;
    for (const auto& m : others) personIds.push_back(text(m, "profileId"));
    if (ownerMembership) personIds.push_back(text(*ownerMembership, "profileId"));
    db::FindOptions profileFind;
    profileFind.where = in("id", personIds);
    std::map<std::string, Json> profiles;
    for (const auto& p : local.findMany("profiles", profileFind)) profiles[text(p, "id")] = profileRecord(p);

    // Group by person in membership order; people without a local profile wait for a pull.
    std::vector<std::string> order;
    std::map<std::string, Json> grouped;
    for (const auto& m : others) {
      const std::string person = text(m, "profileId");
      if (!profiles.count(person)) continue;
      auto [it, added] = grouped.emplace(person, Json::array());
      if (added) order.push_back(person);
      it->second.push_back(membershipRecord(m));
    }
    const bool ownerKept = ownerMembership && profiles.count(text(*ownerMembership, "profileId"));
    if (order.empty() && !ownerKept) return finishEmpty();

    std::vector<Json> kept(order.begin(), order.end());
    if (ownerKept) kept.push_back(text(*ownerMembership, "profileId"));
    std::map<std::string, int> clientsCount, classesCount;
    db::FindOptions assignments;
    assignments.where = all({eq("gymId", gymId), eq("status", "active"), in("professionalId", kept)});
    for (const auto& a : local.findMany("professionalClients", assignments)) ++clientsCount[text(a, "professionalId")];
    db::FindOptions series;
    series.where = all({eq("gymId", gymId), eq("isActive", true), isNull("deletedAt")});
    for (const auto& s : local.findMany("gymClassTemplates", series))
      if (const std::string instructor = text(s, "instructorId"); !instructor.empty()) ++classesCount[instructor];

    auto row = [&](const std::string& person, Json ms) {
      return Json{{"profile", profiles[person]},
                  {"memberships", std::move(ms)},
                  {"assignedClientsCount", clientsCount[person]},
                  {"weeklyClassesCount", classesCount[person]}};
    };
    Json staff = Json::array();
    for (const auto& person : order) staff.push_back(row(person, grouped[person]));
    staff_ = std::move(staff);
    owner_ = ownerKept ? row(text(*ownerMembership, "profileId"), Json::array({membershipRecord(*ownerMembership)}))
                       : Json(nullptr);
    loading_ = false;
    loaded_ = true;
    publish();
  } catch (...) {
    error_ = i18n::toUserMessage(context_.i18n, std::current_exception());
    loading_ = false;
    publish();
    throw;
  }
}

void StaffStore::cancelInvite(const std::string& gymId, const std::string& profileId, const std::string& role) {
  db::LocalDb local(context_.database);
  const auto condition = all(
      {eq("gymId", gymId), eq("profileId", profileId), eq("role", role), eq("status", "pending")});
  db::FindOptions find;
  find.where = condition;
  const db::Rows rows = local.findMany("gymMemberships", find);
  bool backendKnows = false;
  for (const auto& r : rows) {
    const bool pending = r.value("pendingSync", false);
    const bool pushed = r.contains("syncedAt") && r["syncedAt"].is_number();
    if (!pending || pushed) backendKnows = true;
  }
  // The local delete and the queued call are written together or not at all.
  db::Database& database = context_.database();
  database.execute("SAVEPOINT staff_cancel");
  try {
    local.remove("gymMemberships", condition);
    if (backendKnows)
      context_.sync.enqueueRpc("cancel_staff_invite",
                               Json{{"p_gym_id", gymId}, {"p_profile_id", profileId}, {"p_role", role}});
  } catch (...) {
    database.execute("ROLLBACK TO staff_cancel");
    database.execute("RELEASE staff_cancel");
    throw;
  }
  database.execute("RELEASE staff_cancel");
  context_.sync.requestBackgroundSync(kTag);
  loadStaff(gymId);
}

void StaffStore::removeStaff(const std::string& membershipId) {
  db::LocalDb local(context_.database);
  db::FindOptions find;
  find.where = all({eq("id", membershipId), isNull("deletedAt")});
  const auto membership = local.findFirst("gymMemberships", find);
  if (!membership) throw AppError(ErrorKind::NotFound, "Membership not found");
  // The owner leaves only through an ownership transfer, and nobody removes themselves.
  if (text(*membership, "role") == "owner") throw RefusalError("OWNER_MEMBERSHIP", "The owner cannot be removed");
  const auto me = currentUser_ ? currentUser_() : std::nullopt;
  if (me && *me == text(*membership, "profileId"))
    throw RefusalError("OWN_MEMBERSHIP", "You cannot remove your own membership");
  const std::int64_t now = context_.clock.nowMs();
  local.update("gymMemberships", Json{{"deletedAt", now}, {"updatedAt", now}, {"pendingSync", true}},
               eq("id", membershipId));
  context_.sync.markPendingSync("gym_memberships", membershipId);
  context_.sync.requestBackgroundSync(kTag);
  loadStaff(text(*membership, "gymId"));
}

void exposeStaffStore(bridge::Router& router, boost::asio::any_io_executor executor,
                      std::shared_ptr<StaffStore> store) {
  bridge::StoreCommands commands(router, std::move(executor), "staffStore");
  StaffStore& s = *store;
  commands.on("loadStaff", [&s](const bridge::Args& a) {
    s.loadStaff(a.text("gymId"));
    return Json(nullptr);
  });
  commands.on("cancelInvite", [&s](const bridge::Args& a) {
    s.cancelInvite(a.text("gymId"), a.text("profileId"), a.text("role"));
    return Json(nullptr);
  });
  commands.on("removeStaff", [&s](const bridge::Args& a) {
    s.removeStaff(a.text("membershipId"));
    return Json(nullptr);
  });
  commands.on("reset", [&s](const bridge::Args&) {
    s.reset();
    return Json(nullptr);
  });
}

}  // namespace gym::stores
