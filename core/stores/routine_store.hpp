#pragma once
// The routine store `routineStore`: the active gym's training routines and
// templates, each a tree of days, exercises and per-set rows.
//
// A new routine is written locally as pending rows that the push sends. An edit
// of an existing routine and the assignment of a template to a member are
// queued as the procedure calls "update_routine_with_days" and
// "assign_template_to_client", and their effect is mirrored locally without
// flagging rows for the push (the pull brings the backend's rows later). Each
// write, with its queued call, runs in one local transaction: it happens whole
// or not at all. Deletes are soft and can be undone inside the undo window.
//
// Page commands ("plugin:routineStore|<op>"): loadForGym {gymId},
// loadRoutineDetail {routineId} -> tree, createRoutine {input} -> routine,
// updateRoutine {routineId, input}, deleteRoutine {routineId} -> {undoToken,
// deletedAtMs}, undo {undoToken} -> bool, assignTemplateToClients {templateId,
// memberIds} -> [{targetId, ok, error?}], assignTemplateToClient {templateId,
// memberId} -> routine, setActive {routineId, value}, newExerciseForm -> form,
// checkBuilder {draft} -> the builder's check (see checkBuilder),
// summarizeAssignment {results, names} -> summary, reset.
// State: "store://routineStore" {routines, templates, loading, loaded, error}.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "db/records.hpp"
#include "stores/finance_store.hpp"
#include "stores/store_context.hpp"

namespace gym::bridge {
class Router;
}
namespace gym::i18n {
class I18n;
}

namespace gym::stores {

// Who acts: the signed-in profile, the active gym and whether the active
// membership is an owner's or an administrator's.
struct RoutineActor {
  std::optional<std::string> profileId;
  std::optional<std::string> gymId;
  bool ownerOrAdmin = false;
};

// The stored ids an edit may reuse: the routine's day ids in order, and each
// stored exercise id with the id of its day.
struct StoredRoutineIds {
  std::vector<std::string> dayIds;
  std::map<std::string, std::string> exerciseDays;
};

// The "p_days" of an edit from the builder's days ([{name, weekday, exercises:
// [{id?, name, youtubeUrl, sets, reps, weight, restSeconds, notes, order,
// exerciseSets?}]}]): days keep their ids by position, an exercise keeps its id
// only on the same day and once per payload, sets always get new ids.
Json buildRoutineDayPayloads(const Json& days, const std::function<std::string()>& newId,
                             const StoredRoutineIds& stored);

// A routine read whole: its days in order, each with its exercises in order,
// each with its sets by number; deleted rows are left out.
struct RoutineExerciseTree {
  db::Exercise exercise;
  std::vector<db::ExerciseSet> sets;
};
struct RoutineDayTree {
  db::RoutineDay day;
  std::vector<RoutineExerciseTree> exercises;
};
struct RoutineTree {
  db::Routine routine;
  std::vector<RoutineDayTree> days;
};

// A routine as the page receives it: {id, trainerId, clientId, gymId, name,
// isActive, isTemplate, createdAsGymAdmin, progressionType, createdAt,
// updatedAt (ISO texts, "" when unknown), createdAtMs (null when unknown)}.
Json routineRecord(const db::Routine& routine);

// ---- the builder's exercise forms ----
// A form: {name, youtubeUrl, notes (texts), sets (editable rows: {id, reps,
// weight, targetRpe, restSeconds, setType, notes}, all text), placeholder (the
// rows' fingerprint when they expand an aggregate exercise, else null),
// storedId (absent for a new exercise)}.
Json newExerciseForm(const std::function<std::string()>& newId);
// The form of a stored exercise of a routine tree.
Json exerciseFormOf(const RoutineExerciseTree& exercise, const std::function<std::string()>& newId);
// Checks the builder before a save and describes its forms. `draft` is {name,
// days: [{name, weekday, forms: [form]}]}; the answer {valid, nameError,
// formError, selectDay, expand, errors: {"<day>:<exercise>": {name?, sets?}},
// summaries: {"<day>:<exercise>": label}, dayLabels, days (the routine input's
// days)}, every text translated.
Json checkBuilder(const Json& draft, const i18n::I18n& i18n);

class RoutineStore {
 public:
  using Publish = std::function<void(const Json& snapshot)>;
  using ActorFn = std::function<RoutineActor()>;

  RoutineStore(StoreContext context, ActorFn actor, Publish publish = {});
  ~RoutineStore();
  RoutineStore(const RoutineStore&) = delete;
  RoutineStore& operator=(const RoutineStore&) = delete;

  Json snapshot() const;
  void relabel() { publish(); }  // the state again, its texts in the current language
  const std::vector<db::Routine>& routines() const { return routines_; }
  const std::vector<db::Routine>& templates() const { return templates_; }

  void loadForGym(const std::string& gymId);
  // After a sync cycle: reads the gym's lists again when the cycle changed
  // the routines (a failed reload is only logged).
  void refreshAfterSync(const std::set<std::string>& tables);
  Json loadRoutineDetail(const std::string& routineId);
  Json createRoutine(const Json& input);
  void updateRoutine(const std::string& routineId, const Json& input);
  UndoToken deleteRoutine(const std::string& routineId);
  bool undo(const std::string& token);
  // One result per distinct member, in order: {targetId, ok} or {targetId, ok
  // false, error (the user message)}.
  Json assignTemplateToClients(const std::string& templateId, const std::vector<std::string>& memberIds);
  Json assignTemplateToClient(const std::string& templateId, const std::string& memberId);
  void setActive(const std::string& routineId, bool value);
  Json checkBuilder(const Json& draft) const { return stores::checkBuilder(draft, context_.i18n); }
  // What the assignment dialog tells of `results` (assignTemplateToClients'
  // answer): {kind ("all", "none", "partial"), succeeded, retryIds, message
  // (null when every member succeeded)}; `names` maps member ids to the names shown.
  Json summarizeAssignment(const Json& results, const Json& names) const;
  void reset();

 private:
  std::int64_t now() const { return context_.clock.nowMs(); }
  RoutineTree readTree(const std::string& routineId, bool templateOnly);
  // The detail page's tree: the records with their labels, summaries and forms.
  Json detailOf(const RoutineTree& tree) const;
  void backgroundSync();
  void publish() const;

  StoreContext context_;
  SyncPort& sync_;
  ActorFn actor_;
  Publish publish_;
  // The gym's routines and templates, newest first; turned into JSON only
  // when the state is published.
  std::vector<db::Routine> routines_;
  std::vector<db::Routine> templates_;
  bool loading_ = false;
  bool loaded_ = false;
  std::optional<std::string> error_;
  struct PendingUndo {
    std::string id;
    bool previousPending = false;
  };
  std::map<std::string, PendingUndo> undos_;
  // The gym whose lists are on screen (the last one loaded); empty after reset.
  std::string loadedGym_;
  std::function<void()> unfollowTables_;
};

void exposeRoutineStore(bridge::Router& router, boost::asio::any_io_executor executor,
                        std::shared_ptr<RoutineStore> store);

}  // namespace gym::stores
