// Asking the stable channel for its release.
#include "updater/check_stable_channel.h"

#include <utility>

#include "common/parsed_url.h"
#include "network/http/capped_body.h"
#include "updater/body_limits.h"
#include "updater/configure_updater_client.h"
#include "updater/semantic_version.h"
#include "updater/updater_codes.h"

namespace client::updater {

kit::Task<ChannelCheck> check_stable_channel(UpdaterPlugin plugin, std::string running_version) {
  // Parsed on each call from the plugin's origin, so the URL always follows the plugin passed in.
  auto url = common::ParsedUrl::parse(plugin.origin + std::string(kStableChannelPath));
  if (!url) {
    co_return common::fail(kUpdaterUnconfigured);
  }
  if (url->scheme() != "https") {
    co_return common::fail(kUpdaterCheckFailed);
  }
  kit::Task<std::optional<network::HttpResponse>> asking =
      updater_get(plugin, std::move(*url), "application/json", plugin.limits.check);
  std::optional<network::HttpResponse> response = co_await std::move(asking);
  if (!response) {
    co_return common::fail(kUpdaterCheckFailed);
  }
  // 204 is tested before the 2xx range because it lies inside it and carries no record.
  if (response->status() == 204) {
    co_return std::optional<ReleaseOffer>();
  }
  if (response->status() < 200 || response->status() > 299) {
    co_return common::fail(kUpdaterCheckFailed);
  }
  kit::Task<common::Expected<std::string, network::BodyStop>> reading =
      network::read_capped_body(*response, kReleaseRecordLimit);
  const common::Expected<std::string, network::BodyStop> body = co_await std::move(reading);
  if (!body) {
    co_return common::fail(kUpdaterCheckFailed);
  }
  std::optional<ReleaseOffer> offer = read_release_record(*body);
  // A running version that does not parse fails the check just as a bad record does, since no
  // comparison is possible.
  const std::optional<SemanticVersion> running = parse_semantic_version(running_version);
  if (!offer || !running) {
    co_return common::fail(kUpdaterCheckFailed);
  }
  // Equal versions also give no offer: with 1.4.0 offered and 1.4.0 running the comparison is not
  // above 0, so the result is empty.
  if (compare_versions(offer->semantic, *running) <= 0) {
    co_return std::optional<ReleaseOffer>();
  }
  // The offer is moved out as the engaged optional inside a successful result.
  co_return std::move(offer);
}

}  // namespace client::updater
