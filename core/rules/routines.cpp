/*
 * Turns stored routine days and exercise sets into what screens, payloads and the local mirror
 * need, and back again. Day functions reduce a name and weekday to an identity and build labels or
 * stored names from it. Set functions move between editable text rows, typed sets, payloads and a
 * one-line summary; those that read a list of sets sort it by set number first, so callers may
 * pass any order. Reconciliation converts pulled rows to the local form and reports what to write
 * and delete, without storing anything. The functions keep no state between calls.
 */
#include "rules/routines.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "rules/text.hpp"
#include "util/error.hpp"

namespace gym::rules {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Empty text is refused explicitly, because all_of is true for an empty range.
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

// "day-N", N one digit 0..6, matched whole.
std::optional<int> legacyDayDigit(std::string_view name) {
  // The length test comes first, so reading name[4] stays inside the view. It also makes the match
  // exact: "day-10" has six characters and is refused.
  if (name.size() == 5 && name.substr(0, 4) == "day-" && name[4] >= '0' && name[4] <= '6') return name[4] - '0';
  return std::nullopt;
}

std::optional<int> tokenIndex(std::string_view name) {
  for (std::size_t i = 0; i < kWeekdayTokens.size(); ++i)
    if (kWeekdayTokens[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

}  // namespace

// ---- days ------------------------------------------------------------------

bool isWeekday(std::optional<int> value) { return value && *value >= 0 && *value <= 6; }

// Works on the double value, so 3 and 3.0 both pass, while 2.5, 7, -1 and the text "3" fail.
bool isWeekday(const nlohmann::json& value) {
  if (!value.is_number()) return false;
  const double v = value.get<double>();
  return std::isfinite(v) && std::trunc(v) == v && v >= 0 && v <= 6;
}

// Tests whether each optional holds a value, not the value itself, so "sunday" at index 0 still
// counts as generic.
bool isGenericDayName(std::string_view name) { return legacyDayDigit(name) || tokenIndex(name); }

std::optional<int> weekdayFromDayName(std::string_view name, bool lenient) {
  // Legacy digits count from Monday, while weekdays here count from Sunday. "day-0" gives 1
  // (Monday) and "day-6" gives (6 + 1) % 7 = 0 (Sunday). storedDayName applies the reverse shift,
  // and the two must change together.
  if (auto digit = legacyDayDigit(name)) return (*digit + 1) % 7;
  if (auto index = tokenIndex(name)) return index;
  if (!lenient) return std::nullopt;
  // Only the lenient lookup trims; the two exact matches above see the name as it was passed.
  return lookupWeekdayByDayName(trimView(name));
}

// A stored weekday wins over the name. When it is present but outside 0..6 the result has no
// weekday, and the name is not consulted as a substitute.
DayIdentity dayIdentity(const RoutineDay& day) {
  DayIdentity identity;
  if (day.weekday.has_value())
    identity.weekday = isWeekday(day.weekday) ? day.weekday : std::nullopt;
  else
    identity.weekday = weekdayFromDayName(day.dayName, false);
  const std::string_view trimmed = trimView(day.dayName);
  // A generic name only repeats a weekday, so it is left out of the identity and cannot appear as
  // a custom title in a label.
  if (!trimmed.empty() && !isGenericDayName(trimmed)) identity.name = std::string(trimmed);
  return identity;
}

// Gives the name or the fallback when there is no weekday, the weekday label when the name adds
// nothing, and otherwise both. A day named "Push" on weekday 1 reads "Push · " followed by the
// label for 1.
std::string labelForDay(const RoutineDay& day, const std::function<std::string(int)>& weekdayLabelOf,
                        const std::string& fallback) {
  const DayIdentity identity = dayIdentity(day);
  if (!identity.weekday) return identity.name.value_or(fallback);
  std::string w = weekdayLabelOf(*identity.weekday);
  // The weekday is known to be set here, so a name that spells no weekday compares unequal and is
  // kept in the label.
  if (!identity.name || weekdayFromDayName(*identity.name, true) == identity.weekday) return w;
  return *identity.name + " · " + w;
}

std::string weekdayLabel(int weekday, const Translate& t) {
  // Guards the array index below: a weekday outside 0..6 gives empty text instead of reading past
  // the tokens.
  if (!isWeekday(weekday)) return {};
  return t("days." + std::string(kWeekdayTokens[static_cast<std::size_t>(weekday)]), nlohmann::json::object());
}

// The index counts from zero and the shown number from one, so index 0 asks for n = 1. That text
// appears only when the day has neither a weekday nor a name of its own.
std::string routineDayLabel(const RoutineDay& day, const Translate& t, int index) {
  return labelForDay(
      day, [&t](int weekday) { return weekdayLabel(weekday, t); },
      t("routines.builder.dayNumber", nlohmann::json{{"n", index + 1}}));
}

std::string storedDayName(std::string_view name, std::optional<int> weekday) {
  const std::string_view trimmed = trimView(name);
  if (!trimmed.empty()) return std::string(trimmed);
  // Shifts back to the Monday-based legacy digit: weekday 1 gives (1 + 6) % 7 = 0, hence "day-0",
  // and Sunday gives "day-6".
  if (isWeekday(weekday)) return "day-" + std::to_string((*weekday + 6) % 7);
  return {};
}

// Trimming serves only the generic check; any other name comes back exactly as stored, outer
// spaces included.
std::string editableDayName(std::string_view stored) {
  return isGenericDayName(trimView(stored)) ? std::string() : std::string(stored);
}

bool dayHasIdentity(std::string_view name, std::optional<int> weekday) {
  return !trimView(name).empty() || isWeekday(weekday);
}

// Wraps from Saturday to Sunday, (6 + 1) % 7 = 0. An out-of-range weekday is handled like a
// missing one and gives 1.
int nextWeekday(std::optional<int> weekday) { return isWeekday(weekday) ? (*weekday + 1) % 7 : 1; }

// ---- sets ------------------------------------------------------------------

std::string normalizeSetType(std::string_view type) {
  return std::find(kExerciseSetTypes.begin(), kExerciseSetTypes.end(), type) != kExerciseSetTypes.end()
             ? std::string(type)
             : std::string("working");
}

// Anything but text, including null, becomes "working", as does text outside the known types.
std::string normalizeSetType(const nlohmann::json& type) {
  return type.is_string() ? normalizeSetType(type.get_ref<const std::string&>()) : std::string("working");
}

// Counts sets of all types, but takes reps, weight, rest and RPE from a single one: the
// lowest-numbered "working" set, or the lowest-numbered set when none is working. A warmup
// followed by two working sets gives 3 sets with the first working set's values.
ExerciseAggregate summarizeSets(const std::vector<ExerciseSet>& sets) {
  ExerciseAggregate summary;
  summary.sets = static_cast<double>(sets.size());
  // Needed before sorted.front() below, which requires a non-empty list. The summary then holds a
  // count of 0 and default fields.
  if (sets.empty()) return summary;
  const auto sorted = sortedBySetNumber(sets);
  auto pick = std::find_if(sorted.begin(), sorted.end(), [](const ExerciseSet& s) { return s.setType == "working"; });
  const ExerciseSet& chosen = pick != sorted.end() ? *pick : sorted.front();
  summary.reps = trim(chosen.reps);
  summary.weight = trimmedOrNull(chosen.weight);
  summary.restSeconds = chosen.restSeconds;
  summary.targetRpe = chosen.targetRpe;
  return summary;
}

std::vector<ExerciseSet> expandAggregateSets(const ExerciseAggregate& exercise,
                                             const std::function<std::string()>& newId) {
  // A missing or non-finite count becomes 0 and a fraction is cut: 3.7 gives 3 sets. The clamp
  // then turns -2 into 0 and 250 into 100, which also keeps the later cast to int in range.
  double count = exercise.sets && std::isfinite(*exercise.sets) ? std::trunc(*exercise.sets) : 0;
  count = std::clamp(count, 0.0, static_cast<double>(kMaxExpandedSets));
  std::vector<ExerciseSet> sets;
  for (int i = 1; i <= static_cast<int>(count); ++i) {
    ExerciseSet set;
    set.id = newId();
    set.setNumber = i;
    set.reps = exercise.reps;
    set.weight = trimmedOrNull(exercise.weight);
    set.targetRpe = exercise.targetRpe;
    set.restSeconds = exercise.restSeconds;
    set.setType = "working";
    sets.push_back(std::move(set));
  }
  return sets;
}

// Stored sets take precedence over the aggregate. Expansion asks newId for each set, so the ids
// are whatever that call supplies and are not tied to an earlier expansion.
std::vector<ExerciseSet> setsOrExpansion(const ExerciseAggregate& exercise, const std::vector<ExerciseSet>& storedSets,
                                         const std::function<std::string()>& newId) {
  if (!storedSets.empty()) return sortedBySetNumber(storedSets);
  return expandAggregateSets(exercise, newId);
}

// A payload carries no set number, so the order of this list is what conveys the position of each
// set.
std::vector<SetPayload> setPayloads(const std::vector<ExerciseSet>& sets) {
  std::vector<SetPayload> payloads;
  for (const auto& set : sortedBySetNumber(sets))
    payloads.push_back({set.id, trim(set.reps), trimmedOrNull(set.weight), set.targetRpe, set.restSeconds, set.setType,
                        trimmedOrNull(set.notes)});
  return payloads;
}

nlohmann::json toJson(const SetPayload& p) {
  // A missing value is written as an explicit null, so the object has the same seven keys for each
  // payload.
  auto orNull = [](const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); };
  return {{"id", p.id},
          {"reps", p.reps},
          {"weight", orNull(p.weight)},
          {"targetRpe", orNull(p.targetRpe)},
          {"restSeconds", orNull(p.restSeconds)},
          {"setType", p.setType},
          {"notes", orNull(p.notes)}};
}

std::optional<int> digitsOrNull(std::string_view text) {
  const std::string_view trimmed = trimView(text);
  if (!allDigits(trimmed)) return std::nullopt;
  std::int64_t value = 0;
  for (char c : trimmed) {
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value never grows far past the int limit, however
    // long the text. "2147483648" gives none; "007" gives 7.
    if (value > std::numeric_limits<int>::max()) return std::nullopt;
  }
  return static_cast<int>(value);
}

// Reps are required, while RPE and rest may be blank. A filled RPE must be a whole number from 1
// to 10, so "7.5" is refused; a rest of "0" is accepted.
bool isValidSetRow(const SetRow& row) {
  const std::string_view reps = trimView(row.reps);
  if (reps.empty() || utf16Length(reps) > kMaxRepsLength) return false;
  const std::string_view rpe = trimView(row.targetRpe);
  if (!rpe.empty()) {
    const auto value = digitsOrNull(rpe);
    if (!value || *value < 1 || *value > 10) return false;
  }
  const std::string_view rest = trimView(row.restSeconds);
  // A rest too large to store is refused rather than dropped.
  if (!rest.empty() && !digitsOrNull(rest)) return false;
  return true;
}

// Numbers sets from 1 by row position, so reordering rows renumbers them. RPE or rest text that is
// not a whole number becomes none without an error, so check rows with isValidSetRow first.
std::vector<ExerciseSet> toExerciseSets(const std::vector<SetRow>& rows) {
  std::vector<ExerciseSet> sets;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const SetRow& row = rows[i];
    sets.push_back({row.id, static_cast<int>(i + 1), trim(row.reps), trimmedOrNull(row.weight),
                    digitsOrNull(row.targetRpe), digitsOrNull(row.restSeconds), normalizeSetType(row.setType),
                    trimmedOrNull(row.notes)});
  }
  return sets;
}

std::vector<SetRow> toSetRows(const std::vector<ExerciseSet>& sets) {
  std::vector<SetRow> rows;
  for (const auto& set : sortedBySetNumber(sets))
    rows.push_back(
        {set.id, set.reps, set.weight.value_or(""), set.targetRpe ? std::to_string(*set.targetRpe) : std::string(),
         set.restSeconds ? std::to_string(*set.restSeconds) : std::string(), set.setType, set.notes.value_or("")});
  return rows;
}

// Reads "8-12" as 8 and "12.5" as 12. Stopping after nine digits keeps the result at or below
// 999,999,999, which fits an int.
int firstIntegerIn(std::string_view text) {
  const auto start = std::find_if(text.begin(), text.end(), isDigit);
  if (start == text.end()) return 0;
  int value = 0;
  int digits = 0;
  for (auto it = start; it != text.end() && isDigit(*it) && digits < 9; ++it, ++digits)
    value = value * 10 + (*it - '0');
  return value;
}

// ---- reconciliation --------------------------------------------------------

namespace {

// A missing key and a null both give none. Other non-text values are written as JSON, so a number
// 62.5 becomes "62.5".
OptText textOrNull(const nlohmann::json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

std::optional<int> intOrNull(const nlohmann::json& row, const char* key) {
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  // Converting a double outside the int range is undefined behaviour, so the range is checked
  // before the cast. The cast drops fractions: 7.9 gives 7.
  if (!std::isfinite(v) || v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(v);
}

StoredExerciseSet fromRemote(const nlohmann::json& row) {
  if (!row.is_object() || !row.contains("id") || !row["id"].is_string())
    throw AppError(ErrorKind::BadData, "exercise_sets row without a text id: " + row.dump().substr(0, 200));
  StoredExerciseSet set;
  set.id = row["id"].get<std::string>();
  set.exerciseId = textOrNull(row, "exercise_id").value_or("");
  set.setNumber = intOrNull(row, "set_number").value_or(0);
  // The reps text is preferred; the numeric target_reps is used only when reps is missing or null.
  if (auto reps = textOrNull(row, "reps"))
    set.reps = *reps;
  else if (auto target = intOrNull(row, "target_reps"))
    set.reps = std::to_string(*target);
  set.weight = textOrNull(row, "target_weight");
  set.targetRpe = intOrNull(row, "target_rpe");
  set.restSeconds = intOrNull(row, "rest_seconds");
  // Indexing a const JSON object by an absent key is undefined, hence the contains test. The null
  // used instead normalizes to "working".
  set.setType = normalizeSetType(row.contains("set_type") ? row["set_type"] : nlohmann::json());
  set.notes = textOrNull(row, "notes");
  return set;
}

// Leaves out the id, which the caller has already matched, and the local-only pendingSync and
// deletedAt flags.
bool sameContent(const StoredExerciseSet& a, const StoredExerciseSet& b) {
  return a.exerciseId == b.exerciseId && a.setNumber == b.setNumber && a.reps == b.reps && a.weight == b.weight &&
         a.targetRpe == b.targetRpe && a.restSeconds == b.restSeconds && a.setType == b.setType && a.notes == b.notes;
}

}  // namespace

std::optional<SetReconciliation> reconcileExerciseSets(const std::vector<StoredExerciseSet>& localSets,
                                                       const nlohmann::json& remoteRows) {
  // One pending or soft-deleted set stops the whole exercise, so unsent local edits are not
  // overwritten by pulled rows. This runs before the remote rows are examined.
  for (const auto& set : localSets)
    if (set.pendingSync || set.deletedAt) return std::nullopt;
  if (!remoteRows.is_null() && !remoteRows.is_array())
    throw AppError(ErrorKind::BadData, "exercise_sets rows are not a list");

  // Null rows count as an empty list, which puts each local set in deleteIds. Rows are all
  // converted before comparing, so a malformed one throws before any result is built.
  std::vector<StoredExerciseSet> remote;
  if (remoteRows.is_array())
    for (const auto& row : remoteRows) remote.push_back(fromRemote(row));

  SetReconciliation result;
  for (const auto& row : remote) {
    const auto local = std::find_if(localSets.begin(), localSets.end(), [&row](auto& s) { return s.id == row.id; });
    if (local == localSets.end() || !sameContent(*local, row)) result.upserts.push_back(row);
  }
  for (const auto& set : localSets) {
    const bool kept = std::any_of(remote.begin(), remote.end(), [&set](auto& r) { return r.id == set.id; });
    if (!kept) result.deleteIds.push_back(set.id);
  }
  return result;
}

}  // namespace gym::rules
