#pragma once
// The preference store `uiStore`: theme, language and sidebar state of this
// device (not of the user: sign-out keeps them). Kept in the core-owned
// preference file under the page's former local-storage key names. The theme
// is resolved here and applied to the native window; the view follows
// `darkMode` with the "dark" class on its root element.
//
// Page commands ("plugin:uiStore|<op>"): setLanguage {language}, setTheme
// {theme}, setDarkMode {darkMode}, toggleDarkMode, setSidebarCollapsed
// {collapsed}, toggleSidebar, setSystemDark {dark} (the page's answer to the
// colour-scheme media query, sent at start and on every change).
// State: "store://uiStore" {language, theme, darkMode, sidebarCollapsed}.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/events.hpp"
#include "bridge/router.hpp"
#include "platform/platform.hpp"

namespace gym::i18n {
class I18n;
}

namespace gym::stores {

using Json = nlohmann::json;

inline constexpr const char* kThemeKey = "brinvola-gymadmin-theme";
inline constexpr const char* kLegacyDarkModeKey = "brinvola-gymadmin-dark-mode";
inline constexpr const char* kLanguageKey = "brinvola-gymadmin-language";
inline constexpr const char* kSidebarCollapsedKey = "brinvola-gymadmin-sidebar-collapsed";
inline constexpr const char* kUiStoreEvent = "store://uiStore";

// The theme stored at start: a stored "light", "dark" or "system"; else the
// older dark-mode key ("true" -> "dark", anything else -> "light"); else "dark".
std::string readStoredTheme(const platform::PreferenceFile& prefs);

class UiStore {
 public:
  using Publish = std::function<void(const Json& snapshot)>;

  // Reads the stored preferences and applies the theme to the window at once.
  UiStore(std::shared_ptr<platform::PreferenceFile> prefs, std::shared_ptr<platform::WindowTheme> window,
          i18n::I18n& i18n, Publish publish);

  Json snapshot() const;
  const std::string& theme() const { return theme_; }
  bool darkMode() const { return darkMode_; }

  void setLanguage(const std::string& code);
  void setTheme(const std::string& theme);  // throws std::invalid_argument for another value
  void setDarkMode(bool dark);
  void toggleDarkMode();
  void setSidebarCollapsed(bool collapsed);
  void toggleSidebar();
  // The system's colour scheme as the page sees it; applied only under "system".
  void setSystemDark(bool dark);

 private:
  void apply();
  void publish() const;

  std::shared_ptr<platform::PreferenceFile> prefs_;
  std::shared_ptr<platform::WindowTheme> window_;
  i18n::I18n& i18n_;
  Publish publish_;
  std::string language_;
  std::string theme_;
  bool darkMode_ = true;
  bool sidebarCollapsed_ = false;
  std::optional<bool> systemDark_;  // unknown until the page answers: dark
};

// Connectivity as the sync engine reads it: the system's answer combined with
// the web view's online flag, which the page reports with
// "plugin:connectivity|pageOnline" {online} at start and on every "online" /
// "offline" event. Online only while both say so.
class PageConnectivity : public platform::Connectivity {
 public:
  explicit PageConnectivity(std::shared_ptr<platform::Connectivity> system);
  bool online() const override;
  void subscribe(std::function<void(bool online)> onChange) override;
  void setPageOnline(bool online);

 private:
  void notify();
  std::shared_ptr<platform::Connectivity> system_;
  mutable std::mutex mutex_;
  bool page_ = true;
  bool watchingSystem_ = false;
  std::vector<std::function<void(bool)>> listeners_;
};

// Wraps the platform's connectivity in a PageConnectivity (once) and exposes
// the page's command. Register before anything reads the connectivity.
void registerPageConnectivity(bridge::Router& router, platform::Platform& platform);

// Exposes the page commands ("plugin:uiStore|<op>"); each answers the snapshot.
void exposeUiStore(bridge::Router& router, std::shared_ptr<UiStore> store);

}  // namespace gym::stores
