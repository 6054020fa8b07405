// update_check and update_install.
#include "updater/update_commands.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "kit/blocking_pool.h"
#include "kit/time.h"
#include "native_api/replies.h"
#include "platform/installer/stage_and_swap.h"
#include "updater/check_stable_channel.h"
#include "updater/minisign.h"
#include "updater/package_download.h"
#include "updater/updater_codes.h"

namespace client::updater {

namespace {

using native_api::reject_code_object;
using platform::shell::Reply;

// The running program keeps its old files open, so a second swap in the same process would move
// the first update aside as "NAME.previous" while the process goes on as the version before both.
// One swap per process; the lock also keeps two installs from swapping at once.
std::mutex swap_mutex;
bool swapped = false;

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Verifies the package against the plugin's key, then installs it. Blocking.
bool verify_and_install(const UpdaterPlugin& plugin, const ReleaseOffer& offer,
                        const std::string& package) {
  const auto key = parse_minisign_public_key(plugin.pubkey);
  if (!key || !verify_minisign_signature(*key, offer.signature, bytes_of(package))) {
    return false;
  }
  const std::optional<std::string> install_dir =
      plugin.install_dir ? plugin.install_dir() : std::nullopt;
  if (!install_dir) {
    return false;
  }
  std::lock_guard lock(swap_mutex);
  if (swapped) {
    return false;
  }
  swapped = platform::installer::stage_and_swap(*install_dir, bytes_of(package), offer.version)
                .has_value();
  return swapped;
}

kit::Task<bool> download_and_install(UpdaterPlugin plugin, ReleaseOffer offer) {
  auto url = common::ParsedUrl::parse(offer.url);
  if (!url) {
    co_return false;
  }
  kit::Task<std::optional<std::string>> downloading = download_package(plugin, std::move(*url));
  std::optional<std::string> package = co_await std::move(downloading);
  if (!package) {
    co_return false;
  }
  auto job = [plugin = std::move(plugin), offer = std::move(offer), package = std::move(*package)] {
    return verify_and_install(plugin, offer, package);
  };
  kit::Task<kit::Expected<bool, kit::TaskError>> installing = kit::run_blocking(std::move(job));
  const kit::Expected<bool, kit::TaskError> installed = co_await std::move(installing);
  co_return installed.value_or(false);
}

}  // namespace

kit::Task<Reply> update_check(App* app) {
  if (!app->updater()) {
    co_return reject_code_object(kUpdaterUnconfigured);
  }
  kit::Task<ChannelCheck> checking = check_stable_channel(*app->updater());
  const ChannelCheck checked = co_await std::move(checking);
  if (!checked) {
    co_return reject_code_object(checked.error());
  }
  if (!*checked) {
    co_return native_api::resolve_null();
  }
  nlohmann::ordered_json summary;
  summary["version"] = (*checked)->version;
  summary["notes"] = (*checked)->notes ? nlohmann::ordered_json((*checked)->notes.value())
                                       : nlohmann::ordered_json(nullptr);
  co_return native_api::resolve_json(summary);
}

kit::Task<Reply> update_install(App* app, std::string expected_version) {
  if (!app->updater()) {
    co_return reject_code_object(kUpdaterUnconfigured);
  }
  kit::Task<ChannelCheck> checking = check_stable_channel(*app->updater());
  ChannelCheck checked = co_await std::move(checking);
  if (!checked) {
    co_return reject_code_object(checked.error());
  }
  if (!*checked || (*checked)->version != expected_version) {
    co_return reject_code_object(kUpdaterVersionMismatch);
  }
  kit::Task<bool> installing = download_and_install(*app->updater(), std::move(**checked));
  if (!co_await std::move(installing)) {
    co_return reject_code_object(kUpdaterInstallFailed);
  }
  // The same end as the tray's quit: the loop ends and the exit handler runs. The page's promise
  // stays unanswered; the task waits until the runtime goes down with the client.
  app->shell().request_exit(0);
  for (;;) {
    co_await kit::sleep_for(std::chrono::hours(1));
  }
}

}  // namespace client::updater
