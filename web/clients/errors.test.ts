// Normalisation of every failure shape into one code of the family, for the three families built here.
import { describe, expect, it } from "vitest";
import {
  API_CODES,
  API_FAMILY,
  AUTH_CODES,
  AUTH_FAMILY,
  AuthError,
  NativeApiError,
  UPDATER_CODES,
  UPDATER_FAMILY,
  UpdaterError,
  normaliseFailure,
  toAuthError,
  toNativeApiError,
  toUpdaterError,
} from "./errors";

const refusal = "command api_request missing required key request";

// Each row: a failure, and what the sign-in, API and updater families make of it (AUTH, API and
// UPDATER are their fallbacks).
const AUTH = "auth_transport_unavailable";
const API = "api_transport_unavailable";
const UPDATER = "updater_unavailable";
const cases: ReadonlyArray<readonly [string, unknown, string, string, string]> = [
  ["a listed sign-in code as a string", "auth_timeout", "auth_timeout", API, UPDATER],
  ["a listed API code as a string", "api_timeout", AUTH, "api_timeout", UPDATER],
  ["a listed updater code as a string", "updater_check_failed", AUTH, API, UPDATER],
  ["a sign-in code inside an Error", new Error("auth_timeout"), AUTH, API, UPDATER],
  ["an API code inside an Error", new Error("api_timeout"), AUTH, "api_timeout", UPDATER],
  ["an API code inside a DOMException", new DOMException("api_cancelled", "AbortError"), AUTH, "api_cancelled", UPDATER],
  ["an AuthError", new AuthError("auth_rate_limited"), "auth_rate_limited", API, UPDATER],
  ["a NativeApiError", new NativeApiError("api_not_found"), AUTH, "api_not_found", UPDATER],
  ["an UpdaterError", new UpdaterError("updater_install_failed"), AUTH, API, "updater_install_failed"],
  ["an unknown code", "nope", AUTH, API, UPDATER],
  ["{code} with a listed sign-in code", { code: "auth_timeout" }, AUTH, API, UPDATER],
  ["{code} with a listed updater code", { code: "updater_version_mismatch" }, AUTH, API, "updater_version_mismatch"],
  ["{code} with an unlisted code", { code: "updater_gone" }, AUTH, API, UPDATER],
  ["{code} that is not text", { code: 3 }, AUTH, API, UPDATER],
  ["a refusal text", refusal, AUTH, API, UPDATER],
  ["a refusal text inside an Error", new Error(refusal), AUTH, API, UPDATER],
  ["null", null, AUTH, API, UPDATER],
  ["undefined", undefined, AUTH, API, UPDATER],
  ["an object without a usable text", { message: "api_timeout" }, AUTH, API, UPDATER],
  ["a code with a trailing blank", "api_timeout ", AUTH, API, UPDATER],
];

describe("normalisation", () => {
  it.each(cases)("%s", (_name, failure, auth, api, updater) => {
    expect(normaliseFailure(failure, AUTH_FAMILY)).toBe(auth);
    expect(normaliseFailure(failure, API_FAMILY)).toBe(api);
    expect(normaliseFailure(failure, UPDATER_FAMILY)).toBe(updater);
  });

  it("keeps every listed code of each family", () => {
    expect(AUTH_CODES).toHaveLength(15);
    expect(API_CODES).toHaveLength(19);
    expect(UPDATER_CODES).toHaveLength(5);
    for (const code of AUTH_CODES) {
      expect(normaliseFailure(code, AUTH_FAMILY)).toBe(code);
    }
    for (const code of API_CODES) {
      expect(normaliseFailure(new Error(code), API_FAMILY)).toBe(code);
    }
    for (const code of UPDATER_CODES) {
      expect(normaliseFailure({ code }, UPDATER_FAMILY)).toBe(code);
    }
  });
});

describe("family errors", () => {
  it("carry their code as message and in `code`, and pass through their own family unchanged", () => {
    const families = [
      [toAuthError, AuthError, "auth_timeout", "AuthError"],
      [toNativeApiError, NativeApiError, "api_timeout", "NativeApiError"],
      [toUpdaterError, UpdaterError, "updater_check_failed", "UpdaterError"],
    ] as const;
    for (const [to, type, code, name] of families) {
      const error = new (type as new (c: string) => Error & { code: string })(code);
      expect(error).toBeInstanceOf(Error);
      expect(error.message).toBe(code);
      expect(error.code).toBe(code);
      expect(error.name).toBe(name);
      expect((to as (f: unknown) => Error)(error)).toBe(error);
    }
  });

  it("turn any other failure into a new error of the family", () => {
    const auth = toAuthError("auth_cancelled");
    expect(auth).toBeInstanceOf(AuthError);
    expect(auth.code).toBe("auth_cancelled");
    expect(toAuthError(new Error("auth_cancelled")).code).toBe("auth_transport_unavailable");
    expect(toNativeApiError("command api_request not found").code).toBe("api_transport_unavailable");
    const updater = toUpdaterError({ code: "updater_unconfigured" });
    expect(updater).toBeInstanceOf(UpdaterError);
    expect(updater.message).toBe("updater_unconfigured");
  });
});
