// web_output_frames: the device output producer of the character stage in Chromium (harness page,
// panel presentation, the native double's frame clock and stand-in character) run at 25 fps for
// 10 s into a sink that only counts. Prints what was delivered, the drops by reason and the read
// and encode timings; nothing is asserted (./dev bench web_output_frames).
import { test } from "vitest";
import { useChromium } from "../test-support/browser";
import { openPanelStage } from "../test-support/panel-stage";
import { DROP_NAMES, TIMING_NAMES, type TimingName } from "../stage/output/timing-profile";

const chromium = useChromium();
const RUN_MS = 10_000;
const FPS = 25;

test("web_output_frames", async () => {
  const page = await openPanelStage(chromium, 60_000);
  const { snapshot, performance } = await page.evaluate(
    async ([fps, runMs]) => {
      const port = window.harness.avatarStage.outputPort()!;
      port.start(fps, () => true);
      await new Promise((done) => setTimeout(done, runMs));
      port.stop();
      return { snapshot: port.snapshot(), performance: port.diagnostic().performance };
    },
    [FPS, RUN_MS] as const,
  );

  const timing = (name: TimingName) => {
    const { count, sumUs, maxUs } = performance.timings[TIMING_NAMES.indexOf(name)]!;
    const mean = count === 0 ? 0 : sumUs / count / 1000;
    return `${name} ${count} × mean ${mean.toFixed(1)} ms, max ${(maxUs / 1000).toFixed(1)} ms`;
  };
  const drops = DROP_NAMES.map((name, i) => `${name} ${performance.drops[i]}`).join(", ");
  console.log(
    [
      `web_output_frames: ${FPS} fps for ${RUN_MS / 1000} s on the stand-in`,
      `  delivered ${snapshot.delivered} of ${snapshot.captured} captured; busy ${snapshot.busyDrops}, stale ${snapshot.staleDrops}, oversized ${snapshot.oversizedDrops}; last ${snapshot.lastBytes} bytes at quality ${snapshot.quality}`,
      `  drops: ${drops}`,
      `  ${timing("gpuRead")}`,
      `  ${timing("jpegBlob")}`,
    ].join("\n"),
  );
}, 120_000);
