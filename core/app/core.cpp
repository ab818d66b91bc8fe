/*
 * Owns the event loop and its thread, and ties the router, the event hub, the platform and the
 * services to them. The constructor builds and registers everything while no thread runs yet;
 * start() then runs the loop, and work posted earlier waits in its queue until that moment. Other
 * threads reach the router and the hub through post(), so commands and events run one after
 * another on the core thread. stop() takes this down in order and the destructor calls it too.
 */
#include "app/core.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/spdlog.h>

#include "app/services.hpp"
#include "gym/build_settings.hpp"
#include "platform/plugins.hpp"

namespace gym::app {

namespace asio = boost::asio;

// An empty variable counts as unset. With XDG_CONFIG_HOME empty and HOME=/home/u the result is
// /home/u/.config/<identifier>; with neither set it lies under the temporary directory.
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

namespace {
// How long stop() lets the work in flight finish.
constexpr std::chrono::milliseconds kStopGrace{1000};
}  // namespace

// Members are destroyed in reverse order of declaration, so moving one changes what still exists
// when the next goes.
struct Core::Impl {
  CoreOptions options;
  asio::io_context io{1};
  // Keeps run() from returning while the loop has nothing to do; stop() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  bridge::Router router;
  bridge::EventHub events;
  std::shared_ptr<platform::Platform> platform;
  bridge::ResourceTable resources;
  // Shared by the desktop plug-ins and the grants, which have to see the same set of paths.
  std::shared_ptr<bridge::SavePanelPaths> savedPaths = std::make_shared<bridge::SavePanelPaths>();
  // Declared after the loop, the router and the hub: destroyed before them.
  std::unique_ptr<Services> services;
  std::vector<std::function<void()>> stopHooks;
  std::thread thread;
  std::future<void> loopDone;
};

Core::Core(CoreOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.configDir.empty()) impl_->options.configDir = defaultConfigDir();
  if (impl_->options.backendUrl.empty()) impl_->options.backendUrl = settings::kBackendUrl;
  if (impl_->options.backendAnonKey.empty()) impl_->options.backendAnonKey = settings::kBackendAnonKey;
  impl_->platform = impl_->options.platform ? impl_->options.platform : std::make_shared<platform::Platform>();
  // Needs the final configDir, so it comes after the fallbacks above. The services dereference
  // members such as the secret store, so it also comes before them.
  impl_->platform->fillDefaults(impl_->options.configDir);
  // Set before the services are built, because they publish their first states from their
  // constructor.
  impl_->events.setPost([this](std::function<void()> fn) { post(std::move(fn)); });
  // Plug-ins first (deep links, opener, notifications, dialogs, file system,
  // shell, updater, process, SQL), then the core modules, then the grants.
  bridge::addEventCommands(impl_->router, impl_->events);
  platform::registerDesktopPlugins(impl_->router,
                                   platform::PluginContext{impl_->io.get_executor(), impl_->platform.get(),
                                                           &impl_->resources, impl_->savedPaths});
  ServicesSetup setup{impl_->io,
                      impl_->router,
                      impl_->events,
                      *impl_->platform,
                      impl_->options.configDir,
                      impl_->options.backendUrl,
                      impl_->options.backendAnonKey,
                      settings::kErrorReportingDsn};
  setup.resources = &impl_->resources;
  impl_->services = std::make_unique<Services>(setup);
  bridge::installGrants(impl_->router, impl_->savedPaths);
}

Core::~Core() {
  stop();
  // The services go while the loop still exists: their timers and sockets
  // deregister from it.
  if (impl_) impl_->services.reset();
}

// A second call while the thread exists does nothing. A core runs once: after stop() the
// io_context stays stopped, so run() would return at once.
void Core::start() {
  if (impl_->thread.joinable()) return;
  std::promise<void> done;
  impl_->loopDone = done.get_future();
  impl_->thread = std::thread([this, done = std::move(done)]() mutable {
    // An exception that escapes a handler leaves run() and ends the loop. It is caught here
    // because leaving the thread function with it would terminate the process.
    try {
      impl_->io.run();
    } catch (const std::exception& e) {
      spdlog::critical("[core] event loop ended by an error: {}", e.what());
    }
    // Lets stop() wait with a time limit, which join() does not offer.
    done.set_value();
  });
}

// A repeated call finds the thread already joined and takes the short branch. So does a call from
// the core thread, which cannot join itself.
void Core::stop() {
  if (!impl_) return;
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    // The services stop their timers, channels and cycles on the loop; the
    // loop then ends once the work in flight has finished, or is stopped when
    // that takes too long.
    asio::post(impl_->io, [this] {
      // Hooks run in the order they were added; one that throws a std::exception is logged and the
      // rest still run.
      for (auto& hook : impl_->stopHooks) {
        try {
          hook();
        } catch (const std::exception& e) {
          spdlog::warn("[core] a stop hook failed: {}", e.what());
        }
      }
      if (impl_->services) impl_->services->stop();
    });
    // Released only after the stop work is posted; otherwise an idle loop could end before running
    // it.
    impl_->guard.reset();
    if (impl_->loopDone.valid() && impl_->loopDone.wait_for(kStopGrace) != std::future_status::ready)
      spdlog::warn("[core] work still running after {} ms; stopping the loop", kStopGrace.count());
    // Drops what is still queued after the grace period, so that join() waits at most for the
    // handler now running.
    impl_->io.stop();
    impl_->thread.join();
  } else {
    impl_->guard.reset();
    impl_->io.stop();
  }
}

Services& Core::services() { return *impl_->services; }

void Core::onStop(std::function<void()> hook) { impl_->stopHooks.push_back(std::move(hook)); }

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

// The accepted URLs travel together in one event; when none is accepted no event is sent.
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

// asio::post does not run fn inside this call, even on the core thread, so the caller finishes its
// own step first.
void Core::post(std::function<void()> fn) { asio::post(impl_->io, std::move(fn)); }

// The arguments move into the posted handler, so they live until the router has run, whatever the
// calling thread does meanwhile.
void Core::invoke(std::string id, bridge::Json args, bridge::Caller caller, bridge::Reply reply) {
  post([this, id = std::move(id), args = std::move(args), caller = std::move(caller), reply = std::move(reply)] {
    impl_->router.invoke(id, args, caller, reply);
  });
}

}  // namespace gym::app
