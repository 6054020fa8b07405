// The recorded motion history that seeds a stream of the reference character, read from the
// native side. Failures are plain errors of the recorded-history family.
import type { Invoke } from "../bridge";
import { codeError } from "../errors";
import { RECORDED_HISTORY_FAMILY, withinFamily } from "./codes";
import { readRecordedHistory } from "./formats";
import type { InitialHistory } from "./inputs";

export interface RecordedHistoryReader {
  /** The 5 source body frames and 4 face frames, as plain number arrays. */
  read(): Promise<InitialHistory>;
}

/** Outside the shell (`inShell` false) nothing is invoked and `read` fails with
 *  `recorded_history_not_installed`. */
export function createRecordedHistoryReader(
  invoke: Invoke,
  inShell: () => boolean,
): RecordedHistoryReader {
  return {
    async read() {
      if (!inShell()) {
        throw codeError("recorded_history_not_installed");
      }
      const answer = await withinFamily(RECORDED_HISTORY_FAMILY, () =>
        invoke("recorded_history_read", {}),
      );
      const history = readRecordedHistory(answer);
      if (history === undefined) {
        throw codeError("recorded_history_invalid");
      }
      return Object.freeze({
        source: Object.freeze(Array.from(history.source)),
        face: Object.freeze(Array.from(history.face)),
      });
    },
  };
}
