// Global set-up of the browser tests: the folders they serve are built first when stale, and the
// generated character models they load are written.
import { buildStale } from "./builds";
import { generateVrmFiles } from "./generated-vrm";

export default function setup(): void {
  buildStale();
  generateVrmFiles();
}
