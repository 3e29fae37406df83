"""The ingest API proper: token and media-type checks, the run's query, matching
of results to case keys, the counters, idempotency by ciRunId + attempt, and
the answers the tool reads.
"""

from __future__ import annotations

import hashlib
import re
import threading
import urllib.parse

from .apierror import ApiError
from .reports import CASE_KEY, Result, parse_allure, parse_junit

REASON_NO_KEY = "no case key"
REASON_UNKNOWN_CASE = "unknown case"
REASON_INVALID_KEY = "invalid case key"

PROJECT_ID = "prj-stub"
MEDIA_TYPES = {"junit": "application/xml", "allure": "application/x-ndjson"}
PARSERS = {"junit": parse_junit, "allure": parse_allure}

# Worst first: a failure among collapsed results is never hidden by a pass.
_STATUS_RANK = {"failed": 0, "passed": 1, "skipped": 2}


def match(results: list[Result], known_cases: set[str] | None, limit: int) -> dict:
    """Matches results to cases; the counters are those of the recorded cases."""
    cases: dict[str, str] = {}
    matched = 0
    unmatched = []
    for result in results:
        reason = _unmatched_reason(result.key, known_cases)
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


def _unmatched_reason(key: str | None, known_cases: set[str] | None) -> str | None:
    if key is None:
        return REASON_NO_KEY
    if not CASE_KEY.fullmatch(key):
        return REASON_INVALID_KEY
    if known_cases is not None and key not in known_cases:
        return REASON_UNKNOWN_CASE
    return None


def bearer(value: str | None) -> str:
    """The token of an Authorization header, or "" when it is not a bearer one."""
    if not value:
        return ""
    scheme, _, token = value.partition(" ")
    return token.strip() if scheme.lower() == "bearer" else ""


def run_meta(query: str) -> dict:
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


class Service:
    """The remembered runs and idempotency keys, behind a lock of their own."""

    def __init__(self, token_prefix: str, known_cases: set[str] | None, unmatched_limit: int):
        self.token_prefix = token_prefix
        self.known_cases = known_cases
        self.unmatched_limit = unmatched_limit
        self.url = ""  # base URL the run links point at, known once listening
        self._lock = threading.Lock()
        self.clear()

    def clear(self):
        with self._lock:
            self._runs: dict[str, dict] = {}
            self._keys: dict[tuple, dict] = {}

    def run_ids(self) -> list[str]:
        with self._lock:
            return sorted(self._runs)

    def run(self, run_id: str) -> dict | None:
        with self._lock:
            return self._runs.get(run_id)

    def ingest(self, fmt: str, query: str, headers, body: bytes) -> tuple[int, dict]:
        """Validates, parses, matches and remembers one upload; raises ApiError."""
        self._check_request(fmt, headers)
        meta = run_meta(query)
        results = PARSERS[fmt](body)
        outcome = match(results, self.known_cases, self.unmatched_limit)
        digest = hashlib.sha256(fmt.encode() + b"\0" + body).hexdigest()
        key = (meta["ciRunId"], meta["attempt"]) if meta["ciRunId"] is not None else None
        with self._lock:
            first = self._keys.get(key) if key else None
            if first is not None:
                return self._replay(first, key, digest)
            if outcome["matched"] == 0:
                raise ApiError(422, "ingest_no_matches", "no result matched a test case",
                               {"results": len(results),
                                "unmatchedTotal": outcome["unmatchedTotal"]})
            answer = self._new_run(meta["name"], outcome)
            if key:
                self._keys[key] = {"digest": digest, "answer": answer}
            return 201, answer

    def _check_request(self, fmt: str, headers):
        token = bearer(headers.get("Authorization"))
        if not token:
            raise ApiError(401, "unauthorized", "expected Authorization: Bearer <ingest token>")
        if not token.startswith(self.token_prefix):
            raise ApiError(401, "unauthorized", "not an ingest token of this project")
        media = (headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if media != MEDIA_TYPES[fmt]:
            raise ApiError(415, "unsupported_media_type",
                           f"{fmt} wants Content-Type {MEDIA_TYPES[fmt]}, got {media or 'none'}")

    @staticmethod
    def _replay(first: dict, key: tuple, digest: str) -> tuple[int, dict]:
        if first["digest"] != digest:
            raise ApiError(409, "ingest_attempt_conflict",
                           "a different report was already accepted under this key",
                           {"runId": first["answer"]["runId"], "ciRunId": key[0],
                            "attempt": key[1]})
        return 200, {**first["answer"], "idempotency": "replayed"}

    def _new_run(self, name: str, outcome: dict) -> dict:
        run_id = f"run-{len(self._runs) + 1}"
        answer = {
            "idempotency": "created",
            "runId": run_id,
            "projectId": PROJECT_ID,
            "url": f"{self.url}/runs/{run_id}",
            "name": name,
            **outcome,
        }
        self._runs[run_id] = answer
        return answer
