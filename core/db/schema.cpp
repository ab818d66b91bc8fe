/*
 * Builds the table metadata the query layer works from and answers lookups on it. The
 * GYM_DB_TABLES list expands into TableDef values, relations are then attached by schema key, and
 * the finished vector is kept for the rest of the process. Lookups that return a pointer give null
 * for an unknown name, while tableDef and primaryKey throw QueryError.
 */
#include "db/schema.hpp"

#include <cctype>

namespace gym::db {

namespace {

// Puts an underscore before each capital and lowers it, so "routineDayId" becomes
// "routine_day_id". Capitals in a row are split one by one: "userID" would give "user_i_d".
std::string snakeCase(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::isupper(static_cast<unsigned char>(c))) {
      out.push_back('_');
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

FieldDef makeField(std::string_view table, const char* name, FieldKind kind, unsigned flags, nlohmann::json def) {
  FieldDef f;
  f.name = name;
  // This column does not follow the naming rule: field "weight" of exercise_sets is stored as
  // target_weight. The test uses the SQL table name, not the schema key.
  f.column = (table == "exercise_sets" && f.name == "weight") ? "target_weight" : snakeCase(name);
  f.kind = kind;
  f.primaryKey = (flags & kPrimary) != 0;
  // A primary key counts as required even when its flags lack kRequired.
  f.required = f.primaryKey || (flags & kRequired) != 0;
  f.defaultNow = (flags & kNow) != 0;
  f.staticDefault = std::move(def);
  return f;
}

#define GYM_DB_FIELD_DEF(kind, name, flags, def) \
  t.fields.push_back(makeField(t.table, #name, FieldKind::kind, flags, nlohmann::json(def)));
// t.table has to be set before the field list expands, because makeField reads it to choose the
// column name.
#define GYM_DB_TABLE_DEF(Type, schemaKey, sqlTable)                           \
  {                                                                           \
    TableDef t;                                                               \
    t.key = #schemaKey;                                                       \
    t.table = sqlTable;                                                       \
    GYM_DB_FIELDS_##schemaKey(GYM_DB_FIELD_DEF) defs.push_back(std::move(t)); \
  }

std::vector<TableDef> buildDefs() {
  std::vector<TableDef> defs;
  GYM_DB_TABLES(GYM_DB_TABLE_DEF)
  using K = RelationDef::Kind;
  // Only d.key is compared, so pass the schema key ("routineDays"), not the SQL name; without a
  // match nothing is added.
  auto add = [&](std::string_view key, RelationDef r) {
    for (auto& d : defs)
      if (d.key == key) d.relations.push_back(std::move(r));
  };
  // Entries that mirror each other name the same field: routineId belongs to routineDays, so the
  // Many side and the One side both give it.
  add("routines", {"routineDays", K::Many, "routineDays", "routineId"});
  add("routineDays", {"routine", K::One, "routines", "routineId"});
  add("routineDays", {"exercises", K::Many, "exercises", "routineDayId"});
  add("exercises", {"routineDay", K::One, "routineDays", "routineDayId"});
  add("exercises", {"exerciseSets", K::Many, "exerciseSets", "exerciseId"});
  add("exerciseSets", {"exercise", K::One, "exercises", "exerciseId"});
  add("gymClassTemplates", {"instances", K::Many, "gymClassInstances", "templateId"});
  add("gymClassInstances", {"template", K::One, "gymClassTemplates", "templateId"});
  add("gymClassInstances", {"bookings", K::Many, "gymClassBookings", "instanceId"});
  add("gymClassBookings", {"instance", K::One, "gymClassInstances", "instanceId"});
  add("gymFinances", {"category", K::One, "financeCategories", "categoryId"});
  return defs;
}

#undef GYM_DB_TABLE_DEF
#undef GYM_DB_FIELD_DEF

}  // namespace

const FieldDef* TableDef::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

const FieldDef* TableDef::fieldByColumn(std::string_view column) const {
  for (const auto& f : fields)
    if (f.column == column) return &f;
  return nullptr;
}

const RelationDef* TableDef::relation(std::string_view name) const {
  for (const auto& r : relations)
    if (r.name == name) return &r;
  return nullptr;
}

const FieldDef& TableDef::primaryKey() const {
  for (const auto& f : fields)
    if (f.primaryKey) return f;
  throw QueryError("table " + table + " has no primary key");
}

// Built on the first call and constant afterwards, so pointers and references handed out by the
// lookups stay valid while the program runs.
const std::vector<TableDef>& tableDefs() {
  static const std::vector<TableDef> defs = buildDefs();
  return defs;
}

const TableDef* findTableDef(std::string_view keyOrTable) {
  for (const auto& d : tableDefs())
    if (d.key == keyOrTable || d.table == keyOrTable) return &d;
  return nullptr;
}

const TableDef& tableDef(std::string_view keyOrTable) {
  if (const auto* d = findTableDef(keyOrTable)) return *d;
  throw QueryError("unknown table: " + std::string(keyOrTable));
}

// Takes the mapped column names, so exercise_sets lists target_weight rather than weight.
std::vector<TableColumns> expectedTableColumns() {
  std::vector<TableColumns> out;
  for (const auto& d : tableDefs()) {
    TableColumns tc{d.table, {}};
    for (const auto& f : d.fields) tc.columns.push_back(f.column);
    out.push_back(std::move(tc));
  }
  return out;
}

}  // namespace gym::db
