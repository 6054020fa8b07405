// The user's agent of the reference character: found among the user's agent profiles, or created
// by the service when the user has none for it yet.
import type { ServiceTransport } from "../../clients/page-services/transport";
import {
  DEFAULT_CHARACTER,
  validateAgentIdentityCatalog,
  validateAgentIdentityProfile,
} from "../../clients/shared-data";
import { directError } from "./direct-code";

/** The part of the service transport the direct session modules use. */
export type DirectTransport = Pick<ServiceTransport, "request">;

/** The agent user id of the reference character's agent. `guard` runs after every request (it
 *  throws when the caller has moved on); a created profile of another character fails with
 *  "character_config_invalid", a malformed answer with its validator's text. */
export async function resolveAgentUserId(
  transport: DirectTransport,
  signal: AbortSignal,
  guard: () => void,
): Promise<string> {
  const characterId = DEFAULT_CHARACTER.id;
  const catalog = validateAgentIdentityCatalog(
    await transport.request("/api/agent-profiles", "GET", undefined, signal),
  );
  guard();
  const known = catalog.profiles.find((profile) => profile.characterId === characterId);
  if (known !== undefined) {
    return known.agentUserId;
  }
  const created = validateAgentIdentityProfile(
    await transport.request(
      "/api/agent-profiles",
      "POST",
      { requestId: crypto.randomUUID(), characterId },
      signal,
    ),
  );
  guard();
  if (created.characterId !== characterId) {
    throw directError("character_config_invalid");
  }
  return created.agentUserId;
}
