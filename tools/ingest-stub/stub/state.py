"""What the listeners share: the service, the fault script, the request log,
and the activity that tells the lifetime watch when the stand-in is idle.
"""

from __future__ import annotations

import threading
import time

from .faults import Script
from .requestlog import RequestLog
from .service import Service


class Stub:
    def __init__(self, service: Service, script: Script, log: RequestLog, delay: float,
                 log_bodies: bool):
        self.service = service
        self.script = script
        self.log = log
        self.delay = delay  # seconds before every normal ingest answer
        self.log_bodies = log_bodies
        self.url = ""
        self.alt_url = ""
        self.stop = threading.Event()
        self.stop_reason = ""
        self._lock = threading.Lock()
        self._in_flight = 0
        self._last_activity = time.monotonic()

    def reset(self):
        """Forgets runs, idempotency keys, records and the fault script."""
        self.script.clear()
        self.service.clear()
        self.log.clear()

    def state(self) -> dict:
        return {
            "url": self.url,
            "altUrl": self.alt_url,
            "requests": self.log.count(),
            "runs": self.service.run_ids(),
            "script": self.script.texts(),
        }

    def touch(self, delta: int):
        with self._lock:
            self._in_flight += delta
            self._last_activity = time.monotonic()

    def idle_for(self) -> float:
        with self._lock:
            return 0.0 if self._in_flight else time.monotonic() - self._last_activity

    def shut(self, reason: str):
        if not self.stop.is_set():
            self.stop_reason = reason
            self.stop.set()
