"""The request records: numbered, the latest kept in memory for /_stub/requests,
each also appended as one JSON line to the --log file when there is one.
"""

from __future__ import annotations

import collections
import json
import threading

MAX_RECORDS = 1000


class RequestLog:
    def __init__(self, path: str | None):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None
        self._records: collections.deque[dict] = collections.deque(maxlen=MAX_RECORDS)
        self._count = 0

    def add(self, entry: dict):
        with self._lock:
            self._count += 1
            entry = {"n": self._count, **entry}
            self._records.append(entry)
            if self._file:
                self._file.write(json.dumps(entry, ensure_ascii=False) + "\n")
                self._file.flush()

    def records(self) -> list[dict]:
        with self._lock:
            return list(self._records)

    def count(self) -> int:
        with self._lock:
            return self._count

    def clear(self):
        """Forgets every record, the file's included, and numbers from 1 again."""
        with self._lock:
            self._records.clear()
            self._count = 0
            if self._file:
                self._file.seek(0)
                self._file.truncate()

    def close(self):
        if self._file:
            self._file.close()
