"""A small client of WebKit's own WebDriver server (WebKitWebDriver), for the end-to-end roads.

Debian's /usr/bin/python3, standard library only. It starts and stops the server on a free
loopback port (by its process id), opens a session whose browser is our own program, and offers
what the roads use: elements by CSS or by role and text, click, keys, text and attributes,
synchronous and asynchronous script, windows, screenshots.

Every request has a time limit, and `wait_for` polls against a deadline: nothing here waits
without one. A wait that runs out fails with the step's name and the last state seen.
"""

import base64
import http.client
import json
import os
import signal
import socket
import subprocess
import time

# The key of an element reference in the WebDriver protocol.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

DRIVER_PROGRAM = "/usr/bin/WebKitWebDriver"


class RoadFailure(Exception):
    """A road's step did not reach what it waited for, or saw something it must not."""


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.status = status
        self.error = error


def wait_for(step, check, state, timeout, interval=0.1):
    """Polls check() until it answers something true and returns that. At the deadline, fails
    with the step's name, the last state seen (state(), a text) and the last error check raised
    (a WebDriver error or a failed condition: an element not there yet, say)."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = check()
            if value:
                return value
        except (WebDriverError, RoadFailure, OSError) as error:
            last_error = error
        if time.monotonic() >= deadline:
            why = f"; last error: {last_error}" if last_error is not None else ""
            raise RoadFailure(f"{step}: not reached within {timeout:g} s{why}\n"
                              f"last state seen:\n{state()}")
        time.sleep(interval)


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def end_process(pid, grace):
    """Ends the process with this id: SIGTERM, then SIGKILL after `grace` seconds. For a child of
    ours, reaps it; answers whether it had to be killed."""
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return False
    deadline = time.monotonic() + grace
    while time.monotonic() < deadline:
        if not process_alive(pid):
            return False
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        return False
    return True


def process_alive(pid):
    """Whether the process runs (a zombie does not count; a child of ours is reaped here)."""
    try:
        if os.waitpid(pid, os.WNOHANG)[0] == pid:
            return False
    except ChildProcessError:
        pass
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return False
    state = stat[stat.rindex(b")") + 2:].split()[0]
    return state not in (b"Z", b"X")


class Driver:
    """WebKitWebDriver, listening on a free loopback port, in the given environment."""

    def __init__(self, env, log_path, program=DRIVER_PROGRAM):
        self.env = env
        self.log_path = log_path
        self.program = program
        self.process = None
        self.port = None

    def start(self, timeout=20):
        """Starts the server and waits until it answers /status. A port taken between our look
        and the server's bind is retried with another."""
        deadline = time.monotonic() + timeout
        for _ in range(3):
            self.port = free_loopback_port()
            with open(self.log_path, "ab") as log:
                self.process = subprocess.Popen(
                    [self.program, f"--port={self.port}"], env=self.env,
                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    if self.request("GET", "/status", timeout=2).get("ready"):
                        return
                except (OSError, WebDriverError, ValueError):
                    pass
                time.sleep(0.05)
            if self.process.poll() is None:
                break  # running but never ready: give up below
        self.stop()
        raise RoadFailure(f"starting WebKitWebDriver: not ready within {timeout} s "
                          f"(see {self.log_path})")

    def stop(self, grace=10):
        if self.process is not None:
            if self.process.poll() is None:
                end_process(self.process.pid, grace)
            try:
                self.process.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
            self.process = None

    def request(self, method, path, body=None, timeout=30):
        """One command; answers its value or raises WebDriverError."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            data = None if body is None else json.dumps(body).encode()
            headers = {"Content-Type": "application/json; charset=utf-8"} if data else {}
            connection.request(method, path, body=data, headers=headers)
            response = connection.getresponse()
            raw = response.read()
        finally:
            connection.close()
        answer = json.loads(raw.decode("utf-8")) if raw else {}
        value = answer.get("value") if isinstance(answer, dict) else None
        if response.status != 200:
            value = value if isinstance(value, dict) else {}
            raise WebDriverError(response.status, value.get("error", "unknown error"),
                                 value.get("message", raw[:200].decode("utf-8", "replace")))
        return value

    def new_session(self, binary, args, timeout=90):
        """A session whose browser is `binary` started with exactly `args`."""
        capabilities = {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}
        value = self.request("POST", "/session", {"capabilities": capabilities}, timeout=timeout)
        return Session(self, value["sessionId"])


class Element:
    def __init__(self, session, element_id):
        self.session = session
        self.id = element_id

    def _command(self, method, what, body=None):
        return self.session.command(method, f"/element/{self.id}{what}", body)

    def click(self):
        self._command("POST", "/click", {})

    def clear(self):
        self._command("POST", "/clear", {})

    def send_keys(self, text):
        self._command("POST", "/value", {"text": text})

    def text(self):
        return self._command("GET", "/text")

    def attribute(self, name):
        return self._command("GET", f"/attribute/{name}")

    def property(self, name):
        return self._command("GET", f"/property/{name}")

    def screenshot(self, path):
        write_png(path, self._command("GET", "/screenshot"))

    def as_argument(self):
        return {ELEMENT_KEY: self.id}


# Elements of a role with the given text, visible ones only. The implicit roles cover what the
# roads look for; explicit role attributes count as well.
_BY_ROLE = """
const [role, text, scope] = arguments;
const implicit = {
  button: "button, input[type=button], input[type=submit]",
  heading: "h1, h2, h3, h4, h5, h6",
  link: "a[href]",
  main: "main",
  textbox: "input:not([type]), input[type=text], input[type=email], textarea",
};
const selector = `[role="${role}"]` + (implicit[role] ? `, ${implicit[role]}` : "");
const squash = (s) => s.replace(/\\s+/g, " ").trim();
return [...(scope ?? document).querySelectorAll(selector)].filter(
  (e) => squash(e.textContent) === text && e.getClientRects().length > 0);
"""


class Session:
    def __init__(self, driver, session_id):
        self.driver = driver
        self.id = session_id

    def command(self, method, what, body=None, timeout=30):
        return self.driver.request(method, f"/session/{self.id}{what}", body, timeout=timeout)

    def _element(self, value):
        return Element(self, value[ELEMENT_KEY])

    def find(self, css):
        """The first element for the selector; WebDriverError "no such element" without one."""
        return self._element(self.command("POST", "/element", {"using": "css selector",
                                                               "value": css}))

    def find_all(self, css):
        found = self.command("POST", "/elements", {"using": "css selector", "value": css})
        return [self._element(v) for v in found]

    def by_role(self, role, text, within=None):
        """Visible elements of the role whose text is `text` (white space squashed)."""
        scope = within.as_argument() if within is not None else None
        return [self._element(v) for v in self.execute(_BY_ROLE, role, text, scope)]

    def execute(self, script, *args, timeout=30):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)},
                            timeout=timeout)

    def execute_async(self, script, *args, timeout=30):
        """The script's last argument is its callback."""
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)},
                            timeout=timeout)

    def window_handle(self):
        return self.command("GET", "/window")

    def window_handles(self):
        return self.command("GET", "/window/handles")

    def switch_to_window(self, handle):
        self.command("POST", "/window", {"handle": handle})

    def close_window(self):
        """Closes the current window; answers the handles left (none once the program ended)."""
        return self.command("DELETE", "/window")

    def screenshot(self, path):
        write_png(path, self.command("GET", "/screenshot"))

    def delete(self):
        try:
            self.driver.request("DELETE", f"/session/{self.id}", timeout=30)
        except (WebDriverError, OSError):
            pass  # a session whose program has ended may be gone already


def write_png(path, encoded):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(base64.b64decode(encoded))
