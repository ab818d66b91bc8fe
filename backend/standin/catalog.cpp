/*
 * Reads the tables, columns, keys and functions of the public schema from PostgreSQL's system
 * catalogs and keeps them as one shared snapshot. The first get() loads it and later calls return
 * the cached one until reload() replaces it. A reload fills a new Schema from three queries and
 * swaps it in under the mutex, so holders of the old snapshot can keep reading it. Array columns
 * arrive as text and are split by pgArray.
 */
#include "catalog.hpp"

#include <spdlog/spdlog.h>

#include "db.hpp"

namespace standin {

const Column* Table::column(const std::string& n) const {
  for (const auto& c : columns)
    if (c.name == n) return &c;
  return nullptr;
}

// Returns null for an unknown name. The pointer refers into this Schema, so the caller has to keep
// the snapshot alive while using it.
const Table* Schema::table(const std::string& n) const {
  auto it = tables.find(n);
  return it == tables.end() ? nullptr : &it->second;
}

// {a,"b,c"} gives two elements, a and b,c: a comma inside quotes does not split, and a backslash
// there takes the next character literally.
static std::vector<std::string> pgArray(const std::string& text) {
  // Parses a one-dimensional text[] literal as returned by the server.
  std::vector<std::string> out;
  if (text.size() < 2) return out;
  std::string cur;
  // any records that the current element exists even if it is empty, which tells {""}, one empty
  // element, from {}, none.
  bool quoted = false, any = false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (quoted) {
      if (c == '\\' && i + 2 < text.size())
        cur.push_back(text[++i]);
      else if (c == '"')
        quoted = false;
      else
        cur.push_back(c);
    } else if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur.push_back(c);
      any = true;
    }
  }
  if (any || !out.empty()) out.push_back(cur);
  return out;
}

// The lock ends with the inner block because reload() takes the same mutex. Two first callers may
// both load; the later one's snapshot stays.
std::shared_ptr<const Schema> Catalog::get() {
  {
    std::lock_guard g(mu_);
    if (schema_) return schema_;
  }
  return reload();
}

std::shared_ptr<const Schema> Catalog::reload() {
  auto s = std::make_shared<Schema>();
  auto lease = pool_.acquire();
  // Positive attribute numbers leave out system columns. A relation without columns yields no row
  // and so does not appear in the snapshot.
  auto cols = lease->exec(R"(
    select c.relname, a.attname, format_type(a.atttypid, a.atttypmod), a.atthasdef
    from pg_class c
    join pg_namespace n on n.oid = c.relnamespace
    join pg_attribute a on a.attrelid = c.oid and a.attnum > 0 and not a.attisdropped
    where n.nspname = 'public' and c.relkind in ('r', 'v', 'm', 'p', 'f')
    order by c.relname, a.attnum)");
  for (int i = 0; i < cols.rows(); ++i) {
    auto& t = s->tables[cols.get(i, 0)];
    t.name = cols.get(i, 0);
    t.columns.push_back({cols.get(i, 1), cols.get(i, 2), cols.get(i, 3) == "t"});
  }
  // Ordinality keeps the columns in key order, so position k of a foreign key's columns pairs with
  // position k of the referenced ones.
  auto cons = lease->exec(R"(
    select con.conname, con.contype, c.relname, rc.relname,
      array(select a.attname from unnest(con.conkey) with ordinality k(n, o)
            join pg_attribute a on a.attrelid = con.conrelid and a.attnum = k.n order by k.o),
      array(select a.attname from unnest(con.confkey) with ordinality k(n, o)
            join pg_attribute a on a.attrelid = con.confrelid and a.attnum = k.n order by k.o)
    from pg_constraint con
    join pg_class c on c.oid = con.conrelid
    join pg_namespace n on n.oid = c.relnamespace
    left join pg_class rc on rc.oid = con.confrelid
    left join pg_namespace rn on rn.oid = rc.relnamespace
    where n.nspname = 'public' and (con.contype = 'p' or (con.contype = 'f' and rn.nspname = 'public')))");
  for (int i = 0; i < cons.rows(); ++i) {
    if (cons.get(i, 1) == "p") {
      if (auto it = s->tables.find(cons.get(i, 2)); it != s->tables.end())
        it->second.primaryKey = pgArray(cons.get(i, 4));
    } else {
      s->foreignKeys.push_back(
          {cons.get(i, 0), cons.get(i, 2), cons.get(i, 3), pgArray(cons.get(i, 4)), pgArray(cons.get(i, 5))});
    }
  }
  auto fns = lease->exec(R"(
    select p.proname, coalesce(p.proargnames, '{}'), coalesce(p.proargmodes::text[], '{}'),
      array(select format_type(t, null) from unnest(p.proargtypes) with ordinality x(t, o) order by o),
      p.pronargs, p.pronargdefaults, format_type(p.prorettype, null), p.proretset,
      rt.typtype, rt.typname
    from pg_proc p
    join pg_namespace n on n.oid = p.pronamespace
    join pg_type rt on rt.oid = p.prorettype
    where n.nspname = 'public' and p.prokind = 'f')");
  for (int i = 0; i < fns.rows(); ++i) {
    Function f;
    f.name = fns.get(i, 0);
    auto names = pgArray(fns.get(i, 1));
    auto modes = pgArray(fns.get(i, 2));
    auto types = pgArray(fns.get(i, 3));
    int nargs = std::stoi(fns.get(i, 4));
    // Input argument names: those whose mode is i, b or v (all when no modes are given).
    std::vector<std::string> inputNames;
    // pronargs counts inputs only, while names may include outputs. Names {a,b,total} with modes
    // {i,i,o} leave a and b, matching a count of 2.
    for (size_t k = 0; k < names.size(); ++k) {
      std::string mode = k < modes.size() ? modes[k] : "i";
      if (mode == "i" || mode == "b" || mode == "v") inputNames.push_back(names[k]);
    }
    // Functions with unnamed arguments are left out, here or by the test for empty names below.
    // One without arguments passes, as all counts are 0.
    if (static_cast<int>(inputNames.size()) != nargs || static_cast<int>(types.size()) != nargs) continue;
    bool unnamed = false;
    for (const auto& n : inputNames) unnamed = unnamed || n.empty();
    if (unnamed) continue;
    f.argNames = inputNames;
    f.argTypes = types;
    // PostgreSQL allows defaults only on trailing arguments, so with 3 arguments and 1 default the
    // first 2 are required.
    f.requiredArgs = nargs - std::stoi(fns.get(i, 5));
    f.returnType = fns.get(i, 6);
    f.returnsSet = fns.get(i, 7) == "t";
    std::string typtype = fns.get(i, 8), typname = fns.get(i, 9);
    f.returnsVoid = typname == "void";
    f.returnsComposite = typtype == "c" || typname == "record";
    s->functions.emplace(f.name, std::move(f));
  }
  // Locked only for the swap, so the queries above do not block readers.
  std::lock_guard g(mu_);
  schema_ = s;
  spdlog::debug("[standin] catalog loaded: {} tables, {} functions", s->tables.size(), s->functions.size());
  return schema_;
}

}  // namespace standin
