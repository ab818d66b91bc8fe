#pragma once
// Browser mode: the asset table and the host bridge over HTTP and a WebSocket,
// on loopback only, guarded by a random per-launch token.
//   POST /bridge/invoke   {cmd, args[, headers][, body]} → {ok, result|error}
//   GET  /bridge/ws?token= events, channel messages and state: {callback, payload}
// Requests whose Host or Origin is not this address get 403; bridge requests
// without the right token get 401.
#include <memory>
#include <string>

#include "assets/asset_table.hpp"

namespace gym::app {
class Core;
}

namespace gym::host {

class BrowserServer {
 public:
  // Binds 127.0.0.1:port (0 picks a free port) on the core's loop.
  BrowserServer(app::Core& core, const AssetTable& assets, unsigned short port);
  ~BrowserServer();
  // Stops accepting and ends the page connections. On the core's loop.
  void close();

  unsigned short port() const;
  const std::string& token() const;
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string url() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Random token: 32 bytes as hex.
std::string randomToken();

}  // namespace gym::host
