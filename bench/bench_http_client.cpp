// The HTTP client reading a 64 MiB body chunk by chunk over loopback TLS from the service double,
// directly and through tinyproxy (CONNECT): the updater downloads whole packages this way. Reports
// the throughput (bytes per second).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/parsed_url.h"
#include "kit/runtime.h"
#include "network/http/build_http_client.h"
#include "proxy_peers.h"
#include "service_double.h"
#include "temp_folder.h"
#include "test_pki.h"

namespace {

using namespace client::network;

// Each run counts the streamed bytes and is refused unless the total is exactly this 67108864.
constexpr std::size_t kBodySize = 64 * 1024 * 1024;

// The peers, started once for every run of the benchmarks.
struct Peers {
  // Declared first, so it is destroyed after the service double and tinyproxy that run inside its
  // subfolders.
  test_support::TempFolder folder;
  std::unique_ptr<test_support::ServiceDouble> service;
  std::unique_ptr<test_support::Tinyproxy> tinyproxy;
  // Runs the download tasks that run_download spawns; as the last member it is destroyed first.
  kit::Runtime runtime;

  // The subfolders must exist before the peers that are given them are started.
  Peers() {
    const std::string double_folder = folder.path() + "/double";
    const std::string proxy_folder = folder.path() + "/tinyproxy";
    std::filesystem::create_directory(double_folder);
    std::filesystem::create_directory(proxy_folder);
    service = std::make_unique<test_support::ServiceDouble>(double_folder);
    // GET /package answers a body of kBodySize bytes, so both benchmarks download the same
    // package.
    service->script("GET", "/package", {{"body_size", kBodySize}, {"body_fill", "p"}});
    tinyproxy = std::make_unique<test_support::Tinyproxy>(proxy_folder);
  }
};

// Built on the first call and kept for the process, so the double and tinyproxy start once for
// both benchmarks.
Peers& peers() {
  static Peers instance;
  return instance;
}

// The body's size as read chunk by chunk; throws on any failure.
kit::Task<std::size_t> download(HttpClient client, common::ParsedUrl url) {
  kit::Task<common::Expected<HttpResponse, HttpError>> sending =
      client.send(HttpRequest{"GET", std::move(url), {}, std::nullopt, std::nullopt});
  common::Expected<HttpResponse, HttpError> response = co_await std::move(sending);
  // A failed send or any status but 200 throws, which reaches run_download as a failed outcome.
  if (!response || response->status() != 200) {
    throw std::runtime_error("the download failed");
  }
  std::size_t total = 0;
  for (;;) {
    kit::Task<common::Expected<std::string, HttpError>> reading = response->next_chunk();
    common::Expected<std::string, HttpError> chunk = co_await std::move(reading);
    if (!chunk) {
      throw std::runtime_error("the body failed");
    }
    // An empty chunk ends the body; any other chunk adds its size to the total.
    if (chunk->empty()) {
      co_return total;
    }
    total += chunk->size();
  }
}

void run_download(benchmark::State& state, bool through_tinyproxy) {
  Peers& p = peers();
  std::optional<std::string> route;
  if (through_tinyproxy) {
    // Only the tinyproxy run sets a route, so the client reaches the double through the proxy with
    // CONNECT.
    route = "http://127.0.0.1:" + std::to_string(p.tinyproxy->port());
  }
  ConnectOptions options;
  // Trusts the test CA so that the TLS handshake with the double verifies.
  options.extra_trusted_pem = test_support::test_pki().ca_cert;
  // The updater's client has no whole-request limit.
  HttpClientConfig config = apply_proxy_route(configure_http_client({}), route);
  config.connect = options;
  const HttpClient client = HttpClient::build(std::move(config)).value();
  const common::ParsedUrl url =
      common::ParsedUrl::parse("https://127.0.0.1:" + std::to_string(p.service->https_port()) +
                               "/package")
          .value();
  for (auto _ : state) {
    // The promise carries the result from the runtime's callback back to this thread; size.get()
    // blocks until it is set, so each iteration is one whole download and runs never overlap.
    std::promise<std::size_t> done;
    std::future<std::size_t> size = done.get_future();
    p.runtime.spawn(download(client, url),
                    [&done](kit::Expected<std::size_t, kit::TaskError> outcome) {
                      if (outcome) {
                        done.set_value(*outcome);
                      } else {
                        done.set_exception(
                            std::make_exception_ptr(std::runtime_error("download failed")));
                      }
                    });
    // get() rethrows the exception a failed download set, so a failure ends the benchmark rather
    // than counting as a short body.
    if (size.get() != kBodySize) {
      state.SkipWithError("the body was not whole");
      return;
    }
  }
  // With three iterations this reports 3 × 67108864 = 201326592 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

void BM_HttpsDirect(benchmark::State& state) {
  run_download(state, false);
}
void BM_HttpsThroughTinyproxy(benchmark::State& state) {
  run_download(state, true);
}

// Real time, because the download runs on the runtime's threads while this thread only waits.
BENCHMARK(BM_HttpsDirect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HttpsThroughTinyproxy)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
