/*
 * Drives the interface store against a real preference file in a temporary folder, a window theme
 * that records its calls and a list of published snapshots. A change made through the store is
 * checked where it lands: in the file, at the window, in the language object or in the last
 * snapshot. A restart is imitated by opening the same file with new objects. The last test stands
 * apart and checks how page and system connectivity combine.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "i18n/i18n.hpp"
#include "stores/ui_store.hpp"

using namespace gym;
using namespace gym::stores;
namespace fs = std::filesystem;

namespace {

// Records the call before it throws, so a failing window still shows what it was asked for. An
// empty optional means that the window follows the system.
struct RecordingTheme : platform::WindowTheme {
  std::vector<std::optional<std::string>> calls;
  bool fail = false;
  void setTheme(const std::optional<std::string>& theme) override {
    calls.push_back(theme);
    if (fail) throw std::runtime_error("no window");
  }
};

class UiStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random part keeps test processes that run at the same time out of each other's folder,
    // which TearDown removes with everything in it.
    dir = fs::temp_directory_path() / ("ui-store-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Gives a new object on the same path each time, so a second call sees only what the first one
  // wrote to disk.
  std::shared_ptr<platform::PreferenceFile> prefs() {
    return std::make_shared<platform::PreferenceFile>(dir / "p.json");
  }
  std::unique_ptr<UiStore> make(std::shared_ptr<platform::PreferenceFile> p) {
    return std::make_unique<UiStore>(p, theme, i18n, [this](const Json& s) { published.push_back(s); });
  }
  fs::path dir;
  i18n::I18n i18n;
  std::shared_ptr<RecordingTheme> theme = std::make_shared<RecordingTheme>();
  std::vector<Json> published;
};

}  // namespace

TEST_F(UiStoreTest, NothingStoredStartsDarkExpandedEnglish) {
  auto store = make(prefs());
  EXPECT_EQ(store->snapshot(),
            Json::parse(R"({"language":"en","theme":"dark","darkMode":true,"sidebarCollapsed":false})"));
  // Building the store already applies the theme to the window once, without any call from the
  // test.
  ASSERT_EQ(theme->calls.size(), 1u);
  EXPECT_EQ(theme->calls[0], std::optional<std::string>("dark"));
}

TEST_F(UiStoreTest, StoredThemeReading) {
  struct Case {
    std::optional<std::string> theme, legacy;
    std::string expected;
  };
  // A valid stored theme wins over the older key. "Dark" is not valid because case counts, so the
  // older key decides, where "true" means dark and any other text tried here, such as "yes", means
  // light. With neither usable the result is dark.
  const std::vector<Case> cases{
      {std::nullopt, "false", "light"}, {std::nullopt, "true", "dark"}, {std::nullopt, "yes", "light"},
      {"Dark", "false", "light"},       {"Dark", std::nullopt, "dark"}, {"system", "false", "system"},
      {"light", "true", "light"},
  };
  for (const auto& c : cases) {
    // The position in the table names the file, so no case reads the keys of an earlier one. This
    // needs the loop variable to be a reference into the vector.
    platform::PreferenceFile p(dir / ("case" + std::to_string(&c - cases.data()) + ".json"));
    if (c.theme) p.set(kThemeKey, *c.theme);
    if (c.legacy) p.set(kLegacyDarkModeKey, *c.legacy);
    EXPECT_EQ(readStoredTheme(p), c.expected) << c.theme.value_or("-") << "/" << c.legacy.value_or("-");
  }
}

TEST_F(UiStoreTest, PreferencesSurviveARestartUnderTheirKeys) {
  {
    auto p = prefs();
    // Contradicts the theme set below on purpose: after the restart the newer key must win and the
    // older one must still be there.
    p->set(kLegacyDarkModeKey, "true");
    auto store = make(p);
    store->toggleSidebar();
    store->setTheme("light");
  }
  auto reread = prefs();
  EXPECT_EQ(reread->get(kSidebarCollapsedKey), std::optional<std::string>("true"));
  EXPECT_EQ(reread->get(kThemeKey), std::optional<std::string>("light"));
  EXPECT_EQ(reread->get(kLegacyDarkModeKey), std::optional<std::string>("true")) << "the older key is never rewritten";
  auto store = make(reread);
  EXPECT_TRUE(store->snapshot()["sidebarCollapsed"]);
  EXPECT_FALSE(store->darkMode());
  EXPECT_EQ(theme->calls.back(), std::optional<std::string>("light"));
}

TEST_F(UiStoreTest, SystemThemeFollowsThePageAnswerOnlyWhileSystem) {
  auto store = make(prefs());
  store->setTheme("system");
  EXPECT_EQ(theme->calls.back(), std::nullopt) << "the window follows the system";
  EXPECT_TRUE(store->darkMode()) << "unknown system scheme counts as dark";
  store->setSystemDark(false);
  EXPECT_FALSE(store->darkMode());
  EXPECT_FALSE(published.back()["darkMode"]);
  // toggling under "system" fixes the opposite of what is shown
  store->toggleDarkMode();
  EXPECT_EQ(store->theme(), "dark");
  // Once a fixed theme is chosen, the system's answer no longer changes what is shown.
  store->setSystemDark(false);
  EXPECT_TRUE(store->darkMode());
  // Setting an unknown theme throws, whereas reading one from the file quietly falls back.
  EXPECT_THROW(store->setTheme("Dark"), std::invalid_argument);
}

TEST_F(UiStoreTest, ToggleUnderDarkSystemStoresLight) {
  auto p = prefs();
  p->set(kThemeKey, "system");
  auto store = make(p);
  store->setSystemDark(true);
  store->toggleDarkMode();
  EXPECT_EQ(p->get(kThemeKey), std::optional<std::string>("light"));
}

TEST_F(UiStoreTest, WindowFailureIsIgnoredAndLanguageIsStored) {
  // Set before the store is built, because the constructor calls the window too and must also
  // survive the failure.
  theme->fail = true;
  auto p = prefs();
  auto store = make(p);
  EXPECT_NO_THROW(store->setTheme("light"));
  EXPECT_FALSE(store->darkMode());
  store->setLanguage("es");
  EXPECT_EQ(i18n.language(), "es");
  EXPECT_EQ(p->get(kLanguageKey), std::optional<std::string>("es"));
  EXPECT_EQ(published.back()["language"], "es");
}

TEST(PageConnectivity, OnlineOnlyWhileThePageAndTheSystemSaySo) {
  // Keeps a single listener and calls it only when the test does, so the value and the event can
  // be changed one after the other.
  struct System : platform::Connectivity {
    bool value = true;
    std::function<void(bool)> listener;
    bool online() const override { return value; }
    void subscribe(std::function<void(bool)> l) override { listener = std::move(l); }
  };
  auto system = std::make_shared<System>();
  PageConnectivity c(system);
  std::vector<bool> heard;
  c.subscribe([&](bool v) { heard.push_back(v); });
  EXPECT_TRUE(c.online());
  c.setPageOnline(false);
  c.setPageOnline(false);  // no change, no event
  EXPECT_FALSE(c.online());
  c.setPageOnline(true);
  system->value = false;
  system->listener(false);
  EXPECT_FALSE(c.online());
  // Three events for four page or system changes: the repeated false from the page is swallowed,
  // and the last false comes from the system while the page is still online.
  EXPECT_EQ(heard, (std::vector<bool>{false, true, false}));
}
