#pragma once
// Weekly class series and their dated instances: weekday and week rules, seats,
// the week materialisation plan, derived instance ids, carrying a series edit
// to its future instances, the instructor pair and the upcoming-class list.
// Nothing here reads or writes storage; "today" is always an argument.
//
// Class weekdays count 0 = Monday .. 6 = Sunday.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "rules/clock.hpp"
#include "util/error.hpp"

namespace gym::rules {

using OptText = std::optional<std::string>;

inline constexpr std::size_t kGuestInstructorMaxLength = 100;
inline constexpr std::string_view kSeatedBookingStatuses[] = {"booked", "attended"};

struct ClassTemplate {
  std::string id;
  std::string gymId;
  std::string name;
  OptText description;
  std::optional<int> dayOfWeek;  // 0 = Monday .. 6 = Sunday; anything else is never planned
  std::string startTime;         // "HH:MM" (may carry seconds)
  int durationMin = 60;
  OptText instructorId;
  OptText instructorName;
  OptText location;
  std::optional<int> maxCapacity;  // none = unlimited
  bool isActive = true;
  std::string classType = "group";
  std::string createdAt;
  std::string updatedAt;
};

struct ClassInstance {
  std::string id;
  OptText templateId;  // none for a one-off class
  std::string gymId;
  std::string name;
  std::string date;  // "YYYY-MM-DD"
  std::string startTime;
  int durationMin = 60;
  OptText instructorId;
  OptText instructorName;
  OptText location;
  std::optional<int> maxCapacity;
  std::string status = "scheduled";  // "scheduled" | "cancelled" | "completed"
  OptText notes;
  std::string createdAt;
  std::string updatedAt;
  int bookedCount = 0;  // seated bookings, in the week view
};

struct ClassBooking {
  std::string id;
  std::string instanceId;
  std::string profileId;
  std::string status;  // "booked" | "attended" | "no_show" | "cancelled"
  std::string bookedAt;
  OptText cancelledAt;
  std::string createdAt;
  std::string updatedAt;
};

// A class form problem shown by its translation key.
class ClassFormError : public AppError {
 public:
  explicit ClassFormError(const std::string& messageKey) : AppError(ErrorKind::ClassForm, messageKey, messageKey) {}
  const std::string& messageKey() const noexcept { return code(); }
};

// ---- weekdays and weeks ----------------------------------------------------

// The weekday of a date key, 0 = Monday; none for text that is not a key.
std::optional<int> classWeekdayOf(std::string_view dateKey);
bool isClassDay(std::optional<int> value);
bool isClassDay(double value);
bool isClassDay(const nlohmann::json& value);
// The Monday (device-local week) of the instant's local day.
std::string weekStartLocal(std::int64_t instantMs, const Clock& clock = systemClock());
// The week's Sunday is today or later.
bool isWeekOpen(std::string_view weekStartIso, std::string_view todayIso);

bool isSeatedBookingStatus(std::string_view status);
std::map<std::string, int> countSeats(const std::vector<ClassBooking>& bookings);

// ---- materialisation -------------------------------------------------------

struct PlannedInstance {
  std::string templateId;
  std::string dateIso;
  bool operator==(const PlannedInstance&) const = default;
};

struct WeekPlanInput {
  std::string weekStartIso;
  std::string todayIso;
  std::vector<ClassTemplate> templates;
  std::set<std::string> materializedTemplateIds;  // series with any instance in the week, deleted ones too
};
std::vector<PlannedInstance> planWeekMaterialization(const WeekPlanInput& input);

// The derived, UUID-shaped id of a series' instance on a day; the same on
// every device.
std::string classInstanceId(std::string_view templateId, std::string_view dateIso);

// The instance a plan entry creates: the series' fields on that day, scheduled.
ClassInstance instanceFromTemplate(const ClassTemplate& series, const std::string& dateIso);

// ---- series edits ----------------------------------------------------------

// The edited fields of a series; an absent field is unchanged. description,
// classType and isActive never reach instances.
struct ClassTemplatePatch {
  std::optional<std::string> name;
  std::optional<OptText> description;
  std::optional<int> dayOfWeek;
  std::optional<std::string> startTime;
  std::optional<int> durationMin;
  std::optional<OptText> instructorId;
  std::optional<OptText> instructorName;
  std::optional<OptText> location;
  std::optional<std::optional<int>> maxCapacity;
  std::optional<bool> isActive;
  std::optional<std::string> classType;
};

struct ClassInstancePatch {
  std::optional<std::string> name;
  std::optional<std::string> date;
  std::optional<std::string> startTime;
  std::optional<int> durationMin;
  std::optional<OptText> instructorId;
  std::optional<OptText> instructorName;
  std::optional<OptText> location;
  std::optional<std::optional<int>> maxCapacity;
  bool empty() const;
  bool operator==(const ClassInstancePatch&) const = default;
};
// The given fields only, camelCase, null for a cleared value.
nlohmann::json toJson(const ClassInstancePatch& patch);

struct InstanceEdit {
  std::string instanceId;
  ClassInstancePatch patch;
  bool operator==(const InstanceEdit&) const = default;
};

struct SeriesEditInput {
  ClassTemplate before;
  ClassTemplatePatch patch;
  std::vector<ClassInstance> instances;  // the series' instances dated today or later, not deleted
  std::string todayIso;
  std::set<std::string> seatedInstanceIds;  // those with a seated booking
};
// The changes a series edit carries to each future scheduled instance that
// still follows the series in that field.
std::vector<InstanceEdit> planSeriesEdit(const SeriesEditInput& input);

// Scheduled instances of the series dated `fromIso` or later, in order.
std::vector<std::string> seriesInstancesFrom(std::string_view templateId, std::string_view fromIso,
                                             const std::vector<ClassInstance>& instances);

struct OneOffDate {
  bool ok = false;
  std::string date;    // when ok
  std::string reason;  // "invalid_day" | "past" when not ok
  bool operator==(const OneOffDate&) const = default;
};
OneOffDate oneOffDate(std::string_view weekStartIso, std::optional<int> dayOfWeek, std::string_view todayIso);

// ---- instructor ------------------------------------------------------------

struct InstructorPair {
  OptText instructorId;
  OptText instructorName;
  bool operator==(const InstructorPair&) const = default;
};

struct InstructorPatch {
  std::optional<OptText> instructorId;
  std::optional<OptText> instructorName;
  bool operator==(const InstructorPatch&) const = default;
};

OptText cleanGuestInstructorName(const OptText& name);
InstructorPair staffInstructor(const OptText& profileId);
InstructorPair guestInstructor(const std::string& text);
InstructorPatch normalizeInstructorPatch(const InstructorPatch& patch);
bool sameInstructor(const InstructorPair& a, const InstructorPair& b);

struct InstanceScopeFields {
  OptText instructorId;
  OptText instructorName;
  OptText location;
};
// Whether an instance edit must ask "this class or every week".
bool needsSeriesScope(bool repeats, const InstanceScopeFields& current, const InstanceScopeFields& next);

// ---- save sequences --------------------------------------------------------

using AsyncStep = std::function<boost::asio::awaitable<void>()>;

// Saves the instance, then the series; a failed series update after a saved
// instance becomes ClassFormError "classes.schedule.partialSave".
boost::asio::awaitable<void> saveClassThenSeries(AsyncStep saveClass, AsyncStep updateSeries);

struct MaterializeOutcome {
  bool materialized = false;
};
// Creates the series, then fills the week; a failed fill is logged, not thrown.
boost::asio::awaitable<MaterializeOutcome> createSeriesThenMaterialize(AsyncStep create, AsyncStep materialize);

// ---- upcoming --------------------------------------------------------------

// The local end of the instance (date + start time + duration), or none.
std::optional<std::int64_t> instanceEndsAt(const ClassInstance& instance, const Clock& clock = systemClock());
// Not cancelled or completed, not yet over, by date then start time.
std::vector<ClassInstance> upcomingInstances(const std::vector<ClassInstance>& instances, std::int64_t nowMs,
                                             const Clock& clock = systemClock());

}  // namespace gym::rules
