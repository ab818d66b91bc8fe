/*
 * Turns weekly class series into dated classes and keeps the two in step, working only on values
 * passed in. A week plan yields pairs of series and date; instanceFromTemplate builds a class from
 * such a pair and derives its id from it, so the same pair gives the same id again. planSeriesEdit
 * later compares those classes with the series as it was before an edit, to tell which values
 * still follow it. Days are compared as text, which matches calendar order only for zero-padded
 * year-month-day keys. The two save coroutines run the steps handed to them strictly one after the
 * other.
 */
#include "rules/class_series.hpp"

#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "rules/dates.hpp"
#include "rules/text.hpp"
#include "util/error.hpp"

namespace gym::rules {
namespace {

// Cuts "18:00:00" to "18:00" so times with and without seconds compare equal; shorter text comes
// back whole.
std::string_view first5(std::string_view time) { return time.substr(0, 5); }

bool nonEmpty(const OptText& text) { return text && !text->empty(); }

InstructorPair pairOf(const ClassTemplate& t) { return {t.instructorId, t.instructorName}; }
InstructorPair pairOf(const ClassInstance& i) { return {i.instructorId, i.instructorName}; }

}  // namespace

// ---- weekdays and weeks ----------------------------------------------------

std::optional<int> classWeekdayOf(std::string_view dateKey) {
  if (!isDateKey(dateKey)) return std::nullopt;
  // weekdayOfKey counts from Sunday = 0, so the shift makes Monday (1 + 6) % 7 = 0 and Sunday (0 +
  // 6) % 7 = 6.
  return (weekdayOfKey(dateKey) + 6) % 7;
}

bool isClassDay(std::optional<int> value) { return value && *value >= 0 && *value <= 6; }

// Takes whole numbers only: 2.0 passes, while 2.5, NaN and infinity do not.
bool isClassDay(double value) { return std::isfinite(value) && std::trunc(value) == value && value >= 0 && value <= 6; }

// The type test must come first, because get<double>() throws on text or null.
bool isClassDay(const nlohmann::json& value) { return value.is_number() && isClassDay(value.get<double>()); }

std::string weekStartLocal(std::int64_t instantMs, const Clock& clock) {
  const std::string day = localDateKey(instantMs, clock);
  const int weekday = weekdayOfKey(day);
  // Sunday closes the week, so it goes back six days: 2024-01-07 gives 2024-01-01. Wednesday
  // 2024-01-03 goes back 1 - 3 = -2 days to the same Monday.
  return addDaysIso(day, weekday == 0 ? -6 : 1 - weekday);
}

bool isWeekOpen(std::string_view weekStartIso, std::string_view todayIso) {
  if (!isDateKey(weekStartIso)) return false;
  // The week starting 2024-01-01 stays open through Sunday 2024-01-07 and is closed from
  // 2024-01-08.
  return addDaysIso(weekStartIso, 6) >= todayIso;
}

bool isSeatedBookingStatus(std::string_view status) {
  return std::find(std::begin(kSeatedBookingStatuses), std::end(kSeatedBookingStatuses), status) !=
         std::end(kSeatedBookingStatuses);
}

// An instance without a seated booking gets no entry at all, so a reader must take a missing key
// as zero.
std::map<std::string, int> countSeats(const std::vector<ClassBooking>& bookings) {
  std::map<std::string, int> seats;
  for (const auto& booking : bookings)
    if (isSeatedBookingStatus(booking.status)) ++seats[booking.instanceId];
  return seats;
}

// ---- materialisation -------------------------------------------------------

std::vector<PlannedInstance> planWeekMaterialization(const WeekPlanInput& input) {
  std::vector<PlannedInstance> plan;
  if (!isDateKey(input.weekStartIso)) return plan;
  for (const auto& series : input.templates) {
    if (!series.isActive) continue;
    // The set also holds series whose instance was deleted, so a class removed from the week is
    // not planned again.
    if (input.materializedTemplateIds.count(series.id)) continue;
    // Must precede the dereference below, since a series may have no weekday.
    if (!isClassDay(series.dayOfWeek)) continue;
    // Class weekdays double as day offsets, which holds only if weekStartIso is a Monday; that is
    // not checked here. Day 2 in the week of 2024-01-01 gives 2024-01-03.
    std::string date = addDaysIso(input.weekStartIso, *series.dayOfWeek);
    // A week planned on Wednesday gets no Monday or Tuesday classes, but today's class is still
    // planned, even if its start time has passed.
    if (date < input.todayIso) continue;
    plan.push_back({series.id, std::move(date)});
  }
  return plan;
}

// The id depends on nothing but the two arguments. Changing the prefix, the seeds or the hashing
// would give existing classes different ids, and the same class could then be created twice.
std::string classInstanceId(std::string_view templateId, std::string_view dateIso) {
  const std::string key = "gym-class-instance:" + std::string(templateId) + ":" + std::string(dateIso);
  // FNV-1a 64 over the key's UTF-16 code units, with two seeds.
  const icu::UnicodeString units = icu::UnicodeString::fromUTF8(
      icu::StringPiece(key.data(), static_cast<int32_t>(key.size())));
  auto fnv = [&units](std::uint64_t seed) {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
    // Mixes in a whole 16-bit unit per round, not single bytes, so a byte-wise FNV gives other
    // results for the same key.
    for (int32_t i = 0; i < units.length(); ++i) {
      h ^= static_cast<std::uint64_t>(units.charAt(i));
      h *= 0x100000001b3ULL;
    }
    return h;
  };
  static constexpr char kHex[] = "0123456789abcdef";
  std::string digits(32, '0');
  const std::uint64_t halves[2] = {fnv(0), fnv(0x9e3779b97f4a7c15ULL)};
  for (int half = 0; half < 2; ++half)
    for (int i = 0; i < 16; ++i)
      digits[static_cast<std::size_t>(half * 16 + i)] = kHex[(halves[half] >> (60 - 4 * i)) & 0xF];
  // Digit 12 is the UUID version. Digit 16 carries the variant: its two low bits are kept and the
  // top is forced to binary 10, so it ends up as 8, 9, a or b. For example e (14) becomes (14 & 3)
  // | 8 = 10, written a.
  digits[12] = '5';
  const char variant = digits[16];
  const int value = variant <= '9' ? variant - '0' : variant - 'a' + 10;
  digits[16] = kHex[(value & 3) | 8];
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20, 12);
}

// Copies the values rather than linking to the series, so later series edits reach this class only
// through planSeriesEdit. Notes and timestamps keep their defaults.
ClassInstance instanceFromTemplate(const ClassTemplate& series, const std::string& dateIso) {
  ClassInstance instance;
  instance.id = classInstanceId(series.id, dateIso);
  instance.templateId = series.id;
  instance.gymId = series.gymId;
  instance.name = series.name;
  instance.date = dateIso;
  instance.startTime = series.startTime;
  instance.durationMin = series.durationMin;
  instance.instructorId = series.instructorId;
  instance.instructorName = series.instructorName;
  instance.location = series.location;
  instance.maxCapacity = series.maxCapacity;
  instance.status = "scheduled";
  return instance;
}

// ---- series edits ----------------------------------------------------------

bool ClassInstancePatch::empty() const {
  // Tests the outer optionals only, so a field set to "cleared" counts as a change. A new patch
  // field must be added here too, or planSeriesEdit drops edits that touch nothing else.
  return !name && !date && !startTime && !durationMin && !instructorId && !instructorName && !location && !maxCapacity;
}

nlohmann::json toJson(const ClassInstancePatch& patch) {
  nlohmann::json out = nlohmann::json::object();
  auto text = [](const OptText& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
  if (patch.name) out["name"] = *patch.name;
  if (patch.date) out["date"] = *patch.date;
  if (patch.startTime) out["startTime"] = *patch.startTime;
  if (patch.durationMin) out["durationMin"] = *patch.durationMin;
  // The nullable fields have three states: absent leaves the key out, present but empty writes
  // null, and present with a value writes that value.
  if (patch.instructorId) out["instructorId"] = text(*patch.instructorId);
  if (patch.instructorName) out["instructorName"] = text(*patch.instructorName);
  if (patch.location) out["location"] = text(*patch.location);
  if (patch.maxCapacity)
    out["maxCapacity"] = *patch.maxCapacity ? nlohmann::json(**patch.maxCapacity) : nlohmann::json(nullptr);
  return out;
}

std::vector<InstanceEdit> planSeriesEdit(const SeriesEditInput& in) {
  const ClassTemplate& before = in.before;
  const ClassTemplatePatch& patch = in.patch;

  const bool nameChanged = patch.name && *patch.name != before.name;
  const bool durationChanged = patch.durationMin && *patch.durationMin != before.durationMin;
  const bool locationChanged = patch.location && *patch.location != before.location;
  const bool capacityChanged = patch.maxCapacity && *patch.maxCapacity != before.maxCapacity;
  const bool timeChanged = patch.startTime && first5(*patch.startTime) != first5(before.startTime);

  InstructorPair next{patch.instructorId ? *patch.instructorId : before.instructorId,
                      patch.instructorName ? *patch.instructorName : before.instructorName};
  // A staff id wins over a guest name. A patch with only a guest name therefore changes nothing on
  // a series that has a staff id; it must clear the id as well, as normalizeInstructorPatch
  // arranges.
  if (nonEmpty(next.instructorId))
    next.instructorName.reset();
  else if (nonEmpty(next.instructorName))
    next.instructorId.reset();
  const InstructorPair previous = pairOf(before);
  const bool instructorChanged = (patch.instructorId || patch.instructorName) && !sameInstructor(next, previous);

  const bool dayChanged = patch.dayOfWeek && isClassDay(patch.dayOfWeek) && patch.dayOfWeek != before.dayOfWeek;

  std::vector<InstanceEdit> edits;
  for (const auto& instance : in.instances) {
    // A one-off class has no templateId, which never equals the series id, so it is skipped here.
    if (instance.templateId != before.id || instance.status != "scheduled" || instance.date < in.todayIso) continue;
    ClassInstancePatch out;
    // A class takes a new value only where it still holds the series' old one. When the duration
    // goes from 60 to 45, a class at 60 becomes 45, while one set to 90 by hand keeps 90.
    if (nameChanged && instance.name == before.name) out.name = *patch.name;
    if (durationChanged && instance.durationMin == before.durationMin) out.durationMin = *patch.durationMin;
    if (locationChanged && instance.location == before.location) out.location = *patch.location;
    if (capacityChanged && instance.maxCapacity == before.maxCapacity) out.maxCapacity = *patch.maxCapacity;
    if (timeChanged && first5(instance.startTime) == first5(before.startTime)) out.startTime = *patch.startTime;
    if (instructorChanged && sameInstructor(pairOf(instance), previous)) {
      // Both halves are written, even when one is none, so that switching from staff to guest or
      // back clears the other side.
      out.instructorId = next.instructorId;
      out.instructorName = next.instructorName;
    }
    // Only a class still on the old weekday and without seated bookings moves; one with bookings
    // keeps its date but can still take the other changes.
    if (dayChanged && before.dayOfWeek && classWeekdayOf(instance.date) == before.dayOfWeek &&
        !in.seatedInstanceIds.count(instance.id)) {
      // The move stays within the same week. From Wednesday (2) to Monday (0) it is -2 days, so
      // 2024-01-03 becomes 2024-01-01; if today is 2024-01-02 that is past, and the class keeps
      // its date. The id stays as it was, derived from the earlier date.
      std::string moved = addDaysIso(instance.date, *patch.dayOfWeek - *before.dayOfWeek);
      if (moved >= in.todayIso) out.date = std::move(moved);
    }
    if (!out.empty()) edits.push_back({instance.id, std::move(out)});
  }
  return edits;
}

// Keeps the order of the input and does not sort.
std::vector<std::string> seriesInstancesFrom(std::string_view templateId, std::string_view fromIso,
                                             const std::vector<ClassInstance>& instances) {
  std::vector<std::string> ids;
  for (const auto& instance : instances)
    if (instance.templateId == templateId && instance.status == "scheduled" && instance.date >= fromIso)
      ids.push_back(instance.id);
  return ids;
}

// A malformed week start is also reported as "invalid_day". Today itself is accepted.
OneOffDate oneOffDate(std::string_view weekStartIso, std::optional<int> dayOfWeek, std::string_view todayIso) {
  if (!isClassDay(dayOfWeek) || !isDateKey(weekStartIso)) return {false, {}, "invalid_day"};
  std::string date = addDaysIso(weekStartIso, *dayOfWeek);
  if (date < todayIso) return {false, {}, "past"};
  return {true, std::move(date), {}};
}

// ---- instructor ------------------------------------------------------------

OptText cleanGuestInstructorName(const OptText& name) {
  if (!name) return std::nullopt;
  const std::string_view trimmed = trimView(*name);
  if (trimmed.empty()) return std::nullopt;
  return utf16Prefix(trimmed, kGuestInstructorMaxLength);
}

InstructorPair staffInstructor(const OptText& profileId) { return {profileId, std::nullopt}; }

InstructorPair guestInstructor(const std::string& text) {
  return {std::nullopt, text.empty() ? OptText() : OptText(text)};
}

// Keeps at most one side filled, with the id winning. A patch holding only the name " Guest "
// becomes name "Guest" plus a cleared id, while a blank name clears the name and leaves the id
// untouched.
InstructorPatch normalizeInstructorPatch(const InstructorPatch& patch) {
  InstructorPatch out;
  if (patch.instructorId) out.instructorId = *patch.instructorId;
  if (patch.instructorName) out.instructorName = cleanGuestInstructorName(*patch.instructorName);
  if (out.instructorId && nonEmpty(*out.instructorId))
    out.instructorName = OptText();
  else if (out.instructorName && nonEmpty(*out.instructorName))
    out.instructorId = OptText();
  return out;
}

// Exact comparison: none and an empty string count as different.
bool sameInstructor(const InstructorPair& a, const InstructorPair& b) {
  return a.instructorId == b.instructorId && a.instructorName == b.instructorName;
}

bool needsSeriesScope(bool repeats, const InstanceScopeFields& current, const InstanceScopeFields& next) {
  if (!repeats) return false;
  // Ids compare exactly, but name and location pass through trimmedOrNull first, so differences it
  // removes do not raise the question.
  return current.instructorId != next.instructorId ||
         trimmedOrNull(current.instructorName) != trimmedOrNull(next.instructorName) ||
         trimmedOrNull(current.location) != trimmedOrNull(next.location);
}

// ---- save sequences --------------------------------------------------------

boost::asio::awaitable<void> saveClassThenSeries(AsyncStep saveClass, AsyncStep updateSeries) {
  // If this throws, the error reaches the caller unchanged and the series is not touched.
  co_await saveClass();
  std::exception_ptr failure;
  try {
    co_await updateSeries();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    spdlog::error("[classSeries] series update failed after the class was saved: {}", describe(failure));
    // Tells the caller that the class itself is already stored, unlike an error thrown by the
    // first step.
    throw ClassFormError("classes.schedule.partialSave");
  }
}

boost::asio::awaitable<MaterializeOutcome> createSeriesThenMaterialize(AsyncStep create, AsyncStep materialize) {
  // A failure here propagates. An outcome of false therefore means the series exists and only the
  // week is unfilled, so creating it again would duplicate it.
  co_await create();
  std::exception_ptr failure;
  try {
    co_await materialize();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    spdlog::warn("[classSeries] week materialization after create failed: {}", describe(failure));
    co_return MaterializeOutcome{false};
  }
  co_return MaterializeOutcome{true};
}

// ---- upcoming --------------------------------------------------------------

namespace {
// Reads the first `count` parts and ignores what follows, so "18:30:00" with count 2 gives 18 and
// 30. A missing part leaves start beyond the text, as with "18", and gives none. The nine-digit
// limit keeps stoll within range.
std::optional<std::vector<std::int64_t>> numbersOf(std::string_view text, char separator, std::size_t count) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (numbers.size() < count) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    const std::string_view part = text.substr(std::min(start, text.size()), end - std::min(start, text.size()));
    if (start > text.size() || part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    numbers.push_back(std::stoll(std::string(part)));
    start = end + 1;
  }
  return numbers;
}
}  // namespace

std::optional<std::int64_t> instanceEndsAt(const ClassInstance& instance, const Clock& clock) {
  const auto date = numbersOf(std::string_view(instance.date).substr(0, 10), '-', 3);
  const auto time = numbersOf(instance.startTime, ':', 2);
  if (!date || !time) return std::nullopt;
  // Out-of-range parts roll over, as a calendar date-time does.
  std::int64_t year = (*date)[0], month = (*date)[1] - 1;
  // Month 14 of 2024 has index 13 and becomes February 2025; month 00 has index -1 and becomes
  // December of the year before.
  year += month >= 0 ? month / 12 : -((11 - month) / 12);
  month = ((month % 12) + 12) % 12;
  if (year > 200000) return std::nullopt;
  // Counting from the first of the month lets the day roll over too: April 31 lands on May 1.
  const std::int64_t days = daysFromCivil({static_cast<int>(year), static_cast<int>(month + 1), 1}) + (*date)[2] - 1;
  const std::int64_t wall = days * 86'400'000LL + ((*time)[0] * 60 + (*time)[1]) * 60'000LL;
  // The duration is added after the conversion to an instant, so a 60-minute class lasts 60 real
  // minutes even across a clock change.
  return instantFromLocalWall(wall, clock) + static_cast<std::int64_t>(instance.durationMin) * 60'000LL;
}

std::vector<ClassInstance> upcomingInstances(const std::vector<ClassInstance>& instances, std::int64_t nowMs,
                                             const Clock& clock) {
  std::vector<ClassInstance> out;
  for (const auto& instance : instances) {
    if (instance.status == "cancelled" || instance.status == "completed") continue;
    const auto end = instanceEndsAt(instance, clock);
    // A class in progress stays listed; one ending exactly now is dropped, as is one whose date or
    // time cannot be read.
    if (end && *end > nowMs) out.push_back(instance);
  }
  // Joined text sorts by date, then time, as long as both are zero-padded. Ties keep their input
  // order.
  std::stable_sort(out.begin(), out.end(), [](const ClassInstance& a, const ClassInstance& b) {
    return a.date + a.startTime < b.date + b.startTime;
  });
  return out;
}

}  // namespace gym::rules
