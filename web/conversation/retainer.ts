// Shared ownership of a disposable object among the components that use it: once the last user
// releases it, it is disposed a microtask later unless a user retained it again meanwhile, so
// that a re-mount (which releases and retains within one task) keeps it.

/** Answers the retain function for `dispose`: each call adds a user and answers that user's
 *  release, which counts only once. */
export function retainer(dispose: () => void): () => () => void {
  let users = 0;
  return () => {
    users += 1;
    let released = false;
    return () => {
      if (released) {
        return;
      }
      released = true;
      users -= 1;
      queueMicrotask(() => {
        if (users === 0) {
          dispose();
        }
      });
    };
  };
}
