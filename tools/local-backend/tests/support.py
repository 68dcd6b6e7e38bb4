"""Starts one local backend per test module and talks to it: HTTP, the control interface and a
small WebSocket client."""

import base64
import hashlib
import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(os.path.dirname(HERE), "local_backend.py")
APIKEY = "sb_publishable_test-key-for-the-unit-tests-0000"


class Backend:
    def __init__(self, *extra):
        self.proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--apikey", APIKEY,
                                      "--max-seconds", "300", *extra],
                                     stdout=subprocess.PIPE, text=True)
        first = self.proc.stdout.readline().split()
        if len(first) != 2 or first[0] != "PORT":
            self.stop()
            raise RuntimeError(f"backend did not start: {first}")
        self.port = int(first[1])

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            self.proc.wait(10)
        self.proc.stdout.close()

    def request(self, method, path, body=None, headers=None, apikey=True, token=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        all_headers = {}
        if apikey:
            all_headers["apikey"] = APIKEY
        if token:
            all_headers["Authorization"] = "Bearer " + token
        data = raw
        if body is not None:
            data = json.dumps(body, separators=(",", ":"), sort_keys=True).encode()
            all_headers["Content-Type"] = "application/json"
        all_headers.update(headers or {})
        try:
            conn.request(method, path, body=data, headers=all_headers)
            reply = conn.getresponse()
            payload = reply.read()
        finally:
            conn.close()
        return reply.status, dict(reply.getheaders()), payload

    def json(self, method, path, body=None, **kw):
        status, headers, payload = self.request(method, path, body, **kw)
        return status, (json.loads(payload) if payload else None)

    def control(self, method, path, body=None):
        status, value = self.json(method, "/__control" + path, body, apikey=False)
        if status != 200:
            raise AssertionError(f"control {method} {path}: {status} {value}")
        return value

    def sign_in(self, email):
        """A user with a session, made through the control interface."""
        value = self.control("POST", "/users", {"email": email})
        return value["user_id"], value["session"]


class BackendTest(unittest.TestCase):
    backend = None

    @classmethod
    def setUpClass(cls):
        cls.backend = Backend()

    @classmethod
    def tearDownClass(cls):
        cls.backend.stop()

    def setUp(self):
        self.backend.control("POST", "/reset")


def pkce_pair(verifier="x" * 43):
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    return verifier, challenge


class WsClient:
    """A minimal client that masks its frames as RFC 6455 requires."""

    def __init__(self, port, query="apikey=" + APIKEY + "&vsn=1.0.0", key="dGhlIHNhbXBsZSBub25jZQ==", version="13"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        request = (f"GET /realtime/v1/websocket?{query} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                   f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   f"Sec-WebSocket-Version: {version}\r\n\r\n")
        self.sock.sendall(request.encode())
        self.file = self.sock.makefile("rb")
        self.status_line = self.file.readline().decode()
        self.headers = {}
        while True:
            line = self.file.readline().decode()
            if line in ("\r\n", ""):
                break
            name, _, value = line.partition(":")
            self.headers[name.strip().lower()] = value.strip()

    def send_frame(self, opcode, payload, fin=True, mask=True):
        first = (0x80 if fin else 0) | opcode
        n = len(payload)
        head = struct.pack("!B", first)
        bit = 0x80 if mask else 0
        if n < 126:
            head += struct.pack("!B", bit | n)
        elif n < 65536:
            head += struct.pack("!BH", bit | 126, n)
        else:
            head += struct.pack("!BQ", bit | 127, n)
        if mask:
            key = os.urandom(4)
            payload = bytes(b ^ key[i & 3] for i, b in enumerate(payload))
            head += key
        self.sock.sendall(head + payload)

    def send_json(self, value):
        self.send_frame(1, json.dumps(value, separators=(",", ":"), sort_keys=True).encode())

    def read_frame(self):
        """(opcode, payload), or None when the connection ended."""
        head = self.file.read(2)
        if len(head) < 2:
            return None
        opcode = head[0] & 0xF
        n = head[1] & 0x7F
        if n == 126:
            (n,) = struct.unpack("!H", self.file.read(2))
        elif n == 127:
            (n,) = struct.unpack("!Q", self.file.read(8))
        return opcode, self.file.read(n)

    def read_json(self):
        frame = self.read_frame()
        if frame is None or frame[0] != 1:
            raise AssertionError(f"expected a text frame, got {frame}")
        return json.loads(frame[1])

    def close(self):
        self.sock.close()


def join_message(token, user_id, ref="1"):
    return {"event": "phx_join", "join_ref": "1", "ref": ref, "topic": f"realtime:vault:{user_id}",
            "payload": {"access_token": token, "config": {"broadcast": {"ack": False, "self": False},
                                                           "postgres_changes": [], "presence": {"key": ""},
                                                           "private": True}}}
