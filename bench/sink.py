#!/usr/bin/env python3
"""A fast ingest sink for the end-to-end benchmark: reads every request body
and discards it, then answers with a fixed accepted run. Loopback only; prints
its base URL on the first line and stops when stdin closes."""

import http.server
import json
import sys
import threading

ANSWER = json.dumps({
    "idempotency": "created", "runId": "bench", "projectId": "p", "url": "",
    "name": "bench", "matched": 0, "collapsed": 0, "unmatchedTotal": 0, "unmatched": [],
    "counters": {"passed": 0, "failed": 0, "skipped": 0},
}).encode()
CHUNK = 1 << 20


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        left = int(self.headers.get("Content-Length") or 0)
        buf = bytearray(CHUNK)
        view = memoryview(buf)
        while left > 0:
            n = self.rfile.readinto(view[:min(left, CHUNK)])
            if not n:
                break
            left -= n
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(ANSWER)))
        self.end_headers()
        self.wfile.write(ANSWER)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    server.daemon_threads = True
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # until the benchmark closes our stdin
    server.shutdown()


if __name__ == "__main__":
    main()
