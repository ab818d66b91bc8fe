/*
 * Keeps secrets in the system keyring through libsecret, or in secrets.json when built without it,
 * when no session bus is set or once a keyring call fails. KeyringOrFile tracks this in mode_:
 * keyring calls report to answered() or fallBack(), and nothing leaves File mode once it is
 * entered.
 */
#include "gtk/secret_store.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/spdlog.h>

#if defined(GYM_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

#include "gym/build_settings.hpp"

namespace gym::host {

#if defined(GYM_HAVE_LIBSECRET)
namespace {

// The schema name and the two attributes identify stored entries, so changing them would leave
// existing secrets unfound. The entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.brambletonix.quorvin.gym.desktop.Secret",
                                 SECRET_SCHEMA_NONE,
                                 {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SecretSchemaAttributeType(0)}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

class KeyringOrFile : public platform::SecretStore {
 public:
  // The profile is the directory's text as given: two spellings of one directory count as two
  // profiles in the keyring.
  explicit KeyringOrFile(const std::filesystem::path& configDir)
      : profile_(configDir.string()), file_(configDir / "secrets.json") {}

  std::optional<std::string> get(const std::string& key) override {
    if (!useKeyring()) return file_.get(key);
    GError* error = nullptr;
    // Attributes are passed as name and value pairs, and the closing nullptr ends that list.
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "profile", profile_.c_str(), "key",
                                               key.c_str(), nullptr);
    if (error) return fallBack(error), file_.get(key);
    answered();
    // Nothing in the keyring: a run without it (or browser mode) may have kept one in the file.
    if (!value) return file_.get(key);
    // Copied first, because secret_password_free wipes and releases the keyring's buffer.
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void set(const std::string& key, const std::string& value) override {
    if (!useKeyring()) return file_.set(key, value);
    GError* error = nullptr;
    std::string label = std::string(settings::kProductName) + " (" + key + ")";
    // Storing under the same profile and key replaces the earlier entry.
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                               "profile", profile_.c_str(), "key", key.c_str(), nullptr);
    if (error) return fallBack(error), file_.set(key, value);
    answered();
    // Once the keyring holds it, no older copy stays behind in the file.
    try {
      // A failure here is logged and not passed on, because the new value is already stored and
      // get() asks the keyring first.
      file_.erase(key);
    } catch (const std::exception& e) {
      spdlog::warn("[secrets] could not remove an older copy from the file: {}", e.what());
    }
  }

  // Both places are cleared: if the file kept its copy, get() would return it as soon as the
  // keyring reported no entry.
  void erase(const std::string& key) override {
    if (useKeyring()) {
      GError* error = nullptr;
      secret_password_clear_sync(schema(), nullptr, &error, "profile", profile_.c_str(), "key", key.c_str(), nullptr);
      if (error)
        fallBack(error);
      else
        answered();
    }
    file_.erase(key);  // also clears what an earlier run without keyring kept
  }

 private:
  enum class Mode { Undecided, Keyring, File };

  // Without a session bus there is no keyring to ask (and asking could start a bus).
  bool useKeyring() {
    std::lock_guard lock(mutex_);
    if (mode_ == Mode::Undecided) {
      const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      // A variable that is set but empty counts as no bus. With a bus the mode stays Undecided
      // until the first call is answered.
      if (!bus || !*bus) {
        mode_ = Mode::File;
        spdlog::info("[secrets] no session bus; keeping secrets in an owner-only file");
      }
    }
    return mode_ != Mode::File;
  }
  void answered() {
    std::lock_guard lock(mutex_);
    if (mode_ != Mode::Undecided) return;
    mode_ = Mode::Keyring;
    spdlog::info("[secrets] keeping secrets in the system keyring");
  }
  // Takes ownership of error and frees it. The warning appears on the change to File mode and not
  // on later failures.
  void fallBack(GError* error) {
    std::lock_guard lock(mutex_);
    if (mode_ != Mode::File)
      spdlog::warn("[secrets] system keyring unreachable ({}); keeping secrets in an owner-only file",
                   error->message ? error->message : "?");
    mode_ = Mode::File;
    g_error_free(error);
  }

  std::string profile_;
  platform::FileSecretStore file_;
  // Guards mode_ and is not held during keyring calls, so a slow one does not block other threads
  // that check the mode.
  std::mutex mutex_;
  Mode mode_ = Mode::Undecided;
};

}  // namespace

std::shared_ptr<platform::SecretStore> makeSecretStore(const std::filesystem::path& configDir) {
  return std::make_shared<KeyringOrFile>(configDir);
}
#else
std::shared_ptr<platform::SecretStore> makeSecretStore(const std::filesystem::path& configDir) {
  return std::make_shared<platform::FileSecretStore>(configDir / "secrets.json");
}
#endif

}  // namespace gym::host
