"""State of the local backend: one SQLite database behind one lock, plus in-memory test state."""

import contextlib
import copy
import secrets
import sqlite3
import threading
import time

DEFAULT_SETTINGS = {
    # Seconds an access token stays valid.
    "access_token_lifetime": 3600,
    # Seconds a sign-in e-mail's code stays valid.
    "otp_lifetime": 3600,
    # Seconds the PKCE flow state of a sign-in e-mail (its link) stays valid.
    "flow_state_lifetime": 300,
    # Wrong code verifications allowed per e-mail; the verification after them answers 429.
    "otp_max_attempts": 5,
    # Sign-in e-mails per address within email_rate_window seconds; one more answers 429.
    "email_rate_limit": 30,
    "email_rate_window": 3600,
    # Seconds that must pass between two e-mails to one address (0: none), as the hosted service's default.
    "email_min_interval": 60,
    # Seconds during which a rotated refresh token presented again still gets the session's current tokens
    # (the token right before the current one gets them at any time); later reuse is refused.
    "refresh_token_reuse_interval": 10,
    # Status of the reply to a realtime join: "ok", any other text (refused), or null (no reply).
    "join_status": "ok",
    # A realtime socket that sends nothing for this many seconds is closed (as the hosted one does).
    "realtime_idle_timeout": 60,
    # A joined channel whose access token expires is closed.
    "realtime_enforce_token_expiry": True,
    # Added to the wall clock for every expiry decision, so tests can move time.
    "clock_offset": 0,
}

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users (
    id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, created_at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS otps (
    email TEXT PRIMARY KEY, user_id TEXT NOT NULL, code TEXT NOT NULL, auth_code TEXT,
    challenge TEXT, method TEXT, issued_at REAL NOT NULL, attempts INTEGER NOT NULL DEFAULT 0,
    code_used INTEGER NOT NULL DEFAULT 0, link_used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS email_sends (email TEXT NOT NULL, at REAL NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
    id TEXT PRIMARY KEY, user_id TEXT NOT NULL, created_at REAL NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS refresh_tokens (
    token TEXT PRIMARY KEY, session_id TEXT NOT NULL, revoked INTEGER NOT NULL DEFAULT 0,
    parent TEXT, revoked_at REAL);
CREATE TABLE IF NOT EXISTS vault_keys (
    user_id TEXT PRIMARY KEY, wrapped_by_password TEXT NOT NULL, password_kdf TEXT NOT NULL,
    wrapped_by_recovery TEXT NOT NULL, updated_at TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS events (
    user_id TEXT NOT NULL, seq INTEGER NOT NULL, event_id TEXT NOT NULL, client_id TEXT NOT NULL,
    blob BLOB NOT NULL, created_at REAL NOT NULL,
    PRIMARY KEY (user_id, seq), UNIQUE (user_id, event_id));
"""

TABLES = ("users", "otps", "email_sends", "sessions", "refresh_tokens", "vault_keys", "events")


class Store:
    """Every piece of state, guarded by `lock` (SQLite connections are not shared safely otherwise)."""

    def __init__(self, path=":memory:"):
        self.lock = threading.RLock()
        self.db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.db.row_factory = sqlite3.Row
        self.db.executescript(SCHEMA)
        # A database made by an older version lacks the token family's columns.
        columns = {row["name"] for row in self.db.execute("PRAGMA table_info(refresh_tokens)")}
        for name, kind in (("parent", "TEXT"), ("revoked_at", "REAL")):
            if name not in columns:
                self.db.execute(f"ALTER TABLE refresh_tokens ADD COLUMN {name} {kind}")
        self.settings = copy.deepcopy(DEFAULT_SETTINGS)
        self.mailbox = []  # every sign-in e-mail sent, oldest first
        row = self.db.execute("SELECT value FROM meta WHERE key = 'jwt_secret'").fetchone()
        if row is None:
            self.jwt_secret = secrets.token_hex(32)
            self.db.execute("INSERT INTO meta VALUES ('jwt_secret', ?)", (self.jwt_secret,))
        else:
            self.jwt_secret = row["value"]

    def now(self):
        """The wall clock plus the configured offset, in seconds."""
        return time.time() + float(self.settings.get("clock_offset", 0))

    @contextlib.contextmanager
    def transaction(self):
        """Holds the lock around one transaction: committed at the end, rolled back on any error."""
        with self.lock:
            self.db.execute("BEGIN")
            try:
                yield self.db
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
            self.db.execute("COMMIT")

    def setting(self, name):
        with self.lock:
            return self.settings[name]

    def reset(self):
        """Forgets every user, row, event, e-mail and setting; keeps the token-signing secret."""
        with self.transaction() as db:
            for table in TABLES:
                db.execute(f"DELETE FROM {table}")
            self.settings = copy.deepcopy(DEFAULT_SETTINGS)
            self.mailbox = []

    def update_settings(self, changes):
        """Merges known settings; returns an error text for an unknown name or a wrong type."""
        with self.lock:
            for name, value in changes.items():
                if name not in DEFAULT_SETTINGS:
                    return f"unknown setting {name}"
                default = DEFAULT_SETTINGS[name]
                if name == "join_status":
                    if value is not None and not isinstance(value, str):
                        return "join_status must be a string or null"
                elif isinstance(default, bool):
                    if not isinstance(value, bool):
                        return f"{name} must be a boolean"
                elif isinstance(value, bool) or not isinstance(value, (int, float)):
                    return f"{name} must be a number"
            self.settings.update(changes)
            return None

    def close(self):
        with self.lock:
            self.db.close()
