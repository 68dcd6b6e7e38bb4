import base64
import json
import struct
import unittest
import uuid

from .support import BackendTest, WsClient, join_message


class Realtime(BackendTest):
    def connect(self, **kw):
        client = WsClient(self.backend.port, **kw)
        self.addCleanup(client.close)
        return client

    def joined(self, email="alice@example.com"):
        user, session = self.backend.sign_in(email)
        client = self.connect()
        client.send_json(join_message(session["access_token"], user))
        reply = client.read_json()
        self.assertEqual(reply, {"event": "phx_reply", "join_ref": "1", "ref": "1", "topic": f"realtime:vault:{user}",
                                 "payload": {"response": {"postgres_changes": []}, "status": "ok"}})
        return user, session, client

    def test_handshake_answers_the_rfc_accept_key(self):
        client = self.connect()
        self.assertEqual(client.status_line.split()[1], "101")
        self.assertEqual(client.headers["sec-websocket-accept"], "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=")
        self.assertEqual(client.headers["upgrade"].lower(), "websocket")

    def test_handshake_refuses_wrong_version_and_apikey(self):
        self.assertEqual(self.connect(version="8").status_line.split()[1], "426")
        self.assertEqual(self.connect(query="apikey=wrong&vsn=1.0.0").status_line.split()[1], "401")

    def test_reset_forgets_the_sockets_it_drops(self):
        _, _, client = self.joined()
        self.backend.control("POST", "/reset")
        self.assertIsNone(client.read_frame(), "the reset ended the connection")
        # The dropped socket's own end comes after the reset; it must not reappear in the list.
        import time
        time.sleep(0.3)
        self.assertEqual(self.backend.control("GET", "/ws")["connections"], [])

    def test_join_heartbeat_and_push_broadcast(self):
        user, session, client = self.joined()
        client.send_json({"event": "heartbeat", "payload": {}, "ref": "2", "topic": "phoenix"})
        self.assertEqual(client.read_json(), {"event": "phx_reply", "join_ref": None, "ref": "2", "topic": "phoenix",
                                              "payload": {"response": {}, "status": "ok"}})
        events = [{"blob": "AAAA", "client_id": str(uuid.uuid4()), "event_id": str(uuid.uuid4())}]
        status, value = self.backend.json("POST", "/rest/v1/rpc/push_events", {"events": events, "expected_head": 0},
                                          token=session["access_token"])
        self.assertEqual(value["status"], "ok")
        message = client.read_json()
        self.assertEqual((message["event"], message["topic"]), ("broadcast", f"realtime:vault:{user}"))
        self.assertEqual(message["payload"]["event"], "push")

    def test_join_of_another_users_topic_is_refused(self):
        _, session = self.backend.sign_in("alice@example.com")
        bob, _ = self.backend.sign_in("bob@example.com")
        client = self.connect()
        client.send_json(join_message(session["access_token"], bob))
        self.assertEqual(client.read_json()["payload"]["status"], "error")

    def test_join_result_setting(self):
        self.backend.control("POST", "/settings", {"join_status": "error"})
        user, session = self.backend.sign_in("alice@example.com")
        client = self.connect()
        client.send_json(join_message(session["access_token"], user))
        self.assertEqual(client.read_json()["payload"]["status"], "error")

    def test_fragmented_message_and_ping(self):
        user, session = self.backend.sign_in("alice@example.com")
        client = self.connect()
        text = json.dumps(join_message(session["access_token"], user)).encode()
        client.send_frame(1, text[:10], fin=False)
        client.send_frame(9, b"hi")  # a control frame between the fragments
        client.send_frame(0, text[10:20], fin=False)
        client.send_frame(0, text[20:], fin=True)
        self.assertEqual(client.read_frame(), (10, b"hi"))
        self.assertEqual(client.read_json()["payload"]["status"], "ok")
        frames = self.backend.control("GET", "/ws/frames")["received"]
        self.assertEqual([f["opcode"] for f in frames], [1, 9, 0, 0])
        self.assertTrue(all(f["masked"] for f in frames))

    def test_unmasked_frame_closes_with_protocol_error(self):
        client = self.connect()
        client.send_frame(1, b"{}", mask=False)
        opcode, payload = client.read_frame()
        self.assertEqual((opcode, struct.unpack("!H", payload[:2])[0]), (8, 1002))

    def test_close_handshake_is_answered(self):
        client = self.connect()
        client.send_frame(8, struct.pack("!H", 1000))
        self.assertEqual(client.read_frame(), (8, struct.pack("!H", 1000)))
        self.assertIsNone(client.read_frame())

    def test_control_sends_raw_frames_and_drops(self):
        client = self.connect()
        self.backend.control("POST", "/ws/send", {"opcode": 1, "text": "not json"})
        self.assertEqual(client.read_frame(), (1, b"not json"))
        self.backend.control("POST", "/ws/send", {"raw_base64": base64.b64encode(b"\x89\x00").decode()})
        self.assertEqual(client.read_frame(), (9, b""))
        self.backend.control("POST", "/ws/drop", {})
        self.assertIsNone(client.read_frame())

    def test_delete_account_closes_the_users_sockets(self):
        _, session, client = self.joined()
        self.backend.json("POST", "/functions/v1/delete-account", token=session["access_token"])
        opcode, payload = client.read_frame()
        self.assertEqual((opcode, struct.unpack("!H", payload[:2])[0]), (8, 1000))

    def test_expired_token_closes_the_channel(self):
        self.backend.control("POST", "/settings", {"access_token_lifetime": 1})
        user, session = self.backend.sign_in("alice@example.com")
        client = self.connect()
        client.send_json(join_message(session["access_token"], user))
        self.assertEqual(client.read_json()["payload"]["status"], "ok")
        self.assertEqual(client.read_json()["event"], "system")
        self.assertEqual(client.read_json()["event"], "phx_close")


if __name__ == "__main__":
    unittest.main()
