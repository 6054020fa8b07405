// dravik-e2e's observer of every application page, run at document start after the page bridge:
// it keeps each content-security-policy violation of the page in a list that a road reads (and
// empties) after every step, so that a violation fails the step where it happened.
(() => {
  const violations = [];
  Object.defineProperty(window, "__veltaroE2eViolations", {
    value: Object.freeze({
      take: () => violations.splice(0, violations.length),
    }),
  });
  document.addEventListener(
    "securitypolicyviolation",
    (event) => {
      violations.push({
        directive: event.effectiveDirective,
        blocked: String(event.blockedURI),
        source: String(event.sourceFile),
        line: event.lineNumber,
        sample: String(event.sample).slice(0, 80),
      });
    },
    true,
  );
})();
