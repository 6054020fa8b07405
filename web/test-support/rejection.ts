// The code a page client fails with, for tests of the clients' error families.
import { expect } from "vitest";
import type { FamilyError } from "../clients/errors";

/** What `promise` rejects with; when it resolves, a record of its value, which no check of a
 *  failure accepts. */
function failureOf(promise: Promise<unknown>): Promise<unknown> {
  return promise.then(
    (resolved) => ({ resolved }),
    (error: unknown) => error,
  );
}

/** Awaits `promise` and answers the code of the error it rejects with, failing the test when it
 *  resolves, or rejects with anything but an error of `type`. */
export async function rejectionCode<Code extends string>(
  promise: Promise<unknown>,
  type: abstract new (code: Code) => FamilyError<Code>,
): Promise<Code> {
  const failure = await failureOf(promise);
  expect(failure).toBeInstanceOf(type);
  return (failure as FamilyError<Code>).code;
}

/** Awaits `promise` and answers the message of the error it rejects with, failing the test when it
 *  resolves, or rejects with anything but an error of `type` (the families whose errors carry
 *  their code as the message only). */
export async function rejectionMessage(
  promise: Promise<unknown>,
  type: abstract new (code: never) => Error,
): Promise<string> {
  const failure = await failureOf(promise);
  expect(failure).toBeInstanceOf(type);
  return (failure as Error).message;
}

/** The code of a plain error (an `Error` itself, whose message is the code), failing the test for
 *  anything else. */
function plainErrorCode(failure: unknown): string {
  expect(failure).toBeInstanceOf(Error);
  expect(Object.getPrototypeOf(failure)).toBe(Error.prototype);
  return (failure as Error).message;
}

/** Awaits `promise` and answers the code of the plain error it rejects with. */
export async function plainRejectionCode(promise: Promise<unknown>): Promise<string> {
  return plainErrorCode(await failureOf(promise));
}

/** Runs `action` and answers the code of the plain error it throws. */
export function plainThrownCode(action: () => unknown): string {
  try {
    action();
  } catch (failure) {
    return plainErrorCode(failure);
  }
  throw new Error("expected a plain error, but nothing was thrown");
}
