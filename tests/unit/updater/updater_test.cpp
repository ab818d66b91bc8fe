/*
 * Tests the updater against a local HTTPS server run as a child process, and tests the
 * signed-version rules directly. UpdaterTest installs 1.0.0 in a temporary directory and serves a
 * site directory beside it; a test publishes a manifest there, runs check() and then
 * downloadAndInstall() on the fixture's io_context, and reads the installed version file. Refusals
 * are judged by the error text and by what is left on disk. The SignedVersion tests use no server:
 * they call checkSignedVersion and applyUpdateAsAdministrator themselves.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "support.hpp"
#include "support/run_await.hpp"
#include "support/temp_dir.hpp"
#include "updater/install.hpp"
#include "updater/updater.hpp"

// POSIX leaves the declaration to the program. It is passed to posix_spawn so that the server
// inherits the test's environment.
extern char** environ;

namespace gym::updater {
namespace {

namespace fs = std::filesystem;

// The trusted comment the release tooling signs for version 1.0.1.
const std::string kSigned = "timestamp:1 version:1.0.1 file:good.tar.gz";

// The loopback HTTPS server of the update tests, with its own test authority.
class HttpsServer {
 public:
  // Returns only once the child has printed its port, so base() is usable as soon as the object
  // exists.
  HttpsServer(const fs::path& root, const fs::path& certs) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end, and the child drops its copy of
    // the read end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::vector<std::string> args = {GYM_PYTHON,   std::string(GYM_SOURCE_DIR) + "/tests/updater/https_server.py",
                                     "--root",     root.string(),
                                     "--certs",    certs.string(),
                                     "--lifetime", "300"};
    // These pointers refer into the strings of args, so args must stay alive and unchanged until
    // the spawn. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    // The parent then closes its own write end before reading. While that stayed open, a child
    // that died early would never cause an end of file and the read loop would block.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns the error number itself, with 0 for success.
    if (rc != 0) throw std::runtime_error("cannot start the test server");
    // Collects one line a byte at a time, stopping at the newline or at end of file. A child that
    // exits without output leaves the line empty, which the prefix test below turns into an error.
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(fds[0]);
    if (line.rfind("port ", 0) != 0) throw std::runtime_error("the test server did not start: " + line);
    // "port " is five characters long, so "port 43127" gives 43127.
    port_ = std::stoi(line.substr(5));
  }
  // Waiting after the signal reaps the child and makes sure it has ended before the destructor
  // returns.
  ~HttpsServer() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path() / "opt/quorvin-gym-desktop";
    site = dir.path() / "site";
    test::installVersion(root, "1.0.0");
    // The server has to be running before options() or publish() callers ask for base(). Files may
    // be added to the site afterwards, since requests come only from the test bodies.
    server = std::make_unique<HttpsServer>(site, dir.path() / "certs");
    test::writeTarGz(site / "good.tar.gz", test::installedTree("1.0.1"));
    // Kept as the exact served bytes, because signatures and progress totals are computed from
    // them.
    goodArchive = test::readAll(site / "good.tar.gz");
  }

  // Gives settings under which a properly published update is accepted; tests change single fields
  // to provoke a refusal. It needs SetUp to have run, for the server's port and for the ca.pem in
  // the certs directory.
  UpdaterOptions options() {
    UpdaterOptions o;
    o.endpoint = server->base() + "/";
    o.publicKey = key.publicKey();
    o.currentVersion = "1.0.0";
    o.executable = root / kExecutable;
    o.extraCaPem = test::readAll(dir.path() / "certs/ca.pem");
    o.timeout = std::chrono::seconds(10);
    return o;
  }

  // Overwrites the one manifest file, so a loop can publish case after case. The signature text,
  // which already contains base64 lines, is encoded once more as a whole to fit in a JSON string.
  void publish(const std::string& version, const std::string& url, const std::string& signature,
               const std::string& notes = "## Fixes\n- Faster sync\n") {
    Json manifest = {{"version", version},
                     {"notes", notes},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", encodeBase64(signature)}}}}}};
    test::writeAll(site / "updates/gym-desktop/latest.json", manifest.dump());
  }

  std::string installedVersion() { return test::readAll(root / "share/quorvin-gym-desktop/version"); }

  // Members are destroyed in reverse order, so the server process has ended before dir, which
  // holds its files, goes away.
  test::TempDir dir;
  fs::path root, site;
  std::unique_ptr<HttpsServer> server;
  // Id byte 7; the refusal test makes its foreign key with 8 so that the ids differ.
  test::SigningKey key{7};
  std::string goodArchive;
  boost::asio::io_context io;
};

TEST_F(UpdaterTest, OffersTheNewerVersionDownloadsWithProgressAndInstallsIt) {
  publish("1.0.1", server->base() + "/good.tar.gz", key.sign(goodArchive, true, kSigned));
  Updater updater(io.get_executor(), options());
  auto update = test::runAwait(io, updater.check());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "1.0.1");
  EXPECT_EQ(update->currentVersion, "1.0.0");
  EXPECT_EQ(update->body, "## Fixes\n- Faster sync\n");
  EXPECT_EQ(update->date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(update->rawJson["platforms"]["linux-x86_64"]["url"], server->base() + "/good.tar.gz");

  std::vector<Json> events;
  test::runAwait(io, updater.downloadAndInstall(*update, [&](const Json& e) { events.push_back(e); }));
  // At least Started, one Progress and Finished.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", goodArchive.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::size_t received = 0;
  // Skips the first and last events. The chunk lengths must add up to the archive size, so a lost
  // or repeated chunk would show.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, goodArchive.size());
  EXPECT_EQ(installedVersion(), "1.0.1");
}

TEST_F(UpdaterTest, NoUpdateForTheSameOrAnOlderVersion) {
  Updater updater(io.get_executor(), options());
  // None of these is newer than 1.0.0: the rc comes before its release, and a leading "v" and the
  // "+rebuilt" part do not count in the comparison.
  for (const char* version : {"1.0.0", "0.9.9", "1.0.0-rc.1", "v1.0.0+rebuilt"}) {
    publish(version, server->base() + "/good.tar.gz", key.sign(goodArchive, true, kSigned));
    EXPECT_FALSE(test::runAwait(io, updater.check())) << version;
  }
}

// Every case is offered as 1.0.1 and must pass check(), so the refusal has to come from
// downloadAndInstall(). Afterwards the disk must look as if nothing had been tried.
TEST_F(UpdaterTest, RefusalsLeaveTheInstalledVersion) {
  const test::SigningKey otherKey(8);
  std::string changed = goodArchive;
  // Flips one bit and keeps the length, so a size comparison cannot be what refuses the file.
  changed[changed.size() / 2] ^= 0x01;
  test::writeAll(site / "changed.tar.gz", changed);
  test::writeTarGz(site / "dotdot.tar.gz", [] {
    auto tree = test::installedTree("1.0.1");
    // From the root, "share/.." leads back to the root and the next ".." to opt, so the entry
    // would land at opt/escaped. The archive is correctly signed in its case, which leaves the
    // path as the reason to refuse it.
    tree.push_back({test::Entry::File, "./share/../../escaped", "x"});
    return tree;
  }());
  const std::string dotdot = test::readAll(site / "dotdot.tar.gz");
  test::writeTarGz(site / "older.tar.gz", test::installedTree("0.9.0"));
  const std::string older = test::readAll(site / "older.tar.gz");
  std::string altered = key.sign(goodArchive, true, kSigned);
  // Both texts are 11 characters long. The archive signature still matches; only the one covering
  // the trusted comment fails.
  altered.replace(altered.find("timestamp:1"), 11, "timestamp:9");
  const std::string b = server->base();

  struct Case {
    const char* name;
    std::string url;
    std::string signature;
    std::string message;
    // 512ull << 20 is 536,870,912 bytes, or 512 MiB. Only the case about the cap lowers it, to 64
    // bytes.
    std::uint64_t cap = 512ull << 20;
  };
  const Case cases[] = {
      {"one byte of the archive changed", b + "/changed.tar.gz", key.sign(goodArchive, true, kSigned),
       "verification failed"},
      {"signature made with another key", b + "/good.tar.gz", otherKey.sign(goodArchive, true, kSigned), "another key"},
      {"signature of another file", b + "/good.tar.gz", key.sign(dotdot, false, kSigned), "verification failed"},
      {"trusted comment altered", b + "/good.tar.gz", altered, "trusted comment"},
      {"truncated download", b + "/good.tar.gz?truncate=100", key.sign(goodArchive, true, kSigned), "cut off"},
      {"redirect to http", b + "/x?redirect=http://127.0.0.1:1/good.tar.gz", key.sign(goodArchive, true, kSigned),
       "another scheme"},
      {"archive with a \"..\" entry", b + "/dotdot.tar.gz", key.sign(dotdot, true, kSigned), "outside the archive"},
      {"archive larger than the cap", b + "/good.tar.gz", key.sign(goodArchive, true, kSigned), "larger than allowed",
       64},
      {"missing archive", b + "/none.tar.gz", key.sign(goodArchive, true, kSigned), "answered 404"},
      {"older archive, validly signed for its own version, offered as 1.0.1", b + "/older.tar.gz",
       key.sign(older, true, "timestamp:1 version:0.9.0 file:older.tar.gz"),
       "signed for version 0.9.0, not the offered version 1.0.1"},
      {"older archive whose signed version was rewritten", b + "/older.tar.gz",
       [&] {
         auto sig = key.sign(older, true, "timestamp:1 version:0.9.0 file:older.tar.gz");
         // Replaces 13 characters with 13. The comment now names the offered version, so the
         // expected refusal is about the comment's signature and not about a version mismatch.
         sig.replace(sig.find("version:0.9.0"), 13, "version:1.0.1");
         return sig;
       }(),
       "trusted comment"},
      {"signature naming no version", b + "/good.tar.gz", key.sign(goodArchive, true, "timestamp:1 file:good.tar.gz"),
       "does not name the version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish("1.0.1", c.url, c.signature);
    auto o = options();
    o.maxDownloadBytes = c.cap;
    Updater updater(io.get_executor(), o);
    auto update = test::runAwait(io, updater.check());
    ASSERT_TRUE(update);
    try {
      test::runAwait(io, updater.downloadAndInstall(*update, [](const Json&) {}));
      // ADD_FAILURE records the failure without throwing, so the disk checks below still run.
      ADD_FAILURE() << "installed";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(installedVersion(), "1.0.0");
    EXPECT_TRUE(fs::is_regular_file(root / kExecutable));
    EXPECT_FALSE(fs::exists(previousVersionPath(root)));
    // The directory above the root may hold the root and nothing else, so a leftover staging
    // directory or download there would fail the case.
    EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(dir.path() / "opt/escaped"));
  }
}

// Fills in only the trusted comment, as no cryptography is involved here, and takes 1.0.0 as the
// running version throughout. The comment must hold exactly one version field, set off by spaces
// or tabs, so "myversion:1.0.1" does not count. The field must equal the offered version and be
// newer than the running one: "version:1.0.0" offered as 1.0.0 matches but is still refused.
TEST(SignedVersion, BindsTheArchiveToTheOfferedNewerVersion) {
  struct Case {
    const char* comment;
    const char* offered;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"version:1.0.1 platform:linux-x86_64 file:a.tar.gz", "1.0.1", nullptr},
      {"timestamp:1700000000\tversion:1.2.0-rc.1\tfile:a.tar.gz", "1.2.0-rc.1", nullptr},
      {"version:1.0.1", "1.0.2", "signed for version 1.0.1, not the offered version 1.0.2"},
      {"version:0.9.9 file:a.tar.gz", "1.0.1", "signed for version 0.9.9"},
      {"version:1.0.0", "1.0.0", "not newer than the running 1.0.0"},
      {"version:1.0.0-rc.2", "1.0.0-rc.2", "not newer than the running 1.0.0"},
      {"timestamp:1 file:a.tar.gz", "1.0.1", "does not name the version"},
      {"gym-desktop 1.0.1 linux-x86_64", "1.0.1", "does not name the version"},
      {"version:1.0.1 version:0.9.0", "1.0.1", "more than one version"},
      {"version:next", "1.0.1", "no valid version"},
      {"myversion:1.0.1", "1.0.1", "does not name the version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    Signature sig;
    sig.trustedComment = c.comment;
    if (!c.error) {
      EXPECT_NO_THROW(checkSignedVersion(sig, c.offered, "1.0.0"));
      continue;
    }
    try {
      checkSignedVersion(sig, c.offered, "1.0.0");
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(SignedVersion, TheAdministratorInstallRefusesAnArchiveNotNewerThanItself) {
  test::TempDir dir;
  const fs::path root = dir.path() / "opt/quorvin-gym-desktop";
  test::installVersion(root, "1.0.0");
  const test::SigningKey key(7);

  // Builds an archive and a signature that agree on the version, so the version's age is the only
  // ground for refusal. Errors pass through to the caller.
  auto offer = [&](const std::string& version) {
    test::writeTarGz(dir.path() / "in/update.tar.gz", test::installedTree(version));
    // The signature file holds the plain text from sign(), without the extra base64 layer that
    // publish() adds for the manifest.
    test::writeAll(dir.path() / "in/update.tar.gz.minisig",
                   key.sign(test::readAll(dir.path() / "in/update.tar.gz"), true, "version:" + version));
    applyUpdateAsAdministrator(dir.path() / "in/update.tar.gz", dir.path() / "in/update.tar.gz.minisig",
                               root / kExecutable, key.publicKey(), "1.0.0", 1 << 20);
  };
  for (const char* version : {"0.9.0", "1.0.0"}) {
    SCOPED_TRACE(version);
    try {
      offer(version);
      ADD_FAILURE() << "installed";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("not newer than the running 1.0.0"), std::string::npos) << e.what();
    }
    EXPECT_EQ(test::readAll(root / "share/quorvin-gym-desktop/version"), "1.0.0");
    EXPECT_FALSE(fs::exists(previousVersionPath(root)));
  }
  // The same steps succeed for a newer version, which shows that the refusals above did not come
  // from the way the files were made.
  offer("1.0.1");
  EXPECT_EQ(test::readAll(root / "share/quorvin-gym-desktop/version"), "1.0.1");
}

// Each case must make check() throw. An empty result, which means no update, would fail the test,
// so a broken manifest cannot pass for being up to date.
TEST_F(UpdaterTest, ChecksRefuseInsecureOrBrokenManifests) {
  struct Case {
    const char* name;
    std::string endpoint;
    std::string manifest;
    // 1 << 20 is 1,048,576 bytes. The deeply nested manifest adds only about 20,000, so its
    // refusal is not due to size.
    std::uint64_t cap = 1 << 20;
  };
  const std::string sig = encodeBase64(key.sign(goodArchive, true, kSigned));
  auto manifest = [&](const std::string& url) {
    return Json{{"version", "1.0.1"}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}}}}}.dump();
  };
  // A manifest that is otherwise good but nests deeper than any JSON the app reads.
  std::string deep = manifest(server->base() + "/good.tar.gz");
  // Inserts before the closing brace, so the text stays well-formed JSON with one extra member of
  // 10,000 nested arrays.
  deep.insert(deep.size() - 1, ",\"extra\":" + std::string(10000, '[') + std::string(10000, ']'));
  const Case cases[] = {
      {"http download URL", server->base(), manifest("http://127.0.0.1/good.tar.gz")},
      {"http endpoint", "http://127.0.0.1:1", manifest(server->base() + "/good.tar.gz")},
      {"not JSON", server->base(), "<html>"},
      {"nested too deeply", server->base(), deep},
      {"no build for this platform", server->base(), R"({"version":"1.0.1","platforms":{"darwin-aarch64":{}}})"},
      {"not a version", server->base(), R"({"version":"next","platforms":{}})"},
      {"manifest over the cap", server->base(), manifest(server->base() + "/good.tar.gz"), 16},
      {"endpoint answering 404", server->base() + "/nowhere", manifest(server->base() + "/good.tar.gz")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeAll(site / "updates/gym-desktop/latest.json", c.manifest);
    auto o = options();
    o.endpoint = c.endpoint;
    o.maxManifestBytes = c.cap;
    Updater updater(io.get_executor(), o);
    EXPECT_ANY_THROW(test::runAwait(io, updater.check()));
  }
}

// The manifest and signature are good, and only the test authority is taken out of the options.
// The failure must therefore come from the server's certificate, which chains to that authority.
TEST_F(UpdaterTest, TrustsOnlyTheSystemStoreWithoutTheTestAuthority) {
  publish("1.0.1", server->base() + "/good.tar.gz", key.sign(goodArchive, true, kSigned));
  auto o = options();
  o.extraCaPem.clear();
  Updater updater(io.get_executor(), o);
  EXPECT_ANY_THROW(test::runAwait(io, updater.check()));
}

}  // namespace
}  // namespace gym::updater
