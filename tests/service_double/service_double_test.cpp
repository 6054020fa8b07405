// The service double's core on its own, over raw sockets: a scripted answer goes out byte for
// byte, held answers wait for their release, unscripted requests get 404, and the records show
// every request and the client's close.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "eventually.h"
#include "service_double.h"
#include "temp_folder.h"

namespace {

// A plain TCP client of the double.
class RawClient {
 public:
  // Connects to the double on loopback at construction; a failed connect throws, so a client that
  // exists is connected.
  explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("cannot reach the double");
    }
  }
  ~RawClient() { close(); }

  // A short write fails the test; because this is an ASSERT inside a void helper, it only returns
  // from send.
  void send(const std::string& bytes) {
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Everything received until `end` ends it; what came so far when the patience runs out.
  std::string read_until(const std::string& end) {
    // Reads are polled in 100 ms slices so the deadline is checked between them; a closed or
    // failed socket ends the wait early.
    const auto give_up = std::chrono::steady_clock::now() + test_support::kPatience;
    while (!received_.ends_with(end) && std::chrono::steady_clock::now() < give_up) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        break;
      }
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    // received_ keeps everything read across calls, so a later call returns earlier answers too.
    return received_;
  }

  // Setting fd_ to -1 lets the destructor run after an explicit close without closing the
  // descriptor twice.
  void close() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  std::string received_;
};

// folder_ is declared before double_, so the folder exists when the double is built on its path
// and outlives it.
class ServiceDoubleCore : public ::testing::Test {
 protected:
  test_support::TempFolder folder_;
  test_support::ServiceDouble double_{folder_.path()};
};

TEST_F(ServiceDoubleCore, ScriptedAnswerAndRecords) {
  // The interim 100 goes out before the final answer; repeated headers keep their order, and
  // chunk_size 3 splits "hello" into "hel" and "lo".
  double_.script("POST", "/api/thing",
                 {{"status", 201},
                  {"headers", test_support::ServiceDouble::header_lines(
                                  {{"X-Repeat", "one"}, {"X-Repeat", "caf\u00e9"}})},
                  {"interim", nlohmann::json::array({nlohmann::json::object({{"status", 100}})})},
                  {"body", "hello"},
                  {"framing", "chunked"},
                  {"chunk_size", 3}});
  RawClient client(double_.http_port());
  client.send(
      "POST /api/thing?x=1 HTTP/1.1\r\nHost: service.test\r\nX-Obs: \xe9\r\n"
      "Content-Length: 4\r\n\r\nbody");
  // The scripted "é" leaves as the single byte 0xE9, not as its UTF-8 pair.
  EXPECT_EQ(client.read_until("0\r\n\r\n"),
            "HTTP/1.1 100 Continue\r\n\r\n"
            "HTTP/1.1 201 Created\r\nX-Repeat: one\r\nX-Repeat: caf\xe9\r\n"
            "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n");
  client.close();
  // Connection 0 must be seen as closed by the client before the records below are read.
  ASSERT_TRUE(double_.wait_closed(0));

  const auto requests = double_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/thing?x=1");
  EXPECT_EQ(requests[0].version, "HTTP/1.1");
  // Header lines are kept raw and in order, including the non-ASCII byte the client sent.
  EXPECT_EQ(requests[0].header_lines,
            (std::vector<std::string>{"Host: service.test", "X-Obs: \xe9", "Content-Length: 4"}));
  EXPECT_EQ(requests[0].body, "body");
  const auto connections = double_.connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_EQ(connections[0].listener, "http");
  EXPECT_EQ(connections[0].requests, 1u);
  EXPECT_TRUE(connections[0].client_closed);
}

TEST_F(ServiceDoubleCore, HeldAnswerWaitsForItsReleaseAndUnscriptedIsNotFound) {
  // The answer is held under the name "gate" until release("gate") is called.
  double_.script("GET", "/held", {{"hold", "gate"}, {"body", "late"}});
  RawClient client(double_.http_port());
  client.send("GET /held HTTP/1.1\r\nHost: x\r\n\r\n");
  // Waiting until the request is recorded makes sure the release comes after the held request
  // arrived.
  ASSERT_TRUE(double_.wait_requests(1));
  double_.release("gate");
  EXPECT_TRUE(client.read_until("late").ends_with("Content-Length: 4\r\n\r\nlate"));

  // The same connection carries the next request.
  client.send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  // received_ still holds the first answer, so the check is on how the text ends rather than on
  // equality.
  EXPECT_TRUE(client.read_until("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
                  .ends_with("404 Not Found\r\nContent-Length: 0\r\n\r\n"));
  // Both requests count against connection 0, which shows that keep-alive reused the one socket.
  EXPECT_EQ(double_.connections().at(0).requests, 2u);
}

}  // namespace
