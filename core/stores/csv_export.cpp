/*
 * Turns roster members and finance transactions into CSV text whose headers and coded values are
 * in the interface language. Each builder makes one line of cells per item, in the order given,
 * and hands the lines with translated headers to rules::buildCsv. Cells are matched to headers by
 * position alone, so a column has to be added or moved in both lists. The JSON member overloads
 * share one template, while the RosterRow overload builds the same nine columns by itself and has
 * to be changed along with it.
 */
#include "stores/csv_export.hpp"

#include <map>
#include <vector>

#include "i18n/i18n.hpp"
#include "rules/csv.hpp"
#include "stores/client_store.hpp"
#include "stores/finance_store.hpp"

namespace gym::stores {
namespace {

using rules::CsvValue;

// A value of another type, null included, becomes an empty cell instead of throwing, and the line
// keeps its length.
CsvValue text(const Json& v) { return v.is_string() ? CsvValue(v.get<std::string>()) : CsvValue(); }
CsvValue number(const Json& v) { return v.is_number() ? CsvValue(v.get<double>()) : CsvValue(); }

std::vector<std::string> headers(const i18n::I18n& i18n, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* key : keys) out.push_back(i18n.t(std::string("export.headers.") + key));
  return out;
}

}  // namespace

namespace {

// Answers a shared null for a missing key or a record that is no object, so lookups can be nested
// without checks. Otherwise the reference points into `record` and lives only as long as that
// does.
const Json& field(const Json& record, const char* key) {
  static const Json kNull;
  if (!record.is_object()) return kNull;
  const auto it = record.find(key);
  return it == record.end() ? kNull : *it;
}

// A coded value's text in the interface language, looked up once per code.
class CodeTexts {
 public:
  // Keeps a reference to `i18n`, which must outlive this object.
  CodeTexts(const i18n::I18n& i18n, std::string prefix) : i18n_(i18n), prefix_(std::move(prefix)) {}
  // A code that is not a string is looked up as the empty key, that is, the prefix alone. The
  // returned reference stays valid while later codes are added, because std::map does not move its
  // entries.
  const std::string& operator()(const Json& code) {
    const std::string& key = code.is_string() ? code.get_ref<const std::string&>() : empty_;
    auto it = texts_.find(key);
    if (it == texts_.end()) it = texts_.emplace(key, i18n_.t(prefix_ + key)).first;
    return it->second;
  }

 private:
  const i18n::I18n& i18n_;
  std::string prefix_;
  std::string empty_;
  std::map<std::string, std::string, std::less<>> texts_;
};

template <class Rows, class RowOf>
std::string membersCsv(const Rows& rows, RowOf rowOf, const i18n::I18n& i18n) {
  CodeTexts statuses(i18n, "status.");
  CodeTexts periods(i18n, "clients.dues.periods.");
  std::vector<std::vector<CsvValue>> lines;
  lines.reserve(rows.size());
  for (const auto& item : rows) {
    const Json& row = rowOf(item);
    const Json& profile = field(row, "profile");
    const Json& billing = field(row, "billing");
    const Json& email = field(profile, "email");
    const Json& fullName = field(profile, "fullName");
    static const std::string kNone;
    const std::string& emailText = email.is_string() ? email.get_ref<const std::string&>() : kNone;
    // An empty full name counts as missing, so the e-mail then stands in both the first and the
    // second column.
    const std::string& name = fullName.is_string() && !fullName.get_ref<const std::string&>().empty()
                                  ? fullName.get_ref<const std::string&>()
                                  : emailText;
    std::vector<CsvValue> line;
    line.reserve(9);
    line.push_back(name);
    line.push_back(emailText);
    line.push_back(text(field(profile, "phone")));
    line.push_back(statuses(field(row, "paymentStatus")));
    if (billing.is_object()) {
      line.push_back(number(field(billing, "amount")));
      line.push_back(text(field(billing, "currency")));
      line.push_back(periods(field(billing, "period")));
      line.push_back(text(field(billing, "paidThrough")));
    } else {
      // Four blanks take the place of amount, currency, period and paid-through. With four cells
      // before and one after, the line still has nine and the join day stays under its header.
      line.insert(line.end(), 4, CsvValue());
    }
    const Json& joined = field(field(row, "membership"), "joinedAt");
    // The first ten characters of an ISO-8601 time are its day: 4 + 1 + 2 + 1 + 2 for year, month,
    // day and two hyphens.
    line.push_back(joined.is_string() ? CsvValue(joined.get_ref<const std::string&>().substr(0, 10)) : CsvValue());
    lines.push_back(std::move(line));
  }
  return rules::buildCsv(headers(i18n, {"name", "email", "phone", "status", "planAmount", "currency", "period",
                                        "paidThrough", "joined"}),
                         lines);
}

}  // namespace

std::string buildMembersCsv(const Json& rows, const i18n::I18n& i18n) {
  // Iterating a JSON object would take its values for rows, so anything but an array is exported
  // as an empty roster.
  if (!rows.is_array()) return buildMembersCsv(std::vector<const Json*>(), i18n);
  return membersCsv(
      rows, [](const Json& r) -> const Json& { return r; }, i18n);
}

// The pointers are followed unchecked: none may be null, and the rows must live until the call
// returns.
std::string buildMembersCsv(const std::vector<const Json*>& rows, const i18n::I18n& i18n) {
  return membersCsv(
      rows, [](const Json* r) -> const Json& { return *r; }, i18n);
}

std::string buildMembersCsv(const std::vector<const RosterRow*>& rows, const i18n::I18n& i18n) {
  CodeTexts statuses(i18n, "status.");
  CodeTexts periods(i18n, "clients.dues.periods.");
  std::vector<std::vector<CsvValue>> lines;
  lines.reserve(rows.size());
  for (const RosterRow* row : rows) {
    const db::Profile& profile = row->profile;
    std::vector<CsvValue> line;
    line.reserve(9);
    line.push_back(profile.fullName && !profile.fullName->empty() ? *profile.fullName : profile.email.value_or(""));
    line.push_back(profile.email.value_or(""));
    line.push_back(profile.phone ? CsvValue(*profile.phone) : CsvValue());
    // The temporary Json serves only as the lookup key; the text returned belongs to the cache.
    line.push_back(statuses(Json(row->paymentStatus)));
    if (const auto& billing = row->billing) {
      // A plan lacking an amount, currency or period is written as 0, the default currency and
      // "monthly", whereas the JSON overloads pass on what the record holds.
      line.push_back(CsvValue(billing->amount.value_or(0.0)));
      line.push_back(billing->currency.value_or(std::string(rules::kDefaultCurrency)));
      line.push_back(periods(Json(billing->period.value_or("monthly"))));
      line.push_back(billing->paidThrough ? CsvValue(*billing->paidThrough) : CsvValue());
    } else {
      line.insert(line.end(), 4, CsvValue());
    }
    const auto& joined = row->membership.joinedAt;
    line.push_back(joined ? CsvValue(isoFromMs(joined->time_since_epoch().count()).substr(0, 10)) : CsvValue());
    lines.push_back(std::move(line));
  }
  return rules::buildCsv(headers(i18n, {"name", "email", "phone", "status", "planAmount", "currency", "period",
                                        "paidThrough", "joined"}),
                         lines);
}

std::string buildFinanceCsv(const std::vector<const FinanceTransaction*>& transactions,
                            const std::vector<db::FinanceCategory>& categories,
                            const std::function<std::string(const std::string&)>& memberName, const i18n::I18n& i18n) {
  // A category's type and label, and a source's text, are looked up once.
  struct CategoryTexts {
    std::string type;
    std::string label;
  };
  std::map<std::string, CategoryTexts, std::less<>> byId;
  const std::string language = i18n.language();
  // With duplicate ids the first category wins, since emplace leaves an existing entry alone.
  for (const auto& c : categories)
    byId.emplace(c.id.value_or(""),
                 CategoryTexts{i18n.t("finances.types." + c.type.value_or("")), financeCategoryLabel(c, language)});
  std::map<std::string, std::string, std::less<>> sources;
  std::vector<std::vector<CsvValue>> lines;
  lines.reserve(transactions.size());
  for (const FinanceTransaction* t : transactions) {
    // A transaction whose category is not in the list is still exported, with type and label
    // blank.
    auto found = byId.find(t->categoryId);
    const CategoryTexts* category = found == byId.end() ? nullptr : &found->second;
    // The cache is keyed by the source as stored, before normalising, so a repeated source skips
    // both the normalising and the translation.
    auto source = sources.find(t->source);
    if (source == sources.end())
      source = sources.emplace(t->source, i18n.t("export.source." + normalizeTransactionSource(t->source))).first;
    // `memberName` is called for each transaction with a non-empty client id and is not cached
    // here, so it should be cheap and must be callable once such a transaction occurs.
    lines.push_back({CsvValue(t->transactionDate), category ? CsvValue(category->type) : CsvValue(),
                     category ? CsvValue(category->label) : CsvValue(),
                     t->description ? CsvValue(*t->description) : CsvValue(),
                     t->clientId && !t->clientId->empty() ? CsvValue(memberName(*t->clientId)) : CsvValue(),
                     CsvValue(t->amount), CsvValue(t->currency), source->second});
  }
  return rules::buildCsv(headers(i18n,
                                 {"date", "type", "category", "description", "member", "amount", "currency", "source"}),
                         lines);
}

}  // namespace gym::stores
