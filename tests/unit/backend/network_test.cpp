// The real transport against loopback sockets: failures become NetworkError
// (shown to the user as the network message), answers on one connection are
// reused, and a silent peer runs into the request's deadline.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "backend/client.hpp"
#include "backend/errors.hpp"
#include "i18n/error_mapper.hpp"
#include "i18n/i18n.hpp"
#include "support.hpp"

namespace gym::backend {
namespace {

using boost::asio::ip::tcp;
using test::runAwait;

// A port with nothing listening on it.
unsigned short closedPort() {
  // Binding to port 0 lets the system pick a free port. The acceptor closes on return, so a later
  // connect to that number is refused at once instead of waiting for a timeout.
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

TEST(Network, BackendDownSurfacesAsTheNetworkMessage) {
  boost::asio::io_context io;
  ClientOptions o;
  o.url = "http://127.0.0.1:" + std::to_string(closedPort());
  o.anonKey = "anon";
  o.autoRefreshToken = false;
  auto client = BackendClient::create(io.get_executor(), o);
  std::vector<std::exception_ptr> failures;
  // Generic because the three calls return different awaitable types. The exception is kept as a
  // pointer so that one loop can check them all; a call that succeeds is reported here and adds
  // nothing to the list.
  auto attempt = [&](auto aw) {
    try {
      runAwait(io, std::move(aw));
      ADD_FAILURE() << "no failure";
    } catch (...) {
      failures.push_back(std::current_exception());
    }
  };
  // A table read, a database function and a sign-in take different routes through the client, yet
  // must fail in the same way.
  attempt(client->from("profiles").select().execute());
  attempt(client->rpc("touch_last_seen"));
  attempt(client->auth().signInWithPassword("a@b.co", "pw"));
  for (auto& f : failures) {
    try {
      // Anything other than a BackendError passes the catch below and fails the test.
      std::rethrow_exception(f);
    } catch (const BackendError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Network);
      // rfind with position 0 is a prefix test; the rest of the text depends on the cause of the
      // failure.
      EXPECT_EQ(std::string(e.what()).rfind("fetch failed", 0), 0u) << e.what();
      EXPECT_EQ(i18n::toUserMessage(i18n::I18n(), e),
                "Couldn't reach the server. Check your connection and try again.");
    }
  }
}

// A minimal HTTP/1.1 peer on its own thread: answers `answers` requests per
// connection (0: reads and never answers) and counts connections.
struct Peer {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  boost::asio::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::atomic<int> connections{0};
  std::atomic<int> requests{0};
  std::thread thread;
  // The thread reads this without a lock; it is set before the thread starts and not changed
  // afterwards.
  int answers;

  explicit Peer(int answersPerConnection) : answers(answersPerConnection) {
    // Started in the constructor body, when the members it uses are already initialised.
    thread = std::thread([this] {
      for (;;) {
        // Scoped to one pass of the loop, so leaving the inner loop closes the connection.
        // Connections are served one after another: a second client waits until the first is done.
        tcp::socket s(io);
        boost::system::error_code ec;
        acceptor.accept(s, ec);
        if (ec) return;
        ++connections;
        boost::asio::streambuf buf;
        for (int i = 0; answers == 0 || i < answers; ++i) {
          // Returns at the blank line that ends the request head, or with an error once the client
          // closes.
          boost::asio::read_until(s, buf, "\r\n\r\n", ec);
          if (ec) break;
          // Drops the head and whatever was read along with it. This suits bodiless requests sent
          // one at a time; a pipelined second request would be lost.
          buf.consume(buf.size());
          ++requests;
          // The silent peer goes back to reading, which blocks until the client gives up and
          // closes.
          if (answers == 0) continue;
          // The number runs on across connections, so the third request gets [{"n":3}] even when
          // it arrives on a new one.
          std::string body = R"([{"n":)" + std::to_string(requests.load()) + "}]";
          std::string res = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
          boost::asio::write(s, boost::asio::buffer(res), ec);
        }
      }
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  ~Peer() {
    // Wakes the blocking accept; open connections end when the client side
    // (destroyed before the peer) closes them.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // The thread uses the acceptor and io, so it has to end before these members are destroyed.
    thread.join();
  }
};

TEST(Network, KeepAliveReusesTheConnectionAndRecoversFromAClosedOne) {
  // Declared first, so destroyed last. The third request leaves its connection open after one
  // answer, and the peer's thread stays in its read until the transport is gone; in the opposite
  // order the join would hang.
  Peer peer(2);  // the peer closes after two answers
  boost::asio::io_context io;
  auto transport = makeHttpTransport(io.get_executor());
  for (int i = 1; i <= 3; ++i) {
    HttpRequest req;
    req.url = peer.url() + "/rest/v1/x";
    auto res = runAwait(io, transport->send(req));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(Json::parse(res.body)[0]["n"], i);
  }
  // Requests 1 and 2 share the first connection and request 3 opens the second. A count of 3 would
  // mean no reuse.
  EXPECT_EQ(peer.connections.load(), 2);
}

// The exchange runs on the transport's own thread; the caller resumes on its
// loop, which does not run out of work while the answer is on its way.
TEST(Network, AThreadedExchangeAnswersOnTheCallersLoop) {
  Peer peer(2);
  boost::asio::io_context io;
  auto transport = makeThreadedHttpTransport();
  HttpRequest req;
  req.url = peer.url() + "/rest/v1/x";
  std::optional<HttpResponse> res;
  std::thread::id resumedOn;
  // Nothing runs until io.run() below. With detached, an exception from the coroutine is dropped,
  // so a failed send shows only as an empty result.
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        res = co_await transport->send(req);
        resumedOn = std::this_thread::get_id();
      },
      boost::asio::detached);
  io.run();  // returns once nothing is left to do
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Json::parse(res->body)[0]["n"], 1);
  // io.run() ran on the test's own thread, so a different id would mean the coroutine resumed on
  // the transport's thread.
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

TEST(Network, ASilentPeerRunsIntoTheDeadline) {
  Peer peer(0);
  boost::asio::io_context io;
  auto transport = makeHttpTransport(io.get_executor());
  HttpRequest req;
  req.url = peer.url() + "/auth/v1/user";
  // Short, because the test waits this long in full: the peer accepts and reads, so nothing but
  // the deadline ends the exchange.
  req.timeout = std::chrono::milliseconds(300);
  try {
    runAwait(io, transport->send(req));
    ADD_FAILURE();
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Network);
    EXPECT_EQ(std::string(e.what()), "fetch failed: timed out");
  }
}

}  // namespace
}  // namespace gym::backend

// ---------------------------------------------------------------- TLS

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>

namespace gym::backend {
namespace {

// A throw-away self-signed certificate for 127.0.0.1, as PEM texts.
std::pair<std::string, std::string> selfSigned() {
  // Returns the certificate first and the key second. Both OpenSSL objects are released before
  // returning; the PEM texts are copies.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid from now for 3600 seconds, so expiry is not the reason for a refusal.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Points into the certificate, so it is edited in place and not freed separately.
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject is what makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  // The signature covers the fields set above, so signing comes last.
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // The data pointer refers to the BIO's own buffer; the text must be copied before BIO_free.
    std::string out(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    return out;
  };
  std::string certPem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string keyPem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {certPem, keyPem};
}

TEST(Network, AnUntrustedCertificateIsRefused) {
  auto [certPem, keyPem] = selfSigned();
  boost::asio::io_context serverIo;
  boost::asio::ssl::context sctx(boost::asio::ssl::context::tls_server);
  sctx.use_certificate_chain(boost::asio::buffer(certPem));
  sctx.use_private_key(boost::asio::buffer(keyPem), boost::asio::ssl::context::pem);
  // Already listening once constructed, so the client may connect before the server thread reaches
  // accept.
  tcp::acceptor acceptor(serverIo, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  std::atomic<bool> handshakeOk{false};
  std::thread server([&] {
    boost::asio::ssl::stream<tcp::socket> s(serverIo, sctx);
    boost::system::error_code ec;
    acceptor.accept(s.next_layer(), ec);
    if (ec) return;
    // The server side finishes only when the client completes its part. A client that rejects the
    // certificate breaks off, which leaves an error in ec.
    s.handshake(boost::asio::ssl::stream_base::server, ec);
    handshakeOk = !ec;
  });

  boost::asio::io_context io;
  auto transport = makeHttpTransport(io.get_executor());
  HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/rest/v1/profiles";
  req.timeout = std::chrono::milliseconds(5000);
  try {
    runAwait(io, transport->send(req));
    ADD_FAILURE() << "an unverified peer was accepted";
  } catch (const BackendError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Network);
    // A refused connection or a timeout is also of kind Network, so the text is checked to show
    // that the handshake was what failed.
    EXPECT_NE(std::string(e.what()).find("TLS handshake"), std::string::npos) << e.what();
  }
  // Joined before the flag is read, so the server's result is final and the locals it refers to
  // are still alive.
  server.join();
  EXPECT_FALSE(handshakeOk.load());
}

}  // namespace
}  // namespace gym::backend

namespace gym::backend {
namespace {

TEST(Network, ARealtimeChannelHearsOfAnOutageOnceAndKeepsTrying) {
  boost::asio::io_context io;
  RealtimeOptions o;
  // A single 50 ms delay fits several retries into the 600 ms run below.
  o.reconnectAfter = {std::chrono::milliseconds(50)};
  auto rt = std::make_shared<RealtimeClient>(io.get_executor(), "http://127.0.0.1:" + std::to_string(closedPort()),
                                             "anon", o);
  // The http address given above is turned into a ws one.
  EXPECT_EQ(rt->endpointUrl().substr(0, 5), "ws://");
  EXPECT_NE(rt->endpointUrl().find("/realtime/v1/websocket?apikey=anon&vsn=1.0.0"), std::string::npos);
  std::vector<std::string> statuses;
  auto ch = rt->channel("user:u1");
  ch->subscribe([&](const std::string& s, const std::string&) { statuses.push_back(s); });
  io.run_for(std::chrono::milliseconds(600));  // several failed attempts
  // Comparing the whole list proves that the repeated failures were reported just once.
  EXPECT_EQ(statuses, std::vector<std::string>{"CHANNEL_ERROR"});
  rt->removeChannel(ch);
  // The loop is not run again after removeChannel, so CLOSED must be reported from within that
  // call.
  EXPECT_EQ(statuses.back(), "CLOSED");
  EXPECT_EQ(rt->channelCount(), 0u);
}

}  // namespace
}  // namespace gym::backend
