/*
 * Holds the interface settings (language, theme, sidebar) and works out whether the app counts as
 * online. UiStore loads its settings from the preference file, and its setters store a change,
 * apply it and publish a snapshot; each page command also answers with one. PageConnectivity joins
 * the page's own online state with the system's and tells its listeners when either reports a
 * change.
 */
#include "stores/ui_store.hpp"

#include <map>
#include <mutex>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "bridge/commands.hpp"
#include "i18n/i18n.hpp"

namespace gym::stores {

namespace {

bool boolArg(const Json& args, const char* name) { return bridge::Args(args).flag(name); }

std::string stringArg(const Json& args, const char* name) {
  const bridge::Args a(args);
  if (!a.has(name) || !a.value(name).is_string()) bridge::Args::invalid(name);
  return a.value(name).get<std::string>();
}

}  // namespace

std::string readStoredTheme(const platform::PreferenceFile& prefs) {
  try {
    // An unknown stored value is not an error: it falls through to the older dark mode key and,
    // without that, to "dark".
    if (auto stored = prefs.get(kThemeKey); stored && (*stored == "light" || *stored == "dark" || *stored == "system"))
      return *stored;
    if (auto legacy = prefs.get(kLegacyDarkModeKey)) return *legacy == "true" ? "dark" : "light";
  } catch (const std::exception& e) {
    spdlog::warn("[uiStore] could not read the stored theme: {}", e.what());
  }
  return "dark";
}

UiStore::UiStore(std::shared_ptr<platform::PreferenceFile> prefs, std::shared_ptr<platform::WindowTheme> window,
                 i18n::I18n& i18n, Publish publish)
    : prefs_(std::move(prefs)), window_(std::move(window)), i18n_(i18n), publish_(std::move(publish)) {
  language_ = prefs_->get(kLanguageKey).value_or("en");
  theme_ = readStoredTheme(*prefs_);
  // A missing preference does not equal "true", so the sidebar starts expanded.
  sidebarCollapsed_ = prefs_->get(kSidebarCollapsedKey) == std::optional<std::string>("true");
  apply();
}

Json UiStore::snapshot() const {
  return Json{{"language", language_},
              {"theme", theme_},
              {"darkMode", darkMode_},
              {"sidebarCollapsed", sidebarCollapsed_}};
}

void UiStore::publish() const {
  if (publish_) publish_(snapshot());
}

void UiStore::apply() {
  // darkMode_ is derived from the theme. With "system" it follows the last reported system value,
  // and is dark until one has been reported.
  if (theme_ == "dark")
    darkMode_ = true;
  else if (theme_ == "light")
    darkMode_ = false;
  else
    darkMode_ = systemDark_.value_or(true);
  if (window_) {
    try {
      // No value stands for "system", leaving the window without a forced theme. A failure is only
      // logged, so the page's theme still changes.
      window_->setTheme(theme_ == "system" ? std::nullopt : std::optional<std::string>(theme_));
    } catch (const std::exception& e) {
      spdlog::debug("[uiStore] window theme not applied: {}", e.what());
    }
  }
}

void UiStore::setLanguage(const std::string& code) {
  // Comes first: if it throws, neither the stored nor the current language changes.
  i18n_.changeLanguage(code);
  prefs_->set(kLanguageKey, code);
  language_ = code;
  publish();
}

void UiStore::setTheme(const std::string& theme) {
  if (theme != "light" && theme != "dark" && theme != "system")
    throw std::invalid_argument("theme must be \"light\", \"dark\" or \"system\"");
  try {
    prefs_->set(kThemeKey, theme);
  } catch (const std::exception& e) {
    // The change still applies for this run.
    spdlog::warn("[uiStore] could not store the theme: {}", e.what());
  }
  theme_ = theme;
  apply();
  publish();
}

void UiStore::setDarkMode(bool dark) { setTheme(dark ? "dark" : "light"); }
// Goes by what is shown, so toggling while "system" appears dark sets "light" and stops following
// the system.
void UiStore::toggleDarkMode() { setDarkMode(!darkMode_); }

void UiStore::setSidebarCollapsed(bool collapsed) {
  // Unlike with the theme, a failed write passes to the caller and the sidebar stays as it was.
  prefs_->set(kSidebarCollapsedKey, collapsed ? "true" : "false");
  sidebarCollapsed_ = collapsed;
  publish();
}

void UiStore::toggleSidebar() { setSidebarCollapsed(!sidebarCollapsed_); }

void UiStore::setSystemDark(bool dark) {
  // Remembered under a fixed theme too, so a later switch to "system" has the right value at once.
  systemDark_ = dark;
  if (theme_ != "system") return;
  const bool before = darkMode_;
  darkMode_ = dark;
  if (before != darkMode_) publish();
}

void exposeUiStore(bridge::Router& router, std::shared_ptr<UiStore> store) {
  // `router` is used only while registering, but each handler outlives this function and so holds
  // its own copies of the store and `fn`.
  auto op = [&router, store](const std::string& name, std::function<void(const Json&)> fn) {
    router.expose("plugin:uiStore|" + name, [store, fn](const Json& args, const bridge::Caller&, bridge::Reply reply) {
      // Commands without arguments may send null; the setters that need a value then see it as
      // missing.
      fn(args.is_null() ? Json::object() : args);
      reply.resolve(store->snapshot());
    });
  };
  op("setLanguage", [store](const Json& a) { store->setLanguage(stringArg(a, "language")); });
  op("setTheme", [store](const Json& a) { store->setTheme(stringArg(a, "theme")); });
  op("setDarkMode", [store](const Json& a) { store->setDarkMode(boolArg(a, "darkMode")); });
  op("toggleDarkMode", [store](const Json&) { store->toggleDarkMode(); });
  op("setSidebarCollapsed", [store](const Json& a) { store->setSidebarCollapsed(boolArg(a, "collapsed")); });
  op("toggleSidebar", [store](const Json&) { store->toggleSidebar(); });
  op("setSystemDark", [store](const Json& a) { store->setSystemDark(boolArg(a, "dark")); });
}

PageConnectivity::PageConnectivity(std::shared_ptr<platform::Connectivity> system) : system_(std::move(system)) {}

bool PageConnectivity::online() const {
  std::lock_guard lock(mutex_);
  // Both must agree; without a system source the page's state decides alone.
  return page_ && (!system_ || system_->online());
}

void PageConnectivity::subscribe(std::function<void(bool)> onChange) {
  bool watch = false;
  {
    std::lock_guard lock(mutex_);
    listeners_.push_back(std::move(onChange));
    // Decided under the lock so that only one subscriber attaches to the system source. Attaching
    // waits until the lock is free, since a callback arriving at once would need it in notify().
    watch = !watchingSystem_ && system_;
    watchingSystem_ = true;
  }
  if (watch) system_->subscribe([this](bool) { notify(); });
}

void PageConnectivity::setPageOnline(bool online) {
  {
    std::lock_guard lock(mutex_);
    if (page_ == online) return;
    page_ = online;
  }
  notify();
}

void PageConnectivity::notify() {
  std::vector<std::function<void(bool)>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Copied so that listeners run without the lock and may call online() or subscribe()
    // themselves.
    listeners = listeners_;
  }
  // Listeners get the combined state, not the value that changed: if the page comes back while the
  // system is offline, they are told false.
  const bool now = online();
  for (auto& l : listeners) l(now);
}

void registerPageConnectivity(bridge::Router& router, platform::Platform& platform) {
  // A second registration finds the wrapper already installed and reuses it instead of wrapping it
  // again.
  auto page = std::dynamic_pointer_cast<PageConnectivity>(platform.connectivity);
  if (!page) {
    page = std::make_shared<PageConnectivity>(platform.connectivity);
    // Code that takes the platform's connectivity from here on sees the combined state; a pointer
    // taken earlier still refers to the system source alone.
    platform.connectivity = page;
  }
  router.expose("plugin:connectivity|pageOnline", [page](const Json& args, const bridge::Caller&, bridge::Reply reply) {
    page->setPageOnline(boolArg(args, "online"));
    reply.resolve(page->online());
  });
}

}  // namespace gym::stores
