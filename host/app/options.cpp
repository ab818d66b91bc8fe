/*
 * Turns the command line into an Options value and back into arguments for a restart. parseOptions
 * walks argv once, left to right, and throws std::invalid_argument at the first bad argument. It
 * calls parseServeAddress merely to reject a bad address early: the text is what Options keeps,
 * not the parsed result.
 */
#include "app/options.hpp"

#include <charconv>
#include <stdexcept>

namespace gym::host {

const char* const kUsage =
    "usage: gym-desktop [--config-dir DIR] [--serve 127.0.0.1:PORT] [--backend-url URL --anon-key KEY] [URL...]\n"
    "  --config-dir DIR       configuration directory (default $XDG_CONFIG_HOME/<identifier>/)\n"
    "  --serve 127.0.0.1:PORT browser mode: serve the application on loopback (PORT 0 picks one)\n"
    "  --backend-url URL      backend base URL (overrides the build setting)\n"
    "  --anon-key KEY         backend anonymous key (overrides the build setting)\n"
    "  URL                    a link of the application's scheme, handed to the running instance\n";

Options parseOptions(int argc, char** argv) {
  Options o;
  // Takes i by reference and moves it onto the value, so the loop does not read that value as an
  // option of its own.
  auto value = [&](int& i, const std::string& name) -> std::string {
    if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string inlineValue;
    bool hasInline = false;
    if (a.rfind("--", 0) == 0) {
      // The first '=' splits, so "--anon-key=ab==" gives the name "--anon-key" and the value
      // "ab==".
      auto eq = a.find('=');
      if (eq != std::string::npos) {
        inlineValue = a.substr(eq + 1);
        a = a.substr(0, eq);
        hasInline = true;
      }
    }
    auto take = [&](const std::string& name) { return hasInline ? inlineValue : value(i, name); };
    if (a == "--config-dir") {
      std::string v = take(a);
      // "--config-dir=" reaches this with an empty inline value.
      if (v.empty()) throw std::invalid_argument("--config-dir needs a directory");
      // Made absolute so that the path still names the same directory if the working directory
      // changes.
      o.configDir = std::filesystem::absolute(v);
    } else if (a == "--serve") {
      o.serve = take(a);
      parseServeAddress(*o.serve);
    } else if (a == "--backend-url") {
      o.backendUrl = take(a);
    } else if (a == "--anon-key") {
      o.anonKey = take(a);
    } else if (a == "--smoke-test") {
      o.smokeTest = std::filesystem::absolute(take(a));
    } else if (a == "--smoke-deep-link") {
      o.smokeDeepLink = true;
    } else if (a == "--apply-update") {
      // Internal: the administrator side of an update (see the updater).
      if (hasInline || i + 2 >= argc) throw std::invalid_argument("--apply-update needs ARCHIVE SIGNATURE");
      o.applyUpdate = {argv[i + 1], argv[i + 2]};
      i += 2;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a.rfind("-", 0) == 0) {
      throw std::invalid_argument("unknown option " + a);
    } else {
      o.urls.push_back(a);
    }
  }
  return o;
}

// An empty backendUrl or anonKey counts as not given and is left out.
std::vector<std::string> restartArguments(const Options& o) {
  std::vector<std::string> argv = {"gym-desktop"};
  if (o.configDir) argv.insert(argv.end(), {"--config-dir", o.configDir->string()});
  if (o.serve) argv.insert(argv.end(), {"--serve", *o.serve});
  if (!o.backendUrl.empty()) argv.insert(argv.end(), {"--backend-url", o.backendUrl});
  if (!o.anonKey.empty()) argv.insert(argv.end(), {"--anon-key", o.anonKey});
  return argv;
}

ServeAddress parseServeAddress(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("--serve needs 127.0.0.1:PORT");
  ServeAddress a;
  a.host = text.substr(0, colon);
  if (a.host != "127.0.0.1" && a.host != "localhost")
    throw std::invalid_argument("--serve listens on loopback only (127.0.0.1:PORT)");
  // "localhost" becomes the numeric address, so callers see one spelling.
  a.host = "127.0.0.1";
  std::string port = text.substr(colon + 1);
  unsigned value = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // An empty port fails in from_chars, "80x" stops before the end of the text, and 70000 parses
  // but exceeds the range of a port.
  if (ec != std::errc() || p != port.data() + port.size() || value > 65535)
    throw std::invalid_argument("--serve: bad port " + port);
  a.port = static_cast<unsigned short>(value);
  return a;
}

}  // namespace gym::host
