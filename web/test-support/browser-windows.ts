// The shell's windows for browser tests that need more than one: each page of a browser context
// stands for the window of its label, receives the double's event deliveries as the shell's page
// script would, and loses its listeners when it loads a new document or closes; `dev_window_open`
// opens the developer window's page, or brings it back.
import type { Page } from "playwright-core";
import type { OpenedPage } from "./browser";
import { value, type NativeDouble, type WindowEvents } from "./native-double";

/** Hands the double's deliveries for `label` to `page`, in emit order. */
export function attachPage(events: WindowEvents, label: string, page: Page): void {
  let delivering = Promise.resolve();
  events.attach(label, (handler, record) => {
    delivering = delivering
      .then(() =>
        page.evaluate(
          ([handler, record]) =>
            (window.__veltaroIpc as unknown as { deliver(id: number, event: unknown): void } | undefined)?.deliver(
              handler,
              record,
            ),
          [handler, record] as const,
        ),
      )
      // A page that has gone gets nothing.
      .catch(() => undefined);
  });
  page.on("request", (request) => {
    if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
      events.forget(label);
    }
  });
  page.on("close", () => events.forget(label));
}

export const DEVELOPER_PATH = "/index.html#developer";

/** The double's `dev_window_open`: the first call opens the developer window's page in the main
 *  page's context, later ones bring it back (or open it again once closed). */
export class DeveloperWindow {
  private opened: OpenedPage | undefined;
  private page: Promise<Page> | undefined;

  constructor(double: NativeDouble) {
    double.on("dev_window_open", async () => {
      const current = this.page === undefined ? undefined : await this.page;
      if (current === undefined || current.isClosed()) {
        if (this.opened === undefined) {
          throw new Error("the developer window opens only once the main page is open");
        }
        this.page = this.opened.openWindow("developer", DEVELOPER_PATH);
        await this.page;
      } else {
        await current.bringToFront();
      }
      return value(null);
    });
  }

  /** The main page whose context the developer window opens in. */
  bind(opened: OpenedPage): void {
    this.opened = opened;
  }

  /** The developer window's page, once it was opened. */
  async whenOpen(deadlineMs = 30_000): Promise<Page> {
    const limit = Date.now() + deadlineMs;
    while (this.page === undefined) {
      if (Date.now() > limit) {
        throw new Error("the developer window was not opened");
      }
      await new Promise((done) => setTimeout(done, 50));
    }
    return this.page;
  }
}
