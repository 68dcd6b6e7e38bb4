import json
import os
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from .support import APIKEY, SCRIPT, Backend, BackendTest


class Process(unittest.TestCase):
    def test_state_survives_a_restart_with_a_database_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            db = os.path.join(tmp, "state.sqlite")
            first = Backend("--db", db)
            try:
                user, session = first.sign_in("a@example.com")
            finally:
                first.stop()
            self.assertEqual(first.proc.returncode, 0)  # SIGTERM ends it cleanly
            second = Backend("--db", db)
            try:
                status, _ = second.json("POST", "/rest/v1/rpc/pull_events", {"after_seq": 0, "max_count": 1},
                                        token=session["access_token"])
                self.assertEqual(status, 200)
            finally:
                second.stop()

    def test_max_seconds_ends_it(self):
        proc = subprocess.Popen([sys.executable, SCRIPT, "--port", "0", "--max-seconds", "0.3"], stdout=subprocess.PIPE)
        self.assertTrue(proc.stdout.readline().startswith(b"PORT "))
        self.assertEqual(proc.wait(10), 0)
        proc.stdout.close()

    def test_tls(self):
        with tempfile.TemporaryDirectory() as tmp:
            cert, key = os.path.join(tmp, "cert.pem"), os.path.join(tmp, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, capture_output=True)
            backend = Backend("--tls-cert", cert, "--tls-key", key)
            try:
                context = ssl.create_default_context(cafile=cert)
                request = urllib.request.Request(f"https://127.0.0.1:{backend.port}/auth/v1/user", headers={"apikey": APIKEY})
                with self.assertRaises(urllib.error.HTTPError) as caught:
                    urllib.request.urlopen(request, context=context, timeout=10)
                self.assertEqual(caught.exception.code, 401)
                caught.exception.close()
            finally:
                backend.stop()


class Updates(BackendTest):
    def test_files_put_through_control_are_served_byte_for_byte(self):
        data = bytes(range(256))
        status, _, _ = self.backend.request("PUT", "/__control/updates/linux/x86_64/pkg.deb", raw=data, apikey=False)
        self.assertEqual(status, 200)
        status, headers, body = self.backend.request("GET", "/updates/linux/x86_64/pkg.deb", apikey=False)
        self.assertEqual((status, body), (200, data))
        self.assertEqual(self.backend.request("GET", "/updates/../local_backend.py", apikey=False)[0], 404)

    def test_hung_request_is_released_by_reset(self):
        import http.client
        self.backend.control("POST", "/faults", {"path": "/updates/x.json", "action": "hang"})
        conn = http.client.HTTPConnection("127.0.0.1", self.backend.port, timeout=0.5)
        conn.request("GET", "/updates/x.json")
        with self.assertRaises(TimeoutError):
            conn.getresponse()
        conn.close()
        started = time.monotonic()
        self.backend.control("POST", "/reset")
        self.assertLess(time.monotonic() - started, 2)


if __name__ == "__main__":
    unittest.main()
