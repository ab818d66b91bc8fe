/*
 * Builds a CSV text and a file name from the client store and offers both as the "exportCsv"
 * command of "clientStore". Rows and gym are read when the command runs, not when it is
 * registered.
 */
#include "bridge/commands.hpp"
#include "i18n/i18n.hpp"
#include "rules/csv.hpp"
#include "stores/client_store.hpp"
#include "stores/csv_export.hpp"

namespace gym::stores {

Json membersExport(const ClientStore& store, const std::string& gymName, const i18n::I18n& i18n,
                   const rules::Clock& clock) {
  const std::string text = buildMembersCsv(store.visibleRows(), i18n);
  const std::string base = gymName + " " + i18n.t("export.files.members");
  return Json{{"text", text}, {"fileName", rules::csvFileName(base, rules::localDateStamp(clock))}};
}

void exposeMembersExport(bridge::Router& router, boost::asio::any_io_executor executor,
                         std::shared_ptr<ClientStore> store, std::function<std::optional<db::Gym>()> activeGym,
                         const i18n::I18n& i18n, const rules::Clock& clock) {
  bridge::StoreCommands commands(router, std::move(executor), "clientStore");
  // The handler shares ownership of the store but borrows the translations and the clock, so those
  // two must outlive the command.
  commands.on("exportCsv", [store, activeGym, &i18n, &clock](const bridge::Args&) {
    const std::optional<db::Gym> gym = activeGym ? activeGym() : std::nullopt;
    return membersExport(*store, gym ? gym->name.value_or("") : std::string(), i18n, clock);
  });
}

}  // namespace gym::stores
