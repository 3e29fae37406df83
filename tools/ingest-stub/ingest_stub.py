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

Standard library only.
"""

from __future__ import annotations

import argparse
import base64
import collections
import dataclasses
import datetime
import hashlib
import http.server
import ipaddress
import json
import os
import re
import signal
import socket
import stat
import struct
import sys
import threading
import time
import traceback
import urllib.parse
import xml.etree.ElementTree as ElementTree

CASE_KEY = re.compile(r"VLM-C[0-9]+")
JUNIT_PROPERTY = "valmor.case"
ALLURE_LABEL = "valmor_case"

REASON_NO_KEY = "no case key"
REASON_UNKNOWN_CASE = "unknown case"
REASON_INVALID_KEY = "invalid case key"

PROJECT_ID = "prj-stub"
ANSWER_CAP = 4 * 1024 * 1024
LARGE_ANSWER = ANSWER_CAP + 64 * 1024
MAX_RECORDS = 1000
MAX_REPEAT = 1000
MAX_DELAY = 600.0

MEDIA_TYPES = {"junit": "application/xml", "allure": "application/x-ndjson"}
SECRET_HEADERS = ("authorization", "proxy-authorization", "cookie")


class ApiError(Exception):
    """An answer in the error envelope."""

    def __init__(self, status: int, code: str, message: str, details=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.details = details

    def envelope(self) -> dict:
        error = {"code": self.code, "message": self.message}
        if self.details is not None:
            error["details"] = self.details
        return {"error": error}


# ---------------------------------------------------------------- reports


@dataclasses.dataclass
class Result:
    name: str
    status: str  # passed, failed or skipped
    key: str | None  # case key as written in the report, None when there is none


def _local(tag) -> str:
    if not isinstance(tag, str):  # comments and processing instructions
        return ""
    return tag.rsplit("}", 1)[-1]


def _key_in(*texts) -> str | None:
    for text in texts:
        if text:
            found = CASE_KEY.search(text)
            if found:
                return found.group(0)
    return None


def parse_junit(body: bytes) -> list[Result]:
    try:
        root = ElementTree.fromstring(body)
    except ElementTree.ParseError as err:
        raise ApiError(400, "invalid_report", f"malformed JUnit XML: {err}") from None
    if _local(root.tag) not in ("testsuites", "testsuite"):
        raise ApiError(400, "invalid_report",
                       f"root <{_local(root.tag)}> is not JUnit (want <testsuites>)")
    results = []
    for case in root.iter():
        if _local(case.tag) != "testcase":
            continue
        children = {_local(child.tag) for child in case}
        if "skipped" in children:
            status = "skipped"
        elif children & {"failure", "error"}:
            status = "failed"
        else:
            status = "passed"
        name = case.get("name") or case.get("classname") or ""
        key = None
        for props in case:
            if _local(props.tag) != "properties":
                continue
            for prop in props:
                if _local(prop.tag) == "property" and prop.get("name") == JUNIT_PROPERTY:
                    key = (prop.get("value") or prop.text or "").strip()
        if key is None:
            key = _key_in(case.get("name"), case.get("classname"))
        results.append(Result(name, status, key))
    return results


def parse_allure(body: bytes) -> list[Result]:
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError as err:
        raise ApiError(400, "invalid_report", f"NDJSON is not UTF-8: {err}") from None
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    results = []
    for number, line in enumerate(lines, 1):
        try:
            item = json.loads(line)
        except ValueError as err:
            raise ApiError(400, "invalid_report", f"line {number}: not JSON: {err}") from None
        if not isinstance(item, dict):
            raise ApiError(400, "invalid_report", f"line {number}: not a JSON object")
        name = _text(item.get("name")) or _text(item.get("fullName"))
        status = {"passed": "passed", "failed": "failed", "broken": "failed"}.get(
            _text(item.get("status")), "skipped")
        key = None
        labels = item.get("labels")
        for label in labels if isinstance(labels, list) else []:
            if isinstance(label, dict) and label.get("name") == ALLURE_LABEL:
                key = _text(label.get("value")).strip()
        if key is None:
            key = _key_in(_text(item.get("name")), _text(item.get("fullName")))
        results.append(Result(name, status, key))
    return results


def _text(value) -> str:
    return value if isinstance(value, str) else ""


# Worst first: a failure among collapsed results is never hidden by a pass.
_STATUS_RANK = {"failed": 0, "passed": 1, "skipped": 2}


def match(results: list[Result], known_cases: set[str] | None, limit: int) -> dict:
    """Matches results to cases; the counters are those of the recorded cases."""
    cases: dict[str, str] = {}
    matched = 0
    unmatched = []
    for result in results:
        reason = None
        if result.key is None:
            reason = REASON_NO_KEY
        elif not CASE_KEY.fullmatch(result.key):
            reason = REASON_INVALID_KEY
        elif known_cases is not None and result.key not in known_cases:
            reason = REASON_UNKNOWN_CASE
        if reason:
            unmatched.append({"name": result.name, "caseKey": result.key, "reason": reason})
            continue
        matched += 1
        old = cases.get(result.key)
        if old is None or _STATUS_RANK[result.status] < _STATUS_RANK[old]:
            cases[result.key] = result.status
    counters = {"passed": 0, "failed": 0, "skipped": 0}
    for status in cases.values():
        counters[status] += 1
    return {
        "matched": matched,
        "collapsed": matched - len(cases),
        "unmatchedTotal": len(unmatched),
        "unmatched": unmatched[:limit],
        "counters": counters,
    }


# ---------------------------------------------------------------- faults


@dataclasses.dataclass
class Fault:
    kind: str  # ok, status, reset, close, garbage, large, redirect, delay
    status: int = 0
    code: str = ""
    seconds: float = 0.0
    text: str = ""


def _status(text: str, item: str) -> int:
    if not text.isdigit() or not 100 <= int(text) <= 599:
        raise ValueError(f"bad status in fault {item!r}")
    return int(text)


def parse_script(script: str) -> list[Fault]:
    faults = []
    for item in script.split(","):
        item = item.strip()
        if not item:
            continue
        body, _, times = item.partition("*")
        count = 1
        if times:
            if not times.isdigit() or not 1 <= int(times) <= MAX_REPEAT:
                raise ValueError(f"bad repeat count in fault {item!r}")
            count = int(times)
        head, _, arg = body.partition(":")
        if head.isdigit():
            if arg and not re.fullmatch(r"[A-Za-z0-9_.-]+", arg):
                raise ValueError(f"bad error code in fault {item!r}")
            fault = Fault("status", status=_status(head, item), code=arg)
        elif head in ("ok", "reset", "close") and not arg:
            fault = Fault(head)
        elif head in ("garbage", "large", "redirect"):
            default = 307 if head == "redirect" else 200
            fault = Fault(head, status=_status(arg, item) if arg else default)
        elif head == "delay":
            try:
                seconds = float(arg)
            except ValueError:
                raise ValueError(f"bad delay in fault {item!r}") from None
            if not 0 <= seconds <= MAX_DELAY:
                raise ValueError(f"delay out of range in fault {item!r}")
            fault = Fault("delay", seconds=seconds)
        else:
            raise ValueError(f"unknown fault {item!r}")
        fault.text = body
        faults.extend(dataclasses.replace(fault) for _ in range(count))
    return faults


# ---------------------------------------------------------------- state


class Stub:
    """Everything the listeners share; every field behind one lock."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.token_prefix = args.token_prefix
        self.base_path = args.base_path
        self.known_cases = set(args.known_cases.split(",")) if args.known_cases else None
        self.unmatched_limit = args.unmatched_limit
        self.delay = args.delay
        self.log_bodies = args.log_bodies
        self.log_file = open(args.log, "a", encoding="utf-8") if args.log else None
        self.initial_script = parse_script(args.script)
        self.url = ""
        self.alt_url = ""
        self.stop = threading.Event()
        self.stop_reason = ""
        self.in_flight = 0
        self.last_activity = time.monotonic()
        self._clear()

    def _clear(self):
        self.script = collections.deque(self.initial_script)
        self.runs: dict[str, dict] = {}
        self.keys: dict[tuple, dict] = {}
        self.records = collections.deque(maxlen=MAX_RECORDS)
        self.sequence = 0

    def reset(self):
        with self.lock:
            self.initial_script = []
            self._clear()
            if self.log_file:
                self.log_file.seek(0)
                self.log_file.truncate()

    def set_script(self, faults: list[Fault]):
        with self.lock:
            self.script = collections.deque(faults)

    def next_fault(self) -> Fault:
        with self.lock:
            return self.script.popleft() if self.script else Fault("ok")

    def state(self) -> dict:
        with self.lock:
            return {
                "url": self.url,
                "altUrl": self.alt_url,
                "requests": self.sequence,
                "runs": sorted(self.runs),
                "script": [fault.text for fault in self.script],
            }

    def record(self, entry: dict):
        with self.lock:
            self.sequence += 1
            entry = {"n": self.sequence, **entry}
            self.records.append(entry)
            if self.log_file:
                self.log_file.write(json.dumps(entry, ensure_ascii=False) + "\n")
                self.log_file.flush()

    def touch(self, delta: int):
        with self.lock:
            self.in_flight += delta
            self.last_activity = time.monotonic()

    def idle_for(self) -> float:
        with self.lock:
            return 0.0 if self.in_flight else time.monotonic() - self.last_activity

    def shut(self, reason: str):
        if not self.stop.is_set():
            self.stop_reason = reason
            self.stop.set()

    # The service proper: validates, parses, matches and remembers one upload.
    def ingest(self, fmt: str, query: str, headers, body: bytes) -> tuple[int, dict]:
        token = _bearer(headers.get("Authorization"))
        if not token:
            raise ApiError(401, "unauthorized", "expected Authorization: Bearer <ingest token>")
        if not token.startswith(self.token_prefix):
            raise ApiError(401, "unauthorized", "not an ingest token of this project")
        media = (headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if media != MEDIA_TYPES[fmt]:
            raise ApiError(415, "unsupported_media_type",
                           f"{fmt} wants Content-Type {MEDIA_TYPES[fmt]}, got {media or 'none'}")
        meta = _run_meta(query)
        results = parse_junit(body) if fmt == "junit" else parse_allure(body)
        outcome = match(results, self.known_cases, self.unmatched_limit)

        digest = hashlib.sha256(fmt.encode() + b"\0" + body).hexdigest()
        key = (meta["ciRunId"], meta["attempt"]) if meta["ciRunId"] is not None else None
        with self.lock:
            first = self.keys.get(key) if key else None
            if first is not None:
                if first["digest"] != digest:
                    raise ApiError(409, "ingest_attempt_conflict",
                                   "a different report was already accepted under this key",
                                   {"runId": first["answer"]["runId"], "ciRunId": key[0],
                                    "attempt": key[1]})
                return 200, {**first["answer"], "idempotency": "replayed"}
            if outcome["matched"] == 0:
                raise ApiError(422, "ingest_no_matches", "no result matched a test case",
                               {"results": len(results),
                                "unmatchedTotal": outcome["unmatchedTotal"]})
            run_id = f"run-{len(self.runs) + 1}"
            answer = {
                "idempotency": "created",
                "runId": run_id,
                "projectId": PROJECT_ID,
                "url": f"{self.url}/runs/{run_id}",
                "name": meta["name"],
                **outcome,
            }
            self.runs[run_id] = answer
            if key:
                self.keys[key] = {"digest": digest, "answer": answer}
            return 201, answer

    def run(self, run_id: str) -> dict | None:
        with self.lock:
            return self.runs.get(run_id)


def _bearer(value: str | None) -> str:
    if not value:
        return ""
    scheme, _, token = value.partition(" ")
    return token.strip() if scheme.lower() == "bearer" else ""


def _run_meta(query: str) -> dict:
    try:
        pairs = urllib.parse.parse_qsl(query, keep_blank_values=True, errors="strict")
    except (UnicodeDecodeError, ValueError) as err:
        raise ApiError(400, "invalid_query", f"undecodable query: {err}") from None
    params: dict[str, str] = {}
    for name, value in pairs:
        if name in params:
            raise ApiError(400, "invalid_query", f"query key {name!r} given twice")
        params[name] = value
    if "name" not in params:
        raise ApiError(400, "invalid_query", "query key 'name' is required")
    ci_run_id = params.get("ciRunId")
    attempt = params.get("attempt")
    if ci_run_id == "":
        raise ApiError(400, "invalid_query", "ciRunId is empty")
    if attempt is not None:
        if ci_run_id is None:
            raise ApiError(400, "invalid_query", "attempt without ciRunId")
        if not re.fullmatch(r"[1-9][0-9]{0,18}", attempt):
            raise ApiError(400, "invalid_query", f"attempt {attempt!r} is not a positive number")
    return {"name": params["name"], "ciRunId": ci_run_id,
            "attempt": int(attempt) if attempt is not None else None}


# ---------------------------------------------------------------- HTTP


def _json(payload) -> bytes:
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


GARBAGE = (b"<html><head><title>Bad Gateway</title></head>"
           b"<body><h1>upstream unavailable</h1></body></html>\n")


def _large_body(status: int) -> bytes:
    head = (b'{"idempotency":"created","runId":"run-large","pad":"' if status in (200, 201)
            else b'{"error":{"code":"stub_large","message":"')
    tail = b'"}' if status in (200, 201) else b'"}}'
    return head + b"x" * (LARGE_ANSWER - len(head) - len(tail)) + tail


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "valmor-ingest-stub"
    sys_version = ""
    timeout = 30  # an idle keep-alive connection does not hold a thread for ever

    stub: Stub  # set on the subclass made per listener
    listener = "main"

    def log_message(self, format, *args):
        pass

    def version_string(self):
        return self.server_version

    def do_GET(self):
        self._serve(self._get)

    def do_POST(self):
        self._serve(self._post)

    def do_PUT(self):
        self._serve(self._other)

    do_DELETE = do_PATCH = do_HEAD = do_PUT

    def _serve(self, route):
        self.stub.touch(+1)
        try:
            route()
        except (BrokenPipeError, ConnectionResetError, socket.timeout):
            self.close_connection = True
        except Exception as err:  # a bug here must show up as such, not as a dead socket
            traceback.print_exc()
            self.close_connection = True
            try:
                self._answer(500, ApiError(500, "stub_internal", repr(err)).envelope())
            except OSError:
                pass
        finally:
            self.stub.touch(-1)

    # -- routing

    def _split(self):
        parts = urllib.parse.urlsplit(self.path)
        return parts.path, parts.query

    def _ingest_format(self, path: str) -> str | None:
        prefix = self.stub.base_path + "/ingest/v1/"
        if path.startswith(prefix) and path[len(prefix):] in MEDIA_TYPES:
            return path[len(prefix):]
        return None

    def _get(self):
        path, _ = self._split()
        if path == "/_stub/state":
            return self._answer(200, self.stub.state())
        if path == "/_stub/requests":
            with self.stub.lock:
                records = list(self.stub.records)
            return self._answer(200, records)
        if path.startswith(self.stub.base_path + "/runs/"):
            run = self.stub.run(path.rsplit("/", 1)[-1])
            if run is not None:
                return self._answer(200, run)
        self._other()

    def _post(self):
        path, query = self._split()
        if path in ("/_stub/script", "/_stub/reset"):
            return self._control(path)
        fmt = self._ingest_format(path)
        if fmt is None:
            return self._other()
        body = self._read_body()
        if body is None:
            return
        fault = self.stub.next_fault()
        entry = self._entry(path, query, body, fault)
        if fault.kind in ("reset", "close"):
            self.stub.record({**entry, "status": None})
            self.close_connection = True
            if fault.kind == "reset":
                # Linger 0 makes close() send RST instead of FIN.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.connection.close()
            return
        if fault.kind == "status":
            payload = ApiError(fault.status, fault.code, "scripted failure").envelope() \
                if fault.code else b""
            return self._answer(fault.status, payload, entry)
        if fault.kind == "garbage":
            return self._answer(fault.status, GARBAGE, entry, "text/html")
        if fault.kind == "large":
            return self._answer(fault.status, _large_body(fault.status), entry)
        if fault.kind == "redirect":
            target = self.stub.alt_url if self.listener == "main" else self.stub.url
            location = urllib.parse.urlsplit(target)._replace(path=path, query=query)
            return self._answer(fault.status, b"", entry, extra={"Location": location.geturl()})
        pause = fault.seconds if fault.kind == "delay" else self.stub.delay
        if pause > 0:
            self.stub.stop.wait(pause)
        try:
            status, payload = self.stub.ingest(fmt, query, self.headers, body)
        except ApiError as err:
            status, payload = err.status, err.envelope()
        self._answer(status, payload, entry)

    def _other(self):
        path, _ = self._split()
        if self._ingest_format(path) is not None:
            err = ApiError(405, "method_not_allowed", "use POST")
            return self._answer(405, err.envelope(), extra={"Allow": "POST"})
        self._answer(404, ApiError(404, "not_found", f"no route for {path}").envelope())

    def _control(self, path: str):
        body = self._read_body()
        if body is None:
            return
        if path == "/_stub/reset":
            self.stub.reset()
        else:
            try:
                self.stub.set_script(parse_script(body.decode("utf-8")))
            except (ValueError, UnicodeDecodeError) as err:
                return self._answer(400, ApiError(400, "bad_script", str(err)).envelope())
        self._answer(200, self.stub.state())

    # -- bodies and answers

    def _read_body(self) -> bytes | None:
        length = self.headers.get("Content-Length")
        if self.headers.get("Transfer-Encoding") or length is None or not length.isdigit():
            # The tool always declares the length; anything else is a client fault.
            self.close_connection = True
            self._answer(411, ApiError(411, "length_required",
                                       "a Content-Length is required").envelope())
            return None
        remaining = int(length)
        chunks = []
        while remaining > 0:
            chunk = self.rfile.read(min(remaining, 1 << 20))
            if not chunk:
                self.close_connection = True
                return None
            chunks.append(chunk)
            remaining -= len(chunk)
        return b"".join(chunks)

    def _entry(self, path: str, query: str, body: bytes, fault: Fault) -> dict:
        headers: dict[str, str] = {}
        for name, value in self.headers.items():
            name = name.lower()
            if name in SECRET_HEADERS:
                value = "<redacted>"
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        token = _bearer(self.headers.get("Authorization"))
        raw_auth = self.headers.get("Authorization")
        entry = {
            "time": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="milliseconds"),
            "listener": self.listener,
            "method": self.command,
            "path": path,
            "query": query,
            "params": urllib.parse.parse_qsl(query, keep_blank_values=True, errors="replace"),
            "headers": headers,
            "auth": None if raw_auth is None else {
                "scheme": raw_auth.partition(" ")[0],
                "tokenLength": len(raw_auth.partition(" ")[2]),
                "prefixOk": token.startswith(self.stub.token_prefix) if token else False,
            },
            "bodySize": len(body),
            "fault": None if fault.kind == "ok" else fault.text,
        }
        if self.stub.log_bodies:
            entry["bodyBase64"] = base64.b64encode(body).decode("ascii")
        return entry

    def _answer(self, status: int, payload, entry: dict | None = None,
                content_type: str = "application/json; charset=utf-8", extra=None):
        body = payload if isinstance(payload, bytes) else _json(payload)
        # Recorded before the answer leaves, so a test that reads the log right
        # after the client exits always finds the request there.
        if entry is not None:
            self.stub.record({**entry, "status": status})
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def _listen(stub: Stub, host: str, port: int, listener: str) -> Server:
    handler = type(f"{listener.title()}Handler", (Handler,), {"stub": stub, "listener": listener})
    return Server((host, port), handler)


# ---------------------------------------------------------------- lifetime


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


def main(argv=None) -> int:
    args = _parse_args(argv)
    stub = Stub(args)
    try:
        main_server = _listen(stub, args.host, args.port, "main")
        alt_server = _listen(stub, args.host, 0, "alt")
    except OSError as err:
        print(f"ingest-stub: cannot listen on {args.host}:{args.port}: {err}", file=sys.stderr)
        return 2
    stub.url = f"http://{args.host}:{main_server.server_address[1]}{args.base_path}"
    stub.alt_url = f"http://{args.host}:{alt_server.server_address[1]}{args.base_path}"

    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, lambda number, _: stub.shut(f"signal {number}"))
    threads = [threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                                daemon=True) for server in (main_server, alt_server)]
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
    for server in (main_server, alt_server):
        server.shutdown()
        server.server_close()
    if stub.log_file:
        stub.log_file.close()
    print(f"ingest-stub: stopping: {stub.stop_reason}", file=sys.stderr, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
