// A device owner for tests, standing in for the absent device: an owner loop that a test drives by
// a script per request kind. It keeps the owner contract (one answer at most per message, the link
// kept consistent, out of its loop within 100 ms of a stop) and its statuses pass the page's rules.
// Never linked into the product.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string_view>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/uuid.h"
#include "tessary_api/tessary_codes.h"
#include "tessary_api/tessary_link.h"
#include "tessary_api/tessary_media_session.h"
#include "tessary_api/tessary_owner.h"
#include "tessary_api/tessary_pairing.h"
#include "tessary_api/tessary_snapshots.h"

namespace tessary_test {

using client::tessary::TessaryOwnerMessage;
using client::tessary::TessaryOwnerReply;
using client::tessary::TessaryOwnerRequest;
using client::tessary::TessaryOwnerSide;
using client::tessary::TessaryReadyValues;
using client::tessary::TessaryUsbStatus;

// The request kinds, in the order of the request's variants.
enum class Kind : std::size_t {
  scan,
  connect,
  disconnect,
  pairing,
  local_start,
  local_test_confirm,
  local_jpeg,
  local_pcm,
  mic_ready,
  mic_stop,
  local_audio_begin,
};

inline Kind kind_of(const TessaryOwnerRequest& request) {
  return static_cast<Kind>(request.index());
}

// What the owner does with one message.
struct Step {
  enum class Action {
    status,  // does the kind's work (below) and answers its status
    code,    // answers `code`, changing nothing
    silent,  // keeps the message and never answers it
    drop,    // drops the message, and with it its reply slot, unanswered
    end,     // leaves its loop (the message is dropped with the queue)
    fail,    // throws out of its loop
  };
  Action action = Action::status;
  common::Code code{""};
  // Run first, whatever the action: a test's own change of the status, the port or the link.
  std::function<void(TessaryOwnerSide&, const TessaryOwnerRequest&)> before;
};

inline Step answer_status() {
  return {};
}
inline Step answer_code(common::Code code) {
  return {Step::Action::code, code, {}};
}
inline Step stay_silent() {
  return {Step::Action::silent, common::Code(""), {}};
}
inline Step drop_slot() {
  return {Step::Action::drop, common::Code(""), {}};
}
inline Step end_loop() {
  return {Step::Action::end, common::Code(""), {}};
}
inline Step throw_from_loop() {
  return {Step::Action::fail, common::Code(""), {}};
}

struct OwnerOptions {
  std::size_t devices = 2;  // listed by a scan, at most 16
  // What a connect makes of the link: linked, then (unless false) ready with these values, then
  // (when set) with its pairing exchange registered.
  bool ready_on_connect = true;
  TessaryReadyValues ready_values{{0xa5, 0x01}, 0x1122334455667788u, 0x99aabbccu};
  bool pairing_on_connect = false;
  std::array<std::uint8_t, 2> pairing_bytes{0x02, 0x07};
  // Where a local start leaves the port, after negotiating, consent and opening in that order.
  std::string_view start_until = "live";
  // What a live stream reports of itself.
  std::uint32_t ticket = 0x5a17c0de;
  std::uint16_t width = 240;
  std::uint16_t height = 320;
  std::uint32_t max_encoded_bytes = 61440;
  // Whether pairing requests write the device's phases (pairing_work); without, a started view
  // stays "starting".
  bool pairing_writes_phases = true;
};

// What the owner saw of one message it took.
struct Received {
  Kind kind{};
  std::string selection;  // empty for a scan or a pairing request
  std::shared_ptr<std::atomic<bool>> abandoned;
  std::chrono::steady_clock::time_point deadline;
  std::uint32_t ticket = 0;          // of a local test confirmation
  std::vector<std::uint8_t> bytes;   // of a local JPEG or PCM request
  bool permission = false;           // an audio begin or microphone ready carried one
};

// The candidate id of the device at 0-based position i, canonical UUID text.
inline std::string candidate_id(std::size_t i) {
  std::string text = "5c0d1e2f-3a4b-4c5d-8e6f-000000000000";
  std::size_t n = i + 1;
  for (std::size_t pos = text.size(); n != 0 && pos > 24; n /= 16) {
    text[--pos] = "0123456789abcdef"[n % 16];
  }
  return text;
}

// The device id of the connected device: "ESP-TARN" in hex, "0100", 12 hex digits not all zero.
inline constexpr const char* kDeviceId = "4553502d5441524e01000a1b2c3d4e5f";
inline constexpr const char* kBootId = "18446744073709551615";

// The device codes the page knows; anything else it shows as "tessary_owner_unavailable".
inline bool page_knows(common::Code code) {
  using namespace client::tessary;
  static constexpr std::array kKnown{
      kTessaryOwnerUnavailable,
      kTessaryOwnerBusy,
      kTessaryOwnerTimeout,
      kTessaryInvalidSelection,
      kTessaryDeviceInUse,
      kTessaryRegistryVersion,
      kTessaryOwnershipChanged,
      kTessaryRegistryUnavailable,
      kTessaryHandshakeTimeout,
      kTessaryDeviceChanged,
      kTessaryConnectionLost,
      kTessaryProtocolInvalid,
      kTessaryPlatformUnsupported,
      kTessaryDiscoveryFailed,
      kTessaryDiscoveryLimit,
      kTessaryDeviceAmbiguous,
      kTessaryAuthChanged,
      kTessaryStaleConnection,
      kTessaryConnectionActive,
      kTessaryServiceUnavailable,
      kTessaryServiceTimeout,
      kTessaryLoginRequired,
      kTessaryMediaPermissionDenied,
      kTessaryMediaUnavailable,
      kTessaryLocalFpsUnsupported,
      kTessaryLocalCapsRejected,
      kTessaryLocalStartRejected,
      kTessaryLocalCapsTimeout,
      kTessaryLocalStartTimeout,
      kTessaryLocalInvalid,
      kTessaryLocalBusy,
      kTessaryLocalTimeout,
      kTessaryLocalNotReady,
  };
  for (common::Code known : kKnown) {
    if (known == code) {
      return true;
    }
  }
  return false;
}

// Why the page would refuse the status, or empty when it takes it.
inline std::string page_refusal(const TessaryUsbStatus& status) {
  auto decimal_u64 = [](const std::string& t) {
    if (t.empty() || t.size() > 20 || (t.size() > 1 && t[0] == '0')) {
      return false;
    }
    for (char c : t) {
      if (c < '0' || c > '9') {
        return false;
      }
    }
    return t.size() < 20 || t <= "18446744073709551615";
  };
  auto device_id = [](const std::string& t) {
    const std::string prefix = "4553502d5441524e0100";
    if (t.size() != 32 || t.compare(0, prefix.size(), prefix) != 0) {
      return false;
    }
    bool nonzero = false;
    for (std::size_t i = prefix.size(); i < t.size(); ++i) {
      const char c = t[i];
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
        return false;
      }
      nonzero = nonzero || c != '0';
    }
    return nonzero;
  };
  if (status.schema_version != 1) {
    return "schemaVersion";
  }
  if (status.devices.size() > 16) {
    return "more than 16 devices";
  }
  for (std::size_t i = 0; i < status.devices.size(); ++i) {
    const auto& d = status.devices[i];
    if (!common::is_canonical_uuid_form(d.id)) {
      return "device id " + d.id;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (status.devices[j].id == d.id) {
        return "repeated device id " + d.id;
      }
    }
    if (d.label != "Tessary USB " + std::to_string(i + 1)) {
      return "label " + d.label;
    }
  }
  if (status.connection_id && !common::is_canonical_uuid_form(*status.connection_id)) {
    return "connectionId";
  }
  if (status.device_id.has_value() != status.boot_id.has_value()) {
    return "deviceId and bootId";
  }
  if (status.device_id && !device_id(*status.device_id)) {
    return "deviceId";
  }
  if (status.boot_id && !decimal_u64(*status.boot_id)) {
    return "bootId";
  }
  if (status.media_enabled) {
    return "mediaEnabled";
  }
  if (status.problem && !page_knows(*status.problem)) {
    return "problem";
  }
  return "";
}

class TestDeviceOwner {
 public:
  explicit TestDeviceOwner(OwnerOptions options = {}) : st_(std::make_shared<State>()) {
    st_->options = options;
  }

  // The loop to start the owner with; it shares this owner's script and records.
  client::tessary::TessaryOwnerLoop loop() const {
    return [st = st_](TessaryOwnerSide& side) { run(*st, side); };
  }

  // Starts an owner on this script.
  std::shared_ptr<client::tessary::TessaryOwnerHandle> start(
      std::size_t capacity = client::tessary::kTessaryOwnerQueueCapacity) const {
    return client::tessary::start_tessary_owner(loop(), capacity);
  }

  // The steps for the next messages of a kind, after those already scripted; a kind without
  // steps left does its work and answers its status.
  void script(Kind kind, std::vector<Step> steps) {
    std::lock_guard lock(st_->mu);
    auto& queue = st_->scripts[kind];
    queue.insert(queue.end(), std::make_move_iterator(steps.begin()),
                 std::make_move_iterator(steps.end()));
  }

  // While held, the owner takes no message (it still leaves on a stop).
  void hold(bool held) { st_->held.store(held); }

  std::vector<Received> received() const {
    std::lock_guard lock(st_->mu);
    return st_->received;
  }

  // Waits until the owner has taken n messages; false after the limit.
  bool await_taken(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received().size() < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // The phases a local start moved the port through, in order.
  std::vector<std::string_view> phases_seen() const {
    std::lock_guard lock(st_->mu);
    return st_->phases_seen;
  }

  // Device input as the owner would queue it: appended to the port's queue in order.
  static void queue_input(client::tessary::TessaryOwnerHandle& handle,
                          std::vector<client::tessary::TessaryLocalInputEvent> events) {
    auto port = handle.local_port->lock();
    for (auto& event : events) {
      port->input.push_back(std::move(event));
    }
  }

  // The start records of the pairing start requests taken, in order.
  std::vector<std::shared_ptr<client::tessary::TessaryPairingStart>> pairing_starts() const {
    std::lock_guard lock(st_->mu);
    return st_->pairing_starts;
  }

  // The producer report the port keeps, with its receipt and ticket, as the owner would read it;
  // none before the first accepted one.
  static std::optional<client::tessary::TessaryProducerReceipt> stored_report(
      client::tessary::TessaryOwnerHandle& handle) {
    return handle.local_port->lock()->latest_report;
  }

  // The link id of the owner's last connect (0 before any).
  std::uint64_t last_link_id() const { return st_->next_link_id.load() - 1; }

 private:
  struct State {
    std::mutex mu;
    OwnerOptions options;
    std::map<Kind, std::deque<Step>> scripts;
    std::vector<Received> received;
    std::vector<TessaryOwnerMessage> kept;  // silent ones, never answered
    std::atomic<bool> held{false};
    std::atomic<std::uint64_t> next_link_id{1};
    std::vector<std::string_view> phases_seen;
    std::vector<std::shared_ptr<client::tessary::TessaryPairingStart>> pairing_starts;
  };

  static void note_payload(Received& seen, const TessaryOwnerRequest& request) {
    using namespace client::tessary;
    if (const auto* confirm = std::get_if<TessaryLocalTestConfirmRequest>(&request)) {
      seen.ticket = confirm->ticket;
    } else if (const auto* jpeg = std::get_if<TessaryLocalJpegRequest>(&request)) {
      seen.bytes = jpeg->jpeg;
    } else if (const auto* pcm = std::get_if<TessaryLocalPcmRequest>(&request)) {
      seen.bytes = pcm->pcm;
    } else if (const auto* begin = std::get_if<TessaryLocalAudioBeginRequest>(&request)) {
      seen.permission = begin->permission.has_value();
    } else if (const auto* ready = std::get_if<TessaryMicReadyRequest>(&request)) {
      seen.permission = static_cast<bool>(ready->permission);
    }
  }

  // The local requests' work on the port; a code when the device would refuse. A local start
  // walks the phases one by one, as a device negotiating the stream would.
  static std::optional<common::Code> local_work(State& st, TessaryOwnerSide& side,
                                                const TessaryOwnerRequest& request) {
    using namespace client::tessary;
    if (const auto* start = std::get_if<TessaryLocalStartRequest>(&request)) {
      for (std::string_view phase : {"negotiating", "consent", "opening", "live"}) {
        {
          auto port = side.local_port->lock();
          port->phase = phase;
          if (phase == "negotiating") {
            port->connection_id = start->connection_id;
            port->problem.reset();
          } else if (phase == "opening") {
            port->ticket = st.options.ticket;
            port->width = st.options.width;
            port->height = st.options.height;
            port->fps = start->fps;
            port->max_encoded_bytes = st.options.max_encoded_bytes;
          }
        }
        {
          std::lock_guard lock(st.mu);
          st.phases_seen.push_back(phase);
        }
        if (phase == st.options.start_until) {
          break;
        }
      }
      return std::nullopt;
    }
    if (const auto* pcm = std::get_if<TessaryLocalPcmRequest>(&request)) {
      // Checked before the write, outside the port lock: the permit takes the media locks.
      if (!pcm->permit || !tessary_pcm_chunk_current(*pcm->permit)) {
        return kTessaryMediaPermissionDenied;
      }
      auto port = side.local_port->lock();
      port->playback_samples += kTessaryPcmChunkSamples;
      return std::nullopt;
    }
    if (const auto* confirm = std::get_if<TessaryLocalTestConfirmRequest>(&request)) {
      auto port = side.local_port->lock();
      if (port->connection_id != confirm->connection_id || port->ticket != confirm->ticket ||
          port->ticket == 0) {
        return kTessaryStaleConnection;
      }
      return std::nullopt;
    }
    auto port = side.local_port->lock();
    if (std::holds_alternative<TessaryLocalJpegRequest>(request)) {
      port->sent_frames += 1;
      port->device_frames += 1;
    } else if (const auto* begin = std::get_if<TessaryLocalAudioBeginRequest>(&request)) {
      port->audio_generation += 1;
      port->audio_ready = true;
      port->talking = begin->permission.has_value();
    } else if (const auto* ready = std::get_if<TessaryMicReadyRequest>(&request)) {
      port->microphone_gate = ready->permission;
      port->microphone_authorized = true;
    } else if (std::holds_alternative<TessaryMicStopRequest>(request)) {
      port->microphone_gate = nullptr;
      port->microphone_authorized = false;
    } else if (const auto* disconnect = std::get_if<TessaryDisconnectRequest>(&request)) {
      // The stream of that connection ends with it.
      if (port->connection_id == disconnect->connection_id && port->phase != "idle") {
        port->phase = "closed";
        port->audio_ready = false;
        port->talking = false;
        port->microphone_gate = nullptr;
        port->microphone_authorized = false;
      }
    }
    return std::nullopt;
  }

  static void run(State& st, TessaryOwnerSide& side) {
    while (!side.stop_requested->load()) {
      if (st.held.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      auto message = side.requests.recv_for(client::tessary::kTessaryOwnerStopLatency);
      if (!message) {
        if (message.error() == common::RecvError::closed) {
          return;  // the handle is gone
        }
        continue;
      }
      if (!take(st, side, std::move(*message))) {
        return;
      }
    }
  }

  // Answers false when the owner is to leave its loop.
  static bool take(State& st, TessaryOwnerSide& side, TessaryOwnerMessage message) {
    const Kind kind = kind_of(message.request);
    Step step;
    {
      std::lock_guard lock(st.mu);
      auto selection = client::tessary::tessary_selection_id(message.request);
      Received seen;
      seen.kind = kind;
      seen.selection = selection ? std::string(*selection) : std::string();
      seen.abandoned = message.abandoned;
      seen.deadline = message.deadline;
      note_payload(seen, message.request);
      st.received.push_back(std::move(seen));
      auto& queue = st.scripts[kind];
      if (!queue.empty()) {
        step = std::move(queue.front());
        queue.pop_front();
      }
    }
    if (step.before) {
      step.before(side, message.request);
    }
    switch (step.action) {
      case Step::Action::status:
        client::tessary::tessary_owner_answer(message, work(st, side, message.request));
        return true;
      case Step::Action::code:
        client::tessary::tessary_owner_answer(message, common::fail(step.code));
        return true;
      case Step::Action::silent: {
        std::lock_guard lock(st.mu);
        st.kept.push_back(std::move(message));
        return true;
      }
      case Step::Action::drop:
        return true;
      case Step::Action::end:
        return false;
      case Step::Action::fail:
        throw std::runtime_error("test owner failed");
    }
    return true;
  }

  // A pairing request as a device would take it: a start shows the code to compare ("123456"), a
  // confirm completes the pairing of the last started view's state, a close changes nothing. The
  // phases go through update_pairing_view; its refusal is the answer.
  static TessaryOwnerReply pairing_work(State& st, TessaryOwnerSide& side,
                                        const client::tessary::TessaryPairingRequest& pairing) {
    using namespace client::tessary;
    std::shared_ptr<TessaryPairingState> state;
    std::string view_id;
    std::string_view phase;
    std::optional<TessaryPairingCode> code;
    if (const auto* start = std::get_if<std::shared_ptr<TessaryPairingStart>>(&pairing.operation)) {
      std::lock_guard lock(st.mu);
      st.pairing_starts.push_back(*start);
      state = (*start)->state;
      view_id = (*start)->view_id;
      phase = "compare";
      code = TessaryPairingCode{'1', '2', '3', '4', '5', '6'};
    } else if (const auto* confirm = std::get_if<TessaryPairingConfirm>(&pairing.operation)) {
      std::lock_guard lock(st.mu);
      if (st.pairing_starts.empty()) {
        return common::fail(kTessaryPairingInactive);
      }
      state = st.pairing_starts.back()->state;
      view_id = confirm->view_id;
      phase = "complete";
    }
    if (state && st.options.pairing_writes_phases) {
      if (auto written = update_pairing_view(*state, view_id, phase, code, code.has_value());
          !written) {
        return common::fail(written.error());
      }
    }
    auto status = side.status->lock();
    if (status.poisoned()) {
      return common::fail(kTessaryOwnerUnavailable);
    }
    return *status;
  }

  // The kind's work: a scan lists the devices; a connect to a listed device makes the link and
  // reports the connection; a disconnect of the current connection drops it and ends its stream.
  // A local request does its work on the port (local_work) and then reads the status.
  static TessaryOwnerReply work(State& st, TessaryOwnerSide& side,
                                const TessaryOwnerRequest& request) {
    using namespace client::tessary;
    if (const auto* pairing = std::get_if<TessaryPairingRequest>(&request)) {
      return pairing_work(st, side, *pairing);
    }
    if (!std::holds_alternative<TessaryDisconnectRequest>(request)) {
      if (auto refused = local_work(st, side, request)) {
        return common::fail(*refused);
      }
    }
    auto status = side.status->lock();
    if (status.poisoned()) {
      return common::fail(kTessaryOwnerUnavailable);
    }
    if (std::holds_alternative<TessaryScanRequest>(request)) {
      status->devices.clear();
      for (std::size_t i = 0; i < st.options.devices; ++i) {
        status->devices.push_back(
            {candidate_id(i), "Tessary USB " + std::to_string(i + 1), true, i % 2 == 1});
      }
      if (!status->connection_id) {
        status->phase = TessaryUsbPhase::idle;
      }
    } else if (const auto* connect = std::get_if<TessaryConnectRequest>(&request)) {
      bool listed = false;
      for (const auto& device : status->devices) {
        listed = listed || device.id == connect->candidate_id;
      }
      if (!listed) {
        return common::fail(kTessaryDeviceChanged);
      }
      const std::uint64_t link_id = st.next_link_id.fetch_add(1);
      const common::Uuid connection = common::random_uuid_v4().value();
      auto moved = tessary_link_make_linked(*side.link, link_id, connection, connect->sign_in);
      if (moved && st.options.ready_on_connect) {
        moved = tessary_link_make_ready(*side.link, link_id, st.options.ready_values);
      }
      if (moved && st.options.pairing_on_connect) {
        moved = tessary_link_set_pairing(*side.link, link_id, true, st.options.pairing_bytes);
      }
      if (!moved) {
        return common::fail(moved.error());
      }
      status->phase = TessaryUsbPhase::pairing_required;
      status->connection_id = common::format_uuid(connection);
      status->device_id = kDeviceId;
      status->boot_id = kBootId;
      status->backend_advertised = true;
      status->status_frames += 1;
    } else if (const auto* disconnect = std::get_if<TessaryDisconnectRequest>(&request)) {
      if (status->connection_id != disconnect->connection_id) {
        return common::fail(kTessaryStaleConnection);
      }
      if (auto dropped = tessary_link_drop(*side.link); !dropped) {
        return common::fail(dropped.error());
      }
      local_work(st, side, request);
      status->phase = TessaryUsbPhase::closed;
      status->connection_id.reset();
      status->device_id.reset();
      status->boot_id.reset();
      status->backend_advertised = false;
    }
    return *status;
  }

  std::shared_ptr<State> st_;
};

}  // namespace tessary_test
