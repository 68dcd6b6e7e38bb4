"""The server side of RFC 6455: opening handshake, frames (masking, fragments, control frames)
and the closing handshake."""

import base64
import hashlib
import socket
import struct
import threading
import time

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0x0, 0x1, 0x2, 0x8, 0x9, 0xA
MAX_MESSAGE = 1 << 20
MAX_RECORDED = 1000


def accept_key(key):
    return base64.b64encode(hashlib.sha1((key + GUID).encode("ascii")).digest()).decode("ascii")


def header_tokens(headers, name):
    tokens = []
    for value in headers.get_all(name) or []:
        tokens.extend(t.strip().lower() for t in value.split(","))
    return tokens


def handshake_problem(request):
    """None when the request is a valid WebSocket upgrade, else (status, text, extra headers)."""
    headers = request.headers
    if request.method != "GET" or request.request_version != "HTTP/1.1":
        return 400, "websocket upgrade needs GET over HTTP/1.1", []
    if "websocket" not in header_tokens(headers, "Upgrade") or "upgrade" not in header_tokens(headers, "Connection"):
        return 400, "not a websocket upgrade", []
    if (headers.get("Sec-WebSocket-Version") or "").strip() != "13":
        return 426, "unsupported websocket version", [("Sec-WebSocket-Version", "13")]
    key = (headers.get("Sec-WebSocket-Key") or "").strip()
    try:
        if len(base64.b64decode(key, validate=True)) != 16:
            raise ValueError
    except ValueError:
        return 400, "bad Sec-WebSocket-Key", []
    return None


def encode_frame(opcode, payload, fin=True, rsv=0):
    """An unmasked frame, as a server sends them."""
    first = (0x80 if fin else 0) | ((rsv & 7) << 4) | (opcode & 0xF)
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", first, n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", first, 126, n)
    else:
        head = struct.pack("!BBQ", first, 127, n)
    return head + payload


def frame_record(fin, rsv, opcode, masked, payload):
    try:
        text = payload.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    return {"fin": fin, "rsv": rsv, "opcode": opcode, "masked": masked,
            "payload_base64": base64.b64encode(payload).decode("ascii"), "text": text}


class ProtocolError(Exception):
    def __init__(self, code, reason):
        super().__init__(reason)
        self.code = code
        self.reason = reason


class WebSocket:
    """One accepted connection. The reading thread calls `messages`; any thread may send."""

    def __init__(self, sock, rfile):
        self.sock = sock
        self.rfile = rfile
        self.send_lock = threading.Lock()
        self.received = []  # frames as the client sent them (records)
        self.sent = []  # frames the server sent (records)
        self.close_sent = False
        self.close_deadline = None
        self.closed = False
        self.last_activity = time.monotonic()

    # -- sending

    def send_raw(self, data, record=None):
        """Writes bytes as they are; False when the connection is gone."""
        with self.send_lock:
            if self.closed:
                return False
            try:
                self.sock.sendall(data)
            except OSError:
                return False
            if record is not None:
                self.sent.append(record)
                del self.sent[:-MAX_RECORDED]
            return True

    def send_frame(self, opcode, payload, fin=True, rsv=0):
        return self.send_raw(encode_frame(opcode, payload, fin, rsv), frame_record(fin, rsv, opcode, False, payload))

    def send_text(self, text):
        return self.send_frame(OP_TEXT, text.encode("utf-8"))

    def close(self, code=1000, reason="", wait=2.0):
        """Starts the closing handshake; the connection is dropped when the client does not answer."""
        if self.close_sent:
            return
        payload = struct.pack("!H", code) + reason.encode("utf-8") if code is not None else b""
        self.close_sent = True
        self.close_deadline = time.monotonic() + wait
        self.send_frame(OP_CLOSE, payload)

    def drop(self):
        """Ends the TCP connection without a close frame."""
        with self.send_lock:
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    # -- receiving

    def read_exact(self, n):
        data = self.rfile.read(n) if n else b""
        if len(data) != n:
            raise EOFError
        return data

    def read_frame(self):
        b1, b2 = self.read_exact(2)
        fin = bool(b1 & 0x80)
        rsv = (b1 >> 4) & 7
        opcode = b1 & 0xF
        masked = bool(b2 & 0x80)
        length = b2 & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self.read_exact(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self.read_exact(8))
            if length >> 63:
                raise ProtocolError(1002, "bad length")
        if length > MAX_MESSAGE:
            raise ProtocolError(1009, "frame too large")
        mask = self.read_exact(4) if masked else b""
        payload = self.read_exact(length)
        if masked:
            payload = bytes(b ^ mask[i & 3] for i, b in enumerate(payload))
        self.last_activity = time.monotonic()
        self.received.append(frame_record(fin, rsv, opcode, masked, payload))
        del self.received[:-MAX_RECORDED]
        return fin, rsv, opcode, masked, payload

    def messages(self):
        """Yields (opcode, payload) of each whole data message; answers pings and the close
        handshake itself; ends when the connection ends. Protocol faults close with their code."""
        parts = None
        first_opcode = None
        try:
            while True:
                fin, rsv, opcode, masked, payload = self.read_frame()
                if rsv:
                    raise ProtocolError(1002, "reserved bits set")
                if not masked:
                    raise ProtocolError(1002, "client frames must be masked")
                if opcode >= 0x8:
                    if not fin or len(payload) > 125:
                        raise ProtocolError(1002, "bad control frame")
                    if opcode == OP_PING:
                        self.send_frame(OP_PONG, payload)
                    elif opcode == OP_PONG:
                        pass
                    elif opcode == OP_CLOSE:
                        self.answer_close(payload)
                        return
                    else:
                        raise ProtocolError(1002, "unknown opcode")
                    continue
                if opcode == OP_CONT:
                    if parts is None:
                        raise ProtocolError(1002, "continuation without a message")
                    parts.append(payload)
                elif opcode in (OP_TEXT, OP_BINARY):
                    if parts is not None:
                        raise ProtocolError(1002, "new message inside a fragmented one")
                    parts = [payload]
                    first_opcode = opcode
                else:
                    raise ProtocolError(1002, "unknown opcode")
                if sum(len(p) for p in parts) > MAX_MESSAGE:
                    raise ProtocolError(1009, "message too large")
                if fin:
                    data = b"".join(parts)
                    parts = None
                    if first_opcode == OP_TEXT:
                        try:
                            data.decode("utf-8")
                        except UnicodeDecodeError:
                            raise ProtocolError(1007, "invalid UTF-8") from None
                    if self.close_sent:
                        continue  # data after our close frame is read and dropped
                    yield first_opcode, data
        except ProtocolError as exc:
            self.close(exc.code, exc.reason)
            self.drop()
        except (EOFError, OSError, ValueError):
            pass
        finally:
            self.drop()

    def answer_close(self, payload):
        code = None
        if len(payload) == 1:
            code = 1002
        elif len(payload) >= 2:
            (received,) = struct.unpack("!H", payload[:2])
            try:
                payload[2:].decode("utf-8")
                valid = received in (1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011) or 3000 <= received <= 4999
                code = received if valid else 1002
            except UnicodeDecodeError:
                code = 1007
        if not self.close_sent:
            self.close_sent = True
            self.send_frame(OP_CLOSE, b"" if code is None else struct.pack("!H", code))
        self.drop()
