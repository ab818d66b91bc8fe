#pragma once
// Start-up of the sync module: the process's syncService and syncStore, the
// "plugin:syncStore|..." commands and the "store://syncStore" state (which
// carries the connectivity the core sees as `online`).
#include <memory>

namespace boost::asio {
class io_context;
}
namespace gym::bridge {
class Router;
class EventHub;
}  // namespace gym::bridge
namespace gym::platform {
class Connectivity;
}

namespace gym::sync {

class SyncService;
class SyncStore;

void registerModule(bridge::Router& router, bridge::EventHub& events, boost::asio::io_context& io,
                    std::shared_ptr<platform::Connectivity> connectivity);

// The process's instances (null before registration). Stores queue calls,
// mark rows and ask for cycles through the service; the session store calls
// stopAndDrain before its wipe and syncStore().resetForSignOut after it.
std::shared_ptr<SyncService> syncService();
std::shared_ptr<SyncStore> syncStore();

}  // namespace gym::sync
