/*
 * Builds a gym's staff roster from the local database and publishes a snapshot of it to the page.
 * loadStaff reads memberships, profiles and counts, keeps the owner apart from the other people
 * and remembers the gym, so that refreshAfterSync can reload it when a sync changes a table it
 * depends on. The snapshot merges owner and staff into the display list each time it is taken.
 * cancelInvite and removeStaff write locally, ask for a background sync and then reload, so the
 * page does not wait for the backend.
 */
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
#include "rules/text.hpp"
#include "stores/client_store.hpp"
#include "util/error.hpp"

namespace gym::stores {
namespace {

using namespace db::where;

constexpr const char* kTag = "[staffStore]";
// One query fetches everyone with these roles; loadStaff then separates the owner. The values are
// Json because the `in` condition takes them in that form.
const std::vector<Json> kRosterRoles{"admin", "trainer", "practitioner", "owner"};

// The texts and flags the roster screen shows and sorts by, added to the row.
Json rosterRowJson(const StaffRow& row, const std::optional<std::string>& me) {
  // Starting from staffRowJson keeps the fields shared with `staff` and `owner` identical.
  Json out = staffRowJson(row);
  const std::string name = displayName(row.profile);
  std::vector<std::string> roles;
  bool isOwner = false;
  for (const auto& m : row.memberships) {
    roles.push_back(m.role.value_or(""));
    if (m.role == "owner") isOwner = true;
  }
  // Sorted so that the key does not depend on join order: trainer then admin, or the reverse, both
  // give "admin,trainer".
  std::sort(roles.begin(), roles.end());
  std::string rolesKey;
  for (const auto& r : roles) rolesKey += (rolesKey.empty() ? "" : ",") + r;
  out["displayName"] = name;
  out["nameSortKey"] = rules::toLower(name);
  out["rolesSortKey"] = rolesKey;
  out["isOwner"] = isOwner;
  // For the signed-in user only `remove` is cleared afterwards; a cancelInvite stays. When signed
  // out, nothing is cleared. removeStaff checks the same rule itself.
  out["actions"] = staffRowActions(row.memberships);
  // Nobody removes themselves from the gym.
  if (me && row.profile.id.value_or("") == *me) out["actions"]["remove"] = nullptr;
  return out;
}

}  // namespace

std::vector<StaffRow> mergeOwnerRow(const std::optional<StaffRow>& owner, const std::vector<StaffRow>& staff) {
  if (!owner) return staff;
  const std::string ownerId = owner->profile.id.value_or("");
  // The owner's counts stand as they are. loadStaff counts by person, so an owner who teaches 3
  // classes and is also a trainer has 3 in both rows; adding them would show 6.
  std::vector<StaffRow> out{*owner};
  for (const auto& row : staff) {
    if (row.profile.id.value_or("") == ownerId)
      out.front().memberships.insert(out.front().memberships.end(), row.memberships.begin(), row.memberships.end());
    else
      out.push_back(row);
  }
  return out;
}

Json staffRowActions(const std::vector<db::GymMembership>& memberships) {
  Json none{{"cancelInvite", nullptr}, {"remove", nullptr}};
  // A separate pass over all memberships, so an owner role anywhere in the list, whatever its
  // status, rules out both actions.
  for (const auto& m : memberships)
    if (m.role == "owner") return none;
  // Pending is searched through the whole list before active: an active admin with a pending
  // trainer membership gets cancelInvite for trainer and no remove.
  for (const auto& m : memberships)
    if (m.status == "pending") {
      // The role is enough here because cancelInvite finds its rows by gym, person and role, while
      // removeStaff needs the membership's id.
      none["cancelInvite"] = Json{{"role", m.role.value_or("")}};
      return none;
    }
  for (const auto& m : memberships)
    if (m.status == "active") {
      none["remove"] = Json{{"membershipId", m.id.value_or("")}};
      return none;
    }
  // Reached when no membership is pending or active, for example when all are inactive.
  return none;
}

Json staffRowJson(const StaffRow& row) {
  Json memberships = Json::array();
  for (const auto& m : row.memberships) memberships.push_back(membershipRecord(m));
  return Json{{"profile", profileRecord(row.profile)},
              {"memberships", std::move(memberships)},
              {"assignedClientsCount", row.assignedClientsCount},
              {"weeklyClassesCount", row.weeklyClassesCount}};
}

StaffStore::StaffStore(StoreContext context, CurrentUser currentUser, Publish publish)
    : context_(std::move(context)), currentUser_(std::move(currentUser)), publish_(std::move(publish)) {
  // The callback holds `this`, which is why the destructor has to unsubscribe.
  unfollowTables_ = context_.sync.onTablesChanged(
      [this](const std::set<std::string>& tables) { refreshAfterSync(tables); });
}

StaffStore::~StaffStore() {
  if (unfollowTables_) unfollowTables_();
}

void StaffStore::refreshAfterSync(const std::set<std::string>& tables) {
  // These are the tables loadStaff reads. If it starts reading another one, add it here, or synced
  // changes to it stay unseen until the next load.
  static const std::set<std::string> kShown = {"gym_memberships", "profiles", "professional_clients",
                                               "gym_class_templates"};
  // No gym has been loaded, or reset() cleared it; a sync must not bring a roster back then.
  if (loadedGym_.empty()) return;
  if (std::none_of(tables.begin(), tables.end(), [](const std::string& t) { return kShown.count(t) != 0; })) return;
  // loadStaff rethrows after publishing its error. No page command waits for an answer here, so
  // the exception ends in the log while the page still sees `error`.
  try {
    loadStaff(loadedGym_);
  } catch (const std::exception& e) {
    spdlog::warn("[staffStore] reload after sync failed: {}", e.what());
  }
}

Json StaffStore::snapshot() const {
  Json roster = Json::array();
  const auto me = currentUser_ ? currentUser_() : std::nullopt;
  for (const auto& row : mergeOwnerRow(owner_, staff_)) roster.push_back(rosterRowJson(row, me));
  // Unmerged: an owner's other roles stay here as a separate staff row and are joined to the owner
  // only in `roster`.
  Json staff = Json::array();
  for (const auto& row : staff_) staff.push_back(staffRowJson(row));
  return Json{{"staff", std::move(staff)},
              {"owner", owner_ ? staffRowJson(*owner_) : Json(nullptr)},
              {"loaded", loaded_},
              {"loading", loading_},
              {"error", error_ ? Json(*error_) : Json(nullptr)},
              {"roster", std::move(roster)}};
}

void StaffStore::publish() const {
  if (publish_) publish_(snapshot());
}

void StaffStore::reset() {
  staff_.clear();
  owner_.reset();
  // False means nothing has been read yet, unlike a gym without staff, for which loadStaff sets it
  // to true.
  loaded_ = false;
  loading_ = false;
  error_.reset();
  loadedGym_.clear();
  publish();
}

void StaffStore::loadStaff(const std::string& gymId) {
  // Set before reading, so that after a failed load the next relevant sync tries this gym again.
  loadedGym_ = gymId;
  loading_ = true;
  error_.reset();
  publish();
  // An empty roster is a valid result: it counts as loaded and carries no error.
  auto finishEmpty = [this] {
    staff_.clear();
    owner_.reset();
    loading_ = false;
    loaded_ = true;
    publish();
  };
  try {
    db::LocalDb local(context_.database);
    db::FindOptions find;
    find.where = all({eq("gymId", gymId), in("role", kRosterRoles), isNull("deletedAt")});
    // Join order decides which active owner is taken, the order of the people and the order of
    // memberships within a row.
    find.orderBy = {{"joinedAt"}};
    const auto memberships = local.findMany<db::GymMembership>(find);
    if (memberships.empty()) return finishEmpty();

    std::optional<db::GymMembership> ownerMembership;
    std::vector<db::GymMembership> others;
    for (const auto& m : memberships) {
      if (m.role == "owner") {
        // Only the first active owner membership counts. Further or inactive owner memberships are
        // dropped, not listed as staff.
        if (!ownerMembership && m.status == "active") ownerMembership = m;
      } else {
        others.push_back(m);
      }
    }
    const std::string ownerId = ownerMembership ? ownerMembership->profileId.value_or("") : std::string();

    std::vector<Json> personIds;
    // Someone with two roles appears twice here, which does not change what the `in` condition
    // matches.
    for (const auto& m : others) personIds.push_back(m.profileId.value_or(""));
    if (ownerMembership) personIds.push_back(ownerId);
    db::FindOptions profileFind;
    profileFind.where = in("id", personIds);
    std::map<std::string, db::Profile> profiles;
    for (auto& p : local.findMany<db::Profile>(profileFind)) profiles[p.id.value_or("")] = std::move(p);

    // Group by person in membership order; people without a local profile wait for a pull.
    std::vector<std::string> order;
    // The map sorts by id, so `order` records first appearance: memberships of B, A, B give the
    // rows B, A, with both of B's memberships in the first.
    std::map<std::string, std::vector<db::GymMembership>> grouped;
    for (const auto& m : others) {
      const std::string person = m.profileId.value_or("");
      if (!profiles.count(person)) continue;
      // emplace leaves an existing group untouched, so `added` is true only at a person's first
      // membership.
      auto [it, added] = grouped.emplace(person, std::vector<db::GymMembership>{});
      if (added) order.push_back(person);
      it->second.push_back(m);
    }
    // An owner whose profile is not local yet is left out like anyone else; if nobody remains, the
    // roster is published as empty.
    const bool ownerKept = ownerMembership && profiles.count(ownerId);
    if (order.empty() && !ownerKept) return finishEmpty();

    std::vector<Json> kept(order.begin(), order.end());
    if (ownerKept) kept.push_back(ownerId);
    std::map<std::string, int> clientsCount, classesCount;
    db::FindOptions assignments;
    assignments.where = all({eq("gymId", gymId), eq("status", "active"), in("professionalId", kept)});
    // Each row adds one to its professional's count, so no other column is needed.
    assignments.columns = {"professionalId"};
    for (const auto& a : local.findMany<db::ProfessionalClient>(assignments))
      ++clientsCount[a.professionalId.value_or("")];
    db::FindOptions series;
    // Not limited to the people kept: classes of other instructors are counted too, but never
    // looked up.
    series.where = all({eq("gymId", gymId), eq("isActive", true), isNull("deletedAt")});
    series.columns = {"instructorId"};
    for (const auto& s : local.findMany<db::GymClassTemplate>(series))
      if (s.instructorId && !s.instructorId->empty()) ++classesCount[*s.instructorId];

    // Indexing the count maps yields 0 for someone without assignments or classes. The profile is
    // present for every person passed in, as those without one were filtered out above.
    auto row = [&](const std::string& person, std::vector<db::GymMembership> ms) {
      return StaffRow{profiles[person], std::move(ms), clientsCount[person], classesCount[person]};
    };
    std::vector<StaffRow> staff;
    for (const auto& person : order) staff.push_back(row(person, std::move(grouped[person])));
    // Replaced only after all queries have succeeded, so a failed read leaves the previous roster
    // in place beside the error.
    staff_ = std::move(staff);
    if (ownerKept)
      owner_ = row(ownerId, {*ownerMembership});
    else
      owner_.reset();
    loading_ = false;
    loaded_ = true;
    publish();
  } catch (...) {
    // The text is for the snapshot; the rethrow lets the caller learn of the failure as well.
    error_ = i18n::toUserMessage(context_.i18n, std::current_exception());
    loading_ = false;
    publish();
    throw;
  }
}

void StaffStore::cancelInvite(const std::string& gymId, const std::string& profileId, const std::string& role) {
  db::LocalDb local(context_.database);
  // Used for both the lookup and the delete. Requiring "pending" means a membership that has
  // become active in the meantime is left alone.
  const auto condition = all(
      {eq("gymId", gymId), eq("profileId", profileId), eq("role", role), eq("status", "pending")});
  db::FindOptions find;
  find.where = condition;
  find.columns = {"pendingSync", "syncedAt"};
  bool backendKnows = false;
  // A row with pendingSync set and no syncedAt exists only locally, so deleting it is enough. If
  // either says otherwise for one row, the call is queued. With no matching row, nothing is
  // queued.
  for (const auto& m : local.findMany<db::GymMembership>(find))
    if (!m.pendingSync.value_or(false) || m.syncedAt) backendKnows = true;
  // The local delete and the queued call are written together or not at all.
  db::Database& database = context_.database();
  database.execute("SAVEPOINT staff_cancel");
  try {
    local.remove<db::GymMembership>(condition);
    if (backendKnows)
      context_.sync.enqueueRpc("cancel_staff_invite",
                               Json{{"p_gym_id", gymId}, {"p_profile_id", profileId}, {"p_role", role}});
  } catch (...) {
    // ROLLBACK TO undoes the writes but keeps the savepoint open, so it must still be released.
    database.execute("ROLLBACK TO staff_cancel");
    database.execute("RELEASE staff_cancel");
    throw;
  }
  database.execute("RELEASE staff_cancel");
  // Requested after the release, so that the cycle does not start from a half-written
  // cancellation.
  context_.sync.requestBackgroundSync(kTag);
  loadStaff(gymId);
}

void StaffStore::removeStaff(const std::string& membershipId) {
  db::LocalDb local(context_.database);
  db::FindOptions find;
  // A membership already soft-deleted counts as not found, so removing it twice fails the second
  // time.
  find.where = all({eq("id", membershipId), isNull("deletedAt")});
  const auto membership = local.findFirst<db::GymMembership>(find);
  if (!membership) throw AppError(ErrorKind::NotFound, "Membership not found");
  // The owner leaves only through an ownership transfer, and nobody removes themselves.
  if (membership->role == "owner") throw RefusalError("OWNER_MEMBERSHIP", "The owner cannot be removed");
  const auto me = currentUser_ ? currentUser_() : std::nullopt;
  if (me && membership->profileId == *me) throw RefusalError("OWN_MEMBERSHIP", "You cannot remove your own membership");
  const std::int64_t now = context_.clock.nowMs();
  // The row stays in the table for the push; the roster drops it because loadStaff skips rows with
  // deletedAt.
  local.update<db::GymMembership>(Json{{"deletedAt", now}, {"updatedAt", now}, {"pendingSync", true}},
                                  eq("id", membershipId));
  context_.sync.markPendingSync("gym_memberships", membershipId);
  context_.sync.requestBackgroundSync(kTag);
  // The gym comes from the membership, so its roster becomes the loaded one even if another was
  // shown before.
  loadStaff(membership->gymId.value_or(""));
}

// The commands answer null; the page gets the resulting state from the published snapshots.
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
