/*
 * Turns field-level reads and writes into parameterised SQL and converts values between records
 * and stored columns. Conditions built in where are trees that compile() walks, adding text with ?
 * marks and pushing the matching values, so text and values must grow in the same order. Fields
 * are looked up in the table definitions, and unknown ones throw QueryError. Values pass through
 * toStored on the way in and fromStored on the way out, where instants change between milliseconds
 * and seconds. findMany loads relations with further queries and groups the children in memory.
 */
#include "db/query.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>

namespace gym::db {

namespace where {
namespace {
Condition leaf(Condition::Op op, std::string field, std::vector<nlohmann::json> values = {}) {
  Condition c;
  c.op = op;
  c.field = std::move(field);
  c.values = std::move(values);
  return c;
}
}  // namespace
// In SQL, = NULL is true for no row, so a null value becomes IS NULL.
Condition eq(std::string f, nlohmann::json v) {
  return v.is_null() ? isNull(std::move(f)) : leaf(Condition::Op::Eq, std::move(f), {std::move(v)});
}
// With a non-null value, rows whose column is NULL do not match, because NULL <> x is not true.
Condition ne(std::string f, nlohmann::json v) {
  return v.is_null() ? isNotNull(std::move(f)) : leaf(Condition::Op::Ne, std::move(f), {std::move(v)});
}
// The ordering comparisons do not redirect null: it is bound as NULL and the comparison then
// matches no row.
Condition lt(std::string f, nlohmann::json v) { return leaf(Condition::Op::Lt, std::move(f), {std::move(v)}); }
Condition lte(std::string f, nlohmann::json v) { return leaf(Condition::Op::Lte, std::move(f), {std::move(v)}); }
Condition gt(std::string f, nlohmann::json v) { return leaf(Condition::Op::Gt, std::move(f), {std::move(v)}); }
Condition gte(std::string f, nlohmann::json v) { return leaf(Condition::Op::Gte, std::move(f), {std::move(v)}); }
Condition isNull(std::string f) { return leaf(Condition::Op::IsNull, std::move(f)); }
Condition isNotNull(std::string f) { return leaf(Condition::Op::IsNotNull, std::move(f)); }
Condition in(std::string f, std::vector<nlohmann::json> v) {
  return leaf(Condition::Op::In, std::move(f), std::move(v));
}
Condition notIn(std::string f, std::vector<nlohmann::json> v) {
  return leaf(Condition::Op::NotIn, std::move(f), std::move(v));
}
Condition like(std::string f, std::string pattern) { return leaf(Condition::Op::Like, std::move(f), {pattern}); }
Condition all(std::vector<Condition> cs) {
  Condition c;
  c.op = Condition::Op::And;
  c.children = std::move(cs);
  return c;
}
Condition any(std::vector<Condition> cs) {
  Condition c;
  c.op = Condition::Op::Or;
  c.children = std::move(cs);
  return c;
}
Condition negate(Condition inner) {
  Condition c;
  c.op = Condition::Op::Not;
  c.children.push_back(std::move(inner));
  return c;
}
}  // namespace where

namespace {

std::string ident(std::string_view name) {
  // Names come from the table definitions only; quoting covers keywords
  // such as "order".
  return "\"" + std::string(name) + "\"";
}

const FieldDef& fieldOf(const TableDef& t, std::string_view name) {
  if (const auto* f = t.field(name)) return *f;
  throw QueryError("table " + t.table + " has no field " + std::string(name));
}

// Division in C++ rounds towards zero, while this rounds down: -1500 / 1000 gives -1 with a
// remainder and differing signs, so the result is -2. Negative instants need it.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Declared noreturn because the cases in toStored rely on it not coming back; otherwise they would
// fall into the next case.
[[noreturn]] void badValue(const FieldDef& f, const char* expected, const nlohmann::json& v) {
  throw QueryError("field " + f.name + " expects " + expected + ", got " + v.dump());
}

// Appends the condition to sql and its values in the order of the ? marks, so callers must already
// have pushed the values of earlier marks. If the columns are named like the fields, all({eq("a",
// 1), isNull("b")}) gives ("a" = ? AND "b" IS NULL) and pushes 1.
void compile(const TableDef& t, const Condition& c, std::string& sql, Values& values) {
  using Op = Condition::Op;
  auto binary = [&](const char* op) {
    const auto& f = fieldOf(t, c.field);
    sql += ident(f.column) + " " + op + " ?";
    values.push_back(toStored(f, c.values.at(0)));
  };
  switch (c.op) {
    case Op::Eq:
      return binary("=");
    case Op::Ne:
      return binary("<>");
    case Op::Lt:
      return binary("<");
    case Op::Lte:
      return binary("<=");
    case Op::Gt:
      return binary(">");
    case Op::Gte:
      return binary(">=");
    case Op::Like:
      return binary("LIKE");
    case Op::IsNull:
      sql += ident(fieldOf(t, c.field).column) + " IS NULL";
      return;
    case Op::IsNotNull:
      sql += ident(fieldOf(t, c.field).column) + " IS NOT NULL";
      return;
    case Op::In:
    case Op::NotIn: {
      const auto& f = fieldOf(t, c.field);
      // An empty list becomes a constant: 0 so that In matches no row, 1 so that NotIn matches
      // all.
      if (c.values.empty()) {
        sql += c.op == Op::In ? "0" : "1";
        return;
      }
      sql += ident(f.column) + (c.op == Op::In ? " IN (" : " NOT IN (");
      for (std::size_t i = 0; i < c.values.size(); ++i) {
        sql += i ? ", ?" : "?";
        // A null in the list is bound as NULL, and NOT IN is then true for no row.
        values.push_back(toStored(f, c.values[i]));
      }
      sql += ")";
      return;
    }
    case Op::And:
    case Op::Or: {
      // An empty And is true and an empty Or is false, so all({}) in an update or remove touches
      // every row.
      if (c.children.empty()) {
        sql += c.op == Op::And ? "1" : "0";
        return;
      }
      sql += "(";
      for (std::size_t i = 0; i < c.children.size(); ++i) {
        if (i) sql += c.op == Op::And ? " AND " : " OR ";
        compile(t, c.children[i], sql, values);
      }
      sql += ")";
      return;
    }
    case Op::Not:
      // NOT of an unknown result is unknown too: negate(eq("a", 1)) leaves out rows where a is
      // NULL.
      sql += "NOT (";
      compile(t, c.children.at(0), sql, values);
      sql += ")";
      return;
  }
}

std::string keyOf(const nlohmann::ordered_json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

}  // namespace

nlohmann::json toStored(const FieldDef& f, const nlohmann::json& v) {
  if (v.is_null()) return nullptr;
  switch (f.kind) {
    case FieldKind::Text:
      if (!v.is_string()) badValue(f, "text", v);
      return v;
    case FieldKind::Integer:
      if (v.is_number_integer()) return v;
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      // Whole floats are accepted, so 3.0 becomes 3 while 3.5 throws.
      if (v.is_number_float() && std::isfinite(v.get<double>()) && std::trunc(v.get<double>()) == v.get<double>())
        return static_cast<std::int64_t>(v.get<double>());
      badValue(f, "an integer", v);
    case FieldKind::Real:
      if (v.is_number()) return v;
      badValue(f, "a number", v);
    case FieldKind::Boolean:
      if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
      if (v.is_number_integer() && (v.get<std::int64_t>() == 0 || v.get<std::int64_t>() == 1)) return v;
      badValue(f, "a boolean", v);
    case FieldKind::Instant:
      // Milliseconds in, whole seconds out, rounded down: 1999 is stored as 1 and -1 as -1.
      if (v.is_number_integer()) return floorDiv(v.get<std::int64_t>(), 1000);
      if (v.is_number_float() && std::isfinite(v.get<double>()))
        return static_cast<std::int64_t>(std::floor(v.get<double>() / 1000.0));
      badValue(f, "an instant in milliseconds", v);
  }
  return v;
}

nlohmann::ordered_json fromStored(const FieldDef& f, const nlohmann::ordered_json& v) {
  if (v.is_null()) return nullptr;
  switch (f.kind) {
    case FieldKind::Boolean:
      if (v.is_number()) return v.get<double>() != 0;
      return v;
    case FieldKind::Instant:
      // Seconds back to milliseconds. The part below a second was dropped on writing, so 1999
      // comes back as 1000.
      if (v.is_number_integer()) return v.get<std::int64_t>() * 1000;
      if (v.is_number_float()) return static_cast<std::int64_t>(std::floor(v.get<double>())) * 1000;
      return v;
    default:
      return v;
  }
}

Row recordToColumns(std::string_view table, const Row& record) {
  const auto& t = tableDef(table);
  Row out = Row::object();
  for (const auto& [key, value] : record.items()) {
    const auto& f = fieldOf(t, key);
    out[f.column] = nlohmann::ordered_json(toStored(f, nlohmann::json(value)));
  }
  return out;
}

// Reverses recordToColumns except for what storing rounds away. The keys must be column names of
// the table; others throw.
Row columnsToRecord(std::string_view table, const Row& columns) {
  const auto& t = tableDef(table);
  Row out = Row::object();
  for (const auto& [key, value] : columns.items()) {
    const auto* f = t.fieldByColumn(key);
    if (!f) throw QueryError("table " + t.table + " has no column " + key);
    out[f->name] = fromStored(*f, value);
  }
  return out;
}

LocalDb::LocalDb(DatabaseFn database, ClockFn nowMs) : database_(std::move(database)), now_(std::move(nowMs)) {}

// Asks the function for the handle on each use instead of keeping it, so anything it throws
// surfaces in the query that needed it.
Database& LocalDb::db() { return database_(); }

std::int64_t LocalDb::nowMs() const {
  if (now_) return now_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// The SELECT of `fields` with the options' condition, order, limit and offset.
std::string selectSql(const TableDef& t, const std::vector<const FieldDef*>& fields, const FindOptions& o,
                      Values& values) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < fields.size(); ++i) sql += (i ? ", " : "") + ident(fields[i]->column);
  sql += " FROM " + ident(t.table);
  if (o.where) {
    sql += " WHERE ";
    compile(t, *o.where, sql, values);
  }
  if (!o.orderBy.empty()) {
    sql += " ORDER BY ";
    for (std::size_t i = 0; i < o.orderBy.size(); ++i)
      sql += (i ? ", " : "") + ident(fieldOf(t, o.orderBy[i].field).column) +
             (o.orderBy[i].descending ? " DESC" : " ASC");
  }
  // An offset needs a LIMIT in SQLite, where -1 means no limit: an offset of 20 alone pushes -1,
  // then 20.
  if (o.limit || o.offset) {
    sql += " LIMIT ?";
    values.push_back(o.limit ? *o.limit : -1);
    if (o.offset) {
      sql += " OFFSET ?";
      values.push_back(*o.offset);
    }
  }
  return sql;
}

}  // namespace

// selectSql lists the columns in the order of the fields the view is given, so a field's position
// is also its result column. Only the range has to be checked.
int RowView::column(std::size_t field) const {
  if (field >= fields_.size()) throw QueryError("the row has no field " + std::to_string(field));
  return static_cast<int>(field);
}

bool RowView::isNull(std::size_t field) const { return cursor_.isNull(column(field)); }

std::string_view RowView::text(std::size_t field) const { return cursor_.text(column(field)); }

std::optional<std::string> RowView::optionalText(std::size_t field) const {
  if (isNull(field)) return std::nullopt;
  return std::string(text(field));
}

double RowView::real(std::size_t field) const { return cursor_.real(column(field)); }

std::int64_t RowView::integer(std::size_t field) const { return cursor_.integer(column(field)); }

bool RowView::boolean(std::size_t field) const { return cursor_.real(column(field)) != 0; }

std::optional<std::int64_t> RowView::instantMs(std::size_t field) const {
  // value() has already turned seconds into milliseconds. NULL is not an integer and gives
  // nullopt.
  const auto stored = value(field);
  if (stored.is_number_integer()) return stored.get<std::int64_t>();
  return std::nullopt;
}

nlohmann::ordered_json RowView::value(std::size_t field) const {
  const int i = column(field);
  return fromStored(*fields_[field], cursor_.value(i));
}

void LocalDb::each(std::string_view table, const FindOptions& o, const std::function<void(const RowView&)>& onRow) {
  const auto& t = tableDef(table);
  // Fields are read by position here, so the caller has to name them, and a repeated name keeps
  // its own position.
  if (o.columns.empty()) throw QueryError("a lean read of " + t.table + " names its fields");
  if (!o.with.empty()) throw QueryError("a lean read of " + t.table + " reads no relations");
  std::vector<const FieldDef*> fields;
  for (const auto& name : o.columns) fields.push_back(&fieldOf(t, name));
  Values values;
  const std::string sql = selectSql(t, fields, o, values);
  // The view is a temporary made for this one call; onRow must copy what it needs and not keep a
  // reference to it.
  db().each(sql, values, [&](const Cursor& cursor) { onRow(RowView(cursor, fields)); });
}

// Reads the parent rows first, then fetches each relation in separate queries for many parents at
// a time, and attaches the children under the relation's name. Nested relations work because the
// child read is findMany again, with its own relations in the options.
Rows LocalDb::findMany(std::string_view table, const FindOptions& o) {
  const auto& t = tableDef(table);

  // Fields read: the chosen ones (or all), plus the keys nested relations need.
  std::vector<const FieldDef*> fields;
  std::set<std::string> chosen;
  auto want = [&](const FieldDef& f) {
    if (chosen.insert(f.name).second) fields.push_back(&f);
  };
  if (o.columns.empty()) {
    for (const auto& f : t.fields) want(f);
  } else {
    for (const auto& name : o.columns) want(fieldOf(t, name));
  }
  for (const auto& [name, sub] : o.with) {
    const auto* rel = t.relation(name);
    if (!rel) throw QueryError("table " + t.table + " has no relation " + name);
    // The key is needed to match children to parents, and it stays in the returned rows even if
    // the caller did not ask for it.
    want(rel->kind == RelationDef::Kind::Many ? t.primaryKey() : fieldOf(t, rel->field));
  }

  Values values;
  const std::string sql = selectSql(t, fields, o, values);

  Rows rows;
  for (const auto& stored : db().select(sql, values)) {
    Row row = Row::object();
    for (const auto* f : fields) {
      auto it = stored.find(f->column);
      row[f->name] = it == stored.end() ? nlohmann::ordered_json() : fromStored(*f, *it);
    }
    rows.push_back(std::move(row));
  }

  for (const auto& [name, sub] : o.with) {
    const auto& rel = *t.relation(name);
    const auto& target = tableDef(rel.target);
    // With Many, the child's field points at the parent's primary key; otherwise the parent's
    // field points at the target's primary key.
    const std::string localKey = rel.kind == RelationDef::Kind::Many ? t.primaryKey().name : rel.field;
    const std::string remoteKey = rel.kind == RelationDef::Kind::Many ? rel.field : target.primaryKey().name;

    std::vector<nlohmann::json> keys;
    std::set<std::string> seen;
    for (const auto& row : rows) {
      const auto& k = row[localKey];
      // Each key is asked for once, however many rows share it, and null keys have no partner to
      // look up.
      if (!k.is_null() && seen.insert(keyOf(k)).second) keys.push_back(nlohmann::json(k));
    }

    std::map<std::string, Rows> grouped;
    // Limits the keys bound in one statement: 1200 keys take three queries with 500, 500 and 200.
    constexpr std::size_t kChunk = 500;
    for (std::size_t from = 0; from < keys.size(); from += kChunk) {
      FindOptions child = sub;
      // A limit left in this query would cut across all parents of the chunk, and one parent with
      // many children could use it up.
      child.limit.reset();
      child.offset.reset();
      // Grouping reads the remote key from each child, so a chosen column list must contain it.
      if (!child.columns.empty() &&
          std::find(child.columns.begin(), child.columns.end(), remoteKey) == child.columns.end())
        child.columns.push_back(remoteKey);
      std::vector<nlohmann::json> part(keys.begin() + static_cast<std::ptrdiff_t>(from),
                                       keys.begin() +
                                           static_cast<std::ptrdiff_t>(std::min(keys.size(), from + kChunk)));
      Condition byKey = where::in(remoteKey, std::move(part));
      child.where = sub.where ? where::all({*sub.where, std::move(byKey)}) : std::move(byKey);
      for (auto& r : findMany(rel.target, child)) grouped[keyOf(r[remoteKey])].push_back(std::move(r));
    }
    // All children of one parent come from the same chunk, so each group
    // keeps the requested order; limits and offsets apply per parent row.
    for (auto& row : rows) {
      const auto& k = row[localKey];
      auto it = k.is_null() ? grouped.end() : grouped.find(keyOf(k));
      if (rel.kind == RelationDef::Kind::Many) {
        Row list = Row::array();
        if (it != grouped.end()) {
          // With offset 1 and limit 2, children a, b, c, d give b and c. A negative offset counts
          // as 0.
          std::size_t skip = sub.offset ? static_cast<std::size_t>(std::max<std::int64_t>(0, *sub.offset)) : 0;
          for (const auto& child : it->second) {
            if (skip) {
              --skip;
              continue;
            }
            if (sub.limit && static_cast<std::int64_t>(list.size()) >= *sub.limit) break;
            list.push_back(child);
          }
        }
        row[name] = std::move(list);
      } else {
        // Several parents can share one target row, so it is copied, not moved. With no match the
        // value is null.
        row[name] = (it != grouped.end() && !it->second.empty()) ? it->second.front() : Row();
      }
    }
  }
  return rows;
}

std::optional<Row> LocalDb::findFirst(std::string_view table, FindOptions options) {
  options.limit = 1;
  auto rows = findMany(table, options);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

ExecResult LocalDb::insert(std::string_view table, const Row& record, const InsertOptions& options) {
  return insertMany(table, std::vector<Row>{record}, options);
}

ExecResult LocalDb::insertMany(std::string_view table, const std::vector<Row>& records, const InsertOptions& options) {
  const auto& t = tableDef(table);
  if (records.empty()) return {};
  // Read once, so all rows of the batch get the same default time.
  const std::int64_t now = nowMs();

  std::string sql = "INSERT INTO " + ident(t.table) + " (";
  for (std::size_t i = 0; i < t.fields.size(); ++i) sql += (i ? ", " : "") + ident(t.fields[i].column);
  sql += ") VALUES ";
  Values values;
  // Collects the fields named by any record of the batch; an upsert without an explicit set
  // updates just these.
  std::set<std::string> given;
  for (std::size_t r = 0; r < records.size(); ++r) {
    const auto& rec = records[r];
    if (!rec.is_object()) throw QueryError("a record of " + t.table + " must be an object");
    for (const auto& [key, value] : rec.items()) {
      fieldOf(t, key);
      given.insert(key);
    }
    sql += r ? ", (" : "(";
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      const auto& f = t.fields[i];
      sql += i ? ", ?" : "?";
      auto it = rec.find(f.name);
      // A field given as null is stored as NULL; the defaults apply only to a field left out.
      if (it != rec.end()) {
        values.push_back(toStored(f, nlohmann::json(*it)));
      } else if (!f.staticDefault.is_null()) {
        values.push_back(toStored(f, f.staticDefault));
      } else if (f.defaultNow) {
        values.push_back(toStored(f, now));
      } else {
        values.push_back(nullptr);
      }
    }
    sql += ")";
  }

  const auto& pk = t.primaryKey();
  switch (options.onConflict) {
    case InsertOptions::OnConflict::Fail:
      break;
    case InsertOptions::OnConflict::DoNothing:
      sql += " ON CONFLICT (" + ident(pk.column) + ") DO NOTHING";
      break;
    // Without an explicit set, the new row's values replace the old ones for the fields given in
    // the batch. Inserting id and name updates name alone, so defaults filled in above do not
    // overwrite existing data. If only the key was given, there is nothing to set and the existing
    // row is left as it is.
    case InsertOptions::OnConflict::DoUpdate: {
      std::string sets;
      if (!options.set.empty()) {
        for (const auto& [key, value] : options.set.items()) {
          const auto& f = fieldOf(t, key);
          sets += (sets.empty() ? "" : ", ") + ident(f.column) + " = ?";
          // Pushed after the row values because SET comes after VALUES in the text.
          values.push_back(toStored(f, nlohmann::json(value)));
        }
      } else {
        for (const auto& f : t.fields)
          if (!f.primaryKey && given.count(f.name))
            sets += (sets.empty() ? "" : ", ") + ident(f.column) + " = excluded." + ident(f.column);
      }
      sql += " ON CONFLICT (" + ident(pk.column) + ")" + (sets.empty() ? " DO NOTHING" : " DO UPDATE SET " + sets);
      break;
    }
  }
  return db().execute(sql, values);
}

ExecResult LocalDb::update(std::string_view table, const Row& set, const Condition& condition) {
  const auto& t = tableDef(table);
  if (!set.is_object() || set.empty()) throw QueryError("an update of " + t.table + " needs at least one field");
  std::string sql = "UPDATE " + ident(t.table) + " SET ";
  Values values;
  bool first = true;
  for (const auto& [key, value] : set.items()) {
    const auto& f = fieldOf(t, key);
    sql += (first ? "" : ", ") + ident(f.column) + " = ?";
    values.push_back(toStored(f, nlohmann::json(value)));
    first = false;
  }
  sql += " WHERE ";
  // The WHERE values must come after the SET values, as their ? marks do.
  compile(t, condition, sql, values);
  return db().execute(sql, values);
}

// The condition is not optional, so deleting all rows has to be asked for, for example with
// all({}).
ExecResult LocalDb::remove(std::string_view table, const Condition& condition) {
  const auto& t = tableDef(table);
  std::string sql = "DELETE FROM " + ident(t.table) + " WHERE ";
  Values values;
  compile(t, condition, sql, values);
  return db().execute(sql, values);
}

}  // namespace gym::db
