/*
 * Decides which launch runs for a configuration directory and carries the links of other launches
 * to it. claimInstance alternates between taking the file lock and sending to the socket until one
 * works or time runs out. The lock alone decides who the instance is; the socket only carries one
 * line of JSON and a short answer. On the server side, asynchronous handlers share Impl's counters
 * and flags without a lock, so they must run on a single io_context thread.
 */
#include "app/instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "util/files.hpp"
#include "util/json.hpp"

namespace gym::host {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;
namespace fs = std::filesystem;

namespace {
constexpr std::size_t kMaxMessage = 64 * 1024;
// Hand-overs in progress at once; a launch sends its line at once, so a
// connection that sends nothing for a while is dropped.
constexpr int kMaxHandOvers = 16;
constexpr auto kHandOverTimeout = std::chrono::seconds(5);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// Only the same user may hand this instance a link.
bool samePeerUser(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel recorded these credentials when the peer connected, so they do not depend on
  // anything it sends. A failed query counts as another user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}
}  // namespace

fs::path instanceSocketPath(const fs::path& configDir) { return configDir / "instance.sock"; }
fs::path instanceLockPath(const fs::path& configDir) { return configDir / "instance.lock"; }

std::optional<InstanceLock> InstanceLock::tryAcquire(const fs::path& configDir) {
  createPrivateDirectory(configDir);
  const auto path = instanceLockPath(configDir);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open the instance lock " + path.string());
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, which lets claimInstance try a
    // hand-over between attempts.
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::nullopt;
    throw std::system_error(err, std::generic_category(), "cannot lock " + path.string());
  }
  return InstanceLock(configDir, fd);
}

// The source is left with -1, so its destructor does not close the descriptor and release the lock
// that has moved here.
InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : configDir_(std::move(other.configDir_)), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  // Assigning an object to itself would otherwise close its own descriptor and lose the lock.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    configDir_ = std::move(other.configDir_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Closing the descriptor releases the lock. The file stays: removing it would
// let two launches lock two different files of the same name.
InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool forwardToRunningInstance(const fs::path& configDir, const std::vector<std::string>& urls) {
  const std::string path = instanceSocketPath(configDir).string();
  sockaddr_un addr{};
  // The terminating zero must fit too: with Linux's 108-byte sun_path, a path of 107 characters is
  // accepted and one of 108 is refused. The memcpy below relies on this.
  if (path.size() >= sizeof addr.sun_path) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // dump without indentation writes one line and escapes line breaks inside strings, so the only
  // newline is the one that ends the message.
  std::string msg = nlohmann::json{{"urls", urls}}.dump() + "\n";
  const char* p = msg.data();
  std::size_t left = msg.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a connection closed by the other side into an error here instead of a
    // SIGPIPE that would end this launch.
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Wait for the instance's acknowledgement so the hand-over is complete.
  char ack[8];
  ssize_t got = ::recv(fd, ack, sizeof ack, 0);
  ::close(fd);
  // Zero means the instance closed without answering, as it does for a malformed line or when too
  // many hand-overs are open. That counts as not taken, and claimInstance tries again.
  return got > 0;
}

std::optional<InstanceLock> claimInstance(const fs::path& configDir, const std::vector<std::string>& urls,
                                          std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (auto lock = InstanceLock::tryAcquire(configDir)) return lock;
    // Held: the holder listens once its core is built, or is on its way out
    // (then the lock frees up and the next round takes it).
    if (forwardToRunningInstance(configDir, urls)) return std::nullopt;
    // Checked after both attempts, so even a patience of zero tries the lock and the socket once.
    // The steady clock keeps the wait unaffected by changes to the system time.
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("another launch holds " + configDir.string() + " but takes no hand-over");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Pending handlers hold a shared_ptr to this object, so it can outlive the InstanceServer that
// created it until they have run or been discarded.
struct InstanceServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io, fs::path socketPath, OnMessage cb)
      : acceptor(io), retry(io), path(std::move(socketPath)), onMessage(std::move(cb)) {}

  void start() {
    std::error_code ec;
    fs::remove(path, ec);  // stale: its instance is gone, since this process holds the lock
    // bind creates the socket file under the umask in force, and 0077 strips all access for group
    // and others.
    mode_t old = ::umask(0077);
    acceptor.open();
    acceptor.bind(local::endpoint(path.string()));
    ::umask(old);
    acceptor.listen();
    accept();
  }

  void accept() {
    acceptor.async_accept([self = shared_from_this()](boost::system::error_code ec, local::socket socket) {
      // Returning without another accept ends the chain and gives up this handler's hold on Impl.
      if (!self->acceptor.is_open() || ec == asio::error::operation_aborted) return;  // closing
      if (ec) {
        // Out of descriptors, for instance: keep listening once it passes.
        if (!self->acceptFailing) spdlog::warn("[deep-link] accepting a hand-over failed: {}; retrying", ec.message());
        // Only the first failure in a row is logged; the next successful accept resets the flag.
        self->acceptFailing = true;
        self->retry.expires_after(kAcceptRetry);
        // The pause keeps a lasting error from spinning the loop. stop() cancels the timer, and
        // the error code then prevents another accept.
        self->retry.async_wait([self](boost::system::error_code wec) {
          if (!wec) self->accept();
        });
        return;
      }
      self->acceptFailing = false;
      // With 16 hand-overs open, a further socket is not served and closes when this handler ends;
      // the launch sees no answer and may retry.
      if (self->handOvers < kMaxHandOvers) self->serve(std::make_shared<local::socket>(std::move(socket)));
      self->accept();
    });
  }

  // One hand-over connection: counted while it lives, closed after the time-out.
  struct Open {
    // The count follows the object's lifetime, so each way out of a hand-over gives its slot back
    // without a separate step.
    Open(Impl& owner, asio::any_io_executor ex) : impl(owner.shared_from_this()), timer(ex) { ++owner.handOvers; }
    ~Open() { --impl->handOvers; }
    std::shared_ptr<Impl> impl;
    asio::steady_timer timer;
  };

  void serve(std::shared_ptr<local::socket> socket) {
    if (!samePeerUser(socket->native_handle())) {
      spdlog::warn("[deep-link] refused a hand-over from another user");
      return;
    }
    auto open = std::make_shared<Open>(*this, socket->get_executor());
    open->timer.expires_after(kHandOverTimeout);
    // Holds the socket but not the Open. On time-out, closing the socket aborts the read, and the
    // end of the read handler releases the Open and its slot.
    open->timer.async_wait([socket](boost::system::error_code ec) {
      boost::system::error_code ignored;
      if (!ec) socket->close(ignored);
    });
    // The size limit bounds memory per connection: if 64 KiB arrive without a newline, the read
    // ends with an error and the connection is dropped.
    auto buf = std::make_shared<asio::streambuf>(kMaxMessage);
    asio::async_read_until(*socket, *buf, '\n',
                           [self = shared_from_this(), socket, buf, open](boost::system::error_code ec, std::size_t n) {
                             open->timer.cancel();
                             if (ec) return;
                             // n includes the newline, so {"urls":[]} gives 12. The buffer may
                             // hold bytes beyond it, and these are ignored.
                             std::string line(asio::buffers_begin(buf->data()), asio::buffers_begin(buf->data()) + n);
                             auto j = gym::parseJsonOrDiscarded(line);
                             std::vector<std::string> urls;
                             if (!j.is_object() || !j.contains("urls") || !j["urls"].is_array()) {
                               spdlog::warn("[deep-link] ignoring a malformed hand-over");
                               return;
                             }
                             // Entries that are not strings are skipped, so ["a", 5] yields one
                             // link. An empty list still reaches the callback, as a plain
                             // activation.
                             for (const auto& u : j["urls"])
                               if (u.is_string()) urls.push_back(u.get<std::string>());
                             // Runs before the acknowledgement, so the other launch learns of
                             // success only after the callback has returned.
                             self->onMessage(std::move(urls));
                             static const char ok[] = "ok\n";
                             boost::system::error_code wec;
                             // The length of 3 leaves out the terminating zero. A failed write is
                             // ignored because the links have already been delivered.
                             asio::write(*socket, asio::buffer(ok, 3), wec);
                           });
  }

  // Runs twice when close() is followed by the destructor; the error codes absorb the already
  // missing file. Hand-overs being served are not cut off here but finish or time out on the loop.
  void stop() {
    boost::system::error_code ec;
    acceptor.close(ec);
    retry.cancel();
    std::error_code fec;
    fs::remove(path, fec);
  }

  local::acceptor acceptor;
  asio::steady_timer retry;
  bool acceptFailing = false;
  int handOvers = 0;
  fs::path path;
  OnMessage onMessage;
};

InstanceServer::InstanceServer(asio::io_context& io, const InstanceLock& lock, OnMessage onMessage)
    : impl_(std::make_shared<Impl>(io, instanceSocketPath(lock.configDir()), std::move(onMessage))) {
  // A separate step after make_shared, because accept() calls shared_from_this, which needs an
  // existing owner and would throw inside Impl's constructor.
  impl_->start();
}

void InstanceServer::close() { impl_->stop(); }

InstanceServer::~InstanceServer() {
  // Closing the acceptor must happen on its loop; by the time the host
  // destroys this the loop has stopped, so closing here is safe.
  impl_->stop();
}

}  // namespace gym::host
