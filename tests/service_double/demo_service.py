"""The demo service of ./dev run: the service double on the client's built-in origin, with the
demo scenario (demo.json beside this file) and one demo account, for as long as the client it
starts runs.

    demo_service.py SETTINGS [--state-dir DIR] -- COMMAND [ARG...]

Debian's /usr/bin/python3, standard library only, and the openssl program. SETTINGS is the file
the build writes (build/demo-service/settings.json): the client's built-in "origin", the
"scenario", the folder of its spoken answers ("audioDir") and the folder the demo keeps its
files in ("stateDir", or DIR). COMMAND is the client.

When the origin is the default loopback one (DEMO_ORIGIN) and nothing listens there, it
- makes once, in the state folder, a CA that may only vouch for 127.0.0.1 and the certificate it
  issued to the demo service, and keeps no key of the CA: nothing else is ever issued under it;
- writes a trust bundle there: the CAs the client trusts already (SSL_CERT_FILE, else the
  system's) and the demo CA;
- starts the service double on the origin's port with the demo account and scenario, logging to
  service.log in the state folder;
- prints the demo account, runs COMMAND with SSL_CERT_FILE naming the bundle and waits for it;
- once COMMAND has ended, stops the double and exits with COMMAND's exit code. SIGINT, SIGTERM
  and SIGHUP are passed on to COMMAND as SIGTERM, which ends the client as a quit does.
Otherwise it says why there is no demo service and runs COMMAND in its own place, as it is.
"""

import argparse
import json
import os
import secrets
import select
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
SERVICE_DOUBLE = os.path.join(HERE, "service_double.py")
PYTHON = "/usr/bin/python3"

# The client's built-in origin when the build names none (CMakeLists.txt): a loopback address, so
# that no real service is ever there.
DEMO_ORIGIN = "https://127.0.0.1:8443"
DEMO_HOST = "127.0.0.1"
DEMO_PORT = 8443

# The one account of the demo service. It exists only in this loopback double, which the demo's
# own CA vouches for to the client that demo_service.py starts, and nowhere else.
ACCOUNT = {"username": "demo", "email": "demo@example.test", "password": "veltaro-demo",
           "name": "Demo"}

# The exit code of service_double.py when it cannot listen (the port is taken).
CANNOT_LISTEN = 3
# How long the double may take to start, and to answer one control line.
START_S = 20
ANSWER_S = 20
# How long the double may take to end once its control input ended, and once asked to.
STOP_S = 10
# The demo's certificates are made for ten years, and made again a day before they run out.
VALID_DAYS = 3650
RENEW_BEFORE_S = 86400

OPENSSL_CONFIG = """\
[req]
distinguished_name = name
prompt = no
[name]
CN = Veltaro demo service
[ca]
basicConstraints = critical, CA:TRUE, pathlen:0
keyUsage = critical, keyCertSign, cRLSign
nameConstraints = critical, permitted;IP:127.0.0.1/255.255.255.255
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class NoDemo(Exception):
    """Why there is no demo service; the client runs without one."""


class Interrupted(Exception):
    """A signal asked this program to end before the client was started."""


def say(text):
    print(text, flush=True)


# ---- the certificates ----

def openssl(folder, *args):
    made = subprocess.run(["openssl", *args], cwd=folder, capture_output=True, timeout=60)
    if made.returncode != 0:
        raise NoDemo("making its certificates failed: openssl " + " ".join(args[:2]) + ": " +
                     made.stderr.decode(errors="replace").strip())


def pki_files(folder):
    return {name: os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key")}


def pki_usable(folder):
    files = pki_files(folder)
    if not all(os.path.isfile(path) for path in files.values()):
        return False
    return all(subprocess.run(["openssl", "x509", "-checkend", str(RENEW_BEFORE_S), "-noout",
                               "-in", files[name]], capture_output=True, timeout=60).returncode == 0
               for name in ("ca.pem", "server.pem"))


def make_pki(state):
    """The demo's CA and server certificate under state/pki, made when they are missing or about
    to run out. Made in a folder of their own and moved into place whole, so a demo started at the
    same time never sees half of them."""
    folder = os.path.join(state, "pki")
    if pki_usable(folder):
        return pki_files(folder)
    making = tempfile.mkdtemp(prefix="pki-", dir=state)
    try:
        with open(os.path.join(making, "openssl.cnf"), "w", encoding="ascii") as f:
            f.write(OPENSSL_CONFIG)
        days = str(VALID_DAYS)
        openssl(making, "req", "-x509", "-config", "openssl.cnf", "-extensions", "ca",
                "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "ca.key", "-out", "ca.pem", "-days", days,
                "-subj", "/CN=Veltaro demo service CA")
        openssl(making, "req", "-new", "-config", "openssl.cnf", "-newkey", "ec",
                "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key",
                "-out", "server.csr")
        openssl(making, "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-set_serial", "0x" + secrets.token_hex(16), "-days", days,
                "-extfile", "openssl.cnf", "-extensions", "server", "-out", "server.pem")
        for name in ("ca.key", "server.csr", "openssl.cnf"):
            os.unlink(os.path.join(making, name))
        if os.path.isdir(folder) and not pki_usable(folder):
            shutil.rmtree(folder)
        try:
            os.rename(making, folder)
        except OSError:
            if not pki_usable(folder):  # not one made by a demo started at the same time
                raise
            shutil.rmtree(making)
    except BaseException:
        shutil.rmtree(making, ignore_errors=True)
        raise
    return pki_files(folder)


def trusted_now():
    """The CA file the client would trust without the demo."""
    named = os.environ.get("SSL_CERT_FILE")
    if named:
        return named if os.path.isfile(named) else None
    return ssl.get_default_verify_paths().cafile


def write_bundle(state, ca_file):
    """state/trust.pem: the CAs the client trusts already and the demo's CA."""
    parts = []
    known = trusted_now()
    if known is not None:
        with open(known, "rb") as f:
            parts.append(f.read().rstrip(b"\n") + b"\n")
    with open(ca_file, "rb") as f:
        parts.append(f.read())
    bundle = os.path.join(state, "trust.pem")
    fd, temporary = tempfile.mkstemp(prefix="trust-", dir=state)
    with os.fdopen(fd, "wb") as f:
        f.write(b"".join(parts))
    os.replace(temporary, bundle)
    return bundle


# ---- the double ----

class Double:
    """service_double.py on the demo's port, over its JSON lines."""

    def __init__(self, pki, log_path):
        self.log_path = log_path
        with open(log_path, "wb") as log:
            # A session of its own: a terminal's Ctrl-C reaches the client, and this program stops
            # the double after it. Should this program end first, the double's control input ends
            # and the double with it.
            self.process = subprocess.Popen(
                [PYTHON, SERVICE_DOUBLE, pki["server.pem"], pki["server.key"],
                 "--https-port", str(DEMO_PORT)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log,
                start_new_session=True)
        self.pending = b""
        try:
            self.read_line(START_S)
        except BaseException:
            self.stop()
            if self.process.returncode == CANNOT_LISTEN:
                raise NoDemo(f"something already listens on {DEMO_HOST}:{DEMO_PORT}: "
                             f"{self.log_tail()}") from None
            raise

    def log_tail(self):
        with open(self.log_path, "rb") as f:
            lines = f.read().decode(errors="replace").strip().splitlines()
        return lines[-1] if lines else "(no reason given)"

    def read_line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                raise NoDemo(f"the service double did not answer within {timeout} s "
                             f"(see {self.log_path})")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    self.process.wait(timeout=STOP_S)
                    raise NoDemo(f"the service double ended (see {self.log_path})")
                self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def command(self, command):
        self.process.stdin.write(json.dumps(command).encode() + b"\n")
        self.process.stdin.flush()
        answer = self.read_line(ANSWER_S)
        if "error" in answer:
            raise NoDemo(f"the service double refused {command['op']}: {answer['error']}")
        return answer

    def stop(self):
        """Ends the double: its control input ends, then SIGTERM, then SIGKILL, each with a
        deadline; answers whether it had to be killed."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        for ending in (None, signal.SIGTERM, signal.SIGKILL):
            if ending is not None:
                try:
                    os.kill(self.process.pid, ending)
                except ProcessLookupError:
                    pass
            try:
                self.process.wait(timeout=STOP_S)
                return ending is not None
            except subprocess.TimeoutExpired:
                continue
        return True


def something_listens():
    try:
        with socket.create_connection((DEMO_HOST, DEMO_PORT), timeout=2):
            return True
    except OSError:
        return False


def start(settings, state):
    """The demo service, started: (the double, the trust bundle); NoDemo says why not."""
    if settings["origin"] != DEMO_ORIGIN:
        raise NoDemo(f"the client's service origin is {settings['origin']}, not the default "
                     f"{DEMO_ORIGIN}; it signs in there")
    if something_listens():
        raise NoDemo(f"something already listens on {DEMO_HOST}:{DEMO_PORT}; the client signs "
                     "in there")
    os.makedirs(state, mode=0o700, exist_ok=True)
    pki = make_pki(state)
    bundle = write_bundle(state, pki["ca.pem"])
    double = Double(pki, os.path.join(state, "service.log"))
    try:
        double.command({"op": "accounts", "users": [ACCOUNT]})
        double.command({"op": "scenario", "file": settings["scenario"],
                        "audio_dir": settings["audioDir"]})
    except BaseException:
        double.stop()
        raise
    return double, bundle


def exit_code(status):
    return 128 - status if status < 0 else status


def main():
    parser = argparse.ArgumentParser(usage="demo_service.py SETTINGS [--state-dir DIR] -- "
                                     "COMMAND [ARG...]")
    parser.add_argument("settings")
    parser.add_argument("--state-dir")
    given = sys.argv[1:]
    if "--" not in given or given.index("--") == len(given) - 1:
        parser.error("no command to run")
    args = parser.parse_args(given[:given.index("--")])
    command = given[given.index("--") + 1:]

    client = None

    def ending(number, _frame):
        if client is None:
            raise Interrupted(number)
        if client.poll() is None:
            client.send_signal(signal.SIGTERM)

    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, ending)

    double = None
    try:
        try:
            with open(args.settings, encoding="utf-8") as f:
                settings = json.load(f)
        except FileNotFoundError:
            raise NoDemo("the build made none (it needs espeak-ng and sox for its answers)") \
                from None
        double, bundle = start(settings, args.state_dir or settings["stateDir"])
        say(f"Demo service: {DEMO_ORIGIN}, on this machine only; its answers are canned.")
        say(f"Sign in with the demo account: user name \"{ACCOUNT['username']}\", password "
            f"\"{ACCOUNT['password']}\".")
        try:
            client = subprocess.Popen(command, env=dict(os.environ, SSL_CERT_FILE=bundle))
        except OSError as error:
            say(f"Cannot start {command[0]}: {error}")
            return 127
        return exit_code(client.wait())
    except NoDemo as why:
        say(f"No demo service: {why}.")
    except Interrupted as signalled:
        return 128 + signalled.args[0]
    finally:
        if double is not None:
            double.stop()
            say("Demo service stopped.")
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)
    os.execvp(command[0], command)


if __name__ == "__main__":
    sys.exit(main())
