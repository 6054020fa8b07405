// The configuration body rule and the voice lists of the realtime models.
#include "api/business/character_configuration.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>

#include "api/business/request_bodies.h"
#include "common/uuid.h"

namespace client::api {

namespace {

using common::JsonValue;

constexpr std::array<std::string_view, 4> kDoubaoVoices{
    "zh_female_xiaohe_jupiter_bigtts",
    "zh_male_xiaotian_jupiter_bigtts",
    "zh_male_yunzhou_jupiter_bigtts",
    "zh_female_vv_jupiter_bigtts",
};

constexpr std::array<std::string_view, 10> kGptRealtimeVoices{
    "ash", "echo", "sage", "alloy", "coral", "verse", "marin", "cedar", "ballad", "shimmer",
};

// Maps a model id to its voice list. The two recognized gpt-realtime ids share one list. Any other
// id, including an empty one, gets an empty span, so is_model_voice finds nothing and every
// voiceId for that model is refused.
std::span<const std::string_view> model_voices(std::string_view model) {
  if (model == "doubao-realtime") {
    return kDoubaoVoices;
  }
  if (model == "gpt-realtime-2.1" || model == "gpt-realtime-2.1-mini") {
    return kGptRealtimeVoices;
  }
  return {};
}

// No voice of an unknown model is accepted.
bool is_model_voice(std::string_view model, std::string_view voice_id) {
  const auto voices = model_voices(model);
  return std::find(voices.begin(), voices.end(), voice_id) != voices.end();
}

// Fails when the member is absent (null pointer) or is not a string. The 15360 limit counts bytes
// of the stored text, unlike the memory rules, which count UTF-16 units.
bool is_instructions(const JsonValue* member) {
  const std::string* text = member == nullptr ? nullptr : member->as_string();
  return text != nullptr && is_non_blank(*text) && text->size() <= 15360 && has_no_nul(*text);
}

// The first key list makes all five members required and forbids any others. That is why each find
// below is dereferenced without a null check. The final size check writes back the whole body, so
// escapes in instructions near 15360 bytes can still push it past 16384.
bool validate_configuration_post(const JsonValue& body, std::string_view model) {
  if (!common::has_only_keys(
          body, {"schemaVersion", "requestId", "expectedRevision", "instructions", "voiceId"})) {
    return false;
  }
  const std::string* request_id = body.find("requestId")->as_string();
  const std::string* voice_id = body.find("voiceId")->as_string();
  return is_integer_in(*body.find("schemaVersion"), 1, 1) && request_id != nullptr &&
         common::is_canonical_uuid_v4(*request_id) &&
         is_integer_in(*body.find("expectedRevision"), 0, kMaxBodyInteger) &&
         is_instructions(body.find("instructions")) && voice_id != nullptr &&
         is_model_voice(model, *voice_id) && written_back_within(body, 16384);
}

}  // namespace

// A null body means the request carried none. GET passes only then, and POST passes only with a
// body. Any other method fails whatever the body holds.
bool validate_configuration_body(const JsonValue* body, std::string_view model,
                                 std::string_view method) {
  if (method == "GET") {
    return body == nullptr;
  }
  if (method == "POST") {
    return body != nullptr && validate_configuration_post(*body, model);
  }
  return false;
}

}  // namespace client::api
