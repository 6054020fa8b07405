"""The session-close road: the conversation's session at the service is closed however the
conversation ends, and a sign-in the service revoked is said as such.

Walked by run_road.py with the double's conversation scenario (conversation.json):
  sign in, the conversation is ready, sign out: the double records the session's close before the
      sign-out's revocation;
  sign in again, the conversation is ready, close the window: the double records the close the
      quitting client sent;
  start again and sign in, the conversation is ready, the service revokes every sign-in: the next
      heartbeat is answered 401, the page returns to the sign-in screen saying the sign-in expired,
      and nothing more reaches the service with the revoked token;
  sign in anew, the conversation is ready, the session ends (SIGTERM): the double records the
      close the ending client sent.
"""

import os
import signal
import time

from road_sign_in import (PASSWORD, SIGN_OUT, SIGN_OUT_PATH, USER, StepFailed, bearer_of,
                          open_drawer, sign_in, wait_for_shell, wait_for_sign_in_screen)
from run_road import descendants, same_process_runs
from webdriver import RoadFailure, WebDriverError, process_alive

SCENARIO = "conversation.json"

COMPOSER = "#conversation-panel"
SEND = "发送"
EXPIRED = "保存的登录已过期，请重新登录。"
# The page beats every 30 s: the first beat after the revocation, and a margin for a loaded machine.
HEARTBEAT_PATIENCE_S = 30 + 30
# How long the road goes on watching for requests with the revoked token once the page signed out.
AFTERWARDS_S = 5
# The conversation's preparation includes the character stage's first load.
READY_PATIENCE_S = 90


def records(road):
    return road.double.command({"op": "scenario_records"})["records"]


def sessions(road):
    return records(road)["sessions"]


def session_path(session):
    return f"/api/agents/{session['agent']}/direct-sessions/{session['session_id']}"


def index_of(requests, method, path):
    """The indexes of the double's requests for this method and path, in the order read."""
    return [i for i, r in enumerate(requests)
            if r["method"] == method and r["target"].split("?")[0] == path]


def conversation_ready(road, count):
    """Waits until the `count`-th session of the road is ready: the journal shows its voice
    session ready and the question can be sent."""
    def ready():
        created = sessions(road)
        if len(created) < count or created[count - 1]["socket"] is None:
            return False
        opened = [line for line in road.journal() if line.get("command") == "voice_events_ready"
                  and line.get("outcome") == "json"]
        buttons = road.session.find_all(f"{COMPOSER} button.composer-send")
        alerts = road.session.find_all(f"{COMPOSER} [role=alert]")
        if alerts:
            raise StepFailed(f"{road.step_name}: the conversation shows an alert: "
                             f"{[a.text() for a in alerts]}\nlast state seen:\n{road.state()}")
        return opened and buttons and buttons[0].text().strip() == SEND
    road.wait(f"conversation {count} is ready", ready, timeout=READY_PATIENCE_S, interval=0.25)
    created = sessions(road)[count - 1]
    road.expect(created["create"].get("inputMode") == "text",
                f"session {count} was created with {created['create']}")
    return created


def walk(road):
    try:
        _walk(road)
    except StepFailed as failure:
        raise RoadFailure(str(failure)) from None


def _walk(road):
    road.step("01-sign-out-closes-first", lambda: sign_out_closes_first(road))
    road.step("02-quit-closes", lambda: quit_closes(road))
    road.step("03-expired-sign-in", lambda: expired_sign_in(road))
    road.step("04-terminate-closes", lambda: terminate_closes(road))


def sign_out_closes_first(road):
    road.start_client()
    wait_for_sign_in_screen(road)
    sign_in(road, USER, PASSWORD)
    wait_for_shell(road)
    session = conversation_ready(road, 1)
    road.shot()

    drawer = open_drawer(road)
    road.wait("the sign-out button", lambda: road.session.by_role(
        "button", SIGN_OUT, within=drawer))[0].click()
    wait_for_sign_in_screen(road)
    requests = road.wait("the double recorded the sign-out", lambda: [
        found for found in [road.double.requests()]
        if index_of(found, "POST", SIGN_OUT_PATH)])[0]
    closes = index_of(requests, "POST", session_path(session) + "/close")
    signed_out = index_of(requests, "POST", SIGN_OUT_PATH)
    road.expect(closes and closes[0] < signed_out[0],
                f"the session's close (requests {closes}) did not come before the sign-out "
                f"(request {signed_out[0]})")
    road.expect(bearer_of(requests[closes[0]]) == bearer_of(requests[signed_out[0]]),
                "the close did not carry the sign-in's own bearer")
    road.expect(sessions(road)[0]["closed"], "the double does not count the session closed")
    road.shot()


def quit_closes(road):
    sign_in(road, USER, PASSWORD)
    wait_for_shell(road)
    session = conversation_ready(road, 2)
    road.expect(not session["closes"], "the second session was closed before the window was")
    road.close_and_expect_exit()
    # The page was gone with its window: the close is the quitting client's own.
    closed = sessions(road)[1]
    road.expect(closed["closes"], "the double recorded no close of the session the client left")
    close = index_of(road.double.requests(), "POST", session_path(closed) + "/close")
    road.expect(len(close) == 1, f"{len(close)} close requests for the session the client left")


def expired_sign_in(road):
    road.start_client()
    wait_for_sign_in_screen(road)
    sign_in(road, USER, PASSWORD)
    wait_for_shell(road)
    session = conversation_ready(road, 3)
    path = session_path(session)
    requests = road.double.requests()
    token = bearer_of(requests[index_of(requests, "POST", path.rsplit("/", 1)[0])[-1]])
    road.expect(token is not None and token.startswith("Bearer "), "the create carried no bearer")

    revoked_at = len(road.double.requests())
    road.double.command({"op": "revoke_sign_ins"})

    def expired_text():
        alerts = [a.text().strip() for a in road.session.find_all("[role=alert]")]
        return EXPIRED in alerts and road.session.by_role("button", "登录")
    road.wait(f"the sign-in screen says {EXPIRED}", expired_text, timeout=HEARTBEAT_PATIENCE_S,
              interval=0.5)
    road.expect(not road.session.find_all("main.mission-shell"), "the shell is still shown")
    road.shot()

    time.sleep(AFTERWARDS_S)
    after = [f"{r['method']} {r['target']}" for r in road.double.requests()[revoked_at:]
             if bearer_of(r) == token]
    road.expect(after == [f"POST {path}/heartbeat"],
                f"after the revocation the revoked token went to {after}, not to the one "
                "heartbeat that found it refused")
    road.wait("the saved token is cleared", lambda: not os.path.exists(road.token_file))


def terminate_closes(road):
    sign_in(road, USER, PASSWORD)
    wait_for_shell(road)
    session = conversation_ready(road, 4)
    road.expect(not session["closes"], "the fourth session was closed before the client ended")

    # What a desktop session that ends does: SIGTERM, which ends the client as a quit does.
    started = descendants(road.client_pid)
    road.client_processes.extend(started)
    os.kill(road.client_pid, signal.SIGTERM)
    last = road.wait("the journal ends with the exit code",
                     lambda: [line for line in road.journal()[-1:] if "exit" in line])
    road.expect(last[0]["exit"] == 0, f"the client ended with {last[0]['exit']}")
    everything = [(road.client_pid, None)] + started
    road.wait("the client and every process it started have ended",
              lambda: not [p for p, s in everything
                           if (process_alive(p) if s is None else same_process_runs(p, s))])
    try:
        road.session.delete()
    except (WebDriverError, OSError):
        pass  # the browser the session drove is gone
    road.session = None

    closed = sessions(road)[3]
    road.expect(closed["closes"], "the double recorded no close of the session the client left")
