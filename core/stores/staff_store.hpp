#pragma once
// The staff store `staffStore`: the people who work in the active gym, read from
// the local mirror. The owner apart, one row per other person with all their
// staff memberships (active, pending or inactive), the members assigned to them
// and the weekly classes they teach.
//
// Cancelling a person's pending staff membership deletes the local rows at once
// and, for rows the backend knows, queues the call "cancel_staff_invite".
// Removing staff is a pending soft delete that the push sends as a delete. The
// owner's membership and the user's own are never removed from here.
//
// Page commands ("plugin:staffStore|<op>"): loadStaff {gymId}, cancelInvite
// {gymId, profileId, role}, removeStaff {membershipId}, reset.
// State: "store://staffStore" {staff, owner, loaded, loading, error, roster}.
// `roster` is the display list (the owner's row first, merged with any staff row
// of the same person); each roster row carries {profile, memberships,
// assignedClientsCount, weeklyClassesCount, displayName, nameSortKey,
// rolesSortKey, isOwner, actions: {cancelInvite: {role} | null, remove:
// {membershipId} | null}}.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "db/records.hpp"
#include "stores/store_context.hpp"

namespace gym::bridge {
class Router;
}

namespace gym::stores {

using Json = nlohmann::json;

// The roles a staff invitation may carry.
inline const std::vector<std::string> kStaffInviteRoles{"admin", "trainer", "practitioner"};

// One person of the roster: their local profile, their memberships in the gym
// (in join order) and what they do there.
struct StaffRow {
  db::Profile profile;
  std::vector<db::GymMembership> memberships;
  int assignedClientsCount = 0;  // active member assignments
  int weeklyClassesCount = 0;    // active weekly classes they teach
};

// The roster list: without an owner, `staff` unchanged; else the owner's row
// first, its memberships followed by those of any staff row of the same person
// (that row is then dropped), then the other rows in their order.
std::vector<StaffRow> mergeOwnerRow(const std::optional<StaffRow>& owner, const std::vector<StaffRow>& staff);

// {cancelInvite: {role} | null, remove: {membershipId} | null} of one person's
// memberships: an owner gets neither; else the first pending membership gives
// cancelInvite; else the first active one gives remove.
Json staffRowActions(const std::vector<db::GymMembership>& memberships);

// A row as the page receives it in `staff` and `owner`: {profile, memberships,
// assignedClientsCount, weeklyClassesCount}, the profile and memberships as
// the member store's records.
Json staffRowJson(const StaffRow& row);

class StaffStore {
 public:
  using Publish = std::function<void(const Json& snapshot)>;
  // The signed-in user's profile id (none when signed out).
  using CurrentUser = std::function<std::optional<std::string>()>;

  StaffStore(StoreContext context, CurrentUser currentUser, Publish publish = {});
  ~StaffStore();
  StaffStore(const StaffStore&) = delete;
  StaffStore& operator=(const StaffStore&) = delete;

  Json snapshot() const;
  void relabel() { publish(); }  // the state again, its texts in the current language
  const std::vector<StaffRow>& staff() const { return staff_; }
  const std::optional<StaffRow>& owner() const { return owner_; }

  void loadStaff(const std::string& gymId);
  // After a sync cycle: reads the roster again when the cycle changed one of
  // the tables it shows (a failed reload is only logged).
  void refreshAfterSync(const std::set<std::string>& tables);
  void cancelInvite(const std::string& gymId, const std::string& profileId, const std::string& role);
  void removeStaff(const std::string& membershipId);
  void reset();

 private:
  void publish() const;

  StoreContext context_;
  CurrentUser currentUser_;
  Publish publish_;
  std::vector<StaffRow> staff_;
  std::optional<StaffRow> owner_;
  bool loaded_ = false;
  bool loading_ = false;
  std::optional<std::string> error_;
  // The gym whose roster is on screen (the last one loaded); empty after reset.
  std::string loadedGym_;
  std::function<void()> unfollowTables_;
};

void exposeStaffStore(bridge::Router& router, boost::asio::any_io_executor executor, std::shared_ptr<StaffStore> store);

}  // namespace gym::stores
