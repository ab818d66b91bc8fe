// The real gym-desktop process: start-up failure, browser mode's bridge rules,
// and a deep link handed to a running instance by a second launch.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "app/instance.hpp"
#include "app/options.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const char* kLink = "com.brambletonix.quorvin.gym.desktop://auth/callback?code=abc&state=1";

fs::path tempDir() {
  char tmpl[] = "/tmp/gym-host-test-XXXXXX";
  return fs::path(mkdtemp(tmpl));
}

// A child process with its standard output and error captured.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0) << args[0];
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGTERM);
      wait();
    }
    close(out_);
    close(err_);
  }
  // Reads one line of standard output (empty on time-out or end).
  std::string readLine(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto nl = outBuf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      outBuf_.append(buf, static_cast<std::size_t>(n));
    }
  }
  pid_t pid() const { return pid_; }
  // Asks the process to stop as a service manager would; answers its exit status.
  int terminate() {
    if (status_ < 0) kill(pid_, SIGTERM);
    return wait();
  }
  int wait() {
    if (status_ >= 0) return status_;
    // Both pipes are read while waiting: a child that fills one (a long report
    // on standard error) would otherwise block on it and never exit.
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) pump(100);
    pump(0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  std::string allOut() { return outBuf_ + drain(out_); }
  std::string allErr() { return errBuf_ + drain(err_); }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  int status_ = -1;
  std::string outBuf_, errBuf_;

  // Appends what both pipes hold now, waiting up to `ms` for the first bytes.
  void pump(int ms) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(p, 2, ms) <= 0) return;
    std::string* into[2] = {&outBuf_, &errBuf_};
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & POLLIN)) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) into[i]->append(buf, static_cast<std::size_t>(n));
    }
  }
};

struct Served {
  std::unique_ptr<Child> child;
  fs::path configDir;
  unsigned short port = 0;
  std::string token;
  Served() = default;
  Served(Served&&) = default;
  ~Served() {
    child.reset();  // stops the server
    std::error_code ec;
    if (!configDir.empty()) fs::remove_all(configDir, ec);
  }
};

Served serve() {
  Served s;
  s.configDir = tempDir();
  s.child = std::make_unique<Child>(
      std::vector<std::string>{GYM_DESKTOP_EXE, "--serve", "127.0.0.1:0", "--config-dir", s.configDir.string()});
  std::string line = s.child->readLine();
  std::smatch m;
  static const std::regex printed(R"(^serving http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})$)");
  EXPECT_TRUE(std::regex_match(line, m, printed)) << "printed: " << line;
  if (!m.empty()) {
    s.port = static_cast<unsigned short>(std::stoi(m[1]));
    s.token = m[2];
  }
  return s;
}

http::response<http::string_body> request(unsigned short port, http::verb verb, const std::string& target,
                                          std::map<std::string, std::string> headers, std::string body = {}) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // A server that stopped answering fails the test instead of hanging it.
  timeval patience{30, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  http::request<http::string_body> req{verb, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (auto& [k, v] : headers) req.set(k, v);
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  return res;
}

// A raw connection to the server, for requests the HTTP library would not send.
struct RawConnection {
  explicit RawConnection(unsigned short port, int waitSeconds = 30) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval patience{waitSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  }
  ~RawConnection() { close(fd); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  void send(const std::string& text) const { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
  // What the server sent until it closed the connection or went quiet; "<timeout>" when it sent nothing.
  std::string receive() const {
    std::string got;
    char buf[4096];
    while (true) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && got.empty()) return "<timeout>";
      return got;
    }
  }
  int fd = -1;
};

std::size_t openDescriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Asks for the application's identifier until the server answers it, up to 30 s.
bool answersAgain(const Served& s) {
  const std::string body = R"({"cmd":"plugin:app|identifier","args":{}})";
  for (int i = 0; i < 60; ++i) {
    try {
      if (request(s.port, http::verb::post, "/bridge/invoke", {{"X-Bridge-Token", s.token}}, body).result_int() == 200)
        return true;
    } catch (const std::exception&) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

}  // namespace

TEST(HostStartup, ContextFailureExitsWith101AndOneStderrLine) {
  auto dir = tempDir();
  Child c({GYM_DESKTOP_FAILING_EXE, "--config-dir", dir.string(), "--serve", "127.0.0.1:0"});
  EXPECT_EQ(c.wait(), 101);
  std::string err = c.allErr();
  ASSERT_FALSE(err.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_EQ(err.back(), '\n');
  EXPECT_NE(err.find("application context failed during creation"), std::string::npos) << err;
  EXPECT_EQ(c.allOut(), "");
  fs::remove_all(dir);
}

TEST(HostOptions, ServeListensOnLoopbackOnly) {
  EXPECT_EQ(gym::host::parseServeAddress("127.0.0.1:0").port, 0);
  EXPECT_EQ(gym::host::parseServeAddress("localhost:1430").port, 1430);
  for (const char* bad : {"0.0.0.0:1430", "192.168.1.2:80", "127.0.0.1", "127.0.0.1:70000", "127.0.0.1:x", ":80"})
    EXPECT_THROW(gym::host::parseServeAddress(bad), std::invalid_argument) << bad;
}

TEST(BrowserMode, BridgeRequestsNeedTheTokenAndThisAddress) {
  Served s = serve();
  ASSERT_NE(s.port, 0);
  const std::string self = "http://127.0.0.1:" + std::to_string(s.port);
  const std::string invokeBody = R"({"cmd":"plugin:app|identifier","args":{}})";

  auto ok = request(s.port, http::verb::post, "/bridge/invoke", {{"X-Bridge-Token", s.token}, {"Origin", self}},
                    invokeBody);
  EXPECT_EQ(ok.result_int(), 200);
  EXPECT_EQ(Json::parse(ok.body()), (Json{{"ok", true}, {"result", "com.brambletonix.quorvin.gym.desktop"}}));

  auto refused = request(s.port, http::verb::post, "/bridge/invoke", {{"X-Bridge-Token", s.token}},
                         R"({"cmd":"plugin:opener|open_url","args":{"url":"file:///etc/passwd"}})");
  EXPECT_EQ(refused.result_int(), 200);
  EXPECT_EQ(Json::parse(refused.body())["ok"], false);

  auto malformed = request(s.port, http::verb::post, "/bridge/invoke", {{"X-Bridge-Token", s.token}}, "{not json");
  EXPECT_EQ(malformed.result_int(), 200);
  EXPECT_EQ(Json::parse(malformed.body())["ok"], false);

  struct Case {
    const char* what;
    std::map<std::string, std::string> headers;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"no token", {}, 401},
           {"wrong token", {{"X-Bridge-Token", std::string(64, '0')}}, 401},
           {"token prefix", {{"X-Bridge-Token", s.token.substr(0, 10)}}, 401},
           {"foreign origin", {{"X-Bridge-Token", s.token}, {"Origin", "http://evil.example"}}, 403},
           {"other port", {{"X-Bridge-Token", s.token}, {"Origin", "http://127.0.0.1:1"}}, 403},
           {"foreign host", {{"X-Bridge-Token", s.token}, {"Host", "evil.example:" + std::to_string(s.port)}}, 403},
       }) {
    auto res = request(s.port, http::verb::post, "/bridge/invoke", c.headers, invokeBody);
    EXPECT_EQ(res.result_int(), c.status) << c.what;
  }

  // Pages need no token; client-side routes get the application page.
  auto page = request(s.port, http::verb::get, "/agenda", {});
  EXPECT_EQ(page.result_int(), 200);
  EXPECT_EQ(page[http::field::content_type], "text/html");
  EXPECT_NE(page.body().find("Quorvin Gym"), std::string::npos);
  EXPECT_EQ(request(s.port, http::verb::get, "/", {{"Host", "attacker.example"}}).result_int(), 403);

  // A plain SIGTERM ends the process cleanly.
  EXPECT_EQ(s.child->terminate(), 0) << s.child->allErr();
}

TEST(BrowserMode, SecondLaunchHandsItsDeepLinkToTheRunningInstance) {
  Served s = serve();
  ASSERT_NE(s.port, 0);

  // The page's event socket; a wrong token is turned away.
  asio::io_context io;
  {
    websocket::stream<tcp::socket> bad(io);
    bad.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
    EXPECT_THROW(bad.handshake("127.0.0.1:" + std::to_string(s.port), "/bridge/ws?token=nope"), beast::system_error);
  }
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), s.port));
  ws.handshake("127.0.0.1:" + std::to_string(s.port), "/bridge/ws?token=" + s.token);
  beast::flat_buffer buf;
  ws.read(buf);
  Json hello = Json::parse(beast::buffers_to_string(buf.data()));
  buf.consume(buf.size());
  ASSERT_TRUE(hello.contains("page"));

  auto listen = request(
      s.port, http::verb::post, "/bridge/invoke",
      {{"X-Bridge-Token", s.token}, {"X-Bridge-Page", std::to_string(hello["page"].get<int>())}},
      R"({"cmd":"plugin:event|listen","args":{"event":"deep-link://new-url","target":{"kind":"Any"},"handler":7}})");
  ASSERT_EQ(Json::parse(listen.body())["ok"], true) << listen.body();

  Child second({GYM_DESKTOP_EXE, "--config-dir", s.configDir.string(), kLink});
  EXPECT_EQ(second.wait(), 0) << second.allErr();

  ws.read(buf);
  Json msg = Json::parse(beast::buffers_to_string(buf.data()));
  EXPECT_EQ(msg["callback"], 7);
  EXPECT_EQ(msg["payload"]["event"], "deep-link://new-url");
  EXPECT_EQ(msg["payload"]["payload"], Json::array({kLink}));

  // A link of another scheme is not passed on.
  EXPECT_TRUE(gym::host::forwardToRunningInstance(s.configDir, {"https://evil.example/x"}));
  Child third({GYM_DESKTOP_EXE, "--config-dir", s.configDir.string(), std::string(kLink) + "2"});
  EXPECT_EQ(third.wait(), 0);
  buf.consume(buf.size());
  ws.read(buf);
  EXPECT_EQ(Json::parse(beast::buffers_to_string(buf.data()))["payload"]["payload"],
            Json::array({std::string(kLink) + "2"}));
}

// Two launches a few milliseconds apart on one configuration folder, which a
// crashed instance left with its socket file: exactly one runs; the other hands
// over to it and exits as any second launch does.
TEST(BrowserMode, LaunchesMomentsApartRunOneInstancePerFolder) {
  for (int delayMs : {0, 2, 5, 10, 20}) {
    SCOPED_TRACE("second launch after " + std::to_string(delayMs) + " ms");
    auto dir = tempDir();
    {
      // A stale socket: bound once, nobody listening any more.
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      const std::string path = gym::host::instanceSocketPath(dir).string();
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      close(fd);
    }
    auto launch = [&] {
      return std::make_unique<Child>(
          std::vector<std::string>{GYM_DESKTOP_EXE, "--serve", "127.0.0.1:0", "--config-dir", dir.string()});
    };
    std::unique_ptr<Child> launches[2];
    launches[0] = launch();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    launches[1] = launch();

    // The one that hands over closes its output without printing an address.
    std::string lines[2] = {launches[0]->readLine(), launches[1]->readLine()};
    const int running = lines[0].empty() ? 1 : 0;
    const int handed = 1 - running;
    ASSERT_TRUE(lines[handed].empty()) << "both launches serve: " << lines[0] << " | " << lines[1];
    EXPECT_EQ(lines[running].rfind("serving http://127.0.0.1:", 0), 0u) << lines[running];
    EXPECT_EQ(launches[handed]->wait(), 0);
    EXPECT_NE(launches[handed]->allErr().find("already running"), std::string::npos);

    // The survivor is the instance of the folder: it takes a hand-over.
    EXPECT_TRUE(gym::host::forwardToRunningInstance(dir, {}));
    launches[running].reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

// What others on this machine can send before they show the token: headers
// only. Bodies are read after Host, Origin and token passed, up to the largest
// real command; an invocation nested too deeply is refused by the parser.
TEST(BrowserMode, NoBodyIsReadBeforeTheTokenAndNoneAboveTheCap) {
  Served s = serve();
  ASSERT_NE(s.port, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  struct Case {
    const char* what;
    std::string headers;
    const char* status;
  };
  for (const Case& c : std::vector<Case>{
           {"no token, 60 MB announced", "", "HTTP/1.1 401"},
           {"foreign origin, 60 MB announced", "X-Bridge-Token: " + s.token + "\r\nOrigin: http://evil.example\r\n",
            "HTTP/1.1 403"},
           {"the token, but more than any command", "X-Bridge-Token: " + s.token + "\r\n", "HTTP/1.1 413"},
       }) {
    RawConnection c1(s.port);
    // Only the headers and a little of the body are sent: the answer must not wait for the rest.
    c1.send("POST /bridge/invoke HTTP/1.1\r\n" + host + c.headers + "Content-Length: 60000000\r\n\r\n" +
            std::string(1000, 'x'));
    std::string answer = c1.receive();
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << c.what << ": " << answer.substr(0, 80);
  }

  auto deep = request(s.port, http::verb::post, "/bridge/invoke", {{"X-Bridge-Token", s.token}},
                      R"({"cmd":"plugin:app|identifier","args":)" + std::string(100000, '[') +
                          std::string(100000, ']') + "}");
  EXPECT_EQ(deep.result_int(), 200);
  EXPECT_EQ(Json::parse(deep.body()),
            (Json{{"ok", false}, {"error", "malformed bridge request: JSON nested deeper than 64 levels"}}));
  EXPECT_TRUE(answersAgain(s));
  EXPECT_EQ(s.child->terminate(), 0) << s.child->allErr();
}

TEST(BrowserMode, IdleConnectionsWithoutTheTokenAreCapped) {
  Served s = serve();
  ASSERT_NE(s.port, 0);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<RawConnection>(s.port, 10));
  // Past the cap a connection is closed at once rather than held.
  EXPECT_EQ(idle.back()->receive(), "") << "the 40th idle connection was kept open";
  idle.clear();
  EXPECT_TRUE(answersAgain(s)) << "the server takes connections again once the idle ones are gone";
}

// Out of descriptors, accepting fails; once descriptors are free again both the
// page server and the single-instance socket take connections again.
TEST(BrowserMode, AcceptingGoesOnAfterRunningOutOfDescriptors) {
  Served s = serve();
  ASSERT_NE(s.port, 0);
  const pid_t pid = s.child->pid();
  rlimit narrow{openDescriptors(pid) + 6, 4096};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &narrow, nullptr), 0);

  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 20; ++i) held.push_back(std::make_unique<RawConnection>(s.port, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_GE(openDescriptors(pid), narrow.rlim_cur) << "the server never ran out of descriptors";
  auto handOver = std::async(std::launch::async, [&] { return gym::host::forwardToRunningInstance(s.configDir, {}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  held.clear();
  EXPECT_TRUE(answersAgain(s));
  const bool handedOver = handOver.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!handedOver) s.child->terminate();  // ends the waiting hand-over
  EXPECT_TRUE(handedOver) << "the instance stopped listening";
  EXPECT_TRUE(handOver.get());
  EXPECT_EQ(s.child->terminate(), 0) << s.child->allErr();
}
