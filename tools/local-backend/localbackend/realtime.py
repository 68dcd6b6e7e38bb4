"""The realtime service: Phoenix channels (serializer 1.0.0) over the WebSocket, one private topic
per user, and a "push" broadcast after every accepted push."""

import itertools
import json
import threading
import time

from .common import check_access_token
from .websocket import OP_TEXT, WebSocket


def encode(event, topic, payload, ref=None, join_ref=None):
    return json.dumps({"event": event, "join_ref": join_ref, "payload": payload, "ref": ref, "topic": topic},
                      separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def vault_topic(user_id):
    return f"realtime:vault:{user_id}"


class Channel:
    def __init__(self, topic, join_ref, user_id, expires_at):
        self.topic = topic
        self.join_ref = join_ref
        self.user_id = user_id
        self.expires_at = expires_at


class Connection:
    def __init__(self, conn_id, ws, query):
        self.id = conn_id
        self.ws = ws
        self.query = query
        self.channels = {}  # topic -> Channel
        self.user_id = None  # user of the latest accepted token
        self.opened_at = time.time()
        self.open = True
        self.forgotten = False  # dropped by a reset: not listed once it has ended


class Hub:
    """Every open realtime connection; broadcasts and closes go through here."""

    def __init__(self, store):
        self.store = store
        self.lock = threading.Lock()
        self.connections = {}
        self.finished = []  # connections that ended, kept for the control interface
        self.ids = itertools.count(1)
        self.stopping = threading.Event()
        self.ticker = threading.Thread(target=self.tick, name="realtime-ticker", daemon=True)
        self.ticker.start()

    # -- life of one connection (runs on the connection's own thread)

    def accept(self, sock, rfile, query):
        """Lists a new connection; done before the upgrade is answered, so a client holding its 101
        always finds its connection in the control interface."""
        with self.lock:
            conn = Connection(next(self.ids), WebSocket(sock, rfile), query)
            self.connections[conn.id] = conn
        return conn

    def serve(self, conn):
        ws = conn.ws
        try:
            for opcode, data in ws.messages():
                if opcode != OP_TEXT:
                    continue
                try:
                    message = json.loads(data.decode("utf-8"))
                except ValueError:
                    ws.close(1003, "invalid JSON")
                    ws.drop()
                    break
                if not isinstance(message, dict):
                    ws.close(1003, "message is not an object")
                    ws.drop()
                    break
                self.dispatch(conn, message)
        finally:
            self.end(conn)

    def end(self, conn):
        with self.lock:
            conn.open = False
            self.connections.pop(conn.id, None)
            # A connection that a reset dropped ends after the reset emptied the list: it stays forgotten.
            if not conn.forgotten:
                self.finished.append(conn)
                del self.finished[:-100]

    def dispatch(self, conn, message):
        topic = message.get("topic")
        event = message.get("event")
        payload = message.get("payload")
        ref = message.get("ref")
        join_ref = message.get("join_ref")
        if not isinstance(topic, str) or not isinstance(event, str):
            return
        if not isinstance(payload, dict):
            payload = {}
        if topic == "phoenix" and event == "heartbeat":
            self.reply(conn, topic, ref, None, "ok", {})
            return
        if event == "phx_join":
            self.join(conn, topic, payload, ref, join_ref)
            return
        channel = conn.channels.get(topic)
        if channel is None:
            self.reply(conn, topic, ref, join_ref, "error", {"reason": "unmatched topic"})
            return
        if event == "phx_leave":
            conn.channels.pop(topic, None)
            self.reply(conn, topic, ref, channel.join_ref, "ok", {})
            conn.ws.send_text(encode("phx_close", topic, {}, channel.join_ref, channel.join_ref))
        elif event == "access_token":
            self.renew_token(conn, channel, payload.get("access_token"))
        elif event == "broadcast":
            self.forward_broadcast(conn, channel, payload, ref)

    def reply(self, conn, topic, ref, join_ref, status, response):
        conn.ws.send_text(encode("phx_reply", topic, {"response": response, "status": status}, ref, join_ref))

    def join(self, conn, topic, payload, ref, join_ref):
        if not topic.startswith("realtime:"):
            self.reply(conn, topic, ref, join_ref, "error", {"reason": "unmatched topic"})
            return
        token = payload.get("access_token")
        config = payload.get("config") if isinstance(payload.get("config"), dict) else {}
        claims, reason = (None, "missing") if not isinstance(token, str) or not token else check_access_token(self.store, token)
        if claims is None:
            text = {"expired": "Token has expired 0 seconds ago", "missing": "You must provide an access token",
                    "malformed": "Invalid token", "revoked": "Invalid token"}[reason]
            self.reply(conn, topic, ref, join_ref, "error", {"reason": text})
            return
        sub_topic = topic[len("realtime:"):]
        if config.get("private") is True and topic != vault_topic(claims["sub"]):
            self.reply(conn, topic, ref, join_ref, "error",
                       {"reason": f"Unauthorized: You do not have permissions to read from this Channel topic: {sub_topic}"})
            return
        status = self.store.setting("join_status")
        if status is not None and status != "ok":
            self.reply(conn, topic, ref, join_ref, status, {"reason": "join refused"})
            return
        broadcast = config.get("broadcast") if isinstance(config.get("broadcast"), dict) else {}
        channel = Channel(topic, join_ref, claims["sub"], claims["exp"])
        channel.self_broadcast = broadcast.get("self") is True
        channel.ack = broadcast.get("ack") is True
        with self.lock:
            conn.channels[topic] = channel
            conn.user_id = claims["sub"]
        if status is not None:
            self.reply(conn, topic, ref, join_ref, "ok", {"postgres_changes": []})

    def renew_token(self, conn, channel, token):
        claims, _ = (None, None) if not isinstance(token, str) else check_access_token(self.store, token)
        if claims is None or claims["sub"] != channel.user_id:
            self.end_channel(conn, channel, "Invalid token")
            return
        channel.expires_at = claims["exp"]

    def forward_broadcast(self, conn, channel, payload, ref):
        text = encode("broadcast", channel.topic, payload, None, None)
        with self.lock:
            targets = [c for c in self.connections.values() if channel.topic in c.channels and (c is not conn or channel.self_broadcast)]
        for target in targets:
            target.ws.send_text(text)
        if channel.ack:
            self.reply(conn, channel.topic, ref, channel.join_ref, "ok", {})

    def end_channel(self, conn, channel, why):
        conn.channels.pop(channel.topic, None)
        sub_topic = channel.topic[len("realtime:"):]
        conn.ws.send_text(encode("system", channel.topic,
                                 {"channel": sub_topic, "extension": "system", "message": why, "status": "error"},
                                 None, channel.join_ref))
        conn.ws.send_text(encode("phx_close", channel.topic, {}, channel.join_ref, channel.join_ref))

    # -- called by the other services

    def broadcast_push(self, user_id, head):
        self.broadcast(user_id, "push", {"head": head})

    def broadcast(self, user_id, event, payload):
        topic = vault_topic(user_id)
        text = encode("broadcast", topic, {"event": event, "payload": payload, "type": "broadcast"}, None, None)
        with self.lock:
            targets = [c for c in self.connections.values() if topic in c.channels]
        for conn in targets:
            conn.ws.send_text(text)
        return len(targets)

    def close_user(self, user_id):
        with self.lock:
            targets = [c for c in self.connections.values()
                       if c.user_id == user_id or any(ch.user_id == user_id for ch in c.channels.values())]
        for conn in targets:
            conn.channels.clear()
            conn.ws.close(1000, "account deleted")

    def close_all(self, drop=False):
        with self.lock:
            targets = list(self.connections.values())
            if drop:
                self.finished.clear()
                for conn in targets:
                    conn.forgotten = True
        for conn in targets:
            if drop:
                conn.ws.drop()
            else:
                conn.ws.close(1001, "server going away")

    def find(self, conn_id):
        with self.lock:
            conn = self.connections.get(conn_id)
            if conn is None:
                conn = next((c for c in self.finished if c.id == conn_id), None)
            return conn

    def describe(self):
        with self.lock:
            conns = list(self.connections.values()) + list(self.finished)
        conns.sort(key=lambda c: c.id)
        return [{"id": c.id, "open": c.open, "user_id": c.user_id, "topics": sorted(c.channels.keys()),
                 "query": c.query, "received_count": len(c.ws.received), "sent_count": len(c.ws.sent)} for c in conns]

    # -- timers

    def tick(self):
        while not self.stopping.wait(0.2):
            now_mono = time.monotonic()
            with self.lock:
                conns = list(self.connections.values())
            idle_limit = float(self.store.setting("realtime_idle_timeout"))
            enforce = self.store.setting("realtime_enforce_token_expiry")
            now = self.store.now()
            for conn in conns:
                ws = conn.ws
                if ws.close_deadline is not None and now_mono > ws.close_deadline:
                    ws.drop()
                    continue
                if idle_limit > 0 and now_mono - ws.last_activity > idle_limit:
                    ws.close(1000, "heartbeat timeout")
                    continue
                if enforce:
                    for channel in list(conn.channels.values()):
                        if channel.expires_at <= now:
                            self.end_channel(conn, channel, "Token has expired 0 seconds ago")

    def stop(self):
        self.stopping.set()
        self.close_all(drop=True)
