// The replay driver's failures: a code the stage can act on and an English message it shows as its
// replay problem.

export const IVRA_REPLAY_CODES = [
  "ivra_replay_topology",
  "ivra_replay_ownership",
  "ivra_replay_asset_mismatch",
  "ivra_replay_invalid_body",
  "ivra_replay_missing_target",
  "ivra_replay_duplicate_target",
  "ivra_replay_too_many_nodes",
  "ivra_replay_nonrigid_ancestor",
  "ivra_replay_degenerate_direction",
  "ivra_replay_profile_mismatch",
  "ivra_replay_invalid_frame",
  "ivra_replay_closed",
] as const;
export type IvraReplayCode = (typeof IVRA_REPLAY_CODES)[number];

export class IvraReplayError extends Error {
  override readonly name = "IvraReplayError";
  readonly code: IvraReplayCode;
  constructor(code: IvraReplayCode, message: string) {
    super(message);
    this.code = code;
  }
}

/** Throws the replay error of `code` with `message`. */
export function refuseReplay(code: IvraReplayCode, message: string): never {
  throw new IvraReplayError(code, message);
}

/** A node as the messages name it: its name, or its type when it has none, in double quotes. */
export function quotedNode(node: { readonly name: string; readonly type: string }): string {
  return `"${node.name !== "" ? node.name : node.type}"`;
}
