#pragma once
// The class store `classStore`: the active gym's weekly series, the dated
// instances of the weeks on screen with their seat counts, the bookings of an
// instance, and attendance marking against the backend.
//
// Series and instances are written locally first, flagged for the push. Each
// operation's local writes share one database transaction, so a failure half
// way leaves nothing half-written to push. Instances created by filling a week
// carry the derived id of their series and day and the `materialized` mark:
// the push sends them as insert-if-absent, so a device that has not pulled yet
// never overwrites another device's edit or cancellation of the same instance.
// Any later local edit clears the mark and is pushed as an ordinary update.
//
// Page commands ("plugin:classStore|<op>"): loadTemplates {gymId},
// loadInstancesForWeek {gymId, date}, ensureWeekInstances {gymId, date},
// loadBookingsForInstance {instanceId}, listMemberBookings {gymId, profileId,
// limit?}, createTemplate {gymId, input}, updateTemplate {templateId, patch},
// cancelSeries {templateId, fromIso}, deleteTemplate {templateId} ->
// {undoToken, deletedAtMs}, undo {undoToken} -> bool, createAdHocInstance
// {gymId, input}, updateInstance {instanceId, patch}, cancelInstance
// {instanceId}, markAttendance {bookingId, status}, oneOffDate {weekStartIso,
// dayOfWeek} -> {ok, date?, reason?}, needsSeriesScope {instanceId, next} ->
// bool, saveInstance {instanceId, next, notes, scope: "this" | "all"},
// createSeries {gymId, input, weekDate} -> {materialized}, createOneOff
// {gymId, input, weekStartIso} -> id, shiftWeek {date, weeks} -> the Monday
// that many weeks away, reset. `date` is any "YYYY-MM-DD" day of
// the wanted week (weeks run Monday to Sunday).
// State: "store://classStore" {gymId, templates, instancesByWeek (each
// instance with bookedCount and occupancy {booked, capacity, full}),
// materializedTemplateIdsByWeek, missingByWeek, bookingsByInstance, loading,
// error, today, currentWeek, nextWeek, weekDays (per loaded week: [{date,
// label, isToday}])}.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "db/query.hpp"
#include "rules/class_series.hpp"
#include "stores/store_context.hpp"

namespace gym::bridge {
class Router;
}

namespace gym::stores {

using Json = nlohmann::json;

// Loaded weeks kept in the state (and published) at once.
inline constexpr std::size_t kKeptWeeks = 6;
inline constexpr const char* kClassWriterForbidden = "forbidden: gym class writes require owner/admin";

// What the store needs from the backend for attendance, which goes to it directly.
struct ClassBackend {
  // The "instance_id" of the booking row (exactly one row, else an error).
  std::function<boost::asio::awaitable<std::string>(std::string bookingId)> bookingInstanceId;
  // Sets the booking row's status; answers the rows the backend changed.
  std::function<boost::asio::awaitable<Json>(std::string bookingId, std::string status)> updateBookingStatus;
};

// {booked, capacity (none unless above 0), full}.
struct Occupancy {
  int booked = 0;
  std::optional<int> capacity;
  bool full = false;
  bool operator==(const Occupancy&) const = default;
};
Occupancy occupancyOf(int booked, std::optional<int> maxCapacity);

// The input of a new series or one-off class, read and checked from the page:
// a name that is not blank, a duration and a capacity (when given) of at
// least 1, a weekday 0..6, a start time "HH:MM". InputError names the field.
rules::ClassTemplate templateInputFromJson(const Json& input);
rules::ClassTemplatePatch templatePatchFromJson(const Json& patch);
rules::ClassInstance instanceInputFromJson(const Json& input);

struct MemberBooking {
  rules::ClassBooking booking;
  rules::ClassInstance instance;
};

class ClassStore {
 public:
  using Publish = std::function<void(const Json& snapshot)>;
  // The active membership's role ("owner", "admin", ...); empty when none.
  using RoleFn = std::function<std::string()>;

  ClassStore(StoreContext context, ClassBackend backend, RoleFn activeRole, Publish publish = {});

  Json snapshot() const;
  void relabel() { publish(); }  // the state again, its texts in the current language
  const std::vector<rules::ClassTemplate>& templates() const { return templates_; }
  const std::map<std::string, std::vector<rules::ClassInstance>>& instancesByWeek() const { return weeks_; }
  const std::map<std::string, std::set<std::string>>& materializedTemplateIdsByWeek() const { return materialized_; }
  const std::map<std::string, std::vector<rules::ClassBooking>>& bookingsByInstance() const { return bookings_; }
  bool loading() const { return loading_; }
  const std::optional<std::string>& error() const { return error_; }

  void loadTemplates(const std::string& gymId);
  // `date` is any day of the week.
  void loadInstancesForWeek(const std::string& gymId, const std::string& date);
  void loadBookingsForInstance(const std::string& instanceId);
  // The interface language (the texts the member detail shows of a booking).
  std::string language() const;
  std::vector<MemberBooking> listMemberBookings(const std::string& gymId, const std::string& profileId,
                                                std::optional<std::int64_t> limit = std::nullopt);
  void ensureWeekInstances(const std::string& gymId, const std::string& date);

  void createTemplate(const std::string& gymId, const rules::ClassTemplate& input);
  void updateTemplate(const std::string& templateId, const rules::ClassTemplatePatch& patch);
  void cancelSeries(const std::string& templateId, const std::string& fromIso);
  struct UndoHandle {
    std::string token;
    std::int64_t deletedAtMs = 0;
  };
  UndoHandle deleteTemplate(const std::string& templateId);
  bool undo(const std::string& token);

  // Answers the new instance's id.
  std::string createAdHocInstance(const std::string& gymId, const rules::ClassInstance& input);
  // `patch` may also give `status` and `notes`.
  void updateInstance(const std::string& instanceId, const rules::ClassInstancePatch& patch,
                      const std::optional<std::string>& status = std::nullopt,
                      const std::optional<rules::OptText>& notes = std::nullopt);
  void cancelInstance(const std::string& instanceId);
  boost::asio::awaitable<void> markAttendance(std::string bookingId, std::string status);

  // The screen's save sequences.
  // Whether an instance edit must ask "only this class or every week".
  bool needsSeriesScope(const std::string& instanceId, const rules::InstanceScopeFields& next);
  // Saves the instance's instructor, location and notes; with `everyWeek` and
  // an active series, then the series' instructor and location. A failed
  // series update after the saved instance is ClassFormError
  // "classes.schedule.partialSave".
  void saveInstance(const std::string& instanceId, const rules::InstanceScopeFields& next, const rules::OptText& notes,
                    bool everyWeek);
  // Creates the series, then fills the week of `weekDate`; answers whether
  // the week was filled (the series stays saved either way).
  bool createSeries(const std::string& gymId, const rules::ClassTemplate& input, const std::string& weekDate);
  // A one-off class on the input's weekday of the week starting `weekStartIso`;
  // a day that has passed is ClassFormError "classes.schedule.oneOffInPast".
  std::string createOneOff(const std::string& gymId, const rules::ClassTemplate& input,
                           const std::string& weekStartIso);

  // Reloads the series, the loaded weeks and the open bookings of the current
  // gym (after a sync cycle brought other devices' changes); failures are logged.
  void refreshAfterCycle();

  // The device's day, "YYYY-MM-DD".
  std::string today() const;
  void reset();

 private:
  void assertClassWriter() const;
  bool isClassWriter() const;
  // Switches the state to `gymId`, dropping another gym's weeks and bookings.
  void followGym(const std::string& gymId);
  std::optional<db::GymClassTemplate> readTemplate(const std::string& id);
  std::optional<db::GymClassInstance> readInstance(const std::string& id);
  // Inserts a new series or class pending the next push and asks for a sync.
  template <class Row>
  void insertPending(const Row& row, const char* table);
  bool propagateSeriesEdit(const db::GymClassTemplate& before, const rules::ClassTemplatePatch& patch);
  void reloadLoadedWeeks(const std::string& gymId);
  // Keeps the most recently loaded weeks only: every week is published to the
  // page whole, and a week opened again is read again anyway.
  void keepRecentWeek(const std::string& weekKey);
  // Runs `writes` in one transaction; rolls everything back when it throws.
  void inTransaction(const std::function<void()>& writes);
  void backgroundSync();
  void publish() const;
  std::int64_t now() const { return context_.clock.nowMs(); }

  StoreContext context_;
  SyncPort& sync_;
  db::LocalDb db_;
  ClassBackend backend_;
  RoleFn activeRole_;
  Publish publish_;

  std::string gymId_;
  std::vector<rules::ClassTemplate> templates_;
  std::map<std::string, std::vector<rules::ClassInstance>> weeks_;
  std::map<std::string, std::set<std::string>> materialized_;
  std::map<std::string, std::vector<rules::ClassBooking>> bookings_;
  bool loading_ = false;
  std::optional<std::string> error_;
  std::vector<std::string> recentWeeks_;  // loaded weeks, least recent first
  std::set<std::string> materializingWeeks_;
  struct PendingUndo {
    std::string id;
    std::string gymId;
    bool previousPending = false;
  };
  std::map<std::string, PendingUndo> undos_;
};

// Record forms of the local rows.
rules::ClassTemplate toClassTemplate(const db::GymClassTemplate& row);
rules::ClassInstance toClassInstance(const db::GymClassInstance& row);
rules::ClassBooking toClassBooking(const db::GymClassBooking& row);
Json toJson(const rules::ClassTemplate& t);
Json toJson(const rules::ClassInstance& i);
Json toJson(const rules::ClassBooking& b);

void exposeClassStore(bridge::Router& router, boost::asio::any_io_executor executor, std::shared_ptr<ClassStore> store);

}  // namespace gym::stores
