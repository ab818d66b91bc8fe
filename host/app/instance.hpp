#pragma once
// Single instance per configuration directory. The instance is the process
// that holds the directory's lock file, taken at start and kept for the
// process's life; it listens on a local socket in the directory. Any other
// launch hands it its deep links (or just asks it to come to the front) and
// exits. Works the same for the window and for browser mode.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace gym::host {

std::filesystem::path instanceSocketPath(const std::filesystem::path& configDir);
std::filesystem::path instanceLockPath(const std::filesystem::path& configDir);

// The exclusive lock on a configuration directory. The descriptor is closed
// on exec, so a restart hands the lock to the new program image.
class InstanceLock {
 public:
  // Takes the lock, creating the directory and the lock file when missing;
  // nullopt when another process holds it. Throws when the file cannot be
  // opened or locked for another reason.
  static std::optional<InstanceLock> tryAcquire(const std::filesystem::path& configDir);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

  const std::filesystem::path& configDir() const { return configDir_; }

 private:
  InstanceLock(std::filesystem::path configDir, int fd) : configDir_(std::move(configDir)), fd_(fd) {}
  std::filesystem::path configDir_;
  int fd_ = -1;
};

// Tries to hand `urls` to a running instance (an empty list asks it to come
// to the front). true when an instance took them.
bool forwardToRunningInstance(const std::filesystem::path& configDir, const std::vector<std::string>& urls);

// Decides at start whether this launch is the instance of `configDir`. When
// the lock is free it is taken and returned: this process runs. Otherwise
// `urls` are handed to the holder, waiting up to `patience` for it to listen
// (it may have started a moment ago), and nullopt is returned: this launch
// exits. Throws when the holder takes no hand-over in that time.
std::optional<InstanceLock> claimInstance(const std::filesystem::path& configDir, const std::vector<std::string>& urls,
                                          std::chrono::milliseconds patience = std::chrono::seconds(30));

class InstanceServer {
 public:
  // Called on the io_context's thread; `urls` is empty for a plain activation.
  using OnMessage = std::function<void(std::vector<std::string> urls)>;
  // Listens for other launches. Only the lock holder listens, so a socket file
  // left at the path is stale (its instance is gone) and is replaced.
  InstanceServer(boost::asio::io_context& io, const InstanceLock& lock, OnMessage onMessage);
  ~InstanceServer();
  // Stops listening and removes the socket. On the io_context's thread.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace gym::host
