#pragma once
// Table definitions of the query layer: for each of the 26 tables its schema
// key, SQL table, fields (name, column, kind, flags, default) and relations.
// Table and column names reach SQL only from these definitions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/records.hpp"
#include "util/error.hpp"

namespace gym::db {

struct FieldDef {
  std::string name;    // camelCase field
  std::string column;  // SQL column
  FieldKind kind;
  bool primaryKey = false;
  bool required = false;
  bool defaultNow = false;
  nlohmann::json staticDefault;  // null when there is none
};

struct RelationDef {
  enum class Kind { One, Many };
  std::string name;  // e.g. "routineDays"
  Kind kind;
  std::string target;  // schema key of the related table
  // One: field of this table holding the target's id.
  // Many: field of the target holding this table's id.
  std::string field;
};

struct TableDef {
  std::string key;    // schema key, e.g. "routineDays"
  std::string table;  // SQL name, e.g. "routine_days"
  std::vector<FieldDef> fields;
  std::vector<RelationDef> relations;

  const FieldDef* field(std::string_view name) const;
  const FieldDef* fieldByColumn(std::string_view column) const;
  const RelationDef* relation(std::string_view name) const;
  const FieldDef& primaryKey() const;
};

// All 28 definitions, in declaration order.
const std::vector<TableDef>& tableDefs();
// By schema key ("gymFinances") or SQL table name ("gym_finances"); throws
// QueryError for an unknown name.
const TableDef& tableDef(std::string_view keyOrTable);
const TableDef* findTableDef(std::string_view keyOrTable);

// {table, columns} of every definition, for the drift check.
struct TableColumns {
  std::string table;
  std::vector<std::string> columns;
};
std::vector<TableColumns> expectedTableColumns();

// Misuse of the query layer (unknown table, field or relation, wrong value).
class QueryError : public AppError {
 public:
  explicit QueryError(const std::string& message) : AppError(ErrorKind::Query, message) {}
};

}  // namespace gym::db
