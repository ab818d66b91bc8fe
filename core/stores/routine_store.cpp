/*
 * Keeps one gym's routines and templates in memory, backed by the local database, and publishes a
 * fresh snapshot to the page after each change. Edits are checked first, written inside one
 * savepoint, then mirrored in the lists. Changes reach the backend in two ways: created, deleted
 * and switched routines are flagged row by row as pending, while edits and template assignments
 * are queued as one remote call and their local rows stay unflagged. Deletion is soft and can be
 * undone by token for a limited time. The form functions translate between stored exercises, the
 * page's builder draft and the input that create and update accept.
 */
#include "stores/routine_store.hpp"

#include <algorithm>
#include <set>

#include <spdlog/spdlog.h>

#include "bridge/commands.hpp"
#include "bridge/router.hpp"
#include "db/ids.hpp"
#include "db/query.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "rules/dates.hpp"
#include "rules/input.hpp"
#include "rules/routines.hpp"
#include "rules/text.hpp"

namespace gym::stores {
namespace {

// Marks this store's log lines and is also passed along with its sync requests.
constexpr const char* kTag = "[routineStore]";
constexpr const char* kUpdateFn = "update_routine_with_days";
constexpr const char* kAssignFn = "assign_template_to_client";
// The fields an edit may change, as named in the call's patch.
constexpr const char* kPatchKeys[] = {"name", "clientId", "isTemplate", "createdAsGymAdmin", "trainerId"};

using db::where::all;
using db::where::eq;
using db::where::in;
using db::where::isNull;

// Returns the error rather than throwing it, so callers write `throw notFound(...)`. `invalid`
// below throws by itself and is marked noreturn, so the checks that use it need no return after
// it.
AppError notFound(const char* what) { return AppError(ErrorKind::NotFound, what); }
[[noreturn]] void invalid(const std::string& field) {
  throw AppError(ErrorKind::InvalidValue, "invalid routine input: " + field, {}, field);
}

// ---- reading the page's input ----

std::optional<std::string> optText(const Json& record, const char* key) {
  // Absent and null both mean "not given"; any other type than text is an error. The `contains`
  // test must come first, because indexing a const JSON object with a missing key is undefined.
  if (!record.contains(key) || record[key].is_null()) return std::nullopt;
  if (!record[key].is_string()) invalid(key);
  return record[key].get<std::string>();
}
std::optional<int> optInt(const Json& record, const char* key) {
  if (!record.contains(key) || record[key].is_null()) return std::nullopt;
  if (!record[key].is_number()) invalid(key);
  const double v = record[key].get<double>();
  // Whole numbers are accepted even when written as floating point: 3.0 gives 3, while 3.5 does
  // not survive the round trip through int and is rejected.
  if (v != static_cast<double>(static_cast<int>(v))) invalid(key);
  return static_cast<int>(v);
}
bool flagOr(const Json& record, const char* key, bool fallback) {
  if (!record.contains(key) || record[key].is_null()) return fallback;
  if (!record[key].is_boolean()) invalid(key);
  return record[key].get<bool>();
}
Json nullable(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json nullable(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }
Json nullable(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
// The rules work with int and the records with 64-bit integers. `narrow` and `widen` cross between
// the two and keep "none" as none, so an unset rest time never turns into 0.
std::optional<int> narrow(const std::optional<std::int64_t>& v) {
  return v ? std::optional<int>(static_cast<int>(*v)) : std::nullopt;
}
std::optional<std::int64_t> widen(const std::optional<int>& v) {
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}
db::Instant instantOf(std::int64_t ms) { return db::Instant(std::chrono::milliseconds(ms)); }
// The count is used as milliseconds throughout this store, matching `instantOf`, which builds the
// instant from milliseconds.
std::int64_t msOf(const db::Instant& t) { return t.time_since_epoch().count(); }

// An input set, checked the way the builder's rows are.
rules::ExerciseSet setFromJson(const Json& j, int position) {
  if (!j.is_object()) invalid("exerciseSets");
  rules::ExerciseSet s;
  s.id = optText(j, "id").value_or("");
  // The number comes from the position in the list, and a `setNumber` in the input is ignored. The
  // first set is 1, so numbers have no gaps or duplicates.
  s.setNumber = position + 1;
  s.reps = rules::trim(optText(j, "reps").value_or(""));
  s.weight = optText(j, "weight");
  s.targetRpe = optInt(j, "targetRpe");
  s.restSeconds = optInt(j, "restSeconds");
  s.setType = rules::normalizeSetType(j.contains("setType") ? j["setType"] : Json(nullptr));
  s.notes = optText(j, "notes");
  // Reps are trimmed before this test, so blanks alone count as empty, and their length is
  // measured in UTF-16 units. RPE must be 1 to 10 and rest 0 or more, but both may be absent.
  // These failures carry a translation key for the user, whereas a wrong JSON type ends in
  // `invalid`.
  if (s.reps.empty() || rules::utf16Length(s.reps) > rules::kMaxRepsLength ||
      (s.targetRpe && (*s.targetRpe < 1 || *s.targetRpe > 10)) || (s.restSeconds && *s.restSeconds < 0))
    throw InputError("routines.builder.setsInvalid", "exerciseSets");
  return s;
}

// None and an empty list mean different things to the callers. None says the exercise was
// described only by its totals, so they fall back to the aggregate; an empty array is taken as an
// explicit list of zero sets. One bad set rejects the whole input, because setFromJson throws.
std::optional<std::vector<rules::ExerciseSet>> inputSets(const Json& exercise) {
  if (!exercise.contains("exerciseSets") || exercise["exerciseSets"].is_null()) return std::nullopt;
  if (!exercise["exerciseSets"].is_array()) invalid("exerciseSets");
  std::vector<rules::ExerciseSet> sets;
  int i = 0;
  for (const auto& s : exercise["exerciseSets"]) sets.push_back(setFromJson(s, i++));
  return sets;
}

rules::ExerciseAggregate aggregateOf(const Json& exercise) {
  rules::ExerciseAggregate a;
  // A `sets` value that is not a number is left unset without an error, unlike the fields below,
  // which throw on a wrong type.
  if (exercise.contains("sets") && exercise["sets"].is_number()) a.sets = exercise["sets"].get<double>();
  a.reps = optText(exercise, "reps").value_or("");
  a.weight = optText(exercise, "weight");
  a.restSeconds = optInt(exercise, "restSeconds");
  a.targetRpe = optInt(exercise, "targetRpe");
  return a;
}

// Returns a reference into `input`, or to a static empty array when no days are given, so `input`
// must outlive the result. The shape of every day is checked here, which lets exercisesOf index
// without checking again. The exercises themselves are not checked; their callers do that.
const Json& daysOf(const Json& input) {
  static const Json none = Json::array();
  if (!input.contains("days") || input["days"].is_null()) return none;
  if (!input["days"].is_array()) invalid("days");
  for (const auto& d : input["days"])
    if (!d.is_object() || (d.contains("exercises") && !d["exercises"].is_array())) invalid("days");
  return input["days"];
}
const Json& exercisesOf(const Json& day) {
  static const Json none = Json::array();
  return day.contains("exercises") ? day["exercises"] : none;
}

// A weekday that the rules do not recognise is treated as absent rather than as an error.
std::optional<int> weekdayOf(const Json& day) {
  if (!day.contains("weekday") || !rules::isWeekday(day["weekday"])) return std::nullopt;
  return day["weekday"].get<int>();
}

// A set as stored, under its exercise.
db::ExerciseSet setRecord(const rules::ExerciseSet& s, const std::string& exerciseId, bool pending) {
  // `pending` tells whether the row itself has to be pushed. createRoutine passes true; the update
  // and assignment paths pass false, because their queued call already carries the change.
  db::ExerciseSet r;
  r.id = s.id;
  r.exerciseId = exerciseId;
  r.setNumber = s.setNumber;
  r.reps = s.reps;
  r.weight = s.weight;
  r.targetRpe = widen(s.targetRpe);
  r.restSeconds = widen(s.restSeconds);
  r.setType = rules::normalizeSetType(s.setType);
  r.notes = s.notes;
  r.pendingSync = pending;
  return r;
}

rules::ExerciseSet setFromRecord(const db::ExerciseSet& r) {
  rules::ExerciseSet s;
  s.id = r.id.value_or("");
  // Missing columns get defaults here: number 1, empty reps, and whatever type the rules give for
  // an empty one. Optional fields stay none.
  s.setNumber = static_cast<int>(r.setNumber.value_or(1));
  s.reps = r.reps.value_or("");
  s.weight = r.weight;
  s.targetRpe = narrow(r.targetRpe);
  s.restSeconds = narrow(r.restSeconds);
  s.setType = rules::normalizeSetType(r.setType.value_or(""));
  s.notes = r.notes;
  return s;
}

// An exercise's stored sets, by number.
std::vector<rules::ExerciseSet> storedSets(const RoutineExerciseTree& exercise) {
  std::vector<rules::ExerciseSet> sets;
  for (const auto& s : exercise.sets) sets.push_back(setFromRecord(s));
  return rules::sortedBySetNumber(std::move(sets));
}

std::string isoOf(const std::optional<db::Instant>& t) { return t ? isoFromMs(msOf(*t)) : std::string(); }

// Runs `fn` as one unit of the local database: all of it is written or none.
template <class Fn>
void inTransaction(db::Database& db, Fn&& fn) {
  // A savepoint is used instead of BEGIN because it also works when a transaction is already open.
  db.execute("SAVEPOINT routine_write");
  try {
    fn();
  } catch (...) {
    try {
      // Rolling back to a savepoint undoes the writes but leaves the savepoint open, so it must
      // still be released.
      db.execute("ROLLBACK TO routine_write");
      db.execute("RELEASE routine_write");
    } catch (const std::exception& e) {
      // A failed rollback is only logged, so that the caller receives the error that caused it and
      // not the later one.
      spdlog::error("{} rollback failed: {}", kTag, e.what());
    }
    throw;
  }
  db.execute("RELEASE routine_write");
}

// A routine without a creation time counts as 0 and so sorts behind every routine dated after
// 1970.
std::int64_t createdAtOf(const db::Routine& r) { return r.createdAt ? msOf(*r.createdAt) : 0; }

void sortNewestFirst(std::vector<db::Routine>& list) {
  // The stable sort keeps routines with equal times in the order they already had.
  std::stable_sort(list.begin(), list.end(),
                   [](const db::Routine& a, const db::Routine& b) { return createdAtOf(a) > createdAtOf(b); });
}

void eraseId(std::vector<db::Routine>& list, const std::string& id) {
  std::erase_if(list, [&id](const db::Routine& r) { return r.id == id; });
}

}  // namespace

// ---- records ----

Json routineRecord(const db::Routine& r) {
  // Missing text and flags become "" and false, while the optional links become null. The creation
  // time is given twice, as text and as milliseconds; without one they are "" and null.
  return Json{{"id", r.id.value_or("")},
              {"trainerId", r.trainerId.value_or("")},
              {"clientId", nullable(r.clientId)},
              {"gymId", nullable(r.gymId)},
              {"name", r.name.value_or("")},
              {"isActive", r.isActive.value_or(false)},
              {"isTemplate", r.isTemplate.value_or(false)},
              {"createdAsGymAdmin", r.createdAsGymAdmin.value_or(false)},
              {"progressionType", nullable(r.progressionType)},
              {"createdAt", isoOf(r.createdAt)},
              {"updatedAt", isoOf(r.updatedAt)},
              {"createdAtMs", r.createdAt ? Json(msOf(*r.createdAt)) : Json(nullptr)}};
}

// ---- edit payloads ----

Json buildRoutineDayPayloads(const Json& days, const std::function<std::string()>& newId,
                             const StoredRoutineIds& stored) {
  // Holds the exercise ids already given out in this payload. If the input names the same id
  // twice, the first exercise keeps it and the second gets a new one, so ids stay unique across
  // all days.
  std::set<std::string> used;
  Json payload = Json::array();
  std::size_t i = 0;
  for (const auto& day : days) {
    // Days are matched to stored days by position, not by any id in the input. With stored ids A
    // and B and three given days, the payload uses A, B and a new id. With one given day only A is
    // used, and B no longer appears in the payload.
    const std::string dayId = i < stored.dayIds.size() ? stored.dayIds[i] : newId();
    const std::optional<int> weekday = weekdayOf(day);
    Json exercises = Json::array();
    std::size_t j = 0;
    for (const auto& ex : exercisesOf(day)) {
      if (!ex.is_object()) invalid("exercises");
      const std::optional<std::string> wanted = optText(ex, "id");
      std::string id;
      bool kept = false;
      // An exercise keeps its id only if it was stored under the day that now carries `dayId`. Say
      // X is stored under day A: listed in the first day it stays X, but moved to the second day,
      // B, it gets a new id. Ids the store does not know are replaced too.
      if (wanted && !used.count(*wanted)) {
        auto at = stored.exerciseDays.find(*wanted);
        kept = at != stored.exerciseDays.end() && at->second == dayId;
      }
      id = kept ? *wanted : newId();
      used.insert(id);
      Json e{{"id", id},
             {"name", optText(ex, "name").value_or("")},
             {"youtubeUrl", nullable(optText(ex, "youtubeUrl"))},
             {"notes", nullable(optText(ex, "notes"))},
             {"order", static_cast<int>(j)}};
      std::optional<std::vector<rules::ExerciseSet>> sets = inputSets(ex);
      // Only a kept exercise may go without sets. No `exerciseSets` key is written in this branch,
      // and updateRoutine reads that absence as "no set rows to insert". An exercise with a new id
      // always takes the other branch and has its totals expanded into sets.
      if (!sets && kept) {
        // An aggregate exercise left as it was stays an aggregate.
        const rules::ExerciseAggregate a = aggregateOf(ex);
        e["sets"] = a.sets ? static_cast<int>(*a.sets) : 0;
        e["reps"] = a.reps;
        e["weight"] = nullable(a.weight);
        e["restSeconds"] = nullable(a.restSeconds);
      } else {
        if (!sets) sets = rules::expandAggregateSets(aggregateOf(ex), newId);
        // Sets always get new ids and are numbered 1 to n by position, whatever the input held.
        // Nothing may therefore rely on a set's id surviving an edit.
        for (std::size_t k = 0; k < sets->size(); ++k) {
          (*sets)[k].id = newId();
          (*sets)[k].setNumber = static_cast<int>(k + 1);
        }
        // The exercise's own totals are computed again from its final sets, so the two cannot
        // disagree. Totals sent by the page next to an explicit set list are ignored.
        const rules::ExerciseAggregate summary = rules::summarizeSets(*sets);
        e["sets"] = static_cast<int>(summary.sets.value_or(0));
        e["reps"] = summary.reps;
        e["weight"] = nullable(summary.weight);
        e["restSeconds"] = nullable(summary.restSeconds);
        e["targetRpe"] = nullable(summary.targetRpe);
        Json list = Json::array();
        for (const auto& p : rules::setPayloads(*sets)) list.push_back(rules::toJson(p));
        e["exerciseSets"] = std::move(list);
      }
      exercises.push_back(std::move(e));
      ++j;
    }
    payload.push_back(Json{{"id", dayId},
                           {"order", static_cast<int>(i)},
                           {"dayName", rules::storedDayName(optText(day, "name").value_or(""), weekday)},
                           {"weekday", nullable(weekday)},
                           {"exercises", std::move(exercises)}});
    // `i` is both the day's order, counted from 0, and the index into the stored ids, so it must
    // advance exactly once per day.
    ++i;
  }
  return payload;
}

// ---- builder forms ----

namespace {

Json rowJson(const rules::SetRow& r) {
  return Json{{"id", r.id},
              {"reps", r.reps},
              {"weight", r.weight},
              {"targetRpe", r.targetRpe},
              {"restSeconds", r.restSeconds},
              {"setType", r.setType},
              {"notes", r.notes}};
}

// The forgiving counterpart of optText for drafts still being typed: anything but text reads as ""
// and nothing throws. A JSON number also reads as "", so row fields such as rest and RPE must
// arrive as text.
std::string field(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

std::vector<rules::SetRow> rowsOf(const Json& form) {
  std::vector<rules::SetRow> rows;
  // A form without a usable list yields no rows, which checkBuilder then reports as a sets error
  // instead of failing.
  if (!form.is_object() || !form.contains("sets") || !form["sets"].is_array()) return rows;
  for (const auto& r : form["sets"])
    rows.push_back(rules::SetRow{field(r, "id"), field(r, "reps"), field(r, "weight"), field(r, "targetRpe"),
                                 field(r, "restSeconds"), rules::normalizeSetType(field(r, "setType")),
                                 field(r, "notes")});
  return rows;
}

// The rows as compared for an untouched expansion: every field but the id.
std::string fingerprint(const std::vector<rules::SetRow>& rows) {
  // The id is left out because expanding an aggregate hands out new ids each time, which would
  // make equal rows look changed. Writing the rows as JSON keeps field borders visible: "1"
  // followed by "23" differs from "12" followed by "3".
  Json list = Json::array();
  for (const auto& r : rows)
    list.push_back(Json::array({r.reps, r.weight, r.targetRpe, r.restSeconds, r.setType, r.notes}));
  return list.dump();
}

Json formRows(const std::vector<rules::SetRow>& rows) {
  Json list = Json::array();
  for (const auto& r : rows) list.push_back(rowJson(r));
  return list;
}

Json nullIfEmpty(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

}  // namespace

Json newExerciseForm(const std::function<std::string()>& newId) {
  std::vector<rules::SetRow> rows;
  // A new exercise starts with three working sets of 12 reps and 60 seconds of rest. The values
  // are text because rows hold what the user types.
  for (int i = 0; i < 3; ++i) rows.push_back(rules::SetRow{newId(), "12", "", "", "60", "working", ""});
  // The null placeholder makes checkBuilder always send these sets explicitly, even if the user
  // leaves them as they are.
  return Json{{"name", ""}, {"youtubeUrl", ""}, {"notes", ""}, {"sets", formRows(rows)}, {"placeholder", nullptr}};
}

// Builds the editable form of a stored exercise. Stored sets become rows directly; an exercise
// that has only totals is shown as an expansion of them. In that second case the form also carries
// the rows' fingerprint as `placeholder`, so checkBuilder can later tell whether the user changed
// the expansion. `storedId` travels through the draft for the same round trip and comes back as
// the exercise's id.
Json exerciseFormOf(const RoutineExerciseTree& tree, const std::function<std::string()>& newId) {
  const db::Exercise& exercise = tree.exercise;
  const std::vector<rules::ExerciseSet> stored = storedSets(tree);
  rules::ExerciseAggregate aggregate;
  if (exercise.sets) aggregate.sets = static_cast<double>(*exercise.sets);
  aggregate.reps = exercise.reps.value_or("");
  aggregate.weight = exercise.weight;
  aggregate.restSeconds = narrow(exercise.restSeconds);
  aggregate.targetRpe = narrow(exercise.targetRpe);
  // `rows` is computed once and used for both the list and the fingerprint, so the two describe
  // the same expansion.
  const std::vector<rules::SetRow> rows = rules::toSetRows(rules::setsOrExpansion(aggregate, stored, newId));
  return Json{{"name", exercise.name.value_or("")},
              {"youtubeUrl", exercise.youtubeUrl.value_or("")},
              {"notes", exercise.notes.value_or("")},
              {"sets", formRows(rows)},
              {"placeholder", stored.empty() ? Json(fingerprint(rows)) : Json(nullptr)},
              {"storedId", exercise.id.value_or("")}};
}

// Checks the whole draft in one pass and returns everything the builder shows: messages, card
// labels, where to jump, and the `days` input for createRoutine or updateRoutine. User mistakes
// are reported in the result, and only a draft that is not an object throws. `days` is filled in
// even when the draft has errors, so a caller must look at `valid` before using it.
Json checkBuilder(const Json& draft, const i18n::I18n& i18n) {
  if (!draft.is_object()) invalid("draft");
  const Json days = draft.contains("days") && draft["days"].is_array() ? draft["days"] : Json::array();
  rules::Translate t = [&i18n](const std::string& key, const Json& values) { return i18n.t(key, values); };
  Json out{
      {"valid", false},       {"nameError", nullptr},     {"formError", nullptr},        {"selectDay", nullptr},
      {"expand", nullptr},    {"errors", Json::object()}, {"summaries", Json::object()}, {"dayLabels", Json::array()},
      {"days", Json::array()}};
  const bool named = !rules::trim(field(draft, "name")).empty();
  if (!named) out["nameError"] = i18n.t("routines.builder.nameRequired");
  // Each keeps the first problem found in reading order: the day and exercise of the first form
  // error, and the first day with neither a name nor a weekday.
  std::optional<std::size_t> firstDay, firstExercise, faceless;
  for (std::size_t d = 0; d < days.size(); ++d) {
    const Json& day = days[d];
    const std::string dayName = field(day, "name");
    const std::optional<int> weekday = weekdayOf(day);
    rules::RoutineDay rd{weekday, rules::storedDayName(dayName, weekday)};
    out["dayLabels"].push_back(rules::routineDayLabel(rd, t, static_cast<int>(d)));
    if (!faceless && !rules::dayHasIdentity(dayName, weekday)) faceless = d;
    Json exercises = Json::array();
    const Json forms = day.contains("forms") && day["forms"].is_array() ? day["forms"] : Json::array();
    for (std::size_t e = 0; e < forms.size(); ++e) {
      const Json& form = forms[e];
      // Errors and summaries are keyed by position counted from 0: "1:0" is the first exercise of
      // the second day. The keys hold only for this draft and change when exercises are moved.
      const std::string key = std::to_string(d) + ":" + std::to_string(e);
      const std::vector<rules::SetRow> rows = rowsOf(form);
      Json error = Json::object();
      // The empty test is needed because `all_of` is true for an empty list, which would let an
      // exercise without sets pass.
      if (rows.empty() || !std::all_of(rows.begin(), rows.end(), rules::isValidSetRow))
        error["sets"] = i18n.t("routines.builder.setsInvalid", Json{{"max", rules::kMaxRepsLength}});
      const std::string name = field(form, "name");
      if (rules::trim(name).empty()) error["name"] = i18n.t("common.requiredField");
      if (!error.empty()) {
        out["errors"][key] = error;
        if (!firstDay) {
          firstDay = d;
          firstExercise = e;
        }
      }
      const std::vector<rules::ExerciseSet> sets = rules::toExerciseSets(rows);
      const rules::ExerciseAggregate summary = rules::summarizeSets(sets);
      // The collapsed card: "Squat · 3×10 · 40 kg".
      std::string label = rules::trim(name).empty() ? i18n.t("routines.builder.exerciseN", Json{{"n", e + 1}})
                                                    : rules::trim(name);
      if (!rows.empty() && !summary.reps.empty()) label += " · " + std::to_string(rows.size()) + "×" + summary.reps;
      if (summary.weight && !rules::trim(*summary.weight).empty()) label += " · " + rules::trim(*summary.weight);
      out["summaries"][key] = label;

      Json input{{"name", name},
                 {"youtubeUrl", nullIfEmpty(field(form, "youtubeUrl"))},
                 {"sets", static_cast<int>(summary.sets.value_or(0))},
                 {"reps", summary.reps},
                 {"weight", nullable(summary.weight)},
                 {"restSeconds", nullable(summary.restSeconds)},
                 {"notes", nullIfEmpty(field(form, "notes"))},
                 {"order", static_cast<int>(e)}};
      // Only forms made from a stored exercise have a `storedId`. Sending it as `id` gives
      // buildRoutineDayPayloads the chance to keep the stored row's identity.
      if (!field(form, "storedId").empty()) input["id"] = field(form, "storedId");
      // An exercise stored as totals, say 3 sets of 10, opens as three rows. If they come back
      // equal to the placeholder, `exerciseSets` is left out and the update can keep the plain
      // totals. Changing the reps of a single row breaks the match, and all three sets are then
      // sent.
      const bool untouched = form.contains("placeholder") && form["placeholder"].is_string() &&
                             form["placeholder"].get<std::string>() == fingerprint(rows);
      if (!untouched) {
        Json list = Json::array();
        for (const auto& s : sets)
          list.push_back(Json{{"id", s.id},
                              {"setNumber", s.setNumber},
                              {"reps", s.reps},
                              {"weight", nullable(s.weight)},
                              {"targetRpe", nullable(s.targetRpe)},
                              {"restSeconds", nullable(s.restSeconds)},
                              {"setType", s.setType},
                              {"notes", nullable(s.notes)}});
        input["exerciseSets"] = std::move(list);
      }
      exercises.push_back(std::move(input));
    }
    out["days"].push_back(
        Json{{"name", rules::trim(dayName)}, {"weekday", nullable(weekday)}, {"exercises", exercises}});
  }
  // A new day starts on the weekday after the last day's.
  std::optional<int> lastWeekday;
  // Without days, or when the last one has no valid weekday, nextWeekday is asked with none.
  if (!days.empty()) lastWeekday = weekdayOf(days.back());
  out["nextWeekday"] = rules::nextWeekday(lastWeekday);
  // A day that cannot be identified takes precedence over exercise errors when choosing where to
  // jump. `valid` is still false from the start, and the exercise errors gathered in the loop
  // remain in the result.
  if (faceless) {
    out["formError"] = i18n.t("routines.builder.dayNeedsNameOrWeekday");
    out["selectDay"] = *faceless;
    return out;
  }
  if (firstDay) {
    // The page is led to the first faulty exercise in reading order, with its card expanded.
    out["selectDay"] = *firstDay;
    out["expand"] = *firstExercise;
  }
  // A draft with a name and no days is valid, since only existing days and exercises can raise
  // errors.
  out["valid"] = named && !firstDay;
  return out;
}

// ---- store ----

RoutineStore::RoutineStore(StoreContext context, ActorFn actor, Publish publish)
    : context_(std::move(context)), sync_(context_.sync), actor_(std::move(actor)), publish_(std::move(publish)) {
  // The callback captures `this`, so the subscription must not outlast the store; the destructor
  // ends it through the function kept here.
  unfollowTables_ = sync_.onTablesChanged([this](const std::set<std::string>& tables) { refreshAfterSync(tables); });
}

RoutineStore::~RoutineStore() {
  if (unfollowTables_) unfollowTables_();
}

void RoutineStore::refreshAfterSync(const std::set<std::string>& tables) {
  // Nothing is reloaded before a gym has been loaded or after a reset. Changes to days, exercises
  // or sets alone are ignored as well, because the lists hold only routine rows and details are
  // read from the database on request.
  if (loadedGym_.empty() || !tables.count("routines")) return;
  try {
    // loadForGym assigns its argument to `loadedGym_`, which here is the same string; assigning a
    // string to itself is allowed.
    loadForGym(loadedGym_);
  } catch (const std::exception& e) {
    // loadForGym has already published the error for the page. No caller is waiting for this
    // reload, so the exception ends here.
    spdlog::warn("{} reload after sync failed: {}", kTag, e.what());
  }
}

// Clears the memory only; database rows are left alone. Dropping the tokens makes earlier
// deletions impossible to undo, and clearing `loadedGym_` keeps a later sync from bringing the old
// gym's lists back.
void RoutineStore::reset() {
  routines_.clear();
  templates_.clear();
  loading_ = false;
  loaded_ = false;
  error_.reset();
  undos_.clear();
  loadedGym_.clear();
  publish();
}

Json RoutineStore::snapshot() const {
  // Language and local day are applied when the snapshot is made, so labels change only with the
  // next publish. A routine without a creation time gets a label with an empty date.
  const std::string locale = rules::localeTag(context_.i18n.language());
  auto labelled = [&](const std::vector<db::Routine>& list) {
    Json out = Json::array();
    for (const auto& r : list) {
      Json record = routineRecord(r);
      std::string day;
      if (r.createdAt) day = rules::formatIsoDate(rules::localDateKey(msOf(*r.createdAt), context_.clock), locale);
      record["createdLabel"] = context_.i18n.t("routines.card.createdAt", Json{{"date", day}});
      out.push_back(std::move(record));
    }
    return out;
  };
  return Json{{"routines", labelled(routines_)},
              {"templates", labelled(templates_)},
              {"loading", loading_},
              {"loaded", loaded_},
              {"error", error_ ? Json(*error_) : Json(nullptr)}};
}

void RoutineStore::publish() const {
  // Each publish sends the complete state, so a receiver can replace what it had. Without a
  // callback nothing is built.
  if (publish_) publish_(snapshot());
}

void RoutineStore::backgroundSync() { sync_.requestBackgroundSync(kTag); }

void RoutineStore::loadForGym(const std::string& gymId) {
  // The gym is remembered before the read, so a load that fails is tried again after the next sync
  // that touches routines.
  loadedGym_ = gymId;
  loading_ = true;
  error_.reset();
  publish();
  try {
    db::LocalDb local(context_.database);
    db::FindOptions find;
    find.where = all({eq("gymId", gymId), isNull("deletedAt")});
    find.orderBy = {{"createdAt", true}};
    // Rows are gathered in local vectors and moved into the members only after the read succeeds.
    // If it throws, the previous lists stay in place and are published together with the error.
    std::vector<db::Routine> routines, templates;
    for (auto& r : local.findMany<db::Routine>(find))
      (r.isTemplate.value_or(false) ? templates : routines).push_back(std::move(r));
    routines_ = std::move(routines);
    templates_ = std::move(templates);
    loading_ = false;
    loaded_ = true;
    publish();
  } catch (...) {
    // The failure is reported twice on purpose: as a message in the snapshot and as the rethrown
    // exception for the caller. `loaded_` keeps its value, so lists loaded earlier still count as
    // loaded.
    error_ = i18n::toUserMessage(context_.i18n, std::current_exception());
    loading_ = false;
    publish();
    throw;
  }
}

// Reads a routine with its days, exercises and sets in one nested query. `templateOnly` only
// chooses the wording of the not-found error; whether the row really is a template is checked by
// assignTemplateToClient.
RoutineTree RoutineStore::readTree(const std::string& routineId, bool templateOnly) {
  db::LocalDb local(context_.database);
  // The options are built from the innermost level outwards, each nested into the next. Every
  // level needs its own `deletedAt` condition, as the parent's does not cover its children.
  db::FindOptions sets;
  sets.where = isNull("deletedAt");
  sets.orderBy = {{"setNumber"}};
  db::FindOptions exercises;
  exercises.where = isNull("deletedAt");
  exercises.orderBy = {{"order"}};
  exercises.with["exerciseSets"] = sets;
  db::FindOptions days;
  days.where = isNull("deletedAt");
  days.orderBy = {{"order"}};
  days.with["exercises"] = exercises;
  db::FindOptions find;
  find.where = all({eq("id", routineId), isNull("deletedAt")});
  find.with["routineDays"] = days;
  auto row = local.findFirst(db::Routine::kSchemaKey, find);
  if (!row) throw notFound(templateOnly ? "Template not found" : "Routine not found");
  // Each level's record is read from the nested row; the relations' keys are
  // not fields of the records and are left aside.
  RoutineTree tree{row->get<db::Routine>(), {}};
  for (const auto& d : (*row)["routineDays"]) {
    // The reference returned by `emplace_back` stays valid during this pass, because only the new
    // day's own exercises grow until the next day is added.
    RoutineDayTree& day = tree.days.emplace_back(RoutineDayTree{d.get<db::RoutineDay>(), {}});
    for (const auto& e : d["exercises"]) {
      RoutineExerciseTree& exercise = day.exercises.emplace_back(RoutineExerciseTree{e.get<db::Exercise>(), {}});
      for (const auto& set : e["exerciseSets"]) exercise.sets.push_back(set.get<db::ExerciseSet>());
    }
  }
  return tree;
}

// Extends the plain record with everything the detail page needs: display texts, day labels and,
// for each exercise, an editable form. Stored values and texts stand side by side, so the page
// need not format anything, but the texts are in the language current at the time of the call.
Json RoutineStore::detailOf(const RoutineTree& tree) const {
  Json out = routineRecord(tree.routine);
  rules::Translate t = [this](const std::string& key, const Json& values) { return context_.i18n.t(key, values); };
  Json dayList = Json::array();
  int index = 0;
  for (const auto& d : tree.days) {
    rules::RoutineDay rd{narrow(d.day.weekday), d.day.dayName.value_or("")};
    const rules::DayIdentity identity = rules::dayIdentity(rd);
    Json day{{"id", d.day.id.value_or("")},
             {"routineId", d.day.routineId.value_or("")},
             {"dayName", rd.dayName},
             {"weekday", nullable(d.day.weekday)},
             {"order", d.day.order.value_or(0)},
             {"createdAt", isoOf(d.day.createdAt)},
             {"updatedAt", isoOf(d.day.updatedAt)},
             {"label", rules::routineDayLabel(rd, t, index++)},
             {"editableName", rules::editableDayName(rd.dayName)},
             {"identityWeekday", nullable(identity.weekday)}};
    Json exList = Json::array();
    for (const auto& item : d.exercises) {
      const db::Exercise& e = item.exercise;
      Json ex{{"id", e.id.value_or("")},
              {"routineDayId", e.routineDayId.value_or("")},
              {"name", e.name.value_or("")},
              {"sets", e.sets.value_or(0)},
              {"reps", e.reps.value_or("")},
              {"weight", nullable(e.weight)},
              {"restSeconds", nullable(e.restSeconds)},
              {"targetRpe", nullable(e.targetRpe)},
              {"youtubeUrl", nullable(e.youtubeUrl)},
              {"notes", nullable(e.notes)},
              {"order", e.order.value_or(0)},
              {"createdAt", isoOf(e.createdAt)},
              {"updatedAt", isoOf(e.updatedAt)}};
      // What the detail page shows: "3×10 · 40 kg · 90s" and one line per set.
      std::string summary = context_.i18n.t("routines.detail.setsReps",
                                            Json{{"sets", ex["sets"]}, {"reps", ex["reps"]}});
      // A weight of blanks counts as none. Rest is tested for presence only, so a stored 0 is
      // shown as "0s".
      if (e.weight && !rules::trim(*e.weight).empty()) summary += " · " + *e.weight;
      if (e.restSeconds) summary += " · " + std::to_string(*e.restSeconds) + "s";
      ex["summary"] = summary;
      Json setList = Json::array();
      for (const auto& s : storedSets(item)) {
        std::vector<std::string> parts{context_.i18n.t("routines.detail.setN", Json{{"n", s.setNumber}})};
        // Working sets are the normal case and get no type in the line; other types are named
        // through their translation.
        if (s.setType != "working") parts.push_back(context_.i18n.t("routines.builder.setTypes." + s.setType));
        // With a weight the part reads like "10 × 40 kg", without one just "10".
        parts.push_back(s.weight && !rules::trim(*s.weight).empty() ? s.reps + " × " + *s.weight : s.reps);
        if (s.targetRpe) parts.push_back(context_.i18n.t("routines.detail.rpe", Json{{"rpe", *s.targetRpe}}));
        if (s.restSeconds) parts.push_back(context_.i18n.t("routines.detail.rest", Json{{"seconds", *s.restSeconds}}));
        std::string line;
        // The separator is written only once `line` has text, so the line never starts with one.
        for (const auto& p : parts) line += (line.empty() ? "" : " · ") + p;
        setList.push_back(Json{{"id", s.id},
                               {"setNumber", s.setNumber},
                               {"reps", s.reps},
                               {"weight", nullable(s.weight)},
                               {"targetRpe", nullable(s.targetRpe)},
                               {"restSeconds", nullable(s.restSeconds)},
                               {"setType", s.setType},
                               {"notes", nullable(s.notes)},
                               {"line", line}});
      }
      ex["exerciseSets"] = std::move(setList);
      // For an exercise without stored sets, the form's rows get new ids on every call, so those
      // ids cannot be compared between two loads.
      ex["form"] = exerciseFormOf(item, db::newId);
      exList.push_back(std::move(ex));
    }
    day["exercises"] = std::move(exList);
    dayList.push_back(std::move(day));
  }
  out["days"] = std::move(dayList);
  return out;
}

Json RoutineStore::loadRoutineDetail(const std::string& routineId) { return detailOf(readTree(routineId, false)); }

// Checks the input, builds all rows in memory, writes them in one unit and then updates the lists.
// Rows are flagged as pending and pushed one by one, unlike edits, which go out as a single call.
// Returns the record as stored, without its days.
Json RoutineStore::createRoutine(const Json& input) {
  if (!input.is_object()) invalid("input");
  const std::string name = rules::trim(optText(input, "name").value_or(""));
  if (name.empty()) throw InputError("routines.builder.nameRequired", "name");
  const std::string trainerId = optText(input, "trainerId").value_or("");
  if (trainerId.empty()) invalid("trainerId");
  const std::optional<std::string> gymId = optText(input, "gymId");
  if (!gymId || gymId->empty()) invalid("gymId");
  const bool isTemplate = flagOr(input, "isTemplate", false);
  // A template never belongs to a client, so a `clientId` sent with one is dropped without an
  // error. An empty one also counts as none below.
  std::optional<std::string> clientId = isTemplate ? std::nullopt : optText(input, "clientId");
  if (clientId && clientId->empty()) clientId.reset();
  const bool createdAsGymAdmin = flagOr(input, "createdAsGymAdmin", false);
  const Json& days = daysOf(input);
  // The caller may choose the routine's id; otherwise one is made. Ids of days, exercises and sets
  // are always new.
  const std::string id = optText(input, "id").value_or(db::newId());
  const std::int64_t now = this->now();
  const bool personal = clientId.has_value();

  // Every row is built (and every set checked) before anything is written.
  std::vector<db::RoutineDay> dayRows;
  std::vector<db::Exercise> exerciseRows;
  std::vector<db::ExerciseSet> setRows;
  for (std::size_t i = 0; i < days.size(); ++i) {
    const Json& day = days[i];
    const std::string dayId = db::newId();
    const std::optional<int> weekday = weekdayOf(day);
    db::RoutineDay& dayRow = dayRows.emplace_back();
    dayRow.id = dayId;
    dayRow.routineId = id;
    dayRow.dayName = rules::storedDayName(optText(day, "name").value_or(""), weekday);
    dayRow.weekday = widen(weekday);
    dayRow.order = static_cast<std::int64_t>(i);
    dayRow.createdAt = dayRow.updatedAt = instantOf(now);
    dayRow.pendingSync = true;
    const Json& exercises = exercisesOf(day);
    for (std::size_t j = 0; j < exercises.size(); ++j) {
      const Json& ex = exercises[j];
      if (!ex.is_object()) invalid("exercises");
      const std::string exId = db::newId();
      std::optional<std::vector<rules::ExerciseSet>> sets = inputSets(ex);
      rules::ExerciseAggregate aggregate;
      if (sets) {
        aggregate = rules::summarizeSets(*sets);
      } else {
        aggregate = aggregateOf(ex);
        // The exercise row of an aggregate keeps no RPE. The expansion on the next line reads the
        // input again, so it still receives the value.
        aggregate.targetRpe.reset();
        sets = rules::expandAggregateSets(aggregateOf(ex), db::newId);
      }
      db::Exercise& exercise = exerciseRows.emplace_back();
      exercise.id = exId;
      exercise.routineDayId = dayId;
      exercise.name = optText(ex, "name").value_or("");
      exercise.youtubeUrl = optText(ex, "youtubeUrl");
      exercise.sets = aggregate.sets ? static_cast<std::int64_t>(*aggregate.sets) : 0;
      exercise.reps = aggregate.reps;
      exercise.weight = aggregate.weight;
      exercise.restSeconds = widen(aggregate.restSeconds);
      exercise.targetRpe = widen(aggregate.targetRpe);
      exercise.notes = optText(ex, "notes");
      exercise.order = static_cast<std::int64_t>(j);
      exercise.createdAt = exercise.updatedAt = instantOf(now);
      exercise.pendingSync = true;
      for (std::size_t k = 0; k < sets->size(); ++k) {
        rules::ExerciseSet s = (*sets)[k];
        s.id = db::newId();
        // Sets are renumbered from 1 by position, so expanded and explicit sets follow the same
        // rule.
        s.setNumber = static_cast<int>(k + 1);
        setRows.push_back(setRecord(s, exId, true));
      }
    }
  }

  db::Routine routine;
  routine.id = id;
  routine.trainerId = trainerId;
  routine.clientId = clientId;
  routine.gymId = gymId;
  routine.name = name;
  // Only a routine given to a client starts active; templates and routines without a client start
  // inactive.
  routine.isActive = personal;
  routine.isTemplate = isTemplate;
  routine.createdAsGymAdmin = createdAsGymAdmin;
  routine.createdAt = routine.updatedAt = instantOf(now);
  routine.pendingSync = true;

  db::LocalDb local(context_.database);
  inTransaction(context_.database(), [&] {
    if (personal) {
      // The new routine becomes the member's only active one in this gym.
      db::FindOptions active;
      active.where = all({eq("clientId", *clientId), eq("gymId", *gymId), eq("isActive", true), isNull("deletedAt")});
      active.columns = {"id"};
      // The other active routines must be found before the new one is inserted, or it would match
      // the same conditions and be switched off itself. Only ids are read, as each row is then
      // updated and marked separately.
      for (const auto& r : local.findMany<db::Routine>(active)) {
        const std::string other = r.id.value_or("");
        local.update<db::Routine>(db::Row{{"isActive", false}, {"updatedAt", now}, {"pendingSync", true}},
                                  eq("id", other));
        sync_.markPendingSync("routines", other);
      }
    }
    // Rows go in from parent to child: routine, days, exercises, sets. Empty lists are skipped.
    local.insert(routine);
    sync_.markPendingSync("routines", id);
    if (!dayRows.empty()) local.insertMany(dayRows);
    if (!exerciseRows.empty()) local.insertMany(exerciseRows);
    if (!setRows.empty()) local.insertMany(setRows);
    for (const auto& r : dayRows) sync_.markPendingSync("routine_days", *r.id);
    for (const auto& r : exerciseRows) sync_.markPendingSync("exercises", *r.id);
    for (const auto& r : setRows) sync_.markPendingSync("exercise_sets", *r.id);
  });
  // The sync is requested only after the unit has completed, so a failed write never asks for one.
  backgroundSync();

  db::FindOptions back;
  back.where = eq("id", id);
  // Reading the routine back yields the values as the database holds them. If it is not found, the
  // record built above is used.
  if (auto stored = local.findFirst<db::Routine>(back)) routine = std::move(*stored);
  if (personal) {
    // Repeats in memory what the database update did, so the published list does not show two
    // active routines for the client in this gym.
    for (auto& r : routines_)
      if (r.clientId == clientId && r.gymId == gymId) r.isActive = false;
  }
  // The id is removed from both lists before the insert, so the routine cannot show twice. The new
  // one goes to the front, where the newest belongs.
  eraseId(routines_, id);
  eraseId(templates_, id);
  std::vector<db::Routine>& list = isTemplate ? templates_ : routines_;
  list.insert(list.begin(), routine);
  publish();
  return routineRecord(routine);
}

// Changes the named fields and, if days are given, replaces the whole tree below the routine. The
// same content is used twice: once in the queued remote call and once as local rows, so the page
// shows the edit before the backend has answered. All checks and row building come before the
// first write.
void RoutineStore::updateRoutine(const std::string& routineId, const Json& input) {
  if (!input.is_object()) invalid("input");
  db::LocalDb local(context_.database);
  db::FindOptions find;
  find.where = eq("id", routineId);
  auto row = local.findFirst<db::Routine>(find);
  if (!row) throw notFound("Routine not found");

  Json patch = Json::object();
  db::Row set = db::Row::object();
  for (const char* key : kPatchKeys) {
    if (!input.contains(key)) continue;
    const Json& v = input[key];
    const bool flag = std::string_view(key) == "isTemplate" || std::string_view(key) == "createdAsGymAdmin";
    // The two flags must be booleans and the other fields text; only `clientId` may also be null,
    // which detaches the client. Fields outside kPatchKeys are ignored.
    if (flag ? !v.is_boolean() : !(v.is_string() || (v.is_null() && std::string_view(key) == "clientId"))) invalid(key);
    if (std::string_view(key) == "name" && rules::trim(v.get<std::string>()).empty())
      throw InputError("routines.builder.nameRequired", "name");
    patch[key] = v;
    set[key] = v;
  }
  const std::int64_t now = this->now();
  set["updatedAt"] = now;

  // Null means the days are left alone, both locally and in the call. An empty array is different:
  // it is a given list, so all stored days are removed and none take their place.
  Json days = nullptr;
  std::vector<db::RoutineDay> dayRows;
  std::vector<db::Exercise> exerciseRows;
  std::vector<db::ExerciseSet> setRows;
  std::vector<Json> storedDayIds;
  if (input.contains("days") && !input["days"].is_null()) {
    const Json& given = daysOf(input);
    db::FindOptions storedDays;
    storedDays.where = eq("routineId", routineId);
    storedDays.orderBy = {{"order"}};
    storedDays.columns = {"id"};
    StoredRoutineIds stored;
    for (const auto& d : local.findMany<db::RoutineDay>(storedDays)) {
      stored.dayIds.push_back(d.id.value_or(""));
      storedDayIds.push_back(d.id.value_or(""));
    }
    db::FindOptions storedExercises;
    // Exercises are looked up through the stored day ids, and the resulting map from exercise to
    // day lets buildRoutineDayPayloads decide which ids can be kept.
    storedExercises.where = in("routineDayId", storedDayIds);
    storedExercises.orderBy = {{"order"}};
    storedExercises.columns = {"id", "routineDayId"};
    for (const auto& e : local.findMany<db::Exercise>(storedExercises))
      stored.exerciseDays[e.id.value_or("")] = e.routineDayId.value_or("");
    days = buildRoutineDayPayloads(given, db::newId, stored);

    // The mirror of the call: the payload's days, exercises and sets name
    // their fields as the records do.
    for (const auto& d : days) {
      db::RoutineDay day = db::Row(d).get<db::RoutineDay>();
      day.routineId = routineId;
      day.createdAt = day.updatedAt = instantOf(now);
      // The local copy is not flagged as pending, here and on the levels below, because the queued
      // call carries the same content and a separate push of the rows would send it twice.
      day.pendingSync = false;
      dayRows.push_back(day);
      for (const auto& e : d["exercises"]) {
        db::Exercise exercise = db::Row(e).get<db::Exercise>();
        exercise.routineDayId = day.id;
        exercise.createdAt = exercise.updatedAt = instantOf(now);
        exercise.pendingSync = false;
        exerciseRows.push_back(exercise);
        // An exercise kept as an aggregate has no `exerciseSets`, so its row is written without
        // set rows.
        if (!e.contains("exerciseSets")) continue;
        int k = 0;
        for (const auto& s : e["exerciseSets"]) {
          rules::ExerciseSet es = setFromRecord(db::Row(s).get<db::ExerciseSet>());
          es.setNumber = ++k;
          setRows.push_back(setRecord(es, *exercise.id, false));
        }
      }
    }
  }

  inTransaction(context_.database(), [&] {
    // The call is queued first and in the same unit as the local writes. If queueing throws, no
    // row has been touched yet.
    sync_.enqueueRpc(kUpdateFn, Json{{"p_routine_id", routineId}, {"p_patch", patch}, {"p_days", days}});
    local.update<db::Routine>(set, eq("id", routineId));
    // Returning here leaves only the lambda; inTransaction still completes the unit with the field
    // changes.
    if (days.is_null()) return;
    // The routine's tree is replaced by the one the call sends (for good, not
    // soft: the pull brings back the backend's rows under the same ids).
    if (!storedDayIds.empty()) {
      db::FindOptions exIds;
      exIds.where = in("routineDayId", storedDayIds);
      exIds.columns = {"id"};
      std::vector<Json> exerciseIds;
      // The exercise ids must be collected before anything is removed, since sets are linked only
      // to exercises, not to days. Removal then runs from child to parent.
      for (const auto& e : local.findMany<db::Exercise>(exIds)) exerciseIds.push_back(e.id.value_or(""));
      local.remove<db::ExerciseSet>(in("exerciseId", exerciseIds));
      local.remove<db::Exercise>(in("id", exerciseIds));
      local.remove<db::RoutineDay>(in("id", storedDayIds));
    }
    // The inserts must follow the removals, because kept days and exercises return under the same
    // ids.
    if (!dayRows.empty()) local.insertMany(dayRows);
    if (!exerciseRows.empty()) local.insertMany(exerciseRows);
    if (!setRows.empty()) local.insertMany(setRows);
  });
  backgroundSync();

  // The routine as it was read, with the patch's fields (named as the record's).
  db::Row edited(*row);
  // Patch keys are the record's own field names, so they can be laid over the stored row directly.
  // Fields the patch does not name keep the values read at the start.
  for (auto it = patch.begin(); it != patch.end(); ++it) edited[it.key()] = it.value();
  db::Routine record = edited.get<db::Routine>();
  record.updatedAt = instantOf(now);
  for (auto* list : {&routines_, &templates_})
    for (auto& r : *list)
      if (r.id == routineId) r = record;
  publish();
}

// Marks the routine as deleted without removing the row and returns a token for undo. Its days,
// exercises and sets are not touched, so an undo has only the routine row to restore.
UndoToken RoutineStore::deleteRoutine(const std::string& routineId) {
  db::LocalDb local(context_.database);
  db::FindOptions find;
  find.where = eq("id", routineId);
  auto row = local.findFirst<db::Routine>(find);
  if (!row) throw notFound("Routine not found");
  // Remembered so an undo can restore the flag: a routine that was waiting for a push before the
  // deletion must still be waiting afterwards.
  const bool previousPending = row->pendingSync.value_or(false);
  const std::int64_t deletedAtMs = now();
  local.update<db::Routine>(db::Row{{"deletedAt", deletedAtMs}, {"updatedAt", deletedAtMs}, {"pendingSync", true}},
                            eq("id", routineId));
  sync_.markPendingSync("routines", routineId);
  // The push is scheduled for after the undo window instead of being requested at once, so the
  // user can still take the deletion back locally.
  sync_.scheduleAfterUndoWindow(kTag);
  eraseId(routines_, routineId);
  eraseId(templates_, routineId);
  // Tokens whose window has passed can never undo anything.
  for (auto it = undos_.begin(); it != undos_.end();) {
    db::FindOptions del;
    del.where = eq("id", it->second.id);
    del.columns = {"deletedAt"};
    auto r = local.findFirst<db::Routine>(del);
    // The deletion time is divided by 1000 because insideUndoWindow takes it in seconds, while the
    // current time stays in milliseconds. Tokens also go when their routine no longer exists or is
    // no longer deleted.
    const bool live = r && r->deletedAt && insideUndoWindow(msOf(*r->deletedAt) / 1000, now());
    // `erase` returns the next element, so the loop must not advance the iterator itself after
    // removing one.
    it = live ? std::next(it) : undos_.erase(it);
  }
  const std::string token = db::newId();
  undos_[token] = PendingUndo{routineId, previousPending};
  publish();
  return UndoToken{token, deletedAtMs};
}

// Returns false, without an error, for an unknown or used token, a routine that is gone or not
// deleted, and a window that has passed.
bool RoutineStore::undo(const std::string& token) {
  auto it = undos_.find(token);
  if (it == undos_.end()) return false;
  const PendingUndo pending = it->second;
  // The entry is copied before it is erased, as erasing invalidates `it`. A token is spent by its
  // first use, even if one of the checks below then refuses the undo.
  undos_.erase(it);
  db::LocalDb local(context_.database);
  db::FindOptions find;
  find.where = eq("id", pending.id);
  auto row = local.findFirst<db::Routine>(find);
  if (!row || !row->deletedAt) return false;
  if (!insideUndoWindow(msOf(*row->deletedAt) / 1000, now())) return false;
  local.update<db::Routine>(db::Row{{"deletedAt", nullptr},
                                    {"updatedAt", now()},
                                    {"pendingSync", pending.previousPending}},
                            eq("id", pending.id));
  const db::Routine record = *row;
  eraseId(routines_, pending.id);
  eraseId(templates_, pending.id);
  // The routine returns at once to the list its template flag names, and the sort puts it back in
  // its place by creation time. When it has a gym, the reload below then replaces both lists from
  // the database.
  std::vector<db::Routine>& list = record.isTemplate.value_or(false) ? templates_ : routines_;
  list.push_back(record);
  sortNewestFirst(list);
  publish();
  if (record.gymId) {
    try {
      loadForGym(*record.gymId);
    } catch (const std::exception& e) {
      // The undo is already written at this point, so a failed reload is logged and the result is
      // still true.
      spdlog::warn("{} reload after undo failed: {}", kTag, e.what());
    }
  }
  return true;
}

// Assigns one template to several members and reports on each. Repeated ids count once, in order
// of first appearance: a, b, a gives two results, for a and then b.
Json RoutineStore::assignTemplateToClients(const std::string& templateId, const std::vector<std::string>& memberIds) {
  std::vector<std::string> distinct;
  for (const auto& id : memberIds)
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  Json results = Json::array();
  for (const auto& memberId : distinct) {
    // Each member is a separate attempt with its own transaction. A failure becomes an entry with
    // a message for the user, while earlier successes stay and later members are still tried.
    try {
      assignTemplateToClient(templateId, memberId);
      results.push_back(Json{{"targetId", memberId}, {"ok", true}});
    } catch (...) {
      results.push_back(Json{{"targetId", memberId},
                             {"ok", false},
                             {"error", i18n::toUserMessage(context_.i18n, std::current_exception())}});
    }
  }
  return results;
}

// Copies a template into a new active routine for one member. The copy is written locally at once,
// and the backend is asked through a queued call to do the same. Returns the new routine's record
// without its days.
Json RoutineStore::assignTemplateToClient(const std::string& templateId, const std::string& memberId) {
  if (memberId.empty()) invalid("memberId");
  const RoutineTree tree = readTree(templateId, true);
  // readTree finds any routine by id, so this is the check that keeps an ordinary routine from
  // being assigned.
  if (!tree.routine.isTemplate.value_or(false)) throw AppError(ErrorKind::Refusal, "Routine is not a template");
  const RoutineActor actor = actor_ ? actor_() : RoutineActor{};
  const std::string newRoutineId = db::newId();
  const db::Instant now = instantOf(this->now());
  // A reference into `tree`, which lives until the function returns.
  const std::optional<std::string>& gymId = tree.routine.gymId;

  // The copy: new ids throughout, the template's contents, nothing flagged.
  std::vector<db::RoutineDay> dayRows;
  std::vector<db::Exercise> exerciseRows;
  std::vector<db::ExerciseSet> setRows;
  for (const auto& d : tree.days) {
    db::RoutineDay& day = dayRows.emplace_back();
    day.id = db::newId();
    day.routineId = newRoutineId;
    day.dayName = d.day.dayName.value_or("");
    day.weekday = d.day.weekday;
    day.order = d.day.order.value_or(0);
    day.createdAt = day.updatedAt = now;
    for (const auto& item : d.exercises) {
      const db::Exercise& e = item.exercise;
      db::Exercise& exercise = exerciseRows.emplace_back();
      exercise.id = db::newId();
      exercise.routineDayId = day.id;
      exercise.name = e.name.value_or("");
      exercise.youtubeUrl = e.youtubeUrl;
      exercise.sets = e.sets.value_or(0);
      exercise.reps = e.reps.value_or("");
      exercise.weight = e.weight;
      exercise.restSeconds = e.restSeconds;
      exercise.targetRpe = e.targetRpe;
      exercise.notes = e.notes;
      exercise.order = e.order.value_or(0);
      exercise.createdAt = exercise.updatedAt = now;
      // Each set is taken by value because its id is overwritten. Its number is kept as stored,
      // unlike in create and update, where sets are numbered anew.
      for (rules::ExerciseSet es : storedSets(item)) {
        es.id = db::newId();
        setRows.push_back(setRecord(es, *exercise.id, false));
      }
    }
  }
  db::Routine routine;
  routine.id = newRoutineId;
  // The trainer is the acting user when known, otherwise the template's own trainer.
  routine.trainerId = actor.profileId.value_or(tree.routine.trainerId.value_or(""));
  routine.clientId = memberId;
  routine.gymId = gymId;
  routine.name = tree.routine.name.value_or("");
  routine.progressionType = tree.routine.progressionType;
  routine.isActive = true;
  routine.isTemplate = false;
  routine.createdAsGymAdmin = actor.ownerOrAdmin;
  routine.createdAt = routine.updatedAt = now;

  db::LocalDb local(context_.database);
  inTransaction(context_.database(), [&] {
    // The new routine's id is sent, so both sides can name the copy by the same id. The ids of its
    // days, exercises and sets are not part of the call.
    sync_.enqueueRpc(kAssignFn, Json{{"p_template_id", templateId},
                                     {"p_client_id", memberId},
                                     {"p_new_routine_id", newRoutineId}});
    // The copy becomes the member's only active routine in the template's gym;
    // rows already waiting for the push stay flagged.
    std::vector<db::Condition> active{eq("clientId", memberId), eq("isActive", true), isNull("deletedAt")};
    // For a template without a gym this condition is missing, and the member's active routines are
    // matched whatever their gym.
    if (gymId) active.push_back(eq("gymId", *gymId));
    // This must run before the insert: the copy is active and belongs to the same member, so it
    // would otherwise be switched off too.
    local.update<db::Routine>(db::Row{{"isActive", false}, {"updatedAt", msOf(now)}}, all(active));
    local.insert(routine);
    if (!dayRows.empty()) local.insertMany(dayRows);
    if (!exerciseRows.empty()) local.insertMany(exerciseRows);
    if (!setRows.empty()) local.insertMany(setRows);
  });
  backgroundSync();

  db::FindOptions back;
  back.where = eq("id", newRoutineId);
  if (auto stored = local.findFirst<db::Routine>(back)) routine = std::move(*stored);
  if (gymId) {
    // The reload also shows the deactivated routines, so nothing has to be changed in the lists by
    // hand. Without a gym there is nothing to load, and the copy is put at the front directly.
    loadForGym(*gymId);
  } else {
    routines_.insert(routines_.begin(), routine);
    publish();
  }
  return routineRecord(routine);
}

// Switches just this routine. Other active routines of the same member stay as they are, unlike in
// createRoutine and assignTemplateToClient, which turn them off.
void RoutineStore::setActive(const std::string& routineId, bool value) {
  db::LocalDb local(context_.database);
  local.update<db::Routine>(db::Row{{"isActive", value}, {"updatedAt", now()}, {"pendingSync", true}},
                            eq("id", routineId));
  sync_.markPendingSync("routines", routineId);
  backgroundSync();
  for (auto* list : {&routines_, &templates_})
    for (auto& r : *list)
      if (r.id == routineId) r.isActive = value;
  publish();
}

// Turns the list from assignTemplateToClients into a message and the ids to try again. `names`
// maps member ids to display names.
Json RoutineStore::summarizeAssignment(const Json& results, const Json& names) const {
  std::vector<rules::BulkResult> list;
  if (results.is_array())
    for (const auto& r : results) {
      rules::BulkResult b;
      b.targetId = field(r, "targetId");
      // The object test comes first because `value` throws on other types; an entry that is not an
      // object counts as failed, with an empty id.
      b.ok = r.is_object() && r.value("ok", false);
      list.push_back(std::move(b));
    }
  const rules::BulkSummary summary = rules::summarizeBulkResults(list, [&names](const std::string& id) {
    const std::string name = field(names, id.c_str());
    // A member without a known name appears in the message by id.
    return name.empty() ? id : name;
  });
  Json message = nullptr;
  // Only "none" and "partial" produce a message; for any other kind it stays null.
  if (summary.kind == "none")
    message = context_.i18n.t("bulkAssign.noneAssigned");
  else if (summary.kind == "partial")
    message = context_.i18n.t("bulkAssign.partial", Json{{"done", summary.succeeded.size()},
                                                         {"total", list.size()},
                                                         {"names", summary.failedNames}});
  return Json{{"kind", summary.kind},
              {"succeeded", summary.succeeded},
              {"retryIds", summary.retryIds},
              {"message", message}};
}

// ---- commands ----

void exposeRoutineStore(bridge::Router& router, boost::asio::any_io_executor executor,
                        std::shared_ptr<RoutineStore> store) {
  // Each command reads its named arguments, calls one store method and returns JSON. Methods
  // without a result answer null.
  bridge::StoreCommands commands(router, std::move(executor), "routineStore");
  RoutineStore& s = *store;
  commands.on("loadForGym", [&s](const bridge::Args& a) {
    s.loadForGym(a.text("gymId"));
    return Json(nullptr);
  });
  commands.on("loadRoutineDetail", [&s](const bridge::Args& a) { return s.loadRoutineDetail(a.text("routineId")); });
  commands.on("createRoutine", [&s](const bridge::Args& a) { return s.createRoutine(a.object("input")); });
  commands.on("updateRoutine", [&s](const bridge::Args& a) {
    s.updateRoutine(a.text("routineId"), a.object("input"));
    return Json(nullptr);
  });
  commands.on("deleteRoutine", [&s](const bridge::Args& a) {
    const UndoToken t = s.deleteRoutine(a.text("routineId"));
    return Json{{"undoToken", t.token}, {"deletedAtMs", t.deletedAtMs}};
  });
  commands.on("undo", [&s](const bridge::Args& a) { return Json(s.undo(a.text("undoToken"))); });
  commands.on("assignTemplateToClients", [&s](const bridge::Args& a) {
    const Json ids = a.value("memberIds");
    // The whole list is checked before the first assignment, so one bad id rejects the command
    // with nothing written.
    if (!ids.is_array()) bridge::Args::invalid("memberIds");
    std::vector<std::string> members;
    for (const auto& id : ids) {
      if (!id.is_string() || id.get<std::string>().empty()) bridge::Args::invalid("memberIds");
      members.push_back(id.get<std::string>());
    }
    return s.assignTemplateToClients(a.text("templateId"), members);
  });
  commands.on("assignTemplateToClient", [&s](const bridge::Args& a) {
    return s.assignTemplateToClient(a.text("templateId"), a.text("memberId"));
  });
  commands.on("setActive", [&s](const bridge::Args& a) {
    s.setActive(a.text("routineId"), a.flag("value"));
    return Json(nullptr);
  });
  // Needs no store state, so the handler captures nothing.
  commands.on("newExerciseForm", [](const bridge::Args&) { return newExerciseForm(db::newId); });
  commands.on("summarizeAssignment",
              [&s](const bridge::Args& a) { return s.summarizeAssignment(a.value("results"), a.object("names")); });
  commands.on("checkBuilder", [&s](const bridge::Args& a) { return s.checkBuilder(a.object("draft")); });
  commands.on("reset", [&s](const bridge::Args&) {
    s.reset();
    return Json(nullptr);
  });
}

}  // namespace gym::stores
