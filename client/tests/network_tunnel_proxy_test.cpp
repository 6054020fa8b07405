// Tests of connect_via_proxy against the scripted proxy double: the CONNECT and SOCKS5 answers
// accepted and refused, the bytes sent to the proxy, TLS to an https proxy, a drop while the
// proxy stalls, the failure rows leaving no socket open, and named targets reached through the
// double's relay with TLS and Beast over the tunnel.
#include <future>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <gtest/gtest.h>

#include "network/tunnel/byte_stream_beast.h"
#include "pac_fetch_server.h"
#include "peer_process.h"
#include "proxy_double.h"
#include "temp_folder.h"
#include "test_pki.h"
#include "tls/verifying_context.h"
#include "tunnel_test_support.h"

namespace {

using namespace tunnel_test;
using nlohmann::json;
using test_support::hex;
using test_support::ProxyDouble;
namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// What the target sends first; the stream must start with exactly these bytes.
const std::string kTarget = "TARGET";
// A CONNECT reply that accepts the tunnel and carries no target bytes, so the tests that use it
// alone read nothing past the head.
const std::string kOk = "HTTP/1.1 200 Connection established\r\n\r\n";
// The SOCKS5 method reply that selects no authentication.
const std::string kNoAuth("\x05\x00", 2);

// Builds a script for the proxy double in "connect" mode: the answer goes in hex, and "close" is
// added only when asked, so that the double ends the stream after that answer, as in the mid-head
// case.
json connect_answer(const std::string& answer, bool close = false) {
  json script = {{"mode", "connect"}, {"answer", hex(answer)}};
  if (close) {
    script["close"] = true;
  }
  return script;
}

// Builds a script for the proxy double in "socks5" mode. The method reply is always sent in hex.
// The reply to the connect request and the reply to the sub-negotiation are each added only when
// given; the cases that end at the method choice leave the request reply out.
json socks5_script(const std::string& method, std::optional<std::string> reply,
                   std::optional<std::string> auth = std::nullopt) {
  json script = {{"mode", "socks5"}, {"method", hex(method)}};
  if (reply) {
    script["reply"] = hex(*reply);
  }
  if (auth) {
    script["auth"] = hex(*auth);
  }
  return script;
}

// A SOCKS5 success with a bound address of the given type.
std::string socks5_success(char address_type, const std::string& address) {
  // The reply is the version byte, a success byte and a reserved zero, then the address type, the
  // address bytes and a fixed two-byte port. Callers pass the address in the form that the type
  // needs: four bytes for 01, a length byte and a name for 03, sixteen bytes for 04.
  return std::string("\x05\x00\x00", 3) + address_type + address + std::string("\x1f\x90", 2);
}

// A response head of exactly `size` bytes that accepts the tunnel.
std::string padded_head(std::size_t size) {
  // The start is 24 bytes and the closing blank line adds 4, so the padding is size minus 28. For
  // example, padded_head(16384) gives 24 + 16356 + 4 = 16384 bytes. The size must be at least 28,
  // or the unsigned subtraction wraps.
  const std::string start = "HTTP/1.1 200 OK\r\nX-Pad: ";
  return start + std::string(size - start.size() - 4, 'p') + "\r\n\r\n";
}

// Each test gets its own runtime with the reactor opened in SetUp, a temporary folder, and a proxy
// double listening on loopback.
class ViaProxy : public ::testing::Test {
 protected:
  void SetUp() override { open_reactor(runtime_); }

  std::string proxy_url(const std::string& scheme, const std::string& user_info = {}) const {
    // The user_info argument must carry its own trailing "@", as the callers' "a%20b@" does; an
    // empty one gives a URL with no credentials.
    return scheme + "://" + user_info + "127.0.0.1:" + std::to_string(proxy_.port());
  }

  std::string through(const std::string& proxy, const std::string& host, std::uint16_t port,
                      std::size_t read = 6, std::string send = {}, ConnectOptions options = {}) {
    // The default read of 6 bytes is the length of kTarget, so an accepted tunnel yields "ok:
    // TARGET"; a read of 0 yields "ok: ".
    return tunnel_test::through(runtime_, proxy, host, port, read, std::move(send),
                                std::move(options));
  }

  kit::Runtime runtime_{test_runtime()};
  // folder_ is declared before proxy_ because proxy_ is built from folder_.path(), and members are
  // initialised in the order they are declared.
  test_support::TempFolder folder_;
  ProxyDouble proxy_{folder_.path()};
};

TEST_F(ViaProxy, ConnectAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    bool close;
    bool accepted;
  };
  const Case cases[] = {
      {"HTTP/1.0 and 200 alone", "HTTP/1.0 200\r\n\r\n" + kTarget, false, true},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n" + kTarget, false, true},
      {"runs of white space", "HTTP/1.1  200 \t OK\r\n\r\n" + kTarget, false, true},
      {"Unicode white space",
       "HTTP/1.1\xC2\xA0"
       "200\xE3\x80\x80OK\r\n\r\n" +
           kTarget,
       false, true},
      {"header lines are not examined",
       "HTTP/1.1 299 OK\r\nX: \xE2\x9C\x93\r\nbad\r\n\r\n" + kTarget, false, true},
      {"a head of exactly 16384 bytes", padded_head(16384) + kTarget, false, true},
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, false},
      {"302", "HTTP/1.1 302 Found\r\nLocation: http://a.test/\r\n\r\n", false, false},
      {"199", "HTTP/1.1 199 X\r\n\r\n", false, false},
      {"300", "HTTP/1.1 300 X\r\n\r\n", false, false},
      {"2000", "HTTP/1.1 2000 OK\r\n\r\n", false, false},
      {"65736, which is 200 in 16 bits", "HTTP/1.1 65736 OK\r\n\r\n", false, false},
      {"a signed status", "HTTP/1.1 +200 OK\r\n\r\n", false, false},
      {"no status", "HTTP/1.1\r\n\r\n", false, false},
      {"an empty status line", "\r\n\r\n", false, false},
      {"16384 bytes without an empty line", std::string(16384, 'A'), false, false},
      {"a head of 16385 bytes", padded_head(16385) + kTarget, false, false},
      {"a head that is not UTF-8", "HTTP/1.1 200 OK\r\nX: \xFF\r\n\r\n" + kTarget, false, false},
      {"the proxy ends the stream mid-head", "HTTP/1.1 200 OK\r\n", true, false},
  };
  // The same double is scripted again for each case before the next connection, so each case is
  // judged by its own answer.
  for (const Case& c : cases) {
    proxy_.script(connect_answer(c.answer, c.close));
    EXPECT_EQ(through(proxy_url("http"), "target.test", 443),
              c.accepted ? "ok: TARGET" : kUnavailable)
        << c.name;
  }
  // The proxy closes without a word.
  proxy_.script({{"mode", "connect"}});
  EXPECT_EQ(through(proxy_url("http"), "target.test", 443), kUnavailable);
}

TEST_F(ViaProxy, ConnectRequestBytes) {
  proxy_.script(connect_answer(kOk));
  struct Case {
    std::string user_info;
    std::string host;
    std::string sent;
  };
  // The common start of every request for target h on port 443; the cases differ only in the
  // Proxy-Authorization line and the blank line that follows.
  const std::string h443 = "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n";
  const Case cases[] = {
      // Exactly three lines: the request line, Host with the same authority, the empty line.
      {"", "h", h443 + "\r\n"},
      {"", "2001:db8::1", "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n\r\n"},
      {"", "::ffff:127.0.0.1",
       "CONNECT [::ffff:127.0.0.1]:443 HTTP/1.1\r\nHost: [::ffff:127.0.0.1]:443\r\n\r\n"},
      // The decoded "a b" and an absent password: "a b:".
      {"a%20b@", "h", h443 + "Proxy-Authorization: Basic YSBiOg==\r\n\r\n"},
      // "us:er" and "p@ss".
      {"us%3Aer:p%40ss@", "h", h443 + "Proxy-Authorization: Basic dXM6ZXI6cEBzcw==\r\n\r\n"},
      // A password without a user name is not sent.
      {":secret@", "h", h443 + "\r\n"},
  };
  for (const Case& c : cases) {
    // The index is taken before the attempt, so that it names the connection this case opens.
    const std::size_t index = proxy_.connections().size();
    // A read of 0 target bytes makes the attempt succeed as soon as the tunnel is accepted, and
    // the result is "ok: ".
    EXPECT_EQ(through(proxy_url("http", c.user_info), c.host, 443, 0), "ok: ") << c.sent;
    // Waits until the double has recorded this connection's bytes, so that the comparison does not
    // race the proxy's own reading.
    ASSERT_TRUE(proxy_.wait(index, c.sent.size(), true));
    EXPECT_EQ(proxy_.connections()[index].received, c.sent);
  }
}

TEST_F(ViaProxy, CredentialsThatDoNotDecodeSendNothing) {
  proxy_.script(connect_answer(kOk));
  // Escapes that decode to no UTF-8 (the URL parser itself refuses a "%" without two hex digits,
  // so those never come this far; the decoder's own table has them).
  for (const std::string scheme : {"http", "https", "socks5", "socks5h"}) {
    // Every scheme takes the same path: the user info must decode before anything is sent.
    for (const std::string user_info : {"%FF@", "%ED%A0%80:p@", "user:%C0%AF@"}) {
      EXPECT_EQ(through(proxy_url(scheme, user_info), "h", 443), kUnavailable)
          << scheme << " " << user_info;
    }
  }
  // No connection at all was made, so the credentials are refused before the proxy is dialled.
  EXPECT_TRUE(proxy_.connections().empty()) << "the proxy was not even connected to";
}

TEST_F(ViaProxy, Socks5Replies) {
  // The bodies of bound addresses: four bytes for type 01 and sixteen for type 04.
  const std::string v4(4, '\x7f');
  const std::string v6(16, '\x01');
  struct Case {
    const char* name;
    json script;
    bool accepted;
  };
  const Case cases[] = {
      // Each bound address is read to its end: the target's bytes follow in the same write.
      {"address type 01", socks5_script(kNoAuth, socks5_success('\x01', v4) + kTarget), true},
      {"address type 03",
       socks5_script(kNoAuth, socks5_success('\x03',
                                             "\x0a"
                                             "bound.test") +
                                  kTarget),
       true},
      {"address type 04", socks5_script(kNoAuth, socks5_success('\x04', v6) + kTarget), true},
      {"method FF", socks5_script("\x05\xff", std::nullopt), false},
      {"a method that was not offered", socks5_script("\x05\x02", std::nullopt), false},
      {"version 4", socks5_script(std::string("\x04\x00", 2), std::nullopt), false},
      {"a refusal", socks5_script(kNoAuth, std::string("\x05\x01\x00\x01", 4) + v4 + "PP"), false},
      {"a reserved byte that is not 0",
       socks5_script(kNoAuth, std::string("\x05\x00\x01\x01", 4) + v4 + "PP"), false},
      {"address type 05", socks5_script(kNoAuth, std::string("\x05\x00\x00\x05", 4) + v4 + "PP"),
       false},
      {"the proxy ends the stream in the address",
       [&] {
         // Type 04 needs sixteen address bytes, but only the four of v4 follow and then the double
         // closes, so the stream ends inside the address.
         json script = socks5_script(kNoAuth, std::string("\x05\x00\x00\x04", 4) + v4);
         script["close"] = true;
         return script;
       }(),
       false},
      {"the proxy closes after the greeting", json{{"mode", "socks5"}}, false},
  };
  for (const Case& c : cases) {
    proxy_.script(c.script);
    EXPECT_EQ(through(proxy_url("socks5"), "target.test", 443),
              c.accepted ? "ok: TARGET" : kUnavailable)
        << c.name;
  }
}

TEST_F(ViaProxy, Socks5RequestBytesAreTheSameForBothSchemes) {
  // The bound address is all zero and no target bytes follow, so these attempts read 0 bytes.
  proxy_.script(socks5_script(kNoAuth, socks5_success('\x01', std::string(4, '\0'))));
  // An address is sent as a name as well (address type 03): the proxy resolves it.
  const std::string expected = std::string("\x05\x01\x00", 3) +
                               std::string("\x05\x01\x00\x03\x09", 5) + "127.0.0.1" +
                               std::string("\x01\xbb", 2);
  std::vector<std::string> sent;
  // Both schemes must send byte-identical requests, with the literal sent as a 9-byte name and the
  // port 443 as 01 bb.
  for (const std::string scheme : {"socks5", "socks5h"}) {
    const std::size_t index = proxy_.connections().size();
    EXPECT_EQ(through(proxy_url(scheme), "127.0.0.1", 443, 0), "ok: ") << scheme;
    ASSERT_TRUE(proxy_.wait(index, expected.size(), true));
    sent.push_back(proxy_.connections()[index].received);
    // The double records the target it was asked for, here the literal and its port.
    EXPECT_EQ(proxy_.connections()[index].target, "127.0.0.1:443");
  }
  EXPECT_EQ(sent[0], expected);
  EXPECT_EQ(sent[1], expected);
}

TEST_F(ViaProxy, Socks5Authentication) {
  const std::string success = socks5_success('\x01', std::string(4, '\0'));
  // The method reply selects 02, username and password, and the sub-negotiation reply 01 00
  // accepts the credentials.
  proxy_.script(socks5_script("\x05\x02", success + kTarget, std::string("\x01\x00", 2)));
  const std::size_t index = proxy_.connections().size();
  EXPECT_EQ(through(proxy_url("socks5", "us%20er:p%3Ass@"), "h", 80), "ok: TARGET");
  ASSERT_TRUE(proxy_.wait(index, 0, true));
  // The bytes are the greeting offering only method 02, then version 1 with the percent-decoded
  // user "us er" (5 bytes) and password "p:ss" (4 bytes), each after its length byte, then the
  // request for the name "h" with port 80.
  EXPECT_EQ(proxy_.connections()[index].received,
            std::string("\x05\x01\x02", 3) + "\x01\x05us er\x04p:ss" +
                std::string("\x05\x01\x00\x03\x01h\x00\x50", 8));

  // Refused credentials, and a reply of another sub-negotiation version.
  for (const std::string& reply : {std::string("\x01\x01", 2), std::string("\x02\x00", 2)}) {
    // Each of these replies is scripted in turn on fresh connections; either one ends the attempt
    // as unavailable.
    proxy_.script(socks5_script("\x05\x02", success + kTarget, reply));
    EXPECT_EQ(through(proxy_url("socks5", "user:pass@"), "h", 80), kUnavailable) << hex(reply);
  }

  // 255 bytes fit a SOCKS5 field; 256 do not, and then nothing is sent.
  proxy_.script(socks5_script("\x05\x02", success + kTarget, std::string("\x01\x00", 2)));
  // A SOCKS5 user name, password or host takes a single length byte, so 255 bytes is the longest
  // that fits.
  const std::string b255(255, 'b');
  const std::string b256(256, 'b');
  EXPECT_EQ(through(proxy_url("socks5", b255 + ":" + b255 + "@"), b255, 80), "ok: TARGET");
  // The connection count before the oversized cases, so the next check shows that they opened no
  // connection.
  const std::size_t connected = proxy_.connections().size();
  EXPECT_EQ(through(proxy_url("socks5", b256 + ":p@"), "h", 80), kUnavailable);
  EXPECT_EQ(through(proxy_url("socks5", "u:" + b256 + "@"), "h", 80), kUnavailable);
  EXPECT_EQ(through(proxy_url("socks5"), b256, 80), kUnavailable);
  EXPECT_EQ(proxy_.connections().size(), connected);
}

TEST_F(ViaProxy, OtherFailureRowsLeaveNothingOpen) {
  proxy_.script(connect_answer(kOk + kTarget));
  const std::string port = std::to_string(proxy_.port());
  const std::string closed = std::to_string(test_support::free_loopback_port());
  // A lookup that finds nothing, so "proxy.test" resolves to no address; the loopback literals in
  // the other rows are used as given.
  FixedLookup failing(std::vector<std::string>{});
  const std::string cases[] = {
      "socks5://127.0.0.1",  // no port, and no default for SOCKS
      "ftp://127.0.0.1:" + port,    "socks4://127.0.0.1:" + port, "ws://127.0.0.1:" + port,
      "http://127.0.0.1:" + closed,  // nothing listens
      "http://proxy.test:" + port,   // the lookup finds no address
  };
  for (const std::string& proxy : cases) {
    EXPECT_EQ(through(proxy, "h", 443, 6, {}, failing.options()), kUnavailable) << proxy;
  }
  // Even the rows naming the double's own port never reached it: the refusal comes before any
  // connection.
  EXPECT_TRUE(proxy_.connections().empty());
}

TEST_F(ViaProxy, DroppedWhileTheProxyStallsClosesTheConnection) {
  // With "stall", the double takes the request but never answers, so the attempt waits until it is
  // dropped.
  proxy_.script({{"mode", "connect"}, {"stall", true}});
  const Descriptors before = open_descriptors();
  auto [drop, dropped] = kit::make_oneshot<bool>();
  auto connecting = droppable(first_bytes(connect_via_proxy(url(proxy_url("http")), "h", 443), 0),
                              std::move(dropped));
  // run blocks until the task ends, so it runs on its own thread while this thread sends the drop.
  auto outcome =
      std::async(std::launch::async, [&] { return run(runtime_, std::move(connecting)); });
  // The request has reached the proxy, which keeps its answer.
  ASSERT_TRUE(proxy_.wait(0, 1));
  drop.send(true);
  EXPECT_EQ(outcome.get(), "dropped");
  // Dropping the attempt closed its socket, and the double saw the end of its stream.
  EXPECT_TRUE(proxy_.wait(0, 0, true)) << "the proxy saw the end of its stream";
  EXPECT_TRUE(descriptors_settle_to(before));
}

TEST_F(ViaProxy, TlsToAnHttpsProxy) {
  test_support::TempFolder pki_folder;
  // Given a folder for its PKI, the double speaks TLS to its clients.
  ProxyDouble tls_proxy(folder_.path(), pki_folder.path());
  tls_proxy.script(connect_answer(kOk + kTarget));
  const std::string port = std::to_string(tls_proxy.port());
  const std::string& ca = test_support::test_pki().ca_cert;
  FixedLookup names;  // every name is 127.0.0.1
  struct Case {
    std::string proxy;
    bool trusted;
    bool accepted;
    // The server name expected in the TLS hello; address literals, bracketed or not, send none.
    std::optional<std::string> sni;
  };
  const Case cases[] = {
      {"https://localhost:" + port, true, true, "localhost"},
      {"https://localhost.:" + port, true, true, "localhost"},  // fully qualified
      {"https://127.0.0.1:" + port, true, true, std::nullopt},
      {"https://[::ffff:127.0.0.1]:" + port, true, true, std::nullopt},
      // Without the test CA among the roots the handshake fails.
      {"https://localhost:" + port, false, false, "localhost"},
      // A name the certificate does not carry.
      {"https://other.test:" + port, true, false, "other.test"},
  };
  for (const Case& c : cases) {
    const std::size_t index = tls_proxy.connections().size();
    // An empty CA leaves the test CA out of the trusted roots, so the handshake cannot succeed.
    EXPECT_EQ(through(c.proxy, "h", 443, 6, {}, names.options(c.trusted ? ca : "")),
              c.accepted ? "ok: TARGET" : kUnavailable)
        << c.proxy;
    // Waits only until the connection is recorded, so that its server name can be read even when
    // the handshake failed.
    ASSERT_TRUE(tls_proxy.wait(index, 0));
    const ProxyDouble::Connection connection = tls_proxy.connections()[index];
    EXPECT_EQ(connection.sni, c.sni) << c.proxy;
  }
  // A host that can be no server name is refused before any connection.
  const std::size_t connected = tls_proxy.connections().size();
  // A name starting with "-" cannot be a server name, and the attempt stops before the double is
  // dialled.
  EXPECT_EQ(through("https://-x.test:" + port, "h", 443, 6, {}, names.options(ca)), kUnavailable);
  EXPECT_EQ(tls_proxy.connections().size(), connected);
}

// Through the tunnel to a TLS target with Beast: the handshake with the target's name, one HTTP
// exchange, and the teardown. The target's name never reaches a resolver: the proxy double
// relays to the loopback server.
kit::Task<std::string> https_get(kit::Task<common::Expected<ByteStream, common::Code>> connecting,
                                 std::string host) {
  // A failed tunnel ends the exchange with its error code's text, in the same form as the route
  // texts.
  common::Expected<ByteStream, common::Code> stream = co_await std::move(connecting);
  if (!stream) {
    co_return "error: " + std::string(stream.error().text());
  }
  // The client context trusts the test CA, whose server certificate the relayed target presents.
  auto made = common::tls::make_verifying_client_context(test_support::test_pki().ca_cert);
  asio::ssl::context context(made->release());
  beast::ssl_stream<ByteStream> tls(std::move(*stream), context);
  // Sets the name the certificate must carry; when that fails, the function answers "bad name"
  // without a handshake.
  if (!common::tls::expect_peer(tls.native_handle(), host, false)) {
    co_return "bad name";
  }
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<kit::Executor>{});
  auto handshaking = tls.async_handshake(asio::ssl::stream_base::client, kAwait);
  const std::tuple<error_code> handshake = co_await std::move(handshaking);
  if (std::get<0>(handshake)) {
    co_return "handshake: " + std::get<0>(handshake).message();
  }
  // Version 11 is HTTP/1.1, and the Host field carries the target's name, not the proxy's.
  beast::http::request<beast::http::string_body> request{beast::http::verb::get, "/", 11};
  request.set(beast::http::field::host, host);
  auto writing = beast::http::async_write(tls, request, kAwait);
  const std::tuple<error_code, std::size_t> written = co_await std::move(writing);
  if (std::get<0>(written)) {
    co_return "write: " + std::get<0>(written).message();
  }
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  auto reading = beast::http::async_read(tls, buffer, response, kAwait);
  const std::tuple<error_code, std::size_t> read = co_await std::move(reading);
  if (std::get<0>(read)) {
    co_return "read: " + std::get<0>(read).message();
  }
  // The answer is the status and the body, "200 hello" from the test server.
  co_return std::to_string(response.result_int()) + " " + response.body();
}

TEST_F(ViaProxy, NamedTargetsThroughTheRelayCarryTlsAndHttp) {
  const test_support::TestPki& pki = test_support::test_pki();
  pac_fetch_test::TestServer target(
      {.tls = pac_fetch_test::TestServer::Tls{pki.server_cert, pki.server_key}},
      [](const pac_fetch_test::Request&) {
        return pac_fetch_test::Reply{pac_fetch_test::http_response(200, "hello")};
      });
  test_support::TempFolder pki_folder;
  ProxyDouble tls_proxy(folder_.path(), pki_folder.path());
  // With "relay", the double forwards the tunnel to the loopback TLS server on that port, whatever
  // target was asked for.
  const json relay_connect = [&] {
    json script = connect_answer(kOk);
    script["relay"] = target.port();
    return script;
  }();
  // A SOCKS5 success with an all-zero bound address and no target bytes, so TLS starts right after
  // the reply.
  json relay_socks = socks5_script(kNoAuth, socks5_success('\x01', std::string(4, '\0')));
  relay_socks["relay"] = target.port();
  proxy_.script(relay_connect);
  tls_proxy.script(relay_connect);
  const std::string tls_proxy_url = "https://127.0.0.1:" + std::to_string(tls_proxy.port());

  EXPECT_EQ(run(runtime_, https_get(connect_via_proxy(url(proxy_url("http")), "service.test", 443),
                                    "service.test")),
            "200 hello");
  // The second member of the options carries the CA that the TLS hop to the https proxy must
  // trust.
  EXPECT_EQ(run(runtime_, https_get(connect_via_proxy(url(tls_proxy_url), "service.test", 443,
                                                      {{}, pki.ca_cert}),
                                    "service.test")),
            "200 hello");
  // proxy_ is scripted again, so its next connection goes through SOCKS5 instead of CONNECT.
  proxy_.script(relay_socks);
  EXPECT_EQ(
      run(runtime_, https_get(connect_via_proxy(url(proxy_url("socks5h")), "service.test", 443),
                              "service.test")),
      "200 hello");

  const auto requests = target.requests();
  // One request for each of the three tunnels, and each one carried the target's name as its
  // server name.
  ASSERT_EQ(requests.size(), 3u);
  for (const pac_fetch_test::Request& request : requests) {
    EXPECT_EQ(request.sni, "service.test");
    EXPECT_EQ(request.target, "/");
  }
  // Connections 0 and 1 of proxy_ are the CONNECT and SOCKS5 tunnels; each passed the name
  // unresolved.
  EXPECT_EQ(proxy_.connections()[0].target, "service.test:443");
  EXPECT_EQ(proxy_.connections()[1].target, "service.test:443");
  EXPECT_EQ(tls_proxy.connections()[0].target, "service.test:443");
}

TEST_F(ViaProxy, TeardownOverTlsToTheProxyEndsCleanlyWhenTheProxyCloses) {
  test_support::TempFolder pki_folder;
  ProxyDouble tls_proxy(folder_.path(), pki_folder.path());
  // The proxy answers and closes its connection without a closing alert.
  tls_proxy.script(connect_answer(kOk + "bye", true));
  const Descriptors before = open_descriptors();
  auto tear_down = [&]() -> kit::Task<std::string> {
    auto connecting =
        connect_via_proxy(url("https://127.0.0.1:" + std::to_string(tls_proxy.port())), "h", 443,
                          {{}, test_support::test_pki().ca_cert});
    common::Expected<ByteStream, common::Code> stream = co_await std::move(connecting);
    if (!stream) {
      co_return "error";
    }
    constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<kit::Executor>{});
    auto tearing = asio::async_initiate<decltype(kAwait), void(error_code)>(
        [&stream](auto handler) {
          client::network::async_teardown(beast::role_type::client, *stream, std::move(handler));
        },
        kAwait);
    const std::tuple<error_code> done = co_await std::move(tearing);
    // Teardown ends with no error even though the proxy's closing alert never came, and the
    // descriptor check then shows that the stream was closed.
    co_return std::get<0>(done) ? std::get<0>(done).message() : "clean";
  };
  EXPECT_EQ(run(runtime_, tear_down()), "clean");
  EXPECT_TRUE(descriptors_settle_to(before));
}

}  // namespace
