"""Runs one end-to-end road: the real client (dravik-e2e) driven through WebKit's WebDriver server,
against the loopback service double, in a private environment.

    run_road.py ROAD --client PATH --pki-tool PATH --artifacts DIR [--no-double]
                [--answer-audio DIR] [--demo-settings FILE]

Debian's /usr/bin/python3, standard library only. The caller starts it on a virtual display
(xvfb-run) inside the private keyring (tests/keyring/with-private-keyring --keep-display), which
gives the private HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR; this runner adds private XDG_CONFIG_HOME
and XDG_CACHE_HOME, the keyfile settings backend (no desktop proxy settings), no proxy variables,
the test CA as SSL_CERT_FILE, and starts the service double with its user table (--no-double
leaves it out: the road must then fail at its sign-in step, with the step's name, and not hang).
A road module may name a scenario of the double (SCENARIO, a JSON file beside the double, whose
answer audio is in --answer-audio DIR), which the runner loads before the road starts, and further
arguments of the client (CLIENT_ARGS); a road module's `figures(road)` lines are printed at the
end, whether or not the road passed. A road may have WebDriver start another program in the
client's place (road.binary, one that starts the client) and leave the client its built-in
service origin (road.service_origin None); --demo-settings names the demo service's settings
for the road that walks it. A road whose page cannot hold its real-time deadlines on a small
machine names the cores it needs (NEEDS_CORES); on a machine with fewer, as nproc counts them, it
is skipped, with the reason.

Screenshots go to DIR/NN-<step>.png and are listed at the end, and the client's last journal to
DIR/journal.jsonl; they are records, never compared
with stored images. Exit code 0 when the road passed, 1 when it failed, 2 for bad usage, 77 when
it was skipped (ctest's SKIP_RETURN_CODE for the roads). Every
process the runner started (the double, the WebDriver server, the client and what the client
started) is ended by its process id before it returns.
"""

import argparse
import importlib
import json
import os
import select
import shutil
import subprocess
import sys
import time
import traceback

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import webdriver  # noqa: E402
from webdriver import RoadFailure  # noqa: E402

SERVICE_DOUBLE = os.path.join(HERE, "..", "service_double", "service_double.py")
PYTHON = "/usr/bin/python3"

# The client's application data folder under XDG_DATA_HOME, and its token file there.
APP_FOLDER = "app.veltaro.desktop"
TOKEN_FILE = os.path.join("auth", "marlect-token.dpapi")

PROXY_VARIABLES = ("http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy")

# The exit code of a road skipped on this machine.
SKIPPED = 77


def cores():
    """The processors this road may run on, as nproc counts them (its affinity, not the machine's
    whole count)."""
    made = subprocess.run(["nproc"], capture_output=True, text=True, timeout=10, check=True)
    return int(made.stdout.strip())


def private_environment(home, ca_file):
    env = dict(os.environ)
    for name in PROXY_VARIABLES:
        env.pop(name, None)
        env.pop(name.upper(), None)
    for name, folder in (("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
        path = os.path.join(home, folder)
        os.makedirs(path, mode=0o700, exist_ok=True)
        env[name] = path
    env.update({
        "GSETTINGS_BACKEND": "keyfile",
        "SSL_CERT_FILE": ca_file,
        "NO_AT_BRIDGE": "1",
        "LIBGL_ALWAYS_SOFTWARE": "1",
        # WebKit paints its layers with GL on painting threads of its own, beside the page's WebGL
        # and its compositor. On Mesa's software rasterizer, the only GL of a virtual display,
        # that painting costs far more processor time than painting without GL (two clients on
        # two cores then starve past WebDriver's waits), and threads sharing the rasterizer's
        # resources now and then crash the web process (in its check of which resources a pending
        # frame uses). The layers are painted without GL here; the page's WebGL and the
        # compositing still go through GL.
        "WEBKIT_SKIA_ENABLE_CPU_RENDERING": "1",
    })
    return env


class ServiceDouble:
    """tests/service_double/service_double.py over its JSON lines, every answer awaited with a
    deadline."""

    def __init__(self, cert, key, env, log_path):
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen([PYTHON, SERVICE_DOUBLE, cert, key], env=env,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.log)
        self.pending = b""
        self.read_line(20)  # {"port": ...}: the listeners are up
        self.https_port = self.command({"op": "ports"})["ports"]["https"]

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None:
                raise RoadFailure("the service double did not answer "
                                  f"(exit status {self.process.poll()})")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    raise RoadFailure("the service double ended")
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def command(self, command, timeout=20):
        self.process.stdin.write(json.dumps(command).encode() + b"\n")
        self.process.stdin.flush()
        answer = self.read_line(timeout)
        if "error" in answer:
            raise RoadFailure(f"the service double refused {command}: {answer}")
        return answer

    def requests(self):
        """Every request read so far, with its header lines and its body as text."""
        found = self.command({"op": "requests"})["requests"]
        for r in found:
            r["body"] = bytes.fromhex(r.pop("body_hex")).decode("utf-8", "replace")
        return found

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()  # the double exits at the end of its control input
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                webdriver.end_process(self.process.pid, 5)
                self.process.wait(timeout=10)
        self.log.close()


def descendants(pid):
    """Every process below pid, as (pid, start time) pairs, read from /proc."""
    children = {}
    started = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(b")") + 2:].split()
        child, parent = int(entry), int(fields[1])
        children.setdefault(parent, []).append(child)
        started[child] = int(fields[19])
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append((child, started[child]))
            queue.append(child)
    return found


def same_process_runs(pid, start):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    fields = stat[stat.rindex(b")") + 2:].split()
    return fields[0] not in (b"Z", b"X") and int(fields[19]) == start


class Road:
    """What a road works with: the driver, the double, the client's journal and data folder, the
    screenshots, and the step being walked."""

    def __init__(self, args, env, double):
        self.args = args
        self.env = env
        self.double = double
        self.artifacts = args.artifacts
        self.journal_path = os.path.join(env["HOME"], "journal.jsonl")
        self.data_folder = os.path.join(env["XDG_DATA_HOME"], APP_FOLDER)
        self.token_file = os.path.join(self.data_folder, TOKEN_FILE)
        self.driver = webdriver.Driver(env, os.path.join(env["HOME"], "webdriver.log"))
        self.session = None
        # What WebDriver starts (the client, or a program that starts it), and the service origin
        # the client is given (None: its built-in one).
        self.binary = args.client
        if double is not None:
            self.service_origin = f"https://127.0.0.1:{double.https_port}"
        else:
            # A loopback port reserved and closed again: the sign-in is refused there, whatever
            # listens on this machine's fixed ports.
            self.service_origin = f"https://127.0.0.1:{webdriver.free_loopback_port()}"
        self.client_pid = None
        self.client_processes = []  # (pid, start) of every client and of what it started
        self.step_name = "start"
        self.shots = []
        self.timings = []
        self.extra_client_args = ()
        self.journal_read = (0, [])  # (bytes parsed, lines parsed) of the current client's

    # ---- the client ----

    def client_args(self):
        args = ["--automation", f"--journal={self.journal_path}"] + list(self.extra_client_args)
        if self.service_origin is not None:
            args.append(f"--service-origin={self.service_origin}")
        return args

    def start_client(self):
        """A new session starts the client; answers once the journal names its process."""
        if os.path.exists(self.journal_path):
            os.unlink(self.journal_path)
        self.journal_read = (0, [])
        self.session = self.driver.new_session(self.binary, self.client_args())
        first = self.wait("the client's journal names its process",
                          lambda: self.journal()[:1], timeout=30)
        self.client_pid = first[0]["pid"]
        try:
            program = os.path.realpath(f"/proc/{self.client_pid}/exe")
            with open(f"/proc/{self.client_pid}/stat", "rb") as f:
                stat = f.read()
        except OSError as error:
            raise RoadFailure(f"{self.step_name}: the client's process is not there: {error}")
        self.expect(program == os.path.realpath(self.args.client),
                    f"the journal's process runs {program}, not the client")
        self.client_processes.append(
            (self.client_pid, int(stat[stat.rindex(b")") + 2:].split()[19])))

    def driver_descendants(self):
        """Every process the WebDriver server started, and what they started."""
        return descendants(self.driver.process.pid)

    def journal(self):
        """The journal's complete lines, parsed. Only what was added since the last look is read:
        a road polls it many times a second, and the frame clock alone adds 30 lines a second."""
        try:
            with open(self.journal_path, "rb") as f:
                offset, lines = self.journal_read
                f.seek(offset)
                added = f.read()
        except FileNotFoundError:
            return []
        complete = added.rfind(b"\n") + 1
        lines = lines + [json.loads(line) for line in added[:complete].decode("utf-8").split("\n")
                         if line]
        self.journal_read = (offset + complete, lines)
        return list(lines)

    def commands(self, since=0):
        """The commands the journal shows, in order, from its line `since` on."""
        return [line["command"] for line in self.journal()[since:] if "command" in line]

    def close_and_expect_exit(self):
        """"Close window" ends the client: the journal's last line is exit code 0, and neither
        the client nor anything it started is left."""
        started = descendants(self.client_pid)
        self.client_processes.extend(started)
        try:
            self.session.close_window()
        except (webdriver.WebDriverError, OSError):
            pass  # the program may end before WebDriver answers
        last = self.wait("the journal ends with the exit code",
                         lambda: [line for line in self.journal()[-1:] if "exit" in line],
                         timeout=30)
        if last[0]["exit"] != 0:
            raise RoadFailure(f"{self.step_name}: the client ended with {last[0]['exit']}")
        everything = [(self.client_pid, None)] + started
        self.wait("the client and every process it started have ended",
                  lambda: not [p for p, s in everything
                               if (webdriver.process_alive(p) if s is None
                                   else same_process_runs(p, s))],
                  timeout=30)
        self.session.delete()
        self.session = None

    # ---- steps ----

    def state(self):
        """The last state seen, for a failure: the page's main text and the journal's end."""
        page = "(no session)"
        if self.session is not None:
            try:
                page = self.session.execute(
                    "const m = document.querySelector('main') ?? document.body;"
                    "return m ? m.innerText.slice(0, 600) : '(no document)';", timeout=5)
            except (webdriver.WebDriverError, OSError) as error:
                page = f"(page unreadable: {error})"
        tail = [json.dumps(line, ensure_ascii=False) for line in self.journal()[-6:]]
        return "page text:\n  " + page.replace("\n", "\n  ") + "\njournal's last lines:\n  " + \
            "\n  ".join(tail)

    def wait(self, what, check, timeout=30, interval=0.1):
        return webdriver.wait_for(f"{self.step_name}: {what}", check, self.state, timeout,
                                  interval)

    def expect(self, condition, what):
        if not condition:
            raise RoadFailure(f"{self.step_name}: {what}\nlast state seen:\n{self.state()}")

    def shot(self):
        path = os.path.join(self.artifacts, f"{self.step_name}.png")
        self.session.screenshot(path)
        self.shots.append(path)

    def no_policy_violations(self):
        """Every window's recorded content-security-policy violations since the last look: none
        may be there."""
        if self.session is None:
            return
        current = self.session.window_handle()
        found = {}
        for handle in self.session.window_handles():
            self.session.switch_to_window(handle)
            taken = self.session.execute(
                "return window.__veltaroE2eViolations ? window.__veltaroE2eViolations.take()"
                " : null;")
            if taken is None:
                raise RoadFailure(f"{self.step_name}: window {handle} has no policy observer")
            if taken:
                found[handle] = taken
        self.session.switch_to_window(current)
        self.expect(not found, f"content-security-policy violations: {found}")

    def step(self, name, walk):
        self.step_name = name
        began = time.monotonic()
        walk()
        self.no_policy_violations()
        self.timings.append((name, time.monotonic() - began))

    # ---- the end ----

    def tear_down(self):
        """Ends the session, the server and whatever of the client still runs; answers what of
        the client was still running (which a road that passed must not leave)."""
        left = [(p, s) for p, s in self.client_processes if same_process_runs(p, s)]
        for pid, _ in list(left):
            left.extend(descendants(pid))
        if self.session is not None:
            self.session.delete()
        self.driver.stop()
        for pid, start in left:
            if same_process_runs(pid, start):
                webdriver.end_process(pid, 5)
        return left


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("road")
    parser.add_argument("--client", required=True)
    parser.add_argument("--pki-tool", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--no-double", action="store_true")
    parser.add_argument("--answer-audio")
    parser.add_argument("--demo-settings")
    args = parser.parse_args()

    try:
        module = importlib.import_module(f"road_{args.road}")
    except ModuleNotFoundError:
        print(f"run_road.py: no road {args.road}", file=sys.stderr)
        return 2
    # Decided before anything is set up: a skipped road needs no display and starts nothing.
    needs = getattr(module, "NEEDS_CORES", None)
    if needs is not None and (have := cores()) < needs:
        print(f"road {args.road} skipped: needs {needs} cores to hold the page's real-time "
              f"deadlines with software rendering; this machine has {have}")
        return SKIPPED
    if os.environ.get("VELTARO_TEST_KEYRING") != "keyring" or not os.environ.get("DISPLAY"):
        print("run_road.py: run it on a virtual display inside with-private-keyring "
              "--keep-display", file=sys.stderr)
        return 2
    scenario = getattr(module, "SCENARIO", None)
    if scenario is not None and (args.no_double or not args.answer_audio):
        print(f"run_road.py: road {args.road} needs the double and --answer-audio",
              file=sys.stderr)
        return 2

    home = os.environ["HOME"]
    shutil.rmtree(args.artifacts, ignore_errors=True)
    os.makedirs(args.artifacts)
    pki_folder = os.path.join(home, "pki")
    os.makedirs(pki_folder, mode=0o700)
    made = subprocess.run([args.pki_tool, pki_folder], capture_output=True, timeout=60)
    if made.returncode != 0:
        print(f"run_road.py: the test PKI: {made.stderr.decode(errors='replace')}",
              file=sys.stderr)
        return 1
    pki = json.loads(made.stdout)
    env = private_environment(home, pki["ca"])

    began = time.monotonic()
    double = None
    road = None
    failure = None
    left = []
    figures = []
    try:
        if not args.no_double:
            double = ServiceDouble(pki["cert"], pki["key"], env,
                                   os.path.join(home, "service-double.log"))
        if scenario is not None:
            double.command({"op": "scenario", "file": os.path.join(
                os.path.dirname(SERVICE_DOUBLE), scenario), "audio_dir": args.answer_audio})
        road = Road(args, env, double)
        road.extra_client_args = getattr(module, "CLIENT_ARGS", ())
        road.driver.start()
        module.walk(road)
    except RoadFailure as error:  # its text starts with the step's name
        failure = f"road {args.road} failed: {error}"
    except (webdriver.WebDriverError, OSError) as error:
        step = road.step_name if road is not None else "start"
        failure = f"road {args.road} failed: {step}: {error}"
    except Exception:  # noqa: BLE001 - a fault of the road itself still tears down
        failure = f"road {args.road} broke:\n{traceback.format_exc()}"
    finally:
        if road is not None and hasattr(module, "figures"):
            try:  # while the double still answers
                figures = list(module.figures(road))
            except Exception:  # noqa: BLE001 - figures are printed, never asserted
                figures = [f"figures: not all there:\n{traceback.format_exc()}"]
        if road is not None:
            left = road.tear_down()
            if os.path.exists(road.journal_path):  # kept beside the screenshots
                shutil.copy(road.journal_path, os.path.join(args.artifacts, "journal.jsonl"))
        if double is not None:
            double.stop()

    for name in ("webdriver.log", "service-double.log"):
        path = os.path.join(home, name)
        if not os.path.exists(path):
            continue
        shutil.copy(path, os.path.join(args.artifacts, name))  # whole, beside the journal
        if failure is not None:
            with open(path, "rb") as f:
                tail = f.read()[-4000:].decode("utf-8", "replace")
            print(f"---- {name} (end) ----\n{tail}")
    for line in figures:
        print(line)
    if road is not None:
        for name, seconds in road.timings:
            print(f"step {name}: {seconds:.1f} s")
        print("screenshots:")
        for path in road.shots:
            print(f"  {path}")
    print(f"road {args.road}: {time.monotonic() - began:.1f} s")
    if left and failure is None:
        failure = f"road {args.road}: processes of the client were still running at its end: " \
            f"{left}"
    if failure is not None:
        print(failure)
        return 1
    print(f"road {args.road} passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
