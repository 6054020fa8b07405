// The sign-in routes and value rules: where the routes' origin comes from, and the table of values
// each rule takes or refuses with its code.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { pageDefines } from "../../vite.config.js";
import { AuthError } from "../errors";
import {
  AUTH_OPERATIONS,
  SERVICE_ORIGIN,
  authEndpointMap,
  checkAuthEpoch,
  checkAuthReply,
  checkCredentials,
  checkIdentity,
  checkOneTimeCode,
  checkRegistration,
  isRequestId,
  isTokenSyntax,
  isValidEmail,
  registrationErrorCode,
  sessionToIdentity,
} from "./rules";

/** The code `action` throws, or "passed". */
function outcome(action: () => unknown): string {
  try {
    action();
    return "passed";
  } catch (error) {
    expect(error).toBeInstanceOf(AuthError);
    return (error as AuthError).code;
  }
}

const TOKEN = "a".repeat(43);

describe("the service origin", () => {
  it("has one default, in the client's build option and in the page's build", () => {
    const cmake = readFileSync(new URL("../../../CMakeLists.txt", import.meta.url), "utf8");
    const vite = readFileSync(new URL("../../vite.config.js", import.meta.url), "utf8");
    const cmakeDefault = /set\(VELTARO_SERVICE_ORIGIN "([^"]+)" CACHE STRING/.exec(cmake)?.[1];
    const viteDefault = /const DEFAULT_SERVICE_ORIGIN = "([^"]+)";/.exec(vite)?.[1];
    expect(cmakeDefault).toBe("https://127.0.0.1:8443");
    expect(viteDefault).toBe(cmakeDefault);
    expect(pageDefines({})).toEqual({ __VELTARO_SERVICE_ORIGIN__: JSON.stringify(cmakeDefault) });
  });

  it("takes the build's origin only in URL normal form", () => {
    expect(pageDefines({ VELTARO_SERVICE_ORIGIN: "https://auth.example" })).toEqual({
      __VELTARO_SERVICE_ORIGIN__: '"https://auth.example"',
    });
    expect(new URL("HTTPS://Auth.Example:443/api/auth").href).toBe("https://auth.example/api/auth");
    for (const origin of ["HTTPS://Auth.Example", "https://auth.example:443", "https://auth.example/", "http://auth.example", "https://auth.example/api"]) {
      expect(() => pageDefines({ VELTARO_SERVICE_ORIGIN: origin }), origin).toThrow(/URL normal form/);
    }
  });

  it("builds the seven routes as URLs in normal form, each on the page's origin", () => {
    const map = authEndpointMap(SERVICE_ORIGIN);
    expect(Object.keys(map)).toEqual([...AUTH_OPERATIONS]);
    for (const entry of Object.values(map)) {
      expect(new URL(entry).href).toBe(entry);
      expect(entry.startsWith(`${SERVICE_ORIGIN}/api/auth/`)).toBe(true);
    }
    expect(authEndpointMap("https://auth.example")).toEqual({
      username: "https://auth.example/api/auth/sign-in/username",
      email: "https://auth.example/api/auth/sign-in/email",
      signup: "https://auth.example/api/auth/sign-up/email",
      sendotp: "https://auth.example/api/auth/email-otp/send-verification-otp",
      verifyotp: "https://auth.example/api/auth/email-otp/verify-email",
      session: "https://auth.example/api/auth/get-session",
      logout: "https://auth.example/api/auth/sign-out",
    });
  });
});

describe("syntax rules", () => {
  it("takes a token of 20 to 4096 token characters and trailing padding, at most 8192 bytes", () => {
    const taken = ["a".repeat(20), "A-z0.9_~+/".repeat(2), "a".repeat(4096), "a".repeat(4096) + "=".repeat(4096), TOKEN + "=="];
    const refused = ["a".repeat(19), "a".repeat(4097), "a".repeat(4096) + "=".repeat(4097), TOKEN + " ", TOKEN + "=a", "é".repeat(20), 42, null];
    expect(taken.map(isTokenSyntax)).toEqual(taken.map(() => true));
    expect(refused.map(isTokenSyntax)).toEqual(refused.map(() => false));
  });

  it("takes request ids in either case, and only UUID text of versions 1 to 8", () => {
    expect(isRequestId("0f8fad5b-d9cb-469f-a165-70867728950e")).toBe(true);
    expect(isRequestId("0F8FAD5B-D9CB-469F-A165-70867728950E")).toBe(true);
    expect(isRequestId("0f8fad5b-d9cb-069f-a165-70867728950e")).toBe(false);
    expect(isRequestId("{0f8fad5b-d9cb-469f-a165-70867728950e}")).toBe(false);
  });

  it.each([[1], [4294967295]])("takes the epoch %j", (epoch) => {
    expect(checkAuthEpoch(epoch)).toBe(epoch);
  });
  it.each([[0], [4294967296], [1.5], ["2"], [null]])("refuses the epoch %j", (epoch) => {
    expect(outcome(() => checkAuthEpoch(epoch))).toBe("auth_request_rejected");
  });

  it("takes e-mail addresses by the client's rule", () => {
    const taken = ["a@b.cd", "o'neil+tag@mail.example.org", "under_@x.io", "a-b@c-d.ef"];
    const refused = ["a@b", "a@b.c", "a@b.c1", ".a@b.cd", "a..b@c.de", "a.@b.cd", "a@@b.cd", "a@-b.cd", "a b@c.de", "ä@b.cd", `${"a".repeat(311)}@b.example`, "", 3];
    expect(taken.map(isValidEmail)).toEqual(taken.map(() => true));
    expect(refused.map(isValidEmail)).toEqual(refused.map(() => false));
    expect(`${"a".repeat(310)}@b.example`).toHaveLength(320);
    expect(isValidEmail(`${"a".repeat(310)}@b.example`)).toBe(true);
  });
});

describe("argument rules", () => {
  // Each row: the credentials, and the user name they carry or the code they fail with.
  const credentials: ReadonlyArray<readonly [string, unknown, string]> = [
    ["a trimmed user name", { username: " alice\t", password: "pw" }, "alice"],
    ["128 characters", { username: "名".repeat(128), password: "p".repeat(512) }, "名".repeat(128)],
    ["an e-mail address", { username: " a@b.cd ", password: "pw" }, "a@b.cd"],
    ["129 characters", { username: "a".repeat(129), password: "pw" }, "auth_invalid_credentials"],
    ["an at sign that is no address", { username: "a@b", password: "pw" }, "auth_invalid_credentials"],
    ["blanks", { username: "  ", password: "pw" }, "auth_invalid_credentials"],
    ["an empty password", { username: "alice", password: "" }, "auth_invalid_credentials"],
    ["513 password characters", { username: "alice", password: "p".repeat(513) }, "auth_invalid_credentials"],
    ["an extra key", { username: "alice", password: "pw", rememberMe: true }, "auth_invalid_credentials"],
    ["a number", { username: 7, password: "pw" }, "auth_invalid_credentials"],
  ];
  it.each(credentials)("credentials: %s", (_name, value, expected) => {
    let name = "";
    const code = outcome(() => (name = checkCredentials(value).username));
    expect(code === "passed" ? name : code).toBe(expected);
  });

  const registrations: ReadonlyArray<readonly [string, unknown, string]> = [
    ["a trimmed name", { name: " Ann ", email: "a@b.cd", password: "p".repeat(8) }, "Ann"],
    ["128 password characters", { name: "Ann", email: "a@b.cd", password: "p".repeat(128) }, "Ann"],
    ["7 password characters", { name: "Ann", email: "a@b.cd", password: "p".repeat(7) }, "auth_registration_rejected"],
    ["129 password characters", { name: "Ann", email: "a@b.cd", password: "p".repeat(129) }, "auth_registration_rejected"],
    ["a name of blanks", { name: " \u3000 ", email: "a@b.cd", password: "p".repeat(8) }, "auth_registration_rejected"],
    ["a name of 129", { name: "n".repeat(129), email: "a@b.cd", password: "p".repeat(8) }, "auth_registration_rejected"],
    ["an invalid address", { name: "Ann", email: "a@b", password: "p".repeat(8) }, "auth_registration_rejected"],
    ["a missing key", { name: "Ann", password: "p".repeat(8) }, "auth_registration_rejected"],
  ];
  it.each(registrations)("registration: %s", (_name, value, expected) => {
    let name = "";
    const code = outcome(() => (name = checkRegistration(value).name));
    expect(code === "passed" ? name : code).toBe(expected);
  });

  it("takes a valid address with six ASCII digits, or without a code", () => {
    expect(outcome(() => checkOneTimeCode("a@b.cd"))).toBe("passed");
    expect(outcome(() => checkOneTimeCode("a@b.cd", "012345"))).toBe("passed");
    for (const code of ["12345", "1234567", "12345a", "１２３４５６", " 12345", 123456]) {
      expect(outcome(() => checkOneTimeCode("a@b.cd", code)), String(code)).toBe("auth_registration_rejected");
    }
    expect(outcome(() => checkOneTimeCode("a@b", "123456"))).toBe("auth_registration_rejected");
  });
});

describe("identities", () => {
  const identity = { subject: "marlect:u1", displayName: "Ann", provider: "marlect", email: "a@b.cd" };

  it("takes an identity as a frozen copy, with or without its e-mail", () => {
    const taken = checkIdentity(identity, "marlect:u1");
    expect(taken).toEqual(identity);
    expect(Object.isFrozen(taken)).toBe(true);
    const { email: _email, ...withoutEmail } = identity;
    expect(checkIdentity(withoutEmail)).toEqual(withoutEmail);
  });

  it.each([
    ["another subject than expected", identity, "marlect:u2"],
    ["a subject without the prefix", { ...identity, subject: "u1" }, undefined],
    ["an empty user id", { ...identity, subject: "marlect:" }, undefined],
    ["a user id of 257", { ...identity, subject: `marlect:${"u".repeat(257)}` }, undefined],
    ["an empty display name", { ...identity, displayName: "" }, undefined],
    ["a display name of 257", { ...identity, displayName: "n".repeat(257) }, undefined],
    ["another provider", { ...identity, provider: "other" }, undefined],
    ["an invalid e-mail", { ...identity, email: "a@b" }, undefined],
    ["an e-mail of null", { ...identity, email: null }, undefined],
    ["an extra key", { ...identity, extra: 1 }, undefined],
  ])("refuses %s", (_name, value, expected) => {
    expect(outcome(() => checkIdentity(value, expected))).toBe("auth_invalid_response");
  });

  it("derives the identity of a session answer", () => {
    const session = { id: "s1" };
    const user = { id: "u1", displayUsername: "  ", name: " Ann ", username: "ann", email: "ann@b.cd" };
    expect(sessionToIdentity({ session, user })).toEqual({ subject: "marlect:u1", displayName: " Ann ", provider: "marlect", email: "ann@b.cd" });
    expect(sessionToIdentity({ session, user: { id: "u1", email: "not an address" } })).toEqual({ subject: "marlect:u1", displayName: "not an address", provider: "marlect" });
    expect(sessionToIdentity({ session, user: { id: "u1" } }).displayName).toBe("Marlect 用户");
    expect(sessionToIdentity({ session, user: { id: "u1", name: "n".repeat(300) } }).displayName).toBe("n".repeat(256));
    expect(sessionToIdentity({ session, user: { id: "u".repeat(256) } }).subject).toHaveLength(264);
    for (const body of [null, [], { user }, { session }, { session: { id: "" }, user }, { session, user: { id: 7 } }, { session, user: { id: "u".repeat(257) } }]) {
      expect(outcome(() => sessionToIdentity(body)), JSON.stringify(body)).toBe("auth_invalid_response");
    }
  });
});

describe("service errors and replies", () => {
  it.each([
    [{ status: 400, code: "INVALID_OTP" }, "auth_invalid_otp"],
    [{ status: 400, code: "OTP_EXPIRED" }, "auth_invalid_otp"],
    [{ status: 403, code: "TOO_MANY_ATTEMPTS" }, "auth_invalid_otp"],
    [{ status: 429 }, "auth_rate_limited"],
    [{ status: 503 }, "auth_transport_unavailable"],
    [{ code: "X" }, "auth_transport_unavailable"],
    [{ status: 400 }, "auth_registration_rejected"],
    [{ status: 422, code: "USER_ALREADY_EXISTS" }, "auth_registration_rejected"],
  ])("maps the service error %j to %s", (error, code) => {
    expect(registrationErrorCode(error)).toBe(code);
  });

  const reply = { schemaVersion: 1, status: 200, contentType: "application/json", setAuthToken: null, bodyText: "{}" };
  it("takes replies within the rules", () => {
    for (const taken of [reply, { ...reply, status: 204, contentType: null, bodyText: "" }, { ...reply, status: 599, setAuthToken: TOKEN }, { ...reply, contentType: "c".repeat(256) }, { ...reply, bodyText: "字".repeat(5461) + "a" }]) {
      expect(checkAuthReply(taken)).toEqual(taken);
    }
  });
  it.each([
    ["a content type with CR", { ...reply, contentType: "application/json\r" }],
    ["a content type with LF", { ...reply, contentType: "a\nb" }],
    ["a content type of 257", { ...reply, contentType: "c".repeat(257) }],
    ["a short token", { ...reply, setAuthToken: "short" }],
    ["a body of 16385 bytes", { ...reply, bodyText: "字".repeat(5461) + "ab" }],
    ["status 199", { ...reply, status: 199 }],
    ["status 302", { ...reply, status: 302 }],
    ["status 600", { ...reply, status: 600 }],
    ["an extra key", { ...reply, extra: 1 }],
    ["schemaVersion 2", { ...reply, schemaVersion: 2 }],
    ["no body text", { ...reply, bodyText: null }],
  ])("refuses a reply with %s", (_name, value) => {
    expect(outcome(() => checkAuthReply(value))).toBe("auth_invalid_response");
  });
});
