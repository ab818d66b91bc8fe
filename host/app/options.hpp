#pragma once
// Command line of gym-desktop.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gym::host {

struct Options {
  std::optional<std::filesystem::path> configDir;  // --config-dir DIR
  std::optional<std::string> serve;                // --serve 127.0.0.1:PORT (browser mode)
  std::string backendUrl;                          // --backend-url URL
  std::string anonKey;                             // --anon-key KEY
  std::optional<std::filesystem::path> smokeTest;  // --smoke-test FILE.png (window self-check)
  bool smokeDeepLink = false;                      // --smoke-deep-link: the self-check also waits for a link
  std::vector<std::string> urls;                   // deep links handed over by the system
  // --apply-update ARCHIVE SIGNATURE: install a downloaded update as the
  // administrator (started through the authorisation prompt), then exit.
  std::optional<std::pair<std::filesystem::path, std::filesystem::path>> applyUpdate;
  bool help = false;
};

// Throws std::invalid_argument with a one-line message on a bad command line.
Options parseOptions(int argc, char** argv);

// The command line a restart runs again: the same options, no links.
std::vector<std::string> restartArguments(const Options& options);

// "127.0.0.1:PORT" → port; throws unless the host is a loopback address.
struct ServeAddress {
  std::string host;
  unsigned short port = 0;
};
ServeAddress parseServeAddress(const std::string& text);

extern const char* const kUsage;

}  // namespace gym::host
