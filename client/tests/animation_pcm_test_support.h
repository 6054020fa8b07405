// Helpers of the PCM command tests: an application whose PcmPort starts the test worker (or the
// real pack), calls through the dispatcher, the bytes the commands take, and the page's checks of
// the results.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "animation_pcm/pcm_port.h"
#include "animation_worker_test_support.h"
#include "build_paths.h"
#include "client_test_support.h"
#include "common/little_endian.h"

namespace pcm_test {

namespace anim = client::animation;
using client_test::Bytes;
using client_test::describe;
using client_test::json_payload;
using client_test::Payload;
using client_test::Reply;

// The port's environment for a folder holding the test worker: its pack handed over as if checked.
inline anim::PcmPortEnvironment test_worker_environment(
    std::shared_ptr<worker_test::TestWorkerFolder> folder,
    anim::OwnerLoop loop = anim::worker_owner_loop()) {
  anim::PcmPortEnvironment env;
  env.resource_directory = [folder](client::App&) { return folder->path(); };
  env.verify_pack =
      [folder](
          std::string_view) -> common::Expected<anim::VerifiedAnimationPack, anim::PackFailure> {
    return folder->pack();
  };
  env.owner_loop = std::move(loop);
  return env;
}

// The product's environment, but with the resource directory the build laid out beside dravik.
inline anim::PcmPortEnvironment real_pack_environment() {
  anim::PcmPortEnvironment env = anim::default_pcm_port_environment();
  env.resource_directory = [](client::App&) {
    return std::optional<std::string>(build_paths::kClientResourceDir);
  };
  return env;
}

// An application on the headless shell whose port uses `env`.
class PcmApp {
 public:
  explicit PcmApp(anim::PcmPortEnvironment env) : t_(client_test::make_test_app()) {
    port_ = t_.app->state<client::PcmPort>();
    port_->environment = std::move(env);
  }
  ~PcmApp() {
    // Whatever a test left open is finished, so that no worker outlives it.
    call("animation_pcm_finish", json_payload("{}"));
    worker_test::eventually([] { return !anim::worker_slot_taken(); });
  }

  std::future<Reply> call_async(std::string command, Payload payload) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    platform::shell::Call c;
    c.window = "main";
    c.command = std::move(command);
    c.payload = std::move(payload);
    c.responder =
        platform::shell::Responder([promise](Reply r) { promise->set_value(std::move(r)); });
    t_.app->invoke(std::move(c));
    return future;
  }

  // The answer; the wait only keeps a broken build from hanging the run.
  Reply call(std::string command, Payload payload) {
    auto future = call_async(std::move(command), std::move(payload));
    if (future.wait_for(worker_test::kSafetyNet) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return Reply::refused("no answer");
    }
    return future.get();
  }
  std::string answer(std::string command, Payload payload) {
    return describe(call(std::move(command), std::move(payload)));
  }
  std::string answer(std::string command, std::string_view json) {
    return answer(std::move(command), json_payload(json));
  }

  client::PcmPort& port() { return *port_; }

 private:
  client_test::TestApp t_;
  std::shared_ptr<client::PcmPort> port_;
};

inline Payload floats_payload(std::span<const float> values) {
  Bytes bytes;
  bytes.reserve(values.size() * 4);
  for (float v : values) {
    common::append_le<float>(bytes, v);
  }
  return Payload(std::move(bytes));
}

// n samples of a quiet tone (the test worker does not listen; the real one gets sound).
inline std::vector<float> tone(std::size_t n, std::size_t phase = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = 0.2f * static_cast<float>(std::sin(0.05 * static_cast<double>(i + phase)));
  }
  return out;
}

inline Payload pcm(std::size_t n, std::size_t phase = 0) {
  return floats_payload(tone(n, phase));
}

// The realtime start's history: 5 rest-like body frames and 4 face frames.
inline std::string history_json(std::span<const float> source, std::span<const float> face) {
  std::string out = R"({"source":[)";
  for (std::size_t i = 0; i < source.size(); ++i) {
    out += (i ? "," : "") + std::to_string(source[i]);
  }
  out += R"(],"face":[)";
  for (std::size_t i = 0; i < face.size(); ++i) {
    out += (i ? "," : "") + std::to_string(face[i]);
  }
  return out + "]}";
}

inline std::string realtime_start_json(std::uint32_t rate, std::uint64_t owner) {
  const auto source = worker_test::body_frames(5);
  const auto face = worker_test::face_history();
  return R"({"inputRate":)" + std::to_string(rate) + R"(,"streamKind":"realtime","ownerId":)" +
         std::to_string(owner) +
         R"(,"generationConfig":{"bodySteps":4,"faceSteps":4,"bodyStyle":8,"faceStyle":23,"seed":-1},"initialHistory":)" +
         history_json(source, face) + "}";
}

// A source-tail request: owner id, 5 history frames and 13 source frames.
inline Bytes tail_request(std::uint64_t owner, std::span<const float> history,
                          std::span<const float> source) {
  Bytes bytes;
  common::append_le<std::uint64_t>(bytes, owner);
  for (float v : history) {
    common::append_le<float>(bytes, v);
  }
  for (float v : source) {
    common::append_le<float>(bytes, v);
  }
  return bytes;
}

inline Bytes tail_request(std::uint64_t owner) {
  return tail_request(owner, worker_test::body_frames(5), worker_test::body_frames(13));
}

inline std::uint32_t u32_at(const Bytes& b, std::size_t offset) {
  return common::load_le<std::uint32_t>(b.data() + offset);
}

inline float f32_at(const Bytes& b, std::size_t offset) {
  return common::load_le<float>(b.data() + offset);
}

// The page's reading of a pose batch: its window count, or a failure.
inline std::optional<std::uint32_t> page_reads_pose_batch(const Bytes& b) {
  if (b.size() < 24 || u32_at(b, 0) != 0x31465041 || u32_at(b, 4) != 1 || u32_at(b, 16) != 427 ||
      u32_at(b, 20) != 52) {
    return std::nullopt;
  }
  const std::uint32_t windows = u32_at(b, 8);
  const std::uint32_t frames = u32_at(b, 12);
  if (frames != windows * 12 || frames > 4096 || b.size() != 24 + std::size_t{frames} * 1916) {
    return std::nullopt;
  }
  const std::size_t face_at = 24 + std::size_t{frames} * 1708;
  for (std::size_t at = 24; at < b.size(); at += 4) {
    const float v = f32_at(b, at);
    if (!std::isfinite(v) || (at >= face_at && (v < 0.0f || v > 1.0f))) {
      return std::nullopt;
    }
  }
  return windows;
}

// The page's reading of a tail result.
inline bool page_reads_tail(const Bytes& b) {
  if (b.size() != 102496 || u32_at(b, 0) != 0x314C5441 || u32_at(b, 4) != 1 || u32_at(b, 8) != 60 ||
      u32_at(b, 12) != 427) {
    return false;
  }
  for (std::size_t f = 0; f < 60; ++f) {
    const std::size_t frame = 16 + f * 1708;
    for (std::size_t i = 0; i < 427; ++i) {
      if (!std::isfinite(f32_at(b, frame + 4 * i))) {
        return false;
      }
    }
    for (std::size_t q = 0; q < 61; ++q) {
      double sum = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const double v = f32_at(b, frame + 4 * (183 + 4 * q + k));
        sum += v * v;
      }
      if (!(std::abs(std::sqrt(sum) - 1.0) <= 0.001)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace pcm_test
