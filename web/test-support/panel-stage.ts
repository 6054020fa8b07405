// The character stage in the panel presentation on the harness page over the native double (its
// speech-animation port with the scripted poses), for the device output's and the panel sources'
// browser tests and benchmark.
import type { Page } from "playwright-core";
import type { ChromiumSuite } from "./browser";
import { AnimationPort, useNativeDouble, type NativeDouble } from "./native-double";
import { AvatarStageModel } from "./native-double/avatar-stage";

/** Opens the stage, remounts it in the panel presentation (with the mount's other `props`) and
 *  waits until it has handed out its output port (its model loaded and presented once). `setUp`
 *  scripts more of the double first. */
export async function openPanelStage(
  chromium: ChromiumSuite,
  timeout = 30_000,
  setUp?: (double: NativeDouble, port: AnimationPort) => void,
  props: Readonly<Record<string, unknown>> = {},
): Promise<Page> {
  const double = useNativeDouble();
  new AvatarStageModel(double);
  // The panel presentation runs the local ONNX fixture by itself after the load.
  const port = new AnimationPort(double, { poses: "scripted" });
  setUp?.(double, port);
  const { page } = await chromium.open({ double, path: "/#avatar-stage" });
  await page.evaluate((props) => {
    window.harness.setProps({ ...props, presentation: "panel" });
    window.harness.remount();
  }, props);
  await page.waitForFunction(() => window.harness.avatarStage.outputPort() !== null, undefined, { timeout });
  return page;
}

/** Makes the page's clock run `slowdown` times slower than real time (it never goes back),
 *  for tests of the output producer's delivery on a loaded machine: the producer drops a picture
 *  whose read and encode took longer than its staleness limit, and a starved processor can take
 *  that long for every picture. The limit itself is tested in the producer's unit tests. Answers
 *  a function that gives the page its real clock back. */
export async function slowPageClock(page: Page, slowdown: number): Promise<() => Promise<void>> {
  await page.evaluate((factor) => {
    const real = performance.now.bind(performance);
    const from = real();
    (window as unknown as { realPerformanceNow?: () => number }).realPerformanceNow = real;
    performance.now = () => from + (real() - from) / factor;
  }, slowdown);
  return () =>
    page.evaluate(() => {
      const holder = window as unknown as { realPerformanceNow?: () => number };
      if (holder.realPerformanceNow !== undefined) {
        performance.now = holder.realPerformanceNow;
        delete holder.realPerformanceNow;
      }
    });
}
