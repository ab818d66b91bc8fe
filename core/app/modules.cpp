// Wiring of the core's modules. Each module exposes one function that
// registers its commands (and their grants) on the router; add one line here.
#include "app/modules.hpp"

#include "app/core.hpp"
#include "backend/register.hpp"
#include "db/local_data.hpp"
#include "i18n/module.hpp"
#include "stores/auth_store.hpp"
#include "stores/gym_store.hpp"
#include "stores/client_store.hpp"
#include "stores/last_seen_reporter.hpp"
#include "stores/role_rules.hpp"
#include "stores/ui_store.hpp"
#include "sync/module.hpp"

namespace gym::app {

// Hands each module only the parts of the core it needs. The secret store and the opener are
// dereferenced, so the platform's defaults have to be filled before this is called.
void registerModules(Core& core) {
  i18n::registerModule(core.router(), core.events());
  stores::registerPageConnectivity(core.router(), core.platform());
  backend::registerBackend(core.router(), core.io(), core.options().backendUrl, core.options().backendAnonKey, *core.platform().secrets);
  db::registerLocalData(core.router(), core.options().configDir, core.io());
  sync::registerModule(core.router(), core.events(), core.io(), core.platform().connectivity);
  stores::exposeRoleRules(core.router());
  stores::registerUiStore(core.router(), core.events(), core.platform(), core.options().configDir);
  // Shares the configuration directory with the local data and the UI store, so what these modules
  // keep per user lies under one root.
  stores::registerLastSeenReporter(core.router(), core.io(), stores::preferencesFor(core.options().configDir), core.platform().connectivity);
  stores::registerMemberStores(core.router(), core.events(), core.io());
  stores::registerGymStore(core.router(), core.events(), core.io().get_executor());
  // The lambda keeps a reference to the core and looks the opener up at each call, so the core has
  // to outlive whatever holds the lambda.
  stores::registerAuthStore(core.router(), core.events(), core.io().get_executor(), [&core](const std::string& url) { core.platform().opener->open(url); });
  (void)core;
}

}  // namespace gym::app
