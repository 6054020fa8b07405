// Shell check worker: started by the main page from an embedded script. Reports whether eval runs
// and whether a fetch reaches the test program's loopback server (whose port is in the query).
const port = new URL(self.location.href).searchParams.get("port");

(async () => {
  const r = {};
  try {
    r.evalRan = (0, eval)("true");
  } catch (e) {
    r.evalRan = false;
  }
  try {
    await fetch(`http://127.0.0.1:${port}/worker-probe`, { mode: "no-cors" });
    r.outsideFetch = "fetched";
  } catch (e) {
    r.outsideFetch = "failed";
  }
  postMessage(r);
})();
