#pragma once
// The application context: configuration, the embedded asset table and the
// window icon, built once at start-up on a thread of its own.
#include <string>

#include "assets/asset_table.hpp"

namespace gym::host {

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 1280, height = 820;
  int minWidth = 960, minHeight = 640;
  bool darkAtStart = true;
  std::string url = "index.html";
};

struct Context {
  std::string productName, version, identifier, packageName, description;
  std::string deepLinkScheme;  // the identifier
  std::string updateEndpoint, updatePublicKey;
  WindowConfig window;
  const AssetTable* assets = nullptr;
};

// Builds the context (throws when it cannot be built).
Context buildContext(const AssetTable& assets);

// Runs buildContext on a named thread with an 8 MiB stack and waits for it.
// On failure prints exactly one line on standard error and exits with 101.
Context buildContextOrExit(const AssetTable& assets);

}  // namespace gym::host
