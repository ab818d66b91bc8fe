// Tables and procedures over REST. Each request is translated into one SQL
// statement whose identifiers come from the catalog (quoted) and whose values
// are bound parameters; it runs in a transaction under the caller's role.
#include <algorithm>
#include <regex>
#include <set>

#include <spdlog/spdlog.h>

#include "app.hpp"
#include "util/json.hpp"

namespace standin {
namespace {

using nlohmann::json;

// Cap on the top-level rows of a read: planSelect turns limit=5000 into 1000, and uses 1000 when
// no limit is given.
constexpr long kMaxRows = 1000;
// parseSelect starts at depth 0, so embeds at depths 0, 1 and 2 pass and a fourth level is
// refused. This also bounds the recursion over the tree.
constexpr int kMaxEmbedDepth = 3;

// A refusal of the REST layer itself (not of the database).
struct RestError {
  int status;
  std::string code, message;
  json details = nullptr, hint = nullptr;
};

// The catalog lacks a name the request uses; the catalog is reloaded once.
struct SchemaMiss {
  // Wraps a RestError rather than deriving from it, so that handleRest can tell a miss worth a
  // second try from a final refusal.
  RestError error;
};

// One entry of the select list. "owner:profiles!inner(id)" gives alias owner, name profiles, inner
// true and one child id; a word after "!" other than inner or left becomes the hint that picks a
// foreign key.
struct SelectItem {
  bool star = false;
  bool embed = false;
  std::string name, alias, cast, hint;
  bool inner = false;
  std::vector<SelectItem> children;
};

// One condition: "age=not.gte.18" becomes column age, op gte, value 18 and negate true.
struct Filter {
  std::string column, op, value;
  bool negate = false;
};

struct Order {
  std::string column;
  bool desc = false;
  // Unset leaves the placing of nulls to the database default.
  std::optional<bool> nullsFirst;
};

// One table in the tree of embedded resources. children holds one node per embedded entry of
// items, in the same order, and columnsOf relies on that to pair them. table points into the
// Schema, which must outlive the tree.
struct Node {
  const Table* table = nullptr;
  std::string relationAlias;  // key in the parent's output
  bool many = true;           // one-to-many (array) or many-to-one (object)
  bool inner = false;
  std::string join;  // join condition template with {c} child alias and {p} parent alias
  std::vector<SelectItem> items;
  std::vector<Filter> filters;
  std::vector<Order> order;
  std::optional<long> limit, offset;
  std::vector<Node> children;
};

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Removes one surrounding pair of double quotes and resolves backslash escapes inside, so "a\"b"
// in quotes becomes a"b. Text that is not quoted at both ends comes back unchanged, backslashes
// included.
std::string unquote(const std::string& s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string out;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] == '\\' && i + 2 < s.size()) ++i;
      out.push_back(s[i]);
    }
    return out;
  }
  return s;
}

RestError parseError(const std::string& what, const std::string& details) {
  return RestError{400, "PGRST100", "\"failed to parse " + what + "\"", details};
}

// Strips whitespace, splits at top-level commas and takes each item apart as alias, name, "!"
// words and cast. Parentheses make it an embed, whose inside goes through this function again one
// level deeper. Names are not checked here; resolveNode compares them with the catalog.
std::vector<SelectItem> parseSelect(const std::string& text, int depth) {
  std::vector<SelectItem> out;
  std::string s;
  bool quoted = false;
  for (char c : text) {  // whitespace outside quotes carries no meaning
    if (c == '"') quoted = !quoted;
    if (!quoted && (c == ' ' || c == '\n' || c == '\t' || c == '\r')) continue;
    s.push_back(c);
  }
  // Applies to nested lists as well, so "profiles()" selects every column of profiles.
  if (s.empty()) s = "*";
  for (const auto& raw : splitTopLevel(s, ',')) {
    if (raw.empty()) throw parseError("select parameter (" + text + ")", "empty item");
    SelectItem item;
    size_t paren = raw.find('(');
    std::string head = paren == std::string::npos ? raw : raw.substr(0, paren);
    // alias:name (a single colon; "::" is a cast)
    size_t colon = std::string::npos;
    // In "day:created_at::date" the first colon ends the alias. Both colons of "::" are passed
    // over, as each has another colon beside it.
    for (size_t i = 0; i < head.size(); ++i) {
      if (head[i] == ':' && (i + 1 >= head.size() || head[i + 1] != ':') && (i == 0 || head[i - 1] != ':')) {
        colon = i;
        break;
      }
    }
    if (colon != std::string::npos) {
      item.alias = unquote(head.substr(0, colon));
      head = head.substr(colon + 1);
    }
    if (paren != std::string::npos) {
      if (raw.back() != ')') throw parseError("select parameter (" + text + ")", "unbalanced parentheses");
      if (depth >= kMaxEmbedDepth) throw RestError{400, "PGRST100", "embedding is limited to three levels", nullptr};
      item.embed = true;
      auto parts = splitTopLevel(head, '!');
      item.name = unquote(parts[0]);
      for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i] == "inner")
          item.inner = true;
        else if (parts[i] == "left")
          item.inner = false;
        else
          item.hint = unquote(parts[i]);
      }
      // For "profiles(id)", 12 characters with the parenthesis at 8, this takes 12 - 8 - 2 = 2
      // characters: "id".
      item.children = parseSelect(raw.substr(paren + 1, raw.size() - paren - 2), depth + 1);
      if (item.alias.empty()) item.alias = item.name;
    } else if (head == "*") {
      item.star = true;
    } else {
      size_t cast = head.find("::");
      if (cast != std::string::npos) {
        item.cast = head.substr(cast + 2);
        head = head.substr(0, cast);
        // The cast is pasted into the SQL unquoted, so only names from this fixed list may get
        // through.
        static const std::set<std::string> casts = {"text", "int",         "integer", "bigint", "numeric", "boolean",
                                                    "date", "timestamptz", "uuid",    "json",   "jsonb",   "float8"};
        if (!casts.count(item.cast)) throw parseError("select parameter (" + text + ")", "unsupported cast");
      }
      item.name = unquote(head);
      if (item.name.empty()) throw parseError("select parameter (" + text + ")", "empty column name");
      if (item.alias.empty()) item.alias = item.name;
    }
    out.push_back(std::move(item));
  }
  return out;
}

// The reference points into the schema passed in. A miss is thrown as SchemaMiss, because the
// table may have been created since the catalog was loaded.
const Table& requireTable(const Schema& s, const std::string& name) {
  if (auto t = s.table(name)) return *t;
  throw SchemaMiss{RestError{404, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache",
                             nullptr, nullptr}};
}

void requireColumn(const Table& t, const std::string& name) {
  if (!t.column(name))
    throw SchemaMiss{RestError{400, "42703", "column " + t.name + "." + name + " does not exist", nullptr, nullptr}};
}

// Builds the template that replaceAliases fills in later. If orders.customer_id refers to
// customers.id and orders is embedded in customers, the result is {c}."customer_id" = {p}."id".
// Columns of a composite key are paired by index and joined with "and".
std::string joinCondition(const ForeignKey& fk, bool childIsFkTable) {
  // {c} is the embedded table's alias, {p} the parent's.
  std::string out;
  for (size_t i = 0; i < fk.columns.size(); ++i) {
    if (i) out += " and ";
    if (childIsFkTable)
      out += "{c}." + quoteIdent(fk.columns[i]) + " = {p}." + quoteIdent(fk.refColumns[i]);
    else
      out += "{c}." + quoteIdent(fk.refColumns[i]) + " = {p}." + quoteIdent(fk.columns[i]);
  }
  return out;
}

// Checks the select list against the catalog and builds the node tree. Plain columns must exist;
// for an embed it collects the foreign keys that link the two tables, requires exactly one, and
// recurses into the child table. Filters, order and range are added afterwards by applyParams.
Node resolveNode(const Schema& s, const Table& table, const std::vector<SelectItem>& items) {
  Node n;
  n.table = &table;
  for (const auto& it : items) {
    if (it.star) continue;
    if (!it.embed) {
      requireColumn(table, it.name);
      continue;
    }
    struct Cand {
      const ForeignKey* fk;
      bool childIsFkTable;
      std::string child;
    };
    std::vector<Cand> cands;
    for (const auto& fk : s.foreignKeys) {
      // A hint must equal the constraint name or the column of a single-column key; without a hint
      // each key qualifies.
      auto hintOk = [&](bool childSide) {
        if (it.hint.empty()) return true;
        if (fk.name == it.hint) return true;
        return fk.columns.size() == 1 && fk.columns[0] == it.hint;
      };
      // Three ways to match: the embedded table holds the key (many rows), this table holds it
      // (one row), or the name is that of a key column or constraint here. The last is tried only
      // if no table has that name.
      if (fk.table == it.name && fk.refTable == table.name && hintOk(true)) cands.push_back({&fk, true, fk.table});
      if (fk.table == table.name && fk.refTable == it.name && hintOk(false)) cands.push_back({&fk, false, fk.refTable});
      if (fk.table == table.name && !s.table(it.name) &&
          ((fk.columns.size() == 1 && fk.columns[0] == it.name) || fk.name == it.name))
        cands.push_back({&fk, false, fk.refTable});
    }
    if (cands.empty())
      throw SchemaMiss{RestError{400, "PGRST200",
                                 "Could not find a relationship between '" + table.name + "' and '" + it.name +
                                     "' in the schema cache",
                                 "Searched for a foreign key relationship between '" + table.name + "' and '" +
                                     it.name + "' in the schema 'public', but no matches were found.",
                                 nullptr}};
    // Thrown as a RestError, since reloading the catalog is no remedy for an ambiguous request;
    // the hint shows how to name one key.
    if (cands.size() > 1)
      throw RestError{300, "PGRST201",
                      "Could not embed because more than one relationship was found for '" + table.name + "' and '" +
                          it.name + "'",
                      nullptr,
                      "Try changing '" + it.name + "' to one of the foreign keys, e.g. '" + it.name + "!" +
                          cands[0].fk->name + "'"};
    const Table& child = requireTable(s, cands[0].child);
    Node c = resolveNode(s, child, it.children);
    // The alias becomes the path name, so with "owner:profiles(...)" filters must be written
    // owner.name, not profiles.name.
    c.relationAlias = it.alias;
    c.many = cands[0].childIsFkTable;
    c.inner = it.inner;
    c.join = joinCondition(*cands[0].fk, cands[0].childIsFkTable);
    c.items = it.children;
    n.children.push_back(std::move(c));
  }
  n.items = items;
  return n;
}

// Walks down by relation alias and returns null at the first unknown step. An empty path gives the
// root itself. The pointer refers into the tree, so children must not be added while it is in use.
Node* findPath(Node& root, const std::vector<std::string>& path) {
  Node* cur = &root;
  for (const auto& p : path) {
    Node* next = nullptr;
    for (auto& c : cur->children)
      if (c.relationAlias == p) next = &c;
    if (!next) return nullptr;
    cur = next;
  }
  return cur;
}

// Returns at least one element, even for an empty string, so callers may use parts[0] and back()
// without a check.
std::vector<std::string> splitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

long parseCount(const std::string& what, const std::string& v) {
  // At most 12 digits, which a 64-bit long holds, so stol cannot overflow. Signs, blanks and empty
  // text are refused.
  static const std::regex digits("^[0-9]{1,12}$");
  if (!std::regex_match(v, digits)) throw parseError(what, "expected a whole number, got \"" + v + "\"");
  return std::stol(v);
}

// Reads items such as "name.desc.nullslast". The column must exist and the modifiers come from a
// fixed set, so nothing else from the text reaches the SQL; a later modifier overrides an earlier
// one.
std::vector<Order> parseOrder(const Table& t, const std::string& text) {
  std::vector<Order> out;
  for (const auto& raw : splitTopLevel(text, ',')) {
    auto parts = splitDots(trim(raw));
    Order o;
    o.column = unquote(parts[0]);
    requireColumn(t, o.column);
    for (size_t i = 1; i < parts.size(); ++i) {
      if (parts[i] == "asc")
        o.desc = false;
      else if (parts[i] == "desc")
        o.desc = true;
      else if (parts[i] == "nullsfirst")
        o.nullsFirst = true;
      else if (parts[i] == "nullslast")
        o.nullsFirst = false;
      else
        throw parseError("order (" + text + ")", "unexpected \"" + parts[i] + "\"");
    }
    out.push_back(o);
  }
  return out;
}

const std::set<std::string> kOps = {"eq", "neq", "gt", "gte", "lt", "lte", "like", "ilike", "is", "in", "cs", "cd"};
// Query keys with a meaning of their own, which applyParams must not take for column filters.
const std::set<std::string> kReserved = {"select", "order", "limit", "offset", "on_conflict", "columns", "apikey"};

Filter parseFilter(const std::string& column, const std::string& value) {
  Filter f;
  f.column = unquote(column);
  std::string v = value;
  if (v.rfind("not.", 0) == 0) {
    f.negate = true;
    v = v.substr(4);
  }
  // Splits at the first dot only, so "eq.1.5" keeps 1.5 as its value. Without a dot the whole text
  // is the operator and the value is empty.
  size_t dot = v.find('.');
  std::string op = dot == std::string::npos ? v : v.substr(0, dot);
  if (!kOps.count(op)) throw parseError("filter (" + column + "=" + value + ")", "unknown operator \"" + op + "\"");
  f.op = op;
  f.value = dot == std::string::npos ? "" : v.substr(dot + 1);
  return f;
}

// Applies the filter, order and range parameters to the tree.
void applyParams(Node& root, const Request& req) {
  for (const auto& [key, value] : req.params) {
    if (kReserved.count(key)) continue;
    // "orders.status=eq.open" gives the path orders and the last part status, so the filter lands
    // on the embedded node; "status=eq.open" has an empty path and lands on the root.
    auto path = splitDots(key);
    std::string last = path.back();
    path.pop_back();
    Node* target = findPath(root, path);
    if (!target) {
      if (!path.empty())
        throw RestError{400, "PGRST108", "'" + path[0] + "' is not an embedded resource in this request", nullptr,
                        "Verify that '" + path[0] + "' is included in the 'select' query parameter."};
      continue;
    }
    // Handles "orders.limit=5" and the like for embedded nodes. The root's own order, limit and
    // offset are reserved keys, skipped above and read after the loop.
    if (!path.empty() && (last == "order" || last == "limit" || last == "offset")) {
      if (last == "order")
        target->order = parseOrder(*target->table, value);
      else if (last == "limit")
        target->limit = parseCount("limit", value);
      else
        target->offset = parseCount("offset", value);
      continue;
    }
    Filter f = parseFilter(last, value);
    requireColumn(*target->table, f.column);
    target->filters.push_back(f);
  }
  if (auto o = req.param("order")) root.order = parseOrder(*root.table, *o);
  if (auto l = req.param("limit")) root.limit = parseCount("limit", *l);
  if (auto o = req.param("offset")) root.offset = parseCount("offset", *o);
}

// Renders a node tree to SQL text while collecting the bound values. The number of a placeholder
// is its position in params, so a value that must be $1 has to be added before anything else is
// rendered. aliases counts up across the statement so that nested table aliases do not clash.
struct SqlBuilder {
  std::vector<Param> params;
  int aliases = 0;

  std::string bind(std::string v) {
    params.emplace_back(std::move(v));
    return "$" + std::to_string(params.size());
  }

  // Turns the list into one array literal bound as a single parameter: (a,"b,c") becomes
  // {"a","b,c"}. Elements are quoted so that commas, braces and the word null stay plain text, and
  // quotes and backslashes are escaped. "()" gives "{}", which matches no row.
  std::string inList(const std::string& raw, const std::string& where) {
    if (raw.size() < 2 || raw.front() != '(' || raw.back() != ')')
      throw parseError("filter (" + where + ")", "\"in\" needs a list in parentheses");
    std::string literal = "{";
    bool first = true;
    std::string inner = raw.substr(1, raw.size() - 2);
    if (!inner.empty()) {
      for (auto item : splitTopLevel(inner, ',')) {
        item = unquote(trim(item));
        if (!first) literal += ",";
        first = false;
        literal += "\"";
        for (char c : item) {
          if (c == '"' || c == '\\') literal.push_back('\\');
          literal.push_back(c);
        }
        literal += "\"";
      }
    }
    literal += "}";
    return bind(literal);
  }

  std::string condition(const Filter& f, const std::string& alias) {
    std::string col = alias + "." + quoteIdent(f.column);
    std::string expr;
    // The keyword after "is" cannot be a bound parameter, so each accepted word maps to fixed SQL
    // text and others are refused.
    if (f.op == "is") {
      std::string v = f.value;
      if (v == "null")
        expr = col + " is null";
      else if (v == "not_null")
        expr = col + " is not null";
      else if (v == "true")
        expr = col + " is true";
      else if (v == "false")
        expr = col + " is false";
      else if (v == "unknown")
        expr = col + " is unknown";
      else
        throw parseError("filter (" + f.column + "=is." + v + ")", "\"is\" takes null, true, false or unknown");
    } else if (f.op == "in") {
      expr = col + " = any(" + inList(f.value, f.column) + ")";
    } else if (f.op == "like" || f.op == "ilike") {
      std::string pattern = f.value;
      // "*" stands for "%", which would need escaping in a URL. The cast to text lets a pattern be
      // used on columns of other types.
      std::replace(pattern.begin(), pattern.end(), '*', '%');
      expr = col + "::text " + f.op + " " + bind(pattern);
    } else {
      static const std::map<std::string, std::string> sym = {{"eq", "="}, {"neq", "<>"}, {"gt", ">"},  {"gte", ">="},
                                                             {"lt", "<"}, {"lte", "<="}, {"cs", "@>"}, {"cd", "<@"}};
      // at() finds its entry because parseFilter admits only known operators and the remaining
      // four are handled above.
      expr = col + " " + sym.at(f.op) + " " + bind(f.value);
    }
    // The negation follows SQL's three-valued logic: for a null column both the test and its "not"
    // yield null, so the row is left out either way.
    return f.negate ? "not (" + expr + ")" : "(" + expr + ")";
  }

  // Joins the node's filters with "and", and adds an "exists" for each child marked inner, so that
  // parents without a matching child drop out. Filters on a child that is not inner do not narrow
  // the parent. Returns an empty string when there is no condition; callers then leave out
  // "where".
  std::string whereOf(const Node& n, const std::string& alias) {
    std::vector<std::string> conds;
    for (const auto& f : n.filters) conds.push_back(condition(f, alias));
    for (const auto& c : n.children) {
      if (!c.inner) continue;
      std::string ca = "_i" + std::to_string(++aliases);
      std::string join = replaceAliases(c.join, ca, alias);
      // The child's filters are rendered here and again in embedOf, under another alias; each
      // rendering binds its own copy of the values.
      std::string w = whereOf(c, ca);
      conds.push_back("exists (select 1 from public." + quoteIdent(c.table->name) + " " + ca + " where " + join +
                      (w.empty() ? "" : " and " + w) + ")");
    }
    std::string out;
    for (size_t i = 0; i < conds.size(); ++i) out += (i ? " and " : "") + conds[i];
    return out;
  }

  // With aliases _t1 and _t0, {c}."customer_id" = {p}."id" becomes _t1."customer_id" = _t0."id".
  static std::string replaceAliases(std::string t, const std::string& c, const std::string& p) {
    for (size_t pos; (pos = t.find("{c}")) != std::string::npos;) t.replace(pos, 3, c);
    for (size_t pos; (pos = t.find("{p}")) != std::string::npos;) t.replace(pos, 3, p);
    return t;
  }

  static std::string orderOf(const std::vector<Order>& order, const std::string& alias) {
    std::string out;
    for (size_t i = 0; i < order.size(); ++i) {
      const auto& o = order[i];
      out += (i ? ", " : " order by ") + alias + "." + quoteIdent(o.column) + (o.desc ? " desc" : " asc");
      if (o.nullsFirst) out += *o.nullsFirst ? " nulls first" : " nulls last";
    }
    return out;
  }

  // Renders the select list. Embedded entries take the next child in turn, so items and children
  // must stay in step; at() throws if they do not. An empty list means all columns.
  std::string columnsOf(const Node& n, const std::string& alias) {
    std::vector<std::string> cols;
    size_t child = 0;
    for (const auto& it : n.items) {
      if (it.star) {
        cols.push_back(alias + ".*");
      } else if (!it.embed) {
        std::string c = alias + "." + quoteIdent(it.name);
        if (!it.cast.empty()) c = "(" + c + ")::" + it.cast;
        cols.push_back(c + " as " + quoteIdent(it.alias));
      } else {
        cols.push_back(embedOf(n.children.at(child++), alias) + " as " + quoteIdent(it.alias));
      }
    }
    std::string out;
    for (size_t i = 0; i < cols.size(); ++i) out += (i ? ", " : "") + cols[i];
    return out.empty() ? alias + ".*" : out;
  }

  // Renders a child as a scalar subquery that refers to the parent's alias. For to-many relations,
  // order and range sit inside the inner select, so they take effect before the rows are gathered
  // into an array.
  std::string embedOf(const Node& c, const std::string& parentAlias) {
    std::string ca = "_t" + std::to_string(++aliases);
    std::string ja = "_j" + std::to_string(aliases);
    std::string where = replaceAliases(c.join, ca, parentAlias);
    std::string w = whereOf(c, ca);
    if (!w.empty()) where += " and " + w;
    std::string inner = "select " + columnsOf(c, ca) + " from public." + quoteIdent(c.table->name) + " " + ca +
                        " where " + where;
    if (c.many) {
      inner += orderOf(c.order, ca);
      if (c.limit) inner += " limit " + std::to_string(*c.limit);
      if (c.offset) inner += " offset " + std::to_string(*c.offset);
      // json_agg over no rows is null; coalesce turns that into an empty array.
      return "(select coalesce(json_agg(" + ja + "), '[]'::json) from (" + inner + ") " + ja + ")";
    }
    // A to-one relation gives an object, or null when nothing matches. A scalar subquery may not
    // return two rows, hence the limit.
    return "(select row_to_json(" + ja + ") from (" + inner + " limit 1) " + ja + ")";
  }
};

// Settings taken from the Prefer header. Unknown items are ignored, and of two contradicting ones
// the later wins. An empty resolution means a plain insert rather than an upsert.
struct Prefer {
  std::string ret = "minimal";
  std::string resolution;
  bool countExact = false;
  bool missingDefault = false;
};

Prefer parsePrefer(const Request& req) {
  Prefer p;
  for (auto item : splitTopLevel(req.header("Prefer"), ',')) {
    item = trim(item);
    if (item == "return=representation")
      p.ret = "representation";
    else if (item == "return=minimal")
      p.ret = "minimal";
    else if (item == "return=headers-only")
      p.ret = "headers-only";
    else if (item == "resolution=merge-duplicates")
      p.resolution = "merge";
    else if (item == "resolution=ignore-duplicates")
      p.resolution = "ignore";
    else if (item == "count=exact" || item == "count=planned" || item == "count=estimated")
      p.countExact = true;
    else if (item == "missing=default")
      p.missingDefault = true;
  }
  return p;
}

bool wantsObject(const Request& req) {
  return req.header("Accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}
bool stripNulls(const Request& req) { return req.header("Accept").find("nulls=stripped") != std::string::npos; }

Response restError(const RestError& e) {
  return Response::json(e.status, {{"code", e.code}, {"message", e.message}, {"details", e.details}, {"hint", e.hint}});
}

Response singleError(int rows) {
  return restError(RestError{406, "PGRST116", "Cannot coerce the result to a single JSON object",
                             "The result contains " + std::to_string(rows) + " rows", nullptr});
}

// Answers a JSON array text (and its row count) the way the Accept header asks.
Response shapeRows(const Request& req, std::string arrayText, int rows, int status, bool& rollback) {
  // The single-object form demands exactly one row; zero or several give 406. The text is parsed
  // only for this form, otherwise the database's JSON passes through as it is.
  if (wantsObject(req)) {
    if (rows != 1) {
      rollback = true;
      return singleError(rows);
    }
    json arr = json::parse(arrayText);
    Response r = Response::text(status, "application/vnd.pgrst.object+json; charset=utf-8", arr[0].dump());
    return r;
  }
  return Response::text(status, "application/json; charset=utf-8", std::move(arrayText));
}

std::string contentRange(long offset, int rows, std::optional<long> total) {
  std::string range = rows == 0 ? "*" : std::to_string(offset) + "-" + std::to_string(offset + rows - 1);
  return range + "/" + (total ? std::to_string(*total) : "*");
}

// A table read as one statement, before it runs.
struct SelectPlan {
  std::string sql;
  std::vector<Param> params;
  // Kept beside the SQL because doSelect needs it for Content-Range and the choice of status.
  long offset = 0;
};

// Builds the whole read without touching the database, which lets checkTableRead use it as a pure
// check. Errors in names or syntax are thrown from here.
SelectPlan planSelect(const Schema& s, const Table& t, const Request& req) {
  Node root = resolveNode(s, t, parseSelect(req.param("select").value_or("*"), 0));
  applyParams(root, req);
  // A Range header ("0-9") works like offset and limit.
  if (auto range = req.header("Range"); !range.empty() && !req.param("limit")) {
    static const std::regex re(R"(^\s*(?:items=)?(\d{1,12})-(\d{0,12})\s*$)");
    std::smatch m;
    if (std::regex_match(range, m, re)) {
      // "10-19" gives offset 10 and limit 10; "10-" sets just the offset. A header that does not
      // fit the pattern is ignored, and a limit parameter makes the header irrelevant.
      long from = std::stol(m[1]);
      root.offset = from;
      if (m[2].length()) {
        long to = std::stol(m[2]);
        if (to < from) throw RestError{416, "PGRST103", "Requested range not satisfiable", nullptr, nullptr};
        root.limit = to - from + 1;
      }
    }
  }
  long limit = std::min(root.limit.value_or(kMaxRows), kMaxRows);
  long offset = root.offset.value_or(0);
  Prefer prefer = parsePrefer(req);

  SqlBuilder b;
  // Rendered once and used twice, in the page and in the total count, so both refer to the same
  // placeholders.
  std::string where = b.whereOf(root, "_t0");
  std::string whereSql = where.empty() ? "" : " where " + where;
  std::string inner = "select " + b.columnsOf(root, "_t0") + " from public." + quoteIdent(t.name) + " _t0" + whereSql +
                      SqlBuilder::orderOf(root.order, "_t0") + " limit " + std::to_string(limit) + " offset " +
                      std::to_string(offset);
  std::string agg = stripNulls(req) ? "coalesce(json_agg(json_strip_nulls(row_to_json(_j0))), '[]'::json)"
                                    : "coalesce(json_agg(_j0), '[]'::json)";
  // The result has one row with three columns that doSelect reads by position: the rows as JSON
  // text, the number of rows on this page, and the total, which is null unless a count was asked
  // for.
  std::string sql = "select " + agg + "::text, count(*)";
  sql += prefer.countExact ? ", (select count(*) from public." + quoteIdent(t.name) + " _t0" + whereSql + ")"
                           : ", null::bigint";
  sql += " from (" + inner + ") _j0";
  return SelectPlan{std::move(sql), std::move(b.params), offset};
}

Response doSelect(App& app, const Schema& s, const Table& t, const Request& req, const Caller& caller) {
  auto [sql, params, offset] = planSelect(s, t, req);
  auto lease = app.requests.acquire();
  Tx tx(*lease);
  // Must come before exec, so that the statement runs with the caller's role and claims.
  tx.actAs(caller.role, caller.claims);
  auto r = tx.exec(sql, params);
  int rows = std::stoi(r.get(0, 1));
  std::optional<long> total;
  if (!r.isNull(0, 2)) total = std::stol(r.get(0, 2));
  tx.commit();
  bool rollback = false;
  int status = 200;
  // A page of 10 rows at offset 20 out of 57 is partial and gives 206. Without a requested count
  // the total is unknown and the status stays 200.
  if (total && (offset > 0 || rows < *total) && rows > 0 && !wantsObject(req)) status = 206;
  Response resp = shapeRows(req, r.get(0, 0), rows, status, rollback);
  if (resp.status < 300) resp.setHeader("Content-Range", contentRange(offset, rows, total));
  // HEAD runs the same query, so its headers match those of GET; just the body is dropped.
  if (req.method == "HEAD") resp.body.clear();
  return resp;
}

json parseJsonBody(const Request& req) {
  // Nesting depth is measured on the raw text, before a JSON value is built from it.
  if (gym::jsonDepthExceededAt(req.body) != std::string::npos)
    throw RestError{400, "PGRST102", "Empty or invalid json",
                    "JSON nested deeper than " + std::to_string(gym::kMaxJsonDepth) + " levels", nullptr};
  // An empty body counts as {}: a procedure call without arguments, or an insert made of defaults.
  json b = gym::parseJsonOrDiscarded(req.body.empty() ? std::string("{}") : req.body);
  if (b.is_discarded()) throw RestError{400, "PGRST102", "Empty or invalid json", nullptr, nullptr};
  return b;
}

// Used for both columns and on_conflict. Blank entries are skipped, so the result may be empty.
std::vector<std::string> parseColumnList(const Table& t, const std::string& text) {
  std::vector<std::string> out;
  for (auto c : splitTopLevel(text, ',')) {
    c = unquote(trim(c));
    if (c.empty()) continue;
    if (!t.column(c))
      throw SchemaMiss{RestError{400, "PGRST204",
                                 "Could not find the '" + c + "' column of '" + t.name + "' in the schema cache",
                                 nullptr, nullptr}};
    out.push_back(c);
  }
  return out;
}

// Runs a data-changing statement whose rows land in the CTE "_mut" and answers
// with the rows as the request's select asks.
Response finishMutation(App& app, const Schema& s, const Table& t, const Request& req, const Caller& caller,
                        const std::vector<std::pair<std::string, std::vector<Param>>>& statements, int okStatus) {
  Prefer prefer = parsePrefer(req);
  bool represent = prefer.ret == "representation";
  // Resolved before a connection is taken, so an unknown name is reported without anything having
  // run. This tree carries no filters: the rows were already chosen by the statement itself.
  Node root = resolveNode(s, t, parseSelect(req.param("select").value_or("*"), 0));
  auto lease = app.requests.acquire();
  Tx tx(*lease);
  tx.actAs(caller.role, caller.claims);
  json all = json::array();
  int rows = 0;
  // All statements share one transaction, so a failure in one undoes the others. Their rows are
  // appended to one array in statement order.
  for (const auto& [mutation, params] : statements) {
    SqlBuilder b;
    // Starts from the statement's own parameters, so its $1, $2 and so on keep their meaning.
    b.params = params;
    std::string cols = b.columnsOf(root, "_t0");
    std::string agg = stripNulls(req) ? "coalesce(json_agg(json_strip_nulls(row_to_json(_j0))), '[]'::json)"
                                      : "coalesce(json_agg(_j0), '[]'::json)";
    // Without a representation the rows are not serialised, yet count(*) still reports how many
    // were changed.
    std::string sql = "with _mut as (" + mutation + ") select " + (represent || wantsObject(req) ? agg : "'[]'::json") +
                      "::text, count(*) from (select " + cols + " from _mut _t0) _j0";
    auto r = tx.exec(sql, b.params);
    rows += std::stoi(r.get(0, 1));
    for (auto& row : json::parse(r.get(0, 0))) all.push_back(std::move(row));
  }
  if (wantsObject(req) && rows != 1) return singleError(rows);  // rolled back with the transaction
  tx.commit();
  Response resp;
  if (represent) {
    // The row count was checked before the commit, so shapeRows cannot ask for a rollback here.
    bool unused = false;
    resp = shapeRows(req, all.dump(), rows, okStatus, unused);
  } else {
    resp = Response::empty(okStatus == 201 ? 201 : 204);
  }
  resp.setHeader("Content-Range", rows == 0 ? "*/*" : "0-" + std::to_string(rows - 1) + "/*");
  if (prefer.countExact)
    resp.setHeader("Content-Range",
                   (rows == 0 ? std::string("*") : "0-" + std::to_string(rows - 1)) + "/" + std::to_string(rows));
  return resp;
}

// Accepts one object or an array, sorts the rows into groups with equal key sets and makes one
// insert per group. An empty array yields no statement and is answered as zero rows.
Response doInsert(App& app, const Schema& s, const Table& t, const Request& req, const Caller& caller) {
  json body = parseJsonBody(req);
  if (body.is_object()) body = json::array({body});
  if (!body.is_array()) throw RestError{400, "PGRST102", "All object keys must match", nullptr, nullptr};
  Prefer prefer = parsePrefer(req);
  // Unset means that no columns parameter was sent and every key is used; otherwise keys outside
  // the list are silently skipped.
  std::optional<std::vector<std::string>> only;
  if (auto c = req.param("columns")) only = parseColumnList(t, *c);
  std::vector<std::string> conflict;
  if (auto oc = req.param("on_conflict")) conflict = parseColumnList(t, *oc);
  // An upsert without on_conflict falls back to the primary key. For a plain insert conflict goes
  // unused.
  if (!prefer.resolution.empty() && conflict.empty()) conflict = t.primaryKey;
  if (!prefer.resolution.empty() && conflict.empty())
    throw RestError{400, "PGRST100", "an upsert needs on_conflict or a primary key", nullptr, nullptr};

  // Rows are grouped by the set of keys they carry, so a row only writes the
  // columns it sends (an upsert never blanks columns the client left out).
  std::vector<std::pair<std::vector<std::string>, json>> groups;
  for (auto& row : body) {
    if (!row.is_object()) throw RestError{400, "PGRST102", "All object keys must match", nullptr, nullptr};
    std::vector<std::string> keys;
    for (auto it = row.begin(); it != row.end(); ++it) {
      if (only && std::find(only->begin(), only->end(), it.key()) == only->end()) continue;
      if (!t.column(it.key()))
        throw SchemaMiss{
            RestError{400, "PGRST204",
                      "Could not find the '" + it.key() + "' column of '" + t.name + "' in the schema cache", nullptr,
                      nullptr}};
      keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());
    // The rows {a:1}, {a:2,b:3}, {a:4} give group {a} with the first and third row and group {a,b}
    // with the second. Returned rows follow the groups, so their order may differ from the body's.
    auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == keys; });
    if (g == groups.end())
      groups.push_back({keys, json::array({row})});
    else
      g->second.push_back(row);
  }

  std::vector<std::pair<std::string, std::vector<Param>>> statements;
  for (const auto& [keys, rows] : groups) {
    std::string cols, src;
    for (size_t i = 0; i < keys.size(); ++i) {
      cols += (i ? ", " : "") + quoteIdent(keys[i]);
      src += (i ? ", " : "") + std::string("_r.") + quoteIdent(keys[i]);
    }
    std::string sql;
    // "default values" inserts exactly one row, so several rows without usable keys are refused.
    if (keys.empty()) {
      sql = "insert into public." + quoteIdent(t.name) + " as _t default values";
      if (rows.size() > 1) throw RestError{400, "PGRST102", "All object keys must match", nullptr, nullptr};
    } else {
      // The whole group travels as $1, and the table's row type converts the JSON values to the
      // column types. Columns that are not listed receive their defaults, not null.
      sql = "insert into public." + quoteIdent(t.name) + " as _t (" + cols + ") select " + src +
            " from json_populate_recordset(null::public." + quoteIdent(t.name) + ", $1::json) _r";
    }
    if (!prefer.resolution.empty()) {
      std::string target;
      for (size_t i = 0; i < conflict.size(); ++i) target += (i ? ", " : "") + quoteIdent(conflict[i]);
      if (prefer.resolution == "ignore") {
        // Rows skipped by "do nothing" are not returned, so they are missing from the answer and
        // the count.
        sql += " on conflict (" + target + ") do nothing";
      } else {
        std::string sets;
        for (const auto& k : keys) {
          if (std::find(conflict.begin(), conflict.end(), k) != conflict.end()) continue;
          sets += (sets.empty() ? "" : ", ") + quoteIdent(k) + " = excluded." + quoteIdent(k);
        }
        // When the row holds nothing but conflict columns, one is set to its own value: "do
        // update" needs an assignment, and unlike "do nothing" it makes the existing row appear in
        // "returning".
        if (sets.empty()) sets = quoteIdent(conflict[0]) + " = excluded." + quoteIdent(conflict[0]);
        sql += " on conflict (" + target + ") do update set " + sets;
      }
    }
    sql += " returning _t.*";
    std::vector<Param> params;
    if (!keys.empty()) params.emplace_back(rows.dump());
    statements.emplace_back(sql, params);
  }
  return finishMutation(app, s, t, req, caller, statements, 201);
}

Response doUpdate(App& app, const Schema& s, const Table& t, const Request& req, const Caller& caller) {
  json body = parseJsonBody(req);
  if (!body.is_object()) throw RestError{400, "PGRST102", "Empty or invalid json", nullptr, nullptr};
  Node root;
  root.table = &t;
  applyParams(root, req);
  SqlBuilder b;
  // The body has to be the first parameter, because the SQL below refers to it as $1; the first
  // filter value then becomes $2.
  b.params.emplace_back(body.dump());
  std::string sets;
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!t.column(it.key()))
      throw SchemaMiss{RestError{400, "PGRST204",
                                 "Could not find the '" + it.key() + "' column of '" + t.name + "' in the schema cache",
                                 nullptr, nullptr}};
    sets += (sets.empty() ? "" : ", ") + quoteIdent(it.key()) + " = _v." + quoteIdent(it.key());
  }
  if (sets.empty()) {
    // Nothing to change: answer the rows untouched.
    std::string where = b.whereOf(root, "_t0");
    // $1 is already in the parameter list, so the statement has to mention it for PostgreSQL to
    // determine its type. The body text is not null, so the condition holds for each row.
    std::string sql = "select _t0.* from public." + quoteIdent(t.name) + " _t0" +
                      (where.empty() ? "" : " where " + where) + " and $1::text is not null";
    if (where.empty()) sql = "select _t0.* from public." + quoteIdent(t.name) + " _t0 where $1::text is not null";
    return finishMutation(app, s, t, req, caller, {{sql, b.params}}, 200);
  }
  std::string where = b.whereOf(root, "_t0");
  // Only columns present in the body are assigned, so the nulls that json_populate_record puts in
  // the others do not reach the table. An explicit null in the body does set its column to null.
  std::string sql = "update public." + quoteIdent(t.name) + " _t0 set " + sets +
                    " from json_populate_record(null::public." + quoteIdent(t.name) + ", $1::json) _v" +
                    (where.empty() ? "" : " where " + where) + " returning _t0.*";
  return finishMutation(app, s, t, req, caller, {{sql, b.params}}, 200);
}

Response doDelete(App& app, const Schema& s, const Table& t, const Request& req, const Caller& caller) {
  Node root;
  root.table = &t;
  applyParams(root, req);
  SqlBuilder b;
  // Without filter parameters there is no where clause, and the delete covers the table as far as
  // the caller's role permits.
  std::string where = b.whereOf(root, "_t0");
  std::string sql = "delete from public." + quoteIdent(t.name) + " _t0" + (where.empty() ? "" : " where " + where) +
                    " returning _t0.*";
  return finishMutation(app, s, t, req, caller, {{sql, b.params}}, 200);
}

// Picks an overload by argument names, calls it with named arguments taken from one JSON
// parameter, and shapes the answer by its return kind. Query parameters of a GET arrive as strings
// and are converted by the declared argument types.
Response doRpc(App& app, const Schema& s, const std::string& name, const Request& req, const Caller& caller) {
  json args = json::object();
  if (req.method == "POST") {
    args = parseJsonBody(req);
    if (!args.is_object()) throw RestError{400, "PGRST102", "Empty or invalid json", nullptr, nullptr};
  } else {
    for (const auto& [k, v] : req.params) args[k] = v;
  }
  std::vector<std::string> sent;
  for (auto it = args.begin(); it != args.end(); ++it) sent.push_back(it.key());
  std::sort(sent.begin(), sent.end());

  const Function* fn = nullptr;
  auto range = s.functions.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    const Function& f = it->second;
    bool ok = true;
    // An overload fits if it knows each name that was sent and its first requiredArgs names are
    // all present. Among those that fit, the one with the fewest arguments wins: sending just a
    // picks f(a) over f(a, b) with b optional.
    for (const auto& k : sent) ok = ok && std::find(f.argNames.begin(), f.argNames.end(), k) != f.argNames.end();
    for (int i = 0; i < f.requiredArgs && ok; ++i)
      ok = std::find(sent.begin(), sent.end(), f.argNames[i]) != sent.end();
    if (ok && (!fn || f.argNames.size() < fn->argNames.size())) fn = &f;
  }
  if (!fn) {
    std::string list;
    for (size_t i = 0; i < sent.size(); ++i) list += (i ? ", " : "") + sent[i];
    throw SchemaMiss{RestError{404, "PGRST202",
                               "Could not find the function public." + name +
                                   (sent.empty() ? " without parameters" : "(" + list + ")") + " in the schema cache",
                               "Searched for the function public." + name +
                                   (sent.empty() ? " without parameters" : " with parameters " + list) +
                                   ", but no matches were found in the schema cache.",
                               nullptr}};
  }
  std::string call = "public." + quoteIdent(name) + "(";
  std::string record;
  for (size_t i = 0; i < sent.size(); ++i) {
    size_t idx = std::find(fn->argNames.begin(), fn->argNames.end(), sent[i]) - fn->argNames.begin();
    // For the argument id of type bigint this adds "id" := _a."id" to the call and "id" bigint to
    // the record definition. Arguments left out are not mentioned, so the function's own defaults
    // apply.
    call += (i ? ", " : "") + quoteIdent(sent[i]) + " := _a." + quoteIdent(sent[i]);
    record += (i ? ", " : "") + quoteIdent(sent[i]) + " " + fn->argTypes[idx];
  }
  call += ")";
  std::string from = sent.empty() ? "" : " from json_to_record($1::json) as _a(" + record + ")";
  std::string sql;
  if (fn->returnsVoid)
    sql = "select " + call + from;
  else if (fn->returnsSet)
    sql = "select coalesce(json_agg(_r), '[]'::json)::text from " +
          (sent.empty() ? call + " _r" : "json_to_record($1::json) as _a(" + record + "), lateral " + call + " _r");
  else
    sql = "select to_json(" + call + ")::text" + from;
  std::vector<Param> params;
  if (!sent.empty()) params.emplace_back(args.dump());

  auto lease = app.requests.acquire();
  Tx tx(*lease);
  tx.actAs(caller.role, caller.claims);
  auto r = tx.exec(sql, params);
  if (fn->returnsVoid) {
    tx.commit();
    return Response::empty(204);
  }
  // A null result is SQL null, which has to become the JSON word null.
  std::string text = r.isNull(0, 0) ? "null" : r.get(0, 0);
  if (wantsObject(req) && fn->returnsSet) {
    json arr = json::parse(text);
    // Returning before the commit leaves the function's changes rolled back.
    if (arr.size() != 1) return singleError(static_cast<int>(arr.size()));
    text = arr[0].dump();
  }
  tx.commit();
  return Response::text(200, "application/json; charset=utf-8", text);
}

Response dispatch(App& app, const Schema& s, const Request& req, const std::string& sub, const Caller& caller) {
  // Tested before the check for slashes, which would otherwise reject "rpc/name".
  if (sub.rfind("rpc/", 0) == 0) {
    if (req.method != "POST" && req.method != "GET")
      return restError(
          RestError{405, "PGRST101", "Only GET and POST verbs are allowed for functions", nullptr, nullptr});
    return doRpc(app, s, sub.substr(4), req, caller);
  }
  if (sub.empty() || sub.find('/') != std::string::npos)
    return restError(RestError{404, "PGRST125", "Invalid path specified in request URL", nullptr, nullptr});
  // Looked up before the method is examined, so an unknown table gives 404 even with an
  // unsupported method.
  const Table& t = requireTable(s, sub);
  if (req.method == "GET" || req.method == "HEAD") return doSelect(app, s, t, req, caller);
  if (req.method == "POST") return doInsert(app, s, t, req, caller);
  if (req.method == "PATCH") return doUpdate(app, s, t, req, caller);
  if (req.method == "DELETE") return doDelete(app, s, t, req, caller);
  return restError(RestError{405, "PGRST117", "Unsupported HTTP method: " + req.method, nullptr, nullptr});
}

}  // namespace

std::optional<Response> checkTableRead(const Schema& schema, const Request& req, const std::string& table) {
  try {
    // The plan is thrown away; only whether it can be built matters. No statement runs, and an
    // unknown name is reported at once without reloading the catalog.
    planSelect(schema, requireTable(schema, table), req);
    return std::nullopt;
  } catch (const SchemaMiss& e) {
    return restError(e.error);
  } catch (const RestError& e) {
    return restError(e);
  }
}

Response handleRest(App& app, const Request& req, const std::string& sub) {
  Response refusal;
  // identify fills refusal when it returns no caller.
  auto caller = identify(app, req, refusal, true);
  if (!caller) return refusal;
  // Reads name their schema in Accept-Profile and writes in Content-Profile; an absent header
  // means public.
  std::string schema = req.header(req.method == "GET" || req.method == "HEAD" ? "Accept-Profile" : "Content-Profile");
  if (!schema.empty() && schema != "public")
    return restError(RestError{406, "PGRST106", "The schema must be one of the following: public", nullptr, nullptr});
  try {
    // Two levels are needed: an exception thrown by the second attempt leaves the inner handler
    // and is caught by the outer ones. Repeating the request is harmless, because a SchemaMiss is
    // thrown while the SQL is being built, before a statement has run.
    try {
      return dispatch(app, *app.catalog.get(), req, sub, *caller);
    } catch (const SchemaMiss&) {
      return dispatch(app, *app.catalog.reload(), req, sub, *caller);
    }
  } catch (const SchemaMiss& e) {
    return restError(e.error);
  } catch (const RestError& e) {
    return restError(e);
  } catch (const PgError& e) {
    // Undefined table, function and column: the catalog knew a name the database no longer has.
    // The reload helps later requests; this one still gets the error.
    if (e.code == "42P01" || e.code == "42883" || e.code == "42703") app.catalog.reload();
    return pgErrorResponse(e, caller->role);
  }
}

}  // namespace standin
