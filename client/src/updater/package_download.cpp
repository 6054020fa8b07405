// The package download: its head and each piece of its body within the idle limit, the whole
// within the limit its declared size gives.
#include "updater/package_download.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "kit/time.h"
#include "network/http/http_response.h"
#include "updater/body_limits.h"
#include "updater/configure_updater_client.h"

namespace client::updater {

// The answer's head gets download_idle through with_timeout; from then on every read is bounded by
// with_deadline against an absolute time point, so the idle window and the whole-download deadline
// can both apply to the same read.
kit::Task<std::optional<std::string>> download_package(UpdaterPlugin plugin,
                                                       common::ParsedUrl url) {
  const UpdaterLimits limits = plugin.limits;
  // Taken before the request is sent, so the time spent waiting for the head also counts against
  // the whole-download deadline.
  const kit::SteadyClock::time_point started = kit::SteadyClock::now();
  kit::Task<std::optional<network::HttpResponse>> asking =
      updater_get(plugin, std::move(url), "application/octet-stream");
  kit::Task<kit::Expected<std::optional<network::HttpResponse>, kit::TimedOut>> heading =
      kit::with_timeout(std::move(asking), limits.download_idle);
  kit::Expected<std::optional<network::HttpResponse>, kit::TimedOut> answered =
      co_await std::move(heading);
  // The outer value is empty when the head timed out, and the inner one is empty when updater_get
  // gave no response; both give an empty result.
  if (!answered || !*answered) {
    co_return std::nullopt;
  }
  network::HttpResponse& response = **answered;
  if (response.status() < 200 || response.status() > 299) {
    co_return std::nullopt;
  }
  const std::optional<std::uint64_t> declared = response.content_length();
  // A declared size over the cap is refused before any body is read. An undeclared size passes
  // here and is bounded piece by piece below.
  if (declared && *declared > kPackageLimit) {
    co_return std::nullopt;
  }
  // For example, a declared 64 MiB at the default 32 KiB/s gives 2,048,000 ms, which is above the
  // 120,000 ms floor and so is used as is.
  const kit::SteadyClock::time_point deadline = started + whole_download_limit(limits, declared);
  std::string package;
  package.reserve(static_cast<std::size_t>(declared.value_or(0)));
  for (;;) {
    // Each read gets a fresh idle window, cut back to the deadline, so reads near the end can get
    // less than download_idle.
    const kit::SteadyClock::time_point next =
        std::min(kit::SteadyClock::now() + limits.download_idle, deadline);
    kit::Task<common::Expected<std::string, network::HttpError>> reading = response.next_chunk();
    kit::Task<kit::Expected<common::Expected<std::string, network::HttpError>, kit::TimedOut>>
        bounded = kit::with_deadline(std::move(reading), next);
    const kit::Expected<common::Expected<std::string, network::HttpError>, kit::TimedOut> chunk =
        co_await std::move(bounded);
    // The response goes with this frame: a download cut short closes its connection.
    if (!chunk || !*chunk) {
      co_return std::nullopt;
    }
    // An empty piece is taken as the end of the body, and only then is the package handed out.
    if ((*chunk)->empty()) {
      co_return package;
    }
    // Written as a subtraction because package.size() never exceeds kPackageLimit, so it cannot
    // underflow, while the sum could overflow. This also catches a body that grows past its
    // declared length.
    if ((*chunk)->size() > kPackageLimit - package.size()) {
      co_return std::nullopt;
    }
    package += **chunk;
  }
}

}  // namespace client::updater
