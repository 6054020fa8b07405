// A scripted stand-in for the speech session: it records what the dispatcher asks of it, answers
// with frames that tell its calls apart, and fails or misbehaves on request.
#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dispatch/speech_session.h"
#include "protocol/ani2_frame.h"

namespace morvek::testing {

// What a test can make the session do wrong.
enum class FrameFault { kNone, kSplit, kNonFinite, kShort };
enum class TailFault { kNone, kShort, kNonFinite };

// Shared by every session a factory makes, so that a test sees them all.
struct SessionRecord {
  int alive = 0;
  std::vector<std::string> calls;  // operation names in call order
  std::vector<GenerationSettings> settings;
  std::vector<std::vector<float>> windows;  // every window handed over, in order
  std::vector<float> body_history;          // the last one handed over
  std::vector<float> face_history;
  std::vector<float> tail_first;
  std::vector<float> tail_remaining;
  int frame_calls = 0;  // windows answered so far, by every session

  std::map<std::string, Error> failures;  // operation name -> the error it answers
  FrameFault frame_fault = FrameFault::kNone;
  TailFault tail_fault = TailFault::kNone;
};

// The frames the session answers for its n-th window (counted across sessions from 0): face
// weights in [0, 1] and body values that both carry n.
inline FramesOut scripted_frames(int n) {
  FramesOut frames;
  frames.face.resize(kPoseFrameCount * kFaceValuesPerFrame);
  frames.body.resize(kPoseFrameCount * kBodyValuesPerFrame);
  for (std::size_t j = 0; j < frames.face.size(); ++j) {
    frames.face[j] = static_cast<float>((static_cast<std::size_t>(n) * 7 + j) % 101) / 100.0f;
  }
  for (std::size_t j = 0; j < frames.body.size(); ++j) {
    frames.body[j] = static_cast<float>(n) + static_cast<float>(j) / 8192.0f;
  }
  return frames;
}

// The 60 tail frames the session answers for the given source frames.
inline std::vector<float> scripted_tail(std::span<const float> first) {
  std::vector<float> tail(kTailFrameCount * kBodyValuesPerFrame);
  for (std::size_t i = 0; i < tail.size(); ++i) {
    tail[i] = first[i % first.size()] + static_cast<float>(i) / 65536.0f;
  }
  return tail;
}

class ScriptedSession : public SpeechSession {
 public:
  explicit ScriptedSession(SessionRecord& record) : record_(record) { ++record_.alive; }
  ~ScriptedSession() override { --record_.alive; }

  MaybeError configure(const GenerationSettings& settings) override {
    record_.settings.push_back(settings);
    return called("configure");
  }
  void reset() override { record_.calls.push_back("reset"); }
  MaybeError initialize_history(std::span<const float> window, std::span<const float> body_history,
                                std::span<const float> face_history,
                                FramesOut& frames_out) override {
    record_.body_history.assign(body_history.begin(), body_history.end());
    record_.face_history.assign(face_history.begin(), face_history.end());
    return window_call("initialize_history", window, frames_out);
  }
  MaybeError start_stream(std::span<const float> body_history,
                          std::span<const float> face_history) override {
    record_.body_history.assign(body_history.begin(), body_history.end());
    record_.face_history.assign(face_history.begin(), face_history.end());
    return called("start_stream");
  }
  MaybeError stream_step(std::span<const float> window, FramesOut& frames_out) override {
    return window_call("stream_step", window, frames_out);
  }
  MaybeError tail(std::span<const float> first, std::span<const float> remaining,
                  std::vector<float>& tail_out) override {
    record_.tail_first.assign(first.begin(), first.end());
    record_.tail_remaining.assign(remaining.begin(), remaining.end());
    if (MaybeError error = called("tail")) {
      return error;
    }
    tail_out = scripted_tail(first);
    if (record_.tail_fault == TailFault::kShort) {
      tail_out.pop_back();
    } else if (record_.tail_fault == TailFault::kNonFinite) {
      tail_out[100] = std::numeric_limits<float>::infinity();
    }
    return std::nullopt;
  }

 private:
  MaybeError called(const std::string& name) {
    record_.calls.push_back(name);
    auto it = record_.failures.find(name);
    return it == record_.failures.end() ? MaybeError{} : MaybeError{it->second};
  }

  MaybeError window_call(const std::string& name, std::span<const float> window,
                         FramesOut& frames_out) {
    record_.windows.emplace_back(window.begin(), window.end());
    if (MaybeError error = called(name)) {
      return error;
    }
    frames_out = scripted_frames(record_.frame_calls++);
    switch (record_.frame_fault) {
      case FrameFault::kNone:
        break;
      case FrameFault::kSplit:  // the right total, split wrongly between face and body
        frames_out.body.push_back(0.5f);
        frames_out.face.pop_back();
        break;
      case FrameFault::kNonFinite:
        frames_out.body[7] = std::numeric_limits<float>::quiet_NaN();
        break;
      case FrameFault::kShort:
        frames_out.body.pop_back();
        break;
    }
    return std::nullopt;
  }

  SessionRecord& record_;
};

// A factory whose sessions all report to the record.
inline SessionFactory scripted_factory(SessionRecord& record) {
  return [&record](std::unique_ptr<SpeechSession>& slot) -> MaybeError {
    slot = std::make_unique<ScriptedSession>(record);
    return std::nullopt;
  };
}

}  // namespace morvek::testing
