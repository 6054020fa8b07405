// Fuzz target for the command layer's argument decoding. The input's first byte picks a command
// that takes JSON arguments; the rest is the call's payload, read as the shell reads the page's
// JSON. Each argument is then taken the way the dispatcher takes it (a missing required key is
// refused, an optional one may be absent or null) with that command's own readers, in order,
// stopping at the first refusal. A refusal's text goes back to the page inside a JSON reply, so
// it must write as JSON; an accepted payload written back and read again is accepted again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/auth_cancel.h"
#include "api/auth/auth_fetch.h"
#include "api/auth/auth_install.h"
#include "api/business/api_request.h"
#include "api/business/service_api_client.h"
#include "api/text_events/text_records.h"
#include "api/voice_events/voice_records.h"
#include "avatar_assets/avatar_pack.h"
#include "avatar_backend_api/backend_requests.h"
#include "avatar_backend_api/request_records.h"
#include "avatar_runtime/probe_state.h"
#include "common/command_arg_text.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/text_units.h"
#include "credentials/token_store_commands.h"
#include "native_api/command_args.h"
#include "native_api/command_table.h"
#include "tessary_api/tessary_records.h"
#include "fuzz_check.h"

namespace {

using common::JsonError;
using common::JsonValue;
namespace na = client::native_api;

// One argument's reader: a refusal's reader message, or nothing when the value is taken.
using Reader = std::optional<std::string> (*)(const JsonValue&, std::string_view key);

template <class T>
std::optional<std::string> refusal_of(const common::Expected<T, JsonError>& read) {
  if (read) {
    return std::nullopt;
  }
  return read.error().message;
}

// The readers the dispatcher's argument types stand for.
template <auto Read>
std::optional<std::string> record(const JsonValue& v, std::string_view) {
  return refusal_of(Read(v));
}
template <class T>
std::optional<std::string> plain(const JsonValue& v, std::string_view key) {
  return refusal_of(na::read_arg(v, key, na::ArgType<T>{}));
}
std::optional<std::string> any_value(const JsonValue&, std::string_view) {
  return std::nullopt;
}

struct Arg {
  std::string_view key;
  Reader read;
  bool optional = false;
};

struct Command {
  std::string_view name;
  std::vector<Arg> args;
};

using Bytes = std::vector<std::uint8_t>;
namespace avatar = client::avatar;
namespace tessary = client::tessary;
namespace voice = client::voice_events;
namespace text = client::text_events;

// Every command that takes JSON arguments, with the dispatcher's arguments in its order.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = [] {
    const Arg request_key{"request", record<avatar::read_request_key>};
    const Arg view_key{"request", record<tessary::read_view_key>};
    const Arg reference{"request", record<avatar::read_reference>};
    const Arg backend_request{"request", record<avatar::read_request>};
    const Arg connection{"connectionId", plain<std::string>};
    return std::vector<Command>{
        {"update_install", {{"expectedVersion", plain<std::string>}}},
        {"animation_pcm_start",
         {{"inputRate", plain<std::uint32_t>},
          {"generationConfig", any_value, true},
          {"initialHistory", any_value, true},
          {"ownerId", plain<std::uint64_t>, true},
          {"streamKind", any_value, true}}},
        {"animation_pcm_drain_pose", {{"ownerId", plain<std::uint64_t>}}},
        {"animation_pcm_cancel", {{"ownerId", plain<std::uint64_t>, true}}},
        {"auth_install", {{"request", record<client::auth::read_auth_install_request>}}},
        {"auth_fetch", {{"request", record<client::auth::parse_auth_fetch_request>}}},
        {"auth_cancel", {{"request", record<client::auth::read_auth_cancel_request>}}},
        {"auth_store_save", {{"request", record<client::credentials::read_store_save>}}},
        {"api_request", {{"request", record<client::api::parse_api_request>}}},
        {"api_cancel", {{"request", record<client::api::read_api_cancel>}}},
        {"voice_events_open", {{"request", record<voice::read_voice_events_open>}}},
        {"voice_events_close", {request_key}},
        {"voice_events_ready", {request_key}},
        {"voice_events_next", {request_key}},
        {"voice_events_interrupt", {request_key}},
        {"voice_events_text", {{"request", record<voice::read_text_turn>}}},
        {"voice_events_mic", {{"request", record<voice::read_mic_frame>}}},
        {"voice_events_mic_end", {{"request", record<voice::read_mic_end>}}},
        {"text_events_open", {{"request", record<text::read_text_events_open>}}},
        {"text_events_close", {request_key}},
        {"text_events_next", {request_key}},
        {"text_events_ack", {{"request", record<text::read_ack>}}},
        {"avatar_catalog", {{"request", record<avatar::read_catalog_request>}}},
        {"avatar_read", {{"request", record<avatar::read_read_request>}}},
        {"avatar_frame_next",
         {{"ownerId", plain<std::string>}, {"afterSequence", plain<std::uint32_t>}}},
        {"avatar_frame_close", {{"ownerId", plain<std::string>}}},
        {"avatar_renderer_probe_open", {{"protectActivity", plain<bool>}}},
        {"avatar_renderer_probe_hide", {{"probeId", plain<std::string>}}},
        {"avatar_renderer_probe_image",
         {{"probeId", plain<std::string>},
          {"frame", plain<std::uint64_t>},
          {"jpeg", plain<Bytes>}}},
        {"avatar_renderer_probe_report",
         {{"probeId", plain<std::string>}, {"report", record<avatar::read_probe_report>}}},
        {"avatar_renderer_probe_close", {{"probeId", plain<std::string>}}},
        {"avatar_backend_open", {{"request", record<avatar::read_open_request>}}},
        {"avatar_backend_status", {reference}},
        {"avatar_backend_jpeg", {reference}},
        {"avatar_backend_close", {reference}},
        {"avatar_backend_usb_attach", {{"request", record<avatar::read_attach>}}},
        {"avatar_backend_usb_detach", {reference}},
        {"avatar_backend_microphone", {{"request", record<avatar::read_mic>}}},
        {"avatar_backend_voice_attach", {backend_request}},
        {"avatar_backend_voice_status", {backend_request}},
        {"avatar_backend_voice_detach", {backend_request}},
        {"tessary_usb_connect", {{"candidateId", plain<std::string>}}},
        {"tessary_usb_disconnect", {connection}},
        {"tessary_pairing_view_open", {{"request", record<tessary::read_view_open>}}},
        {"tessary_pairing_view_status", {view_key}},
        {"tessary_pairing_view_close", {view_key}},
        {"tessary_pairing_start", {view_key}},
        {"tessary_pairing_confirm", {view_key}},
        {"tessary_usb_local_start",
         {connection, {"avatarName", plain<std::string>}, {"fps", plain<std::uint16_t>}}},
        {"tessary_usb_local_input", {connection}},
        {"tessary_usb_local_jpeg", {connection, {"jpeg", plain<Bytes>}}},
        {"tessary_usb_local_audio_begin",
         {connection,
          {"responseId", plain<std::string>, true},
          {"cancelResponseId", plain<std::string>, true}}},
        {"tessary_usb_local_pcm",
         {connection,
          {"responseId", plain<std::string>},
          {"sampleOffset", plain<std::uint64_t>},
          {"pcm", plain<Bytes>}}},
        {"tessary_usb_local_mic_ready", {connection}},
        {"tessary_usb_local_mic_stop", {connection}},
        {"tessary_usb_local_test_confirm", {connection, {"ticket", plain<std::uint32_t>}}},
        {"tessary_usb_producer_report",
         {connection,
          {"ticket", plain<std::uint32_t>},
          {"report", record<tessary::read_producer_report>}}},
    };
  }();
  return table;
}

// The dispatcher's decoding of one call: the refusal's text, or nothing when every argument
// was taken.
std::optional<std::string> decode(const Command& command, const JsonValue& payload) {
  for (const Arg& arg : command.args) {
    const JsonValue* member = payload.find(arg.key);
    if (member == nullptr || (arg.optional && member->is_null())) {
      if (arg.optional) {
        continue;
      }
      return common::missing_argument_text(command.name, arg.key);
    }
    if (auto refused = arg.read(*member, arg.key)) {
      return common::invalid_argument_text(command.name, arg.key, *refused);
    }
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The table names real commands only.
  for (const Command& command : commands()) {
    check(na::match_command(command.name).has_value());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const Command& command = commands()[data[0] % commands().size()];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto payload = common::parse_json(text);
  if (!payload) {
    return 0;
  }
  const std::optional<std::string> refusal = decode(command, *payload);
  if (refusal) {
    check(!refusal->empty() && common::is_valid_utf8(*refusal));
    check(common::write_json(nlohmann::json(*refusal)).has_value());
    return 0;
  }
  // What was accepted once is accepted again after a trip through the JSON writer.
  const auto written = common::write_json(common::to_ordered_json(*payload));
  check(written.has_value());
  const auto reread = common::parse_json(*written);
  check(reread.has_value() && !decode(command, *reread).has_value());
  return 0;
}
