// The output mode switch over real backend clients, the double's avatar backend, the page service
// record and a backend slot, with fake timers: the order of its steps, its ready wait, its two
// failure texts, one switch at a time, and disposal.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  AvatarBackendModel,
  inProcessInvoke,
  reject,
  statusSnapshot,
  useNativeDouble,
  value,
} from "../../test-support/native-double";
import { plainRejectionCode } from "../../test-support/rejection";
import { createPageServices } from "../page-services";
import { NativeBackendSlot } from "../voice-events/native-backend";
import { AvatarBackendClient } from "./backend-client";
import { OutputModeSwitch, type OutputModeState } from "./output-mode-switch";

const ENTER_FAILED = "切换未完成。请停止设备输出并返回，确认资源释放后再重试。";
const LEAVE_FAILED = "旧会话或渲染资源尚未确认关闭，请重试返回；若持续失败，请重启应用。";

afterEach(() => {
  vi.useRealTimers();
});

/** A switch over the double, bound to a conversation and a desktop renderer that record their
 *  closes in `steps`; fake timers from here on. */
function setUp() {
  vi.useFakeTimers();
  const double = useNativeDouble();
  const epoch = 7;
  const model = new AvatarBackendModel(double, (e) => e === epoch);
  double.on("avatar_background_restore", value(null));
  const invoke = inProcessInvoke(double);
  const services = createPageServices(invoke);
  const slot = new NativeBackendSlot<AvatarBackendClient>();
  const steps: string[] = [];
  const output = new OutputModeSwitch({
    createBackend: () => {
      steps.push("create backend");
      return new AvatarBackendClient(invoke, () => epoch);
    },
    install: (backend) => slot.install(backend),
    selectNativePlayback: (flag) => services.setNativeAvatarBackend(flag),
    restoreWindow: () => invoke("avatar_background_restore", {}),
    newKey: () => ({ requestId: crypto.randomUUID(), authEpoch: epoch }),
  });
  const states: OutputModeState[] = [];
  output.subscribe((state) => states.push(state));
  const unbindConversation = output.bindConversation(() => void steps.push("close conversation"));
  const unbindDesktop = output.bindDesktop(() => void steps.push("close desktop"));
  const brief = () => states.map(({ mode, phase }) => `${mode}/${phase}`);
  return { double, model, services, slot, output, steps, states, brief, unbindConversation, unbindDesktop };
}

const closes = (double: ReturnType<typeof useNativeDouble>) => double.callsOf("avatar_backend_close").length;
const restores = (double: ReturnType<typeof useNativeDouble>) =>
  double.callsOf("avatar_background_restore").length;

describe("entering and leaving device output", () => {
  it("retires the conversation and the renderer, opens a ready backend and installs it; leaving undoes it", async () => {
    const run = setUp();
    const backend = await run.output.enter();
    expect(run.steps).toEqual(["close conversation", "close desktop", "create backend"]);
    expect(run.brief()).toEqual(["desktop/switching", "none/switching", "tessary/ready"]);
    expect(run.output.snapshot()).toEqual({ mode: "tessary", phase: "ready", error: null });
    expect(Object.isFrozen(run.output.snapshot())).toBe(true);
    expect(run.slot.snapshot()).toBe(backend);
    expect(run.services.nativeBackend).toBe(true);
    expect(run.model.opened).toHaveLength(1);
    // Entering again answers the backend that is installed.
    expect(await run.output.enter()).toBe(backend);
    expect(run.model.opened).toHaveLength(1);

    run.steps.length = 0;
    await run.output.leave();
    expect(run.steps).toEqual(["close conversation", "close desktop"]);
    expect(closes(run.double)).toBe(1);
    expect(run.model.opened[0]!.closed).toBe(true);
    expect(run.slot.snapshot()).toBeNull();
    expect(run.services.nativeBackend).toBe(false);
    expect(restores(run.double)).toBe(1);
    expect(run.output.desktopGeneration).toBe(1);
    expect(run.brief().slice(3)).toEqual(["tessary/switching", "desktop/ready"]);
    // Nothing to do once back.
    await run.output.leave();
    expect(restores(run.double)).toBe(1);
  });

  it("takes one switch at a time: a second enter or a leave while one runs is busy", async () => {
    const run = setUp();
    run.model.snapshot = statusSnapshot("preparing");
    const first = run.output.enter();
    expect(await plainRejectionCode(run.output.enter())).toBe("avatar_output_busy");
    expect(await plainRejectionCode(run.output.leave())).toBe("avatar_output_busy");
    await vi.advanceTimersByTimeAsync(300);
    run.model.snapshot = statusSnapshot("ready");
    await vi.advanceTimersByTimeAsync(100);
    await first;
    expect(run.model.opened).toHaveLength(1);
  });

  it("needs a bound desktop renderer and the desktop, ready", async () => {
    const run = setUp();
    run.unbindDesktop();
    expect(await plainRejectionCode(run.output.enter())).toBe("avatar_output_not_ready");
    expect(run.states).toEqual([]);
    expect(run.double.calls).toEqual([]);
  });

  it("unbinds only the closer it was given", async () => {
    const run = setUp();
    const unbindOther = run.output.bindConversation(() => void run.steps.push("close other conversation"));
    run.unbindConversation();
    await run.output.enter();
    expect(run.steps).toEqual(["close other conversation", "close desktop", "create backend"]);
    unbindOther();
  });
});

describe("a failed switch", () => {
  it("a backend that stays preparing fails enter after 65000 ms; the next leave closes it and returns to the desktop", async () => {
    const run = setUp();
    run.model.snapshot = statusSnapshot("preparing");
    const entering = plainRejectionCode(run.output.enter());
    await vi.advanceTimersByTimeAsync(64_999);
    expect(run.output.snapshot().phase).toBe("switching");
    await vi.advanceTimersByTimeAsync(1);
    expect(await entering).toBe("avatar_output_not_ready");
    expect(run.output.snapshot()).toEqual({ mode: "none", phase: "failed", error: ENTER_FAILED });
    // Read every 100 ms, from 0 to 65000 ms.
    expect(run.double.callsOf("avatar_backend_status")).toHaveLength(651);
    expect(run.slot.snapshot()).toBeNull();
    expect(closes(run.double)).toBe(0);

    run.services.setNativeAvatarBackend(true);
    await run.output.leave();
    expect(closes(run.double)).toBe(1);
    expect(run.model.opened[0]!.closed).toBe(true);
    expect(run.services.nativeBackend).toBe(false);
    expect(restores(run.double)).toBe(1);
    expect(run.output.snapshot()).toEqual({ mode: "desktop", phase: "ready", error: null });
  });

  it("a backend that fails fails enter with its error", async () => {
    const run = setUp();
    run.model.snapshot = statusSnapshot("failed", { error: "avatar_backend_render_failed" });
    expect(await plainRejectionCode(run.output.enter())).toBe("avatar_backend_render_failed");
    expect(run.output.snapshot()).toEqual({ mode: "none", phase: "failed", error: ENTER_FAILED });
  });

  it("a backend that cannot open fails enter with the backend's code", async () => {
    const run = setUp();
    run.double.on("avatar_backend_open", reject("avatar_backend_unavailable"));
    expect(await plainRejectionCode(run.output.enter())).toBe("avatar_backend_unavailable");
    expect(run.output.snapshot().error).toBe(ENTER_FAILED);
    // The client was held from its creation: leaving closes it (with nothing open, nothing is sent).
    await run.output.leave();
    expect(closes(run.double)).toBe(0);
    expect(run.output.snapshot()).toEqual({ mode: "desktop", phase: "ready", error: null });
  });

  it("a failed leave still restores the window, shows its text, keeps the backend and can be tried again", async () => {
    const run = setUp();
    await run.output.enter();
    run.double.on("avatar_backend_close", reject("avatar_backend_cleanup_pending"));
    expect(await plainRejectionCode(run.output.leave())).toBe("avatar_backend_cleanup_pending");
    expect(run.output.snapshot()).toEqual({ mode: "none", phase: "failed", error: LEAVE_FAILED });
    expect(restores(run.double)).toBe(1);
    expect(run.slot.snapshot()).not.toBeNull();

    run.double.on("avatar_backend_close", value(null));
    await run.output.leave();
    expect(closes(run.double)).toBe(2);
    expect(run.slot.snapshot()).toBeNull();
    expect(restores(run.double)).toBe(2);
    expect(run.output.snapshot()).toEqual({ mode: "desktop", phase: "ready", error: null });
  });

  it("a renderer that does not close fails enter before any backend is made", async () => {
    const run = setUp();
    run.output.bindDesktop(() => Promise.reject(new Error("renderer busy")));
    await expect(run.output.enter()).rejects.toThrow("renderer busy");
    expect(run.steps).toEqual(["close conversation"]);
    expect(run.output.snapshot()).toEqual({ mode: "none", phase: "failed", error: ENTER_FAILED });
  });
});

describe("dispose", () => {
  it("during the ready wait fails enter as stale, tells no listener, leaves and does not restore the window", async () => {
    const run = setUp();
    run.model.snapshot = statusSnapshot("preparing");
    const entering = plainRejectionCode(run.output.enter());
    await vi.advanceTimersByTimeAsync(250);
    const told = run.states.length;
    const disposing = run.output.dispose();
    await vi.advanceTimersByTimeAsync(100);
    expect(await entering).toBe("avatar_output_stale");
    await disposing;
    expect(closes(run.double)).toBe(1);
    expect(restores(run.double)).toBe(0);
    expect(run.states).toHaveLength(told);
    expect(run.output.snapshot()).toEqual({ mode: "desktop", phase: "ready", error: null });
    expect(await plainRejectionCode(run.output.enter())).toBe("avatar_output_not_ready");
  });
});
