/*
 * Builds the list of commands the page may call and installs it on the router, with argument
 * checks on three of them. installGrants first grants every identifier without a check, then
 * grants the opener, shell and file-write commands again with their scopes. The write scope
 * depends on SavePanelPaths, which has to be given a path before the page may write to it. A grant
 * alone does not make a command callable, since the router also needs a handler for it.
 */
#include "bridge/grants.hpp"

#include <regex>

namespace gym::bridge {

namespace {

// Builds full identifiers: module "sql" with "load" gives "plugin:sql|load". They must match the
// handlers' ids exactly, as the router looks both up by the same string.
std::vector<std::string> expand(const std::string& module, std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back("plugin:" + module + "|" + n);
  return out;
}

std::vector<std::string> buildTable() {
  std::vector<std::vector<std::string>> parts = {
      // The shell core's default sets.
      expand("app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                     "supports_multiple_windows", "shell_version", "version"}),
      expand("event", {"emit", "emit_to", "listen", "unlisten"}),
      expand("image", {"from_bytes", "from_path", "new", "rgba", "size"}),
      expand("menu", {"append",
                      "create_default",
                      "get",
                      "insert",
                      "is_checked",
                      "is_enabled",
                      "items",
                      "new",
                      "popup",
                      "prepend",
                      "remove",
                      "remove_at",
                      "set_accelerator",
                      "set_as_app_menu",
                      "set_as_help_menu_for_nsapp",
                      "set_as_window_menu",
                      "set_as_windows_menu_for_nsapp",
                      "set_checked",
                      "set_enabled",
                      "set_icon",
                      "set_text",
                      "text"}),
      expand("path",
             {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}),
      expand("resources", {"close"}),
      expand("tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
                      "set_title", "set_tooltip", "set_visible"}),
      expand("webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}),
      expand("window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                        "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                        "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                        "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                        "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                        "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                        "scale_factor",       "scene_identifier",   "theme",           "title"}),
      // Granted one by one.
      expand("window", {"set_theme"}),
      expand("notification",
             {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
              "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
              "register_listener", "remove_active", "request_permission", "show"}),
      expand("opener", {"open_url", "reveal_item_in_dir"}),
      expand("process", {"exit", "restart"}),
      expand("shell", {"open"}),
      expand("sql", {"close", "execute", "load", "select"}),
      expand("updater", {"check", "download", "download_and_install", "install"}),
      expand("dialog", {"save"}),
      expand("fs", {"write_text_file"}),
  };
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Missing, null and non-string values all read as empty text, which both URL checks refuse, so a
// malformed call is denied without an exception.
std::string stringArg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Unlike queryParam, which keeps a malformed escape as text, this gives up on the whole value, and
// the write scope refuses an empty path. "%2Ftmp" decodes to "/tmp" (2 * 16 + 15 = 47, the slash),
// while "/tmp%2" gives an empty string.
std::string percentDecodeOrEmpty(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Positions past the end read as -1, so a cut-off escape fails the same check as a bad digit.
    int hi = i + 1 < text.size() ? hex(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? hex(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return {};
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

void SavePanelPaths::add(const std::string& path) {
  // The lock guards the set when one thread adds a path while another checks one.
  std::lock_guard lock(mutex_);
  paths_.insert(path);
}

bool SavePanelPaths::contains(const std::string& path) const {
  // An exact string comparison: "/tmp/./a" does not match a stored "/tmp/a", so the path must be
  // sent in the very form that was added.
  std::lock_guard lock(mutex_);
  return paths_.count(path) != 0;
}

const std::vector<std::string>& grantedCommands() {
  // Built on the first call and shared afterwards, so the returned reference stays valid until
  // static destruction at exit.
  static const std::vector<std::string> table = buildTable();
  return table;
}

const std::vector<std::string>& pluginOrder() {
  static const std::vector<std::string> order = {"deep-link", "opener",  "notification", "dialog", "fs",
                                                 "shell",     "updater", "process",      "sql"};
  return order;
}

bool openerUrlAllowed(const std::string& url) {
  return startsWith(url, "mailto:") || startsWith(url, "tel:") || startsWith(url, "http://") ||
         startsWith(url, "https://");
}

bool shellPathAllowed(const std::string& path) {
  // After the scheme there must be a word character and then at least one more character: "tel:1"
  // fails, because \w+ takes the 1 and leaves nothing for .+, while "tel:12" passes. There is no
  // closing anchor, so the rest of the text is not restricted. The pattern is compiled once.
  static const std::regex pattern(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(path, pattern);
}

void installGrants(Router& router, std::shared_ptr<const SavePanelPaths> savedPaths) {
  // This loop must run first. grant() replaces the entry of an identifier, so running it after the
  // scoped grants would overwrite them with unchecked ones.
  for (const auto& id : grantedCommands()) router.grant(id);
  router.grant("plugin:opener|open_url",
               [](const Json& args, const Caller&) { return openerUrlAllowed(stringArg(args, "url")); });
  router.grant("plugin:shell|open",
               [](const Json& args, const Caller&) { return shellPathAllowed(stringArg(args, "path")); });
  // The path comes from the percent-encoded "path" header, not from the arguments. Without that
  // header, without a path set, or with a path that does not decode, the write is refused. The
  // lambda holds its own shared pointer, so the set lives as long as the grant.
  router.grant("plugin:fs|write_text_file", [savedPaths](const Json&, const Caller& caller) {
    auto it = caller.headers.find("path");
    if (it == caller.headers.end() || !savedPaths) return false;
    std::string path = percentDecodeOrEmpty(it->second);
    return !path.empty() && savedPaths->contains(path);
  });
}

}  // namespace gym::bridge
