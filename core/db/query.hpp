#pragma once
// The query layer over the local database: a generic row API (schema key or
// table name + JSON record keyed by camelCase field) and typed helpers over
// the records of records.hpp. Every statement is built from the table
// definitions with `?` placeholders; values never become SQL text.
//
// Value mapping: text and numbers as they are; booleans stored 1/0 and read
// back true/false; instants given and returned as milliseconds since the
// epoch, stored as whole seconds (rounded down).
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.hpp"
#include "db/schema.hpp"

namespace gym::db {

// A condition over a table's fields. Build with the functions of `where`.
struct Condition {
  enum class Op { Eq, Ne, Lt, Lte, Gt, Gte, IsNull, IsNotNull, In, NotIn, Like, And, Or, Not };
  Op op = Op::And;
  std::string field;
  std::vector<nlohmann::json> values;
  std::vector<Condition> children;
};

namespace where {
// eq/ne with a null value become IS NULL / IS NOT NULL.
Condition eq(std::string field, nlohmann::json value);
Condition ne(std::string field, nlohmann::json value);
Condition lt(std::string field, nlohmann::json value);
Condition lte(std::string field, nlohmann::json value);
Condition gt(std::string field, nlohmann::json value);
Condition gte(std::string field, nlohmann::json value);
Condition isNull(std::string field);
Condition isNotNull(std::string field);
// An empty list matches nothing (in) or everything (notIn).
Condition in(std::string field, std::vector<nlohmann::json> values);
Condition notIn(std::string field, std::vector<nlohmann::json> values);
Condition like(std::string field, std::string pattern);
Condition all(std::vector<Condition> conditions);  // AND; empty = true
Condition any(std::vector<Condition> conditions);  // OR; empty = false
Condition negate(Condition condition);
}  // namespace where

struct OrderBy {
  std::string field;
  bool descending = false;
};

struct FindOptions {
  std::optional<Condition> where;
  std::vector<OrderBy> orderBy;
  std::vector<std::string> columns;   // fields to read; empty = all
  std::optional<std::int64_t> limit;  // for a nested relation: per parent row
  std::optional<std::int64_t> offset;
  std::map<std::string, FindOptions> with;  // nested relations by name
};

struct InsertOptions {
  enum class OnConflict { Fail, DoNothing, DoUpdate };
  OnConflict onConflict = OnConflict::Fail;  // conflict on the primary key
  // DoUpdate: the fields to set. Empty: every field given in the records
  // (other than the primary key) takes the inserted value.
  Row set = Row::object();

  static InsertOptions doNothing() { return {OnConflict::DoNothing, Row::object()}; }
  static InsertOptions upsert(Row set = Row::object()) { return {OnConflict::DoUpdate, std::move(set)}; }
};

// One row of `LocalDb::each`, read in place (valid only during the call that
// received it). Field `i` is the i-th of the options' `columns`. Values come
// as the stored column holds them, read in the field's form: instants as
// milliseconds, booleans true for non-zero.
class RowView {
 public:
  RowView(const Cursor& cursor, const std::vector<const FieldDef*>& fields) : cursor_(cursor), fields_(fields) {}
  std::size_t size() const { return fields_.size(); }
  bool isNull(std::size_t field) const;
  std::string_view text(std::size_t field) const;  // empty for null
  std::optional<std::string> optionalText(std::size_t field) const;
  double real(std::size_t field) const;           // 0 for null
  std::int64_t integer(std::size_t field) const;  // 0 for null
  bool boolean(std::size_t field) const;          // false for null
  std::optional<std::int64_t> instantMs(std::size_t field) const;
  // The value as the record form of `findMany` holds it.
  nlohmann::ordered_json value(std::size_t field) const;

 private:
  int column(std::size_t field) const;
  const Cursor& cursor_;
  const std::vector<const FieldDef*>& fields_;
};

class LocalDb {
 public:
  using DatabaseFn = std::function<Database&()>;
  using ClockFn = std::function<std::int64_t()>;  // now, ms since the epoch

  explicit LocalDb(DatabaseFn database, ClockFn nowMs = {});

  // Nested reads. Relations come back under their name: an array for a
  // to-many relation, an object or null for a to-one relation.
  Rows findMany(std::string_view table, const FindOptions& options = {});
  std::optional<Row> findFirst(std::string_view table, FindOptions options = {});
  // A lean read for hot paths: the rows of `findMany` handed one by one to
  // `onRow` as they are stepped, no record built. `columns` must name the
  // fields read (their order is the views' field order); nested relations are
  // not read here.
  void each(std::string_view table, const FindOptions& options, const std::function<void(const RowView&)>& onRow);

  // Inserts name every column of the definition; unset fields take their
  // static default, the current time (default-now fields) or NULL.
  ExecResult insert(std::string_view table, const Row& record, const InsertOptions& options = {});
  ExecResult insertMany(std::string_view table, const std::vector<Row>& records, const InsertOptions& options = {});
  ExecResult update(std::string_view table, const Row& set, const Condition& condition);
  ExecResult remove(std::string_view table, const Condition& condition);

  // Typed forms.
  template <class R>
  std::vector<R> findMany(const FindOptions& options = {}) {
    std::vector<R> out;
    for (const auto& row : findMany(R::kSchemaKey, options)) out.push_back(row.template get<R>());
    return out;
  }
  template <class R>
  std::optional<R> findFirst(FindOptions options = {}) {
    auto row = findFirst(R::kSchemaKey, std::move(options));
    if (!row) return std::nullopt;
    return row->template get<R>();
  }
  template <class R>
  ExecResult insert(const R& record, const InsertOptions& options = {}) {
    return insert(R::kSchemaKey, Row(record), options);
  }
  template <class R>
  ExecResult insertMany(const std::vector<R>& records, const InsertOptions& options = {}) {
    std::vector<Row> rows;
    for (const auto& r : records) rows.emplace_back(r);
    return insertMany(R::kSchemaKey, rows, options);
  }
  template <class R>
  ExecResult update(const Row& set, const Condition& condition) {
    return update(R::kSchemaKey, set, condition);
  }
  template <class R>
  ExecResult remove(const Condition& condition) {
    return remove(R::kSchemaKey, condition);
  }

 private:
  Database& db();
  std::int64_t nowMs() const;
  DatabaseFn database_;
  ClockFn now_;
};

// Conversions between the record form (fields) and the column form (SQL
// columns, stored values) of one table; for code that moves whole rows, such
// as the sync engine. Unknown keys are an error.
Row recordToColumns(std::string_view table, const Row& record);
Row columnsToRecord(std::string_view table, const Row& columns);

// Stored value of one field (instants to seconds, booleans to 0/1), and back.
nlohmann::json toStored(const FieldDef& field, const nlohmann::json& value);
nlohmann::ordered_json fromStored(const FieldDef& field, const nlohmann::ordered_json& value);

}  // namespace gym::db
