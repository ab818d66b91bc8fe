#pragma once
// The desktop plug-ins' commands (app, window theme, opener, shell,
// notifications, save panel, text-file write, process, resources), served
// through the platform interfaces. Grants are installed separately.
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "bridge/events.hpp"
#include "bridge/grants.hpp"
#include "bridge/resources.hpp"
#include "bridge/router.hpp"
#include "platform/platform.hpp"

namespace gym::platform {

struct PluginContext {
  boost::asio::any_io_executor executor;  // the core loop
  Platform* platform = nullptr;
  bridge::ResourceTable* resources = nullptr;
  std::shared_ptr<bridge::SavePanelPaths> savedPaths;
};

void registerDesktopPlugins(bridge::Router& router, const PluginContext& ctx);

}  // namespace gym::platform
