#pragma once
// The updater: reads the release manifest, offers a newer version, downloads
// its archive with progress into a private temporary folder, verifies the
// signature and only then installs it (see install.hpp). Commands:
// "plugin:updater|check" and "plugin:updater|download_and_install".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "bridge/events.hpp"
#include "bridge/resources.hpp"
#include "bridge/router.hpp"
#include "updater/minisign.hpp"

namespace boost::asio::ssl {
class context;
}

namespace gym::updater {

using Json = nlohmann::json;

// Path of the manifest below the update endpoint.
inline constexpr const char* kManifestPath = "/updates/gym-desktop/latest.json";
inline constexpr const char* kPlatformKey = "linux-x86_64";

// Installs an archive into an installation folder this user may not change,
// with the system's authorisation prompt. Throws on failure.
using ElevatedInstall =
    std::function<void(const std::filesystem::path& archive, const std::filesystem::path& signature)>;

struct UpdaterOptions {
  std::string endpoint;        // https base URL of the maker's host
  std::string publicKey;       // base64 minisign public key
  std::string currentVersion;  // the running version
  std::string platformKey = kPlatformKey;
  std::filesystem::path executable;  // the installed executable; empty: this process's
  std::string extraCaPem;            // test builds only: one more trusted authority
  std::uint64_t maxDownloadBytes = 512ull << 20;
  std::uint64_t maxManifestBytes = 1ull << 20;
  std::chrono::seconds timeout{60};  // without any progress
  ElevatedInstall elevatedInstall;   // empty: pkexec
};

struct UpdateInfo {
  std::string version;
  std::string currentVersion;
  std::string date;
  std::string body;
  Json rawJson;
  std::string url;
  std::string signature;
};

// The version an archive's signature carries: the "version:X.Y.Z" field of
// its trusted comment, which the global signature covers (scripts/release
// writes "version:X.Y.Z platform:... file:..."). Throws std::runtime_error
// when there is none, more than one, or it is not a version.
std::string signedVersion(const Signature& signature);

// Refuses (std::runtime_error) a verified archive whose signed version is not
// `offeredVersion` or is not newer than `currentVersion`: an older archive,
// genuinely signed, offered under a newer manifest version is not installed.
void checkSignedVersion(const Signature& signature, const std::string& offeredVersion,
                        const std::string& currentVersion);

// Parses a manifest; nullopt when its version is not newer than `currentVersion`.
// Throws std::runtime_error when the manifest is malformed or lacks `platformKey`.
std::optional<UpdateInfo> offeredUpdate(const Json& manifest, const std::string& currentVersion,
                                        const std::string& platformKey);

class Updater {
 public:
  Updater(boost::asio::any_io_executor executor, UpdaterOptions options);
  ~Updater();

  boost::asio::awaitable<std::optional<UpdateInfo>> check();

  // Events: {"event":"Started","data":{"contentLength":n|null}}, then
  // {"event":"Progress","data":{"chunkLength":n}}..., then {"event":"Finished"}.
  using OnEvent = std::function<void(const Json& event)>;
  boost::asio::awaitable<void> downloadAndInstall(UpdateInfo update, OnEvent onEvent);

  // The installation folder of the running executable (throws InstallError).
  std::filesystem::path installationRoot() const;

  // At start: the version that replaced the previous one has now started, so
  // the previous one kept beside the installation goes.
  void forgetPreviousVersion() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The authorisation-prompt side of an install: run as the administrator by
// "gym-desktop --apply-update ARCHIVE SIGNATURE". Copies the archive into a
// folder of its own, verifies it against `publicKey` again and installs it
// into the installation folder of `executable` when the version it is signed
// for is newer than `currentVersion` (the version of that executable). Throws
// on failure.
void applyUpdateAsAdministrator(const std::filesystem::path& archive, const std::filesystem::path& signature,
                                const std::filesystem::path& executable, const std::string& publicKey,
                                const std::string& currentVersion, std::uint64_t maxBytes);

// "plugin:updater|check" and "plugin:updater|download_and_install".
void exposeUpdater(bridge::Router& router, bridge::EventHub& events, bridge::ResourceTable& resources,
                   boost::asio::any_io_executor executor, std::shared_ptr<Updater> updater);

}  // namespace gym::updater
