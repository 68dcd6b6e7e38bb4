"""The control interface for tests, under /__control/ (paths the program never uses)."""

import base64
import binascii
import json
import sqlite3
import threading
import time
import uuid

from .common import canonical_uuid, compact, decode_std_base64, json_reply, parse_json
from . import auth, rest

FAULT_ACTIONS = ("status", "delay", "drop", "hang", "truncate")


class Faults:
    """One-shot faults matched by method and path; each fires `times` times (default once)."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pending = []
        self.fired = []
        self.release = threading.Event()  # set to free every hung connection

    def add(self, spec):
        if not isinstance(spec, dict):
            return "a fault is a JSON object"
        action = spec.get("action", "status")
        if action not in FAULT_ACTIONS:
            return f"action must be one of {', '.join(FAULT_ACTIONS)}"
        if not isinstance(spec.get("path"), str) or not spec["path"].startswith("/"):
            return "path must be an absolute path"
        method = spec.get("method", "*")
        if not isinstance(method, str):
            return "method must be text"
        if action == "status" and not isinstance(spec.get("status"), int):
            return "a status fault needs an integer status"
        if "body" in spec and not isinstance(spec["body"], str):
            return "body must be text (use body_json for a JSON value)"
        padding = spec.get("pad_bytes", 0)
        if not isinstance(padding, int) or isinstance(padding, bool) or padding < 0:
            return "pad_bytes must be a non-negative integer"
        if "body_base64" in spec:
            try:
                decode_std_base64(spec["body_base64"])
            except ValueError:
                return "body_base64 is not base64"
        times = spec.get("times", 1)
        if not isinstance(times, int) or times < 1:
            return "times must be a positive integer"
        fault = dict(spec, action=action, method=method.upper(), times=times)
        with self.lock:
            self.pending.append(fault)
        return None

    def take(self, method, path):
        with self.lock:
            for fault in self.pending:
                if fault["method"] in ("*", method) and (fault["path"] == path or
                                                         (fault.get("prefix") and path.startswith(fault["path"]))):
                    fault["times"] -= 1
                    if fault["times"] == 0:
                        self.pending.remove(fault)
                    self.fired.append({"method": method, "path": path, "action": fault["action"]})
                    return fault
        return None

    def clear(self):
        with self.lock:
            self.pending = []
            self.fired = []
        # Free connections hung by earlier faults, then arm the event for new ones.
        self.release.set()
        time.sleep(0.05)
        self.release = threading.Event()


def fault_body(fault):
    if "body_json" in fault:
        return compact(fault["body_json"]).encode("utf-8"), fault.get("content_type", "application/json")
    if "body_base64" in fault:
        return decode_std_base64(fault["body_base64"]), fault.get("content_type", "application/octet-stream")
    return fault.get("body", "").encode("utf-8"), fault.get("content_type", "application/json")


class RequestLog:
    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []
        self.next_id = 1

    def add(self, request):
        body = request.body
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError:
            text = None
        with self.lock:
            entry = {"id": self.next_id, "time": time.time(), "method": request.method, "path": request.path,
                     "query": request.raw_query, "headers": [[k, v] for k, v in request.headers.items()],
                     "body_base64": base64.b64encode(body).decode("ascii"), "body_text": text}
            self.next_id += 1
            self.entries.append(entry)
            return entry

    def since(self, first_id):
        with self.lock:
            return [e for e in self.entries if e["id"] > first_id]

    def clear(self):
        with self.lock:
            self.entries = []


def ok(extra=None):
    value = {"ok": True}
    value.update(extra or {})
    return json_reply(200, value)


def bad(text, status=400):
    return json_reply(status, {"ok": False, "error": text})


def body_json(request):
    if not request.body:
        return {}, None
    try:
        return parse_json(request.body), None
    except (ValueError, UnicodeError):
        return None, bad("body is not JSON")


def handle(app, request):
    path = request.path[len("/__control"):]
    method = request.method
    if path.startswith("/updates/") and method == "PUT":
        # The raw body becomes the file, byte for byte.
        relative = path[len("/updates/"):]
        if not relative or relative.endswith("/"):
            return bad("a file path is needed")
        app.update_files[relative] = request.body
        return ok({"url": app.public_url + "/updates/" + relative})
    if path == "/updates" and method == "DELETE":
        app.update_files = {}
        return ok()
    body, error = body_json(request)
    if error:
        return error
    route = (method, path)
    if route == ("POST", "/reset"):
        app.reset()
        return ok()
    if route == ("GET", "/settings"):
        with app.store.lock:
            return ok({"settings": dict(app.store.settings)})
    if route == ("POST", "/settings"):
        if not isinstance(body, dict):
            return bad("settings are a JSON object")
        problem = app.store.update_settings(body)
        if problem:
            return bad(problem)
        with app.store.lock:
            return ok({"settings": dict(app.store.settings)})
    if route == ("GET", "/mailbox"):
        email = (request.query_value("email") or "").strip().lower()
        with app.store.lock:
            messages = [m for m in app.store.mailbox if not email or m["email"] == email]
        return ok({"messages": messages})
    if route == ("GET", "/faults"):
        with app.faults.lock:
            return ok({"pending": list(app.faults.pending), "fired": list(app.faults.fired)})
    if route == ("POST", "/faults"):
        specs = body if isinstance(body, list) else [body]
        for spec in specs:
            problem = app.faults.add(spec)
            if problem:
                return bad(problem)
        return ok()
    if route == ("DELETE", "/faults"):
        app.faults.clear()
        return ok()
    if route == ("GET", "/requests"):
        since = request.query_value("since") or "0"
        if not since.isdigit():
            return bad("since must be a request id")
        return ok({"requests": app.log.since(int(since))})
    if route == ("DELETE", "/requests"):
        app.log.clear()
        return ok()
    if route == ("POST", "/users"):
        return create_user(app, body)
    if route == ("GET", "/users"):
        with app.store.lock:
            rows = app.store.db.execute("SELECT id, email FROM users ORDER BY created_at").fetchall()
        return ok({"users": [{"id": r["id"], "email": r["email"]} for r in rows]})
    if route == ("POST", "/events"):
        return seed_events(app, body)
    if route == ("GET", "/events"):
        return list_events(app, request)
    if route == ("GET", "/vault_keys"):
        user_id = canonical_uuid(request.query_value("user_id"))
        with app.store.lock:
            row = app.store.db.execute("SELECT * FROM vault_keys WHERE user_id = ?", (user_id,)).fetchone()
        if row is None:
            return ok({"row": None})
        return ok({"row": {"user_id": row["user_id"], "updated_at": row["updated_at"],
                           **{c: json.loads(row[c]) for c in rest.JSONB_COLUMNS}}})
    if route == ("GET", "/ws"):
        return ok({"connections": app.hub.describe()})
    if route == ("GET", "/ws/frames"):
        conn = ws_connection(app, request.query_value("id"))
        if conn is None:
            return bad("no such connection", 404)
        return ok({"id": conn.id, "open": conn.open, "received": list(conn.ws.received), "sent": list(conn.ws.sent)})
    if route == ("POST", "/ws/send"):
        return ws_send(app, body)
    if route == ("POST", "/ws/drop"):
        conn = ws_connection(app, body.get("id") if isinstance(body, dict) else None)
        if conn is None:
            return bad("no such connection", 404)
        conn.ws.drop()
        return ok()
    if route == ("POST", "/ws/close"):
        if not isinstance(body, dict):
            return bad("body must be an object")
        conn = ws_connection(app, body.get("id"))
        if conn is None:
            return bad("no such connection", 404)
        conn.ws.close(int(body.get("code", 1000)), str(body.get("reason", "")))
        return ok()
    if route == ("POST", "/ws/broadcast"):
        if not isinstance(body, dict) or canonical_uuid(body.get("user_id")) is None:
            return bad("user_id required")
        count = app.hub.broadcast(canonical_uuid(body["user_id"]), str(body.get("event", "push")), body.get("payload", {}))
        return ok({"sent": count})
    return bad(f"unknown control route {method} {request.path}", 404)


def create_user(app, body):
    """Makes (or finds) a user and signs it in at once, without the e-mail."""
    if not isinstance(body, dict) or not isinstance(body.get("email"), str) or "@" not in body["email"]:
        return bad("email required")
    lifetime = body.get("expires_in")
    if lifetime is not None and (not isinstance(lifetime, int) or isinstance(lifetime, bool)):
        return bad("expires_in must be an integer")
    email = body["email"].strip().lower()
    store = app.store
    with store.lock:
        db = store.db
        row = db.execute("SELECT id FROM users WHERE email = ?", (email,)).fetchone()
        if row is None:
            user_id = canonical_uuid(body["id"]) if body.get("id") else str(uuid.uuid4())
            if user_id is None:
                return bad("id is not a UUID")
            db.execute("INSERT INTO users (id, email, created_at) VALUES (?, ?, ?)", (user_id, email, store.now()))
        else:
            user_id = row["id"]
        session = auth.issue_tokens(app, user_id, lifetime=lifetime)
    return ok({"user_id": user_id, "email": email, "session": session})


def seed_events(app, body):
    if not isinstance(body, dict) or canonical_uuid(body.get("user_id")) is None or not isinstance(body.get("rows"), list):
        return bad("user_id and rows required")
    user_id = canonical_uuid(body["user_id"])
    rows = []
    for row in body["rows"]:
        if not isinstance(row, dict) or not isinstance(row.get("seq"), int):
            return bad("every row needs an integer seq")
        try:
            blob = decode_std_base64(row.get("blob", ""))
        except ValueError:
            return bad("blob must be standard base64")
        event_id = canonical_uuid(row.get("event_id", str(uuid.uuid4())))
        client_id = canonical_uuid(row.get("client_id", str(uuid.uuid4())))
        if event_id is None or client_id is None:
            return bad("event_id and client_id must be UUIDs")
        rows.append((user_id, row["seq"], event_id, client_id, blob, app.store.now()))
    with app.store.lock:
        db = app.store.db
        try:
            with app.store.transaction():
                db.executemany("INSERT INTO events (user_id, seq, event_id, client_id, blob, created_at) VALUES (?,?,?,?,?,?)", rows)
        except sqlite3.IntegrityError as exc:
            return bad(f"rows clash with stored rows: {exc}", 409)
        head = rest.current_head(db, user_id)
    return ok({"head": head})


def list_events(app, request):
    user_id = canonical_uuid(request.query_value("user_id"))
    if user_id is None:
        return bad("user_id required")
    with app.store.lock:
        rows = app.store.db.execute("SELECT * FROM events WHERE user_id = ? ORDER BY seq", (user_id,)).fetchall()
        head = rest.current_head(app.store.db, user_id)
    return ok({"head": head, "rows": [{"seq": r["seq"], "event_id": r["event_id"], "client_id": r["client_id"],
                                       "blob": base64.b64encode(bytes(r["blob"])).decode("ascii")} for r in rows]})


def ws_connection(app, conn_id):
    if isinstance(conn_id, str) and conn_id.isdigit():
        conn_id = int(conn_id)
    if conn_id is None:
        # Without an id: the newest connection.
        described = app.hub.describe()
        if not described:
            return None
        conn_id = described[-1]["id"]
    if not isinstance(conn_id, int):
        return None
    return app.hub.find(conn_id)


def ws_send(app, body):
    if not isinstance(body, dict):
        return bad("body must be an object")
    conn = ws_connection(app, body.get("id"))
    if conn is None:
        return bad("no such connection", 404)
    try:
        if "raw_base64" in body:
            sent = conn.ws.send_raw(base64.b64decode(body["raw_base64"], validate=True))
        else:
            if "payload_base64" in body:
                payload = base64.b64decode(body["payload_base64"], validate=True)
            else:
                payload = str(body.get("text", "")).encode("utf-8")
            sent = conn.ws.send_frame(int(body.get("opcode", 1)), payload, bool(body.get("fin", True)), int(body.get("rsv", 0)))
    except (binascii.Error, ValueError):
        return bad("bad base64")
    return ok({"sent": sent})
