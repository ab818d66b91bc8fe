#include "stores/csv_export.hpp"

#include "i18n/i18n.hpp"
#include "rules/csv.hpp"
#include "stores/finance_store.hpp"

namespace gym::stores {
namespace {

using rules::CsvValue;

CsvValue text(const Json& v) { return v.is_string() ? CsvValue(v.get<std::string>()) : CsvValue(); }
CsvValue number(const Json& v) { return v.is_number() ? CsvValue(v.get<double>()) : CsvValue(); }

std::vector<std::string> headers(const i18n::I18n& i18n, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* key : keys) out.push_back(i18n.t(std::string("export.headers.") + key));
  return out;
}

}  // namespace

std::string buildMembersCsv(const Json& rows, const i18n::I18n& i18n) {
  std::vector<std::vector<CsvValue>> lines;
  lines.reserve(rows.size());
  for (const auto& row : rows) {
    const Json profile = row.value("profile", Json::object());
    const Json billing = row.value("billing", Json(nullptr));
    const Json membership = row.value("membership", Json::object());
    const std::string email = profile.value("email", Json("")).is_string() ? profile.value("email", "") : "";
    const Json& fullName = profile.contains("fullName") ? profile["fullName"] : Json(nullptr);
    const std::string name = fullName.is_string() && !fullName.get<std::string>().empty() ? fullName.get<std::string>()
                                                                                          : email;
    std::vector<CsvValue> line = {name, email, text(profile.value("phone", Json(nullptr))),
                                  i18n.t("status." + row.value("paymentStatus", std::string()))};
    if (billing.is_object()) {
      line.push_back(number(billing.value("amount", Json(nullptr))));
      line.push_back(text(billing.value("currency", Json(nullptr))));
      line.push_back(i18n.t("clients.dues.periods." + billing.value("period", std::string())));
      line.push_back(text(billing.value("paidThrough", Json(nullptr))));
    } else {
      line.insert(line.end(), 4, CsvValue());
    }
    const Json joined = membership.value("joinedAt", Json(nullptr));
    line.push_back(joined.is_string() ? CsvValue(joined.get<std::string>().substr(0, 10)) : CsvValue());
    lines.push_back(std::move(line));
  }
  return rules::buildCsv(headers(i18n, {"name", "email", "phone", "status", "planAmount", "currency", "period",
                                        "paidThrough", "joined"}),
                         lines);
}

std::string buildFinanceCsv(const Json& transactions, const Json& categories,
                            const std::function<std::string(const std::string&)>& memberName, const i18n::I18n& i18n) {
  std::map<std::string, const Json*> byId;
  for (const auto& c : categories) byId[c.value("id", "")] = &c;
  const std::string language = i18n.language();
  std::vector<std::vector<CsvValue>> lines;
  lines.reserve(transactions.size());
  for (const auto& t : transactions) {
    auto found = byId.find(t.value("categoryId", ""));
    const Json* category = found == byId.end() ? nullptr : found->second;
    const Json& client = t.contains("clientId") ? t["clientId"] : Json(nullptr);
    lines.push_back(
        {text(t.value("transactionDate", Json(nullptr))),
         category ? CsvValue(i18n.t("finances.types." + category->value("type", std::string()))) : CsvValue(),
         category ? CsvValue(financeCategoryLabel(*category, language)) : CsvValue(),
         text(t.value("description", Json(nullptr))),
         client.is_string() && !client.get<std::string>().empty() ? CsvValue(memberName(client.get<std::string>()))
                                                                  : CsvValue(),
         number(t.value("amount", Json(nullptr))), text(t.value("currency", Json(nullptr))),
         i18n.t("export.source." + normalizeTransactionSource(t.value("source", std::string())))});
  }
  return rules::buildCsv(headers(i18n,
                                 {"date", "type", "category", "description", "member", "amount", "currency", "source"}),
                         lines);
}

}  // namespace gym::stores
