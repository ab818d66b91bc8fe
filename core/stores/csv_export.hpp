#pragma once
// The two spreadsheet exports: the roster as shown and the ledger as shown.
// Headers and coded values are written in the interface language.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "db/records.hpp"

namespace gym::i18n {
class I18n;
}
namespace gym::bridge {
class Router;
}
namespace gym::rules {
class Clock;
}

namespace gym::stores {

using Json = nlohmann::json;

// One line per roster row (the client store's row records), in order.
std::string buildMembersCsv(const Json& rows, const i18n::I18n& i18n);
std::string buildMembersCsv(const std::vector<const Json*>& rows, const i18n::I18n& i18n);
struct RosterRow;
std::string buildMembersCsv(const std::vector<const RosterRow*>& rows, const i18n::I18n& i18n);
struct FinanceTransaction;
// One line per transaction, in order; `memberName` names a member by profile id.
std::string buildFinanceCsv(const std::vector<const FinanceTransaction*>& transactions,
                            const std::vector<db::FinanceCategory>& categories,
                            const std::function<std::string(const std::string&)>& memberName, const i18n::I18n& i18n);

class ClientStore;
// The roster's export: {text, fileName} of the rows the roster shows, named
// after the active gym.
Json membersExport(const ClientStore& store, const std::string& gymName, const i18n::I18n& i18n,
                   const rules::Clock& clock);
// "plugin:clientStore|exportCsv" -> {text, fileName}.
void exposeMembersExport(bridge::Router& router, boost::asio::any_io_executor executor,
                         std::shared_ptr<ClientStore> store, std::function<std::optional<db::Gym>()> activeGym,
                         const i18n::I18n& i18n, const rules::Clock& clock);

}  // namespace gym::stores
