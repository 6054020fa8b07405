// Every command a page can name, as the native side declares it: where it runs, which windows may
// call it, its arguments and whether it answers bytes. The double checks each call against this
// before any behaviour runs; a test compares the names and kinds with the client's command table.

/** How a JSON argument is read on the native side. Integers carry their width; request records
 *  are taken as any JSON value and checked by their own handlers. */
export type ArgType = "text" | "boolean" | "u8" | "u16" | "u32" | "u64" | "safe-integer" | "bytes" | "any";

export interface ArgSpec {
  readonly name: string;
  readonly type: ArgType;
  /** Absent, or null, means not given. */
  readonly optional?: true;
}

export type WindowLabel = "main" | "developer";

export interface CommandSpec {
  /** The name the page invokes. */
  readonly name: string;
  /** The name the shell's permission check and refusals use (the event commands are renamed). */
  readonly nativeName: string;
  /** "sync" and "async" as in the command table; "event" for the shell's own event commands;
   *  "none" for the one name that has permissions but no handler. */
  readonly kind: "sync" | "async" | "event" | "none";
  /** The JSON arguments in the order they are taken, or "raw" for a raw byte body. */
  readonly args: readonly ArgSpec[] | "raw";
  /** Whether a successful answer is bytes (an ArrayBuffer on the page). */
  readonly bytesResult: boolean;
  /** The windows granted the command. */
  readonly windows: readonly WindowLabel[];
}

const MAIN: readonly WindowLabel[] = ["main"];
const BOTH: readonly WindowLabel[] = ["developer", "main"];

const text = (name: string): ArgSpec => ({ name, type: "text" });
const request: readonly ArgSpec[] = [{ name: "request", type: "any" }];

function own(
  name: string,
  kind: "sync" | "async",
  args: readonly ArgSpec[] | "raw" = [],
  bytesResult = false,
): CommandSpec {
  return { name, nativeName: name, kind, args, bytesResult, windows: MAIN };
}

export const CATALOGUE: readonly CommandSpec[] = [
  { ...own("runtime_capabilities", "sync"), windows: BOTH },
  own("probe_bytes", "sync", "raw", true),
  own("dev_window_open", "async"),
  own("update_check", "async"),
  own("update_install", "async", [text("expectedVersion")]),

  own("animation_pcm_start", "async", [
    { name: "inputRate", type: "u32" },
    { name: "generationConfig", type: "any", optional: true },
    { name: "initialHistory", type: "any", optional: true },
    { name: "ownerId", type: "u64", optional: true },
    { name: "streamKind", type: "any", optional: true },
  ]),
  own("animation_pcm_push", "async", "raw", true),
  own("animation_pcm_finish", "async", [], true),
  own("animation_pcm_push_pose", "async", "raw", true),
  own("animation_pcm_finish_pose", "async", [], true),
  own("animation_pcm_drain_pose", "async", [{ name: "ownerId", type: "u64" }], true),
  own("animation_pcm_cancel", "async", [{ name: "ownerId", type: "u64", optional: true }]),
  own("animation_pcm_source_tail", "async", "raw", true),
  own("animation_fixture_run", "async", [], true),
  own("animation_replay_run", "async", [], true),
  own("recorded_audio_read", "async", [], true),
  own("recorded_history_read", "async", [], true),
  own("animation_manifest_capture", "async"),

  own("auth_begin", "sync"),
  own("auth_invalidate", "sync"),
  own("auth_install", "async", request),
  own("auth_fetch", "async", request),
  own("auth_cancel", "async", request),
  own("auth_store_load", "async"),
  own("auth_store_save", "async", request),
  own("auth_store_clear", "async"),
  own("api_request", "async", request),
  own("api_cancel", "sync", request),

  own("voice_events_open", "sync", request),
  own("voice_events_ready", "async", request),
  own("voice_events_next", "async", request),
  own("voice_events_mic", "async", request),
  own("voice_events_mic_end", "async", request),
  own("voice_events_text", "async", request),
  own("voice_events_interrupt", "async", request),
  own("voice_events_close", "sync", request),
  own("text_events_open", "sync", request),
  own("text_events_next", "async", request),
  own("text_events_ack", "async", request),
  own("text_events_close", "sync", request),

  own("avatar_catalog", "async", request),
  own("avatar_read", "async", request, true),
  own("avatar_frame_open", "sync"),
  own("avatar_frame_next", "async", [text("ownerId"), { name: "afterSequence", type: "u32" }]),
  own("avatar_frame_close", "sync", [text("ownerId")]),
  own("avatar_renderer_probe_open", "sync", [{ name: "protectActivity", type: "boolean" }]),
  own("avatar_renderer_probe_hide", "sync", [text("probeId")]),
  own("avatar_renderer_probe_image", "sync", [
    text("probeId"),
    { name: "frame", type: "u64" },
    { name: "jpeg", type: "bytes" },
  ]),
  own("avatar_renderer_probe_report", "sync", [text("probeId"), { name: "report", type: "any" }]),
  own("avatar_renderer_probe_close", "sync", [text("probeId")]),
  own("avatar_background_hide", "sync"),
  own("avatar_background_restore", "sync"),
  own("avatar_background_take_stop", "sync"),
  own("avatar_backend_open", "async", request),
  own("avatar_backend_status", "async", request),
  own("avatar_backend_jpeg", "async", request, true),
  own("avatar_backend_close", "async", request),
  own("avatar_backend_usb_attach", "async", request),
  own("avatar_backend_usb_detach", "async", request),
  own("avatar_backend_microphone", "async", request),
  own("avatar_backend_voice_attach", "async", request),
  own("avatar_backend_voice_status", "async", request),
  own("avatar_backend_voice_detach", "async", request),

  own("tessary_usb_status", "sync"),
  own("tessary_usb_scan", "async"),
  own("tessary_usb_connect", "async", [text("candidateId")]),
  own("tessary_usb_disconnect", "async", [text("connectionId")]),
  own("tessary_pairing_view_open", "sync", request),
  own("tessary_pairing_view_status", "sync", request),
  own("tessary_pairing_view_close", "async", request),
  own("tessary_pairing_start", "async", request),
  own("tessary_pairing_confirm", "async", request),
  own("tessary_usb_local_start", "async", [
    text("connectionId"),
    text("avatarName"),
    { name: "fps", type: "u16" },
  ]),
  own("tessary_usb_local_status", "sync"),
  own("tessary_usb_local_input", "sync", [text("connectionId")]),
  own("tessary_usb_local_jpeg", "async", [text("connectionId"), { name: "jpeg", type: "bytes" }]),
  // The page sends null for the response it does not name, so both ids are text or null.
  own("tessary_usb_local_audio_begin", "async", [
    text("connectionId"),
    { name: "responseId", type: "text", optional: true },
    { name: "cancelResponseId", type: "text", optional: true },
  ]),
  own("tessary_usb_local_pcm", "async", [
    text("connectionId"),
    text("responseId"),
    { name: "sampleOffset", type: "u64" },
    { name: "pcm", type: "bytes" },
  ]),
  own("tessary_usb_local_mic_ready", "async", [text("connectionId")]),
  own("tessary_usb_local_mic_stop", "async", [text("connectionId")]),
  own("tessary_usb_local_test_confirm", "async", [
    text("connectionId"),
    { name: "ticket", type: "u32" },
  ]),
  own("tessary_usb_producer_report", "sync", [
    text("connectionId"),
    { name: "ticket", type: "u32" },
    { name: "report", type: "any" },
  ]),

  // Permissions but no handler, and granted to no window.
  {
    name: "platform_probe_report",
    nativeName: "platform_probe_report",
    kind: "none",
    args: [],
    bytesResult: false,
    windows: [],
  },

  // The shell's event commands, under their page names.
  {
    name: "plugin:event|listen",
    nativeName: "event_listen",
    kind: "event",
    args: [
      text("event"),
      { name: "target", type: "any" },
      { name: "handler", type: "safe-integer" },
    ],
    bytesResult: false,
    windows: BOTH,
  },
  {
    name: "plugin:event|unlisten",
    nativeName: "event_unlisten",
    kind: "event",
    args: [text("event"), { name: "eventId", type: "u32" }],
    bytesResult: false,
    windows: BOTH,
  },
  {
    name: "plugin:event|emit_to",
    nativeName: "event_emit_to",
    kind: "event",
    args: [
      text("event"),
      { name: "target", type: "any" },
      { name: "payload", type: "any", optional: true },
    ],
    bytesResult: false,
    windows: BOTH,
  },
  {
    name: "plugin:event|emit",
    nativeName: "event_emit",
    kind: "event",
    args: [text("event"), { name: "payload", type: "any", optional: true }],
    bytesResult: false,
    windows: [],
  },
];

const BY_NAME: ReadonlyMap<string, CommandSpec> = new Map(
  CATALOGUE.map((spec) => [spec.name, spec]),
);

export function commandSpec(name: string): CommandSpec | undefined {
  return BY_NAME.get(name);
}
