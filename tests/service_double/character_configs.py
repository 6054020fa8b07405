"""The service's stored character settings, as the conversation scenario serves them: the voice
catalog and, per agent and model, the numbered revisions of the character's OC text and voice.

Revision 0 of every store is the service's built-in setting: the scenario's built-in text, the
model's first voice and `updatedAt` 0; it is never saved. Each save adds the next revision, stamped
with the wall clock in milliseconds. The rules the service keeps:
    a save's body     exactly schemaVersion 1, requestId (lower-case UUID version 4),
                      expectedRevision (an integer >= 0), instructions (not blank, no NUL, no
                      unpaired surrogate, at most 15,360 UTF-8 bytes), voiceId (one of the model's
                      voices); the whole body at most 16,384 bytes; else 400
    a repeated requestId
                      answers what that save stored, whatever the store holds now
    a stale expectedRevision (not the newest revision)
                      409
    history           the saved revisions, newest first, at most 64, as {revision, updatedAt}
    revision n        a saved revision (n >= 1) the store holds; else 404
Which agents exist, and their characters, is the caller's to say; so is the 404 of a model
without voices.
"""

import json
import re
import time

VOICE = re.compile(r"[a-zA-Z0-9_]{1,96}\Z")
UUID_V4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\Z")
SAVE_KEYS = {"schemaVersion", "requestId", "expectedRevision", "instructions", "voiceId"}
MAX_INSTRUCTIONS_BYTES = 15360
MAX_BODY_BYTES = 16384
MAX_SAFE_INTEGER = 2 ** 53 - 1
HISTORY_LENGTH = 64
MAX_VOICES = 16


def is_oc_text(text):
    """The OC text rule: a string, not blank, without NUL or an unpaired surrogate, and at most
    15,360 UTF-8 bytes. The JSON reader has already joined every paired surrogate."""
    return (isinstance(text, str) and text.strip() != "" and "\0" not in text
            and not any(0xD800 <= ord(c) <= 0xDFFF for c in text)
            and len(text.encode("utf-8")) <= MAX_INSTRUCTIONS_BYTES)


def is_count(value):
    """A JSON integer >= 0 within the safe range (true and false are not numbers)."""
    if isinstance(value, float) and value.is_integer():
        value = int(value)
    return type(value) is int and 0 <= value <= MAX_SAFE_INTEGER


def read_config(config, models):
    """Checks a scenario's "characterConfig" against its catalog `models`; answers it."""
    if not isinstance(config, dict) or set(config) != {"voices", "builtIn"}:
        raise ValueError("characterConfig: exactly voices and builtIn")
    listed = {model["id"] for model in models["models"]}
    voices = config["voices"]
    if not isinstance(voices, dict) or not voices:
        raise ValueError("characterConfig: voices must map models to their voices")
    for model, names in voices.items():
        if model not in listed:
            raise ValueError(f"characterConfig: {model} is not in the catalog")
        if not isinstance(names, list) or not 1 <= len(names) <= MAX_VOICES or \
                len(set(names)) != len(names) or \
                not all(isinstance(n, str) and VOICE.match(n) for n in names):
            raise ValueError(f"characterConfig: {model} needs 1 to {MAX_VOICES} distinct voices")
    # The voice catalog leaves out every model without voices; its default must stay in it.
    if models["defaultModelId"] not in voices:
        raise ValueError("characterConfig: the default model needs voices")
    built_in = config["builtIn"]
    if not isinstance(built_in, dict) or set(built_in) != {"instructions"} or \
            not is_oc_text(built_in["instructions"]):
        raise ValueError("characterConfig: builtIn needs instructions by the OC text rule")
    return config


def parse_save(raw):
    """A save's body, or None when the service refuses its shape (the voice is checked apart)."""
    if len(raw) > MAX_BODY_BYTES:
        return None
    try:
        body = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(body, dict) or set(body) != SAVE_KEYS:
        return None
    if not is_count(body["schemaVersion"]) or body["schemaVersion"] != 1:
        return None
    if not isinstance(body["requestId"], str) or not UUID_V4.match(body["requestId"]):
        return None
    if not is_count(body["expectedRevision"]) or not is_oc_text(body["instructions"]):
        return None
    if not isinstance(body["voiceId"], str) or not VOICE.match(body["voiceId"]):
        return None
    return dict(body, expectedRevision=int(body["expectedRevision"]))


class CharacterConfigs:
    """The stores of one service. Every answer is (status, JSON value)."""

    def __init__(self, config, now=time.time):
        self.voices = config["voices"]
        self.built_in = config["builtIn"]["instructions"]
        self.now = now
        self.stores = {}  # (agent, model) -> revisions, oldest first; each a dict

    def catalog(self, models):
        """The voice catalog: the models that have voices, each carrying them."""
        return {"defaultModelId": models["defaultModelId"],
                "models": [dict(model, voices=list(self.voices[model["id"]]))
                           for model in models["models"] if model["id"] in self.voices]}

    def has_model(self, model):
        return model in self.voices

    def store(self, agent, model):
        key = (agent, model)
        if key not in self.stores:
            self.stores[key] = [{"revision": 0, "instructions": self.built_in,
                                 "voiceId": self.voices[model][0], "updatedAt": 0,
                                 "requestId": None}]
        return self.stores[key]

    @staticmethod
    def record(character, model, stored):
        return {"schemaVersion": 1, "characterId": character, "modelId": model,
                "revision": stored["revision"], "updatedAt": stored["updatedAt"],
                "instructions": stored["instructions"], "voiceId": stored["voiceId"]}

    def read(self, agent, character, model):
        return 200, self.record(character, model, self.store(agent, model)[-1])

    def save(self, agent, character, model, raw):
        body = parse_save(raw)
        if body is None or body["voiceId"] not in self.voices[model]:
            return 400, {"error": "invalid_request"}
        store = self.store(agent, model)
        repeated = next((r for r in store if r["requestId"] == body["requestId"]), None)
        if repeated is not None:
            return 200, self.record(character, model, repeated)
        if body["expectedRevision"] != store[-1]["revision"]:
            return 409, {"error": "conflict"}
        saved = {"revision": store[-1]["revision"] + 1, "instructions": body["instructions"],
                 "voiceId": body["voiceId"], "updatedAt": int(self.now() * 1000),
                 "requestId": body["requestId"]}
        store.append(saved)
        return 200, self.record(character, model, saved)

    def history(self, agent, character, model):
        saved = self.store(agent, model)[1:]
        return 200, {"schemaVersion": 1, "characterId": character, "modelId": model,
                     "revisions": [{"revision": r["revision"], "updatedAt": r["updatedAt"]}
                                   for r in reversed(saved[-HISTORY_LENGTH:])]}

    def revision(self, agent, character, model, number):
        found = next((r for r in self.store(agent, model)[1:] if r["revision"] == number), None)
        if found is None:
            return 404, {"error": "not_found"}
        return 200, self.record(character, model, found)
