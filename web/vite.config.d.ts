// Types of what vite.config.js exports, for the tests that use its page constants.
import type { UserConfig } from "vite";

export function pageDefines(env?: Readonly<Record<string, string | undefined>>): Record<string, string>;
declare const config: UserConfig;
export default config;
