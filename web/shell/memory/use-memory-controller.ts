// A memory controller owned by one component: made once, retained while the component is mounted
// (a re-mount within one task keeps it), and its published state kept as the component's state.
import { useEffect, useState } from "react";

interface Published<State> {
  snapshot(): State;
  subscribe(listener: (state: State) => void): () => void;
  retain(): () => void;
}

export function useMemoryController<Controller extends Published<unknown>>(
  make: () => Controller,
): readonly [Controller, ReturnType<Controller["snapshot"]>] {
  type State = ReturnType<Controller["snapshot"]>;
  const [controller] = useState(make);
  const [state, setState] = useState(() => controller.snapshot() as State);
  useEffect(() => {
    const release = controller.retain();
    const unsubscribe = controller.subscribe((next) => setState(next as State));
    setState(controller.snapshot() as State);
    return () => {
      unsubscribe();
      release();
    };
  }, [controller]);
  return [controller, state];
}

/** Runs a controller operation from an event handler: a controller that went stale (a new
 *  sign-in, or the component gone) rejects, and the panel has nothing more to show for it. */
export const fireAndForget = (operation: Promise<unknown>): void => {
  operation.catch(() => undefined);
};
