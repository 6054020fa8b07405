// The double of the native side for page tests: its core, its two ways in, and the hook that
// fails a test whose double saw a call go wrong.
import { onTestFinished } from "vitest";
import { NativeDouble, type DoubleOptions } from "./double";

export {
  AnimationPort,
  FIXTURE_FRAMES,
  REPLAY_FRAMES,
  bodyOnlyReplayAnswer,
  fixtureAnswer,
  historyAnswer,
  replayAnswer,
  type AnimationPortOptions,
} from "./animation";
export {
  AvatarBackendModel,
  statusSnapshot,
  type OpenedBackend,
} from "./avatar-backend";
export { CharacterConfigs, voiceCatalogJson, type ConfigRoute, type ConfigScript, type StoredRevision } from "./character-configs";
export { CATALOGUE, commandSpec, type ArgSpec, type ArgType, type CommandSpec } from "./catalogue";
export {
  DEFAULT_CAPABILITIES,
  Hold,
  MAX_PROBE_BYTES,
  NativeDouble,
  type Behaviour,
  type CallRecord,
  type DoubleOptions,
  type RuntimeCapabilities,
} from "./double";
export { inProcessInvoke } from "./in-process";
export { LongPoll } from "./long-poll";
export { answerCall, routeToDouble, type CallRequest } from "./route";
export {
  MAX_SESSIONS,
  RealtimeRegistry,
  RealtimeSession,
  echo,
  type RealtimeOptions,
  type SessionKey,
} from "./realtime";
export {
  CONFIRMED_CLOSE,
  DOUBLE_AGENT,
  DirectSession,
  DirectSessions,
  type CloseOutcome,
  type DirectSessionState,
  type SessionScript,
} from "./direct-sessions";
export {
  MemoryDebugService,
  serviceImportId,
  type MemoryFault,
  type MemoryRoute,
} from "./memory-debug";
export { RecordedAudioFile, buildClip, type RecordedAudioFileOptions } from "./recorded-audio";
export {
  ServiceApi,
  apiReply,
  apiRequestOf,
  type ApiRequestRecord,
  type RouteHandler,
  type RouteRequest,
  type ServiceRequestLog,
} from "./service-api";
export {
  ALICE,
  SERVICE_OTP,
  SignInModel,
  identityOf,
  json,
  type Account,
  type AuthFetchRecord,
  type ServiceAnswer,
  type ServiceScript,
} from "./sign-in";
export {
  PAIRING_COMMANDS,
  SCRIPTED_DEVICE_ID,
  TessaryDevice,
  USB_COMMANDS,
  viewSnapshot,
  type LocalFormat,
  type ScriptedDevice,
  type TakenReport,
  type TessaryDeviceOptions,
} from "./tessary-device";
export { TextStreams } from "./text-streams";
export { VoiceSessions, type VoiceSessionsOptions } from "./voice-sessions";
export { bytes, refuse, reject, value, type Answer, type Wire } from "./wire";
export {
  InProcessWindow,
  WindowEvents,
  type DeliveredRecord,
  type DeliverySink,
} from "./window-events";

/** A double for the running test, which fails when a call had no behaviour (or its behaviour went
 *  wrong), naming the command. */
export function useNativeDouble(options: DoubleOptions = {}): NativeDouble {
  const double = new NativeDouble(options);
  onTestFinished(() => double.assertClean());
  return double;
}
