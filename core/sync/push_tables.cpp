/*
 * Turns rows of the local database into the JSON payloads that the sync engine pushes, one
 * configuration per table. A column list drives build, which converts each listed column by its
 * kind, and tables with rules of their own replace or wrap that step in a custom mapRow. A
 * configuration may also say which rows count as deletes and which are inserted only when absent.
 * The list is built once, on the first call of PUSH_TABLES, and its order matters: parents such as
 * routines come before routine_days, exercises and exercise_sets.
 */
#include "sync/push_tables.hpp"

#include <cmath>

#include "rules/routines.hpp"
#include "sync/local_store.hpp"

namespace gym::sync {

using nlohmann::json;

std::string isoFromSeconds(std::int64_t seconds) { return isoFromMillis(seconds * 1000); }

// Whole numbers convert exactly, while fractional seconds are rounded down to the millisecond:
// 1.2345 becomes 1234 ms. Null, text, booleans, NaN and infinities all give null, so a missing
// date never turns into 1970.
json isoFromSecondsOrNull(const json& seconds) {
  if (seconds.is_number_integer()) return isoFromSeconds(seconds.get<std::int64_t>());
  // The finite check has to come before the cast, because converting NaN or infinity to an integer
  // is undefined behaviour.
  if (seconds.is_number_float() && std::isfinite(seconds.get<double>()))
    return isoFromMillis(static_cast<std::int64_t>(std::floor(seconds.get<double>() * 1000)));
  return nullptr;
}

// Strict on purpose of the stored form: 1 and 1.0 are true, while 0, 2, null, text and even a JSON
// true are false. A column that may arrive as a real boolean needs its own test, as gym_services
// does for active.
bool boolFromStored(const json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>() == 1;
  if (value.is_number_float()) return value.get<double>() == 1.0;
  return false;
}

namespace {

// How build converts a stored column. Iso and IsoOrNull take the same path there, so both yield
// null when the value is not a number.
enum class Kind { Plain, Bool, Iso, IsoOrNull };
struct Col {
  const char* name;
  Kind kind = Kind::Plain;
};

// A column the row lacks reads the same as one holding null, so callers need only handle null.
json value(const db::Row& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) return nullptr;
  return json(*it);
}

// Puts a key in the payload for every listed column, even one the row lacks: a missing Plain or
// date column becomes null, a missing Bool becomes false. Columns that are not listed never leave
// the device through here. For example, is_active stored as 1 goes out as true, and joined_at
// stored as 0 as the ISO text of the epoch.
json build(const db::Row& row, const std::vector<Col>& cols) {
  json out = json::object();
  for (const auto& c : cols) {
    json v = value(row, c.name);
    switch (c.kind) {
      case Kind::Plain:
        out[c.name] = v;
        break;
      case Kind::Bool:
        out[c.name] = boolFromStored(v);
        break;
      case Kind::Iso:
      case Kind::IsoOrNull:
        out[c.name] = isoFromSecondsOrNull(v);
        break;
    }
  }
  return out;
}

// Any non-null value marks the row as deleted, even 0; a row without the column counts as live.
bool hasDeletedAt(const db::Row& row) {
  auto it = row.find("deleted_at");
  return it != row.end() && !it->is_null();
}

// Builds the common kind of configuration. Its mapRow ignores the time argument, so these payloads
// carry no updated_at, and it never answers nullopt, so no row is skipped here. The lambda owns
// the column list by move, while the names in it stay pointers and must therefore be string
// literals.
PushTableConfig table(std::string name, bool deletes, std::vector<Col> cols) {
  PushTableConfig c;
  c.tableName = std::move(name);
  c.mapRow = [cols = std::move(cols)](const db::Row& row, std::int64_t) -> std::optional<json> {
    return build(row, cols);
  };
  // Left unset for tables without deletes, so deleted_at is not looked at in their configuration.
  if (deletes) c.isDelete = hasDeletedAt;
  return c;
}

// Keep a table after those its id columns refer to, as with gym_class_templates before
// gym_class_instances, or gym_service_patients before its notes and consents.
std::vector<PushTableConfig> makePushTables() {
  using K = Kind;
  std::vector<PushTableConfig> t;
  {
    PushTableConfig c;
    c.tableName = "profiles";
    c.mapRow = [](const db::Row& row, std::int64_t now) -> std::optional<json> {
      json out = build(row, {{"id"}, {"email"}, {"full_name"}, {"role"}, {"avatar_url"}, {"phone"}, {"language"}});
      // Stamped with the time handed in by the caller, not with a value from the row.
      out["updated_at"] = isoFromMillis(now);
      return out;
    };
    t.push_back(std::move(c));
  }
  {
    PushTableConfig c;
    c.tableName = "gyms";
    c.mapRow = [](const db::Row& row, std::int64_t now) -> std::optional<json> {
      json out = build(row, {{"id"},
                             {"name"},
                             {"slug"},
                             {"description"},
                             {"logo_url"},
                             {"address"},
                             {"city"},
                             {"country"},
                             {"phone"},
                             {"email"},
                             {"currency"}});
      // The key is added only for a non-empty text. Listing the column in build instead would send
      // null for a gym with no timezone set.
      json tz = value(row, "timezone");
      if (tz.is_string() && !tz.get<std::string>().empty()) out["timezone"] = tz;
      out["is_public"] = boolFromStored(value(row, "is_public"));
      out["updated_at"] = isoFromMillis(now);
      return out;
    };
    t.push_back(std::move(c));
  }
  t.push_back(table(
      "gym_memberships", true,
      {{"id"}, {"gym_id"}, {"profile_id"}, {"role"}, {"status"}, {"joined_at", K::Iso}, {"expires_at", K::IsoOrNull}}));
  t.push_back(
      table("gym_invite_codes", true,
            {{"id"}, {"gym_id"}, {"code"}, {"created_by"}, {"expires_at", K::Iso}, {"max_uses"}, {"current_uses"}}));
  t.push_back(table("gym_class_templates", true,
                    {{"id"},
                     {"gym_id"},
                     {"name"},
                     {"description"},
                     {"day_of_week"},
                     {"start_time"},
                     {"duration_min"},
                     {"instructor_id"},
                     {"instructor_name"},
                     {"location"},
                     {"max_capacity"},
                     {"is_active", K::Bool},
                     {"class_type"}}));
  // Held in a local first, because insertIfAbsent must be set before the configuration is moved
  // into the list.
  PushTableConfig instances = table("gym_class_instances", true,
                                    {{"id"},
                                     {"template_id"},
                                     {"gym_id"},
                                     {"name"},
                                     {"date"},
                                     {"start_time"},
                                     {"duration_min"},
                                     {"instructor_id"},
                                     {"instructor_name"},
                                     {"location"},
                                     {"max_capacity"},
                                     {"status"},
                                     {"notes"}});
  // A week-filled instance that was not edited here: another device may have
  // filled, edited or cancelled the same derived id first, and that row stays.
  instances.insertIfAbsent = [](const db::Row& row) { return boolFromStored(value(row, "materialized")); };
  t.push_back(std::move(instances));
  t.push_back(table("routines", true,
                    {{"id"},
                     {"trainer_id"},
                     {"client_id"},
                     {"gym_id"},
                     {"name"},
                     {"is_active", K::Bool},
                     {"is_template", K::Bool},
                     {"created_as_gym_admin", K::Bool},
                     {"progression_type"}}));
  t.push_back(table("routine_days", true, {{"id"}, {"routine_id"}, {"day_name"}, {"weekday"}, {"order"}}));
  t.push_back(table("exercises", true,
                    {{"id"},
                     {"routine_day_id"},
                     {"name"},
                     {"youtube_url"},
                     {"sets"},
                     {"reps"},
                     {"weight"},
                     {"rest_seconds"},
                     {"target_rpe"},
                     {"notes"},
                     {"order"}}));
  {
    // The empty column list is only a way to get the name and the delete rule; mapRow is replaced
    // right after.
    PushTableConfig c = table("exercise_sets", true, {});
    c.mapRow = [](const db::Row& row, std::int64_t) -> std::optional<json> {
      json out = build(row, {{"id"}, {"exercise_id"}, {"set_number"}, {"reps"}});
      json reps = value(row, "reps");
      // Derived on each push from the free-text reps, which is also sent unchanged. Reps that are
      // not text are handed over as an empty string.
      out["target_reps"] = rules::firstIntegerIn(reps.is_string() ? reps.get<std::string>() : std::string());
      json rest = build(row, {{"target_weight"}, {"target_rpe"}, {"rest_seconds"}, {"set_type"}, {"notes"}});
      // The two column lists share no key, so the merge adds fields without overwriting any.
      out.update(rest);
      return out;
    };
    t.push_back(std::move(c));
  }
  // No delete rule here: archiving travels as an ordinary boolean column.
  t.push_back(
      table("finance_categories", false,
            {{"id"}, {"gym_id"}, {"name"}, {"type"}, {"is_default", K::Bool}, {"sort_order"}, {"archived", K::Bool}}));
  t.push_back(table("gym_finances", true,
                    {{"id"},
                     {"gym_id"},
                     {"category_id"},
                     {"amount"},
                     {"currency"},
                     {"description"},
                     {"client_id"},
                     {"recorded_by"},
                     {"transaction_date"}}));
  t.push_back(
      table("gym_member_billing", true,
            {{"id"}, {"gym_id"}, {"profile_id"}, {"amount"}, {"currency"}, {"period"}, {"cycle_start"}, {"status"}}));
  {
    PushTableConfig c = table("gym_services", false, {});
    c.mapRow = [](const db::Row& row, std::int64_t) -> std::optional<json> {
      json out = build(row, {{"id"},
                             {"gym_id"},
                             {"name"},
                             {"description"},
                             {"kind"},
                             {"duration_min"},
                             {"price"},
                             {"currency"},
                             {"capacity"},
                             {"color"}});
      // Accepts both forms, a stored 1 and a JSON true, since boolFromStored alone would turn the
      // latter into false.
      json active = value(row, "active");
      out["active"] = boolFromStored(active) || (active.is_boolean() && active.get<bool>());
      return out;
    };
    t.push_back(std::move(c));
  }
  t.push_back(table("gym_service_practitioners", true, {{"id"}, {"gym_id"}, {"service_id"}, {"practitioner_id"}}));
  t.push_back(table("gym_practitioner_availability", true,
                    {{"id"}, {"gym_id"}, {"practitioner_id"}, {"weekday"}, {"start_time"}, {"end_time"}}));
  t.push_back(table("gym_practitioner_time_off", true,
                    {{"id"}, {"gym_id"}, {"practitioner_id"}, {"starts_at", K::Iso}, {"ends_at", K::Iso}, {"reason"}}));
  t.push_back(
      table("gym_service_patients", false,
            {{"id"}, {"gym_id"}, {"profile_id"}, {"full_name"}, {"phone"}, {"email"}, {"notes"}, {"created_by"}}));
  t.push_back(table("gym_service_patient_notes", true, {{"id"}, {"gym_id"}, {"patient_id"}, {"author_id"}, {"body"}}));
  // Has no delete rule; a withdrawal travels as revoked_at and revoked_by, with revoked_at null
  // until then.
  t.push_back(table("gym_service_patient_consents", false,
                    {{"id"},
                     {"gym_id"},
                     {"patient_id"},
                     {"recorded_by"},
                     {"recorded_at", K::Iso},
                     {"form_reference"},
                     {"revoked_at", K::IsoOrNull},
                     {"revoked_by"}}));
  return t;
}

}  // namespace

// The function-local static is initialised once, even with concurrent first callers, and the
// reference stays valid until the program ends. SyncService::create copies the list into its
// engine configuration.
const std::vector<PushTableConfig>& PUSH_TABLES() {
  static const std::vector<PushTableConfig> tables = makePushTables();
  return tables;
}

}  // namespace gym::sync
