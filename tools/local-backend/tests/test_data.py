import base64
import json
import unittest
import uuid

from .support import BackendTest


def key_row(user_id, marker="a"):
    blob = {"alg": "xchacha20poly1305", "ct": base64.b64encode(marker.encode()).decode(), "nonce": "AAAA", "v": 1}
    return {"password_kdf": {"alg": "argon2id13", "memlimit": 67108864, "opslimit": 3, "salt": "c2FsdA=="},
            "updated_at": "2025-03-04T05:06:07.000Z", "user_id": user_id,
            "wrapped_by_password": blob, "wrapped_by_recovery": blob}


def event(blob=b"sealed"):
    return {"blob": base64.b64encode(blob).decode(), "client_id": str(uuid.uuid4()), "event_id": str(uuid.uuid4())}


class VaultKeys(BackendTest):
    def test_row_level_security(self):
        alice, a = self.backend.sign_in("alice@example.com")
        bob, b = self.backend.sign_in("bob@example.com")
        prefer = {"Prefer": "return=minimal"}
        status, _, body = self.backend.request("POST", "/rest/v1/vault_keys", key_row(alice), headers=prefer, token=a["access_token"])
        self.assertEqual((status, body), (201, b""))
        status, value = self.backend.json("POST", "/rest/v1/vault_keys", key_row(alice), headers=prefer, token=a["access_token"])
        self.assertEqual((status, value["code"]), (409, "23505"))
        status, value = self.backend.json("POST", "/rest/v1/vault_keys", key_row(alice), headers=prefer, token=b["access_token"])
        self.assertEqual((status, value["code"]), (403, "42501"))

        select = "/rest/v1/vault_keys?select=wrapped_by_password,password_kdf,wrapped_by_recovery&limit=1"
        status, rows = self.backend.json("GET", select, token=b["access_token"])
        self.assertEqual((status, rows), (200, []))
        status, rows = self.backend.json("GET", select, token=a["access_token"])
        self.assertEqual(status, 200)
        self.assertEqual(list(rows[0].keys()), ["wrapped_by_password", "password_kdf", "wrapped_by_recovery"])
        self.assertEqual(rows[0]["password_kdf"]["memlimit"], 67108864)

        representation = {"Prefer": "return=representation"}
        status, rows = self.backend.json("PATCH", f"/rest/v1/vault_keys?user_id=eq.{alice}", key_row(alice, "b"),
                                         headers=representation, token=b["access_token"])
        self.assertEqual((status, rows), (200, []))
        status, rows = self.backend.json("PATCH", f"/rest/v1/vault_keys?user_id=eq.{alice}", key_row(alice, "b"),
                                         headers=representation, token=a["access_token"])
        self.assertEqual(status, 200)
        self.assertEqual(rows[0]["wrapped_by_recovery"]["ct"], base64.b64encode(b"b").decode())
        self.assertEqual(rows[0]["updated_at"], "2025-03-04T05:06:07+00:00")
        self.assertIsNone(self.backend.control("GET", f"/vault_keys?user_id={bob}")["row"])

    def test_anonymous_role_sees_nothing_and_cannot_write(self):
        alice, a = self.backend.sign_in("alice@example.com")
        self.backend.request("POST", "/rest/v1/vault_keys", key_row(alice), token=a["access_token"])
        self.assertEqual(self.backend.json("GET", "/rest/v1/vault_keys")[1], [])
        status, value = self.backend.json("POST", "/rest/v1/rpc/pull_events", {"after_seq": 0, "max_count": 5})
        self.assertEqual((status, value["code"]), (401, "42501"))


class Events(BackendTest):
    def push(self, token, head, events):
        return self.backend.json("POST", "/rest/v1/rpc/push_events", {"events": events, "expected_head": head}, token=token)

    def pull(self, token, after, count=500):
        return self.backend.json("POST", "/rest/v1/rpc/pull_events", {"after_seq": after, "max_count": count}, token=token)

    def test_push_numbers_rows_and_conflict_stores_nothing(self):
        _, s = self.backend.sign_in("alice@example.com")
        token = s["access_token"]
        self.assertEqual(self.push(token, 0, [event(), event()]), (200, {"head": 2, "status": "ok"}))
        self.assertEqual(self.push(token, 1, [event()]), (200, {"head": 2, "status": "conflict"}))
        status, rows = self.pull(token, 0)
        self.assertEqual([r["seq"] for r in rows], [1, 2])

    def test_push_is_all_or_nothing(self):
        user, s = self.backend.sign_in("alice@example.com")
        token = s["access_token"]
        first = event()
        self.push(token, 0, [first])
        batch = [event(), dict(event(), event_id=first["event_id"]), event()]
        status, value = self.push(token, 1, batch)
        self.assertEqual((status, value["code"]), (409, "23505"))
        self.assertEqual(self.backend.control("GET", f"/events?user_id={user}")["head"], 1)
        status, value = self.push(token, 1, [event(), {"blob": "not base64!", "client_id": str(uuid.uuid4()),
                                                       "event_id": str(uuid.uuid4())}])
        self.assertEqual(status, 400)
        self.assertEqual(len(self.pull(token, 0)[1]), 1)

    def test_pull_pages_and_blobs_are_one_line_base64(self):
        _, s = self.backend.sign_in("alice@example.com")
        token = s["access_token"]
        big = bytes(range(256)) * 2
        self.push(token, 0, [event(big)] + [event() for _ in range(6)])
        status, page = self.pull(token, 0, 3)
        self.assertEqual([r["seq"] for r in page], [1, 2, 3])
        self.assertEqual(page[0]["blob"], base64.b64encode(big).decode())
        self.assertEqual(sorted(page[0].keys()), ["blob", "client_id", "event_id", "seq"])
        self.assertEqual([r["seq"] for r in self.pull(token, 3, 3)[1]], [4, 5, 6])
        self.assertEqual([r["seq"] for r in self.pull(token, 6, 3)[1]], [7])
        self.assertEqual(self.pull(token, 7, 3)[1], [])
        _, _, raw = self.backend.request("POST", "/rest/v1/rpc/pull_events", {"after_seq": 0, "max_count": 1}, token=token)
        self.assertNotIn(b"\\n", raw)

    def test_logs_are_per_user_and_seeded_rows_keep_their_numbers(self):
        alice, a = self.backend.sign_in("alice@example.com")
        _, b = self.backend.sign_in("bob@example.com")
        self.push(a["access_token"], 0, [event()])
        self.assertEqual(self.pull(b["access_token"], 0)[1], [])
        self.assertEqual(self.push(b["access_token"], 0, [event()])[1]["head"], 1)
        seeded = self.backend.control("POST", "/events", {"user_id": alice, "rows": [{"seq": 3, "blob": "AAAA"}]})
        self.assertEqual(seeded["head"], 3)
        self.assertEqual([r["seq"] for r in self.pull(a["access_token"], 0)[1]], [1, 3])

    def test_delete_account_removes_everything_and_revokes_tokens(self):
        alice, a = self.backend.sign_in("alice@example.com")
        self.backend.request("POST", "/rest/v1/vault_keys", key_row(alice), token=a["access_token"])
        self.push(a["access_token"], 0, [event()])
        status, value = self.backend.json("POST", "/functions/v1/delete-account", token=a["access_token"])
        self.assertEqual((status, value), (200, {"deleted": True}))
        self.assertEqual(self.backend.control("GET", f"/events?user_id={alice}")["rows"], [])
        self.assertIsNone(self.backend.control("GET", f"/vault_keys?user_id={alice}")["row"])
        self.assertEqual(self.backend.control("GET", "/users")["users"], [])
        self.assertEqual(self.pull(a["access_token"], 0)[0], 401)


class Control(BackendTest):
    def test_faults_fire_once(self):
        self.backend.control("POST", "/faults", {"method": "POST", "path": "/rest/v1/rpc/pull_events", "status": 503,
                                                 "body_json": {"code": "X1", "message": "down"}})
        _, s = self.backend.sign_in("alice@example.com")
        body = {"after_seq": 0, "max_count": 5}
        self.assertEqual(self.backend.json("POST", "/rest/v1/rpc/pull_events", body, token=s["access_token"]),
                         (503, {"code": "X1", "message": "down"}))
        self.assertEqual(self.backend.json("POST", "/rest/v1/rpc/pull_events", body, token=s["access_token"]), (200, []))

    def test_padded_reply_sends_white_space_before_the_body(self):
        self.backend.control("POST", "/faults", {"path": "/auth/v1/user", "status": 200, "body": "[]",
                                                 "pad_bytes": 200000})
        status, headers, payload = self.backend.request("GET", "/auth/v1/user")
        self.assertEqual((status, headers["Content-Length"], len(payload)), (200, "200002", 200002))
        self.assertEqual(payload.strip(), b"[]")

    def test_dropped_and_truncated_replies(self):
        import http.client
        self.backend.control("POST", "/faults", [{"path": "/auth/v1/user", "action": "drop"},
                                                 {"path": "/auth/v1/user", "action": "truncate", "truncate_bytes": 3}])
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.backend.request("GET", "/auth/v1/user")
        with self.assertRaises(http.client.IncompleteRead):
            self.backend.request("GET", "/auth/v1/user")

    def test_request_log_keeps_raw_bodies(self):
        raw = b'{"email" : "a@example.com",\n "x":"\xc3\xa9"}'
        self.backend.request("POST", "/auth/v1/otp?redirect_to=brenlow%3A%2F%2Fauth-callback", raw=raw,
                             headers={"Content-Type": "application/json"})
        entry = self.backend.control("GET", "/requests")["requests"][-1]
        self.assertEqual((entry["method"], entry["path"]), ("POST", "/auth/v1/otp"))
        self.assertEqual(entry["query"], "redirect_to=brenlow%3A%2F%2Fauth-callback")
        self.assertEqual(base64.b64decode(entry["body_base64"]), raw)
        self.assertIn(["Content-Type", "application/json"], entry["headers"])


if __name__ == "__main__":
    unittest.main()
