#include "backend/session_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#ifdef GYM_HAVE_LIBSECRET
#include <libsecret/secret.h>
#endif

#include "gym/build_settings.hpp"
#include "util/files.hpp"

namespace gym::backend {

namespace fs = std::filesystem;

fs::path FileSessionStorage::pathFor(const std::string& key) const {
  std::string name;
  for (char c : key) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
  return dir_ / (name + ".json");
}

std::optional<std::string> FileSessionStorage::load(const std::string& key) {
  std::ifstream in(pathFor(key), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void FileSessionStorage::save(const std::string& key, const std::string& value) {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  writeFileAtomically(pathFor(key), value, 0600);
}

void FileSessionStorage::remove(const std::string& key) {
  std::error_code ec;
  fs::remove(pathFor(key), ec);
}

std::optional<std::string> MemorySessionStorage::load(const std::string& key) {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}
void MemorySessionStorage::save(const std::string& key, const std::string& value) { values_[key] = value; }
void MemorySessionStorage::remove(const std::string& key) { values_.erase(key); }

#ifdef GYM_HAVE_LIBSECRET
namespace {

const SecretSchema* sessionSchema() {
  static const SecretSchema schema = {
      "com.brambletonix.quorvin.gym.desktop.Session",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

class KeyringSessionStorage : public SessionStorage {
 public:
  std::optional<std::string> load(const std::string& key) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(sessionSchema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) {
      spdlog::warn("[auth] keyring lookup failed: {}", error->message);
      g_error_free(error);
      return std::nullopt;
    }
    if (!value) return std::nullopt;
    std::string out(value);
    secret_password_free(value);
    return out;
  }
  void save(const std::string& key, const std::string& value) override {
    GError* error = nullptr;
    secret_password_store_sync(sessionSchema(), SECRET_COLLECTION_DEFAULT, settings::kProductName, value.c_str(),
                               nullptr, &error, "key", key.c_str(), nullptr);
    if (error) {
      std::string msg = error->message;
      g_error_free(error);
      throw std::runtime_error("could not store the session in the keyring: " + msg);
    }
  }
  void remove(const std::string& key) override {
    GError* error = nullptr;
    secret_password_clear_sync(sessionSchema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) {
      spdlog::warn("[auth] keyring clear failed: {}", error->message);
      g_error_free(error);
    }
  }
  const char* kind() const override { return "keyring"; }
};

bool secretServiceReachable() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!bus || !*bus) return false;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (error) {
    g_error_free(error);
    return false;
  }
  if (!service) return false;
  // The daemon answers a lookup only when it is really there.
  gchar* probe = secret_password_lookup_sync(sessionSchema(), nullptr, &error, "key", "__probe__", nullptr);
  if (probe) secret_password_free(probe);
  g_object_unref(service);
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

}  // namespace
#endif

std::shared_ptr<SessionStorage> makeDefaultSessionStorage(const fs::path& configDir) {
#ifdef GYM_HAVE_LIBSECRET
  if (secretServiceReachable()) return std::make_shared<KeyringSessionStorage>();
#endif
  return std::make_shared<FileSessionStorage>(configDir);
}

}  // namespace gym::backend
