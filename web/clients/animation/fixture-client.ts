// The built-in motion the native side ships: the speech fixture run through the worker, and the
// recorded replay of the reference character. Failures are plain errors of the fixture family.
import type { Invoke } from "../bridge";
import { codeError } from "../errors";
import { ANIMATION_FAMILY, withinFamily } from "./codes";
import { readAnimationResult, readReplay, type AnimationResult, type Replay } from "./formats";

export interface AnimationFixtureClient {
  /** Runs the speech fixture through the worker; its body frames. */
  runFixture(): Promise<AnimationResult>;
  /** The recorded replay, in whichever of its two forms the native side has. */
  runReplay(): Promise<Replay>;
}

/** Outside the shell (`inShell` false) nothing is invoked and both fail with
 *  `animation_unavailable`. */
export function createAnimationFixtureClient(
  invoke: Invoke,
  inShell: () => boolean,
): AnimationFixtureClient {
  async function run<T>(command: string, read: (answer: unknown) => T | undefined): Promise<T> {
    if (!inShell()) {
      throw codeError("animation_unavailable");
    }
    const frames = read(await withinFamily(ANIMATION_FAMILY, () => invoke(command, {})));
    if (frames === undefined) {
      throw codeError("animation_failed");
    }
    return frames;
  }
  return {
    runFixture: () => run("animation_fixture_run", readAnimationResult),
    runReplay: () => run("animation_replay_run", readReplay),
  };
}
