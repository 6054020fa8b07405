// The local media port as the commands see it: its status read, its input read, and the nine
// local commands that start the stream, send pictures and audio, announce answer audio, open and
// close the device microphone and confirm a test connection.
//
// The device owner is the only writer of the port's stream state. The commands change it in two
// places only: the status read closes a port whose owner is gone, and the input read drops the
// microphone audio no gate admits and pops one event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/auth/auth_state.h"
#include "common/error.h"
#include "kit/asio.h"
#include "platform/shell/invoke.h"
#include "tessary_api/tessary_snapshots.h"

namespace client {

class NativeServices;
struct TessaryUsbManager;

namespace tessary {

struct TessaryOwnerHandle;

// The largest picture a local JPEG request may carry.
inline constexpr std::size_t kTessaryLocalJpegMaxBytes = 61440;

// ---- port operations ----

// The port's status. When the owner check fails, for whatever reason, a port that is not idle is
// closed first (audio flags cleared, input emptied) and the check's code is not answered; a
// poisoned port lock answers "tessary_owner_unavailable".
common::Expected<TessaryLocalStatus> tessary_port_local_status(TessaryOwnerHandle& handle);

// The connection's next input event, or none. The owner check's code; a poisoned port lock,
// "tessary_owner_unavailable"; a port of another connection (compared byte for byte) or not live,
// "tessary_local_not_ready". Queued microphone audio that the gate does not admit is dropped.
common::Expected<std::optional<TessaryLocalInputEvent>> tessary_port_take_input(
    TessaryOwnerHandle& handle, std::string_view connection_id);

// The status as JSON text, its sixteen keys in their fixed order.
std::string serialize_tessary_local_status(const TessaryLocalStatus& status);

// Services, then the sign-in guard: "auth_transport_unavailable", "tessary_login_required", or the
// binding to the sign-in of now.
common::Expected<auth::SignInCheck> tessary_require_auth_session(const NativeServices& services);

// ---- the asynchronous local commands ----
// Each answers the owner's USB status (audio begin: the port's status) or one code. The window
// label comes first in every check order: outside "main", "tessary_pairing_inactive".

kit::Task<platform::shell::Reply> tessary_usb_local_start(
    std::string connection_id, std::string avatar_name, std::uint16_t fps,
    std::string window_label, std::shared_ptr<TessaryUsbManager> manager,
    std::shared_ptr<NativeServices> services);

// Only a build running under the preview identifier confirms a test connection; any other
// answers "tessary_media_permission_denied" before the sign-in is looked at.
kit::Task<platform::shell::Reply> tessary_usb_local_test_confirm(
    std::string connection_id, std::uint32_t ticket, std::string window_label,
    std::string app_identifier, std::shared_ptr<TessaryUsbManager> manager,
    std::shared_ptr<NativeServices> services);

kit::Task<platform::shell::Reply> tessary_usb_local_jpeg(
    std::string connection_id, std::vector<std::uint8_t> jpeg, std::string window_label,
    std::shared_ptr<TessaryUsbManager> manager, std::shared_ptr<NativeServices> services);

kit::Task<platform::shell::Reply> tessary_usb_local_pcm(
    std::string connection_id, std::string response_id, std::uint64_t sample_offset,
    std::vector<std::uint8_t> pcm, std::string window_label,
    std::shared_ptr<TessaryUsbManager> manager, std::shared_ptr<NativeServices> services);

kit::Task<platform::shell::Reply> tessary_usb_local_mic_ready(
    std::string connection_id, std::string window_label,
    std::shared_ptr<TessaryUsbManager> manager, std::shared_ptr<NativeServices> services);

kit::Task<platform::shell::Reply> tessary_usb_local_mic_stop(
    std::string connection_id, std::string window_label,
    std::shared_ptr<TessaryUsbManager> manager, std::shared_ptr<NativeServices> services);

// Without a response id the answer audio ended or was cancelled: the connection's media session
// is released first. With one, the new grant's media session is stored only once the owner took
// the announcement. Either way a snapshot reply is answered with the port's status.
kit::Task<platform::shell::Reply> tessary_usb_local_audio_begin(
    std::string connection_id, std::optional<std::string> response_id,
    std::optional<std::string> cancel_response_id, std::string window_label,
    std::shared_ptr<TessaryUsbManager> manager, std::shared_ptr<NativeServices> services);

}  // namespace tessary
}  // namespace client
