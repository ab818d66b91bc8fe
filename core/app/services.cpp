/*
 * Builds the application's object graph and connects its parts. The backend client, the local
 * database and the sync engine come first, because the stores are made from them; a store is then
 * created, its commands are put on the router and its first state is published. Stores learn about
 * each other through small functions that look up the current gym, profile or user when called.
 * Finished sync cycles, a change of language and changes of session or gym flow back through
 * listeners. stop() and the destructor detach these listeners before the objects they point to go
 * away.
 */
#include "app/services.hpp"

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "backend/client.hpp"
#include "backend/register.hpp"
#include "backend/reporting/reporter.hpp"
#include "backend/session_storage.hpp"
#include "db/local_data.hpp"
#include "gym/build_settings.hpp"
#include "gym/update_settings.hpp"
#include "i18n/module.hpp"
#include "stores/auth_store.hpp"
#include "stores/browser_sign_in.hpp"
#include "stores/class_store.hpp"
#include "stores/client_store.hpp"
#include "stores/csv_export.hpp"
#include "stores/dashboard_store.hpp"
#include "stores/finance_store.hpp"
#include "stores/gym_store.hpp"
#include "stores/inbox_store.hpp"
#include "stores/invite_store.hpp"
#include "stores/last_seen_reporter.hpp"
#include "stores/notification_sink.hpp"
#include "stores/notification_watcher.hpp"
#include "stores/role_rules.hpp"
#include "stores/routine_store.hpp"
#include "stores/services_store.hpp"
#include "stores/settings_rules.hpp"
#include "stores/staff_store.hpp"
#include "stores/ui_store.hpp"
#include "sync/backend.hpp"
#include "sync/connectivity.hpp"
#include "sync/module.hpp"
#include "sync/service.hpp"
#include "sync/store.hpp"
#include "sync/timers.hpp"
#include "updater/updater.hpp"
#include "util/error.hpp"

namespace gym::app {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// The procedures whose given-up calls the member store rolls back.
constexpr const char* kDuesProcedures[] = {"register_dues_payment", "create_dues_plan_with_first_payment"};

}  // namespace

// The order of the steps matters: many lambdas hold raw pointers to objects made just above them,
// and those that need `gym` or `auth` before these exist go through `this` and check for null.
Services::Services(const ServicesSetup& setup) {
  auto ex = setup.io.get_executor();
  bridge::Router& router = setup.router;
  bridge::EventHub& events = setup.events;
  platform::Platform& platform = setup.platform;

  // Device preferences, then the translations in the stored (else the system's) language.
  preferences = std::make_shared<platform::PreferenceFile>(setup.configDir / "preferences.json");
  // An empty stored value counts as no choice, the same as a missing one. The returned id is kept
  // so that the destructor can remove the listener.
  languageListener_ = i18n::registerModule(router, events, i18n, [prefs = preferences] {
    auto stored = prefs->get(stores::kLanguageKey);
    return stored && !stored->empty() ? stored : std::nullopt;
  });
  stores::registerPageConnectivity(router, platform);

  // The backend client and the error reporter.
  backend::ClientOptions clientOptions;
  clientOptions.url = setup.backendUrl;
  clientOptions.anonKey = setup.backendAnonKey;
  // The session lives in the platform's secret store (the keyring in the
  // window, an owner-only file otherwise).
  clientOptions.storage = std::make_shared<backend::PlatformSessionStorage>(*platform.secrets);
  backend = backend::BackendClient::create(ex, clientOptions);
  // Reports go out through the client's own transport, which is why the client is created first.
  reporter = std::make_shared<backend::reporting::ErrorReporter>(
      ex, backend::reporting::errorReportingOptions(setup.errorReportingDsn), backend->options().transport);
  backend::exposeReporter(router, reporter);

  // Signed updates of the installed application.
  if (setup.resources) {
    // Without a resource table there is no updater: `updates` stays null and its commands are not
    // registered.
    updater::UpdaterOptions updateOptions;
    updateOptions.endpoint = settings::kUpdateEndpoint;
    updateOptions.publicKey = settings::kUpdatePublicKey;
    updateOptions.currentVersion = settings::kVersion;
    updateOptions.extraCaPem = settings::kUpdateTestCaPem;
    updates = std::make_shared<updater::Updater>(ex, std::move(updateOptions));
    updates->forgetPreviousVersion();
    updater::exposeUpdater(router, events, *setup.resources, ex, updates);
  }

  // The local database.
  localData = std::make_unique<db::LocalData>(setup.configDir, ex);
  db::addSqlCommands(router, localData->plugin);
  // Asks for the database at each use, so that the holders of this function keep no reference to
  // it between calls.
  auto database = [local = localData.get()]() -> db::Database& { return local->getDatabase(); };

  // The sync engine, its status store and the stores' port to it.
  sync::SyncService::Options syncOptions;
  syncOptions.executor = ex;
  syncOptions.local = std::make_shared<sync::SyncLocalStore>(database,
                                                             [&clock = setup.clock] { return clock.nowMs(); });
  syncOptions.backend = sync::makeClientBackend(backend);
  syncOptions.client = [client = backend] { return client; };
  syncOptions.connectivity = sync::makePlatformConnectivity(platform.connectivity, ex);
  syncOptions.timers = sync::makeAsioTimers(ex);
  sync = sync::SyncService::create(syncOptions);
  syncStatus = sync::SyncStore::create(
      sync,
      [&events, local = localData.get()](const Json& snapshot) {
        // The drift flag belongs to the local database, not to the sync store, so it is read
        // afresh and added to a copy of each snapshot.
        Json s = snapshot;
        s["schemaDrift"] = local->bootstrap.getSchemaDrift() != nullptr;
        events.publishState("store://syncStore", std::move(s));
      },
      &i18n, setup.clock);
  sync::exposeSyncStore(router, ex, sync, syncStatus);
  // storeContext() dereferences this port, so it has to exist before the first domain store is
  // built.
  syncPort = makeServiceSyncPort(*sync, *syncStatus);

  // Shell stores.
  stores::exposeRoleRules(router);
  stores::exposeSettingsRules(router, i18n);
  ui = std::make_shared<stores::UiStore>(preferences, platform.theme, i18n,
                                         [&events](const Json& s) { events.publishState(stores::kUiStoreEvent, s); });
  stores::exposeUiStore(router, ui);
  // Gives the hub a state before any command has run. The stores below do the same once their
  // commands are registered.
  events.publishState(stores::kUiStoreEvent, ui->snapshot());

  stores::LastSeenReporter::Ops lastSeenOps;
  lastSeenOps.read = [prefs = preferences](const std::string& key) { return prefs->get(key); };
  lastSeenOps.write = [prefs = preferences](const std::string& key, const std::string& value) {
    prefs->set(key, value);
  };
  // Without a connectivity source the device counts as online, so the reporter is not held back
  // for want of one.
  lastSeenOps.online = [connectivity = platform.connectivity] { return !connectivity || connectivity->online(); };
  lastSeenOps.touch = [client = backend]() -> asio::awaitable<void> { co_await client->rpc("touch_last_seen"); };
  lastSeen = std::make_shared<stores::LastSeenReporter>(ex, std::move(lastSeenOps), setup.clock);
  stores::exposeLastSeenReporter(router, ex, lastSeen);

  // Domain stores.
  auto userId = [this] { return sessionUserId(); };
  stores::ClientBackend clientBackend;
  clientBackend.rpc = [client = backend](const std::string& fn, const Json& args) -> asio::awaitable<Json> {
    co_return co_await client->rpc(fn, args);
  };
  // Asks the backend who the user is, unlike sessionUserId(), which reads the session already
  // held. An answer without a string "id" becomes no user instead of an error.
  clientBackend.getUserId = [client = backend]() -> asio::awaitable<std::optional<std::string>> {
    const Json user = co_await client->auth().getUser();
    if (!user.is_object() || !user.contains("id") || !user["id"].is_string()) co_return std::nullopt;
    co_return user["id"].get<std::string>();
  };
  // Two publishers because the rows travel apart from the small state: a load that finds the same
  // rows need not send their long text again.
  clients = std::make_shared<stores::ClientStore>(
      storeContext(setup.clock), clientBackend,
      [&events](Json s) { events.publishState("store://clientStore", std::move(s)); },
      [&events](std::string text) { events.publishStateText("store://clientRows", std::move(text)); });
  stores::exposeClientStore(router, ex, clients, userId, setup.clock);
  events.publishStateText("store://clientRows", clients->rowsText());
  events.publishState("store://clientStore", clients->snapshot());
  // The rollback is registered under each procedure's name, so that a dues call the sync port
  // gives up on can be undone locally.
  for (const char* fn : kDuesProcedures) syncPort->onCallGivenUp(fn, stores::rollbackDuesRpc);

  // This store hands over finished JSON text, hence publishStateText instead of publishState.
  finances = std::make_shared<stores::FinanceStore>(storeContext(setup.clock), [&events](std::string s) {
    events.publishStateText("store://financeStore", std::move(s));
  });
  stores::exposeFinanceStore(router, ex, finances, userId);
  events.publishStateText("store://financeStore", finances->stateText());

  stores::ClassBackend classBackend;
  // An answer without a string instance_id throws BadData, so the caller does not go on with a
  // booking whose class is unknown.
  classBackend.bookingInstanceId = [client = backend](std::string bookingId) -> asio::awaitable<std::string> {
    backend::Query query = client->from("gym_class_bookings");
    query.select("instance_id").eq("id", bookingId);
    const Json row = co_await query.single();
    if (!row.is_object() || !row.contains("instance_id") || !row["instance_id"].is_string())
      throw AppError(ErrorKind::BadData, "booking without instance");
    co_return row["instance_id"].get<std::string>();
  };
  classBackend.updateBookingStatus = [client = backend](std::string bookingId,
                                                        std::string status) -> asio::awaitable<Json> {
    // Asks for only the id of what was updated, not for whole rows.
    backend::Query query = client->from("gym_class_bookings");
    query.update(Json{{"status", status}}).eq("id", bookingId).select("id");
    co_return co_await query.execute();
  };
  // `gym` is still null at this point; the role function reads the member when called and gives an
  // empty string while there is no gym store or no role.
  classes = std::make_shared<stores::ClassStore>(
      storeContext(setup.clock), classBackend,
      [this]() -> std::string { return gym ? gym->role().value_or("") : std::string(); },
      [&events](const Json& s) { events.publishState("store://classStore", s); });
  stores::exposeClassStore(router, ex, classes);
  events.publishState("store://classStore", classes->snapshot());
  // Bookings and other devices' edits reach the week on screen with each cycle.
  unfollowClassCycles_ = syncPort->onCycleFinished([store = classes.get()] { store->refreshAfterCycle(); });

  // The gym store comes after the client, finance and class stores but before the auth store,
  // whose onProfile function takes a pointer to it.
  stores::GymStoreOptions gymOptions;
  gymOptions.executor = ex;
  gymOptions.client = [client = backend] { return client; };
  gymOptions.database = database;
  gymOptions.sync = syncPort.get();
  gymOptions.i18n = &i18n;
  gymOptions.publish = [&events](const Json& s) { events.publishState(stores::kGymStoreEvent, s); };
  gym = stores::GymStore::create(std::move(gymOptions));
  // Uses the loaded profile alone, without falling back to the session's user id as the routine
  // and staff stores do.
  stores::exposeGymStore(router, ex, gym, [this] { return signedInProfileId(); });
  events.publishState(stores::kGymStoreEvent, gym->snapshot());
  // The ledger's totals and both exports follow the active gym (currency, name).
  finances->setActiveGym([store = gym.get()] { return store->gym(); });
  stores::exposeMembersExport(
      router, ex, clients, [store = gym.get()] { return store->gym(); }, i18n, setup.clock);
  // The gym currency follows each finished cycle.
  unfollowCycles_ = syncPort->onCycleFinished([store = gym.get()] { store->refreshGymCurrency(); });

  stores::AuthStoreOptions authOptions;
  authOptions.executor = ex;
  authOptions.client = [client = backend] { return client; };
  authOptions.initializeDatabase = [local = localData.get()] { return local->bootstrap.initializeDatabase(); };
  // The user id is taken by value, so it stays valid while the coroutine is suspended.
  authOptions.ensureLocalDataOwner =
      [local = localData.get()](std::string userId, bool interactive) -> asio::awaitable<db::LocalOwnerOutcome> {
    co_return co_await local->owner.ensureLocalDataOwner(userId, interactive);
  };
  authOptions.wipeLocalData = [local = localData.get()] { local->owner.wipeLocalData(); };
  authOptions.sync = syncPort.get();
  authOptions.i18n = &i18n;
  // The registry is still empty here. It is filled further down, before the loop can run the
  // session restore that may use it.
  authOptions.registry = &domainStores;
  authOptions.publish = [&events](const Json& s) { events.publishState(stores::kAuthStoreEvent, s); };
  // A notice is a passing event, so it is emitted once and not published as a state.
  authOptions.notice = [&events](const Json& notice) { events.emit(stores::kOAuthNoticeEvent, notice); };
  // A change of profile drives the choice of gym: the auth store reports the profile and the gym
  // store follows it.
  authOptions.onProfile = [store = gym.get()](const std::optional<db::Profile>& profile) {
    store->followProfile(profile);
  };
  authOptions.browser.redirectUrl = stores::oauthRedirectUrl();
  authOptions.browser.openUrl = [&platform](const std::string& url) { platform.opener->open(url); };
  // Turns the hub's deep-link event into a list of strings: elements that are no strings are
  // skipped, and a payload that is no array gives an empty list. The returned function ends the
  // listening, so whoever called this has to keep it.
  authOptions.browser.listenDeepLinks = [&events](std::function<void(const std::vector<std::string>&)> fn) {
    long long id = events.tap("deep-link://new-url", [fn](const Json& payload) {
      std::vector<std::string> urls;
      if (payload.is_array())
        for (const auto& u : payload)
          if (u.is_string()) urls.push_back(u.get<std::string>());
      fn(urls);
    });
    return std::function<void()>([&events, id] { events.untap(id); });
  };
  auth = stores::AuthStore::create(std::move(authOptions));
  stores::exposeAuthStore(router, ex, auth);
  events.publishState(stores::kAuthStoreEvent, auth->snapshot());

  // Routines: the author of new rows is the signed-in profile, the role that of the active membership.
  routines = std::make_shared<stores::RoutineStore>(
      storeContext(setup.clock),
      [this] {
        // Worked out at each call. The session's user id stands in while no profile is loaded;
        // without a gym store there is no gym id and ownerOrAdmin is false.
        stores::RoutineActor actor;
        actor.profileId = signedInProfileId();
        if (!actor.profileId) actor.profileId = sessionUserId();
        if (gym) actor.gymId = gym->activeGymId();
        actor.ownerOrAdmin = gym && gym->isOwnerOrAdmin();
        return actor;
      },
      [&events](const Json& s) { events.publishState("store://routineStore", s); });
  stores::exposeRoutineStore(router, ex, routines);
  events.publishState("store://routineStore", routines->snapshot());

  // Staff and e-mail invitations.
  staff = std::make_shared<stores::StaffStore>(
      storeContext(setup.clock),
      [this] {
        // The same fallback as for routines: the profile's id first, else the session's user id.
        auto id = signedInProfileId();
        return id ? id : sessionUserId();
      },
      [&events](const Json& s) { events.publishState("store://staffStore", s); });
  stores::exposeStaffStore(router, ex, staff);
  events.publishState("store://staffStore", staff->snapshot());

  stores::InviteBackend inviteBackend;
  // Open means not accepted yet. Expired invitations are not filtered out here; expires_at is
  // among the columns so that the receiver can tell them apart.
  inviteBackend.listOpen = [client = backend](std::string gymId) -> asio::awaitable<Json> {
    co_return co_await client->from("gym_invites")
        .select("id, gym_id, email, role, token, expires_at, created_at")
        .eq("gym_id", gymId)
        .isNull("accepted_at")
        .order("created_at", false)
        .execute();
  };
  inviteBackend.rpc = [client = backend](std::string fn, Json args) -> asio::awaitable<Json> {
    co_return co_await client->rpc(std::move(fn), std::move(args));
  };
  inviteBackend.invokeFunction = [client = backend](std::string name, Json body) -> asio::awaitable<Json> {
    co_return co_await client->invokeFunction(std::move(name), std::move(body));
  };
  // Takes no StoreContext, so it gets neither the local database nor the sync port: its data
  // passes through the backend functions above.
  invites = std::make_shared<stores::InviteStore>(i18n, setup.clock, std::move(inviteBackend),
                                                  [&events](const Json& s) {
                                                    events.publishState("store://inviteStore", s);
                                                  });
  stores::exposeInviteStore(router, ex, invites);
  events.publishState("store://inviteStore", invites->snapshot());
  // Clinical services: the seven backend-decided calls roll back by name.
  clinic = std::make_shared<stores::ServicesStore>(storeContext(setup.clock), [&events](const Json& s) {
    events.publishState("store://servicesStore", s);
  });
  // Registered before the commands are exposed, so a call made through them already has its
  // rollback in place.
  stores::registerServiceCalls(*syncPort, clinic);
  stores::exposeServicesStore(router, ex, clinic);
  events.publishState("store://servicesStore", clinic->snapshot());

  // The dashboard reads the stores above; the checklist's dismissal is a device preference.
  stores::DashboardSources dashboardSources{*clients, *staff, *classes, *finances, {}, {}, {}, {}, {}};
  // These sources are functions and not values, so the dashboard sees a switch of gym, role or
  // profile at its next read.
  dashboardSources.activeGym = [store = gym.get()] { return store->gym(); };
  dashboardSources.activeRole = [store = gym.get()] { return store->role(); };
  dashboardSources.profile = [this] { return auth ? auth->profile() : std::nullopt; };
  dashboardSources.readPreference = [prefs = preferences](const std::string& key) { return prefs->get(key); };
  dashboardSources.writePreference = [prefs = preferences](const std::string& key, const std::string& value) {
    prefs->set(key, value);
  };
  // Built after the client, staff, class and finance stores, which it is given by dereferencing
  // their pointers; they have to exist by now.
  dashboard = std::make_shared<stores::DashboardStore>(storeContext(setup.clock), std::move(dashboardSources),
                                                       [&events](const Json& s) {
                                                         events.publishState(stores::kDashboardStoreEvent, s);
                                                       });
  stores::exposeDashboardStore(router, ex, dashboard);
  events.publishState(stores::kDashboardStoreEvent, dashboard->snapshot());
  // The returned function is kept because stop() calls it to end the subscription, as for the
  // class and gym stores.
  unfollowDashboardCycles_ = syncPort->onCycleFinished([store = dashboard.get()] { store->refreshAfterCycle(); });
  // The notification inbox. System notifications go to the desktop's service;
  // with only the plain (logging) one, as in browser mode, the page raises them.
  stores::InboxStoreOptions inboxOptions{std::make_shared<db::NotificationInbox>(database), i18n, setup.clock, {}, {}};
  auto systemNotifications = std::make_shared<stores::SystemNotifications>(*platform.notifier);
  // Decided once, from the type of the notifier: only the logging one leaves it to the page to
  // raise notifications.
  const bool pageRaises = dynamic_cast<platform::LogNotifier*>(platform.notifier.get()) != nullptr;
  inboxOptions.showSystemNotification = [systemNotifications, pageRaises, &events](const std::string& title,
                                                                                   const std::string& body) {
    // show() is called in both cases; with the logging notifier the event is what reaches the
    // page.
    if (pageRaises) events.emit(stores::kInboxSystemNotificationEvent, Json{{"title", title}, {"body", body}});
    systemNotifications->show(title, body);
  };
  inboxOptions.publish = [&events](const Json& s) { events.publishState(stores::kInboxStoreEvent, s); };
  inbox = std::make_shared<stores::InboxStore>(std::move(inboxOptions));
  // Without a loaded profile the inbox gets no user at all; the session's id is not used in its
  // place.
  stores::exposeInboxStore(router, ex, inbox, [this] { return signedInProfileId(); });
  events.publishState(stores::kInboxStoreEvent, inbox->snapshot());
  domainStores.add(stores::kInboxStore, [store = inbox.get()] { store->reset(); });
  // Wiping works on the stored rows through a short-lived NotificationInbox, while the reset above
  // concerns the store's state in memory.
  domainStores.setInboxWipe([local = localData.get()] {
    db::NotificationInbox([local]() -> db::Database& { return local->getDatabase(); }).wipe();
  });

  // Sign-out and a wiped device put every domain store back to its start.
  domainStores.add("gymStore", [store = gym.get()] { store->reset(); });
  // The registry holds raw pointers to stores this object owns. The UI, sync and auth stores are
  // not added to it, so a reset through the registry leaves device preferences such as the theme
  // alone. A new domain store needs a line here, or data of the previous user would stay in memory
  // after sign-out.
  domainStores.add("clientStore", [store = clients.get()] { store->reset(); });
  domainStores.add("financeStore", [store = finances.get()] { store->reset(); });
  domainStores.add("routineStore", [store = routines.get()] { store->reset(); });
  domainStores.add("classStore", [store = classes.get()] { store->reset(); });
  domainStores.add("staffStore", [store = staff.get()] { store->reset(); });
  domainStores.add("inviteStore", [store = invites.get()] { store->reset(); });
  domainStores.add("servicesStore", [store = clinic.get()] { store->reset(); });
  domainStores.add("dashboardStore", [store = dashboard.get()] { store->reset(); });

  // A change of language reaches the page without a reload: each store whose
  // state carries texts it made (labels, dates, money, the inbox's rendered
  // payloads) publishes them again in the new language. The sync store
  // follows the language on its own.
  const std::vector<std::function<void()>> relabel = {
      [store = clients.get()] { store->relabel(); },   [store = finances.get()] { store->relabel(); },
      [store = classes.get()] { store->relabel(); },   [store = routines.get()] { store->relabel(); },
      [store = staff.get()] { store->relabel(); },     [store = invites.get()] { store->relabel(); },
      [store = clinic.get()] { store->relabel(); },    [store = gym.get()] { store->relabel(); },
      [store = dashboard.get()] { store->refresh(); }, [store = inbox.get()] { store->publish(); }};
  // Runs in the order of the list, so the dashboard refreshes after the client, finance, class,
  // staff and gym stores it reads have their new texts. The list is copied into the listener
  // because the local one ends with the constructor.
  relabelListener_ = i18n.onLanguageChanged([relabel](const std::string&) {
    for (const auto& fn : relabel) fn();
  });

  // ---- Notifications (one place): the watcher follows the eligible user of the
  // session and the active gym, and hands what it receives to the inbox.
  notifications = std::make_shared<stores::NotificationWatcher>(ex, backend, *inbox, setup.clock);
  // Kept for unfollowNotificationUser(), which needs the hub to remove the taps and has no access
  // to the setup.
  events_ = &events;
  // The event's payload is ignored and the stores are read directly, because the user to watch
  // depends on both the session and the membership while one event carries only one of them.
  auto followNotificationUser = [this](const Json&) {
    if (!notifications || !auth || !gym) return;
    notifications->watch(stores::notificationUserId(auth->isAuthenticated(), auth->profile(), gym->membership()));
  };
  // Either store can change who is eligible, so both are tapped. The ids are collected for removal
  // in one go.
  notificationTaps_.push_back(events.tap(stores::kAuthStoreEvent, followNotificationUser));
  notificationTaps_.push_back(events.tap(stores::kGymStoreEvent, followNotificationUser));
  // ---- end of notifications

  // The stored session is restored once the loop runs.
  asio::co_spawn(ex, auth->initialize(), [](std::exception_ptr error) {
    // A failed restore is only logged; start-up goes on with the stores in the state they were
    // published in.
    if (error) spdlog::warn("[auth] start-up session restore: {}", describe(error));
  });
}

// The listeners hold raw pointers to the stores, so they are removed before the members are
// destroyed. An id of zero means none was registered.
Services::~Services() {
  if (languageListener_) i18n.removeListener(languageListener_);
  if (relabelListener_) i18n.removeListener(relabelListener_);
  unfollowNotificationUser();
}

// Called from both stop() and the destructor. Clearing the list makes the second call do nothing,
// and it works when no hub was ever set.
void Services::unfollowNotificationUser() {
  if (events_)
    for (long long id : notificationTaps_) events_->untap(id);
  notificationTaps_.clear();
}

// Core::stop() posts this to the loop, so it does not overlap with a command or a sync callback.
// Subscriptions end first, so that a cycle finishing during shutdown no longer refreshes a store;
// the objects they listened to stop afterwards. The null checks and resets allow a second call.
void Services::stop() {
  if (unfollowCycles_) {
    unfollowCycles_();
    unfollowCycles_ = nullptr;
  }
  if (unfollowClassCycles_) {
    unfollowClassCycles_();
    unfollowClassCycles_ = nullptr;
  }
  if (unfollowDashboardCycles_) {
    unfollowDashboardCycles_();
    unfollowDashboardCycles_ = nullptr;
  }
  // No state change after this point starts a watch again.
  unfollowNotificationUser();
  if (notifications) notifications->stop();
  // The status store goes before the service it reports on, and the backend client they both
  // depend on is quietened last.
  if (syncStatus) syncStatus->stop();
  if (sync) sync->stop();
  if (backend) {
    // Ends the token refresh and the realtime channels, which could otherwise keep work pending on
    // the loop and use up the grace period.
    backend->auth().stopAutoRefresh();
    backend->realtime().removeAllChannels();
  }
}

// Call it only once localData and syncPort exist. The database is looked up at each use, and the
// clock has to outlive the stores built from this context.
stores::StoreContext Services::storeContext(const rules::Clock& clock) {
  return stores::StoreContext{[local = localData.get()]() -> db::Database& { return local->getDatabase(); }, *syncPort,
                              i18n, clock};
}

// Gives no id before the auth store exists, while no profile is loaded, or when the profile has
// none. The first case matters because lambdas calling this are handed out during construction.
std::optional<std::string> Services::signedInProfileId() const {
  if (!auth) return std::nullopt;
  const auto& profile = auth->profile();
  if (!profile || !profile->id) return std::nullopt;
  return profile->id;
}

// Reads the session held by the client without a request, so it can give an id before a profile is
// loaded. An empty id is turned into none, so callers need only one check.
std::optional<std::string> Services::sessionUserId() const {
  const auto& session = backend->auth().currentSession();
  if (!session) return std::nullopt;
  std::string id = session->userId();
  return id.empty() ? std::nullopt : std::optional(std::move(id));
}

}  // namespace gym::app
