/*
 * Finds, downloads and installs a newer release. A check fetches the manifest and turns it into an
 * offer only when its version beats the running one; the install step streams the archive into a
 * private folder, then verifies signature and signed version on a separate file thread before
 * unpacking. Where the installation folder cannot be changed by this user, the same executable is
 * started through pkexec and repeats the verification on its own copy. The coroutines share one
 * state object, whose flag admits a single install at a time.
 */
#include "updater/updater.hpp"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "bridge/async.hpp"
#include "updater/fetch.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/version.hpp"
#include "util/json.hpp"

extern char** environ;

namespace gym::updater {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";

// Reads a string member. An optional one that is absent or null gives an empty string, but one of
// another type, such as a number, throws just as a missing required one does. The contains() test
// has to come first, because indexing a const Json with an absent key is undefined.
std::string stringField(const Json& object, const char* key, bool required) {
  if (object.contains(key) && object[key].is_string()) return object[key].get<std::string>();
  if (required || (object.contains(key) && !object[key].is_null()))
    throw std::runtime_error(std::string("the update manifest has no valid \"") + key + "\"");
  return {};
}

// A folder only this user can read, removed with everything in it when dropped.
class PrivateFolder {
 public:
  PrivateFolder() {
    std::string pattern = (fs::temp_directory_path() / "gym-desktop-update-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable,
    // null-terminated buffer. It also creates the folder with access for its owner alone.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
      throw std::runtime_error(std::string("cannot create a temporary folder: ") + std::strerror(errno));
    path_ = buf.data();
  }
  // The error_code overload keeps a failed removal from throwing out of a destructor, which could
  // end the process during unwinding.
  ~PrivateFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, possibly while the other object still uses
  // it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// On Linux this link names the file the process was started from. An unreadable link gives an
// empty path instead of an exception.
fs::path runningExecutable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

void writePrivateFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Runs this program again with administrator rights and blocks until it ends, so it belongs on the
// file thread and not on the core loop. A non-zero exit, whether from the prompt or from the
// install, becomes an InstallError.
void pkexecInstall(const fs::path& executable, const fs::path& archive, const fs::path& signature) {
  if (::access(kPkexec, X_OK) != 0)
    throw InstallError(
        "the installation folder cannot be changed by this user and no authorisation prompt (pkexec) is available");
  std::vector<std::string> args = {kPkexec, executable.string(), "--apply-update", archive.string(),
                                   signature.string()};
  // The pointers refer to the strings in args, so args must stay unchanged and alive until the
  // spawn. The array has to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, kPkexec, nullptr, nullptr, argv.data(), environ) != 0)
    throw InstallError("cannot start the authorisation prompt");
  int status = 0;
  // A signal arriving during the wait interrupts waitpid without the child having ended, so the
  // wait is taken up again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // WEXITSTATUS means something only after a normal exit, so a child killed by a signal is sorted
  // out first and also counts as a failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw InstallError("the update was not installed: the authorisation was refused or the install failed");
}

// On the file thread: nothing is unpacked before the signature and the
// version it is made for hold.
asio::awaitable<void> verifyAndInstall(fs::path archive, Signature signature, PublicKey key, fs::path root,
                                       std::uint64_t maxBytes, bool direct, fs::path signatureFile,
                                       ElevatedInstall elevated, std::string offeredVersion,
                                       std::string currentVersion) {
  // Must come first: the trusted comment that the next step reads the version from is covered by
  // the global signature checked here.
  verifyFile(archive, signature, key);
  checkSignedVersion(signature, offeredVersion, currentVersion);
  if (direct)
    installArchive(archive, root, maxBytes);
  else
    elevated(archive, signatureFile);
  co_return;
}

}  // namespace

// Splits the trusted comment at spaces and tabs and looks for the one field that starts with
// "version:". For "version:1.4.0 platform:x" the first field ends at index 13, dropping the
// 8-character prefix leaves "1.4.0", and the search goes on at 14. Doubled separators only produce
// empty fields, which match nothing.
std::string signedVersion(const Signature& signature) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  const std::string& comment = signature.trustedComment;
  std::size_t pos = 0;
  while (pos < comment.size()) {
    auto end = comment.find_first_of(" \t", pos);
    if (end == std::string::npos) end = comment.size();
    std::string_view field(comment.data() + pos, end - pos);
    if (field.substr(0, kField.size()) == kField) {
      // Two version fields would leave open which one counts, so even two equal ones are refused.
      if (found) throw std::runtime_error("the update's signature names more than one version");
      found = std::string(field.substr(kField.size()));
    }
    pos = end + 1;
  }
  if (!found) throw std::runtime_error("the update's signature does not name the version it was made for");
  if (!parseVersion(*found)) throw std::runtime_error("the update's signature names no valid version: " + *found);
  return *found;
}

void checkSignedVersion(const Signature& signature, const std::string& offeredVersion,
                        const std::string& currentVersion) {
  const std::string version = signedVersion(signature);
  // The comparison is by text, not by precedence: "v1.4.0" and "1.4.0" parse to the same version
  // but do not match here.
  if (version != offeredVersion)
    throw std::runtime_error("the update archive is signed for version " + version + ", not the offered version " +
                             offeredVersion + "; nothing was installed");
  auto running = parseVersion(currentVersion);
  if (!running) throw std::runtime_error("the running version is not a version: " + currentVersion);
  // The dereference is sound because signedVersion has already thrown for text that does not
  // parse. An equal version is refused too, so the running release is not installed over itself.
  if (compareVersions(*parseVersion(version), *running) <= 0)
    throw std::runtime_error("the update archive is signed for version " + version + ", not newer than the running " +
                             currentVersion + "; nothing was installed");
}

// The version is judged before the platforms, so a manifest that offers nothing newer gives
// nullopt even if it has no build for this platform. Running 1.2.0-beta.1 is offered 1.2.0;
// running 1.2.0 is not offered 1.2.0-beta.2.
std::optional<UpdateInfo> offeredUpdate(const Json& manifest, const std::string& currentVersion,
                                        const std::string& platformKey) {
  if (!manifest.is_object()) throw std::runtime_error("the update manifest is not an object");
  UpdateInfo info;
  info.version = stringField(manifest, "version", true);
  auto offered = parseVersion(info.version);
  if (!offered) throw std::runtime_error("the update manifest's version is not a version: " + info.version);
  auto running = parseVersion(currentVersion);
  if (!running) throw std::runtime_error("the running version is not a version: " + currentVersion);
  if (compareVersions(*offered, *running) <= 0) return std::nullopt;
  info.currentVersion = currentVersion;
  info.body = stringField(manifest, "notes", false);
  info.date = stringField(manifest, "pub_date", false);
  if (!manifest.contains("platforms") || !manifest["platforms"].is_object())
    throw std::runtime_error("the update manifest has no platforms");
  const auto& platforms = manifest["platforms"];
  if (!platforms.contains(platformKey) || !platforms[platformKey].is_object())
    throw std::runtime_error("the update manifest has no build for " + platformKey);
  info.url = stringField(platforms[platformKey], "url", true);
  info.signature = stringField(platforms[platformKey], "signature", true);
  if (info.url.rfind("https://", 0) != 0) throw std::runtime_error("only https addresses are used for updates");
  info.rawJson = manifest;
  return info;
}

// Held by shared_ptr: each coroutine below takes its own reference, so this state outlives the
// Updater while one of them is suspended.
struct Updater::Impl {
  asio::any_io_executor executor;
  UpdaterOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  // One thread, so file jobs run one after another.
  asio::thread_pool files{1};  // unpacking and renames, off the core loop
  bool installing = false;
};

Updater::Updater(asio::any_io_executor executor, UpdaterOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->options = std::move(options);
  // Resolved once, so the installation root and the default elevated install work from the same
  // path.
  if (impl_->options.executable.empty()) impl_->options.executable = runningExecutable();
  impl_->tls = makeTlsContext(impl_->options.extraCaPem);
  if (!impl_->options.elevatedInstall) {
    // Captures a copy of the path rather than the state object, which would otherwise hold a
    // reference to itself and never be freed.
    impl_->options.elevatedInstall = [exe = impl_->options.executable](const fs::path& a, const fs::path& s) {
      pkexecInstall(exe, a, s);
    };
  }
}

// stop() drops file jobs that have not begun, and join() blocks until the one already running
// returns, which can include waiting for the authorisation prompt.
Updater::~Updater() {
  impl_->files.stop();
  impl_->files.join();
}

fs::path Updater::installationRoot() const { return updater::installationRoot(impl_->options.executable); }

void Updater::forgetPreviousVersion() const {
  try {
    removePreviousVersion(installationRoot());
  } catch (const InstallError&) {
    // Not an installation of our own (a build tree): nothing was kept.
  }
}

asio::awaitable<std::optional<UpdateInfo>> Updater::check() {
  auto impl = impl_;
  const auto& o = impl->options;
  std::string base = o.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string text;
  FetchHandlers handlers;
  // The reference to text stays valid because both live in this coroutine's frame until the fetch
  // has been awaited.
  handlers.chunk = [&text](const char* data, std::size_t size) { text.append(data, size); };
  co_await fetch(impl->executor, *impl->tls, base + kManifestPath, o.maxManifestBytes, handlers, o.timeout);
  auto manifest = parseJsonOrDiscarded(text);
  if (manifest.is_discarded()) throw std::runtime_error("the update manifest is not JSON");
  co_return offeredUpdate(manifest, o.currentVersion, o.platformKey);
}

asio::awaitable<void> Updater::downloadAndInstall(UpdateInfo update, OnEvent onEvent) {
  auto impl = impl_;
  // No co_await stands between this test and setting the flag, so calls interleaved on one thread
  // cannot both get through.
  if (impl->installing) throw std::runtime_error("an update is already being installed");
  impl->installing = true;
  // Clears the flag on every way out, exceptions included. It is declared after impl and before
  // the temporary folder, so the folder is removed first, then the flag is cleared, and only then
  // is the state released.
  struct Done {
    Impl* impl;
    ~Done() { impl->installing = false; }
  } done{impl.get()};
  const auto& o = impl->options;

  // Everything that can be checked before the download is.
  const auto key = parsePublicKey(o.publicKey);
  const auto signature = parseSignature(update.signature);
  const auto root = installationRoot();

  PrivateFolder temp;
  const fs::path archive = temp.path() / "update.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write the download");
    FetchHandlers handlers;
    handlers.started = [&onEvent](std::optional<std::uint64_t> length) {
      onEvent(Json{{"event", "Started"}, {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
    };
    // Each event carries the size of its own chunk, not a running total: chunks of 16384 and 100
    // bytes must be added up by the receiver. A failed write is not reported here; the stream
    // keeps its error state until the check after the download.
    handlers.chunk = [&onEvent, &out](const char* data, std::size_t size) {
      out.write(data, static_cast<std::streamsize>(size));
      onEvent(Json{{"event", "Progress"}, {"data", {{"chunkLength", size}}}});
    };
    co_await fetch(impl->executor, *impl->tls, update.url, o.maxDownloadBytes, handlers, o.timeout);
    // Closing flushes what is still buffered, so a disk that fills up at the very end is noticed
    // by the check that follows.
    out.close();
    if (!out) throw std::runtime_error("cannot write the download");
  }
  // Marks the end of the download only. Verification and installation come afterwards, and their
  // failure reaches the caller as an exception, not as an event.
  onEvent(Json{{"event", "Finished"}});

  // Verified before anything outside the private folder is touched.
  const std::uint64_t maxBytes = o.maxDownloadBytes;
  const bool direct = canReplace(root);
  fs::path signatureFile = temp.path() / "update.tar.gz.minisig";
  // Only the elevated process needs the signature as a file; for a direct install the path is
  // passed along but not read.
  if (!direct) writePrivateFile(signatureFile, update.signature);
  auto task = verifyAndInstall(archive, signature, key, root, maxBytes, direct, signatureFile, o.elevatedInstall,
                               update.version, o.currentVersion);
  // Suspends this coroutine while the file thread works and rethrows here whatever fails there.
  // The temporary folder lives in this frame, so the archive stays in place until the install has
  // ended.
  co_await asio::co_spawn(impl->files, std::move(task), asio::use_awaitable);
  spdlog::info("[updater] installed version {}", update.version);
}

void applyUpdateAsAdministrator(const fs::path& archive, const fs::path& signature, const fs::path& executable,
                                const std::string& publicKey, const std::string& currentVersion,
                                std::uint64_t maxBytes) {
  const auto key = parsePublicKey(publicKey);
  std::ifstream sigIn(signature, std::ios::binary);
  if (!sigIn) throw InstallError("cannot read the signature");
  std::string sigText((std::istreambuf_iterator<char>(sigIn)), std::istreambuf_iterator<char>());
  // The file holds the manifest's signature text unchanged, still base64-encoded as a whole, a
  // form parseSignature accepts.
  const auto sig = parseSignature(sigText);
  // A copy of our own: the caller's file cannot change between check and use.
  PrivateFolder temp;
  const fs::path copy = temp.path() / "update.tar.gz";
  std::error_code ec;
  // When the size cannot be read, file_size returns the largest possible value and sets ec, so
  // that case ends in the same refusal.
  if (fs::file_size(archive, ec) > maxBytes || ec) throw InstallError("the update archive is larger than allowed");
  fs::copy_file(archive, copy, ec);
  if (ec) throw InstallError("cannot copy the update archive: " + ec.message());
  verifyFile(copy, sig, key);
  // No manifest here: the signed version itself must be newer than this program's.
  checkSignedVersion(sig, signedVersion(sig), currentVersion);
  // Installs from the copy that was verified, not from the caller's path.
  installArchive(copy, updater::installationRoot(executable), maxBytes);
}

// Registers the two commands. The handlers share ownership of the updater but keep only references
// to the event hub and the resource table, so both must outlive the router's handlers.
void exposeUpdater(bridge::Router& router, bridge::EventHub& events, bridge::ResourceTable& resources,
                   asio::any_io_executor executor, std::shared_ptr<Updater> updater) {
  router.add(
      "plugin:updater|check",
      bridge::coHandler(executor, [updater, &resources](bridge::Json, bridge::Caller) -> asio::awaitable<bridge::Json> {
        auto update = co_await updater->check();
        if (!update) co_return nullptr;
        // The offer stays on this side and the page gets its number, so the later install takes
        // its address and signature from the stored offer rather than from the page.
        long long rid = resources.add(*update);
        co_return bridge::Json{{"rid", rid},
                               {"currentVersion", update->currentVersion},
                               {"version", update->version},
                               {"date", update->date.empty() ? bridge::Json(nullptr) : bridge::Json(update->date)},
                               {"body", update->body.empty() ? bridge::Json(nullptr) : bridge::Json(update->body)},
                               {"rawJson", update->rawJson}};
      }));
  router.add("plugin:updater|download_and_install",
             bridge::coHandler(executor,
                               [updater, &resources, &events](bridge::Json args,
                                                              bridge::Caller caller) -> asio::awaitable<bridge::Json> {
                                 if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_integer())
                                   throw std::invalid_argument("missing rid");
                                 auto channel = bridge::parseChannel(args.value("onEvent", bridge::Json()));
                                 if (!channel) throw std::invalid_argument("missing onEvent channel");
                                 auto* item = resources.get(args["rid"].get<long long>());
                                 // The pointer form of any_cast gives null when the number belongs
                                 // to a resource of another kind, so that case ends in the same
                                 // "unknown update" error as an unknown number.
                                 auto* update = item ? std::any_cast<UpdateInfo>(item) : nullptr;
                                 if (!update) throw std::invalid_argument("unknown update");
                                 int page = caller.page;
                                 long long id = *channel;
                                 // The update is passed by value, so the download works on its own
                                 // copy and no longer depends on the table entry.
                                 co_await updater->downloadAndInstall(*update, [&events, page, id](const Json& event) {
                                   events.sendToChannel(page, id, event);
                                 });
                                 co_return nullptr;
                               }));
}

}  // namespace gym::updater
