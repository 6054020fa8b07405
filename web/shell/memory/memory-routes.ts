// The memory-debug routes of the user's agent of the reference character, and the lookup of the
// memory epoch every epoch route is under.
import { codeError } from "../../clients/errors";
import type { DirectTransport } from "../../conversation/direct-session/agent-lookup";
import {
  CHARACTER_MEMORY_INVALID,
  MEMORY_WIPE_IN_PROGRESS,
  requireReferenceCharacter,
  validateWipeStatus,
  type WipeStatus,
} from "./memory-records";

/** What the memory controllers use of a service transport (the page's own, or the developer
 *  window's bridged one). */
export type MemoryTransport = DirectTransport;

export const wipePath = (agent: string): string => `/api/agents/${agent}/memory-debug/wipe`;

export const epochPath = (agent: string, epoch: number): string =>
  `/api/agents/${agent}/memory-debug/epochs/${epoch}`;

/** The wipe status of `agent`, checked ("memory_wipe_invalid"); `guard` runs after the request. */
export async function readWipeStatus(
  transport: MemoryTransport,
  agent: string,
  signal: AbortSignal,
  guard: () => void,
): Promise<WipeStatus> {
  const reply = await transport.request(wipePath(agent), "GET", undefined, signal);
  guard();
  return validateWipeStatus(reply);
}

/** The current memory epoch: the wipe status must name the reference character
 *  ("character_memory_invalid") and no wipe may be running ("memory_wipe_in_progress"). */
export async function currentMemoryEpoch(
  transport: MemoryTransport,
  agent: string,
  signal: AbortSignal,
  guard: () => void,
): Promise<number> {
  const status = await readWipeStatus(transport, agent, signal, guard);
  requireReferenceCharacter(status, CHARACTER_MEMORY_INVALID);
  if (status.state !== "active") {
    throw codeError(MEMORY_WIPE_IN_PROGRESS);
  }
  return status.memoryEpoch;
}
