// The small panel of device output that says what the device's microphone is doing and lets the
// user end its capture: the backend installed in the page's slot is asked to set the microphone
// inactive.
import { useEffect, useRef, useState } from "react";
import { codeError } from "../errors";
import { NATIVE_BACKEND_SLOT, type NativeBackendSlot } from "../voice-events/native-backend";
import { AvatarBackendClient } from "./backend-client";

export const DEVICE_MIC_TEXTS = {
  starting: "正在等待 Tessary 麦克风就绪…",
  active: "正在使用 Tessary 麦克风",
  connected: "请按 Tessary 顶部 AI 键开始说话，再按一次结束；角色回答时可再次按键打断。",
  connecting: "正在连接角色对话…",
  end: "结束设备收音",
  ending: "正在结束收音…",
  failed: "无法结束设备收音，请检查设备连接。",
} as const;

/** Asks the backend in `slot` to stop the device's microphone. Without a backend that has a
 *  device: "direct_device_mic_unavailable". */
export async function endDeviceMicrophone(slot: NativeBackendSlot): Promise<void> {
  const backend = slot.snapshot();
  if (!(backend instanceof AvatarBackendClient) || !backend.hasDevice()) {
    throw codeError("direct_device_mic_unavailable");
  }
  await backend.microphone(false);
}

export interface DeviceMicPanelProps {
  /** The device's microphone captures. */
  readonly active: boolean;
  /** It is getting ready to capture. */
  readonly starting: boolean;
  /** Its capture is being stopped. */
  readonly stopping: boolean;
  /** The conversation with the character is connected. */
  readonly connected: boolean;
  /** Where the backend is installed; the page's one slot unless a test brings its own. */
  readonly slot?: NativeBackendSlot;
}

function statusLine({ active, starting, connected }: DeviceMicPanelProps): string {
  if (starting) {
    return DEVICE_MIC_TEXTS.starting;
  }
  if (active) {
    return DEVICE_MIC_TEXTS.active;
  }
  return connected ? DEVICE_MIC_TEXTS.connected : DEVICE_MIC_TEXTS.connecting;
}

export function DeviceMicPanel(props: DeviceMicPanelProps) {
  const { active, starting, stopping, slot = NATIVE_BACKEND_SLOT } = props;
  const [ending, setEnding] = useState(false);
  const [failed, setFailed] = useState(false);
  // A second press may come before the panel re-renders; an answer after unmount is dropped.
  const endingNow = useRef(false);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const enabled = (active || starting) && !stopping && !ending;

  const end = async () => {
    if (!enabled || endingNow.current) {
      return;
    }
    endingNow.current = true;
    setEnding(true);
    setFailed(false);
    let ok = true;
    try {
      await endDeviceMicrophone(slot);
    } catch {
      ok = false;
    }
    endingNow.current = false;
    if (mounted.current) {
      setEnding(false);
      setFailed(!ok);
    }
  };

  return (
    <div data-device-mic-panel="" className="flex flex-col gap-2 text-sm text-[#201f25]">
      <p role="status">{statusLine(props)}</p>
      <button
        type="button"
        disabled={!enabled}
        onClick={() => void end()}
        className={
          "self-start rounded-full border border-[#201f25]/25 px-4 py-1.5 " +
          "enabled:hover:bg-[#201f25]/5 disabled:cursor-not-allowed disabled:opacity-50"
        }
      >
        {stopping || ending ? DEVICE_MIC_TEXTS.ending : DEVICE_MIC_TEXTS.end}
      </button>
      {failed ? <p role="alert">{DEVICE_MIC_TEXTS.failed}</p> : null}
    </div>
  );
}
