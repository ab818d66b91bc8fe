#pragma once
// The application's one capability: window "main", local pages only, and the
// command identifiers below (deny by default). Some grants carry a scope: the
// opener's URL patterns, the shell's open check, and the file-system rule that
// only a path the save panel returned since start may be written.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bridge/router.hpp"

namespace gym::bridge {

// Paths the save panel returned since the process started.
class SavePanelPaths {
 public:
  void add(const std::string& path);
  bool contains(const std::string& path) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

// Every granted command identifier (124).
const std::vector<std::string>& grantedCommands();

// The plug-ins, in the order they are registered.
const std::vector<std::string>& pluginOrder();

// Opener scope: "mailto:*", "tel:*", "http://*", "https://*".
bool openerUrlAllowed(const std::string& url);
// Shell scope: ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool shellPathAllowed(const std::string& path);

// Installs the grant table (with its scopes) on the router.
void installGrants(Router& router, std::shared_ptr<const SavePanelPaths> savedPaths);

}  // namespace gym::bridge
