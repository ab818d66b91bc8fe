// gym-desktop: the desktop window (GTK + WebKitGTK), or with --serve the same
// core and bridge served to a browser on loopback.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "app/context.hpp"
#include "app/core.hpp"
#include "app/instance.hpp"
#include "app/options.hpp"
#include "gtk/window.hpp"
#include "gym/build_settings.hpp"
#include "serve/server.hpp"
#include "updater/updater.hpp"
#include "util/log.hpp"

using namespace gym;

namespace {

int runBrowserMode(app::Core& core, const host::Context& ctx, const host::Options& options,
                   const host::InstanceLock& lock) {
  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto address = host::parseServeAddress(*options.serve);
  std::unique_ptr<host::BrowserServer> server;
  std::unique_ptr<host::InstanceServer> instance;
  try {
    server = std::make_unique<host::BrowserServer>(core, *ctx.assets, address.port);
    instance = std::make_unique<host::InstanceServer>(core.io(), lock, [&core](std::vector<std::string> urls) {
      if (!urls.empty()) core.openUrls(std::move(urls));
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gym-desktop: cannot serve on %s: %s\n", options.serve->c_str(), e.what());
    return 1;
  }
  core.onStop([&server, &instance] {
    server->close();
    instance->close();
  });
  core.start();
  if (!options.urls.empty()) core.openUrls(options.urls);
  std::printf("serving %s\n", server->url().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  spdlog::info("[host] stopping (signal {})", sig);
  core.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Logs go to standard error: standard output carries only what callers parse
  // (the browser-mode address).
  spdlog::set_default_logger(spdlog::stderr_color_mt("gym"));
  gym::useEscapedLogPattern("[%Y-%m-%d %H:%M:%S.%e] [%l] %v");
  host::Options options;
  try {
    options = host::parseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gym-desktop: %s (see --help)\n", e.what());
    return 2;
  }
  if (options.help) {
    std::fputs(host::kUsage, stdout);
    return 0;
  }
  spdlog::set_level(spdlog::level::info);
  if (const char* level = std::getenv("GYM_LOG_LEVEL")) spdlog::set_level(spdlog::level::from_str(level));
  // Read before anything else: an installed update moves this program's file.
  const auto executable = platform::currentExecutable();

  if (options.applyUpdate) {
    try {
      updater::applyUpdateAsAdministrator(options.applyUpdate->first, options.applyUpdate->second, executable,
                                          settings::kUpdatePublicKey, settings::kVersion,
                                          updater::UpdaterOptions{}.maxDownloadBytes);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "gym-desktop: the update was not installed: %s\n", e.what());
      return 1;
    }
  }

  // The application context, on its own thread; exits 101 when it cannot be built.
  host::Context ctx = host::buildContextOrExit(host::viewAssets());

  auto configDir = options.configDir.value_or(app::defaultConfigDir());
  // One instance per configuration directory, decided before anything opens
  // the folder: the launch that takes its lock runs and keeps the lock until
  // it exits; any other hands its links to that one.
  std::optional<host::InstanceLock> instanceLock;
  try {
    instanceLock = host::claimInstance(configDir, options.urls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gym-desktop: %s\n", e.what());
    return 1;
  }
  if (!instanceLock) {
    if (options.urls.empty()) std::fprintf(stderr, "gym-desktop: already running; brought it to the front\n");
    return 0;
  }

  app::CoreOptions coreOptions;
  coreOptions.configDir = configDir;
  coreOptions.backendUrl = options.backendUrl;
  coreOptions.backendAnonKey = options.anonKey;

  if (options.serve) {
    auto platform = std::make_shared<platform::Platform>();
    platform->process =
        std::make_shared<platform::ExecProcessControl>(executable, host::restartArguments(options), [configDir] {
          std::error_code ec;
          std::filesystem::remove(host::instanceSocketPath(configDir), ec);
        });
    coreOptions.platform = std::move(platform);
    app::Core core(std::move(coreOptions));
    return runBrowserMode(core, ctx, options, *instanceLock);
  }
  return host::runWindow(ctx, std::move(coreOptions), options, *instanceLock);
}
