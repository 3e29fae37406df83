"""The fault script: what the next ingest requests get instead of a normal answer.

A script is comma-separated items, each optionally repeated with *N; the items
are listed in the usage text at the top of ingest_stub.py. Faults act before
any check, like a proxy in front of the service would.

A new fault is one function registered with @fault("name"), plus its line in
that usage text. The function takes the text after the colon ("" when there is
none), raises ValueError when that text is wrong, and returns the play. The
play gets the request in hand (an Exchange) and either ends it (answer, drop)
or leaves it to the service, perhaps later (delay_answer).
"""

from __future__ import annotations

import collections
import dataclasses
import re
import threading
from typing import Callable, Protocol

from .apierror import ApiError

ANSWER_CAP = 4 * 1024 * 1024
LARGE_ANSWER = ANSWER_CAP + 64 * 1024
MAX_REPEAT = 1000
MAX_DELAY = 600.0

GARBAGE = (b"<html><head><title>Bad Gateway</title></head>"
           b"<body><h1>upstream unavailable</h1></body></html>\n")


class Exchange(Protocol):
    """The request in hand, as a fault sees it (the HTTP front provides it)."""

    def answer(self, status: int, payload: bytes | dict, content_type: str | None = None,
               extra: dict[str, str] | None = None) -> None:
        """Answers and records; a dict payload goes out as JSON."""

    def drop(self, reset: bool) -> None:
        """Ends the connection without an answer: RST when reset, else FIN."""

    def delay_answer(self, seconds: float) -> None:
        """Sets the wait before the normal answer (instead of --delay)."""

    def elsewhere(self) -> str:
        """The URL of the same request on the other listener."""


Play = Callable[[Exchange], None]


class UnknownFault(ValueError):
    pass


@dataclasses.dataclass(frozen=True)
class Fault:
    text: str  # as written in the script, without the repeat count
    play: Play

    @property
    def is_ok(self) -> bool:
        return self.text == "ok"


_FAULTS: dict[str, Callable[[str], Play]] = {}


def fault(name: str):
    """Registers a fault maker under name."""

    def register(make: Callable[[str], Play]) -> Callable[[str], Play]:
        _FAULTS[name] = make
        return make

    return register


def _no_argument(arg: str):
    if arg:
        raise UnknownFault()


def _status(text: str) -> int:
    if not text.isdigit() or not 100 <= int(text) <= 599:
        raise ValueError("bad status")
    return int(text)


def _carry_on(exchange: Exchange) -> None:
    pass


@fault("ok")
def _ok(arg: str) -> Play:
    _no_argument(arg)
    return _carry_on


def _status_answer(head: str, code: str) -> Play:
    """NNN and NNN:CODE, the one fault without a name of its own."""
    if code and not re.fullmatch(r"[A-Za-z0-9_.-]+", code):
        raise ValueError("bad error code")
    status = _status(head)
    payload = ApiError(status, code, "scripted failure").envelope() if code else b""
    return lambda exchange: exchange.answer(status, payload)


@fault("reset")
def _reset(arg: str) -> Play:
    _no_argument(arg)
    return lambda exchange: exchange.drop(reset=True)


@fault("close")
def _close(arg: str) -> Play:
    _no_argument(arg)
    return lambda exchange: exchange.drop(reset=False)


@fault("garbage")
def _garbage(arg: str) -> Play:
    status = _status(arg) if arg else 200
    return lambda exchange: exchange.answer(status, GARBAGE, "text/html")


@fault("large")
def _large(arg: str) -> Play:
    status = _status(arg) if arg else 200
    accepted = status in (200, 201)
    head = (b'{"idempotency":"created","runId":"run-large","pad":"' if accepted
            else b'{"error":{"code":"stub_large","message":"')
    tail = b'"}' if accepted else b'"}}'
    body_size = LARGE_ANSWER - len(head) - len(tail)
    return lambda exchange: exchange.answer(status, head + b"x" * body_size + tail)


@fault("redirect")
def _redirect(arg: str) -> Play:
    status = _status(arg) if arg else 307
    return lambda exchange: exchange.answer(status, b"", extra={"Location": exchange.elsewhere()})


@fault("delay")
def _delay(arg: str) -> Play:
    try:
        seconds = float(arg)
    except ValueError:
        raise ValueError("bad delay") from None
    if not 0 <= seconds <= MAX_DELAY:
        raise ValueError("delay out of range")
    return lambda exchange: exchange.delay_answer(seconds)


def parse_script(script: str) -> list[Fault]:
    """The faults of a script, repeats spelled out; ValueError names a bad item."""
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
        faults.extend([_parse_item(body, item)] * count)
    return faults


def _parse_item(body: str, item: str) -> Fault:
    head, _, arg = body.partition(":")
    try:
        if head.isdigit():
            play = _status_answer(head, arg)
        elif head in _FAULTS:
            play = _FAULTS[head](arg)
        else:
            raise UnknownFault()
    except UnknownFault:
        raise ValueError(f"unknown fault {item!r}") from None
    except ValueError as err:
        raise ValueError(f"{err} in fault {item!r}") from None
    return Fault(body, play)


OK = Fault("ok", _carry_on)


class Script:
    """The pending faults, oldest first; an empty script answers normally."""

    def __init__(self, faults: list[Fault]):
        self._lock = threading.Lock()
        self._pending = collections.deque(faults)

    def replace(self, faults: list[Fault]):
        with self._lock:
            self._pending = collections.deque(faults)

    def next(self) -> Fault:
        with self._lock:
            return self._pending.popleft() if self._pending else OK

    def texts(self) -> list[str]:
        with self._lock:
            return [fault.text for fault in self._pending]

    def clear(self):
        with self._lock:
            self._pending = collections.deque()
