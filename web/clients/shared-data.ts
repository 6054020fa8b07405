// Data that several page modules must agree on: the built-in characters, the service's identifier
// patterns, the realtime models, and the validators of agent identities and meeting snapshots.
// Every validator returns a new frozen record and throws a plain error with one fixed text.
import {
  UUID_PATTERN,
  ensure,
  hasExactKeys,
  isCount,
  isPositiveCount,
  isSafeIntegerIn,
  isShortText,
  matches,
  oneOf,
  type PlainRecord,
} from "./validate";

// ---- identifiers and models ----

export const MEETING_NUMBER_PATTERN = /^\d{12}$/;
export const INVITE_TOKEN_PATTERN = /^[A-Za-z0-9_-]{43}$/;
export const PARTICIPANT_ID_PATTERN = /^usr_[a-f0-9]{40}$/;
export const AGENT_USER_ID_PATTERN = /^agent_[a-f0-9]{32}$/;
/** Meeting, turn, runtime and session ids. */
export const SERVICE_UUID_PATTERN = UUID_PATTERN;

export const REALTIME_MODEL_IDS = [
  "gpt-realtime-2.1-mini",
  "gpt-realtime-2.1",
  "doubao-realtime",
] as const;
export type RealtimeModelId = (typeof REALTIME_MODEL_IDS)[number];

export function isRealtimeModelId(value: unknown): value is RealtimeModelId {
  return (REALTIME_MODEL_IDS as readonly unknown[]).includes(value);
}

// ---- the built-in characters ----

export interface GenerationConfig {
  readonly bodySteps: number;
  readonly faceSteps: number;
  readonly bodyStyle: number;
  readonly faceStyle: number;
  readonly seed: number;
}

export interface CharacterEntry {
  readonly id: string;
  readonly displayName: string;
  readonly ocId: string;
  readonly avatarAssetId: string;
  readonly avatarModelCode: string;
  /** Names the character was shown under before; they still find it. */
  readonly legacyDisplayNames: readonly string[];
  readonly defaultModelId: RealtimeModelId;
  readonly availability: "demo";
  readonly onnxDemo: {
    readonly resourceProfileId: string;
    readonly recordingReference: string;
    readonly generationConfig: GenerationConfig;
  };
}

function deepFreeze<T>(value: T): T {
  if (typeof value === "object" && value !== null) {
    for (const member of Object.values(value)) {
      deepFreeze(member);
    }
    Object.freeze(value);
  }
  return value;
}

/** Every built-in character; the first is the default. */
export const CHARACTERS: readonly CharacterEntry[] = deepFreeze([
  {
    id: "ivra",
    displayName: "Nira",
    ocId: "nira",
    avatarAssetId: "ivra",
    avatarModelCode: "Ivra",
    legacyDisplayNames: ["Ivra"],
    defaultModelId: "doubao-realtime",
    availability: "demo",
    onnxDemo: {
      resourceProfileId: "tovik-speech-v1",
      recordingReference: "20260918-142835",
      generationConfig: { bodySteps: 4, faceSteps: 4, bodyStyle: 8, faceStyle: 23, seed: -1 },
    },
  },
]);

export const DEFAULT_CHARACTER: CharacterEntry = CHARACTERS[0]!;

export function characterById(id: string): CharacterEntry | undefined {
  return CHARACTERS.find((entry) => entry.id === id);
}

/** The entry shown under `name` now, or once (exact text, case included). */
export function characterByDisplayName(name: string): CharacterEntry | undefined {
  return CHARACTERS.find(
    (entry) => entry.displayName === name || entry.legacyDisplayNames.includes(name),
  );
}

// ---- agent identities ----

export const AGENT_PROFILE_INVALID = "Agent 身份数据无效";
export const AGENT_CATALOG_INVALID = "Agent 身份目录无效";

export interface AgentIdentityProfile {
  readonly schemaVersion: 1;
  readonly agentUserId: string;
  readonly characterId?: string;
  readonly displayName: string;
  readonly createdAt: number;
}

export interface AgentIdentityCatalog {
  readonly schemaVersion: 1;
  readonly profiles: readonly AgentIdentityProfile[];
}

const MAX_CATALOG_PROFILES = 32;

/** An agent's identity as the service lists it. With a `characterId`, the display name must lead
 *  to that same built-in character, and the result carries the character's current name. */
export function validateAgentIdentityProfile(value: unknown): AgentIdentityProfile {
  ensure(
    hasExactKeys(
      value,
      ["schemaVersion", "agentUserId", "displayName", "createdAt"],
      ["characterId"],
    ),
    AGENT_PROFILE_INVALID,
  );
  const { schemaVersion, agentUserId, displayName, createdAt } = value;
  ensure(
    schemaVersion === 1 &&
      matches(agentUserId, AGENT_USER_ID_PATTERN) &&
      isShortText(displayName) &&
      isPositiveCount(createdAt),
    AGENT_PROFILE_INVALID,
  );
  if (!Object.hasOwn(value, "characterId")) {
    return Object.freeze({ schemaVersion: 1, agentUserId, displayName, createdAt });
  }
  const { characterId } = value;
  const entry = typeof characterId === "string" ? characterById(characterId) : undefined;
  ensure(
    entry !== undefined && characterByDisplayName(displayName) === entry,
    AGENT_PROFILE_INVALID,
  );
  return Object.freeze({
    schemaVersion: 1,
    agentUserId,
    characterId: entry.id,
    displayName: entry.displayName,
    createdAt,
  });
}

/** The service's list of the user's agents: at most 32 valid profiles of distinct agents. */
export function validateAgentIdentityCatalog(value: unknown): AgentIdentityCatalog {
  ensure(hasExactKeys(value, ["schemaVersion", "profiles"]), AGENT_CATALOG_INVALID);
  const { schemaVersion, profiles } = value;
  ensure(
    schemaVersion === 1 && Array.isArray(profiles) && profiles.length <= MAX_CATALOG_PROFILES,
    AGENT_CATALOG_INVALID,
  );
  let valid: AgentIdentityProfile[];
  try {
    valid = Array.from(profiles as readonly unknown[], validateAgentIdentityProfile);
  } catch {
    throw new Error(AGENT_CATALOG_INVALID);
  }
  ensure(
    new Set(valid.map((profile) => profile.agentUserId)).size === valid.length,
    AGENT_CATALOG_INVALID,
  );
  return Object.freeze({ schemaVersion: 1, profiles: Object.freeze(valid) });
}

// ---- meeting snapshots (the live-meeting page) ----

export const MEETING_INVALID = "会议数据格式无效";
export const MEETING_PARTICIPANT_INVALID = "会议成员数据无效";
export const MEETING_AGENT_INVALID = "会议 Agent 数据无效";
export const MEETING_MEDIA_INVALID = "会议媒体数据无效";
export const MEETING_FLOOR_INVALID = "会议发言目标数据无效";
export const MEETING_BUDGET_INVALID = "会议预算数据无效";
export const MEETING_INVITE_INVALID = "会议邀请数据无效";
export const MEETING_MEMBERSHIP_INVALID = "会议成员代次无效";
export const MEETING_IDENTITY_MISMATCH = "会议快照身份不匹配";
export const MEETING_REVISION_STALE = "会议快照修订过期";

const RUNTIME_STATES = ["idle", "starting", "active", "closing", "closed", "blocked"] as const;
export type RuntimeState = (typeof RUNTIME_STATES)[number];

export interface MeetingParticipant {
  readonly participantUserId: string;
  readonly displayName: string;
  readonly role: "host" | "member";
  readonly state: "joined" | "left";
  readonly joinedAt: number;
  readonly leftAt: number | null;
  readonly handRaised: boolean;
  readonly handRaisedAt: number | null;
}

export interface MeetingAgent {
  readonly agentUserId: string;
  readonly displayName: string;
  readonly modelId: RealtimeModelId;
  readonly state: "configured" | "removed";
  readonly createdAt: number;
  readonly removedAt: number | null;
  readonly modelChange:
    | { readonly state: "stable"; readonly targetModelId: null }
    | { readonly state: "switching"; readonly targetModelId: RealtimeModelId };
  readonly memory: {
    readonly isolated: true;
    readonly enabled: false;
    readonly status: "unverified";
  };
  readonly runtime: {
    readonly state: RuntimeState;
    readonly gatewaySessionReady: boolean;
    readonly gatewayQuotaReleased: boolean;
    readonly realtimeKitParticipantCreated: boolean;
    readonly outputTrackReady: boolean;
    readonly expiresAt: number | null;
    readonly reason: string | null;
  };
}

export interface MeetingMedia {
  readonly enabled: boolean;
  readonly state: RuntimeState;
  readonly realtimeKitMeetingCreated: boolean;
  readonly expiresAt: number | null;
  readonly reason: string | null;
}

export interface MeetingFloor {
  readonly state: "ready" | "syncing";
  readonly targetAgentUserId: string | null;
  readonly requestedAgentUserId: string | null;
  readonly revision: number;
}

export interface MeetingBudget {
  readonly state: "available" | "exhausted";
  readonly reason: string | null;
  readonly maxConcurrentAgents: number;
  readonly committedAgents: number;
  readonly maxAgentMs: number;
  readonly consumedAgentMs: number;
  readonly maxTotalTokens: number;
  readonly totalTokens: number;
  readonly maxResponses: number;
  readonly responses: number;
  readonly usageComplete: boolean;
}

export interface MeetingSnapshot {
  readonly schemaVersion: 1;
  readonly meetingId: string;
  readonly meetingNumber: string;
  readonly title: string;
  readonly state: "open" | "ended";
  readonly revision: number;
  readonly createdAt: number;
  readonly updatedAt: number;
  /** Null while the meeting is open (the service may also leave the key out). */
  readonly endedAt: number | null;
  readonly inviteVersion: number;
  readonly inviteExpiresAt: number;
  readonly hostUserId: string;
  readonly currentUser: {
    readonly participantUserId: string;
    readonly role: "host" | "member";
    readonly state: "joined" | "left";
  };
  readonly participants: readonly MeetingParticipant[];
  readonly agents: readonly MeetingAgent[];
  readonly floor: MeetingFloor;
  readonly budget: MeetingBudget;
  readonly media: MeetingMedia;
  /** Present only where invites are allowed. */
  readonly inviteToken?: string | null;
  readonly inviteUrl?: string | null;
  readonly inviteRecoveryRequired?: boolean;
}

export interface MeetingSnapshotOptions {
  /** Whether this caller may see invites: then the three invite keys are required, else they
   *  must be absent. */
  readonly invitesAllowed?: boolean;
}

export interface MeetingMembership {
  readonly meetingId: string;
  readonly meetingNumber: string;
  readonly participantUserId: string;
  readonly joinedAt: number;
  readonly minimumRevision?: number;
}

const MAX_MEETING_PARTICIPANTS = 64;
const MAX_MEETING_AGENTS = 64;
const MAX_CONFIGURED_AGENTS = 3;
const MAX_REASON_CHARACTERS = 120;
const MAX_INVITE_URL_CHARACTERS = 2048;

const PARTICIPANT_KEYS = [
  "participantUserId",
  "displayName",
  "role",
  "state",
  "joinedAt",
  "leftAt",
  "handRaised",
  "handRaisedAt",
];
const AGENT_KEYS = [
  "agentUserId",
  "displayName",
  "modelId",
  "state",
  "createdAt",
  "removedAt",
  "modelChange",
  "memory",
  "runtime",
];

const isBoolean = (value: unknown): value is boolean => typeof value === "boolean";
const isNullOr = <T>(value: unknown, test: (v: unknown) => v is T): value is T | null =>
  value === null || test(value);
const isReason = (value: unknown): value is string | null =>
  value === null || isShortText(value, MAX_REASON_CHARACTERS);
const isAgentId = (value: unknown): value is string => matches(value, AGENT_USER_ID_PATTERN);

function participantOf(value: unknown): MeetingParticipant {
  ensure(hasExactKeys(value, PARTICIPANT_KEYS), MEETING_PARTICIPANT_INVALID);
  const { participantUserId, displayName, role, state, joinedAt, leftAt } = value;
  const { handRaised, handRaisedAt } = value;
  ensure(
    matches(participantUserId, PARTICIPANT_ID_PATTERN) &&
      isShortText(displayName) &&
      oneOf(role, ["host", "member"] as const) &&
      oneOf(state, ["joined", "left"] as const) &&
      isPositiveCount(joinedAt) &&
      isNullOr(leftAt, isPositiveCount) &&
      (state === "joined" ? leftAt === null : leftAt !== null && leftAt >= joinedAt) &&
      isBoolean(handRaised) &&
      isNullOr(handRaisedAt, isPositiveCount) &&
      handRaised === (handRaisedAt !== null) &&
      (handRaisedAt === null || handRaisedAt >= joinedAt) &&
      !(state === "left" && handRaised),
    MEETING_PARTICIPANT_INVALID,
  );
  return Object.freeze({
    participantUserId,
    displayName,
    role,
    state,
    joinedAt,
    leftAt,
    handRaised,
    handRaisedAt,
  });
}

function agentOf(value: unknown): MeetingAgent {
  ensure(hasExactKeys(value, AGENT_KEYS), MEETING_AGENT_INVALID);
  const { agentUserId, displayName, modelId, state, createdAt, removedAt } = value;
  const { modelChange, memory, runtime } = value;
  ensure(
    isAgentId(agentUserId) &&
      isShortText(displayName) &&
      isRealtimeModelId(modelId) &&
      oneOf(state, ["configured", "removed"] as const) &&
      isPositiveCount(createdAt) &&
      isNullOr(removedAt, isPositiveCount) &&
      (state === "configured"
        ? removedAt === null
        : removedAt !== null && removedAt >= createdAt) &&
      hasExactKeys(modelChange, ["state", "targetModelId"]) &&
      hasExactKeys(memory, ["isolated", "enabled", "status"]) &&
      memory.isolated === true &&
      memory.enabled === false &&
      memory.status === "unverified" &&
      hasExactKeys(runtime, [
        "state",
        "gatewaySessionReady",
        "gatewayQuotaReleased",
        "realtimeKitParticipantCreated",
        "outputTrackReady",
        "expiresAt",
        "reason",
      ]),
    MEETING_AGENT_INVALID,
  );
  const change = modelChange.state;
  const target = modelChange.targetModelId;
  ensure(
    (change === "stable" && target === null) ||
      (change === "switching" && isRealtimeModelId(target) && target !== modelId),
    MEETING_AGENT_INVALID,
  );
  const r = runtime;
  ensure(
    oneOf(r.state, RUNTIME_STATES) &&
      r.gatewaySessionReady === (r.state === "active") &&
      isBoolean(r.gatewayQuotaReleased) &&
      isBoolean(r.realtimeKitParticipantCreated) &&
      isBoolean(r.outputTrackReady) &&
      (!r.outputTrackReady ||
        (r.gatewaySessionReady && r.realtimeKitParticipantCreated === true)) &&
      isNullOr(r.expiresAt, isPositiveCount) &&
      isReason(r.reason),
    MEETING_AGENT_INVALID,
  );
  return Object.freeze({
    agentUserId,
    displayName,
    modelId,
    state,
    createdAt,
    removedAt,
    modelChange: Object.freeze(
      change === "stable"
        ? { state: change, targetModelId: null }
        : { state: change, targetModelId: target as RealtimeModelId },
    ),
    memory: Object.freeze({ isolated: true, enabled: false, status: "unverified" } as const),
    runtime: Object.freeze({
      state: r.state,
      gatewaySessionReady: r.gatewaySessionReady,
      gatewayQuotaReleased: r.gatewayQuotaReleased,
      realtimeKitParticipantCreated: r.realtimeKitParticipantCreated,
      outputTrackReady: r.outputTrackReady,
      expiresAt: r.expiresAt,
      reason: r.reason,
    }),
  });
}

function mediaOf(value: unknown): MeetingMedia {
  ensure(
    hasExactKeys(value, ["enabled", "state", "realtimeKitMeetingCreated", "expiresAt", "reason"]),
    MEETING_MEDIA_INVALID,
  );
  const { enabled, state, realtimeKitMeetingCreated, expiresAt, reason } = value;
  ensure(
    isBoolean(enabled) &&
      oneOf(state, RUNTIME_STATES) &&
      isBoolean(realtimeKitMeetingCreated) &&
      !(state === "idle" && realtimeKitMeetingCreated) &&
      isNullOr(expiresAt, isPositiveCount) &&
      isReason(reason),
    MEETING_MEDIA_INVALID,
  );
  return Object.freeze({ enabled, state, realtimeKitMeetingCreated, expiresAt, reason });
}

function floorOf(value: unknown): MeetingFloor {
  ensure(
    hasExactKeys(value, ["state", "targetAgentUserId", "requestedAgentUserId", "revision"]),
    MEETING_FLOOR_INVALID,
  );
  const { state, targetAgentUserId, requestedAgentUserId, revision } = value;
  ensure(
    oneOf(state, ["ready", "syncing"] as const) &&
      isNullOr(targetAgentUserId, isAgentId) &&
      isNullOr(requestedAgentUserId, isAgentId) &&
      isCount(revision),
    MEETING_FLOOR_INVALID,
  );
  return Object.freeze({ state, targetAgentUserId, requestedAgentUserId, revision });
}

const BUDGET_COUNTS = [
  "committedAgents",
  "maxAgentMs",
  "consumedAgentMs",
  "maxTotalTokens",
  "totalTokens",
  "maxResponses",
  "responses",
] as const;

function budgetOf(value: unknown): MeetingBudget {
  ensure(
    hasExactKeys(value, [
      "state",
      "reason",
      "maxConcurrentAgents",
      ...BUDGET_COUNTS,
      "usageComplete",
    ]),
    MEETING_BUDGET_INVALID,
  );
  const b = value;
  ensure(
    oneOf(b.state, ["available", "exhausted"] as const) &&
      isReason(b.reason) &&
      (b.reason === null) === (b.state === "available") &&
      isSafeIntegerIn(b.maxConcurrentAgents, 1, MAX_CONFIGURED_AGENTS) &&
      BUDGET_COUNTS.every((key) => isCount(b[key])) &&
      (b.committedAgents as number) <= b.maxConcurrentAgents &&
      isBoolean(b.usageComplete),
    MEETING_BUDGET_INVALID,
  );
  const counts = Object.fromEntries(BUDGET_COUNTS.map((key) => [key, b[key] as number])) as Record<
    (typeof BUDGET_COUNTS)[number],
    number
  >;
  return Object.freeze({
    state: b.state,
    reason: b.reason,
    maxConcurrentAgents: b.maxConcurrentAgents,
    ...counts,
    usageComplete: b.usageComplete,
  });
}

/** An invite URL of `meetingNumber` carrying `token`, judged on its text and on its parse: no
 *  fragment (a bare "#" leaves the parsed hash empty, so the text is checked), no user
 *  information, path "/", https (http only on this computer), and exactly the two query entries. */
function isInviteUrl(text: unknown, meetingNumber: string, token: string): boolean {
  if (typeof text !== "string" || text.length > MAX_INVITE_URL_CHARACTERS || text.includes("#")) {
    return false;
  }
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return false;
  }
  const secure = url.protocol === "https:";
  const local =
    url.protocol === "http:" && (url.hostname === "localhost" || url.hostname === "127.0.0.1");
  const query = [...url.searchParams];
  const params = new Map(query);
  return (
    (secure || local) &&
    url.username === "" &&
    url.password === "" &&
    url.pathname === "/" &&
    url.hash === "" &&
    query.length === 2 &&
    params.size === 2 &&
    params.get("meeting") === meetingNumber &&
    params.get("invite") === token
  );
}

const SNAPSHOT_KEYS = [
  "schemaVersion",
  "meetingId",
  "meetingNumber",
  "title",
  "state",
  "revision",
  "createdAt",
  "updatedAt",
  "inviteVersion",
  "inviteExpiresAt",
  "hostUserId",
  "currentUser",
  "participants",
  "agents",
  "floor",
  "budget",
  "media",
];
const INVITE_KEYS = ["inviteToken", "inviteUrl", "inviteRecoveryRequired"];

function meetingFields(v: PlainRecord) {
  const { schemaVersion, meetingId, meetingNumber, title, state, revision } = v;
  const { createdAt, updatedAt, inviteVersion, inviteExpiresAt, hostUserId } = v;
  const { participants, agents } = v;
  const endedAt = Object.hasOwn(v, "endedAt") ? v.endedAt : null;
  ensure(
    schemaVersion === 1 &&
      matches(meetingId, SERVICE_UUID_PATTERN) &&
      matches(meetingNumber, MEETING_NUMBER_PATTERN) &&
      isShortText(title) &&
      oneOf(state, ["open", "ended"] as const) &&
      matches(hostUserId, PARTICIPANT_ID_PATTERN) &&
      Array.isArray(participants) &&
      participants.length <= MAX_MEETING_PARTICIPANTS &&
      Array.isArray(agents) &&
      agents.length <= MAX_MEETING_AGENTS &&
      isPositiveCount(revision) &&
      isPositiveCount(createdAt) &&
      isPositiveCount(updatedAt) &&
      updatedAt >= createdAt &&
      isPositiveCount(inviteVersion) &&
      isPositiveCount(inviteExpiresAt) &&
      (endedAt === null ||
        (isPositiveCount(endedAt) && endedAt >= createdAt && endedAt <= updatedAt)),
    MEETING_INVALID,
  );
  return {
    schemaVersion,
    meetingId,
    meetingNumber,
    title,
    state,
    revision,
    createdAt,
    updatedAt,
    endedAt,
    inviteVersion,
    inviteExpiresAt,
    hostUserId,
    participants: participants as readonly unknown[],
    agents: agents as readonly unknown[],
  };
}

/** A meeting as the live-meeting page shows it, with every rule across its parts. */
export function validateMeetingSnapshot(
  value: unknown,
  options: MeetingSnapshotOptions = {},
): MeetingSnapshot {
  const invites = options.invitesAllowed === true;
  ensure(
    hasExactKeys(value, invites ? [...SNAPSHOT_KEYS, ...INVITE_KEYS] : SNAPSHOT_KEYS, ["endedAt"]),
    MEETING_INVALID,
  );
  const meeting = meetingFields(value);
  const participants = Object.freeze(Array.from(meeting.participants, participantOf));
  const agents = Object.freeze(Array.from(meeting.agents, agentOf));
  const media = mediaOf(value.media);
  const floor = floorOf(value.floor);
  const budget = budgetOf(value.budget);

  const current = value.currentUser;
  ensure(hasExactKeys(current, ["participantUserId", "role", "state"]), MEETING_INVALID);
  const me = participants.find((p) => p.participantUserId === current.participantUserId);
  const hosts = participants.filter((p) => p.role === "host");
  const host = hosts[0];
  const agentIds = new Set(agents.map((a) => a.agentUserId));
  const ended = meeting.state === "ended";
  ensure(
    me !== undefined &&
      me.role === current.role &&
      me.state === current.state &&
      hosts.length === 1 &&
      host !== undefined &&
      host.participantUserId === meeting.hostUserId &&
      new Set(participants.map((p) => p.participantUserId)).size === participants.length &&
      agentIds.size === agents.length &&
      agents.filter((a) => a.state === "configured").length <= MAX_CONFIGURED_AGENTS &&
      [floor.targetAgentUserId, floor.requestedAgentUserId].every(
        (id) => id === null || agentIds.has(id),
      ) &&
      (ended
        ? participants.every((p) => p.state === "left") &&
          agents.every((a) => a.state === "removed") &&
          meeting.endedAt !== null
        : host.state === "joined" && me.state === "joined" && meeting.endedAt === null),
    MEETING_INVALID,
  );

  const snapshot: MeetingSnapshot = {
    ...meeting,
    schemaVersion: 1,
    currentUser: Object.freeze({
      participantUserId: me.participantUserId,
      role: me.role,
      state: me.state,
    }),
    participants,
    agents,
    floor,
    budget,
    media,
  };
  if (!invites) {
    return Object.freeze(snapshot);
  }
  const { inviteToken, inviteUrl, inviteRecoveryRequired } = value;
  const recovering = inviteToken === null && inviteUrl === null && inviteRecoveryRequired === true;
  ensure(
    recovering ||
      (matches(inviteToken, INVITE_TOKEN_PATTERN) &&
        inviteRecoveryRequired === false &&
        isInviteUrl(inviteUrl, meeting.meetingNumber, inviteToken)),
    MEETING_INVITE_INVALID,
  );
  return Object.freeze({
    ...snapshot,
    inviteToken: inviteToken as string | null,
    inviteUrl: inviteUrl as string | null,
    inviteRecoveryRequired,
  });
}

/** Whether a validated snapshot is the caller's own view of its meeting: the same meeting, the
 *  same participant who joined at the same time, and no older than the caller has seen. */
export function checkMeetingMembership(
  snapshot: MeetingSnapshot,
  membership: unknown,
): MeetingSnapshot {
  ensure(
    hasExactKeys(
      membership,
      ["meetingId", "meetingNumber", "participantUserId", "joinedAt"],
      ["minimumRevision"],
    ),
    MEETING_MEMBERSHIP_INVALID,
  );
  const { meetingId, meetingNumber, participantUserId, joinedAt, minimumRevision } = membership;
  ensure(
    matches(meetingId, SERVICE_UUID_PATTERN) &&
      matches(meetingNumber, MEETING_NUMBER_PATTERN) &&
      matches(participantUserId, PARTICIPANT_ID_PATTERN) &&
      isPositiveCount(joinedAt) &&
      (minimumRevision === undefined || isPositiveCount(minimumRevision)),
    MEETING_MEMBERSHIP_INVALID,
  );
  const me = snapshot.participants.find((p) => p.participantUserId === participantUserId);
  ensure(
    snapshot.meetingId === meetingId &&
      snapshot.meetingNumber === meetingNumber &&
      snapshot.currentUser.participantUserId === participantUserId &&
      me?.joinedAt === joinedAt,
    MEETING_IDENTITY_MISMATCH,
  );
  ensure(
    minimumRevision === undefined || snapshot.revision >= minimumRevision,
    MEETING_REVISION_STALE,
  );
  return snapshot;
}
