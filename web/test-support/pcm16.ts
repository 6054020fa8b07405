// What the microphone tests read from PCM16 frames.

/** Sign changes within a frame: two per cycle of a tone. */
export function zeroCrossings(samples: Int16Array): number {
  let count = 0;
  for (let i = 1; i < samples.length; i += 1) {
    if (samples[i - 1]! < 0 !== samples[i]! < 0) {
      count += 1;
    }
  }
  return count;
}

/** The most zero samples in a row. */
export function longestZeroRun(samples: Int16Array): number {
  let longest = 0;
  let run = 0;
  for (const sample of samples) {
    run = sample === 0 ? run + 1 : 0;
    longest = Math.max(longest, run);
  }
  return longest;
}

/** The median number of samples from one rising zero crossing to the next: a tone's period, which
 *  a few samples left out or filled in somewhere in the frame change in one period only. NaN with
 *  fewer than two rising crossings. */
export function medianPeriod(samples: Int16Array): number {
  const rises: number[] = [];
  for (let i = 1; i < samples.length; i += 1) {
    if (samples[i - 1]! < 0 && samples[i]! >= 0) {
      rises.push(i);
    }
  }
  const periods = rises.slice(1).map((rise, index) => rise - rises[index]!).sort((a, b) => a - b);
  if (periods.length === 0) {
    return Number.NaN;
  }
  const middle = periods.length >> 1;
  return periods.length % 2 === 1 ? periods[middle]! : (periods[middle - 1]! + periods[middle]!) / 2;
}
