"""The demo road: what a newcomer meets with ./dev run. Its demo set-up
(tests/service_double/demo_service.py, with the build's settings) starts the demo service on the
client's built-in origin and then the client; the road signs in through the window with the
account the set-up printed, asks one typed question, whose spoken answer plays to its end while
the character moves, and closes the window: the client, the set-up and the demo service's double
are gone, and nothing listens on the origin's port any more.

Walked by run_road.py with --no-double (the demo service is the double here) and --demo-settings,
on a loopback of its own (own_loopback.py: the origin's port is fixed). WebDriver starts the
set-up in the client's place, and the set-up starts dravik-e2e as ./dev run starts dravik, with
the built-in origin and the demo's trust bundle, and with no argument but the road's automation
and journal.
"""

import json
import os
import re
import shlex
import socket
import time

from road_main_road import (ANSWER_PATIENCE_S, ANSWERING, CANVAS, COMPOSER, NEEDS_CORES, SEND,
                            TAIL_SIZE, crop, differing_pixels, enter_question, expect_no_alert,
                            resolved, resolved_calls, send_button, shot, stage_region, wait)
from road_sign_in import StepFailed, in_order, sign_in, wait_for_shell, wait_for_sign_in_screen
from run_road import descendants, same_process_runs
from webdriver import RoadFailure

DEMO_SERVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service_double",
                            "demo_service.py")
ORIGIN = ("127.0.0.1", 8443)
QUESTION = "你好，这里是什么？"
ACCOUNT_LINE = re.compile(r'^Sign in with the demo account: user name "([^"]+)", '
                          r'password "([^"]+)"\.$', re.M)
SERVICE_LINE = "Demo service: https://127.0.0.1:8443, on this machine only; its answers are canned."
STOPPED_LINE = "Demo service stopped."
# Its answer plays in real time on the page the main road walks, so it needs the cores the main
# road needs (NEEDS_CORES, imported above): on two, the page's drawing starves the answer's playback
# lead now and then, and the page stops the conversation as it must.


def walk(road):
    state = {}
    road.main_road_state = state  # the main road's waits note the worker processes there
    try:
        road.step("01-demo-starts", lambda: demo_starts(road, state))
        road.step("02-sign-in", lambda: signed_in(road, state))
        road.step("03-typed-question", lambda: typed_question(road, state))
        road.step("04-close", lambda: close(road, state))
    except StepFailed as failure:
        raise RoadFailure(str(failure)) from None


def printed(road):
    try:
        with open(road.demo_output, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def origin_listens():
    try:
        with socket.create_connection(ORIGIN, timeout=2):
            return True
    except OSError:
        return False


def demo_processes(road):
    """The set-up and the double it started, below the WebDriver server, as (pid, start)."""
    found = {}
    for pid, start in road.driver_descendants():
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                words = [w.decode(errors="replace") for w in f.read().split(b"\0") if w]
        except OSError:
            continue
        for name in ("demo_service.py", "service_double.py"):
            if any(os.path.basename(w) == name for w in words[1:2]):
                found[name] = (pid, start)
    return found


def demo_starts(road, state):
    settings_path = road.args.demo_settings
    road.expect(settings_path and os.path.isfile(settings_path),
                f"no demo settings at {settings_path!r}")
    with open(settings_path, encoding="utf-8") as f:
        state["settings"] = json.load(f)
    road.expect(not origin_listens(), f"something listens on {ORIGIN} before the demo starts")

    # What WebDriver starts in the client's place: ./dev run's demo set-up, which starts the
    # client with the arguments WebDriver gives it. Its own state folder, so the road makes the
    # demo's certificates, and its output kept for the road to read the account from.
    home = road.env["HOME"]
    road.demo_output = os.path.join(home, "demo-output.txt")
    launcher = os.path.join(home, "demo-client")
    with open(launcher, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n# The demo set-up in the client's place (road_demo.py).\n"
                f"exec /usr/bin/python3 {shlex.quote(os.path.realpath(DEMO_SERVICE))} "
                f"{shlex.quote(settings_path)} --state-dir {shlex.quote(home + '/demo-state')} "
                f"-- {shlex.quote(road.args.client)} \"$@\" >>{shlex.quote(road.demo_output)} "
                "2>&1\n")
    os.chmod(launcher, 0o700)
    road.binary = launcher
    road.service_origin = None
    road.start_client()

    found = road.wait("the set-up and the demo service's double run below WebDriver",
                      lambda: (lambda f: f if len(f) == 2 else None)(demo_processes(road)))
    state["demo"] = found
    road.client_processes.extend(found.values())  # ended by the runner should the road fail
    output = printed(road)
    account = ACCOUNT_LINE.search(output)
    road.expect(SERVICE_LINE in output and account is not None,
                f"the set-up printed no demo service and account:\n{output}")
    state["account"] = account.groups()
    road.expect(origin_listens(), f"nothing listens on {ORIGIN}")
    ca = os.path.join(home, "demo-state", "pki", "ca.pem")
    road.expect(os.path.isfile(ca) and not os.path.exists(
        os.path.join(home, "demo-state", "pki", "ca.key")),
        "the demo's CA is not there, or its key was kept")
    with open(f"/proc/{road.client_pid}/environ", "rb") as f:
        environment = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if b"=" in e)
    road.expect(environment.get(b"SSL_CERT_FILE") == os.path.join(
        home, "demo-state", "trust.pem").encode(),
        f"the client's SSL_CERT_FILE is {environment.get(b'SSL_CERT_FILE')!r}")
    wait_for_sign_in_screen(road)
    shot(road)


def signed_in(road, state):
    user, password = state["account"]
    since = len(road.journal())
    sign_in(road, user, password)
    wait_for_shell(road)
    wait(road, "the journal shows the sign-in installed",
         lambda: in_order(road.commands(since), ["auth_begin", "auth_fetch", "auth_install"]))
    wait(road, "the character stage", lambda: road.session.find_all(CANVAS))
    wait(road, "the journal shows the stage and the voice session opened and ready",
         lambda: all(resolved_calls(road, c) for c in (
             "avatar_catalog", "avatar_read", "avatar_frame_open", "voice_events_open",
             "voice_events_ready")), timeout=ANSWER_PATIENCE_S)
    shot(road)


def first_answer(state):
    """The text and the samples of the demo's answer to a session's first typed question."""
    settings = state["settings"]
    with open(settings["scenario"], encoding="utf-8") as f:
        scenario = json.load(f)
    answer = scenario["answers"][scenario["typedTurn"]["answers"][0]]
    size = os.path.getsize(os.path.join(settings["audioDir"], answer["audio"]))
    return answer["text"], size // 2


def typed_question(road, state):
    text, samples = first_answer(state)
    seconds = samples / 24000
    enter_question(road, QUESTION)
    region = stage_region(road)
    since = len(road.journal())
    clicked = time.monotonic()
    send_button(road).click()
    wait(road, f"the send button reads {ANSWERING}",
         lambda: send_button(road).text().strip() == ANSWERING)

    # The character moves while the answer plays: two looks at the stage half a second apart,
    # once the answer's first pose frames reached it.
    wait(road, "the answer's first pose frames", lambda: [
        line for line in road.journal()[since:] if line.get("command") ==
        "animation_pcm_push_pose" and resolved(line) and line.get("frames", 0) > 0],
        timeout=ANSWER_PATIENCE_S)
    first = os.path.join(road.artifacts, "03-answer-playing-a.png")
    second = os.path.join(road.artifacts, "03-answer-playing-b.png")
    road.session.screenshot(first)
    time.sleep(0.5)
    road.session.screenshot(second)
    road.shots.extend([first, second])
    stage = os.path.join(road.artifacts, "stage-03-%s.png")
    differ = differing_pixels(crop(first, region, stage % "a"), crop(second, region, stage % "b"))
    road.expect(differ > 0, "the stage did not change in 0.5 s of the answer")

    # The answer ends once its audio has played out (the page's playback ends it), which cannot
    # be sooner than the audio's own length after the question: the demo sends it in real time.
    wait(road, f"the answer ends: the send button reads {SEND} again",
         lambda: send_button(road).text().strip() == SEND, timeout=ANSWER_PATIENCE_S + seconds)
    took = time.monotonic() - clicked
    road.expect(took >= seconds, f"the answer of {seconds:.1f} s ended {took:.1f} s after the "
                "question")
    wait(road, "the journal shows animation_pcm_source_tail",
         lambda: resolved_calls(road, "animation_pcm_source_tail", since),
         timeout=ANSWER_PATIENCE_S)
    expect_no_alert(road)

    # The motion went with it to its end, with no failed push, and settled through one tail.
    journal = road.journal()[since:]
    pushes = [line for line in journal if line.get("command") in (
        "animation_pcm_push_pose", "animation_pcm_drain_pose")]
    road.expect(not [p for p in pushes if p.get("outcome") == "error"],
                "a pose push or drain failed")
    tails = [line for line in journal if line.get("command") == "animation_pcm_source_tail"
             and resolved(line)]
    road.expect([t.get("tailSize", t.get("resultSize")) for t in tails] == [TAIL_SIZE],
                f"the tails were {[t.get('tailSize', t.get('resultSize')) for t in tails]}")

    # The page: the answer's words, every delta of it.
    summary = road.session.find(f"{COMPOSER} details.conversation-transcript summary")
    if road.session.execute("return arguments[0].parentElement.open;", summary.as_argument()) \
            is not True:
        summary.click()
    reply = road.session.find(f"{COMPOSER} details.conversation-transcript p:last-of-type").text()
    road.expect(reply.strip() == text, f"the reply holds {reply!r}, not the demo's first answer")
    state["answer"] = {"seconds": seconds, "took": took}
    shot(road)


def close(road, state):
    road.close_and_expect_exit()
    demo = state["demo"]
    road.wait("the set-up and the demo service's double have ended", lambda: not [
        name for name, (pid, start) in demo.items() if same_process_runs(pid, start)])
    left = [p for p, s in descendants(road.driver.process.pid)]
    road.expect(not left, f"processes {left} are left below WebDriver")
    road.expect(not origin_listens(), f"something still listens on {ORIGIN}")
    road.wait("the set-up said the demo service stopped",
              lambda: printed(road).rstrip().endswith(STOPPED_LINE), timeout=10)


def figures(road):
    state = getattr(road, "main_road_state", {})
    answer = state.get("answer")
    if answer is None:
        return ["figures: the road did not get through the answer"]
    return [f"demo answer: {answer['seconds']:.1f} s of audio, {answer['took']:.1f} s from the "
            "question to its end"]
