// The shared page data: the built-in character registry, agent identities and meeting snapshots.
import { describe, expect, it } from "vitest";
import {
  AGENT_CATALOG_INVALID,
  AGENT_PROFILE_INVALID,
  CHARACTERS,
  DEFAULT_CHARACTER,
  MEETING_AGENT_INVALID,
  MEETING_BUDGET_INVALID,
  MEETING_FLOOR_INVALID,
  MEETING_IDENTITY_MISMATCH,
  MEETING_INVALID,
  MEETING_INVITE_INVALID,
  MEETING_MEDIA_INVALID,
  MEETING_MEMBERSHIP_INVALID,
  MEETING_PARTICIPANT_INVALID,
  MEETING_REVISION_STALE,
  characterByDisplayName,
  characterById,
  checkMeetingMembership,
  validateAgentIdentityCatalog,
  validateAgentIdentityProfile,
  validateMeetingSnapshot,
} from "./shared-data";

/** A deep copy that cannot be changed, to show a validator leaves its input alone. */
function frozenCopy<T>(value: T): T {
  const copy = structuredClone(value);
  const freeze = (v: unknown): void => {
    if (typeof v === "object" && v !== null) {
      Object.values(v).forEach(freeze);
      Object.freeze(v);
    }
  };
  freeze(copy);
  return copy;
}

/** The text a call throws, as a plain Error. */
function thrownText(run: () => unknown): string {
  try {
    run();
  } catch (error) {
    expect(error).toBeInstanceOf(Error);
    expect((error as Error).constructor).toBe(Error);
    return (error as Error).message;
  }
  throw new Error("nothing was thrown");
}

describe("the built-in character registry", () => {
  it("has one default entry, found by id, by its name and by its former name, case and all", () => {
    expect(CHARACTERS).toEqual([DEFAULT_CHARACTER]);
    expect(DEFAULT_CHARACTER).toEqual({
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
    });
    expect(characterById("ivra")).toBe(DEFAULT_CHARACTER);
    expect(characterById("nira")).toBeUndefined();
    expect(characterByDisplayName("Nira")).toBe(DEFAULT_CHARACTER);
    expect(characterByDisplayName("Ivra")).toBe(DEFAULT_CHARACTER);
    expect(characterByDisplayName("nira")).toBeUndefined();
    expect(characterByDisplayName("Nira ")).toBeUndefined();
  });

  it("cannot be changed, nested fields included", () => {
    const entry = DEFAULT_CHARACTER as unknown as Record<string, any>;
    expect(() => (CHARACTERS as unknown as unknown[]).push({})).toThrow(TypeError);
    expect(() => (entry.displayName = "X")).toThrow(TypeError);
    expect(() => entry.legacyDisplayNames.push("X")).toThrow(TypeError);
    expect(() => (entry.onnxDemo.resourceProfileId = "x")).toThrow(TypeError);
    expect(() => (entry.onnxDemo.generationConfig.seed = 1)).toThrow(TypeError);
    expect(DEFAULT_CHARACTER.onnxDemo.generationConfig.seed).toBe(-1);
  });
});

const AGENT = "agent_0123456789abcdef0123456789abcdef";
const profile = (changes: Record<string, unknown> = {}) => ({
  schemaVersion: 1,
  agentUserId: AGENT,
  characterId: "ivra",
  displayName: "Nira",
  createdAt: 1_700_000_000_000,
  ...changes,
});
const withoutCharacter = (changes: Record<string, unknown> = {}) => {
  const { characterId: _characterId, ...rest } = profile(changes);
  return rest;
};

describe("agent identity profiles", () => {
  it("takes a profile of the built-in character under either of its names, and says its name now", () => {
    const input = frozenCopy(profile());
    const valid = validateAgentIdentityProfile(input);
    expect(valid).toEqual(input);
    expect(valid).not.toBe(input);
    expect(Object.isFrozen(valid)).toBe(true);
    expect(validateAgentIdentityProfile(profile({ displayName: "Ivra" })).displayName).toBe("Nira");
  });

  it("takes a profile without a character under the name it gives", () => {
    const valid = validateAgentIdentityProfile(withoutCharacter({ displayName: "x".repeat(80) }));
    expect(valid).toEqual(withoutCharacter({ displayName: "x".repeat(80) }));
    expect("characterId" in valid).toBe(false);
  });

  it.each([
    ["a name of no entry", profile({ displayName: "Ivra2" })],
    ["a name in the wrong case", profile({ displayName: "nira" })],
    ["characterId null", profile({ characterId: null })],
    ["a characterId of no entry", profile({ characterId: "nira" })],
    ["createdAt 0", profile({ createdAt: 0 })],
    ["createdAt 1.5", profile({ createdAt: 1.5 })],
    ["an 81-character name", withoutCharacter({ displayName: "x".repeat(81) })],
    ["an empty name", withoutCharacter({ displayName: "" })],
    ["schemaVersion 2", profile({ schemaVersion: 2 })],
    ["an upper-case agent id", profile({ agentUserId: AGENT.toUpperCase().replace("AGENT", "agent") })],
    ["an extra key", profile({ extra: true })],
    ["no createdAt", withoutCharacter({ createdAt: undefined })],
    ["an array", Object.values(profile())],
  ])("refuses %s", (_name, value) => {
    const input = JSON.parse(JSON.stringify(value)) as unknown;
    expect(thrownText(() => validateAgentIdentityProfile(input))).toBe(AGENT_PROFILE_INVALID);
  });
});

describe("agent identity catalogs", () => {
  const agent = (n: number) => `agent_${n.toString(16).padStart(32, "0")}`;
  const catalog = (profiles: unknown[]) => ({ schemaVersion: 1, profiles });
  const many = (count: number) => Array.from({ length: count }, (_, n) => profile({ agentUserId: agent(n) }));

  it("takes up to 32 valid profiles of distinct agents", () => {
    const input = frozenCopy(catalog(many(32)));
    const valid = validateAgentIdentityCatalog(input);
    expect(valid).toEqual(input);
    expect(valid.profiles).not.toBe(input.profiles);
    expect(Object.isFrozen(valid.profiles)).toBe(true);
    expect(validateAgentIdentityCatalog(catalog([])).profiles).toEqual([]);
  });

  it.each([
    ["33 profiles", catalog(many(33))],
    ["two profiles of one agent", catalog([profile(), profile({ displayName: "Ivra" })])],
    ["one bad profile", catalog([...many(2), profile({ createdAt: 0 })])],
    ["schemaVersion 2", { schemaVersion: 2, profiles: [] }],
    ["an extra key", { ...catalog([]), next: null }],
    ["profiles that are no array", { schemaVersion: 1, profiles: { 0: profile() } }],
  ])("refuses %s with the catalog text", (_name, value) => {
    expect(thrownText(() => validateAgentIdentityCatalog(value))).toBe(AGENT_CATALOG_INVALID);
  });
});

// ---- meeting snapshots ----

const MEETING_ID = "0f8fad5b-d9cb-469f-a165-70867728950e";
const NUMBER = "123456789012";
const HOST = `usr_${"a".repeat(40)}`;
const MEMBER = `usr_${"b".repeat(40)}`;
const AGENT_A = `agent_${"1".repeat(32)}`;
const AGENT_B = `agent_${"2".repeat(32)}`;
const TOKEN = "Ab0_-".repeat(8) + "xyz";
const inviteUrl = (token = TOKEN) => `https://meet.veltaro.test/?meeting=${NUMBER}&invite=${token}`;

type Snapshot = Record<string, any>;

function agentRecord(agentUserId: string, changes: Record<string, unknown> = {}) {
  return {
    agentUserId,
    displayName: "Nira",
    modelId: "doubao-realtime",
    state: "configured",
    createdAt: 1100,
    removedAt: null,
    modelChange: { state: "stable", targetModelId: null },
    memory: { isolated: true, enabled: false, status: "unverified" },
    runtime: {
      state: "active",
      gatewaySessionReady: true,
      gatewayQuotaReleased: false,
      realtimeKitParticipantCreated: true,
      outputTrackReady: true,
      expiresAt: 9000,
      reason: null,
    },
    ...changes,
  };
}

function openSnapshot(): Snapshot {
  return {
    schemaVersion: 1,
    meetingId: MEETING_ID,
    meetingNumber: NUMBER,
    title: "周会",
    state: "open",
    revision: 7,
    createdAt: 1000,
    updatedAt: 5000,
    inviteVersion: 2,
    inviteExpiresAt: 90_000,
    hostUserId: HOST,
    currentUser: { participantUserId: MEMBER, role: "member", state: "joined" },
    participants: [
      { participantUserId: HOST, displayName: "主持人", role: "host", state: "joined", joinedAt: 1000, leftAt: null, handRaised: false, handRaisedAt: null },
      { participantUserId: MEMBER, displayName: "成员", role: "member", state: "joined", joinedAt: 1200, leftAt: null, handRaised: true, handRaisedAt: 1500 },
    ],
    agents: [
      agentRecord(AGENT_A),
      agentRecord(AGENT_B, {
        state: "removed",
        removedAt: 3000,
        modelChange: { state: "switching", targetModelId: "gpt-realtime-2.1" },
        runtime: {
          state: "closed",
          gatewaySessionReady: false,
          gatewayQuotaReleased: true,
          realtimeKitParticipantCreated: false,
          outputTrackReady: false,
          expiresAt: null,
          reason: "x".repeat(120),
        },
      }),
    ],
    floor: { state: "ready", targetAgentUserId: AGENT_A, requestedAgentUserId: null, revision: 0 },
    budget: {
      state: "available",
      reason: null,
      maxConcurrentAgents: 3,
      committedAgents: 1,
      maxAgentMs: 600_000,
      consumedAgentMs: 1000,
      maxTotalTokens: 100_000,
      totalTokens: 50,
      maxResponses: 100,
      responses: 2,
      usageComplete: false,
    },
    media: { enabled: true, state: "active", realtimeKitMeetingCreated: true, expiresAt: 9000, reason: null },
  };
}

function withInvite(snapshot: Snapshot): Snapshot {
  return { ...snapshot, inviteToken: TOKEN, inviteUrl: inviteUrl(), inviteRecoveryRequired: false };
}

function endedSnapshot(): Snapshot {
  const s = openSnapshot();
  s.state = "ended";
  s.endedAt = 4800;
  s.currentUser.state = "left";
  for (const p of s.participants) {
    Object.assign(p, { state: "left", leftAt: 4800, handRaised: false, handRaisedAt: null });
  }
  s.agents[0] = agentRecord(AGENT_A, { ...s.agents[1], agentUserId: AGENT_A });
  s.floor.targetAgentUserId = null;
  s.media = { enabled: false, state: "closed", realtimeKitMeetingCreated: true, expiresAt: null, reason: "ended" };
  return s;
}

describe("meeting snapshots", () => {
  it("takes an open snapshot with and without invites, and an ended one, leaving the input alone", () => {
    const recovering = { ...openSnapshot(), inviteToken: null, inviteUrl: null, inviteRecoveryRequired: true };
    const cases: ReadonlyArray<readonly [Snapshot, boolean]> = [
      [openSnapshot(), false],
      [withInvite(openSnapshot()), true],
      [recovering, true],
      [endedSnapshot(), false],
    ];
    for (const [value, invitesAllowed] of cases) {
      const input = frozenCopy(value);
      const valid = validateMeetingSnapshot(input, { invitesAllowed });
      expect(valid).toEqual({ endedAt: null, ...input });
      expect(valid).not.toBe(input);
      expect(valid.participants[0]).not.toBe(input.participants[0]);
      expect(Object.isFrozen(valid.agents[0]!.runtime)).toBe(true);
    }
  });

  it("takes http only on this computer's names", () => {
    for (const host of ["localhost", "127.0.0.1", "localhost:8443"]) {
      const s = withInvite(openSnapshot());
      s.inviteUrl = `http://${host}/?invite=${TOKEN}&meeting=${NUMBER}`;
      expect(validateMeetingSnapshot(s, { invitesAllowed: true }).inviteUrl).toBe(s.inviteUrl);
    }
  });

  // Each row: a change to a valid open snapshot (or the ended one), and the text it is refused with.
  const mutations: ReadonlyArray<readonly [string, (s: Snapshot) => void, string, () => Snapshot]> = [
    ["a participant who left with a raised hand", (s) => Object.assign(s.participants[1], { state: "left", leftAt: 2000 }), MEETING_PARTICIPANT_INVALID, openSnapshot],
    ["a hand raised before joining", (s) => (s.participants[1].handRaisedAt = 1100), MEETING_PARTICIPANT_INVALID, openSnapshot],
    ["a raised hand without its time", (s) => (s.participants[1].handRaisedAt = null), MEETING_PARTICIPANT_INVALID, openSnapshot],
    ["a joined participant with leftAt", (s) => (s.participants[0].leftAt = 2000), MEETING_PARTICIPANT_INVALID, openSnapshot],
    ["a participant name of 81 characters", (s) => (s.participants[0].displayName = "x".repeat(81)), MEETING_PARTICIPANT_INVALID, openSnapshot],
    ["two hosts", (s) => { s.participants[1].role = "host"; s.currentUser.role = "host"; }, MEETING_INVALID, openSnapshot],
    ["a host who is not hostUserId", (s) => (s.hostUserId = MEMBER), MEETING_INVALID, openSnapshot],
    ["4 configured agents", (s) => { s.agents = [1, 2, 3, 4].map((n) => agentRecord(`agent_${String(n).repeat(32)}`)); }, MEETING_INVALID, openSnapshot],
    ["two records of one agent", (s) => (s.agents[1].agentUserId = AGENT_A), MEETING_INVALID, openSnapshot],
    ["outputTrackReady without a ready gateway", (s) => Object.assign(s.agents[0].runtime, { state: "starting", gatewaySessionReady: false }), MEETING_AGENT_INVALID, openSnapshot],
    ["a ready gateway while not active", (s) => (s.agents[0].runtime.state = "closing"), MEETING_AGENT_INVALID, openSnapshot],
    ["a switch to the same model", (s) => (s.agents[0].modelChange = { state: "switching", targetModelId: "doubao-realtime" }), MEETING_AGENT_INVALID, openSnapshot],
    ["a stable model with a target", (s) => (s.agents[0].modelChange.targetModelId = "gpt-realtime-2.1"), MEETING_AGENT_INVALID, openSnapshot],
    ["agent memory enabled", (s) => (s.agents[0].memory.enabled = true), MEETING_AGENT_INVALID, openSnapshot],
    ["a removal before creation", (s) => (s.agents[1].removedAt = 1000), MEETING_AGENT_INVALID, openSnapshot],
    ["a reason of 121 characters", (s) => (s.agents[1].runtime.reason = "x".repeat(121)), MEETING_AGENT_INVALID, openSnapshot],
    ["a model that is not realtime", (s) => (s.agents[0].modelId = "gpt-4"), MEETING_AGENT_INVALID, openSnapshot],
    ["a meeting created by the media while idle", (s) => (s.media.state = "idle"), MEETING_MEDIA_INVALID, openSnapshot],
    ["a media record with an extra key", (s) => (s.media.extra = 1), MEETING_MEDIA_INVALID, openSnapshot],
    ["a floor revision of -1", (s) => (s.floor.revision = -1), MEETING_FLOOR_INVALID, openSnapshot],
    ["a floor target that is no agent id", (s) => (s.floor.requestedAgentUserId = HOST), MEETING_FLOOR_INVALID, openSnapshot],
    ["committedAgents above the maximum", (s) => Object.assign(s.budget, { maxConcurrentAgents: 2, committedAgents: 3 }), MEETING_BUDGET_INVALID, openSnapshot],
    ["a maximum of 4 agents", (s) => (s.budget.maxConcurrentAgents = 4), MEETING_BUDGET_INVALID, openSnapshot],
    ["an exhausted budget without a reason", (s) => (s.budget.state = "exhausted"), MEETING_BUDGET_INVALID, openSnapshot],
    ["an ended meeting with an agent still configured", (s) => (s.agents[0] = agentRecord(AGENT_A, { runtime: s.agents[1].runtime })), MEETING_INVALID, endedSnapshot],
    ["an ended meeting without endedAt", (s) => delete s.endedAt, MEETING_INVALID, endedSnapshot],
    ["an ended meeting with someone still joined", (s) => { s.participants[0] = { ...s.participants[0], state: "joined", leftAt: null }; }, MEETING_INVALID, endedSnapshot],
    ["an open meeting with endedAt", (s) => (s.endedAt = 4000), MEETING_INVALID, openSnapshot],
    ["endedAt after updatedAt", (s) => (s.endedAt = 5001), MEETING_INVALID, endedSnapshot],
    ["an open meeting whose host left", (s) => Object.assign(s.participants[0], { state: "left", leftAt: 2000 }), MEETING_INVALID, openSnapshot],
    ["a floor target that is not an agent", (s) => (s.floor.targetAgentUserId = `agent_${"9".repeat(32)}`), MEETING_INVALID, openSnapshot],
    ["a current user who is no participant", (s) => (s.currentUser.participantUserId = `usr_${"c".repeat(40)}`), MEETING_INVALID, openSnapshot],
    ["a current user in another role", (s) => (s.currentUser.role = "host"), MEETING_INVALID, openSnapshot],
    ["updatedAt before createdAt", (s) => (s.updatedAt = 999), MEETING_INVALID, openSnapshot],
    ["an upper-case meeting id", (s) => (s.meetingId = MEETING_ID.toUpperCase()), MEETING_INVALID, openSnapshot],
    ["65 participants", (s) => (s.participants = Array(65).fill(s.participants[0])), MEETING_INVALID, openSnapshot],
    ["inviteVersion 0", (s) => (s.inviteVersion = 0), MEETING_INVALID, openSnapshot],
    ["invite keys where invites are not allowed", (s) => Object.assign(s, { inviteToken: null, inviteUrl: null, inviteRecoveryRequired: true }), MEETING_INVALID, openSnapshot],
  ];
  it.each(mutations)("refuses %s", (_name, mutate, text, base) => {
    const s = base();
    mutate(s);
    expect(thrownText(() => validateMeetingSnapshot(s))).toBe(text);
  });

  it("requires the invite keys where invites are allowed", () => {
    expect(thrownText(() => validateMeetingSnapshot(openSnapshot(), { invitesAllowed: true }))).toBe(MEETING_INVALID);
  });

  const longUrl = (length: number) => {
    const base = inviteUrl().replace("meet.veltaro.test", "");
    const label = "a".repeat(length - base.length - ".test".length);
    return base.replace("https://", `https://${label}.test`);
  };
  // Each row: an invite (URL, token, recovery flag) that is refused.
  const invites: ReadonlyArray<readonly [string, unknown, unknown, unknown]> = [
    ["a third query key", `${inviteUrl()}&x=1`, TOKEN, false],
    ["a second meeting entry", `${inviteUrl()}&meeting=${NUMBER}`, TOKEN, false],
    ["a fragment", `${inviteUrl()}#top`, TOKEN, false],
    ["a bare #", `${inviteUrl()}#`, TOKEN, false],
    ["http on example.com", inviteUrl().replace("https://meet.veltaro.test", "http://example.com"), TOKEN, false],
    ["user information", inviteUrl().replace("https://", "https://user@"), TOKEN, false],
    ["a password", inviteUrl().replace("https://", "https://:pw@"), TOKEN, false],
    ["path /x", inviteUrl().replace("/?", "/x?"), TOKEN, false],
    ["2049 characters", longUrl(2049), TOKEN, false],
    ["another meeting number", inviteUrl().replace(NUMBER, "123456789013"), TOKEN, false],
    ["another token", inviteUrl(`${TOKEN.slice(1)}Z`), TOKEN, false],
    ["a token of 42 characters", inviteUrl(TOKEN.slice(1)), TOKEN.slice(1), false],
    ["a valid invite that asks for recovery", inviteUrl(), TOKEN, true],
    ["recovery with a URL left", inviteUrl(), null, true],
    ["a URL that does not parse", "https://[::1/?meeting=1", TOKEN, false],
  ];
  it.each(invites)("refuses an invite URL with %s", (_name, url, token, recovery) => {
    const s = { ...openSnapshot(), inviteToken: token, inviteUrl: url, inviteRecoveryRequired: recovery };
    expect(thrownText(() => validateMeetingSnapshot(s, { invitesAllowed: true }))).toBe(MEETING_INVITE_INVALID);
  });

  it("takes an invite URL of exactly 2048 characters", () => {
    const s = { ...withInvite(openSnapshot()), inviteUrl: longUrl(2048) };
    expect(s.inviteUrl).toHaveLength(2048);
    expect(validateMeetingSnapshot(s, { invitesAllowed: true }).inviteUrl).toBe(s.inviteUrl);
  });
});

describe("meeting membership", () => {
  const snapshot = validateMeetingSnapshot(openSnapshot());
  const membership = { meetingId: MEETING_ID, meetingNumber: NUMBER, participantUserId: MEMBER, joinedAt: 1200 };

  it("takes the caller's own snapshot, at or above the revision it has seen", () => {
    expect(checkMeetingMembership(snapshot, membership)).toBe(snapshot);
    expect(checkMeetingMembership(snapshot, { ...membership, minimumRevision: 7 })).toBe(snapshot);
  });

  it.each([
    ["a membership without joinedAt", { ...membership, joinedAt: undefined }, MEETING_MEMBERSHIP_INVALID],
    ["a membership with an extra key", { ...membership, role: "member" }, MEETING_MEMBERSHIP_INVALID],
    ["a membership with a bad meeting number", { ...membership, meetingNumber: "12345" }, MEETING_MEMBERSHIP_INVALID],
    ["a minimum revision of 0", { ...membership, minimumRevision: 0 }, MEETING_MEMBERSHIP_INVALID],
    ["null", null, MEETING_MEMBERSHIP_INVALID],
    ["another meeting", { ...membership, meetingId: "1f8fad5b-d9cb-469f-a165-70867728950e" }, MEETING_IDENTITY_MISMATCH],
    ["another participant", { ...membership, participantUserId: HOST, joinedAt: 1000 }, MEETING_IDENTITY_MISMATCH],
    ["another join time", { ...membership, joinedAt: 1201 }, MEETING_IDENTITY_MISMATCH],
    ["a revision below the minimum", { ...membership, minimumRevision: 8 }, MEETING_REVISION_STALE],
  ])("refuses %s", (_name, value, text) => {
    const input = JSON.parse(JSON.stringify(value)) as unknown;
    expect(thrownText(() => checkMeetingMembership(snapshot, input))).toBe(text);
  });
});
