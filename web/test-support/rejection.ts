// The code a page client's promise fails with, for tests of the clients' error families.
import { expect } from "vitest";
import type { FamilyError } from "../clients/errors";

/** Awaits `promise` and answers the code of the error it rejects with, failing the test when it
 *  resolves, or rejects with anything but an error of `type`. */
export async function rejectionCode<Code extends string>(
  promise: Promise<unknown>,
  type: abstract new (code: Code) => FamilyError<Code>,
): Promise<Code> {
  const failure: unknown = await promise.then(
    (resolved) => ({ resolved }),
    (error: unknown) => error,
  );
  expect(failure).toBeInstanceOf(type);
  return (failure as FamilyError<Code>).code;
}
