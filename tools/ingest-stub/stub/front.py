"""The HTTP front: routes requests to the service, the control endpoints and
the fault script, reads bodies, records each ingest request and answers.
"""

from __future__ import annotations

import base64
import datetime
import http.server
import json
import socket
import struct
import traceback
import urllib.parse

from .apierror import ApiError
from .faults import OK, Fault, parse_script
from .service import MEDIA_TYPES, bearer
from .state import Stub

JSON_TYPE = "application/json; charset=utf-8"
SECRET_HEADERS = ("authorization", "proxy-authorization", "cookie")


def _json(payload) -> bytes:
    return json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "valmor-ingest-stub"
    sys_version = ""
    timeout = 30  # an idle keep-alive connection does not hold a thread for ever

    # Set on the subclass made per listener.
    stub: Stub
    listener = "main"
    base_path = ""  # in front of /ingest/v1/... and /runs/...
    _cut_short: bytes | None = None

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
        prefix = self.base_path + "/ingest/v1/"
        if path.startswith(prefix) and path[len(prefix):] in MEDIA_TYPES:
            return path[len(prefix):]
        return None

    def _get(self):
        path, _ = self._split()
        if path == "/_stub/state":
            return self._answer(200, self.stub.state())
        if path == "/_stub/requests":
            return self._answer(200, self.stub.log.records())
        if path.startswith(self.base_path + "/runs/"):
            run = self.stub.service.run(path.rsplit("/", 1)[-1])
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
            if self._cut_short is not None:
                # Recorded with no answer, so that a client which gave up in
                # the middle of its body is told from one that sent nothing;
                # the fault script is left for the next whole request.
                self.stub.log.add({**self._entry(path, query, self._cut_short, OK),
                                   "status": None})
            return
        fault = self.stub.script.next()
        exchange = _Exchange(self, self._entry(path, query, body, fault), path, query)
        fault.play(exchange)
        if exchange.ended:
            return
        if exchange.pause > 0:
            self.stub.stop.wait(exchange.pause)
        try:
            status, payload = self.stub.service.ingest(fmt, query, self.headers, body)
        except ApiError as err:
            status, payload = err.status, err.envelope()
        exchange.answer(status, payload)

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
                self.stub.script.replace(parse_script(body.decode("utf-8")))
            except (ValueError, UnicodeDecodeError) as err:
                return self._answer(400, ApiError(400, "bad_script", str(err)).envelope())
        self._answer(200, self.stub.state())

    # -- bodies, records and answers

    def _read_body(self) -> bytes | None:
        """The whole body, or None; when it ended before its length, the bytes
        that came are left in _cut_short."""
        self._cut_short = None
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
            try:
                chunk = self.rfile.read(min(remaining, 1 << 20))
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                self.close_connection = True
                self._cut_short = b"".join(chunks)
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
        token = bearer(self.headers.get("Authorization"))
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
                "prefixOk": token.startswith(self.stub.service.token_prefix) if token else False,
            },
            "bodySize": len(body),
            "fault": None if fault.is_ok else fault.text,
        }
        if self.stub.log_bodies:
            entry["bodyBase64"] = base64.b64encode(body).decode("ascii")
        return entry

    def _answer(self, status: int, payload, entry: dict | None = None,
                content_type: str | None = None, extra=None):
        body = payload if isinstance(payload, bytes) else _json(payload)
        # Recorded before the answer leaves, so a test that reads the log right
        # after the client exits always finds the request there.
        if entry is not None:
            self.stub.log.add({**entry, "status": status})
        self.send_response(status)
        if body:
            self.send_header("Content-Type", content_type or JSON_TYPE)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra or {}).items():
            self.send_header(name, value)
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class _Exchange:
    """One ingest request in hand: what the faults and the normal answer act on."""

    def __init__(self, handler: Handler, entry: dict, path: str, query: str):
        self._handler = handler
        self._entry = entry
        self._path = path
        self._query = query
        self.pause = handler.stub.delay
        self.ended = False

    def answer(self, status: int, payload, content_type: str | None = None, extra=None):
        self.ended = True
        self._handler._answer(status, payload, self._entry, content_type, extra)

    def drop(self, reset: bool):
        self.ended = True
        handler = self._handler
        handler.stub.log.add({**self._entry, "status": None})
        handler.close_connection = True
        if reset:
            # Linger 0 makes close() send RST instead of FIN.
            handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                          struct.pack("ii", 1, 0))
            handler.connection.close()

    def delay_answer(self, seconds: float):
        self.pause = seconds

    def elsewhere(self) -> str:
        stub = self._handler.stub
        target = stub.alt_url if self._handler.listener == "main" else stub.url
        location = urllib.parse.urlsplit(target)._replace(path=self._path, query=self._query)
        return location.geturl()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def listen(stub: Stub, host: str, port: int, listener: str, base_path: str) -> Server:
    """A server on host:port whose handlers serve stub as the named listener."""
    handler = type(f"{listener.title()}Handler", (Handler,),
                   {"stub": stub, "listener": listener, "base_path": base_path})
    return Server((host, port), handler)
