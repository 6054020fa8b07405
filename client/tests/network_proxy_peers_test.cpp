// connect_via_proxy through the real proxy programs users run (tinyproxy, tinyproxy behind a TLS
// relay, microsocks, danted) to a loopback listener reached as ::ffff:127.0.0.1: the stream
// carries the listener's first bytes and the bytes written reach it, refused credentials fail
// with the one code, and every peer is gone by its process id when the test ends.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "loopback.h"
#include "peer_process.h"
#include "proxy_peers.h"
#include "temp_folder.h"
#include "test_pki.h"
#include "tunnel_test_support.h"

namespace {

using namespace tunnel_test;
using test_support::ProxyCredentials;

// Every real proxy is handed the target as an address: a host name would go to the DNS.
constexpr char kTargetHost[] = "::ffff:127.0.0.1";
const std::string kGreeting = "hello from the target";

class RealProxies : public ::testing::Test {
 protected:
  void SetUp() override { open_reactor(runtime_); }

  // A folder of its own for each peer's configuration and log.
  std::string peer_folder(const std::string& name) {
    const std::string path = folder_.path() + "/" + name;
    std::filesystem::create_directory(path);
    return path;
  }

  // Through the proxy to the target: "ok: " and its greeting, after which "ping" reached it; or
  // "error: " and the code. Either way nothing of the call stays open (the target, in this
  // process, first sees the tunnel end).
  std::string ping(const std::string& proxy, ConnectOptions options = {}) {
    const std::size_t index = target_.accepted();
    const Descriptors before = open_descriptors();
    const std::string outcome = run(
        runtime_,
        first_bytes(connect_via_proxy(url(proxy), kTargetHost, target_.port(), std::move(options)),
                    kGreeting.size(), "ping"));
    if (outcome.starts_with("ok: ")) {
      EXPECT_TRUE(target_.wait_received(index, 4)) << proxy;
      EXPECT_EQ(target_.received().at(index), "ping") << proxy;
      EXPECT_TRUE(target_.wait_closed(index)) << proxy;
    }
    EXPECT_TRUE(descriptors_settle_to(before)) << proxy;
    return outcome;
  }

  // Stops the peer as the test's end would, and checks by its id that it is gone.
  template <class Peer>
  void stop_and_check(Peer& peer) {
    const pid_t pid = peer.pid();
    EXPECT_NO_THROW(peer.stop());
    EXPECT_FALSE(test_support::process_alive(pid));
  }

  kit::Runtime runtime_{test_runtime()};
  test_support::TempFolder folder_;
  test_support::GreetingTarget target_{kGreeting};
};

TEST_F(RealProxies, Tinyproxy) {
  test_support::Tinyproxy open(peer_folder("open"));
  EXPECT_EQ(ping("http://127.0.0.1:" + std::to_string(open.port())), "ok: " + kGreeting);
  // The request line as tinyproxy read it: the authority in brackets.
  EXPECT_NE(
      open.log().find("CONNECT [::ffff:127.0.0.1]:" + std::to_string(target_.port()) + " HTTP/1.1"),
      std::string::npos)
      << open.log();

  // Its configuration takes letters, digits, "-" and "_" in credentials.
  test_support::Tinyproxy guarded(peer_folder("guarded"), ProxyCredentials{"user", "s3cret-pass"});
  const std::string port = std::to_string(guarded.port());
  EXPECT_EQ(ping("http://user:s3cret-pass@127.0.0.1:" + port), "ok: " + kGreeting);
  EXPECT_EQ(ping("http://127.0.0.1:" + port), kUnavailable);             // 407
  EXPECT_EQ(ping("http://user:wrong@127.0.0.1:" + port), kUnavailable);  // 401

  stop_and_check(open);
  stop_and_check(guarded);
}

TEST_F(RealProxies, TinyproxyBehindATlsRelay) {
  test_support::Tinyproxy tinyproxy(peer_folder("tinyproxy"));
  test_support::TlsRelay relay(peer_folder("relay"), tinyproxy.port());
  const std::string port = std::to_string(relay.port());
  const std::string& ca = test_support::test_pki().ca_cert;
  FixedLookup names;  // localhost is 127.0.0.1
  EXPECT_EQ(ping("https://127.0.0.1:" + port, names.options(ca)), "ok: " + kGreeting);
  EXPECT_EQ(ping("https://localhost:" + port, names.options(ca)), "ok: " + kGreeting);
  // A verifying set-up without the test CA refuses the relay's certificate.
  EXPECT_EQ(ping("https://localhost:" + port, names.options()), kUnavailable);

  stop_and_check(relay);
  stop_and_check(tinyproxy);
}

TEST_F(RealProxies, Microsocks) {
  test_support::Microsocks open(peer_folder("open"));
  EXPECT_EQ(ping("socks5://127.0.0.1:" + std::to_string(open.port())), "ok: " + kGreeting);

  test_support::Microsocks guarded(peer_folder("guarded"), ProxyCredentials{"user", "p@ss"});
  const std::string port = std::to_string(guarded.port());
  EXPECT_EQ(ping("socks5h://user:p%40ss@127.0.0.1:" + port), "ok: " + kGreeting);
  EXPECT_EQ(ping("socks5://user:wrong@127.0.0.1:" + port), kUnavailable);
  EXPECT_EQ(ping("socks5://127.0.0.1:" + port), kUnavailable);  // no method it accepts

  stop_and_check(open);
  stop_and_check(guarded);
}

TEST_F(RealProxies, Danted) {
  test_support::Danted danted(peer_folder("danted"));
  EXPECT_EQ(ping("socks5://127.0.0.1:" + std::to_string(danted.port())), "ok: " + kGreeting);
  EXPECT_EQ(ping("socks5h://127.0.0.1:" + std::to_string(danted.port())), "ok: " + kGreeting);
  stop_and_check(danted);
}

// A proxy program that is not installed fails its test and says which package to install.
TEST(PeerLaunchers, AMissingProgramNamesItsPackage) {
  test_support::TempFolder folder;
  try {
    test_support::PeerProcess missing(
        {folder.path() + "/tinyproxy", "tinyproxy", {"-d"}, folder.path()});
    ADD_FAILURE() << "a missing program started";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("install the Debian package tinyproxy"), std::string::npos)
        << e.what();
  }
}

}  // namespace
