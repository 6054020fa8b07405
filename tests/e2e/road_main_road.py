"""The main road: sign in, the conversation opens, a typed question is answered by voice while the
character moves, the developer window shows the answer's diagnostics (and both windows draw their
selects legibly), a second typed question is answered by 20 s of speech that plays to its end, a
spoken turn is interrupted, sign out, close.

The double sends every answer as a service does (its scenario's "pacing"): in real time, 100 ms
chunks, each followed by its transcript delta.

Walked by run_road.py with the double's conversation scenario (conversation.json) and dravik-e2e
started with --mock-capture. Every step leaves a screenshot and is checked on the page, in the
client's command journal and in the double's records. `figures` prints the answer's timings from
the journal and the double's records (printed, never asserted).
"""

import json
import os
import subprocess
import time

from road_sign_in import (PASSWORD, SIGN_OUT, USER, StepFailed, in_order, open_drawer,
                          raise_now, requests_to, sign_in, wait_for_shell,
                          wait_for_sign_in_screen)
from run_road import descendants, same_process_runs
from webdriver import RoadFailure

SCENARIO = "conversation.json"
CLIENT_ARGS = ("--mock-capture",)
# On fewer cores the road is skipped (run_road.py): with software rendering the page's drawing
# takes most of two cores, and the page then misses its own real-time deadlines (the answer's
# playback lead, the microphone's upload rate) in some runs however the road is walked. With four
# cores it holds them.
NEEDS_CORES = 4

QUESTION = "你好，请介绍一下你自己。"
LONG_QUESTION = "请给我讲一个长一点的故事。"
SEND = "发送"
ANSWERING = "正在回答…"
TO_VOICE = "切换到语音"
BEGIN_VOICE = "开始语音提问"
STOP_LISTENING = "停止收音"
INTERRUPT = "打断并开始说话"
LISTENING = "正在聆听，点击麦克风可停止"
REPLY = "查看回复"
DEV_TOOLS = "打开开发工具"
DIAGNOSTICS = "运行诊断"
VOICE_SNAPSHOT = "语音诊断"
SIGN_IN_FIRST = "请先在主窗口登录。"

# The motion tail of one answer, as the PCM port returns it.
TAIL_SIZE = 102496
# The developer window polls the main one every 3 s, one poll at a time. Signed out, the main
# window no longer serves its requests, so the poll under way when the shell went fails only at the
# request's 20 s time-out: that, the next poll and a margin.
DEV_SIGNED_OUT_S = 20 + 3 + 2
# How long the road waits for a step of an answer (the worker's start and first windows, the
# player, the tail) or of the microphone: generous, for a loaded machine; a wait, never a measure.
ANSWER_PATIENCE_S = 90
# Chunks of answer B the double has sent before the road interrupts it.
B_CHUNKS_BEFORE_INTERRUPT = 5

COMPOSER = "#conversation-panel"
FRAMING_SELECT = "#settings-panel select#avatar-framing"
MODEL_SELECT = "main.dev-workspace select"
# The least contrast a select's text keeps against its own face.
TEXT_CONTRAST = 4.5
CANVAS = "main.mission-shell canvas"
WORKER = "morvek"


# ---- what the road reads ----

def records(road):
    return road.double.command({"op": "scenario_records"})["records"]


def resolved(line):
    return line.get("outcome") in ("json", "bytes")


def calls(road, command, since=0):
    return [line for line in road.journal()[since:] if line.get("command") == command]


def resolved_calls(road, command, since=0):
    return [line for line in calls(road, command, since) if resolved(line)]


def motion_reached_stage(road, since):
    """Whether a batch with frames has been handed to the stage since journal line `since`. The
    pose feed sends one push at a time and hands each result to the stage before the next, so a
    push begun after the first batch with frames came back shows that batch delivered."""
    pushes = calls(road, "animation_pcm_push_pose", since)
    first = next((p for p in pushes if resolved(p) and p.get("frames", 0) > 0), None)
    return first is not None and any(p["start"] > first["end"] for p in pushes)


def composer_alerts(road):
    return [a.text() for a in road.session.find_all(f"{COMPOSER} [role=alert]")]


def expect_no_alert(road):
    alerts = composer_alerts(road)
    road.expect(not alerts, f"the conversation shows an alert: {alerts}")


def send_button(road):
    return road.session.find(f"{COMPOSER} button.composer-send")


def microphone_button(road):
    found = road.session.find_all(f"{COMPOSER} button.composer-microphone")
    return found[0] if found else None


def fail_on_alert(road, check):
    """A wait's check that fails the step at once when the conversation shows an alert: that is
    how a stage without the pinned reference character ("角色动作舞台尚未就绪，对话已停止。") or a
    refused pose batch ("本地语音播放或动作处理失败，对话已停止。") ends an answer."""
    def checked():
        alerts = composer_alerts(road)
        if alerts:
            raise_now(road, f"the conversation shows an alert: {alerts}")
        return check()
    return checked


def microphone_reads(road, label):
    def check():
        button = microphone_button(road)
        return button is not None and button.text().strip() == label and \
            button.property("disabled") is False
    return check


def sent_of(session, answer=None, kind=None):
    return [s for s in session["sent"] if (answer is None or s.get("answer") == answer)
            and (kind is None or s["type"] == kind)]


def received_of(session, kind):
    return [r for r in session["received"] if r["type"] == kind]


def stage_region(road):
    """The stage's part of a window screenshot, in device pixels: the canvas above the
    conversation dock (which changes its own texts while an answer plays)."""
    return road.session.execute(
        "const c = document.querySelector(arguments[0]).getBoundingClientRect();"
        "const d = document.querySelector(arguments[1]).getBoundingClientRect();"
        "const r = window.devicePixelRatio;"
        "const top = Math.max(c.top, 0), bottom = Math.min(c.bottom, d.top);"
        "return [Math.round(c.left * r), Math.round(top * r), Math.round(c.width * r),"
        " Math.round((bottom - top) * r)];", CANVAS, COMPOSER)


def crop(path, region, out):
    x, y, w, h = region
    subprocess.run(["convert", path, "-crop", f"{w}x{h}+{x}+{y}", "+repage", out],
                   check=True, capture_output=True, timeout=30)
    return out


def colours(path):
    made = subprocess.run(["convert", path, "-format", "%k", "info:"], check=True,
                          capture_output=True, timeout=30)
    return int(made.stdout.decode().strip())


def differing_pixels(first, second):
    # compare answers 1 when the images differ, and the metric on standard error.
    made = subprocess.run(["compare", "-metric", "AE", first, second, "null:"],
                          capture_output=True, timeout=30)
    return float(made.stderr.decode().split()[0])


def luminance(rgb):
    def linear(byte):
        c = byte / 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = rgb
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b)


def select_contrast(road, selector, name):
    """The contrast of a select's text as the window draws it: the web view may paint a select
    in its own native colours, which no check inside a browser sees. The select's text box is cut
    out of a screenshot of the window; there the most frequent colour is its face and the one
    farthest from it in luminance its text."""
    element = road.session.find(selector)
    road.session.execute("arguments[0].scrollIntoView({block: 'center'});", element.as_argument())
    shot(road, name)
    # Inside its border, and left of its arrow, which may be drawn in another colour than the text.
    region = road.session.execute(
        "const b = arguments[0].getBoundingClientRect(), r = window.devicePixelRatio;"
        "const inset = 3, arrow = 36;"
        "return [Math.round((b.left + inset) * r), Math.round((b.top + inset) * r),"
        " Math.round((b.width - 2 * inset - arrow) * r), Math.round((b.height - 2 * inset) * r)];",
        element.as_argument())
    face_path = crop(os.path.join(road.artifacts, f"{name}.png"), region,
                     os.path.join(road.artifacts, f"{name}-select.png"))
    made = subprocess.run(["convert", face_path, "-depth", "8", "rgb:-"], check=True,
                          capture_output=True, timeout=30)
    raw = made.stdout
    counts = {}
    for at in range(0, len(raw) - 2, 3):
        pixel = (raw[at], raw[at + 1], raw[at + 2])
        counts[pixel] = counts.get(pixel, 0) + 1
    face = max(counts, key=counts.get)
    text = max(counts, key=lambda pixel: abs(luminance(pixel) - luminance(face)))
    light, dark = sorted((luminance(face), luminance(text)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def expect_readable_select(road, selector, name):
    ratio = select_contrast(road, selector, name)
    road.expect(ratio >= TEXT_CONTRAST,
                f"{selector} draws its text at {ratio:.2f}:1 against its face in the window")


def worker_processes(road):
    """The worker processes below the client, as (pid, start) pairs."""
    found = []
    for pid, start in descendants(road.client_pid):
        try:
            if os.path.basename(os.path.realpath(f"/proc/{pid}/exe")) == WORKER:
                found.append((pid, start))
        except OSError:
            pass
    return found


def note_workers(road):
    """Notes the worker processes running below the client now. Every wait of the road notes
    them, so that a worker that runs only while the character moves is seen however late it
    starts or early it ends."""
    road.main_road_state.setdefault("workers", set()).update(worker_processes(road))


# How often the road's waits look at the page. Each look is a few WebDriver commands, which run on
# the page's one thread, the thread that also pulls the answer's audio and feeds the player. On a
# two-core machine with software rendering that thread has little to spare: looking four times a
# second, the road itself cost the page the real-time margin of its answers (a main road passed 0
# of 5 runs so, and 4 of 5 looking once a second, the two interleaved on the same quiet cores). A
# second is well inside every step's patience, and no step here needs a faster reaction.
LOOK_INTERVAL_S = 1.0


def wait(road, what, check, timeout=30):
    """The runner's wait, failing at once on the conversation's alert, and looking at the page
    once a second (LOOK_INTERVAL_S)."""
    def looking():
        note_workers(road)
        return check()
    return road.wait(what, fail_on_alert(road, looking), timeout, interval=LOOK_INTERVAL_S)


# ---- the road ----

def walk(road):
    state = {}
    road.main_road_state = state  # for the figures
    try:
        _walk(road, state)
    except StepFailed as failure:
        raise RoadFailure(str(failure)) from None


def _walk(road, state):
    road.step("01-sign-in", lambda: signed_in(road, state))
    road.step("02-conversation-opens", lambda: conversation_opens(road, state))
    road.step("03-typed-question", lambda: typed_question(road, state))
    road.step("04-developer-window", lambda: developer_window(road, state))
    road.step("05-long-answer", lambda: long_answer(road, state))
    road.step("06-interrupt", lambda: interrupt(road, state))
    road.step("07-sign-out", lambda: sign_out(road, state))
    road.step("08-close", lambda: close(road, state))


def signed_in(road, state):
    road.start_client()
    wait_for_sign_in_screen(road)
    since = len(road.journal())
    sign_in(road, USER, PASSWORD)
    wait_for_shell(road)
    wait(road, "the journal shows the sign-in installed and saved",
         lambda: in_order(road.commands(since), ["auth_begin", "auth_fetch", "auth_install",
                                                      "auth_store_save"]))
    wait(road, "the character stage", lambda: road.session.find_all(CANVAS))
    shot(road)


def enter_question(road, question):
    """Types the question into the composer's field and waits for the send button to take it."""
    entry = wait(road, "the question field", lambda: road.session.find_all(
        f"{COMPOSER} #direct-question-entry"))[0]
    entry.clear()
    entry.send_keys(question)
    wait(road, f"the send button reads {SEND} and is enabled", lambda: (
        send_button(road).text().strip() == SEND and
        send_button(road).property("disabled") is False))


def conversation_opens(road, state):
    wait(road, "the journal shows the stage and the voice session opened and ready",
         lambda: all(resolved_calls(road, c) for c in (
             "avatar_catalog", "avatar_read", "avatar_frame_open", "voice_events_open",
             "voice_events_ready")), timeout=ANSWER_PATIENCE_S)
    # The conversation warms the animation worker once it is ready, and the question waits for
    # that start: on a loaded machine it takes seconds (7 s in the sanitizer build beside other
    # work), and answer A (3 s) could end before it, leaving no motion for this road to check. A
    # question that comes before the worker's start is the browser test conversation-paced's.
    wait(road, "the journal shows the animation worker's warm start resolved",
         lambda: resolved_calls(road, "animation_pcm_start"), timeout=ANSWER_PATIENCE_S)
    enter_question(road, QUESTION)

    # The double: the catalog, the agent looked up and created, one text session for voice.
    found = records(road)
    road.expect(found["catalog_reads"] >= 1, "the double was not asked for the model catalog")
    road.expect(found["profile_reads"] >= 1 and found["profile_creates"],
                "the double did not see the agent looked up and created: "
                f"{found['profile_reads']} reads, creates {found['profile_creates']}")
    road.expect(len(found["sessions"]) == 1, f"{len(found['sessions'])} sessions were created")
    create = found["sessions"][0]["create"]
    road.expect(create.get("inputMode") == "text" and create.get("outputMode") == "voice",
                f"the session was created with {create}")
    road.expect(found["sessions"][0]["socket"] is not None,
                "the double saw no events socket of the session")
    state["answers"] = found["answers"]

    shot(road)
    region = stage_region(road)
    state["region"] = region
    stage = crop(road.shots[-1], region, os.path.join(road.artifacts, "stage-02.png"))
    count = colours(stage)
    road.expect(count > 8, f"the stage shows {count} colours")


def typed_question(road, state):
    since = len(road.journal())
    button = send_button(road)
    state["clicked"] = time.monotonic()
    button.click()
    wait(road, f"the send button reads {ANSWERING}",
         lambda: send_button(road).text().strip() == ANSWERING)

    session = wait(road, "the double recorded the item and the response's create", lambda: [
        s for s in records(road)["sessions"][:1]
        if received_of(s, "response.create")])[0]
    kinds = [r["type"] for r in session["received"]
             if r["type"] in ("conversation.item.create", "response.create")]
    road.expect(kinds == ["conversation.item.create", "response.create"],
                f"the double recorded {kinds}")
    item = received_of(session, "conversation.item.create")[0]
    road.expect(item.get("text") == QUESTION, f"the item's text is {item.get('text')!r}")

    # The character moves while answer A plays.
    wait(road, "answer A's audio is being taken", lambda: [
        r for r in records(road)["sessions"][0]["received"]
        if r["type"] == "vq.direct.audio.accepted"], timeout=ANSWER_PATIENCE_S)
    first = os.path.join(road.artifacts, "03-answer-playing-a.png")
    second = os.path.join(road.artifacts, "03-answer-playing-b.png")
    road.session.screenshot(first)
    time.sleep(0.5)
    road.session.screenshot(second)
    road.shots.extend([first, second])
    stage = os.path.join(road.artifacts, "stage-03-%s.png")
    differ = differing_pixels(crop(first, state["region"], stage % "a"),
                              crop(second, state["region"], stage % "b"))
    road.expect(differ > 0, "the stage did not change in 0.5 s of the answer")

    wait(road, f"the answer ends: the send button reads {SEND} again",
         lambda: send_button(road).text().strip() == SEND, timeout=ANSWER_PATIENCE_S)
    # A tail releases the port (the stream ends with it), so no finish follows it.
    wait(road, "the journal shows animation_pcm_source_tail",
         lambda: resolved_calls(road, "animation_pcm_source_tail", since),
         timeout=ANSWER_PATIENCE_S)

    # The double: every chunk of A accepted, in order.
    session = records(road)["sessions"][0]
    chunks = sent_of(session, "A", "vq.direct.audio")
    road.expect(len(chunks) == state["answers"]["A"]["chunks"],
                f"the double sent {len(chunks)} of A's {state['answers']['A']['chunks']} chunks")
    accepted = [r["delivery_id"] for r in received_of(session, "vq.direct.audio.accepted")]
    road.expect(accepted == [c["delivery_id"] for c in chunks],
                f"the accepted deliveries ({len(accepted)}) are not A's chunks in order")

    # The journal: the motion of the answer, from its worker's start (the conversation warmed it
    # when it became ready, so it may come before the question) to its tail.
    everything = road.journal()
    journal = everything[since:]
    first_push = next((line for line in journal
                       if line.get("command") == "animation_pcm_push_pose"), None)
    road.expect(first_push is not None, "no pose push followed the question")
    started = [line for line in everything if line.get("command") == "animation_pcm_start"
               and resolved(line) and line["end"] <= first_push["start"]]
    road.expect(started, "no animation_pcm_start resolved before the answer's first push")
    order = [line["command"] for line in [started[-1]] + journal if resolved(line) and line.get(
        "command", "").startswith("animation_pcm_")]
    road.expect(in_order(order, ["animation_pcm_start", "animation_pcm_push_pose",
                                 "animation_pcm_drain_pose", "animation_pcm_source_tail"]),
                f"the answer's motion commands ran as {dedupe(order)}")
    pushes = [line for line in journal if line.get("command") == "animation_pcm_push_pose"
              and resolved(line)]
    road.expect(any(line.get("frames", 0) > 0 for line in pushes),
                f"no pose batch of the {len(pushes)} pushes carried frames")
    tails = [line for line in journal if line.get("command") == "animation_pcm_source_tail"
             and resolved(line)]
    road.expect([t.get("tailSize", t.get("resultSize")) for t in tails] == [TAIL_SIZE],
                f"the tails were {[t.get('tailSize', t.get('resultSize')) for t in tails]}")
    bad_pushes = [line.get("code") for line in pushes if line.get("outcome") == "error"]
    road.expect(not bad_pushes, f"pushes failed with {bad_pushes}")

    # The frame clock: each owner's sequences rising by one, several ticks inside the answer.
    ticks, steps, last = [], set(), None
    for line in road.journal():
        if line.get("command") in ("avatar_frame_open", "avatar_frame_close"):
            last = None
        elif line.get("command") == "avatar_frame_next" and resolved(line) and "sequence" in line:
            if last is not None:
                steps.add(line["sequence"] - last)
            last = line["sequence"]
            ticks.append(line)
    road.expect(steps <= {1}, f"avatar_frame_next sequences rose by {sorted(steps)}")
    start = started[-1]
    finish = tails[-1]
    inside = [t for t in ticks if start["start"] <= t["start"] <= finish["end"]]
    road.expect(len(inside) > 1, f"{len(inside)} frame ticks fell inside the answer")
    state["answer_a"] = {"since": since, "start": start, "finish": finish}

    # The page: the transcript deltas joined, no alert.
    expect_no_alert(road)
    summary = road.session.find(f"{COMPOSER} details.conversation-transcript summary")
    summary.click()
    reply = road.session.find(f"{COMPOSER} details.conversation-transcript p:last-of-type").text()
    road.expect(reply.strip() == answer_text(road, "A"),
                f"{REPLY} holds {reply!r}, not answer A's words")
    shot(road)


def long_answer(road, state):
    """A second typed question, answered by answer C: 20 s of speech paced in real time, which
    plays to its end while the page keeps taking it."""
    enter_question(road, LONG_QUESTION)
    since = len(road.journal())
    state["long_clicked"] = time.monotonic()
    send_button(road).click()
    wait(road, f"the send button reads {ANSWERING}",
         lambda: send_button(road).text().strip() == ANSWERING)
    seconds = state["answers"]["C"]["samples"] / 24000
    wait(road, f"the answer ends: the send button reads {SEND} again",
         lambda: send_button(road).text().strip() == SEND,
         timeout=ANSWER_PATIENCE_S + seconds)
    expect_no_alert(road)

    # The double: C sent in real time with a delta after each chunk, every chunk accepted in
    # order, and the answer done as completed.
    session = records(road)["sessions"][0]
    chunks = sent_of(session, "C", "vq.direct.audio")
    road.expect(len(chunks) == state["answers"]["C"]["chunks"],
                f"the double sent {len(chunks)} of C's {state['answers']['C']['chunks']} chunks")
    deltas = sent_of(session, "C", "response.output_audio_transcript.delta")
    road.expect(len(deltas) == state["answers"]["C"]["deltas"] == len(chunks),
                f"the double sent {len(deltas)} deltas for C's {len(chunks)} chunks")
    kinds = [s["type"] for s in session["sent"] if s.get("answer") == "C"]
    road.expect(kinds == ["vq.direct.audio", "response.output_audio_transcript.delta"] *
                len(chunks), "C's chunks and deltas were not sent one after the other")
    spread = chunks[-1]["at"] - chunks[0]["at"]
    road.expect(spread >= seconds - 0.2,
                f"C's chunks went out over {spread:.1f} s, not in real time ({seconds:.1f} s)")
    accepted = [r["delivery_id"] for r in received_of(session, "vq.direct.audio.accepted")]
    road.expect(accepted[-len(chunks):] == [c["delivery_id"] for c in chunks],
                "the accepted deliveries do not end with C's chunks in order")
    response = chunks[0]["response_id"]
    done = [d for d in sent_of(session, kind="response.done") if d["response_id"] == response]
    road.expect([d.get("status") for d in done] == ["completed"],
                f"C's response.done was {done}")

    # The journal: C's motion from the warm worker to its tail, with no failed push.
    journal = road.journal()[since:]
    pushes = [line for line in journal if line.get("command") == "animation_pcm_push_pose"]
    road.expect(any(resolved(p) and p.get("frames", 0) > 0 for p in pushes),
                f"no pose batch of C's {len(pushes)} pushes carried frames")
    road.expect(not [p for p in pushes if p.get("outcome") == "error"],
                "a pose push of C failed")
    road.expect(resolved_calls(road, "animation_pcm_source_tail", since),
                "C's motion did not end with a tail")
    state["answer_c"] = {"since": since}

    # The page: the reply holds all of C's words.
    summary = road.session.find(f"{COMPOSER} details.conversation-transcript summary")
    if road.session.execute("return arguments[0].parentElement.open;", summary.as_argument()) \
            is not True:
        summary.click()
    reply = road.session.find(f"{COMPOSER} details.conversation-transcript p:last-of-type").text()
    road.expect(reply.strip() == answer_text(road, "C"),
                f"{REPLY} holds {len(reply.strip())} characters, not answer C's words")
    shot(road)


def shot(road, name=None):
    """The step's screenshot (or one of that name), once the window has painted what the page
    just showed (WebKit's screenshot may otherwise still hold the frame before)."""
    road.session.execute_async("const done = arguments[0];"
                               "requestAnimationFrame(() => requestAnimationFrame(() => "
                               "setTimeout(done, 300)));")
    if name is None:
        road.shot()
    else:
        path = os.path.join(road.artifacts, f"{name}.png")
        road.session.screenshot(path)
        road.shots.append(path)


def dedupe(names):
    out = []
    for name in names:
        if not out or out[-1] != name:
            out.append(name)
    return out


def answer_text(road, name):
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "service_double",
                           SCENARIO), encoding="utf-8") as f:
        return json.load(f)["answers"][name]["text"]


def developer_window(road, state):
    main = road.session.window_handle()
    before = set(road.session.window_handles())
    drawer = open_drawer(road)
    since = len(road.journal())
    wait(road, f"the {DEV_TOOLS} button", lambda: road.session.by_role(
        "button", DEV_TOOLS, within=drawer))[0].click()
    handles = wait(road, "a second window", lambda: [
        h for h in road.session.window_handles() if h not in before])
    wait(road, "the journal shows dev_window_open resolved",
         lambda: resolved_calls(road, "dev_window_open", since))
    dev = handles[0]
    state["main"], state["dev"] = main, dev
    road.session.switch_to_window(dev)
    url = wait(road, "the developer window's page", lambda: road.session.command("GET", "/url"))
    road.expect(url.endswith("#developer"), f"the developer window shows {url}")
    wait(road, "main.dev-workspace", lambda: road.session.find_all("main.dev-workspace"))
    wait(road, f"the {DIAGNOSTICS} tab", lambda: road.session.by_role(
        "button", DIAGNOSTICS))[0].click()

    def voice_snapshot():
        for details in road.session.find_all("main.dev-workspace details"):
            text = road.session.execute(
                "const d = arguments[0]; d.open = true;"
                "const s = d.querySelector('summary'), p = d.querySelector('pre');"
                "return [s ? s.textContent.trim() : '', p ? p.textContent : ''];",
                details.as_argument())
            if text[0] == VOICE_SNAPSHOT:
                return json.loads(text[1])
        return None
    snapshot = wait(road, f"the {VOICE_SNAPSHOT} snapshot", voice_snapshot, timeout=15)
    timing = snapshot.get("timing") or {}
    pose = (timing.get("turn") or {}).get("pose")
    frames = (timing.get("delivery") or {}).get("frames")
    road.expect(isinstance(pose, (int, float)) and not isinstance(pose, bool),
                f"timing.turn.pose is {pose!r}")
    road.expect(frames == state["answers"]["A"]["chunks"],
                f"timing.delivery.frames is {frames!r}, not A's "
                f"{state['answers']['A']['chunks']} chunks")
    wait(road, "the model select", lambda: road.session.find_all(MODEL_SELECT))
    expect_readable_select(road, MODEL_SELECT, "04-model")
    shot(road)
    road.session.switch_to_window(main)
    expect_readable_select(road, FRAMING_SELECT, "04-framing")
    drawer_close = road.session.find_all("#settings-panel button[aria-label='关闭设置']")
    if drawer_close:
        drawer_close[0].click()


def interrupt(road, state):
    wait(road, f"the {TO_VOICE} button", lambda: [
        b for b in road.session.find_all(
            f"{COMPOSER} button.composer-mode[aria-label='{TO_VOICE}']")
        if b.property("disabled") is False])[0].click()

    # The first session closed and confirmed, a second one for speech.
    def second_session():
        found = records(road)["sessions"]
        return found if len(found) >= 2 and found[0]["closes"] else None
    sessions = wait(road, "the double recorded the first session's close and a second session",
                    second_session, timeout=60)
    road.expect(sessions[1]["create"].get("inputMode") == "audio",
                f"the second session was created with {sessions[1]['create']}")
    road.expect(requests_to_close(road, sessions[0]),
                "the first session's close request is not in the double's requests")
    wait(road, "the double saw the first session's events socket end", lambda: [
        s for s in records(road)["sessions"][:1] if s["socket"]["ended_at"] is not None])

    wait(road, f"the microphone button reads {BEGIN_VOICE}",
         microphone_reads(road, BEGIN_VOICE), timeout=ANSWER_PATIENCE_S)
    speaking = len(road.journal())
    microphone_button(road).click()
    wait(road, f"the microphone button reads {STOP_LISTENING}",
         microphone_reads(road, STOP_LISTENING))
    wait(road, f"the status reads {LISTENING}", lambda: [
        s for s in road.session.find_all(f"{COMPOSER} p.composer-status")
        if s.text().strip() == LISTENING])

    # Frames with receipts; speech; answer B, and five of its chunks sent.
    def b_underway():
        session = records(road)["sessions"][1]
        return session if len(sent_of(session, "B", "vq.direct.audio")) >= \
            B_CHUNKS_BEFORE_INTERRUPT else None
    session = wait(road, "the double sent five of answer B's chunks", b_underway,
                   timeout=ANSWER_PATIENCE_S)
    frames = received_of(session, "vq.direct.mic")
    receipts = [s for s in session["sent"] if s["type"] == "vq.direct.mic.accepted"]
    road.expect(len(frames) >= 20 and len(receipts) >= 20,
                f"{len(frames)} microphone frames and {len(receipts)} receipts")

    # B's transcript adds the reply's row to the dock, which grows upwards and moves the
    # microphone button; a click aimed before that row is laid out can land beside the button.
    wait(road, f"the page shows answer B's {REPLY}", lambda: [
        s for s in road.session.find_all(f"{COMPOSER} details.conversation-transcript summary")
        if s.text().strip() == REPLY], timeout=ANSWER_PATIENCE_S)
    # Only a character already moving with B settles through a tail when B is cut off; before
    # its first frames reach the stage, an interrupt simply stops it.
    wait(road, "answer B's first motion frames reached the stage",
         lambda: motion_reached_stage(road, speaking), timeout=ANSWER_PATIENCE_S)
    microphone_button(road).click()  # 停止收音
    wait(road, f"the microphone button reads {INTERRUPT}", microphone_reads(road, INTERRUPT))
    interrupted = len(road.journal())
    state["interrupt_clicked"] = time.monotonic()
    microphone_button(road).click()
    wait(road, "the journal shows voice_events_interrupt resolved",
         lambda: resolved_calls(road, "voice_events_interrupt", interrupted),
         timeout=ANSWER_PATIENCE_S)

    session = wait(road, "the double sent response.done cancelled", lambda: [
        s for s in records(road)["sessions"][1:2]
        if [d for d in sent_of(s, kind="response.done") if d.get("status") == "cancelled"]])[0]
    cancels = received_of(session, "response.cancel")
    road.expect(cancels, "the double recorded no response.cancel")
    b_chunks = sent_of(session, "B", "vq.direct.audio")
    road.expect(len(b_chunks) < state["answers"]["B"]["chunks"],
                "answer B was sent whole before the cancel")
    road.expect(all(c["at"] <= cancels[0]["at"] for c in b_chunks),
                "answer B's chunks went on after the cancel")
    wait(road, "the journal shows animation_pcm_source_tail after the interrupt",
         lambda: resolved_calls(road, "animation_pcm_source_tail", interrupted),
         timeout=ANSWER_PATIENCE_S)
    wait(road, f"the microphone is on again: {STOP_LISTENING}",
         microphone_reads(road, STOP_LISTENING), timeout=ANSWER_PATIENCE_S)
    expect_no_alert(road)
    shot(road)
    microphone_button(road).click()
    wait(road, f"the microphone is off: {BEGIN_VOICE}", microphone_reads(road, BEGIN_VOICE),
         timeout=ANSWER_PATIENCE_S)
    expect_no_alert(road)
    state["second_session"] = session["session_id"]


def requests_to_close(road, session):
    path = f"/api/agents/{session['agent']}/direct-sessions/{session['session_id']}/close"
    return requests_to(road, "POST", path)


def sign_out(road, state):
    since = len(road.journal())
    drawer = open_drawer(road)
    wait(road, "the sign-out button", lambda: road.session.by_role(
        "button", SIGN_OUT, within=drawer))[0].click()
    wait_for_sign_in_screen(road)
    wait(road, "the double saw the second session's events socket end", lambda: [
        s for s in records(road)["sessions"][1:2]
        if s["socket"] is not None and s["socket"]["ended_at"] is not None])
    wait(road, "the journal shows avatar_frame_close, auth_invalidate and auth_store_clear",
         lambda: all(resolved_calls(road, c, since) for c in (
                  "avatar_frame_close", "auth_invalidate", "auth_store_clear")))
    shot(road)
    road.session.switch_to_window(state["dev"])
    wait(road, f"the developer window shows {SIGN_IN_FIRST}", lambda: [
        a for a in road.session.find_all("main.dev-workspace [role=alert]")
        if a.text().strip() == SIGN_IN_FIRST], timeout=DEV_SIGNED_OUT_S)
    shot(road, "06-sign-out-developer")
    road.session.switch_to_window(state["main"])
    # What the double saw of the second session's close (recorded, not asserted).
    state["second_close"] = records(road)["sessions"][1]["closes"]


def close(road, state):
    note_workers(road)
    road.expect(state.get("workers"), "no worker process was seen below the client")
    road.session.switch_to_window(state["dev"])
    road.session.close_window()
    # Until a window is chosen again, the closed one is the session's current one.
    road.session.switch_to_window(state["main"])
    wait(road, "the developer window is gone", lambda: state["dev"] not in
         road.session.window_handles())
    road.no_policy_violations()
    road.close_and_expect_exit()
    left = [p for p, s in state["workers"] if same_process_runs(p, s)]
    road.expect(not left, f"the worker processes {left} outlived the client")
    # Every direct session the road created was closed at the service by its end.
    unclosed = [s["session_id"] for s in records(road)["sessions"] if not s["closes"]]
    road.expect(not unclosed, f"the direct sessions {unclosed} were never closed")


# ---- the figures ----

def figures(road):
    """The answer's timings, from the click on the send button: to the first accepted audio
    chunk (the double), the first pose batch with frames and the answer's end (the journal), and
    the frame clock's ticks per second while answer A played. The double's scenario records are
    kept beside the screenshots."""
    with open(os.path.join(road.artifacts, "scenario-records.json"), "w",
              encoding="utf-8") as f:
        json.dump(records(road), f, ensure_ascii=False, indent=1)
    sockets = road.double.command({"op": "ws_connections"})["connections"]
    with open(os.path.join(road.artifacts, "sockets.json"), "w", encoding="utf-8") as f:
        json.dump([{"path": c["path"], "messages": len(c["messages"]), "end": c["end"]}
                   for c in sockets], f, indent=1)
    state = getattr(road, "main_road_state", None)
    if state is None or "answer_a" not in state or "clicked" not in state:
        return ["figures: the road did not get through answer A"]
    session = records(road)["sessions"][0]
    journal = road.journal()
    finish = state["answer_a"]["finish"]
    a_ids = {c["delivery_id"] for c in sent_of(session, "A", "vq.direct.audio")}
    a_taken = [r for r in received_of(session, "vq.direct.audio.accepted")
               if r.get("delivery_id") in a_ids]
    begin_ms = a_taken[0]["at"] * 1000 if a_taken else state["answer_a"]["start"]["start"]
    ticks = [line for line in journal[state["answer_a"]["since"]:]
             if line.get("command") == "avatar_frame_next" and resolved(line)
             and begin_ms <= line["start"] <= finish["end"]]
    seconds = (finish["end"] - begin_ms) / 1000
    rate = len(ticks) / seconds if seconds > 0 else float("nan")
    starts = [line for line in journal if line.get("command") == "animation_pcm_start"
              and resolved(line)]
    lines = ["performance (from the click on 发送; audible = the first chunk taken + the "
             "player's 0.5 s lead):"]
    for name, clicked_key in (("A", "clicked"), ("C", "long_clicked")):
        if clicked_key not in state:
            continue
        lines.extend(answer_figures(road, state, session, journal, starts, name,
                                    state[clicked_key]))
    if "interrupt_clicked" in state:
        lines.append(interrupt_figure(journal, state["interrupt_clicked"]))
    lines.extend([
        "  animation_pcm_start, command to ready: " + ", ".join(
            f"{line['end'] - line['start']:.0f} ms" for line in starts),
        f"  frame-clock ticks while A played: {len(ticks)} in {seconds:.2f} s = {rate:.1f}/s",
        f"  second session's close requests seen by the double: "
        f"{len(state.get('second_close', []))}",
    ])
    return lines


def interrupt_figure(journal, clicked):
    """From the click on 打断并开始说话 to the next turn's first microphone frame, and to the ready
    worker start that turn waited for."""
    clicked_ms = clicked * 1000
    frames = [line for line in journal if line.get("command") == "voice_events_mic"
              and line["start"] >= clicked_ms]
    ready = [line for line in journal if line.get("command") == "animation_pcm_start"
             and resolved(line) and line["end"] >= clicked_ms]

    def since(lines, key):
        return f"{lines[0][key] - clicked_ms:.0f} ms" if lines else "none"
    return (f"  interrupt to the next turn's first microphone frame: {since(frames, 'start')} "
            f"(to its worker ready: {since(ready, 'end')})")


def answer_figures(road, state, session, journal, starts, name, clicked):
    """The figures of one typed answer: question to first audible audio, first audio to the first
    pose batch, and whether the worker was warm (its start resolved before the question)."""
    chunks = sent_of(session, name, "vq.direct.audio")
    ids = {c["delivery_id"] for c in chunks}
    accepted = [r for r in received_of(session, "vq.direct.audio.accepted")
                if r.get("delivery_id") in ids]
    clicked_ms = clicked * 1000
    pose = [line for line in journal if line.get("command") == "animation_pcm_push_pose"
            and line.get("frames", 0) > 0 and line["start"] >= clicked_ms]
    # The worker the answer used: the last start made before the question.
    before = [line for line in starts if line["start"] <= clicked_ms]
    warm = bool(before) and before[-1]["end"] <= clicked_ms

    def ms(value):
        return "n/a" if value is None else f"{value * 1000:.0f} ms"
    first_s = accepted[0]["at"] - clicked if accepted else None
    audible_s = None if first_s is None else first_s + 0.5
    pose_s = None if not pose or first_s is None else pose[0]["end"] / 1000 - accepted[0]["at"]
    return [
        f"  answer {name} ({len(chunks)} chunks, worker {'warm' if warm else 'cold'}):",
        f"    question to first audible audio: {ms(audible_s)}",
        f"    first audio taken to first pose batch: {ms(pose_s)}",
    ]
