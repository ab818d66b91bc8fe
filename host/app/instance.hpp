#pragma once
// Single instance per configuration directory. The running instance listens on
// a local socket in its configuration directory; a second launch hands it its
// deep links (or just asks it to come to the front) and exits. Works the same
// for the window and for browser mode.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace gym::host {

std::filesystem::path instanceSocketPath(const std::filesystem::path& configDir);

// Tries to hand `urls` to a running instance (an empty list asks it to come
// to the front). true when an instance took them.
bool forwardToRunningInstance(const std::filesystem::path& configDir, const std::vector<std::string>& urls);

class InstanceServer {
 public:
  // Called on the io_context's thread; `urls` is empty for a plain activation.
  using OnMessage = std::function<void(std::vector<std::string> urls)>;
  InstanceServer(boost::asio::io_context& io, const std::filesystem::path& configDir, OnMessage onMessage);
  ~InstanceServer();
  // Stops listening and removes the socket. On the io_context's thread.
  void close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace gym::host
