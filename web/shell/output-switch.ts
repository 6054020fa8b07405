// The main shell's output mode switch, over the page's own pieces: the avatar backend client of the
// current sign-in, the page's backend slot, the service record's playback flag and the window's
// restore command.
import { AvatarBackendClient } from "../clients/avatar/backend-client";
import { OutputModeSwitch } from "../clients/avatar/output-mode-switch";
import type { Invoke } from "../clients/bridge";
import type { PageServices } from "../clients/page-services";
import { NATIVE_BACKEND_SLOT } from "../clients/voice-events/native-backend";

/** What the shell uses of a switch: its state, the desktop generation, the two bindings and the
 *  disposal. The shell itself never enters or leaves device output. */
export type ShellOutputSwitch = Pick<
  OutputModeSwitch,
  "snapshot" | "subscribe" | "desktopGeneration" | "bindConversation" | "bindDesktop" | "dispose"
>;

export function createShellOutputSwitch(invoke: Invoke, services: PageServices): OutputModeSwitch<AvatarBackendClient> {
  return new OutputModeSwitch({
    createBackend: () => new AvatarBackendClient(invoke, services.authEpoch),
    install: (backend) => NATIVE_BACKEND_SLOT.install(backend),
    selectNativePlayback: (flag) => services.setNativeAvatarBackend(flag),
    restoreWindow: () => invoke("avatar_background_restore", {}),
    newKey: () => ({ requestId: crypto.randomUUID(), authEpoch: services.authEpoch() }),
  });
}
