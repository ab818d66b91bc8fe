#pragma once
// Where the backend session (tokens) is kept between runs: the platform's
// secret store (the system keyring in the window, an owner-only file in browser
// mode). Values are never logged.
#include <map>
#include <optional>
#include <string>

#include "platform/platform.hpp"

namespace gym::backend {

class SessionStorage {
 public:
  virtual ~SessionStorage() = default;
  virtual std::optional<std::string> load(const std::string& key) = 0;
  virtual void save(const std::string& key, const std::string& value) = 0;
  virtual void remove(const std::string& key) = 0;
};

// The session in the platform's secret store, which outlives this object. The
// store picks keyring or file itself, at first use: building this touches
// nothing.
class PlatformSessionStorage : public SessionStorage {
 public:
  explicit PlatformSessionStorage(platform::SecretStore& secrets) : secrets_(secrets) {}
  std::optional<std::string> load(const std::string& key) override { return secrets_.get(key); }
  void save(const std::string& key, const std::string& value) override { secrets_.set(key, value); }
  void remove(const std::string& key) override { secrets_.erase(key); }

 private:
  platform::SecretStore& secrets_;
};

// In-memory storage (ephemeral clients and tests).
class MemorySessionStorage : public SessionStorage {
 public:
  std::optional<std::string> load(const std::string& key) override;
  void save(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace gym::backend
