/*
 * Answers which table or call belongs to which of the engine's lists, and builds the SQL pieces
 * that depend on them. CALL_MIRRORS is applied in two places that must agree: callMirrorsRow()
 * tests a call held in memory, and mirroredByPendingCallSql() puts the same match into a query
 * over the queued calls.
 */
#include "sync/tables.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

namespace gym::sync {

namespace {
template <class List>
bool contains(const List& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}
}  // namespace

// Gives direct children only, so a whole tree takes one lookup per level: routines leads to
// routine_days, then exercises, then exercise_sets.
const std::vector<CascadeChild>& discardCascade(std::string_view parent) {
  static const std::map<std::string_view, std::vector<CascadeChild>> cascade = {
      {"routines", {{"routine_days", "routine_id"}}},
      {"routine_days", {{"exercises", "routine_day_id"}}},
      {"exercises", {{"exercise_sets", "exercise_id"}}},
      {"gym_class_templates", {{"gym_class_instances", "template_id"}}},
      {"gym_services", {{"gym_service_practitioners", "service_id"}}},
      {"gym_service_patients",
       {{"gym_service_patient_notes", "patient_id"}, {"gym_service_patient_consents", "patient_id"}}},
  };
  // Static because the function returns a reference, which must stay valid for a table without
  // children too.
  static const std::vector<CascadeChild> none;
  auto it = cascade.find(parent);
  return it == cascade.end() ? none : it->second;
}

bool callMirrorsRow(std::string_view fn, const nlohmann::json& args, std::string_view table, std::string_view id) {
  if (!args.is_object()) return false;
  return std::any_of(CALL_MIRRORS.begin(), CALL_MIRRORS.end(), [&](const CallMirror& m) {
    if (m.fn != fn || m.table != table) return false;
    // A missing argument, or one that is not a string, matches nothing.
    auto it = args.find(std::string(m.idArg));
    return it != args.end() && it->is_string() && it->get_ref<const std::string&>() == id;
  });
}

// idExpr goes into the text as it is, so it must be an SQL expression and not a bare id value. For
// gym_finances two calls match and are joined by OR; gym_member_billing gets a single term.
std::string mirroredByPendingCallSql(std::string_view table, std::string_view idExpr) {
  std::string calls;
  for (const auto& m : CALL_MIRRORS) {
    if (m.table != table) continue;
    if (!calls.empty()) calls += " OR ";
    // CASE keeps json_extract away from text that is not JSON (it would fail the query).
    calls += "(q.fn = '" + std::string(m.fn) + "' AND CASE WHEN json_valid(q.args) THEN json_extract(q.args, '$." +
             std::string(m.idArg) + "') END = " + std::string(idExpr) + ")";
  }
  if (calls.empty()) return "0";
  return "EXISTS (SELECT 1 FROM sync_rpc_queue q WHERE q.status = 'pending' AND (" + calls + "))";
}

bool isSyncTable(std::string_view table) { return contains(SYNC_TABLES, table); }
bool isSoftDeleteTable(std::string_view table) { return contains(SOFT_DELETE_TABLES, table); }
bool isKeepOnDiscardTable(std::string_view table) { return contains(KEEP_ON_DISCARD_TABLES, table); }
bool isServiceMirrorTable(std::string_view table) { return contains(SERVICE_MIRROR_TABLES, table); }
bool isServiceRpc(std::string_view fn) { return contains(SERVICE_RPC_NAMES, fn); }

void assertSyncTable(std::string_view table) {
  if (!isSyncTable(table)) throw SyncError("Invalid sync table: " + std::string(table));
}

// A quote inside the name is doubled: a"b becomes "a""b".
std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace gym::sync
