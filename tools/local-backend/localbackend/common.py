"""Replies, JSON helpers and the token format shared by the endpoints."""

import base64
import binascii
import hashlib
import hmac
import json
import re

UUID_RE = re.compile(r"^[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}$")


class Reply:
    """One HTTP answer: status, headers (name, value) in order, and the exact body bytes."""

    def __init__(self, status, body=b"", headers=None, content_type=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = list(headers or [])
        if content_type is not None and self.body:
            self.headers.insert(0, ("Content-Type", content_type))


def json_reply(status, value, content_type="application/json"):
    return Reply(status, compact(value), content_type=content_type)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def jsonb_text(value):
    """Text of a value as the database's binary JSON type writes it: object members ordered by the
    length of their names and then bytewise, ", " and ": " between tokens."""
    if isinstance(value, dict):
        names = sorted(value.keys(), key=lambda k: (len(k.encode("utf-8")), k.encode("utf-8")))
        return "{" + ", ".join(json.dumps(k, ensure_ascii=False) + ": " + jsonb_text(value[k]) for k in names) + "}"
    if isinstance(value, list):
        return "[" + ", ".join(jsonb_text(v) for v in value) + "]"
    return json.dumps(value, ensure_ascii=False)


def parse_json(raw):
    """The JSON value of a body, or raises ValueError. Later duplicates win, as the database's do."""
    text = raw.decode("utf-8")
    return json.loads(text)


def canonical_uuid(text):
    """Lower-case hyphenated form of a UUID text, or None when it is not one."""
    if not isinstance(text, str):
        return None
    if text.startswith("{") and text.endswith("}"):
        text = text[1:-1]
    if not UUID_RE.match(text):
        return None
    h = text.replace("-", "").lower()
    return f"{h[0:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:32]}"


def decode_std_base64(text):
    """Bytes of standard base64 with padding; surrounding or embedded white space (as the database's
    decoder allows) is ignored. Raises ValueError when it is not base64."""
    if not isinstance(text, str):
        raise ValueError("not text")
    cleaned = re.sub(r"[ \t\r\n]", "", text)
    if len(cleaned) % 4 != 0:
        raise ValueError("length")
    try:
        return base64.b64decode(cleaned, validate=True)
    except (binascii.Error, ValueError) as exc:
        raise ValueError(str(exc)) from None


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def b64url_decode(text):
    pad = "=" * (-len(text) % 4)
    return base64.urlsafe_b64decode(text + pad)


def make_jwt(secret, claims):
    header = b64url(compact({"alg": "HS256", "typ": "JWT"}).encode())
    payload = b64url(compact(claims).encode())
    signing_input = f"{header}.{payload}".encode("ascii")
    sig = hmac.new(secret.encode(), signing_input, hashlib.sha256).digest()
    return f"{header}.{payload}.{b64url(sig)}"


def read_jwt(secret, token):
    """The claims of a token signed with the secret, or None when it is malformed or forged."""
    parts = token.split(".")
    if len(parts) != 3:
        return None
    try:
        signing_input = f"{parts[0]}.{parts[1]}".encode("ascii")
        expected = hmac.new(secret.encode(), signing_input, hashlib.sha256).digest()
        if not hmac.compare_digest(expected, b64url_decode(parts[2])):
            return None
        header = json.loads(b64url_decode(parts[0]))
        if header.get("alg") != "HS256":
            return None
        claims = json.loads(b64url_decode(parts[1]))
    except (ValueError, UnicodeError, binascii.Error):
        return None
    if not isinstance(claims, dict) or not isinstance(claims.get("sub"), str) or not isinstance(claims.get("exp"), int):
        return None
    return claims


def bearer_token(headers):
    """The token of an `Authorization: Bearer` header; "" when the header is absent, None when it is
    present but not a bearer token."""
    value = headers.get("Authorization")
    if value is None:
        return ""
    scheme, _, token = value.strip().partition(" ")
    if scheme.lower() != "bearer" or not token.strip():
        return None
    return token.strip()


def check_access_token(store, token):
    """Checks an access token: (claims, None) or (None, reason) with reason one of "malformed",
    "expired", "revoked". A token stays valid until it expires unless its session was ended
    (sign-out, account deletion, refresh-token reuse)."""
    claims = read_jwt(store.jwt_secret, token)
    if claims is None:
        return None, "malformed"
    if claims["exp"] <= store.now():
        return None, "expired"
    with store.lock:
        row = store.db.execute(
            "SELECT s.revoked FROM sessions s JOIN users u ON u.id = s.user_id WHERE s.id = ? AND s.user_id = ?",
            (claims.get("session_id"), claims["sub"]),
        ).fetchone()
    if row is None or row["revoked"]:
        return None, "revoked"
    return claims, None
