#pragma once
// Routine days (name, weekday or both; the stored name and its legacy
// day-0..day-6 form; labels) and exercise sets (types, validation of the
// builder's rows, the exercise summary, expansion of aggregate-only exercises,
// payloads, and reconciliation of pulled sets with the local ones).
//
// Routine-day weekdays count 0 = Sunday .. 6 = Saturday.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "rules/day_names.hpp"

namespace gym::rules {

using OptText = std::optional<std::string>;

inline constexpr std::array<std::string_view, 7> kWeekdayTokens = {"sunday",   "monday", "tuesday", "wednesday",
                                                                   "thursday", "friday", "saturday"};
// Pickers list Monday first and Sunday last.
inline constexpr std::array<int, 7> kWeekdayDisplayOrder = {1, 2, 3, 4, 5, 6, 0};
inline constexpr std::array<std::string_view, 4> kExerciseSetTypes = {"warmup", "working", "dropset", "backoff"};
inline constexpr std::size_t kMaxRepsLength = 20;
inline constexpr int kMaxExpandedSets = 100;

// Translation lookup handed in by the caller: a key and its values.
using Translate = std::function<std::string(const std::string& key, const nlohmann::json& values)>;

// ---- days ------------------------------------------------------------------

bool isWeekday(std::optional<int> value);
inline bool isWeekday(int value) { return isWeekday(std::optional<int>(value)); }
bool isWeekday(const nlohmann::json& value);  // an integral number 0..6

// "day-0".."day-6" (exact, case-sensitive) or a lower-case weekday token.
bool isGenericDayName(std::string_view name);
// The weekday a name spells: legacy names and tokens (untrimmed, case-
// sensitive) and, when lenient, the three-language table.
std::optional<int> weekdayFromDayName(std::string_view name, bool lenient = false);

struct RoutineDay {
  std::optional<int> weekday;  // the stored weekday; none when null or absent
  std::string dayName;
};

struct DayIdentity {
  OptText name;
  std::optional<int> weekday;
  bool operator==(const DayIdentity&) const = default;
};
DayIdentity dayIdentity(const RoutineDay& day);

std::string labelForDay(const RoutineDay& day, const std::function<std::string(int)>& weekdayLabelOf,
                        const std::string& fallback = {});
std::string weekdayLabel(int weekday, const Translate& t);
std::string routineDayLabel(const RoutineDay& day, const Translate& t, int index);

// The name stored for a day: the trimmed name, else "day-<monday based>" for
// a weekday, else "".
std::string storedDayName(std::string_view name, std::optional<int> weekday);
// The name field's text: empty for a generic stored name.
std::string editableDayName(std::string_view stored);
bool dayHasIdentity(std::string_view name, std::optional<int> weekday);
// The weekday after the given one; Monday when there is none.
int nextWeekday(std::optional<int> weekday);

// ---- sets ------------------------------------------------------------------

std::string normalizeSetType(std::string_view type);
inline std::string normalizeSetType(const std::string& type) { return normalizeSetType(std::string_view(type)); }
inline std::string normalizeSetType(const char* type) { return normalizeSetType(std::string_view(type)); }
std::string normalizeSetType(const nlohmann::json& type);

struct ExerciseSet {
  std::string id;
  int setNumber = 1;
  std::string reps;
  OptText weight;
  std::optional<int> targetRpe;
  std::optional<int> restSeconds;
  std::string setType = "working";
  OptText notes;
  bool operator==(const ExerciseSet&) const = default;
};

// A set as the local mirror keeps it.
struct StoredExerciseSet : ExerciseSet {
  std::string exerciseId;
  bool pendingSync = false;
  OptText deletedAt;
  bool operator==(const StoredExerciseSet&) const = default;
};

// The aggregate fields an exercise keeps.
struct ExerciseAggregate {
  std::optional<double> sets;  // none when it is not a number
  std::string reps;
  OptText weight;
  std::optional<int> restSeconds;
  std::optional<int> targetRpe;
  bool operator==(const ExerciseAggregate&) const = default;
};

template <class Set>
std::vector<Set> sortedBySetNumber(std::vector<Set> sets);

ExerciseAggregate summarizeSets(const std::vector<ExerciseSet>& sets);
std::vector<ExerciseSet> expandAggregateSets(const ExerciseAggregate& exercise,
                                             const std::function<std::string()>& newId);
std::vector<ExerciseSet> setsOrExpansion(const ExerciseAggregate& exercise, const std::vector<ExerciseSet>& storedSets,
                                         const std::function<std::string()>& newId);

struct SetPayload {
  std::string id;
  std::string reps;
  OptText weight;
  std::optional<int> targetRpe;
  std::optional<int> restSeconds;
  std::string setType;
  OptText notes;
  bool operator==(const SetPayload&) const = default;
};
std::vector<SetPayload> setPayloads(const std::vector<ExerciseSet>& sets);
nlohmann::json toJson(const SetPayload& payload);

// The builder's editable row: every field as text.
struct SetRow {
  std::string id;
  std::string reps;
  std::string weight;
  std::string targetRpe;
  std::string restSeconds;
  std::string setType;
  std::string notes;
  bool operator==(const SetRow&) const = default;
};

bool isValidSetRow(const SetRow& row);
// The trimmed text as a whole number when it is only digits (and fits).
std::optional<int> digitsOrNull(std::string_view text);
std::vector<ExerciseSet> toExerciseSets(const std::vector<SetRow>& rows);
std::vector<SetRow> toSetRows(const std::vector<ExerciseSet>& sets);

// The first run of digits (at most nine of them), or 0.
int firstIntegerIn(std::string_view text);

struct SetReconciliation {
  std::vector<StoredExerciseSet> upserts;
  std::vector<std::string> deleteIds;
};
// Compares one exercise's local sets with its pulled `exercise_sets` rows.
// None while a local set is pending or soft-deleted. Throws AppError for a
// remote row that is not an object with a text id.
std::optional<SetReconciliation> reconcileExerciseSets(const std::vector<StoredExerciseSet>& localSets,
                                                       const nlohmann::json& remoteRows);

template <class Set>
std::vector<Set> sortedBySetNumber(std::vector<Set> sets) {
  std::stable_sort(sets.begin(), sets.end(), [](const Set& a, const Set& b) { return a.setNumber < b.setNumber; });
  return sets;
}

}  // namespace gym::rules
