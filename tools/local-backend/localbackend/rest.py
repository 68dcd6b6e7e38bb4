"""The REST interface: the `vault_keys` table under row-level security, the `push_events` and
`pull_events` procedures, and the `delete-account` server function."""

import base64
import datetime
import json
import sqlite3

from .common import Reply, bearer_token, canonical_uuid, check_access_token, compact, decode_std_base64, json_reply, jsonb_text, parse_json

JSON_UTF8 = "application/json; charset=utf-8"
VAULT_COLUMNS = ("user_id", "wrapped_by_password", "password_kdf", "wrapped_by_recovery", "updated_at")
JSONB_COLUMNS = ("wrapped_by_password", "password_kdf", "wrapped_by_recovery")
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1
MAX_PUSH = 500
MAX_PULL = 1000


def pg_error(status, code, message, details=None, hint=None):
    return json_reply(status, {"code": code, "details": details, "hint": hint, "message": message}, JSON_UTF8)


def rows_reply(status, rows, headers=None):
    """A JSON array of rows written the way the database aggregates them."""
    body = "[" + ", \n ".join(rows) + "]"
    return Reply(status, body, headers=headers, content_type=JSON_UTF8)


def caller(app, request):
    """(user id or None for the anonymous role, None) or (None, error reply)."""
    token = bearer_token(request.headers)
    if token == "":
        return None, None
    if token is None:
        return None, pg_error(401, "PGRST302", "Authorization header has an incorrect format")
    claims, reason = check_access_token(app.store, token)
    if claims is None:
        if reason == "expired":
            return None, pg_error(401, "PGRST303", "JWT expired")
        if reason == "revoked":
            return None, pg_error(401, "PGRST301", "JWT session is no longer valid")
        return None, pg_error(401, "PGRST301", "JWSError JWSInvalidSignature")
    return claims["sub"], None


def rls_denied(user_id, what):
    # The database answers 42501 with 401 to the anonymous role and with 403 to a signed-in one.
    return pg_error(401 if user_id is None else 403, "42501", what)


def handle(app, request):
    user_id, error = caller(app, request)
    if error:
        return error
    path = request.path
    if path.startswith("/rest/v1/rpc/"):
        return rpc(app, request, user_id, path[len("/rest/v1/rpc/"):])
    if path == "/rest/v1/vault_keys":
        return vault_keys(app, request, user_id)
    name = path[len("/rest/v1/"):]
    return pg_error(404, "PGRST205", f"Could not find the table 'public.{name}' in the schema cache")


# ---- vault_keys


def format_timestamp(value):
    text = value.astimezone(datetime.timezone.utc).isoformat()
    return text


def parse_timestamp(text):
    if not isinstance(text, str):
        return None
    try:
        value = datetime.datetime.fromisoformat(text.strip().replace(" ", "T", 1))
    except ValueError:
        return None
    if value.tzinfo is None:
        value = value.replace(tzinfo=datetime.timezone.utc)
    return value


def row_json(row, columns):
    parts = []
    for column in columns:
        value = row[column]
        rendered = jsonb_text(json.loads(value)) if column in JSONB_COLUMNS else json.dumps(value)
        parts.append(json.dumps(column) + ":" + rendered)
    return "{" + ",".join(parts) + "}"


def parse_select(request):
    raw = request.query_value("select")
    if raw is None or raw.strip() == "*":
        return list(VAULT_COLUMNS), None
    columns = [c.strip() for c in raw.split(",")]
    for column in columns:
        if column == "*":
            continue
        if column not in VAULT_COLUMNS:
            return None, pg_error(400, "42703", f"column vault_keys.{column} does not exist")
    expanded = []
    for column in columns:
        expanded.extend(VAULT_COLUMNS if column == "*" else [column])
    return expanded, None


def parse_filters(request):
    """The row filters of the query as (column, op, value) or an error reply."""
    filters = []
    for name, value in request.query:
        if name in ("select", "limit", "offset", "order", "columns", "on_conflict"):
            continue
        if name not in VAULT_COLUMNS:
            return None, pg_error(400, "42703", f"column vault_keys.{name} does not exist")
        op, dot, operand = value.partition(".")
        if not dot or op not in ("eq", "neq", "is"):
            return None, pg_error(400, "PGRST100", f'"failed to parse filter ({value})" (line 1, column 1)')
        if name == "user_id" and op in ("eq", "neq"):
            canonical = canonical_uuid(operand)
            if canonical is None:
                return None, pg_error(400, "22P02", f'invalid input syntax for type uuid: "{operand}"')
            operand = canonical
        filters.append((name, op, operand))
    return filters, None


def select_rows(db, user_id, filters):
    """Rows visible to the caller (its own) that pass the filters; the caller holds the lock."""
    if user_id is None:
        return []
    rows = db.execute("SELECT * FROM vault_keys WHERE user_id = ?", (user_id,)).fetchall()
    kept = []
    for row in rows:
        ok = True
        for column, op, operand in filters:
            value = row[column]
            if op == "eq":
                ok = ok and value == operand
            elif op == "neq":
                ok = ok and value != operand
            elif op == "is":
                ok = ok and (operand.lower() == "null") == (value is None)
        if ok:
            kept.append(row)
    return kept


def parse_prefer(request):
    prefs = {}
    for header in request.headers.get_all("Prefer") or []:
        for item in header.split(","):
            key, _, value = item.strip().partition("=")
            prefs[key.strip()] = value.strip()
    return prefs


def checked_values(body, user_id, partial):
    """Column values of a body row: (dict, None) or (None, error reply)."""
    if not isinstance(body, dict):
        return None, pg_error(400, "PGRST102", "All object keys must match")
    values = {}
    for name, value in body.items():
        if name not in VAULT_COLUMNS:
            return None, pg_error(400, "PGRST204", f"Could not find the '{name}' column of 'vault_keys' in the schema cache")
        if value is None:
            return None, pg_error(400, "23502", f'null value in column "{name}" of relation "vault_keys" violates not-null constraint')
        if name == "user_id":
            canonical = canonical_uuid(value)
            if canonical is None:
                return None, pg_error(400, "22P02", f'invalid input syntax for type uuid: "{value}"')
            values[name] = canonical
        elif name == "updated_at":
            stamp = parse_timestamp(value)
            if stamp is None:
                return None, pg_error(400, "22007", f'invalid input syntax for type timestamp with time zone: "{value}"')
            values[name] = format_timestamp(stamp)
        else:
            values[name] = compact(value)
    if not partial:
        values.setdefault("user_id", user_id)
        values.setdefault("updated_at", format_timestamp(datetime.datetime.now(datetime.timezone.utc)))
        for name in JSONB_COLUMNS:
            if name not in values:
                return None, pg_error(400, "23502", f'null value in column "{name}" of relation "vault_keys" violates not-null constraint')
    return values, None


def read_body(request):
    try:
        return parse_json(request.body), None
    except (ValueError, UnicodeError):
        return None, pg_error(400, "PGRST102", "Empty or invalid json")


def vault_keys(app, request, user_id):
    method = request.method
    columns, error = parse_select(request)
    if error:
        return error
    if method in ("GET", "HEAD"):
        return get_vault_keys(app, request, user_id, columns)
    if method == "POST":
        return insert_vault_keys(app, request, user_id, columns)
    if method == "PATCH":
        return update_vault_keys(app, request, user_id, columns)
    if method == "DELETE":
        return delete_vault_keys(app, request, user_id, columns)
    return pg_error(405, "PGRST117", f"Unsupported HTTP method: {method}")


def get_vault_keys(app, request, user_id, columns):
    filters, error = parse_filters(request)
    if error:
        return error
    limit = request.query_value("limit")
    offset = request.query_value("offset") or "0"
    if (limit is not None and not limit.isdigit()) or not offset.isdigit():
        return pg_error(400, "PGRST100", '"failed to parse limit" (line 1, column 1)')
    with app.store.lock:
        rows = select_rows(app.store.db, user_id, filters)
    rows = rows[int(offset):]
    if limit is not None:
        rows = rows[: int(limit)]
    content_range = f"{offset}-{int(offset) + len(rows) - 1}/*" if rows else "*/0"
    reply = rows_reply(200, [row_json(r, columns) for r in rows], headers=[("Content-Range", content_range)])
    if request.method == "HEAD":
        reply.body = b""
    return reply


def insert_vault_keys(app, request, user_id, columns):
    body, error = read_body(request)
    if error:
        return error
    items = body if isinstance(body, list) else [body]
    prepared = []
    for item in items:
        values, error = checked_values(item, user_id, partial=False)
        if error:
            return error
        prepared.append(values)
    store = app.store
    with store.lock:
        db = store.db
        # Row-level security is checked before the unique key, as the database does.
        for values in prepared:
            if user_id is None or values["user_id"] != user_id:
                return rls_denied(user_id, 'new row violates row-level security policy for table "vault_keys"')
        seen = set()
        for values in prepared:
            exists = db.execute("SELECT 1 FROM vault_keys WHERE user_id = ?", (values["user_id"],)).fetchone()
            if exists or values["user_id"] in seen:
                return pg_error(409, "23505", 'duplicate key value violates unique constraint "vault_keys_pkey"',
                                details=f"Key (user_id)=({values['user_id']}) already exists.")
            seen.add(values["user_id"])
        with store.transaction():
            for values in prepared:
                db.execute("INSERT INTO vault_keys (user_id, wrapped_by_password, password_kdf, wrapped_by_recovery, updated_at) "
                           "VALUES (:user_id, :wrapped_by_password, :password_kdf, :wrapped_by_recovery, :updated_at)", values)
        rows = [db.execute("SELECT * FROM vault_keys WHERE user_id = ?", (v["user_id"],)).fetchone() for v in prepared]
    if parse_prefer(request).get("return") == "representation":
        return rows_reply(201, [row_json(r, columns) for r in rows])
    return Reply(201, b"", headers=[("Content-Range", "*/*")])


def update_vault_keys(app, request, user_id, columns):
    filters, error = parse_filters(request)
    if error:
        return error
    body, error = read_body(request)
    if error:
        return error
    values, error = checked_values(body, user_id, partial=True)
    if error:
        return error
    store = app.store
    with store.lock:
        db = store.db
        rows = select_rows(db, user_id, filters)
        if rows and "user_id" in values and values["user_id"] != user_id:
            return rls_denied(user_id, 'new row violates row-level security policy for table "vault_keys"')
        updated = []
        if rows and values:
            # Column names come from the fixed column list (checked_values), never from the caller.
            assignments = ", ".join(f"{name} = :{name}" for name in VAULT_COLUMNS if name in values)
            with store.transaction():
                for row in rows:
                    db.execute(f"UPDATE vault_keys SET {assignments} WHERE user_id = :key", dict(values, key=row["user_id"]))
        for row in rows:
            key = values.get("user_id", row["user_id"])
            updated.append(db.execute("SELECT * FROM vault_keys WHERE user_id = ?", (key,)).fetchone())
    if parse_prefer(request).get("return") == "representation":
        return rows_reply(200, [row_json(r, columns) for r in updated])
    return Reply(204, b"", headers=[("Content-Range", f"0-{len(updated) - 1}/*" if updated else "*/*")])


def delete_vault_keys(app, request, user_id, columns):
    filters, error = parse_filters(request)
    if error:
        return error
    with app.store.lock:
        db = app.store.db
        rows = select_rows(db, user_id, filters)
        for row in rows:
            db.execute("DELETE FROM vault_keys WHERE user_id = ?", (row["user_id"],))
    if parse_prefer(request).get("return") == "representation":
        return rows_reply(200, [row_json(r, columns) for r in rows])
    return Reply(204)


# ---- procedures


PROCEDURES = {"push_events": ("events", "expected_head"), "pull_events": ("after_seq", "max_count")}


def as_int64(value, name):
    """An integer argument as the database casts it: (int, None) or (None, error reply)."""
    if isinstance(value, bool) or value is None:
        return None, pg_error(400, "22P02", f'invalid input syntax for type bigint: "{json.dumps(value)}"')
    if isinstance(value, float):
        if not value.is_integer():
            return None, pg_error(400, "22P02", f'invalid input syntax for type bigint: "{value}"')
        value = int(value)
    if isinstance(value, str):
        try:
            value = int(value.strip())
        except ValueError:
            return None, pg_error(400, "22P02", f'invalid input syntax for type bigint: "{value}"')
    if not isinstance(value, int):
        return None, pg_error(400, "22P02", f"invalid input syntax for type bigint: {name}")
    if not INT64_MIN <= value <= INT64_MAX:
        return None, pg_error(400, "22003", "value out of range for type bigint")
    return value, None


def rpc(app, request, user_id, name):
    if name not in PROCEDURES:
        return pg_error(404, "PGRST202", f"Could not find the function public.{name} without parameters in the schema cache",
                        hint="Perhaps you meant to call the function public.pull_events")
    if request.method != "POST":
        return pg_error(405, "PGRST101", f"Cannot use the {request.method} method on RPC")
    body, error = read_body(request) if request.body else ({}, None)
    if error:
        return error
    params = PROCEDURES[name]
    if not isinstance(body, dict) or sorted(body.keys()) != list(params):
        given = ", ".join(sorted(body.keys())) if isinstance(body, dict) else ""
        return pg_error(404, "PGRST202",
                        f"Could not find the function public.{name}({given}) in the schema cache",
                        hint=f"Perhaps you meant to call the function public.{name}({', '.join(params)})")
    if user_id is None:
        return pg_error(401, "42501", f"permission denied for function {name}")
    if name == "push_events":
        return push_events(app, user_id, body)
    return pull_events(app, user_id, body)


def push_events(app, user_id, body):
    expected, error = as_int64(body["expected_head"], "expected_head")
    if error:
        return error
    events = body["events"]
    if not isinstance(events, list):
        return pg_error(400, "22023", "events must be a JSON array")
    if not 1 <= len(events) <= MAX_PUSH:
        return pg_error(400, "P0001", f"events must hold 1 to {MAX_PUSH} rows")
    store = app.store
    with store.lock:
        db = store.db
        head = current_head(db, user_id)
        if expected != head:
            return Reply(200, jsonb_text({"head": head, "status": "conflict"}), content_type=JSON_UTF8)
        rows = []
        for index, event in enumerate(events):
            if not isinstance(event, dict):
                return pg_error(400, "22023", f"event {index} is not an object")
            event_id = canonical_uuid(event.get("event_id"))
            client_id = canonical_uuid(event.get("client_id"))
            if event_id is None or client_id is None:
                bad = event.get("event_id") if event_id is None else event.get("client_id")
                return pg_error(400, "22P02", f'invalid input syntax for type uuid: "{bad}"')
            try:
                blob = decode_std_base64(event.get("blob"))
            except ValueError:
                return pg_error(400, "22023", f"event {index}: blob is not valid base64")
            rows.append((user_id, head + index + 1, event_id, client_id, blob, store.now()))
        # All rows or none: one transaction, rolled back on a repeated event id.
        try:
            with store.transaction():
                db.executemany("INSERT INTO events (user_id, seq, event_id, client_id, blob, created_at) VALUES (?,?,?,?,?,?)", rows)
        except sqlite3.IntegrityError:
            return pg_error(409, "23505", 'duplicate key value violates unique constraint "events_user_id_event_id_key"')
        new_head = head + len(rows)
    app.hub.broadcast_push(user_id, new_head)
    return Reply(200, jsonb_text({"head": new_head, "status": "ok"}), content_type=JSON_UTF8)


def current_head(db, user_id):
    row = db.execute("SELECT MAX(seq) AS head FROM events WHERE user_id = ?", (user_id,)).fetchone()
    return row["head"] if row["head"] is not None else 0


def pull_events(app, user_id, body):
    after, error = as_int64(body["after_seq"], "after_seq")
    if error:
        return error
    count, error = as_int64(body["max_count"], "max_count")
    if error:
        return error
    count = max(0, min(count, MAX_PULL))
    with app.store.lock:
        rows = app.store.db.execute(
            "SELECT event_id, client_id, seq, blob FROM events WHERE user_id = ? AND seq > ? ORDER BY seq LIMIT ?",
            (user_id, after, count),
        ).fetchall()
    return rows_reply(200, [pulled_row_json(r) for r in rows])


def pulled_row_json(row):
    # The blob goes out as standard base64 on one line (no line breaks every 76 characters).
    blob = base64.b64encode(bytes(row["blob"])).decode("ascii")
    return compact({"event_id": row["event_id"], "client_id": row["client_id"], "seq": row["seq"], "blob": blob})


# ---- server functions


def function(app, request):
    name = request.path[len("/functions/v1/"):]
    if name != "delete-account":
        return json_reply(404, {"code": "NOT_FOUND", "message": "Requested function was not found"})
    token = bearer_token(request.headers)
    if not token:
        return json_reply(401, {"code": 401, "message": "Missing authorization header"})
    claims, _ = check_access_token(app.store, token)
    if claims is None:
        return json_reply(401, {"code": 401, "message": "Invalid JWT"})
    if request.method != "POST":
        return json_reply(405, {"error": "method not allowed"})
    user_id = claims["sub"]
    store = app.store
    with store.lock:
        db = store.db
        email = db.execute("SELECT email FROM users WHERE id = ?", (user_id,)).fetchone()
        with store.transaction():
            db.execute("DELETE FROM events WHERE user_id = ?", (user_id,))
            db.execute("DELETE FROM vault_keys WHERE user_id = ?", (user_id,))
            db.execute("DELETE FROM refresh_tokens WHERE session_id IN (SELECT id FROM sessions WHERE user_id = ?)", (user_id,))
            db.execute("DELETE FROM sessions WHERE user_id = ?", (user_id,))
            db.execute("DELETE FROM otps WHERE user_id = ?", (user_id,))
            if email is not None:
                db.execute("DELETE FROM email_sends WHERE email = ?", (email["email"],))
            db.execute("DELETE FROM users WHERE id = ?", (user_id,))
    app.hub.close_user(user_id)
    return json_reply(200, {"deleted": True})
