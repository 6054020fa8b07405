"""The sign-in road: sign in against the service double, close, start again and restore, sign out.

Walked by run_road.py (see there for the environment). The double's user table starts with "ann"
(password "correct-horse-1", name "Ann"); the token sealed under the private keyring must never
appear in the token file's bytes.
"""

import json
import os
import stat

from webdriver import RoadFailure

USER = "ann"
PASSWORD = "correct-horse-1"
DISPLAY_NAME = "Ann"

WELCOME = "欢迎回来"
INVALID_CREDENTIALS = "请输入有效的账号和密码，或检查登录信息是否正确。"
RESTORE = "恢复保存的登录"
SIGNED_IN = "已登录"
SIGN_OUT = "注销"

SHELL = "main.mission-shell"
SIGN_IN_PATH = "/api/auth/sign-in/username"
SESSION_PATH = "/api/auth/get-session"
SIGN_OUT_PATH = "/api/auth/sign-out"


def in_order(commands, wanted):
    """Whether `wanted` appears in `commands` in this order (other commands may come between)."""
    rest = iter(commands)
    return all(any(c == w for c in rest) for w in wanted)


def page_alert(road):
    """The text of the sign-in screen's alert, or None."""
    alerts = road.session.find_all("[role=alert]")
    return alerts[0].text() if alerts else None


def wait_for_sign_in_screen(road):
    return road.wait("the sign-in screen shows " + WELCOME,
                     lambda: road.session.by_role("heading", WELCOME))


def wait_for_shell(road):
    """Waits for the main shell; a sign-in failure shown meanwhile fails at once, with its text."""
    def shell_or_failure():
        if road.session.find_all(SHELL):
            return True
        alert = page_alert(road)
        if alert:
            raise_now(road, f"the sign-in failed: {alert}")
        return False
    road.wait(f"{SHELL} is shown", shell_or_failure)


def wait_for_alert(road, expected):
    """Waits for the sign-in screen's alert; another text there fails at once."""
    def alert_shown():
        alert = page_alert(road)
        if alert and alert != expected:
            raise_now(road, f"the screen shows {alert!r}, not {expected!r}")
        return alert == expected
    road.wait(f"the screen shows {expected}", alert_shown)


class StepFailed(Exception):
    pass


def raise_now(road, what):
    raise StepFailed(f"{road.step_name}: {what}\nlast state seen:\n{road.state()}")


def sign_in(road, username, password):
    field = road.wait("the user name field", lambda: road.session.find_all("input[name=username]"))
    field[0].clear()
    field[0].send_keys(username)
    secret = road.session.find("input[name=password]")
    secret.clear()
    secret.send_keys(password)
    road.session.find("form button[type=submit]").click()


def bearer_of(request):
    """The Authorization header line's value of a request the double recorded, or None."""
    for line in request["header_lines"]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "authorization":
            return value.strip()
    return None


def requests_to(road, method, path):
    return [r for r in road.double.requests()
            if r["method"] == method and r["target"].split("?")[0] == path]


def open_drawer(road):
    road.session.find("nav.stage-controls button[aria-controls=settings-panel]").click()
    return road.wait("the settings drawer is open",
                     lambda: [p for p in road.session.find_all("#settings-panel")
                              if p.property("hidden") is False])[0]


def walk(road):
    token = {}
    try:
        _walk(road, token)
    except StepFailed as failure:
        raise RoadFailure(str(failure)) from None


def _walk(road, token):
    road.step("01-sign-in-screen", lambda: first_screen(road))
    road.step("02-wrong-password", lambda: wrong_password(road))
    road.step("03-sign-in", lambda: good_sign_in(road, token))
    road.step("04-drawer-account", lambda: drawer_account(road))
    road.step("05-close-window", road.close_and_expect_exit)
    road.step("06-restore", lambda: restore(road, token))
    road.step("07-sign-out", lambda: sign_out(road, token))
    road.step("08-close-window", road.close_and_expect_exit)


def first_screen(road):
    road.start_client()
    wait_for_sign_in_screen(road)
    road.shot()


def wrong_password(road):
    since = len(road.journal())
    sign_in(road, USER, PASSWORD + "-wrong")
    wait_for_alert(road, INVALID_CREDENTIALS)
    refused = road.wait("the double refused the sign-in with 401",
                        lambda: requests_to(road, "POST", SIGN_IN_PATH))
    road.expect(len(refused) == 1, f"one sign-in request, not {len(refused)}")
    # The failed sign-in leaves the native session invalidated and the saved token cleared.
    road.wait("the journal shows auth_invalidate and auth_store_clear after the failed sign-in",
              lambda: in_order(road.commands(since),
                               ["auth_fetch", "auth_invalidate", "auth_store_clear"]))
    road.expect(not os.path.exists(road.token_file), "a token file exists after a failed sign-in")


def good_sign_in(road, token):
    since = len(road.journal())
    sign_in(road, f" {USER} ", PASSWORD)
    wait_for_shell(road)
    road.shot()
    signed = requests_to(road, "POST", SIGN_IN_PATH)[-1]
    body = json.loads(signed["body"])
    road.expect(body.get("username") == USER and body.get("rememberMe") is True,
                f"the user-name route got {sorted(body)} with username "
                f"{body.get('username')!r} and rememberMe {body.get('rememberMe')!r}")
    # The page checks the new session, and the client checks it again before it installs it.
    bearers = {bearer_of(r) for r in requests_to(road, "GET", SESSION_PATH)}
    road.expect(len(bearers) == 1, f"get-session was asked with {len(bearers)} bearers")
    bearer = bearers.pop() or ""
    road.expect(bearer.startswith("Bearer ") and len(bearer) > len("Bearer "),
                "get-session carries no bearer token")
    token["value"] = bearer[len("Bearer "):]
    road.wait("the journal shows auth_begin, auth_fetch twice, auth_install, auth_store_save",
              lambda: in_order(road.commands(since), ["auth_begin", "auth_fetch", "auth_fetch",
                                                      "auth_install", "auth_store_save"]))
    mode = os.lstat(road.token_file).st_mode
    road.expect(stat.S_ISREG(mode) and stat.S_IMODE(mode) == 0o600,
                f"the token file's mode is {oct(mode)}, not a regular file of 0600")
    with open(road.token_file, "rb") as f:
        sealed = f.read()
    road.expect(token["value"].encode() not in sealed, "the token file holds the token")


def drawer_account(road):
    drawer = open_drawer(road)
    road.wait(f"the account section shows {SIGNED_IN} and {DISPLAY_NAME}",
              lambda: SIGNED_IN in drawer.text() and DISPLAY_NAME in drawer.text())
    road.shot()


def restore(road, token):
    road.start_client()
    wait_for_sign_in_screen(road)
    since = len(road.journal())
    before = len(requests_to(road, "GET", SESSION_PATH))
    road.wait("the restore button", lambda: road.session.by_role("button", RESTORE))[0].click()
    wait_for_shell(road)
    road.wait("the journal shows auth_store_load",
              lambda: "auth_store_load" in road.commands(since))
    checked = {bearer_of(r) for r in requests_to(road, "GET", SESSION_PATH)[before:]}
    road.expect(checked == {f"Bearer {token['value']}"},
                "the restore's get-session did not carry the saved bearer alone")
    road.shot()


def sign_out(road, token):
    drawer = open_drawer(road)
    since = len(road.journal())
    buttons = road.wait("the sign-out button", lambda: road.session.by_role("button", SIGN_OUT,
                                                                          within=drawer))
    buttons[0].click()
    wait_for_sign_in_screen(road)
    signed_out = road.wait("the double recorded the sign-out",
                           lambda: requests_to(road, "POST", SIGN_OUT_PATH))
    road.expect([bearer_of(r) for r in signed_out] == [f"Bearer {token['value']}"],
                "the sign-out route did not get the bearer once")
    road.wait("the journal shows auth_invalidate before auth_store_clear",
              lambda: in_order(road.commands(since), ["auth_invalidate", "auth_store_clear"]))
    road.wait("the token file is gone", lambda: not os.path.exists(road.token_file))
    road.shot()

