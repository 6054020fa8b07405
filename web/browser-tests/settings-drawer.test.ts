// The settings drawer as a new user meets it in the product page, signed in, at the window sizes the
// client opens with: every control can be scrolled to with the wheel and is really there to click
// (not clipped inside a squashed card), keyboard focus leaves no card scrolled inside, and the
// framing select draws readable colours of its own.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { useChromium } from "../test-support/browser";
import { PRODUCT_DIST } from "../test-support/builds";
import { expectReadableSelects } from "../test-support/contrast";
import { conversationDouble } from "../test-support/conversation-page";
import { signInAs } from "../test-support/developer-page";
import { TessaryDevice } from "../test-support/native-double";
import { AvatarStageModel } from "../test-support/native-double/avatar-stage";

const chromium = useChromium();
const WAIT = { timeout: 30_000 };
const WHEEL_STEP = 120;
const CONTROLS = "button, select, input, textarea, [href]";

const drawer = (page: Page) => page.locator("#settings-panel");
const settingsButton = (page: Page) =>
  page.locator("nav.stage-controls").getByRole("button", { name: "设置", exact: true });

/** The product page at `size`, signed in, with the drawer open and its cards filled in. */
async function openDrawer(size: { width: number; height: number }): Promise<Page> {
  const { double } = conversationDouble();
  new AvatarStageModel(double);
  new TessaryDevice(double);
  const { page } = await chromium.open({ double, folder: PRODUCT_DIST });
  await page.setViewportSize(size);
  await signInAs(page);
  await settingsButton(page).click();
  // The update card offers its check once the capabilities are read, and the USB card shows this
  // platform's answer once its first poll is back: only then is the drawer as tall as it gets.
  await drawer(page).getByRole("button", { name: "检查更新", exact: true }).waitFor(WAIT);
  await drawer(page).getByText("当前 USB 入口仅支持 macOS，Windows 尚待接通。", { exact: true }).waitFor(WAIT);
  return page;
}

/** Waits until the drawer's scroll position has stopped moving (a wheel may scroll smoothly). */
async function scrollSettled(page: Page): Promise<number> {
  let last = -1;
  for (;;) {
    const now = await drawer(page).evaluate(
      (aside) =>
        new Promise<number>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(aside.scrollTop)))),
    );
    if (now === last) {
      return now;
    }
    last = now;
  }
}

/** Where `control` lies against the drawer's visible box. */
const placeOf = (control: Locator) =>
  control.evaluate((element) => {
    const aside = element.closest("#settings-panel")!.getBoundingClientRect();
    const box = element.getBoundingClientRect();
    return { above: box.top < aside.top, below: box.bottom > aside.bottom };
  });

/** Turns the wheel over the drawer until `control` lies wholly inside it; fails when a turn no
 *  longer moves the drawer first. */
async function wheelIntoView(page: Page, control: Locator, what: string): Promise<void> {
  const box = (await drawer(page).boundingBox())!;
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  for (;;) {
    const place = await placeOf(control);
    if (!place.above && !place.below) {
      return;
    }
    const before = await scrollSettled(page);
    await page.mouse.wheel(0, place.above ? -WHEEL_STEP : WHEEL_STEP);
    const after = await scrollSettled(page);
    expect(after, `${what}: the wheel moves the drawer towards it`).not.toBe(before);
  }
}

/** Whether the point at `control`'s centre hits the control itself (or something inside it). */
const hitAtCentre = (control: Locator) =>
  control.evaluate((element) => {
    const box = element.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return hit !== null && element.contains(hit);
  });

/** Each card of the drawer: its heading, how far it is scrolled inside, and whether its heading lies
 *  within its box. */
const cardsOf = (page: Page) =>
  drawer(page)
    .locator("[role='region']")
    .evaluateAll((cards) =>
      cards.map((card) => {
        const heading = document.getElementById(card.getAttribute("aria-labelledby") ?? "");
        const outer = card.getBoundingClientRect();
        const inner = heading?.getBoundingClientRect();
        return {
          heading: heading?.textContent ?? null,
          scrollTop: card.scrollTop,
          headingInside: inner !== undefined && inner.top >= outer.top && inner.bottom <= outer.bottom,
        };
      }),
    );

const SIZES = [
  { width: 1024, height: 768 },
  { width: 1280, height: 800 },
];

describe.each(SIZES)("the settings drawer at $width x $height", (size) => {
  it("lets the wheel bring every control into view, where a click at its centre reaches it", async () => {
    const page = await openDrawer(size);
    const controls = await drawer(page).locator(CONTROLS).filter({ visible: true }).all();
    const names: string[] = [];
    for (const control of controls) {
      const what = (await control.getAttribute("aria-label")) ?? (await control.getAttribute("id")) ?? (await control.innerText());
      names.push(what);
      await wheelIntoView(page, control, what);
      expect(await hitAtCentre(control), `${what}: nothing covers or clips it`).toBe(true);
    }
    // The controls a new user could not reach before are among those checked.
    expect(names).toEqual(expect.arrayContaining(["关闭设置", "avatar-framing", "扫描 USB 设备", "检查更新", "打开开发工具"]));
    // And the first is reached again going back up.
    await wheelIntoView(page, controls[0]!, names[0]!);
    expect(await hitAtCentre(controls[0]!)).toBe(true);
  });

  it("leaves no card scrolled inside after the keyboard went through it, also when opened again", async () => {
    const page = await openDrawer(size);
    const inside = () => drawer(page).evaluate((aside) => aside.contains(document.activeElement));
    await drawer(page).getByRole("button", { name: "关闭设置", exact: true }).focus();
    let steps = 0;
    while (await inside()) {
      await page.keyboard.press("Tab");
      steps += 1;
      expect(steps, "the keyboard leaves the drawer at its end").toBeLessThan(50);
    }
    expect(steps).toBeGreaterThanOrEqual(5);

    // Each card is whole, its heading shown, and stays so when the drawer is opened again.
    const whole = expect.objectContaining({ scrollTop: 0, headingInside: true });
    const cards = await cardsOf(page);
    expect(cards.map((card) => card.heading)).toEqual(
      expect.arrayContaining(["人物画面", "Tessary 扩展屏幕", "客户端更新"]),
    );
    expect(cards).toEqual(cards.map(() => whole));

    await drawer(page).getByRole("button", { name: "关闭设置", exact: true }).click();
    expect(await drawer(page).isHidden()).toBe(true);
    await settingsButton(page).click();
    await drawer(page).waitFor({ state: "visible" });
    expect(await cardsOf(page)).toEqual(cards.map(() => whole));
  });

  it("draws the framing select and its options in readable colours of their own", async () => {
    const page = await openDrawer(size);
    expect(await drawer(page).getByLabel("镜头范围", { exact: true }).count()).toBe(1);
    expect(await expectReadableSelects(drawer(page))).toBe(3);
  });
});
