"""The authentication service: sign-in e-mails with PKCE, code verification, code exchange,
refresh-token rotation and sign-out."""

import datetime
import hashlib
import hmac
import re
import secrets
import uuid

from .common import Reply, b64url, bearer_token, check_access_token, json_reply, make_jwt, parse_json

EMAIL_RE = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")
DEFAULT_REDIRECT = "brenlow://auth-callback"


def gotrue_error(status, error_code, msg):
    return json_reply(status, {"code": status, "error_code": error_code, "msg": msg})


def iso_time(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat().replace("+00:00", "Z")


def body_object(request):
    """The JSON object of a request body, or an error reply."""
    try:
        value = parse_json(request.body) if request.body else {}
    except (ValueError, UnicodeError):
        return None, gotrue_error(400, "bad_json", "Could not parse request body as JSON")
    if not isinstance(value, dict):
        return None, gotrue_error(400, "bad_json", "Could not parse request body as JSON")
    return value, None


def user_json(row, now):
    created = iso_time(row["created_at"])
    return {
        "id": row["id"],
        "aud": "authenticated",
        "role": "authenticated",
        "email": row["email"],
        "email_confirmed_at": created,
        "phone": "",
        "confirmed_at": created,
        "last_sign_in_at": iso_time(now),
        "app_metadata": {"provider": "email", "providers": ["email"]},
        "user_metadata": {},
        "identities": [],
        "created_at": created,
        "updated_at": iso_time(now),
        "is_anonymous": False,
    }


def new_refresh_token():
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    return "".join(secrets.choice(alphabet) for _ in range(12))


def issue_tokens(app, user_id, session_id=None, lifetime=None, parent=None, current_refresh=None):
    """Makes a session (or continues one) and returns the token reply; caller holds the store lock.
    A new refresh token is made (its parent the one it replaces), unless `current_refresh` is given:
    then the reply carries that token, the session's active one, with a new access token."""
    store = app.store
    now = store.now()
    db = store.db
    if session_id is None:
        session_id = str(uuid.uuid4())
        db.execute("INSERT INTO sessions (id, user_id, created_at) VALUES (?, ?, ?)", (session_id, user_id, now))
    if current_refresh is None:
        refresh = new_refresh_token()
        db.execute("INSERT INTO refresh_tokens (token, session_id, parent) VALUES (?, ?, ?)",
                   (refresh, session_id, parent))
    else:
        refresh = current_refresh
    user = db.execute("SELECT * FROM users WHERE id = ?", (user_id,)).fetchone()
    if lifetime is None:
        lifetime = int(store.settings["access_token_lifetime"])
    iat = int(now)
    exp = iat + lifetime
    claims = {
        "aal": "aal1",
        "aud": "authenticated",
        "email": user["email"],
        "exp": exp,
        "iat": iat,
        "is_anonymous": False,
        "iss": app.public_url + "/auth/v1",
        "role": "authenticated",
        "session_id": session_id,
        "sub": user_id,
    }
    return {
        "access_token": make_jwt(store.jwt_secret, claims),
        "token_type": "bearer",
        "expires_in": lifetime,
        "expires_at": exp,
        "refresh_token": refresh,
        "user": user_json(user, now),
    }


def pkce_matches(challenge, method, verifier):
    if method == "s256":
        computed = b64url(hashlib.sha256(verifier.encode("utf-8")).digest())
    else:
        computed = verifier
    return hmac.compare_digest(computed.encode("utf-8"), challenge.encode("utf-8"))


def callback_link(redirect_to, auth_code):
    sep = "&" if "?" in redirect_to else "?"
    return f"{redirect_to}{sep}code={auth_code}"


def handle(app, request):
    path = request.path
    routes = {
        "/auth/v1/otp": ("POST", send_otp),
        "/auth/v1/verify": ("POST", verify),
        "/auth/v1/token": ("POST", token),
        "/auth/v1/logout": ("POST", logout),
        "/auth/v1/user": ("GET", current_user),
    }
    route = routes.get(path)
    if route is None:
        return gotrue_error(404, "not_found", "Not Found")
    if request.method != route[0]:
        return gotrue_error(405, "method_not_allowed", "Method Not Allowed")
    return route[1](app, request)


def send_otp(app, request):
    body, error = body_object(request)
    if error:
        return error
    email = body.get("email")
    if not isinstance(email, str) or not email:
        return gotrue_error(400, "validation_failed", "An email address is required")
    email = email.strip().lower()
    if not EMAIL_RE.match(email) or len(email) > 255:
        return gotrue_error(400, "validation_failed", "Unable to validate email address: invalid format")
    challenge = body.get("code_challenge") or ""
    method = body.get("code_challenge_method") or ""
    if not isinstance(challenge, str) or not isinstance(method, str):
        return gotrue_error(400, "validation_failed", "PKCE flow requires code_challenge_method and code_challenge")
    if bool(challenge) != bool(method):
        return gotrue_error(400, "validation_failed", "PKCE flow requires code_challenge_method and code_challenge")
    method = method.lower()
    if challenge:
        if method not in ("s256", "plain"):
            return gotrue_error(400, "validation_failed", "Code challenge method not supported")
        if not 43 <= len(challenge) <= 128:
            return gotrue_error(400, "validation_failed", "code challenge has to be between 43 and 128 characters")
    create_user = body.get("create_user", True)
    # Only the program's own scheme may receive the code; anything else falls back to it, so the
    # server never sends a sign-in code to an address chosen by the caller.
    redirect_to = request.query_value("redirect_to") or DEFAULT_REDIRECT
    if not redirect_to.lower().startswith("brenlow://"):
        redirect_to = DEFAULT_REDIRECT

    store = app.store
    with store.lock:
        now = store.now()
        settings = store.settings
        db = store.db
        sends = db.execute(
            "SELECT at FROM email_sends WHERE email = ? AND at > ? ORDER BY at",
            (email, now - float(settings["email_rate_window"])),
        ).fetchall()
        if len(sends) >= int(settings["email_rate_limit"]):
            return gotrue_error(429, "over_email_send_rate_limit", "email rate limit exceeded")
        interval = float(settings["email_min_interval"])
        if sends and interval > 0 and now - sends[-1]["at"] < interval:
            wait = int(interval - (now - sends[-1]["at"])) + 1
            return gotrue_error(429, "over_email_send_rate_limit",
                                f"For security purposes, you can only request this after {wait} seconds.")
        user = db.execute("SELECT * FROM users WHERE email = ?", (email,)).fetchone()
        if user is None:
            if create_user is False:
                return gotrue_error(422, "otp_disabled", "Signups not allowed for otp")
            user_id = str(uuid.uuid4())
            db.execute("INSERT INTO users (id, email, created_at) VALUES (?, ?, ?)", (user_id, email, now))
        else:
            user_id = user["id"]
        code = f"{secrets.randbelow(1000000):06d}"
        auth_code = str(uuid.uuid4()) if challenge else None
        # A new e-mail replaces the previous code and link of the address.
        db.execute("DELETE FROM otps WHERE email = ?", (email,))
        db.execute(
            "INSERT INTO otps (email, user_id, code, auth_code, challenge, method, issued_at) VALUES (?,?,?,?,?,?,?)",
            (email, user_id, code, auth_code, challenge or None, method or None, now),
        )
        db.execute("INSERT INTO email_sends (email, at) VALUES (?, ?)", (email, now))
        link = callback_link(redirect_to, auth_code) if auth_code else None
        message = {"email": email, "code": code, "link": link, "auth_code": auth_code,
                   "redirect_to": redirect_to, "sent_at": now}
        store.mailbox.append(message)
    app.print_mail(message)
    return json_reply(200, {})


def verify(app, request):
    body, error = body_object(request)
    if error:
        return error
    kind = body.get("type")
    email = body.get("email")
    code = body.get("token")
    if kind not in ("email", "magiclink", "signup"):
        return gotrue_error(400, "validation_failed", "Verify requires a verification type")
    if not isinstance(email, str) or not isinstance(code, str) or not email or not code:
        return gotrue_error(400, "validation_failed", "Verify requires either a token or a token hash")
    email = email.strip().lower()
    store = app.store
    with store.lock:
        db = store.db
        now = store.now()
        otp = db.execute("SELECT * FROM otps WHERE email = ?", (email,)).fetchone()
        if otp is None:
            return gotrue_error(403, "otp_expired", "Token has expired or is invalid")
        if otp["attempts"] >= int(store.settings["otp_max_attempts"]):
            return gotrue_error(429, "over_request_rate_limit", "Request rate limit reached")
        expired = now - otp["issued_at"] > float(store.settings["otp_lifetime"])
        if otp["code_used"] or expired or not hmac.compare_digest(otp["code"].encode(), code.encode()):
            db.execute("UPDATE otps SET attempts = attempts + 1 WHERE email = ?", (email,))
            return gotrue_error(403, "otp_expired", "Token has expired or is invalid")
        # One e-mail signs in once: its link dies with its code.
        db.execute("UPDATE otps SET code_used = 1, link_used = 1 WHERE email = ?", (email,))
        reply = issue_tokens(app, otp["user_id"])
    return json_reply(200, reply)


def token(app, request):
    grant = request.query_value("grant_type")
    if grant == "pkce":
        return exchange_code(app, request)
    if grant == "refresh_token":
        return refresh(app, request)
    return gotrue_error(400, "unsupported_grant_type", "unsupported_grant_type")


def exchange_code(app, request):
    body, error = body_object(request)
    if error:
        return error
    auth_code = body.get("auth_code")
    verifier = body.get("code_verifier")
    if not isinstance(auth_code, str) or not isinstance(verifier, str) or not auth_code or not verifier:
        return gotrue_error(400, "validation_failed", "invalid request: both auth code and code verifier should be non-empty")
    store = app.store
    with store.lock:
        db = store.db
        otp = db.execute("SELECT * FROM otps WHERE auth_code = ?", (auth_code,)).fetchone()
        if otp is None or otp["link_used"]:
            return gotrue_error(404, "flow_state_not_found", "invalid flow state, no valid flow state found")
        if store.now() - otp["issued_at"] > float(store.settings["flow_state_lifetime"]):
            return gotrue_error(403, "flow_state_expired", "invalid flow state, flow state has expired")
        if not pkce_matches(otp["challenge"], otp["method"], verifier):
            return gotrue_error(403, "bad_code_verifier", "code challenge does not match previously saved code verifier")
        db.execute("UPDATE otps SET code_used = 1, link_used = 1 WHERE auth_code = ?", (auth_code,))
        reply = issue_tokens(app, otp["user_id"])
    return json_reply(200, reply)


def refresh(app, request):
    body, error = body_object(request)
    if error:
        return error
    presented = body.get("refresh_token")
    if not isinstance(presented, str) or not presented:
        return gotrue_error(400, "validation_failed", "refresh_token required")
    store = app.store
    with store.lock:
        db = store.db
        now = store.now()
        row = db.execute(
            "SELECT r.token, r.revoked, r.revoked_at, r.session_id, s.user_id, s.revoked AS session_revoked "
            "FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id WHERE r.token = ?",
            (presented,),
        ).fetchone()
        if row is None or row["session_revoked"]:
            return gotrue_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found")
        if row["revoked"]:
            # A rotated token came back, as when a client lost the reply of its refresh. The session's
            # current tokens answer it when it is the active token's parent, or within the reuse interval
            # after it was rotated; later it is refused, and the session itself goes on.
            active = db.execute(
                "SELECT token, parent FROM refresh_tokens WHERE session_id = ? AND revoked = 0 "
                "ORDER BY rowid DESC LIMIT 1", (row["session_id"],)).fetchone()
            interval = float(store.settings["refresh_token_reuse_interval"])
            recent = row["revoked_at"] is not None and now - row["revoked_at"] <= interval
            if active is not None and (active["parent"] == presented or recent):
                reply = issue_tokens(app, row["user_id"], session_id=row["session_id"],
                                     current_refresh=active["token"])
                return json_reply(200, reply)
            return gotrue_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used")
        db.execute("UPDATE refresh_tokens SET revoked = 1, revoked_at = ? WHERE token = ?", (now, presented))
        reply = issue_tokens(app, row["user_id"], session_id=row["session_id"], parent=presented)
    return json_reply(200, reply)


def authenticated(app, request):
    token_text = bearer_token(request.headers)
    if not token_text:
        return None, gotrue_error(401, "no_authorization", "This endpoint requires a Bearer token")
    claims, reason = check_access_token(app.store, token_text)
    if claims is None:
        text = {"expired": "invalid JWT: unable to parse or verify signature, token has invalid claims: token is expired",
                "revoked": "Session from session_id claim in JWT does not exist",
                "malformed": "invalid JWT: unable to parse or verify signature"}[reason]
        return None, gotrue_error(403, "bad_jwt" if reason != "revoked" else "session_not_found", text)
    return claims, None


def logout(app, request):
    claims, error = authenticated(app, request)
    if error:
        return error
    scope = request.query_value("scope") or "global"
    if scope not in ("global", "local", "others"):
        return gotrue_error(400, "validation_failed", "Unsupported logout scope")
    store = app.store
    with store.lock:
        db = store.db
        if scope == "local":
            ended = [claims["session_id"]]
        else:
            rows = db.execute("SELECT id FROM sessions WHERE user_id = ? AND revoked = 0", (claims["sub"],)).fetchall()
            ended = [r["id"] for r in rows if scope == "global" or r["id"] != claims["session_id"]]
        for session_id in ended:
            db.execute("UPDATE sessions SET revoked = 1 WHERE id = ?", (session_id,))
            db.execute("UPDATE refresh_tokens SET revoked = 1 WHERE session_id = ?", (session_id,))
    return Reply(204)


def current_user(app, request):
    claims, error = authenticated(app, request)
    if error:
        return error
    with app.store.lock:
        row = app.store.db.execute("SELECT * FROM users WHERE id = ?", (claims["sub"],)).fetchone()
    if row is None:
        return gotrue_error(403, "user_not_found", "User from sub claim in JWT does not exist")
    return json_reply(200, user_json(row, app.store.now()))
