#pragma once
// The application core: one event loop on one thread (the core thread), the
// command router with its grants, and the event hub. The host (window or
// browser mode) posts every invocation here and receives replies and events
// through the hooks it installs.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/events.hpp"
#include "bridge/grants.hpp"
#include "bridge/resources.hpp"
#include "bridge/router.hpp"
#include "platform/platform.hpp"

// Modules reach the loop through io(); they all need the full type.
#include <boost/asio/io_context.hpp>

namespace gym::app {

class Services;

struct CoreOptions {
  std::filesystem::path configDir;  // per-user configuration directory
  std::string backendUrl;           // build setting unless overridden
  std::string backendAnonKey;
  // Desktop services; null members (or a null pointer) get the plain
  // implementations that work without a window.
  std::shared_ptr<platform::Platform> platform;
};

// The scheme of the application's deep links: "<identifier>://".
bool isDeepLink(const std::string& url);

// Default configuration directory: $XDG_CONFIG_HOME/<identifier>/ (or ~/.config/...).
std::filesystem::path defaultConfigDir();

class Core {
 public:
  explicit Core(CoreOptions options);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Starts the core thread. The services are built (and their commands
  // registered) before it runs.
  void start();
  // Stops the services on the loop, lets the work in flight end (within a
  // grace period) and joins the thread.
  void stop();

  const CoreOptions& options() const;
  boost::asio::io_context& io();
  bridge::Router& router();
  bridge::EventHub& events();
  platform::Platform& platform();
  bridge::ResourceTable& resources();
  bridge::SavePanelPaths& savedPaths();
  // The composition root (tests reach the stores through it).
  Services& services();

  // Hands URLs the system opened the application with to the page as the event
  // "deep-link://new-url" (URLs of another scheme are dropped). Any thread.
  void openUrls(std::vector<std::string> urls);

  // Runs `hook` on the core thread when stop() begins, before the services
  // stop (the hosts close what they serve on the loop). Before start().
  void onStop(std::function<void()> hook);

  // Runs `fn` on the core thread.
  void post(std::function<void()> fn);
  // Posts an invocation; `reply` is called on the core thread.
  void invoke(std::string id, bridge::Json args, bridge::Caller caller, bridge::Reply reply);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gym::app
