#pragma once
// The composition root of the core: every long-lived service, built in
// dependency order from top to bottom, each handed the references it needs.
// The members are declared in the same order, so they are destroyed in the
// reverse one. Adding a domain store is one member and one line in the
// constructor.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/events.hpp"
#include "bridge/resources.hpp"
#include "bridge/router.hpp"
#include "i18n/i18n.hpp"
#include "platform/platform.hpp"
#include "rules/clock.hpp"
#include "stores/domain_stores.hpp"
#include "stores/store_context.hpp"
#include "stores/sync_port.hpp"

namespace gym::backend {
class BackendClient;
namespace reporting {
class ErrorReporter;
}
}  // namespace gym::backend
namespace gym::db {
struct LocalData;
}
namespace gym::sync {
class SyncService;
class SyncStore;
}  // namespace gym::sync
namespace gym::stores {
class UiStore;
class LastSeenReporter;
class ClientStore;
class FinanceStore;
class ClassStore;
class GymStore;
class AuthStore;
class RoutineStore;
class StaffStore;
class InviteStore;
class ServicesStore;
class DashboardStore;
class NotificationWatcher;
class InboxStore;
}  // namespace gym::stores
namespace gym::updater {
class Updater;
}

namespace gym::app {

struct ServicesSetup {
  boost::asio::io_context& io;
  bridge::Router& router;
  bridge::EventHub& events;
  platform::Platform& platform;
  std::filesystem::path configDir;
  std::string backendUrl;
  std::string backendAnonKey;
  std::string errorReportingDsn;  // empty: reporting off
  const rules::Clock& clock = rules::systemClock();
  // Objects kept for the page (the offered update); null: no updater commands.
  bridge::ResourceTable* resources = nullptr;
};

class Services {
 public:
  explicit Services(const ServicesSetup& setup);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // On the core thread, before the loop ends: stops the timers, channels and
  // cycles so that no work is left waiting on the loop.
  void stop();

  i18n::I18n i18n;
  std::shared_ptr<platform::PreferenceFile> preferences;
  std::shared_ptr<backend::BackendClient> backend;
  std::shared_ptr<backend::reporting::ErrorReporter> reporter;
  std::unique_ptr<db::LocalData> localData;
  std::shared_ptr<sync::SyncService> sync;
  std::shared_ptr<sync::SyncStore> syncStatus;
  std::unique_ptr<stores::SyncPort> syncPort;
  stores::DomainStoreRegistry domainStores;
  std::shared_ptr<stores::UiStore> ui;
  std::shared_ptr<stores::LastSeenReporter> lastSeen;
  std::shared_ptr<stores::ClientStore> clients;
  std::shared_ptr<stores::FinanceStore> finances;
  std::shared_ptr<stores::ClassStore> classes;
  std::shared_ptr<stores::GymStore> gym;
  std::shared_ptr<stores::AuthStore> auth;
  std::shared_ptr<stores::RoutineStore> routines;
  std::shared_ptr<updater::Updater> updates;
  std::shared_ptr<stores::StaffStore> staff;
  std::shared_ptr<stores::InviteStore> invites;
  std::shared_ptr<stores::ServicesStore> clinic;
  std::shared_ptr<stores::DashboardStore> dashboard;
  // Notifications: the watcher of the eligible user's channel (it fills `inbox`).
  std::shared_ptr<stores::NotificationWatcher> notifications;
  std::shared_ptr<stores::InboxStore> inbox;

 private:
  stores::StoreContext storeContext(const rules::Clock& clock);
  // The signed-in user's profile id as the auth store holds it (none before it loaded).
  std::optional<std::string> signedInProfileId() const;
  // The signed-in user as the session knows it (none when signed out).
  std::optional<std::string> sessionUserId() const;
  void unfollowNotificationUser();

  int languageListener_ = 0;
  int relabelListener_ = 0;  // the stores' texts follow the language
  std::function<void()> unfollowCycles_;
  std::function<void()> unfollowClassCycles_;
  std::function<void()> unfollowDashboardCycles_;
  std::vector<long long> notificationTaps_;
  bridge::EventHub* events_ = nullptr;
};

// The sync port over the sync service and its status store.
std::unique_ptr<stores::SyncPort> makeServiceSyncPort(sync::SyncService& service, sync::SyncStore& status);

}  // namespace gym::app
