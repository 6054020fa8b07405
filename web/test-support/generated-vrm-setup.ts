// Global set-up of the unit tests: the generated character models, written once per run.
import { generateVrmFiles } from "./generated-vrm";

export default function setup(): void {
  generateVrmFiles();
}
