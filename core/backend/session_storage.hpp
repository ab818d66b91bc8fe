#pragma once
// Where the backend session (tokens) is kept between runs. Core-owned: the
// system keyring (Secret Service) when one is reachable, else a file that only
// the user can read in the configuration directory. Values are never logged.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace gym::backend {

class SessionStorage {
 public:
  virtual ~SessionStorage() = default;
  virtual std::optional<std::string> load(const std::string& key) = 0;
  virtual void save(const std::string& key, const std::string& value) = 0;
  virtual void remove(const std::string& key) = 0;
  virtual const char* kind() const = 0;
};

// "<dir>/<key>.json", created with mode 0600 inside a 0700 directory.
class FileSessionStorage : public SessionStorage {
 public:
  explicit FileSessionStorage(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::optional<std::string> load(const std::string& key) override;
  void save(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;
  const char* kind() const override { return "file"; }
  std::filesystem::path pathFor(const std::string& key) const;

 private:
  std::filesystem::path dir_;
};

// In-memory storage (ephemeral clients and tests).
class MemorySessionStorage : public SessionStorage {
 public:
  std::optional<std::string> load(const std::string& key) override;
  void save(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;
  const char* kind() const override { return "memory"; }

 private:
  std::map<std::string, std::string> values_;
};

// The keyring when the build has libsecret and a Secret Service answers,
// else the file store under `configDir`.
std::shared_ptr<SessionStorage> makeDefaultSessionStorage(const std::filesystem::path& configDir);

}  // namespace gym::backend
