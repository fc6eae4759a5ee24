// Asio's TLS streams call OpenSSL by its own names, all forwarded to the
// module: a handshake with peer and host name checks, and bytes both ways,
// over loopback against a self-signed certificate.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace zedod::platform::tls {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// One certificate serves the whole suite: it is made once in a temporary directory, which is
// removed after the last test. Making it needs the openssl command on the path.
class AsioTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zedod-asio-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string make =
        "cd " + dir_.string() +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }
  static inline std::filesystem::path dir_;
};

TEST_F(AsioTlsTest, HandshakeChecksPeerAndNameThenCarriesBytes) {
  struct Case {
    const char* name;
    bool trust;  // the client trusts the server's certificate
    bool ok;
  };
  for (const Case& c : {Case{"localhost", true, true}, Case{"127.0.0.1", true, true},
                        Case{"other.test", true, false}, Case{"localhost", false, false}}) {
    SCOPED_TRACE(std::string(c.name) + (c.trust ? "" : ", untrusted"));
    asio::io_context io;
    // Port 0 lets the system pick a free port, which the client reads back from local_endpoint().
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ssl::context server_tls(asio::ssl::context::tls_server);
    server_tls.use_certificate_chain_file((dir_ / "cert.pem").string());
    server_tls.use_private_key_file((dir_ / "key.pem").string(), asio::ssl::context::pem);
    std::string served;
    // Declared after everything it captures, so the jthread joins before those are destroyed. The
    // client is declared later still and so goes first, which closes its socket and ends a blocked
    // server read when an ASSERT returns early.
    std::jthread server([&] {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      if (ec) return;
      asio::ssl::stream<tcp::socket&> stream(socket, server_tls);
      if (stream.handshake(asio::ssl::stream_base::server, ec); ec) return;
      char buf[4];
      if (asio::read(stream, asio::buffer(buf), ec); ec) return;
      served.assign(buf, sizeof buf);
      asio::write(stream, asio::buffer("pong", 4), ec);
    });

    asio::ssl::context client_tls(asio::ssl::context::tls_client);
    if (c.trust) {
      client_tls.load_verify_file((dir_ / "cert.pem").string());
    } else {
      client_tls.set_default_verify_paths();
    }
    client_tls.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<tcp::socket> client(io, client_tls);
    ASSERT_TRUE(SSL_set_tlsext_host_name(client.native_handle(), c.name));
    // Runs inside the handshake, so a wrong name fails the same way as an untrusted certificate;
    // an address is matched against the certificate's IP entries.
    client.set_verify_callback(asio::ssl::host_name_verification(c.name));
    client.lowest_layer().connect(acceptor.local_endpoint());
    boost::system::error_code ec;
    client.handshake(asio::ssl::stream_base::client, ec);
    if (!c.ok) {
      EXPECT_TRUE(ec);
      // The text rules out a failure for another reason, such as a dropped connection.
      EXPECT_NE(ec.message().find("certificate verify failed"), std::string::npos) << ec.message();
      client.lowest_layer().close();
      continue;
    }
    ASSERT_FALSE(ec) << ec.message();
    asio::write(client, asio::buffer("ping", 4), ec);
    ASSERT_FALSE(ec) << ec.message();
    char answer[4];
    asio::read(client, asio::buffer(answer), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(answer, sizeof answer), "pong");
    // The join orders the server's write to served before the read below.
    server.join();
    EXPECT_EQ(served, "ping");
  }
}

}  // namespace
}  // namespace zedod::platform::tls
