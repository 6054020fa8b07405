// The conversation dock as a new user meets it on the product page, at the window sizes the client
// opens in: the question field takes the row's free width, the mode, send and microphone buttons
// look and answer like buttons (disabled ones visibly so), and the dock is opaque, with every text
// in it legible whatever the character behind it shows.
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import { directErrorText } from "../conversation/controller/codes";
import { useChromium } from "../test-support/browser";
import { PRODUCT_DIST } from "../test-support/builds";
import { contrastRatio } from "../test-support/contrast";
import { conversationDouble, pushAnswer } from "../test-support/conversation-page";
import { deferred } from "../test-support/deferred";
import { ALICE, TessaryDevice } from "../test-support/native-double";
import { AvatarStageModel } from "../test-support/native-double/avatar-stage";

const chromium = useChromium();

const WAIT = { timeout: 30_000 };

// The least contrast a text must keep against what lies behind it.
const TEXT_CONTRAST = 4.5;
// A button's background or border against the dock: enough for the eye to find its edge at once,
// which a transparent, borderless button (contrast 1) never has. A disabled one, faded on
// purpose, still shows its outline, only faintly.
const BOUNDARY_CONTRAST = 1.5;
const FADED_BOUNDARY_CONTRAST = 1.15;

const dock = (page: Page) => page.locator("aside#conversation-panel");
const row = (page: Page) => page.locator("form.composer-row");
const send = (page: Page) => page.locator("button.composer-send");
const mode = (page: Page) => page.locator("button.composer-mode");
const microphone = (page: Page) => page.locator("button.composer-microphone");
const field = (page: Page) => page.locator("#direct-question-entry");

/** The product page inside the shell at `width` x `height`, signed in as Alice through the gate. */
async function openSignedIn(width: number, height: number) {
  const doubles = conversationDouble();
  new AvatarStageModel(doubles.double);
  new TessaryDevice(doubles.double);
  const { page } = await chromium.open({ double: doubles.double, folder: PRODUCT_DIST });
  await page.setViewportSize({ width, height });
  await page.locator(".auth-gate").waitFor();
  await page.getByLabel("用户名或邮箱", { exact: true }).fill(ALICE.username);
  await page.getByLabel("密码", { exact: true }).fill(ALICE.password);
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await page.locator("main.mission-shell").waitFor(WAIT);
  // An answer that arrives before the character is on the stage stops the conversation; on a
  // loaded machine the stage may take a while, so the dock's tests begin once it is there.
  await page.locator('main.mission-shell [role="status"][data-state="ready"]').waitFor({ state: "attached", ...WAIT });
  await installColours(page);
  return { page, ...doubles };
}

/** Waits until the dock's conversation connected: its status line is gone. */
const connected = (page: Page) => expect.poll(() => page.locator(".composer-status").count(), WAIT).toBe(0);

async function boxOf(locator: Locator) {
  const box = await locator.boundingBox();
  expect(box).not.toBeNull();
  return box!;
}

const rightOf = (box: { x: number; width: number }) => box.x + box.width;

/** The row's gap between its controls, in pixels. */
const gapOf = (page: Page) => row(page).evaluate((form) => parseFloat(getComputedStyle(form).columnGap) || 0);

/** How a button shows itself against the dock. */
async function lookOf(button: Locator) {
  const look = await button.evaluate((element) => {
    const style = getComputedStyle(element);
    const dockColour = getComputedStyle(element.closest("#conversation-panel")!).backgroundColor;
    const opacity = Number(style.opacity);
    const paint = window.dockColours!.paint;
    return {
      dock: paint([[dockColour, 1]]),
      background: paint([[dockColour, 1], [style.backgroundColor, opacity]]),
      border: paint([[dockColour, 1], [style.borderTopColor, opacity]]),
      borderWidth: parseFloat(style.borderTopWidth) || 0,
      rawBackground: style.backgroundColor,
      cursor: style.cursor,
      opacity,
      disabled: (element as HTMLButtonElement).disabled,
    };
  });
  const boundary = Math.max(
    contrast(look.background, look.dock),
    look.borderWidth >= 1 ? contrast(look.border, look.dock) : 1,
  );
  return { ...look, boundary };
}

/** A button that is enabled: it stands out from the dock, and pointing at it changes its
 *  background. */
async function expectEnabledButton(page: Page, button: Locator, name: string) {
  const look = await lookOf(button);
  expect({ name, disabled: look.disabled, cursor: look.cursor, opacity: look.opacity }).toEqual({
    name,
    disabled: false,
    cursor: expect.not.stringMatching(/not-allowed/),
    opacity: 1,
  });
  expect(look.boundary, `${name}: its edge against the dock`).toBeGreaterThanOrEqual(BOUNDARY_CONTRAST);
  await button.hover();
  await expect
    .poll(async () => (await lookOf(button)).rawBackground, { message: `${name}: pointed at`, timeout: 5_000 })
    .not.toBe(look.rawBackground);
  await page.mouse.move(0, 0);
}

/** A button that is disabled shows it: the not-allowed pointer and a faded face, still drawn as
 *  a button. */
async function expectDisabledButton(button: Locator, name: string) {
  const look = await lookOf(button);
  expect({ name, disabled: look.disabled, cursor: look.cursor }).toEqual({ name, disabled: true, cursor: "not-allowed" });
  expect(look.opacity, `${name}: faded`).toBeLessThanOrEqual(0.6);
  expect(look.boundary, `${name}: its edge against the dock`).toBeGreaterThanOrEqual(FADED_BOUNDARY_CONTRAST);
}

/** The dock's background is opaque, and each text in it keeps its contrast against what lies
 *  behind it. */
async function expectLegibleDock(page: Page) {
  const { alpha, texts } = await dockTexts(page);
  expect(alpha, "the dock's background alpha").toBe(255);
  expect(texts.length).toBeGreaterThan(0);
  const weak = texts
    .map(({ text, foreground, background }) => ({ text, ratio: Number(contrast(foreground, background).toFixed(2)) }))
    .filter(({ ratio }) => ratio < TEXT_CONTRAST);
  expect(weak).toEqual([]);
}

describe.each([
  [1024, 768],
  [1280, 800],
])("the conversation dock at %i x %i", (width, height) => {
  it("gives the question field the row's free width, with send at the row's right edge", async () => {
    const { page } = await openSignedIn(width, height);
    await connected(page);

    const [rowBox, modeBox, fieldBox, sendBox, gap] = await Promise.all([
      boxOf(row(page)),
      boxOf(mode(page)),
      boxOf(field(page)),
      boxOf(send(page)),
      gapOf(page),
    ]);
    expect(Math.abs(rightOf(sendBox) - rightOf(rowBox))).toBeLessThanOrEqual(1);
    expect(fieldBox.width).toBeGreaterThanOrEqual(rowBox.width - modeBox.width - sendBox.width - 2 * gap - 2);
    expect(modeBox.x).toBeLessThan(fieldBox.x);
    expect(rightOf(fieldBox)).toBeLessThanOrEqual(sendBox.x);
  });

  it("shows the text mode's buttons as buttons and keeps every text in the dock legible", async () => {
    const { page } = await openSignedIn(width, height);
    await connected(page);

    // A blank question cannot be sent.
    await expectDisabledButton(send(page), "发送, blank");
    await expectLegibleDock(page);
    await expectEnabledButton(page, mode(page), "切换到语音");

    await field(page).fill("今天天气怎么样？");
    await expectEnabledButton(page, send(page), "发送");
    await expectLegibleDock(page);
  });

  it("shows the audio mode's buttons as buttons while they wait and once ready, and keeps the spoken turn's texts legible", async () => {
    const { page, direct, voice } = await openSignedIn(width, height);
    await connected(page);

    // The audio conversation's session is held: while it prepares, neither button can be used.
    const create = deferred();
    direct.next({ held: create.promise });
    await mode(page).click();
    await microphone(page).waitFor(WAIT);
    await expect.poll(() => direct.sessions.length, WAIT).toBe(2);
    await expectDisabledButton(microphone(page), "正在连接…");
    await expectDisabledButton(mode(page), "文字, preparing");
    await expectLegibleDock(page);

    create.resolve();
    await connected(page);
    expect(await microphone(page).innerText()).toBe("开始语音提问");
    expect(await mode(page).innerText()).toBe("文字");
    const [rowBox, microphoneBox] = await Promise.all([boxOf(row(page)), boxOf(microphone(page))]);
    expect(Math.abs(rightOf(microphoneBox) - rightOf(rowBox))).toBeLessThanOrEqual(1);
    await expectEnabledButton(page, microphone(page), "开始语音提问");
    await expectEnabledButton(page, mode(page), "文字");

    // A spoken turn's answer: the transcript shows the question, muted, above the reply.
    await expect.poll(() => voice.opened.length, WAIT).toBe(2);
    const events = await voice.session(1);
    events.push({
      frame: {
        type: "conversation.item.input_audio_transcription.completed",
        item_id: "item_u1",
        content_index: 0,
        transcript: "你好",
      },
    });
    pushAnswer(events, direct.session(1).sessionId, "你好呀。");
    const transcript = page.locator(".conversation-transcript");
    await expect.poll(() => transcript.textContent(), WAIT).toBe("查看回复你好你好呀。");
    await transcript.locator("summary").click();
    await expectLegibleDock(page);

    // A failed conversation: its alert, its status line and the button that starts afresh.
    events.push({ frame: { type: "error", error: { code: "gateway_daily_quota", message: "budget" } } });
    await expect
      .poll(() => dock(page).getByRole("alert").textContent(), WAIT)
      .toBe(directErrorText("direct_daily_quota"));
    await expectDisabledButton(microphone(page), "开始语音提问, failed");
    await expectEnabledButton(page, dock(page).getByRole("button", { name: "重新开始", exact: true }), "重新开始");
    await expectLegibleDock(page);
  });
});

// ---- colours as the page paints them ----
// Computed colours come in whatever form the stylesheet wrote them (oklab(), color-mix() results,
// rgb()); a 1x1 canvas in the page paints them, in order, as the page composites its layers, and
// hands back plain 8-bit sRGB.

type Rgba = readonly [number, number, number, number];

interface DockColours {
  /** The pixel left by painting each [colour, alpha] in turn over nothing. */
  paint(layers: ReadonlyArray<readonly [string, number]>): Rgba;
}

declare global {
  interface Window {
    dockColours?: DockColours;
  }
}

function installColours(page: Page): Promise<void> {
  return page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 1;
    canvas.height = 1;
    const context = canvas.getContext("2d", { willReadFrequently: true })!;
    // A colour the canvas cannot read leaves its fill style as it was: this one shows that.
    const sentinel = "#010203";
    window.dockColours = {
      paint(layers) {
        context.clearRect(0, 0, 1, 1);
        for (const [colour, alpha] of layers) {
          context.fillStyle = sentinel;
          context.fillStyle = colour;
          if (context.fillStyle === sentinel) {
            throw new Error(`the canvas cannot paint the colour ${colour}`);
          }
          context.globalAlpha = alpha;
          context.fillRect(0, 0, 1, 1);
        }
        context.globalAlpha = 1;
        const [r, g, b, a] = context.getImageData(0, 0, 1, 1).data;
        return [r!, g!, b!, a!];
      },
    };
  });
}

/** The dock's own background alpha, and each visible text in the dock with its colour and what
 *  lies behind it (the dock and every background between it and the text), both painted opaque.
 *  Texts of disabled controls are left out: an inactive control owes no contrast, and fading it
 *  is how it says it is inactive. */
function dockTexts(page: Page) {
  return dock(page).evaluate((root) => {
    const { paint } = window.dockColours!;
    /** The layers from the dock down to `element`, each background with the opacity it is seen at. */
    const layersTo = (element: Element) => {
      const chain: Element[] = [];
      for (let at: Element | null = element; at !== null && root.contains(at); at = at.parentElement) {
        chain.unshift(at);
      }
      let opacity = 1;
      return chain.map((at) => {
        const style = getComputedStyle(at);
        opacity *= Number(style.opacity);
        return [style.backgroundColor, opacity] as const;
      });
    };
    const seen = (layers: ReadonlyArray<readonly [string, number]>, colour: string, text: string) => {
      const opacity = layers[layers.length - 1]![1];
      return { text, foreground: paint([...layers, [colour, opacity]]), background: paint(layers) };
    };
    const texts: Array<ReturnType<typeof seen>> = [];
    for (const element of [root, ...root.querySelectorAll("*")]) {
      if (!element.checkVisibility() || element.closest(":disabled") !== null) {
        continue;
      }
      const layers = layersTo(element);
      if (element instanceof HTMLInputElement) {
        texts.push(seen(layers, getComputedStyle(element, "::placeholder").color, element.placeholder));
        if (element.value !== "") {
          texts.push(seen(layers, getComputedStyle(element).color, element.value));
        }
        continue;
      }
      const own = [...element.childNodes]
        .filter((node) => node.nodeType === Node.TEXT_NODE)
        .map((node) => node.textContent!.trim())
        .join("");
      if (own !== "") {
        texts.push(seen(layers, getComputedStyle(element).color, own));
      }
    }
    return { alpha: paint([[getComputedStyle(root).backgroundColor, 1]])[3], texts };
  });
}

/** The contrast ratio of two opaque colours painted by the page. */
function contrast([r, g, b]: Rgba, [r2, g2, b2]: Rgba): number {
  return contrastRatio({ r, g, b, a: 1 }, { r: r2, g: g2, b: b2, a: 1 });
}
