"""The demo service's set-up (demo_service.py) around a stand-in client: the client signs in over
TLS with the account printed before it started, trusting only the bundle it was given; signed in,
it can edit the character's settings as the developer tools' panel does; the demo service ends
with the client, or when the set-up is asked to end, which ends the client first;
the demo's CA is made once; and where there is no demo (another origin, the port taken, no
answers built), the client runs alone, as it is, and the reason is said.

Run by ctest as service_double_demo_service inside own_loopback.py (the demo's port is fixed).
"""

import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import textwrap
import unittest

sys.dont_write_bytecode = True
# After the line above, so that importing the set-up leaves no compiled file in the source tree.
from demo_service import DEMO_HOST, DEMO_PORT, something_listens  # noqa: E402
HERE = os.path.dirname(os.path.abspath(__file__))
DEMO_SERVICE = os.path.join(HERE, "demo_service.py")
PYTHON = "/usr/bin/python3"
ORIGIN = (DEMO_HOST, DEMO_PORT)

# The stand-in client: signs in with the account given on its command line, reports what it saw
# as one JSON line, then exits with the code given, or waits for SIGTERM (and exits 0) when told.
# Told "settings", once signed in it walks the character panel's routes as the page does: its
# agent, the voice catalog, the stored setting, one save on top of it and the history; it reports
# each answer's status and body.
CLIENT = textwrap.dedent("""\
    import http.client, json, os, signal, ssl, sys, time, uuid
    user, password, code = sys.argv[1], sys.argv[2], sys.argv[3]
    steps = sys.argv[4:]
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    seen = {"SSL_CERT_FILE": os.environ.get("SSL_CERT_FILE")}
    try:
        c = http.client.HTTPSConnection("127.0.0.1", 8443, timeout=10,
                                        context=ssl.create_default_context())
        c.request("POST", "/api/auth/sign-in/username",
                  headers={"Content-Type": "application/json"},
                  body=json.dumps({"username": user, "password": password, "rememberMe": True}))
        answer = c.getresponse()
        seen["status"] = answer.status
        signed_in = json.loads(answer.read()) if answer.status == 200 else {}
        def call(method, path, body=None):
            headers = {"Authorization": "Bearer " + signed_in["token"],
                       "Accept": "application/json"}
            if body is not None:
                headers["Content-Type"] = "application/json"
                body = json.dumps(body, ensure_ascii=False, separators=(",", ":")).encode()
            c.request(method, path, body=body, headers=headers)
            answer = c.getresponse()
            return {"status": answer.status, "body": json.loads(answer.read())}
        if "settings" in steps and signed_in:
            done = seen["settings"] = {}
            done["agent"] = call("POST", "/api/agent-profiles",
                                 {"requestId": str(uuid.uuid4()), "characterId": "ivra"})
            done["catalog"] = call("GET", "/api/veltaro-models")
            model = done["catalog"]["body"]["defaultModelId"]
            path = ("/api/agents/" + done["agent"]["body"]["agentUserId"] + "/configuration/"
                    + model)
            done["read"] = call("GET", path)
            done["save"] = call("POST", path, {
                "schemaVersion": 1, "requestId": str(uuid.uuid4()),
                "expectedRevision": done["read"]["body"]["revision"],
                "instructions": "你是Nira。\\n\\n## 语言与聊天\\n\\n说话更慢一些。",
                "voiceId": "coral"})
            done["history"] = call("GET", path + "/history")
    except (OSError, LookupError, ValueError) as error:  # an answer without what it needs
        seen["error"] = type(error).__name__
    print("CLIENT " + json.dumps(seen), flush=True)
    if code == "wait":
        while True:
            time.sleep(1)
    sys.exit(int(code))
""")

ACCOUNT = re.compile(r'^Sign in with the demo account: user name "([^"]+)", password "([^"]+)"\.$',
                     re.M)


class DemoService(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        root = self.folder.name
        audio = os.path.join(root, "audio")
        os.mkdir(audio)
        with open(os.path.join(HERE, "demo.json"), encoding="utf-8") as f:
            scenario = json.load(f)
        for answer in scenario["answers"].values():  # 0.2 s of silence each
            with open(os.path.join(audio, answer["audio"]), "wb") as f:
                f.write(bytes(2 * 4800))
        self.state = os.path.join(root, "state")
        self.settings = self.write_settings("https://127.0.0.1:8443")
        self.audio = audio
        self.client = os.path.join(root, "client.py")
        with open(self.client, "w", encoding="utf-8") as f:
            f.write(CLIENT)
        self.env = {k: v for k, v in os.environ.items() if k != "SSL_CERT_FILE"}

    def write_settings(self, origin, name="settings.json"):
        path = os.path.join(self.folder.name, name)
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"origin": origin, "scenario": os.path.join(HERE, "demo.json"),
                       "audioDir": os.path.join(self.folder.name, "audio"),
                       "stateDir": self.state}, f)
        return path

    def start(self, user, password, code, settings=None, steps=()):
        return subprocess.Popen(
            [PYTHON, DEMO_SERVICE, settings or self.settings, "--", PYTHON, self.client, user,
             password, code, *steps], env=self.env, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT)

    def run_demo(self, user="demo", password="veltaro-demo", code="7", settings=None, steps=()):
        process = self.start(user, password, code, settings, steps)
        output = process.communicate(timeout=60)[0].decode()
        return process.returncode, output

    def client_saw(self, output):
        lines = [line for line in output.splitlines() if line.startswith("CLIENT ")]
        self.assertEqual(len(lines), 1, output)
        return json.loads(lines[0][len("CLIENT "):])

    def test_the_client_signs_in_with_the_printed_account_and_the_service_ends_with_it(self):
        # A first run only prints the account; the client is told it on the second.
        status, output = self.run_demo("nobody", "nothing")
        self.assertEqual(status, 7, output)
        user, password = ACCOUNT.search(output).groups()
        self.assertEqual(self.client_saw(output)["status"], 401)
        ca = os.path.join(self.state, "pki", "ca.pem")
        with open(ca, "rb") as f:
            first_ca = f.read()

        status, output = self.run_demo(user, password)
        self.assertEqual(status, 7, output)
        seen = self.client_saw(output)
        self.assertEqual(seen, {"SSL_CERT_FILE": os.path.join(self.state, "trust.pem"),
                                "status": 200})
        self.assertEqual(output.splitlines()[-1], "Demo service stopped.")
        self.assertFalse(something_listens(), "the demo service outlived its client")

        # The CA is made once and keeps no key; the bundle is the system's CAs and the demo's.
        with open(ca, "rb") as f:
            self.assertEqual(f.read(), first_ca)
        self.assertEqual(sorted(os.listdir(os.path.dirname(ca))),
                         ["ca.pem", "server.key", "server.pem"])
        with open(os.path.join(self.state, "trust.pem"), "rb") as f:
            bundle = f.read()
        with open(ssl.get_default_verify_paths().cafile, "rb") as f:
            system = f.read()
        self.assertTrue(bundle.startswith(system.rstrip(b"\n")) and bundle.endswith(first_ca))

    def test_the_signed_in_client_saves_the_characters_setting_and_reads_its_history(self):
        status, output = self.run_demo(steps=["settings"])
        self.assertEqual(status, 7, output)
        seen = self.client_saw(output)
        self.assertEqual(seen["status"], 200, output)
        done = seen["settings"]
        self.assertEqual({step: answer["status"] for step, answer in done.items()},
                         {"agent": 200, "catalog": 200, "read": 200, "save": 200,
                          "history": 200}, done)

        # The catalog offers the demo's model with the voices the page lists for it.
        catalog = done["catalog"]["body"]
        self.assertEqual([(m["id"], m["voices"]) for m in catalog["models"]],
                         [("gpt-realtime-2.1-mini", ["alloy", "ash", "ballad", "coral", "echo",
                                                     "sage", "shimmer", "verse", "marin",
                                                     "cedar"])])
        self.assertEqual(catalog["defaultModelId"], "gpt-realtime-2.1-mini")

        # Before any save the built-in setting; the save answers the next revision with the text
        # and voice sent; the history lists that one save.
        read, saved = done["read"]["body"], done["save"]["body"]
        self.assertEqual({k: read[k] for k in ("schemaVersion", "characterId", "modelId",
                                               "revision", "updatedAt", "voiceId")},
                         {"schemaVersion": 1, "characterId": "ivra",
                          "modelId": "gpt-realtime-2.1-mini", "revision": 0, "updatedAt": 0,
                          "voiceId": "alloy"})
        self.assertTrue(read["instructions"].strip())
        self.assertEqual(sorted(saved), sorted(read))
        self.assertEqual((saved["revision"], saved["voiceId"], saved["instructions"]),
                         (1, "coral", "你是Nira。\n\n## 语言与聊天\n\n说话更慢一些。"))
        self.assertGreater(saved["updatedAt"], 0)
        self.assertEqual(done["history"]["body"], {
            "schemaVersion": 1, "characterId": "ivra", "modelId": "gpt-realtime-2.1-mini",
            "revisions": [{"revision": 1, "updatedAt": saved["updatedAt"]}]})

    def test_a_signal_ends_the_client_and_then_the_service(self):
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=signal.Signals(number).name):
                process = self.start("demo", "veltaro-demo", "wait")
                line = b""
                while not line.startswith(b"CLIENT "):
                    line = process.stdout.readline()
                    self.assertTrue(line, "the demo ended before its client answered")
                process.send_signal(number)
                output = line.decode() + process.communicate(timeout=60)[0].decode()
                self.assertEqual(process.returncode, 0, output)
                self.assertEqual(self.client_saw(output)["status"], 200)
                self.assertEqual(output.splitlines()[-1], "Demo service stopped.")
                self.assertFalse(something_listens(), "the demo service outlived its client")

    def test_without_a_demo_the_client_runs_alone_and_the_reason_is_said(self):
        def other_origin():
            return self.write_settings("https://service.example.test:9443", "other.json"), None

        def port_taken():
            taken = socket.socket()
            taken.bind(ORIGIN)
            taken.listen()
            return self.settings, taken

        def nothing_built():
            return os.path.join(self.folder.name, "missing.json"), None

        cases = [(other_origin, "the client's service origin is https://service.example.test:9443"),
                 (port_taken, "something already listens on 127.0.0.1:8443"),
                 (nothing_built, "the build made none")]
        for arrange, reason in cases:
            with self.subTest(reason=reason):
                settings, listener = arrange()
                try:
                    status, output = self.run_demo(code="5", settings=settings)
                finally:
                    if listener is not None:
                        listener.close()
                self.assertEqual(status, 5, output)
                self.assertIn(f"No demo service: {reason}", output)
                self.assertNotIn("Sign in with", output)
                self.assertIsNone(self.client_saw(output)["SSL_CERT_FILE"])
                self.assertFalse(os.path.exists(self.state), "the demo made its files")
                self.assertFalse(something_listens())


if __name__ == "__main__":
    unittest.main()
