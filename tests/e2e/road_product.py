"""The product has no automation: dravik, started by WebKit's WebDriver server with every argument
dravik-e2e takes, runs as it always does. It reads no arguments, so no session is ever made with
it and it writes no journal; it runs until it is ended, and a SIGTERM ends it as a quit does.

Walked by run_road.py with --client naming dravik and --no-double.
"""

import os

import webdriver
from webdriver import RoadFailure, WebDriverError

# How long the road gives the server to make a session with dravik. The server waits for a session
# that never comes, so this is also how long the road waits before it looks at the program.
SESSION_PATIENCE_S = 20


def walk(road):
    road.step("01-no-session", lambda: no_session(road))


def started_programs(road):
    """The processes below the WebDriver server that run the program under test."""
    found = []
    for pid, start in road.driver_descendants():
        try:
            if os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(road.args.client):
                found.append((pid, start))
        except OSError:
            pass
    return found


def no_session(road):
    args = road.client_args() + ["--mock-capture"]
    try:
        session = road.driver.new_session(road.args.client, args, timeout=SESSION_PATIENCE_S)
    except (WebDriverError, OSError):
        session = None
    if session is not None:
        road.session = session
        raise RoadFailure(f"{road.step_name}: the server made a session with {road.args.client}")
    programs = road.wait("the program runs", lambda: started_programs(road), timeout=10)
    road.expect(len(programs) == 1, f"one program started, not {programs}")
    road.client_processes.extend(programs)
    road.expect(not os.path.exists(road.journal_path), "the program wrote a journal")
    pid, _ = programs[0]
    road.expect(not webdriver.end_process(pid, 20), "the program did not end on SIGTERM")
