// The grant table in front of the desktop plug-ins, with fake platform services.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/io_context.hpp>

#include "bridge/grants.hpp"
#include "bridge/router.hpp"
#include "platform/plugins.hpp"

using namespace gym;
using bridge::Caller;
using bridge::Json;
using bridge::Reply;

namespace {

struct FakeOpener : platform::UrlOpener {
  std::vector<std::string> opened;
  void open(const std::string& url) override { opened.push_back(url); }
};
// Answers inside save() itself, so no event loop is needed. An empty answer plays the user
// cancelling the panel, and the last request is kept so that tests can see how the page's options
// were translated.
struct FakeSaveDialog : platform::SaveDialog {
  std::optional<std::string> answer;
  platform::SaveRequest last;
  void save(const platform::SaveRequest& request, Done done) override {
    last = request;
    done(answer, nullptr);
  }
};
// An empty optional in the list stands for a call made with a null theme.
struct FakeTheme : platform::WindowTheme {
  std::vector<std::optional<std::string>> calls;
  void setTheme(const std::optional<std::string>& t) override { calls.push_back(t); }
};
struct FakeWriter : platform::FileWriter {
  std::map<std::string, std::string> files;
  void writeText(const std::filesystem::path& p, const std::string& text) override { files[p.string()] = text; }
};

// What one command replied. done stays false if the reply was never used, which tells a silent
// handler from a rejected call.
struct Result {
  bool done = false;
  bool ok = false;
  Json value;
};

// Puts the real plug-ins and the real grant table on one router, with fakes only for the services
// that would touch the desktop or the disk. Each test gets a fresh set, so paths chosen in one
// test are not writable in another.
class DesktopPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fakes go in before fillDefaults() and are still the ones used afterwards; the tests
    // depend on this when they read the recorded calls.
    platform.opener = opener;
    platform.saveDialog = dialog;
    platform.theme = theme;
    platform.fileWriter = writer;
    platform.fillDefaults(std::filesystem::temp_directory_path());
    platform::registerDesktopPlugins(router, {io.get_executor(), &platform, &resources, saved});
    // The same SavePanelPaths object goes to the plug-ins and to the grants. That link is what
    // lets a path picked in the save panel pass the later check on a file write; two separate
    // objects would refuse every write.
    bridge::installGrants(router, saved);
  }

  // Runs one command to its end. The reply writes into the local r by reference, so the handler's
  // work has to finish inside io.run(), before this returns.
  Result call(const std::string& id, Json args = Json::object(), Caller caller = local()) {
    Result r;
    router.invoke(id, args, caller, Reply([&r](bool ok, Json v) {
                    r.done = true;
                    r.ok = ok;
                    r.value = std::move(v);
                  }));
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // The restart lets a test make several calls.
    io.restart();
    io.run();
    EXPECT_TRUE(r.done) << id;
    return r;
  }

  // The caller that passes the window and origin checks: the main window with a local page. Tests
  // change one field to get a refused caller.
  static Caller local() {
    Caller c;
    c.window = "main";
    c.local = true;
    c.origin = "gym://localhost";
    return c;
  }
  // A file write carries its path percent-encoded in a header and its text in the body, so the
  // JSON arguments stay empty.
  static Caller writing(const std::string& encodedPath, std::string body) {
    Caller c = local();
    c.headers["path"] = encodedPath;
    c.body = std::move(body);
    return c;
  }

  boost::asio::io_context io;
  bridge::Router router;
  bridge::ResourceTable resources;
  std::shared_ptr<bridge::SavePanelPaths> saved = std::make_shared<bridge::SavePanelPaths>();
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeSaveDialog> dialog = std::make_shared<FakeSaveDialog>();
  std::shared_ptr<FakeTheme> theme = std::make_shared<FakeTheme>();
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  platform::Platform platform;
};

}  // namespace

TEST(GrantTable, HoldsTheApplicationsIdentifiersOnly) {
  const auto& ids = bridge::grantedCommands();
  // An exact count, so a grant added or dropped fails here until this number is changed with it.
  EXPECT_EQ(ids.size(), 124u);
  // The set drops repeats, so equal sizes mean that each identifier is listed once.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "duplicate identifier";
  auto has = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  for (const char* id : {"plugin:sql|select", "plugin:sql|close", "plugin:updater|download_and_install",
                         "plugin:window|set_theme", "plugin:fs|write_text_file", "plugin:dialog|save",
                         "plugin:event|listen", "plugin:notification|notify", "plugin:process|restart"})
    EXPECT_TRUE(has(id)) << id;
  // Several of these sit beside granted commands, such as dialog|confirm next to dialog|save: a
  // grant covers one whole identifier, not its plug-in.
  for (const char* id : {"plugin:dialog|confirm", "plugin:dialog|message", "plugin:dialog|open", "plugin:fs|read_file",
                         "plugin:shell|execute", "plugin:shell|spawn", "plugin:window|close", "plugin:window|set_title",
                         "plugin:deep-link|get_current"})
    EXPECT_FALSE(has(id)) << id;
  EXPECT_EQ(bridge::pluginOrder(), (std::vector<std::string>{"deep-link", "opener", "notification", "dialog", "fs",
                                                             "shell", "updater", "process", "sql"}));
}

TEST(GrantTable, ScopesOfOpenerAndShell) {
  struct Case {
    const char* url;
    bool opener, shell;
  };
  for (const Case& c : std::vector<Case>{
           {"https://example.com/legal", true, true},
           {"http://example.com", true, true},
           {"mailto:someone@example.com", true, true},
           {"tel:5551234", true, true},
           {"file:///etc/passwd", false, false},
           {"ftp://example.com/x", false, false},
           {"javascript:alert(1)", false, false},
           {"https://", true, false},   // the shell wants a word after the scheme
           {"https://x", true, false},  // ... and at least one more character
           {"HTTPS://example.com", false, false},
       }) {
    EXPECT_EQ(bridge::openerUrlAllowed(c.url), c.opener) << c.url;
    EXPECT_EQ(bridge::shellPathAllowed(c.url), c.shell) << c.url;
  }
}

TEST_F(DesktopPlugins, GrantedCommandRunsRefusedOnesLookMissing) {
  auto id = call("plugin:app|identifier");
  EXPECT_TRUE(id.ok);
  EXPECT_EQ(id.value, "com.brambletonix.quorvin.gym.desktop");

  Caller remote = local();
  remote.local = false;
  remote.origin = "https://evil.example";
  Caller otherWindow = local();
  otherWindow.window = "settings";
  for (auto [cmd, caller] : std::vector<std::pair<std::string, Caller>>{
           {"plugin:app|identifier", remote},
           {"plugin:app|identifier", otherWindow},
           {"plugin:dialog|confirm", local()},  // not granted
           {"plugin:updater|check", local()},   // granted; served by the updater module, not here
           {"plugin:nothing|here", local()},    // missing
       }) {
    auto r = call(cmd, Json::object(), caller);
    EXPECT_FALSE(r.ok) << cmd;
    // Every cause gives the same text followed by the requested identifier, so a page cannot tell
    // a command that exists but is refused from one that does not exist.
    EXPECT_EQ(r.value, std::string(bridge::Router::kRefused) + ": " + cmd);
  }
}

TEST_F(DesktopPlugins, OpenerAndShellRefuseOutsideTheirScopeBeforeRunning) {
  EXPECT_TRUE(call("plugin:opener|open_url", {{"url", "https://example.com"}}).ok);
  EXPECT_FALSE(call("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}).ok);
  // A missing url argument is refused like one outside the scope.
  EXPECT_FALSE(call("plugin:opener|open_url", Json::object()).ok);
  EXPECT_TRUE(call("plugin:shell|open", {{"path", "mailto:team@example.com"}}).ok);
  EXPECT_FALSE(call("plugin:shell|open", {{"path", "/usr/bin/xterm"}}).ok);
  // Both plug-ins go through one opener. Its list holds just the two accepted addresses, which
  // shows that the refused calls never reached it.
  EXPECT_EQ(opener->opened, (std::vector<std::string>{"https://example.com", "mailto:team@example.com"}));
}

TEST_F(DesktopPlugins, FileWriteOnlyToAPathTheSavePanelReturned) {
  // Nothing chosen yet: refused.
  EXPECT_FALSE(call("plugin:fs|write_text_file", Json::object(), writing("%2Ftmp%2Fmembers.csv", "a")).ok);

  // Cancelled panel: null, nothing becomes writable.
  dialog->answer.reset();
  auto cancelled =
      call("plugin:dialog|save",
           {{"options", {{"defaultPath", "members.csv"}, {"filters", {{{"name", "CSV"}, {"extensions", {"csv"}}}}}}}});
  EXPECT_TRUE(cancelled.ok);
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_EQ(dialog->last.defaultPath, "members.csv");
  ASSERT_EQ(dialog->last.filters.size(), 1u);
  EXPECT_EQ(dialog->last.filters[0].extensions, std::vector<std::string>{"csv"});

  // The space in this path makes the test cover decoding: the header below spells it %20, and the
  // decoded text has to equal the panel's answer.
  dialog->answer = "/tmp/my exports/members.csv";
  auto chosen = call("plugin:dialog|save", {{"options", {{"defaultPath", "members.csv"}}}});
  EXPECT_EQ(chosen.value, "/tmp/my exports/members.csv");

  auto ok = call("plugin:fs|write_text_file", Json::object(), writing("%2Ftmp%2Fmy%20exports%2Fmembers.csv", "n;x\n"));
  EXPECT_TRUE(ok.ok) << ok.value;
  EXPECT_EQ(writer->files["/tmp/my exports/members.csv"], "n;x\n");

  // In order: a climb out of the chosen directory, a file that was never chosen, a cut-off escape,
  // an empty path, and the chosen path with a NUL byte added.
  for (const char* other : {"%2Ftmp%2Fmy%20exports%2F..%2F.bashrc", "%2Ftmp%2Fother.csv", "%2", "",
                            "%2Ftmp%2Fmy exports%2Fmembers.csv%00"}) {
    EXPECT_FALSE(call("plugin:fs|write_text_file", Json::object(), writing(other, "x")).ok) << other;
  }
  Caller noPath = local();
  EXPECT_FALSE(call("plugin:fs|write_text_file", Json::object(), noPath).ok);
  // Still just the one file from the accepted write, so none of the refused calls got as far as
  // the writer.
  EXPECT_EQ(writer->files.size(), 1u);
}

TEST_F(DesktopPlugins, ThemeNotificationsAndResources) {
  EXPECT_TRUE(call("plugin:window|set_theme", {{"label", "main"}, {"value", "light"}}).ok);
  EXPECT_TRUE(call("plugin:window|set_theme", {{"label", "main"}, {"value", nullptr}}).ok);
  EXPECT_FALSE(call("plugin:window|set_theme", {{"label", "main"}, {"value", "sepia"}}).ok);
  // A JSON null arrives as an empty optional, and the unknown "sepia" is rejected before it
  // reaches the window.
  EXPECT_EQ(theme->calls, (std::vector<std::optional<std::string>>{"light", std::nullopt}));

  EXPECT_EQ(call("plugin:notification|is_permission_granted").value, true);
  EXPECT_EQ(call("plugin:notification|request_permission").value, "granted");
  EXPECT_TRUE(call("plugin:notification|notify", {{"options", {{"title", "Payment"}, {"body", "x"}}}}).ok);
  // A notification needs a title; a body alone is rejected.
  EXPECT_FALSE(call("plugin:notification|notify", {{"options", {{"body", "no title"}}}}).ok);

  long long rid = resources.add(std::string("update"));
  EXPECT_TRUE(call("plugin:resources|close", {{"rid", rid}}).ok);
  // The first close took the entry out of the table, so the same id is now unknown.
  EXPECT_FALSE(call("plugin:resources|close", {{"rid", rid}}).ok);
}
