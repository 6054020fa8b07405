// The harness page's one page service record over the bridge, built when first asked for, and the
// states its sign-in client published since.
import type { AuthState } from "../../clients/auth/auth-client";
import { invoke } from "../../clients/bridge";
import { createPageServices, type PageServices } from "../../clients/page-services";

let services: PageServices | undefined;
export const authStates: AuthState[] = [];

export function harnessServices(): PageServices {
  if (services === undefined) {
    services = createPageServices(invoke);
    services.provider.subscribe((state) => authStates.push(state));
  }
  return services;
}
