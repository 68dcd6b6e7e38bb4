#!/usr/bin/env python3
"""Brenlow's local backend: the authentication service, the REST interface, the server function,
the realtime channel and the update files on one port of 127.0.0.1, for tests and development.

Usage: local_backend.py [--port N] [--db FILE] [--apikey KEY] [--tls-cert PEM --tls-key PEM]
                        [--updates-dir DIR] [--max-seconds S] [--verbose]
The first line on standard output is "PORT n"; sign-in e-mails follow as "EMAIL ..." lines.
"""

import argparse
import os
import signal
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from localbackend.server import DEFAULT_APIKEY, App, make_server  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description="Brenlow's local backend")
    parser.add_argument("--port", type=int, default=54321, help="port on 127.0.0.1 (0: any free port)")
    parser.add_argument("--db", default=":memory:", help="SQLite file that keeps the state (default: memory)")
    parser.add_argument("--apikey", default=DEFAULT_APIKEY, help="the publishable key that requests must carry")
    parser.add_argument("--tls-cert", help="PEM certificate: serve HTTPS and WSS")
    parser.add_argument("--tls-key", help="PEM private key of --tls-cert")
    parser.add_argument("--updates-dir", help="directory served under /updates/")
    parser.add_argument("--max-seconds", type=float, help="stop by itself after this many seconds")
    parser.add_argument("--verbose", action="store_true", help="log every request on standard error")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")

    app = App(args.db, args.apikey, args.updates_dir, sys.stdout, args.verbose)
    try:
        server = make_server(app, args.port, args.tls_cert, args.tls_key)
    except OSError as exc:
        print(f"cannot listen on 127.0.0.1:{args.port}: {exc}", file=sys.stderr)
        return 1
    with app.output_lock:
        print(f"PORT {server.server_address[1]}", flush=True)
        print(f"URL {app.public_url} apikey {app.apikey}", flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
    serving.start()
    stop.wait(args.max_seconds)
    server.shutdown()
    app.hub.stop()
    app.faults.clear()
    server.server_close()
    app.store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
