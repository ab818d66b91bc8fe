#pragma once
// The page's side of the sync engine: the "plugin:syncStore|..." commands over
// the sync service and its status store (which publishes "store://syncStore").
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace gym::bridge {
class Router;
}

namespace gym::sync {

class SyncService;
class SyncStore;

void exposeSyncStore(bridge::Router& router, boost::asio::any_io_executor executor,
                     std::shared_ptr<SyncService> service, std::shared_ptr<SyncStore> store);

}  // namespace gym::sync
