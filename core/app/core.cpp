#include "app/core.hpp"

#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "app/modules.hpp"
#include "platform/plugins.hpp"
#include "gym/build_settings.hpp"

namespace gym::app {

namespace asio = boost::asio;

std::filesystem::path defaultConfigDir() {
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    base = std::filesystem::temp_directory_path();
  }
  return base / settings::kIdentifier;
}

struct Core::Impl {
  CoreOptions options;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  bridge::Router router;
  bridge::EventHub events;
  std::shared_ptr<platform::Platform> platform;
  bridge::ResourceTable resources;
  std::shared_ptr<bridge::SavePanelPaths> savedPaths = std::make_shared<bridge::SavePanelPaths>();
  std::thread thread;
};

Core::Core(CoreOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.configDir.empty()) impl_->options.configDir = defaultConfigDir();
  if (impl_->options.backendUrl.empty()) impl_->options.backendUrl = settings::kBackendUrl;
  if (impl_->options.backendAnonKey.empty()) impl_->options.backendAnonKey = settings::kBackendAnonKey;
  impl_->platform = impl_->options.platform ? impl_->options.platform : std::make_shared<platform::Platform>();
  impl_->platform->fillDefaults(impl_->options.configDir);
  impl_->events.setPost([this](std::function<void()> fn) { post(std::move(fn)); });
  // Plug-ins first (deep links, opener, notifications, dialogs, file system,
  // shell, updater, process, SQL), then the core modules, then the grants.
  bridge::addEventCommands(impl_->router, impl_->events);
  platform::registerDesktopPlugins(
      impl_->router, platform::PluginContext{impl_->io.get_executor(), impl_->platform.get(), &impl_->resources,
                                             impl_->savedPaths});
  registerModules(*this);
  bridge::installGrants(impl_->router, impl_->savedPaths);
}

Core::~Core() { stop(); }

void Core::start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] {
    try {
      impl_->io.run();
    } catch (const std::exception& e) {
      spdlog::critical("[core] event loop ended by an error: {}", e.what());
    }
  });
}

void Core::stop() {
  if (!impl_) return;
  impl_->guard.reset();
  impl_->io.stop();
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) impl_->thread.join();
}

const CoreOptions& Core::options() const { return impl_->options; }
asio::io_context& Core::io() { return impl_->io; }
bridge::Router& Core::router() { return impl_->router; }
bridge::EventHub& Core::events() { return impl_->events; }

platform::Platform& Core::platform() { return *impl_->platform; }
bridge::ResourceTable& Core::resources() { return impl_->resources; }
bridge::SavePanelPaths& Core::savedPaths() { return *impl_->savedPaths; }

bool isDeepLink(const std::string& url) {
  const std::string prefix = std::string(settings::kIdentifier) + "://";
  return url.size() > prefix.size() && url.compare(0, prefix.size(), prefix) == 0;
}

void Core::openUrls(std::vector<std::string> urls) {
  std::vector<std::string> accepted;
  for (auto& u : urls) {
    if (isDeepLink(u))
      accepted.push_back(std::move(u));
    else
      spdlog::warn("[deep-link] ignoring a URL of another scheme");
  }
  if (accepted.empty()) return;
  post([this, accepted = std::move(accepted)] { impl_->events.emit("deep-link://new-url", accepted); });
}

void Core::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

void Core::invoke(std::string id, bridge::Json args, bridge::Caller caller, bridge::Reply reply) {
  post([this, id = std::move(id), args = std::move(args), caller = std::move(caller), reply = std::move(reply)] {
    impl_->router.invoke(id, args, caller, reply);
  });
}

}  // namespace gym::app
