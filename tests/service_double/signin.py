"""The sign-in routes of the service double, as the sign-in service answers them by default.

A small user table stands in for the service's accounts; it starts with one user:
    username "ann", e-mail "ann@example.test", password "correct-horse-1", name "Ann".
Every route answers JSON ("application/json"):

    POST /api/auth/sign-in/username  {"username", "password"}   known: 200 with a new token in
    POST /api/auth/sign-in/email     {"email", "password"}      set-auth-token, body {"token",
                                                                "user"}; else 401
    POST /api/auth/sign-up/email     {"email", "password", "name"}  a new user: 200 as above;
                                                                an e-mail already known: 422
    GET  /api/auth/get-session       a known bearer: 200 {"session": {"id", "userId"},
                                     "user": {"id", "name", "email", "username"}}; else 401
    POST /api/auth/email-otp/send-verification-otp   200 {"success": true}
    POST /api/auth/email-otp/verify-email            200 {"status": true}
    POST /api/auth/sign-out          200 {"success": true}; a known bearer's session ends

A body that is not a JSON object with the route's string members gets 400. Tokens are 43
characters of the URL-safe Base64 alphabet, which the client's token syntax accepts. A script for
a method and path still overrides the route (see core.py).

A test (or the demo service) may replace the user table on the double's control:

    {"op": "accounts", "users": [{"username", "email", "password", "name"}, ...]}
                              -> {"ok": true}; these users alone from then on, each with a new
                                 id (string members; "username" may be null); the sign-ins
                                 handed out so far end

The service's operator may revoke every sign-in at once, as a test asks on the double's control:

    {"op": "revoke_sign_ins"}  -> {"ok": true, "revoked": N}
                                  every token handed out so far is unknown from then on, so every
                                  route of the service answers it 401 (a new sign-in still works)
"""

import functools
import json
import secrets


class SignIn:
    def __init__(self):
        self.users = [{
            "id": "usr_" + "a1" * 20,
            "username": "ann",
            "email": "ann@example.test",
            "password": "correct-horse-1",
            "name": "Ann",
        }]
        self.sessions = {}  # token -> (session id, user id)

    def user_where(self, key, value):
        return next((u for u in self.users if u[key] == value), None)

    def start_session(self, user):
        token = secrets.token_urlsafe(32)
        self.sessions[token] = ("ses_" + secrets.token_hex(16), user["id"])
        return {
            "status": 200,
            "headers": [["Content-Type", "application/json"], ["set-auth-token", token]],
            "body": json_text({"token": token, "user": public(user)}),
        }

    def bearer(self, request):
        for name, value in request["headers"]:
            if name == b"authorization" and value.startswith(b"Bearer "):
                return value[len(b"Bearer "):].decode("latin-1")
        return None

    async def sign_in(self, request, key, refusal_code):
        """The sign-in by user name or by e-mail: `key` names the member that finds the user."""
        fields = members(request, key, "password")
        if fields is None:
            return bad_request()
        user = self.user_where(key, fields[key])
        if user is None or user["password"] != fields["password"]:
            return refusal(401, refusal_code)
        return self.start_session(user)

    async def sign_up(self, request):
        fields = members(request, "email", "password", "name")
        if fields is None:
            return bad_request()
        if self.user_where("email", fields["email"]) is not None:
            return refusal(422, "USER_ALREADY_EXISTS")
        user = {
            "id": "usr_" + secrets.token_hex(20),
            "username": None,
            "email": fields["email"],
            "password": fields["password"],
            "name": fields["name"],
        }
        self.users.append(user)
        return self.start_session(user)

    async def get_session(self, request):
        session = self.sessions.get(self.bearer(request))
        if session is None:
            return refusal(401, "UNAUTHORIZED")
        session_id, user_id = session
        return ok({"session": {"id": session_id, "userId": user_id},
                   "user": public(self.user_where("id", user_id))})

    async def send_otp(self, request):
        return ok({"success": True})

    async def verify_email(self, request):
        return ok({"status": True})

    async def sign_out(self, request):
        self.sessions.pop(self.bearer(request), None)
        return ok({"success": True})

    async def op_accounts(self, command):
        users = command.get("users")
        keys = ("username", "email", "password", "name")
        if not isinstance(users, list) or not all(
                isinstance(u, dict) and set(u) == set(keys)
                and all(isinstance(u[k], str) for k in keys if k != "username")
                and (u["username"] is None or isinstance(u["username"], str)) for u in users):
            return {"error": "accounts: a list of users with string " + ", ".join(keys)}
        self.users = [dict(u, id="usr_" + secrets.token_hex(20)) for u in users]
        self.sessions.clear()
        return {"ok": True}

    async def op_revoke(self, command):
        revoked = len(self.sessions)
        self.sessions.clear()
        return {"ok": True, "revoked": revoked}


def json_text(value):
    return json.dumps(value, separators=(",", ":"))


def ok(value):
    return {"status": 200, "headers": [["Content-Type", "application/json"]],
            "body": json_text(value)}


def refusal(status, code):
    return {"status": status, "headers": [["Content-Type", "application/json"]],
            "body": json_text({"code": code, "message": code.replace("_", " ").lower()})}


def bad_request():
    return refusal(400, "BAD_REQUEST")


def public(user):
    shown = {"id": user["id"], "name": user["name"], "email": user["email"]}
    if user["username"] is not None:
        shown["username"] = user["username"]
    return shown


def members(request, *names):
    """The body's named string members, or None when the body does not have them all."""
    try:
        value = json.loads(request["body"].decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
    if not isinstance(value, dict) or not all(isinstance(value.get(n), str) for n in names):
        return None
    return value


async def install(double):
    signin = SignIn()
    double.add_route("POST", "/api/auth/sign-in/username",
                     functools.partial(signin.sign_in, key="username",
                                       refusal_code="INVALID_USERNAME_OR_PASSWORD"))
    double.add_route("POST", "/api/auth/sign-in/email",
                     functools.partial(signin.sign_in, key="email",
                                       refusal_code="INVALID_EMAIL_OR_PASSWORD"))
    double.add_route("POST", "/api/auth/sign-up/email", signin.sign_up)
    double.add_route("GET", "/api/auth/get-session", signin.get_session)
    double.add_route("POST", "/api/auth/email-otp/send-verification-otp", signin.send_otp)
    double.add_route("POST", "/api/auth/email-otp/verify-email", signin.verify_email)
    double.add_route("POST", "/api/auth/sign-out", signin.sign_out)
    double.add_op("revoke_sign_ins", signin.op_revoke)
    double.add_op("accounts", signin.op_accounts)
