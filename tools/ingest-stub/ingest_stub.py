#!/usr/bin/env python3
"""Local stand-in of the Valmor ingest API, for the demo and the end-to-end tests.

It listens on loopback only and answers

  POST <base>/ingest/v1/junit   Content-Type: application/xml
  POST <base>/ingest/v1/allure  Content-Type: application/x-ndjson

like the service does: bearer-token check, report parsing, matching of results
to case keys (VLM-C<digits>), idempotency by ciRunId + attempt, and the JSON
answers and error envelopes the tool reads. A small fault script makes the
next requests fail in chosen ways (5xx, reset, garbage, >4 MiB, redirect,
delay) so the tool's retries and error paths can be drilled end to end.

Usage:
  ingest_stub.py [--port 0] [--url-file F] [--log F] [--script 503*2,ok] ...

The first line on stdout is the base URL, e.g. http://127.0.0.1:41234.
The stub stops by itself after --idle-timeout seconds without requests, when
its parent process dies, when stdin (if it is a pipe) closes, or on SIGTERM.

Control endpoints (not under the base path):
  GET  /_stub/state      remembered runs, pending fault script, alternate URL
  GET  /_stub/requests   the request records (as written to --log)
  POST /_stub/script     body: a fault script; replaces the pending one
  POST /_stub/reset      forgets runs, idempotency keys, records and script
Runs can be looked at under GET <base>/runs/<runId>.
An ingest request whose body ends before its Content-Length gets no answer;
it is recorded with status null and the bodySize that came.

Fault script: comma-separated items, each optionally repeated with *N:
  ok              answer normally
  NNN             status NNN with an empty body
  NNN:CODE        status NNN with an error envelope carrying CODE
  reset           drop the connection with a TCP reset, no answer
  close           close the connection without an answer
  garbage[:NNN]   an HTML page with status NNN (default 200)
  large[:NNN]     a JSON-looking answer longer than 4 MiB (default 200)
  redirect[:NNN]  redirect (default 307) to the same path on a second port
  delay:SECONDS   wait, then answer normally
Faults act before any check, like a proxy in front of the service would.

This file is the command line and the process lifetime; the stand-in itself
is the package beside it (stub/, its __init__.py has the map). Standard
library only.
"""

from __future__ import annotations

import argparse
import ipaddress
import os
import signal
import stat
import sys
import threading
from pathlib import Path

# Found beside this file even when Python leaves the script's folder off the
# path (python -P, PYTHONSAFEPATH).
sys.path.insert(0, str(Path(__file__).resolve().parent))

from stub.faults import MAX_DELAY, MAX_REPEAT, Script, parse_script  # noqa: E402
from stub.front import listen  # noqa: E402
from stub.requestlog import RequestLog  # noqa: E402
from stub.service import Service  # noqa: E402
from stub.state import Stub  # noqa: E402


def _watch(stub: Stub, idle_timeout: float):
    parent = os.getppid()
    while not stub.stop.wait(0.2):
        if os.getppid() != parent:
            stub.shut("parent process ended")
        elif idle_timeout > 0 and stub.idle_for() >= idle_timeout:
            stub.shut(f"idle for {idle_timeout:g}s")


def _stdin_is_pipe() -> bool:
    try:
        mode = os.fstat(sys.stdin.fileno()).st_mode
    except (OSError, ValueError, AttributeError):
        return False
    # /dev/null or a terminal would end the watch at once or never mean "parent gone".
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def _watch_stdin(stub: Stub):
    fd = sys.stdin.fileno()
    try:
        while os.read(fd, 4096):
            pass
    except OSError:
        pass
    stub.shut("stdin closed")


def _write_url_file(path: str, url: str):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as out:
        out.write(url + "\n")
    os.replace(tmp, path)  # readers never see a half-written file


def _loopback(host: str) -> str:
    try:
        if ipaddress.IPv4Address(host).is_loopback:
            return host
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"{host} is not an IPv4 loopback address")


def _base_path(text: str) -> str:
    text = text.strip("/")
    return "/" + text if text else ""


def _parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="ingest_stub.py", description="Local stand-in of the Valmor ingest API.")
    parser.add_argument("--host", type=_loopback, default="127.0.0.1",
                        help="loopback address to bind (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port (default 0: a free one)")
    parser.add_argument("--base-path", type=_base_path, default="",
                        help="path in front of /ingest/v1/..., e.g. /api")
    parser.add_argument("--url-file", help="also write the base URL into this file")
    parser.add_argument("--log", help="append one JSON line per request to this file")
    parser.add_argument("--log-bodies", action="store_true",
                        help="put each request body (base64) into the log records")
    parser.add_argument("--token-prefix", default="vlmi_",
                        help="prefix every accepted token has (default vlmi_)")
    parser.add_argument("--known-cases",
                        help="comma-separated case keys that exist; default: every key exists")
    parser.add_argument("--unmatched-limit", type=int, default=20,
                        help="unmatched results listed in an answer (default 20)")
    parser.add_argument("--script", default="", help="fault script, e.g. 503*2,ok")
    parser.add_argument("--fail-first", type=int, default=0,
                        help="answer the first N ingest requests with --fail-status")
    parser.add_argument("--fail-status", type=int, default=503, help="status for --fail-first")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="seconds to wait before every normal ingest answer")
    parser.add_argument("--idle-timeout", type=float, default=60.0,
                        help="stop after this many seconds without requests (0: never)")
    args = parser.parse_args(argv)
    if not 0 <= args.fail_first <= MAX_REPEAT:
        parser.error(f"--fail-first must be between 0 and {MAX_REPEAT}")
    if not 0 <= args.delay <= MAX_DELAY:
        parser.error(f"--delay must be between 0 and {MAX_DELAY:g}")
    if args.unmatched_limit < 0:
        parser.error("--unmatched-limit must not be negative")
    if args.fail_first:
        args.script = f"{args.fail_status}*{args.fail_first}," + args.script
    try:
        parse_script(args.script)
    except ValueError as err:
        parser.error(str(err))
    return args


def _make_stub(args) -> Stub:
    known = set(args.known_cases.split(",")) if args.known_cases else None
    return Stub(Service(args.token_prefix, known, args.unmatched_limit),
                Script(parse_script(args.script)), RequestLog(args.log), args.delay,
                args.log_bodies)


def main(argv=None) -> int:
    args = _parse_args(argv)
    stub = _make_stub(args)
    try:
        servers = [listen(stub, args.host, args.port, "main", args.base_path),
                   listen(stub, args.host, 0, "alt", args.base_path)]
    except OSError as err:
        print(f"ingest-stub: cannot listen on {args.host}:{args.port}: {err}", file=sys.stderr)
        return 2
    stub.url, stub.alt_url = (f"http://{args.host}:{server.server_address[1]}{args.base_path}"
                              for server in servers)
    stub.service.url = stub.url

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda number, _: stub.shut(f"signal {number}"))
    threads = [threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                daemon=True) for server in servers]
    threads.append(threading.Thread(target=_watch, args=(stub, args.idle_timeout), daemon=True))
    if _stdin_is_pipe():
        threads.append(threading.Thread(target=_watch_stdin, args=(stub,), daemon=True))
    for thread in threads:
        thread.start()

    if args.url_file:
        _write_url_file(args.url_file, stub.url)
    print(stub.url, flush=True)

    while not stub.stop.wait(0.1):
        pass
    for server in servers:
        server.shutdown()
        server.server_close()
    stub.log.close()
    print(f"ingest-stub: stopping: {stub.stop_reason}", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
