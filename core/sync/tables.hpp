#pragma once
// The table lists of the sync engine. Table names are spliced into SQL text,
// so every operation that takes one checks it against these lists first.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.hpp"

namespace gym::sync {

// A plain error of the engine ("Invalid sync table: ...", configuration checks).
class SyncError : public AppError {
 public:
  explicit SyncError(const std::string& message, std::string code = {})
      : AppError(ErrorKind::Sync, message, std::move(code)) {}
};

// The twenty tables that can be flagged pending, in push order.
inline constexpr std::array<std::string_view, 20> SYNC_TABLES = {"profiles",
                                                                 "gyms",
                                                                 "gym_memberships",
                                                                 "gym_invite_codes",
                                                                 "gym_class_templates",
                                                                 "gym_class_instances",
                                                                 "routines",
                                                                 "routine_days",
                                                                 "exercises",
                                                                 "exercise_sets",
                                                                 "finance_categories",
                                                                 "gym_finances",
                                                                 "gym_member_billing",
                                                                 "gym_services",
                                                                 "gym_service_practitioners",
                                                                 "gym_practitioner_availability",
                                                                 "gym_practitioner_time_off",
                                                                 "gym_service_patients",
                                                                 "gym_service_patient_notes",
                                                                 "gym_service_patient_consents"};

// The sync tables with a deleted_at column.
inline constexpr std::array<std::string_view, 14> SOFT_DELETE_TABLES = {"gym_memberships",
                                                                        "gym_invite_codes",
                                                                        "gym_class_templates",
                                                                        "gym_class_instances",
                                                                        "routines",
                                                                        "routine_days",
                                                                        "exercises",
                                                                        "exercise_sets",
                                                                        "gym_finances",
                                                                        "gym_member_billing",
                                                                        "gym_service_practitioners",
                                                                        "gym_practitioner_availability",
                                                                        "gym_practitioner_time_off",
                                                                        "gym_service_patient_notes"};

// A discarded change in these tables never deletes the row.
inline constexpr std::array<std::string_view, 2> KEEP_ON_DISCARD_TABLES = {"profiles", "gyms"};

// Children removed with a never-synced parent: parent → (child, column).
struct CascadeChild {
  std::string_view table;
  std::string_view column;
};
const std::vector<CascadeChild>& discardCascade(std::string_view parent);

// The backend-decided clinical tables (no pending_sync; written by calls and pulls).
inline constexpr std::array<std::string_view, 3> SERVICE_MIRROR_TABLES = {"gym_service_appointments",
                                                                          "gym_service_attendees", "gym_service_packs"};

// The clinical-services procedures, in this order.
inline constexpr std::array<std::string_view, 7> SERVICE_RPC_NAMES = {
    "create_service_appointment", "add_service_attendee", "cancel_service_attendance", "cancel_service_appointment",
    "mark_service_attendance",    "sell_service_pack",    "register_service_payment"};

// Rows that a queued call mirrors: the store wrote the call's expected effect
// in `table` under the id the call carries in its argument `idArg`. While the
// call is pending such a row is the call's, not the desk's: it is not pushed as
// a plain row, and the stores refuse to edit or delete it.
struct CallMirror {
  std::string_view fn;
  std::string_view table;
  std::string_view idArg;
};
inline constexpr std::array<CallMirror, 3> CALL_MIRRORS = {{
    {"register_dues_payment", "gym_finances", "p_idempotency_key"},
    {"create_dues_plan_with_first_payment", "gym_finances", "p_idempotency_key"},
    {"create_dues_plan_with_first_payment", "gym_member_billing", "p_billing_id"},
}};
// True when a call of `fn` with these arguments mirrors the row `id` of `table`.
bool callMirrorsRow(std::string_view fn, const nlohmann::json& args, std::string_view table, std::string_view id);
// An SQL condition, true when a pending call of the queue mirrors the row of
// `table` whose id is the SQL expression `idExpr` ("0" for a table no call
// mirrors). Arguments that are not valid JSON mirror nothing.
std::string mirroredByPendingCallSql(std::string_view table, std::string_view idExpr);

bool isSyncTable(std::string_view table);
bool isSoftDeleteTable(std::string_view table);
bool isKeepOnDiscardTable(std::string_view table);
bool isServiceMirrorTable(std::string_view table);
bool isServiceRpc(std::string_view fn);

// Throws SyncError "Invalid sync table: <table>" for a table outside SYNC_TABLES.
void assertSyncTable(std::string_view table);

// A column or table name as an SQL identifier (double-quoted).
std::string quoteIdent(std::string_view name);

}  // namespace gym::sync
