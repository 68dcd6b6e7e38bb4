"""The HTTP server: one port for every service, the request log, faults and the update files."""

import mimetypes
import os
import socket
import ssl
import sys
import threading
import time
import traceback
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import auth, control, rest
from .common import Reply, json_reply
from .realtime import Hub
from .store import Store
from .websocket import accept_key, handshake_problem

UPDATES_PREFIX = "/updates/"
SERVICE_PREFIXES = ("/auth/v1/", "/rest/v1/", "/functions/v1/", "/realtime/v1/")
DEFAULT_APIKEY = "sb_publishable_brenlowlocaldevelopmentbackend1"


class Request:
    def __init__(self, method, path, raw_query, headers, body, request_version):
        self.method = method
        self.path = path
        self.raw_query = raw_query
        self.query = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        self.headers = headers
        self.body = body
        self.request_version = request_version

    def query_value(self, name):
        for key, value in self.query:
            if key == name:
                return value
        return None


class App:
    """Everything one server process holds."""

    def __init__(self, db_path=":memory:", apikey=DEFAULT_APIKEY, updates_dir=None, output=None, verbose=False):
        self.store = Store(db_path)
        self.hub = Hub(self.store)
        self.faults = control.Faults()
        self.log = control.RequestLog()
        self.apikey = apikey
        self.updates_dir = os.path.realpath(updates_dir) if updates_dir else None
        self.output = output
        self.output_lock = threading.Lock()
        self.verbose = verbose
        self.public_url = "http://127.0.0.1"
        self.update_files = {}  # files put through the control interface, served before the directory

    def print_mail(self, message):
        if self.output is None:
            return
        line = f"EMAIL {message['email']} code {message['code']}"
        if message["link"]:
            line += f" link {message['link']}"
        with self.output_lock:
            self.output.write(line + "\n")
            self.output.flush()

    def reset(self):
        self.hub.close_all(drop=True)
        self.faults.clear()
        self.log.clear()
        self.store.reset()
        self.update_files = {}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, address, app, tls_context=None):
        self.app = app
        self.tls_context = tls_context
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        # A client that hangs up mid-request is normal here (tests drop connections on purpose).
        if isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError, ssl.SSLError)):
            return
        super().handle_error(request, client_address)

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a slow client holds up nobody.
        if self.tls_context is not None:
            try:
                request.settimeout(10)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        super().finish_request(request, client_address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "local-backend/1"

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        if self.server.app.verbose:
            super().log_message(fmt, *args)

    def do_GET(self):
        self.handle_any()

    do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = do_GET

    # -- reading

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                size_line = self.rfile.readline(65537)
                try:
                    size = int(size_line.split(b";")[0].strip(), 16)
                except ValueError:
                    return None
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline(65537)
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        if not length.strip().isdigit():
            return None
        data = self.rfile.read(int(length))
        return data if len(data) == int(length) else None

    # -- writing

    def send_reply(self, reply, truncate_at=None, padding=0):
        self.send_response(reply.status)
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.status >= 200 and reply.status not in (204, 304):
            self.send_header("Content-Length", str(padding + len(reply.body)))
        self.end_headers()
        body = reply.body if self.command != "HEAD" else b""
        if padding and self.command != "HEAD":
            # White space before the body, written as it goes: a reply of any size costs no memory here.
            chunk = b" " * 65536
            try:
                while padding > 0:
                    self.wfile.write(chunk[:padding])
                    padding -= min(padding, len(chunk))
            except OSError:
                self.end_connection()  # the client stopped reading
                return
        if truncate_at is not None:
            self.wfile.write(body[:truncate_at])
            self.wfile.flush()
            self.end_connection()
            return
        if body:
            self.wfile.write(body)

    def end_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    # -- dispatch

    def handle_any(self):
        app = self.server.app
        split = urllib.parse.urlsplit(self.path)
        path = split.path or "/"
        body = self.read_body()
        if body is None:
            self.close_connection = True
            self.send_reply(json_reply(400, {"message": "bad request body"}))
            return
        request = Request(self.command, path, split.query, self.headers, body, self.request_version)
        if path == "/__control" or path.startswith("/__control/"):
            try:
                reply = control.handle(app, request)
            except (ValueError, TypeError, KeyError, AttributeError) as exc:
                reply = json_reply(400, {"ok": False, "error": f"bad control request: {exc}"})
            self.send_reply(reply)
            return
        app.log.add(request)
        fault = app.faults.take(self.command, path)
        truncate_at = None
        if fault is not None:
            delay = fault.get("delay_ms", 0)
            if delay:
                time.sleep(delay / 1000.0)
            action = fault["action"]
            if action == "drop":
                self.end_connection()
                return
            if action == "hang":
                limit = fault.get("hang_ms")
                app.faults.release.wait(None if limit is None else limit / 1000.0)
                self.end_connection()
                return
            if action == "status":
                data, content_type = control.fault_body(fault)
                headers = [(k, v) for k, v in (fault.get("headers") or {}).items()]
                self.send_reply(Reply(fault["status"], data, headers=headers, content_type=content_type),
                                padding=fault.get("pad_bytes", 0))
                return
            if action == "truncate":
                truncate_at = fault.get("truncate_bytes")
        try:
            reply = self.route(app, request)
        except Exception:  # a fault of this server: answer 500 and keep serving
            traceback.print_exc()
            reply = json_reply(500, {"message": "internal error of the local backend"})
        if reply is None:
            return  # the connection became a WebSocket and has ended
        if truncate_at is None and fault is not None and fault["action"] == "truncate":
            truncate_at = len(reply.body) // 2
        self.send_reply(reply, truncate_at)

    def route(self, app, request):
        path = request.path
        if path.startswith(UPDATES_PREFIX):
            return self.update_file(app, request)
        if not path.startswith(SERVICE_PREFIXES):
            return json_reply(404, {"message": "no Route matched with those values"})
        key = request.headers.get("apikey")
        if key is None:
            key = request.query_value("apikey")
        if key is None:
            return json_reply(401, {"message": "No API key found in request",
                                    "hint": "No `apikey` request header or url param was found."})
        if key != app.apikey:
            return json_reply(401, {"message": "Invalid API key", "hint": "Double check your `anon` or `service_role` API key."})
        if path.startswith("/auth/v1/"):
            return auth.handle(app, request)
        if path.startswith("/rest/v1/"):
            return rest.handle(app, request)
        if path.startswith("/functions/v1/"):
            return rest.function(app, request)
        if path == "/realtime/v1/websocket":
            return self.upgrade(app, request)
        return json_reply(404, {"message": "no Route matched with those values"})

    def upgrade(self, app, request):
        problem = handshake_problem(request)
        if problem is not None:
            status, text, headers = problem
            reply = json_reply(status, {"message": text})
            reply.headers.extend(headers)
            return reply
        vsn = request.query_value("vsn")
        if vsn not in (None, "1.0.0"):
            return json_reply(400, {"message": f"unsupported serializer version {vsn}"})
        key = request.headers.get("Sec-WebSocket-Key").strip()
        conn = app.hub.accept(self.connection, self.rfile, request.raw_query)
        try:
            self.send_response(101)
            self.send_header("Upgrade", "websocket")
            self.send_header("Connection", "Upgrade")
            self.send_header("Sec-WebSocket-Accept", accept_key(key))
            self.end_headers()
            self.wfile.flush()
        except OSError:
            app.hub.end(conn)
            raise
        self.close_connection = True
        app.hub.serve(conn)
        return None

    def update_file(self, app, request):
        if request.method not in ("GET", "HEAD"):
            return Reply(405, b"method not allowed", content_type="text/plain")
        relative = urllib.parse.unquote(request.path[len(UPDATES_PREFIX):])
        full = relative
        data = app.update_files.get(relative)
        if data is None:
            if app.updates_dir is None:
                return Reply(404, b"not found", content_type="text/plain")
            full = os.path.realpath(os.path.join(app.updates_dir, relative))
            # Only files inside the directory: no "..", no symbolic link leading out of it.
            if not full.startswith(app.updates_dir + os.sep) or not os.path.isfile(full):
                return Reply(404, b"not found", content_type="text/plain")
            with open(full, "rb") as f:
                data = f.read()
        content_type = "application/json" if full.endswith(".json") else (
            mimetypes.guess_type(full)[0] or "application/octet-stream")
        return Reply(200, data, content_type=content_type)


def make_server(app, port, tls_cert=None, tls_key=None):
    context = None
    if tls_cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(tls_cert, tls_key)
    server = Server(("127.0.0.1", port), app, context)
    scheme = "https" if context else "http"
    app.public_url = f"{scheme}://127.0.0.1:{server.server_address[1]}"
    return server
