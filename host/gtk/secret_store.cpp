#include "gtk/secret_store.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

#if defined(GYM_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

#include "gym/build_settings.hpp"

namespace gym::host {

#if defined(GYM_HAVE_LIBSECRET)
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.brambletonix.quorvin.gym.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"profile", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

class KeyringOrFile : public platform::SecretStore {
 public:
  explicit KeyringOrFile(const std::filesystem::path& configDir)
      : profile_(configDir.string()), file_(configDir / "secrets.json") {}

  std::optional<std::string> get(const std::string& key) override {
    if (useFile()) return file_.get(key);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "profile", profile_.c_str(), "key",
                                               key.c_str(), nullptr);
    if (error) return fail(error), file_.get(key);
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }

  void set(const std::string& key, const std::string& value) override {
    if (useFile()) return file_.set(key, value);
    GError* error = nullptr;
    std::string label = std::string(settings::kProductName) + " (" + key + ")";
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                               "profile", profile_.c_str(), "key", key.c_str(), nullptr);
    if (error) return fail(error), file_.set(key, value);
  }

  void erase(const std::string& key) override {
    if (!useFile()) {
      GError* error = nullptr;
      secret_password_clear_sync(schema(), nullptr, &error, "profile", profile_.c_str(), "key", key.c_str(), nullptr);
      if (error) fail(error);
    }
    file_.erase(key);  // also clears what an earlier run without keyring kept
  }

 private:
  bool useFile() {
    std::lock_guard lock(mutex_);
    return fallback_;
  }
  void fail(GError* error) {
    std::lock_guard lock(mutex_);
    if (!fallback_)
      spdlog::warn("[secrets] system keyring unreachable ({}); keeping secrets in an owner-only file",
                   error->message ? error->message : "?");
    fallback_ = true;
    g_error_free(error);
  }

  std::string profile_;
  platform::FileSecretStore file_;
  std::mutex mutex_;
  bool fallback_ = false;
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
