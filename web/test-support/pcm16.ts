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
