// Global set-up of the browser tests: the folders they serve are built first when stale.
import { buildStale } from "./builds";

export default function setup(): void {
  buildStale();
}
