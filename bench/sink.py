#!/usr/bin/env python3
"""A fast ingest sink for the end-to-end benchmark: reads every request body
and discards it, then answers with a fixed accepted run. Loopback only; prints
its base URL on the first line and stops when stdin closes.

  bench/sink.py [--store FILE]

With --store, each request's body (by Content-Length or chunked) is written to
FILE, replacing the last one, and once it is all in, one JSON line on stdout
tells the request: {"path", "content_type", "bytes"}."""

import argparse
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
    store = None  # the file each body goes to, when set
    lock = threading.Lock()

    def copy(self, left, view, out):
        """Reads left bytes of the body, writing them to out when it is not None;
        returns how many arrived."""
        got = 0
        while left > 0:
            n = self.rfile.readinto(view[:min(left, CHUNK)])
            if not n:
                break
            if out is not None:
                out.write(view[:n])
            left -= n
            got += n
        return got

    def receive(self, out):
        view = memoryview(bytearray(CHUNK))
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            got = 0
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():  # trailers, then the blank line
                        pass
                    return got
                got += self.copy(size, view, out)
                self.rfile.readline()  # the CRLF after each chunk
        return self.copy(int(self.headers.get("Content-Length") or 0), view, out)

    def do_POST(self):
        if self.store is None:
            self.receive(None)
        else:
            with self.lock, open(self.store, "wb") as out:
                got = self.receive(out)
            print(json.dumps({"path": self.path, "content_type": self.headers.get("Content-Type"),
                              "bytes": got}), flush=True)
        self.send_response(201)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(ANSWER)))
        self.end_headers()
        self.wfile.write(ANSWER)

    def log_message(self, *args):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--store", help="file to write each request's body to")
    Sink.store = ap.parse_args().store
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Sink)
    server.daemon_threads = True
    print(f"http://127.0.0.1:{server.server_address[1]}", flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # until the benchmark closes our stdin
    server.shutdown()


if __name__ == "__main__":
    main()
