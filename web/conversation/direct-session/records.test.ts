// The session and close records as the connection checks them, and the wrapping of a service
// step's failure into the step's code.
import { describe, expect, it } from "vitest";
import { NativeApiError } from "../../clients/errors";
import { VoiceEventsError } from "../../clients/voice-events/codes";
import { AGENT, NEXT_SESSION, SESSION, closeRecord, sessionRecord } from "../../test-support/direct-session-fakes";
import { plainRejectionCode, plainThrownCode } from "../../test-support/rejection";
import { withDirectCode } from "./direct-code";
import {
  validateDirectSessionCloseRecord,
  validateDirectSessionRecord,
  type SessionExpectation,
} from "./records";

const DOUBAO: SessionExpectation = { agentUserId: AGENT, modelId: "doubao-realtime", inputMode: "text", outputMode: "voice" };
const GPT: SessionExpectation = { agentUserId: AGENT, modelId: "gpt-realtime-2.1", inputMode: "text", outputMode: "voice" };
const SPOKEN: SessionExpectation = { ...DOUBAO, inputMode: "audio" };
const OTHER_AGENT = "agent_ffffffffffffffffffffffffffffffff";

describe("validateDirectSessionRecord", () => {
  it("keeps what the page relies on, dropping the connection it has checked", () => {
    expect(validateDirectSessionRecord(sessionRecord("active", { remainingMs: 0, configurationRevision: 0 }), DOUBAO)).toEqual({
      sessionId: SESSION,
      modelId: "doubao-realtime",
      outputMode: "voice",
      state: "active",
      remainingMs: 0,
      configurationRevision: 0,
    });
    expect(validateDirectSessionRecord(sessionRecord("reserved"), DOUBAO)).toEqual({
      sessionId: SESSION,
      modelId: "doubao-realtime",
      outputMode: "voice",
      state: "reserved",
    });
    const gpt = { ...sessionRecord("connecting", { remainingMs: 900_000 }), modelId: "gpt-realtime-2.1" };
    expect(validateDirectSessionRecord(gpt, GPT).remainingMs).toBe(900_000);
    expect(validateDirectSessionRecord(sessionRecord("reserved", { remainingMs: 3_900_000 }), DOUBAO).remainingMs).toBe(3_900_000);
  });

  const events = (agent: string, session = SESSION) => ({ eventsUrl: `/api/agents/${agent}/direct-sessions/${session}/events` });
  const refused: ReadonlyArray<readonly [string, unknown, SessionExpectation?]> = [
    ["an upper-case session id", sessionRecord("reserved", { sessionId: SESSION.toUpperCase() })],
    ["a session id of version 0", sessionRecord("reserved", { sessionId: "5f0c9a2e-1b3d-0e5f-8a6b-7c8d9e0f1a2b" })],
    ["another model", sessionRecord("reserved", { modelId: "gpt-realtime-2.1" })],
    ["another output mode", sessionRecord("reserved", { outputMode: "text" })],
    ["900001 ms left on gpt-realtime-2.1", { ...sessionRecord("reserved", { remainingMs: 900_001 }), modelId: "gpt-realtime-2.1" }, GPT],
    ["3900001 ms left on doubao-realtime", sessionRecord("reserved", { remainingMs: 3_900_001 })],
    ["a fractional remaining time", sessionRecord("reserved", { remainingMs: 1.5 })],
    ["a negative revision", sessionRecord("reserved", { configurationRevision: -1 })],
    ["a revision as text", sessionRecord("reserved", { configurationRevision: "3" })],
    ["an events URL naming another agent", sessionRecord("active", { connection: events(OTHER_AGENT) })],
    ["an events URL naming another session", sessionRecord("active", { connection: events(AGENT, NEXT_SESSION) })],
    ["an active session without its connection", (() => { const r = sessionRecord("active"); delete r.connection; return r; })()],
    ["a connection with an extra key", sessionRecord("active", { connection: { ...events(AGENT), token: "x" } })],
    ["a seventh state", sessionRecord("paused")],
    ["an extra key", sessionRecord("reserved", { expiresAt: 1 })],
    ["an array", [sessionRecord("reserved")]],
  ];
  it.each(refused)("refuses %s", (_, record, expected) => {
    const asked = (expected as SessionExpectation | undefined) ?? DOUBAO;
    expect(plainThrownCode(() => validateDirectSessionRecord(record, asked))).toBe("direct_invalid_session");
  });

  // A service says which input mode it runs the session with; an older one says nothing.
  const inputModes: ReadonlyArray<readonly [string, SessionExpectation, Record<string, unknown>, boolean]> = [
    ["the text asked for", DOUBAO, { inputMode: "text" }, true],
    ["the audio asked for", SPOKEN, { inputMode: "audio" }, true],
    ["none, from an older service", SPOKEN, {}, true],
    ["audio where text was asked for", DOUBAO, { inputMode: "audio" }, false],
    ["text where audio was asked for", SPOKEN, { inputMode: "text" }, false],
    ["a mode the page does not know", DOUBAO, { inputMode: "video" }, false],
    ["the mode in capitals", DOUBAO, { inputMode: "TEXT" }, false],
    ["null", DOUBAO, { inputMode: null }, false],
    ["a number", DOUBAO, { inputMode: 0 }, false],
    ["the mode in a list", DOUBAO, { inputMode: ["text"] }, false],
  ];
  it.each(inputModes)("with the input mode %s: accepted %s", (_, asked, members, accepted) => {
    const record = sessionRecord("active", members);
    if (accepted) {
      expect(validateDirectSessionRecord(record, asked)).toMatchObject({ sessionId: SESSION, state: "active" });
    } else {
      expect(plainThrownCode(() => validateDirectSessionRecord(record, asked))).toBe("direct_invalid_session");
    }
  });
});

describe("validateDirectSessionCloseRecord", () => {
  it("accepts a close record of the session in any of its three states", () => {
    for (const state of ["closing", "closed", "blocked"]) {
      expect(validateDirectSessionCloseRecord(closeRecord(state, false, true), SESSION)).toEqual(closeRecord(state, false, true));
    }
  });

  it.each([
    ["another session id", closeRecord("closed", true, true, NEXT_SESSION)],
    ["a string boolean", { ...closeRecord("closed", true, true), gatewaySessionClosed: "true" }],
    ["the state active", closeRecord("active", true, true)],
    ["a missing boolean", { sessionId: SESSION, state: "closed", gatewaySessionClosed: true }],
    ["an extra key", { ...closeRecord("closed", true, true), reason: null }],
  ])("refuses %s", (_, record) => {
    expect(plainThrownCode(() => validateDirectSessionCloseRecord(record, SESSION))).toBe("direct_cleanup_unconfirmed");
  });
});

describe("withDirectCode", () => {
  it.each([
    [new NativeApiError("api_not_found"), "api_not_found"],
    [new Error("direct_invalid_session"), "direct_invalid_session"],
    [new Error("direct_context_scope_mismatch"), "direct_context_scope_mismatch"],
    [new Error("direct_cleanup_unconfirmed"), "direct_cleanup_unconfirmed"],
    [new NativeApiError("api_direct_daily_quota"), "direct_daily_quota"],
    [new NativeApiError("api_direct_start_rate_limit"), "direct_start_rate_limit"],
    [new NativeApiError("api_direct_identity_concurrency"), "direct_identity_concurrency"],
    [new NativeApiError("api_direct_context_unavailable"), "direct_context_unavailable"],
    [new NativeApiError("api_direct_context_not_configured"), "direct_context_not_configured"],
    [new NativeApiError("api_direct_context_scope_mismatch"), "direct_context_scope_mismatch"],
    [new NativeApiError("api_direct_cleanup_unconfirmed"), "direct_cleanup_unconfirmed"],
    [new NativeApiError("api_cancelled"), "direct_session_unavailable"],
    [new Error("direct_cancelled"), "direct_session_unavailable"],
    [new VoiceEventsError("voice_events_closed"), "direct_session_unavailable"],
    ["api_direct_daily_quota", "direct_daily_quota"],
    [new Error("模型目录格式无效"), "direct_session_unavailable"],
    [undefined, "direct_session_unavailable"],
  ])("turns %j into %s", async (failure, code) => {
    const step = withDirectCode("direct_session_unavailable", () => Promise.reject(failure));
    expect((await step.catch((error: Error) => error)).message).toBe(code);
  });

  it("passes an error it lets through unchanged, and the step's value", async () => {
    const notFound = new NativeApiError("api_not_found");
    await expect(withDirectCode("direct_profile_unavailable", () => Promise.reject(notFound))).rejects.toBe(notFound);
    await expect(withDirectCode("direct_profile_unavailable", async () => 7)).resolves.toBe(7);
    expect(await plainRejectionCode(withDirectCode("direct_profile_unavailable", () => Promise.reject(new Error("x"))))).toBe("direct_profile_unavailable");
  });
});
