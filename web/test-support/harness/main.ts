// Entry of the test-only harness page: exposes the page modules the browser tests drive on
// `window.harness`, and mounts the component the location hash names.
import { invoke, isDesktopShell, registerCallback, unregisterCallback } from "../../clients/bridge";

// Component mounts by location hash ("#name"), added as the components are built.
const mounts: Readonly<Record<string, (root: HTMLElement) => void>> = {};

const name = location.hash.slice(1);
const mount = Object.hasOwn(mounts, name) ? mounts[name] : undefined;
const root = document.getElementById("root");
if (mount !== undefined && root !== null) {
  mount(root);
}

window.harness = {
  bridge: { isDesktopShell, invoke, registerCallback, unregisterCallback },
  mounted: mount !== undefined ? name : null,
};
