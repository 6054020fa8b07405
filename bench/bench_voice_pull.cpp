// One answer audio chunk of the largest size the service sends (49152 Base64 characters) on the
// in-process part of its road to the page: the received text message through the session's frame
// dispatch (parse, check, answer-state apply, queue), then voice_events_next (pull, the delivery
// acknowledgement handed to the session task, the reply text written). The session is registered
// by the real open, its task replaced by one that only takes the acknowledgements. Reports the
// median and 99th percentile per chunk in microseconds.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "api/native_services.h"
#include "api/voice_events/voice_dispatch.h"
#include "api/voice_events/voice_events_client.h"
#include "api/voice_events/voice_pull.h"
#include "common/clock.h"
#include "dispatcher_calls.h"
#include "neighbour_test_support.h"
#include "network_test_support.h"
#include "realtime_test_support.h"

namespace {

namespace voice = client::voice_events;
using client::network::WebSocketEvent;
using platform::shell::Reply;

const std::string kSession = "6f1c2d3e-4a5b-4c6d-8e7f-0a1b2c3d4e5f";
// 36864 bytes of PCM: 18432 samples.
constexpr std::size_t kChunkBase64 = 49152;
constexpr std::uint64_t kChunkSamples = 18432;

// The session task of this benchmark: ready at once, it takes every acknowledgement handed to it.
kit::Task<std::optional<common::Code>> taking_acks(voice::VoiceSessionTaskInputs in) {
  in.session->connect_phase.store(voice::kConnectPhaseReady);
  in.session->changed.notify_waiters();
  for (;;) {
    kit::Task<kit::Expected<voice::DeliveryAck, kit::Closed>> taking =
        in.inbox.delivery_acks.receive();
    if (!co_await std::move(taking)) {
      co_return std::nullopt;
    }
  }
}

// An answer holds at most 96000 bytes of audio: two of these chunks.
constexpr std::uint64_t kChunksPerAnswer = 2;

std::string answer_id(std::uint64_t index) {
  return "r" + std::to_string(index / kChunksPerAnswer);
}

std::string chunk_text(std::uint64_t index, const std::string& pcm) {
  return R"({"type":"vq.direct.audio","schema_version":1,"session_id":")" + kSession +
         R"(","response_id":")" + answer_id(index) +
         R"(","item_id":"i1","chunk_index":0,"chunk_count":1,)"
         R"("sample_offset":)" +
         std::to_string(index % kChunksPerAnswer * kChunkSamples) + R"(,"pcm16_base64":")" + pcm +
         R"(","delivery_id":"delivery-)" + realtime_test::request_id(static_cast<int>(index % 100000)) +
         R"("})";
}

WebSocketEvent text(std::string data) {
  return WebSocketEvent{WebSocketEvent::Kind::text, std::move(data), std::nullopt, std::nullopt};
}

// A signed-in client with one direct session opened and ready, and the dispatch's context.
struct ChunkRoad {
  ChunkRoad() {
    auth = client::auth::new_auth_state().value();
    epoch = static_cast<std::uint32_t>(client::auth::rotate_auth_epoch(*auth).value());
    neighbour_test::sign_in(auth, epoch);
    voice::VoiceEventsOptions options;
    options.run_session = [](voice::VoiceSessionTaskInputs in) { return taking_acks(std::move(in)); };
    voice_client = std::make_shared<voice::VoiceEventsClient>("wss://127.0.0.1:9", auth,
                                                              std::move(options));
    auto clients = std::make_shared<client::ServiceClients>();
    clients->auth_state = auth;
    clients->voice_events = voice_client;
    services = std::make_shared<client::NativeServices>(client::NativeServices::ready(clients));

    voice::VoiceEventsOpenRequest request = realtime_test::voice_request(1, epoch);
    request.meeting_number.reset();
    request.session_id = kSession;
    request.model_id = "gpt-realtime-2.1";
    key = {request.request_id, epoch};
    client::api::StartTask starter{
        [this] { return runtime.executor(); },
        [this](kit::Task<void> task) { runtime.spawn(std::move(task), [](const auto&) {}); }};
    if (!voice::voice_events_open_impl(voice_client, request, starter)) {
      throw std::runtime_error("open failed");
    }
    session = voice::find_voice_session(*voice_client, key).value();
    task.speech = voice::speech_turn_state_for(request.model_id);
    context.emplace(voice::VoiceDispatchContext{*voice_client, *session, lane_write, lane_bound,
                                                clock});
    if (network_test::run(runtime, voice::voice_events_ready(key, services)).kind !=
        Reply::Kind::value) {
      throw std::runtime_error("not ready");
    }
  }

  // Ends the answer before chunk `index` and starts its own, both pulled off the queue.
  void next_answer(std::uint64_t index) {
    if (index > 0 &&
        dispatched(text(R"({"type":"response.done","response":{"id":")" + answer_id(index - 1) +
                        R"(","status":"completed"}})"))) {
      throw std::runtime_error("the answer did not end");
    }
    if (dispatched(text(R"({"type":"response.created","response":{"id":")" + answer_id(index) +
                        R"("}})"))) {
      throw std::runtime_error("the answer did not start");
    }
    while (!session->state.lock()->events.empty()) {
      (void)network_test::run(runtime, voice::voice_events_next(key, services));
    }
  }

  bool dispatched(WebSocketEvent event) {
    return network_test::run(runtime, voice::handle_main_socket_event(task, *context,
                                                                      std::move(event)))
        .has_value();
  }

  // One chunk from its text to the pull's reply, as one task on the runtime.
  kit::Task<Reply> road(std::string message) {
    kit::Task<std::optional<common::Code>> handling =
        voice::handle_main_socket_event(task, *context, text(std::move(message)));
    if (std::optional<common::Code> ended = co_await std::move(handling)) {
      co_return Reply::rejected(std::string(ended->text()));
    }
    kit::Task<Reply> pulling = voice::voice_events_next(key, services);
    co_return co_await std::move(pulling);
  }

  kit::Runtime runtime{network_test::test_runtime()};
  std::shared_ptr<client::auth::AuthState> auth;
  std::uint32_t epoch = 0;
  std::shared_ptr<voice::VoiceEventsClient> voice_client;
  std::shared_ptr<client::NativeServices> services;
  client::avatar::RequestKey key;
  std::shared_ptr<voice::VoiceSession> session;
  voice::VoiceTaskState task;
  common::SteadyClock clock;
  voice::MicFrameWrite lane_write = [](std::string, std::optional<std::uint64_t>)
      -> kit::Task<voice::MicLaneResult> { co_return std::optional<common::JsonValue>(); };
  voice::MicWriteBound lane_bound = [](kit::Task<voice::MicLaneResult> writes) { return writes; };
  std::optional<voice::VoiceDispatchContext> context;
};

void BM_LargestChunkToPullReply(benchmark::State& state) {
  ChunkRoad road;
  const std::string pcm(kChunkBase64, 'A');
  std::vector<double> micros;
  std::uint64_t index = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (index % kChunksPerAnswer == 0) {
      road.next_answer(index);
    }
    std::string message = chunk_text(index++, pcm);
    state.ResumeTiming();
    const auto started = std::chrono::steady_clock::now();
    const Reply reply = network_test::run(road.runtime, road.road(std::move(message)));
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started)
            .count());
    if (reply.kind != Reply::Kind::value || reply.json.size() < kChunkBase64 ||
        road.session->response_state->lock()->failed) {
      state.SkipWithError(("the chunk did not reach the page: " + reply.json).c_str());
      break;
    }
    benchmark::DoNotOptimize(reply.json.data());
  }
  state.counters["median_us"] = bench_calls::percentile(micros, 0.5);
  state.counters["p99_us"] = bench_calls::percentile(micros, 0.99);
}
BENCHMARK(BM_LargestChunkToPullReply)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace
