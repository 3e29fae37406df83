"""The ingest stand-in itself: the contract it answers and the faults it plays."""

from __future__ import annotations

import base64
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import unittest.mock
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import (SOURCE_DIR, STUB_SCRIPT, TOKEN, IngestStub,  # noqa: E402
                     SharedStubTestCase, allure_result, junit_xml, report_tree, run_cli)

XML = "application/xml; charset=utf-8"
NDJSON = "application/x-ndjson"
ANSWER_KEYS = ["idempotency", "runId", "projectId", "url", "name", "matched", "collapsed",
               "unmatchedTotal", "unmatched", "counters"]


def request(url: str, method: str = "POST", body: bytes = b"", headers=None):
    """One exchange on a fresh connection; returns (status, headers, body)."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=10)
    try:
        target = parts.path + ("?" + parts.query if parts.query else "")
        conn.request(method, target, body=body, headers=headers or {})
        answer = conn.getresponse()
        return answer.status, dict(answer.getheaders()), answer.read()
    finally:
        conn.close()


def ingest_raw(stub: IngestStub, fmt: str, body: str | bytes, query: str = "name=run",
               token: str | None = TOKEN, content_type: str | None = None):
    """POSTs a report; returns (status, answer bytes)."""
    headers = {"Content-Type": content_type or (XML if fmt == "junit" else NDJSON)}
    if token is not None:
        headers["Authorization"] = f"Bearer {token}"
    data = body.encode() if isinstance(body, str) else body
    status, _, raw = request(f"{stub.url}/ingest/v1/{fmt}?{query}", body=data, headers=headers)
    return status, raw


def ingest(*args, **kwargs):
    """Like ingest_raw, with the answer decoded from JSON."""
    status, raw = ingest_raw(*args, **kwargs)
    return status, json.loads(raw)


def ndjson(*results: str) -> str:
    return "".join(json.dumps(json.loads(r), ensure_ascii=False) + "\n" for r in results)


ONE_MATCH = junit_xml([("login VLM-C1", "passed")])


class IngestContract(SharedStubTestCase):
    def assertError(self, answer, status: int, code: str):
        self.assertEqual(answer[0], status, answer)
        self.assertEqual(answer[1]["error"]["code"], code, answer)
        self.assertTrue(answer[1]["error"]["message"])

    def test_junit_answer(self):
        doc = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites>
<testsuite name="auth">
  <testcase classname="auth.Login" name="opens VLM-C1"/>
  <testcase classname="auth.Login" name="VLM-C1 retried"><failure message="x"/></testcase>
  <testcase classname="auth.VLM-C2" name="by classname"><skipped/></testcase>
  <testcase classname="auth" name="by property VLM-C99">
    <properties><property name="valmor.case" value="VLM-C3"/></properties>
    <error message="boom"/>
  </testcase>
  <testcase classname="auth" name="no key at all"/>
</testsuite>
<testsuite name="outer"><testsuite name="inner">
  <testcase name="nested VLM-C4"/>
</testsuite></testsuite>
</testsuites>
"""
        status, answer = ingest(self.stub, "junit", doc, query="name=%D0%94%D0%B5%D0%BC%D0%BE+1")
        self.assertEqual(status, 201)
        self.assertEqual(list(answer), ANSWER_KEYS)
        self.assertEqual(answer["idempotency"], "created")
        self.assertEqual(answer["name"], "Демо 1")
        self.assertEqual(answer["matched"], 5)
        self.assertEqual(answer["collapsed"], 1)
        self.assertEqual(answer["unmatchedTotal"], 1)
        self.assertEqual(answer["unmatched"],
                         [{"name": "no key at all", "caseKey": None, "reason": "no case key"}])
        # C1 collapsed with its failure kept, C2 skipped, C3 failed by <error>, C4 passed.
        self.assertEqual(answer["counters"], {"passed": 1, "failed": 2, "skipped": 1})
        self.assertTrue(answer["url"].startswith(self.stub.url + "/"), answer["url"])
        status, _, raw = request(answer["url"], method="GET")
        self.assertEqual((status, json.loads(raw)["runId"]), (200, answer["runId"]))

    def test_allure_answer(self):
        body = ndjson(
            allure_result("checkout VLM-C10", "passed"),
            allure_result("pays", "broken", case_key="VLM-C11"),
            allure_result("refunds", "failed", case_key="VLM-C12"),
            allure_result("ships", "skipped", case_key="VLM-C13"),
            '{"name": "odd status", "fullName": "x.VLM-C14", "status": "unknown"}',
            allure_result("bad label", "passed", case_key="C15"),
            allure_result("no key", "failed"),
        )
        status, answer = ingest(self.stub, "allure", body)
        self.assertEqual(status, 201, answer)
        self.assertEqual((answer["matched"], answer["collapsed"], answer["unmatchedTotal"]),
                         (5, 0, 2))
        self.assertEqual(answer["counters"], {"passed": 1, "failed": 2, "skipped": 2})
        self.assertEqual(answer["unmatched"], [
            {"name": "bad label", "caseKey": "C15", "reason": "invalid case key"},
            {"name": "no key", "caseKey": None, "reason": "no case key"},
        ])

    def test_refusals(self):
        junit = ONE_MATCH
        allure = ndjson(allure_result("a VLM-C1"))
        cases = [
            # (what, fmt, body, query, token, content type, status, code)
            ("no token", "junit", junit, "name=a", None, None, 401, "unauthorized"),
            ("empty token", "junit", junit, "name=a", "", None, 401, "unauthorized"),
            ("personal token", "junit", junit, "name=a", "vlmp_x", None, 401, "unauthorized"),
            ("short token", "junit", junit, "name=a", "vlmi", None, 401, "unauthorized"),
            ("junit as ndjson", "junit", junit, "name=a", TOKEN, NDJSON, 415,
             "unsupported_media_type"),
            ("allure as xml", "allure", allure, "name=a", TOKEN, XML, 415,
             "unsupported_media_type"),
            ("no name", "junit", junit, "build=1", TOKEN, None, 400, "invalid_query"),
            ("attempt alone", "junit", junit, "attempt=2&name=a", TOKEN, None, 400,
             "invalid_query"),
            ("attempt 0", "junit", junit, "attempt=0&ciRunId=7&name=a", TOKEN, None, 400,
             "invalid_query"),
            ("key twice", "junit", junit, "name=a&name=b", TOKEN, None, 400, "invalid_query"),
            ("broken xml", "junit", "<testsuite><testcase>", "name=a", TOKEN, None, 400,
             "invalid_report"),
            ("foreign root", "junit", "<html/>", "name=a", TOKEN, None, 400, "invalid_report"),
            ("not json", "allure", "{oops}\n", "name=a", TOKEN, None, 400, "invalid_report"),
            ("array line", "allure", "[1]\n", "name=a", TOKEN, None, 400, "invalid_report"),
            ("empty line", "allure", "\n" + allure, "name=a", TOKEN, None, 400,
             "invalid_report"),
            ("nothing matched", "junit", junit_xml([("x", "passed")]), "ciRunId=7&name=a",
             TOKEN, None, 422, "ingest_no_matches"),
        ]
        for what, fmt, body, query, token, ctype, status, code in cases:
            with self.subTest(what):
                self.assertError(ingest(self.stub, fmt, body, query, token, ctype), status, code)
        # Refused uploads create nothing, so the key used above is still free.
        status, answer = ingest(self.stub, "junit", junit, "ciRunId=7&name=a")
        self.assertEqual((status, answer["runId"]), (201, "run-1"))

    def test_routes(self):
        url = f"{self.stub.url}/ingest/v1/junit?name=a"
        cases = [
            ("GET", url, {}, 405),
            ("POST", f"{self.stub.url}/ingest/v1/xunit?name=a", {}, 404),
            ("POST", f"{self.stub.url}/ingest/v2/junit?name=a", {}, 404),
            ("POST", url, {"Transfer-Encoding": "chunked"}, 411),
        ]
        for method, target, headers, status in cases:
            with self.subTest(method=method, target=target, headers=headers):
                got, _, raw = request(target, method=method, headers=headers)
                self.assertEqual(got, status, raw)
                self.assertIn("code", json.loads(raw)["error"])

    def test_idempotency(self):
        first = ingest(self.stub, "junit", ONE_MATCH, "attempt=1&ciRunId=77&name=a")
        self.assertEqual(first[0], 201)
        again = ingest(self.stub, "junit", ONE_MATCH, "attempt=1&ciRunId=77&name=a")
        self.assertEqual(again[0], 200)
        self.assertEqual(again[1], {**first[1], "idempotency": "replayed"})
        self.assertEqual(list(again[1]), ANSWER_KEYS)

        other = junit_xml([("login VLM-C1", "failed")])
        status, conflict = ingest(self.stub, "junit", other, "attempt=1&ciRunId=77&name=a")
        self.assertEqual((status, conflict["error"]["code"]), (409, "ingest_attempt_conflict"))
        self.assertEqual(conflict["error"]["details"],
                         {"runId": first[1]["runId"], "ciRunId": "77", "attempt": 1})

        keys = ["attempt=2&ciRunId=77", "ciRunId=77", "ciRunId=78", "", ""]
        ids = {first[1]["runId"]}
        for key in keys:
            status, answer = ingest(self.stub, "junit", ONE_MATCH, f"{key}&name=a".lstrip("&"))
            self.assertEqual((status, answer["idempotency"]), (201, "created"), key)
            ids.add(answer["runId"])
        self.assertEqual(len(ids), len(keys) + 1, "every new key, and no key, makes a new run")

    def test_unmatched_list_is_capped(self):
        cases = [(f"plain {i}", "passed") for i in range(25)] + [("VLM-C1", "passed")]
        status, answer = ingest(self.stub, "junit", junit_xml(cases))
        self.assertEqual(status, 201)
        self.assertEqual(answer["unmatchedTotal"], 25)
        self.assertEqual([u["name"] for u in answer["unmatched"]],
                         [f"plain {i}" for i in range(20)])

    def test_faults(self):
        self.stub.set_script("503, 502:busy, garbage, large, ok")
        checks = [
            (503, lambda raw: raw == b""),
            (502, lambda raw: json.loads(raw)["error"]["code"] == "busy"),
            (200, lambda raw: raw.startswith(b"<html>")),
            (200, lambda raw: len(raw) > 4 * 1024 * 1024 and raw.startswith(b'{"')),
            (201, lambda raw: json.loads(raw)["idempotency"] == "created"),
        ]
        for number, (status, check) in enumerate(checks, 1):
            with self.subTest(request=number):
                got_status, raw = ingest_raw(self.stub, "junit", ONE_MATCH)
                self.assertEqual(got_status, status)
                self.assertTrue(check(raw), raw[:200])

        for fault in ("reset", "close"):
            with self.subTest(fault):
                self.stub.set_script(fault)
                with self.assertRaises(ConnectionError):
                    ingest(self.stub, "junit", ONE_MATCH)

        self.stub.set_script("delay:0.3")
        started = time.monotonic()
        self.assertEqual(ingest(self.stub, "junit", ONE_MATCH)[0], 201)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

        self.assertEqual([r["fault"] for r in self.stub.requests()],
                         ["503", "502:busy", "garbage", "large", None, "reset", "close",
                          "delay:0.3"])
        self.assertEqual(self.stub.state()["script"], [])

    def test_redirect_goes_to_another_port_with_the_same_request(self):
        self.stub.set_script("redirect")
        query = "attempt=1&ciRunId=9&name=a"
        target = f"{self.stub.url}/ingest/v1/junit?{query}"
        headers = {"Content-Type": XML, "Authorization": f"Bearer {TOKEN}"}
        status, answer_headers, _ = request(target, body=ONE_MATCH.encode(), headers=headers)
        self.assertEqual(status, 307)
        location = answer_headers["Location"]
        self.assertEqual(location, f"{self.stub.state()['altUrl']}/ingest/v1/junit?{query}")
        self.assertNotEqual(urllib.parse.urlsplit(location).port,
                            urllib.parse.urlsplit(self.stub.url).port)
        status, _, _ = request(location, body=ONE_MATCH.encode(), headers=headers)
        self.assertEqual(status, 201)
        self.assertEqual([(r["listener"], r["status"]) for r in self.stub.requests()],
                         [("main", 307), ("alt", 201)])

    def test_log_records_the_request_without_the_token(self):
        secret = TOKEN + "_secret"
        ingest(self.stub, "junit", ONE_MATCH, "attempt=2&ciRunId=5&name=a+b", token=secret)
        ingest(self.stub, "junit", ONE_MATCH, token=None)
        first, second = self.stub.requests()
        self.assertEqual((first["method"], first["path"], first["query"]),
                         ("POST", "/ingest/v1/junit", "attempt=2&ciRunId=5&name=a+b"))
        self.assertEqual(first["params"], [["attempt", "2"], ["ciRunId", "5"], ["name", "a b"]])
        self.assertEqual(first["headers"]["content-type"], XML)
        self.assertEqual(first["headers"]["authorization"], "<redacted>")
        self.assertEqual(first["auth"], {"scheme": "Bearer", "tokenLength": len(secret),
                                         "prefixOk": True})
        self.assertEqual((first["bodySize"], first["status"]), (len(ONE_MATCH.encode()), 201))
        self.assertEqual((second["auth"], second["status"]), (None, 401))
        self.assertNotIn("bodyBase64", first)
        self.assertNotIn(secret, self.stub.log_path.read_text())

    def test_body_cut_short_is_recorded_and_leaves_the_script(self):
        self.stub.set_script("503")
        head = (f"POST /ingest/v1/junit?name=a HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Content-Type: {XML}\r\nContent-Length: 1000\r\n\r\n")
        port = urllib.parse.urlsplit(self.stub.url).port
        with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
            conn.sendall(head.encode() + b"<testsuite>")
        # The record is written once the stand-in has read to the end.
        deadline = time.monotonic() + 10
        while not self.stub.requests() and time.monotonic() < deadline:
            time.sleep(0.02)
        records = self.stub.requests()
        self.assertEqual([(r["status"], r["bodySize"], r["headers"]["content-length"], r["fault"])
                          for r in records], [(None, len(b"<testsuite>"), "1000", None)])
        self.assertEqual(self.stub.state()["script"], ["503"])

    def test_control(self):
        self.assertEqual(ingest(self.stub, "junit", ONE_MATCH, "ciRunId=1&name=a")[0], 201)
        self.stub.set_script("503*2")
        self.assertEqual(self.stub.state()["script"], ["503", "503"])
        self.stub.reset()
        state = self.stub.state()
        self.assertEqual((state["runs"], state["script"], state["requests"]), ([], [], 0))
        self.assertEqual(self.stub.requests(), [])
        self.assertEqual(ingest(self.stub, "junit", ONE_MATCH, "ciRunId=1&name=a")[1]
                         ["idempotency"], "created")
        for bad in ("504*0", "teapot", "delay:x", "700", "garbage:1"):
            with self.subTest(bad):
                status, _, raw = request(self.stub.control_url + "/_stub/script",
                                         body=bad.encode())
                self.assertEqual((status, json.loads(raw)["error"]["code"]), (400, "bad_script"))

    def test_examples_show_one_unmatched_result_each(self):
        examples = SOURCE_DIR / "examples"
        suites = [re.sub(r"^<\?xml[^>]*\?>", "", path.read_text()).strip()
                  for path in sorted((examples / "junit").glob("*.xml"))]
        junit = "<testsuites>\n" + "\n".join(suites) + "\n</testsuites>\n"
        allure = ndjson(*(path.read_text()
                          for path in sorted((examples / "allure").glob("*-result.json"))))
        for fmt, body in (("junit", junit), ("allure", allure)):
            with self.subTest(fmt):
                status, answer = ingest(self.stub, fmt, body)
                self.assertEqual(status, 201, answer)
                self.assertEqual(answer["unmatchedTotal"], 1)
                self.assertGreaterEqual(answer["counters"]["failed"], 1)
                self.assertGreaterEqual(answer["counters"]["skipped"], 1)


class StubOptions(unittest.TestCase):
    def test_flags_shape_the_service(self):
        args = ["--token-prefix", "vlmx_", "--base-path", "/api/", "--known-cases",
                "VLM-C1,VLM-C2", "--unmatched-limit", "1", "--log-bodies",
                "--fail-first", "2", "--fail-status", "502"]
        with IngestStub(*args) as stub:
            self.assertTrue(stub.url.endswith("/api"), stub.url)
            doc = junit_xml([("a VLM-C1", "passed"), ("b VLM-C7", "passed"), ("c", "passed")])
            self.assertEqual(ingest_raw(stub, "junit", doc, token="vlmx_1"), (502, b""))
            self.assertEqual(ingest_raw(stub, "junit", doc, token="vlmx_1"), (502, b""))
            self.assertEqual(ingest(stub, "junit", doc, token=TOKEN)[0], 401)
            status, answer = ingest(stub, "junit", doc, token="vlmx_1")
            self.assertEqual(status, 201)
            self.assertTrue(answer["url"].startswith(stub.url + "/runs/"))
            self.assertEqual((answer["matched"], answer["unmatchedTotal"]), (1, 2))
            self.assertEqual(answer["unmatched"],
                             [{"name": "b VLM-C7", "caseKey": "VLM-C7", "reason": "unknown case"}])
            self.assertEqual(request(answer["url"], method="GET")[0], 200)
            self.assertEqual(base64.b64decode(stub.requests()[-1]["bodyBase64"]), doc.encode())

    def test_lifetime(self):
        with tempfile.TemporaryDirectory() as tmp:
            url_file = Path(tmp) / "url"
            stub = IngestStub("--url-file", str(url_file)).start()
            self.assertEqual(url_file.read_text(), stub.url + "\n")
            self.assertEqual(stub.stop(), 0, "closing stdin ends the stub")

        stub = IngestStub("--idle-timeout", "0.3").start()
        try:
            proc = stub.proc
            self.assertEqual(proc.wait(timeout=10), 0, "idle stub ends by itself")
        finally:
            stub.stop()

        # Side by side: each is a whole interpreter start-up.
        bad_args = (["--host", "0.0.0.0"], ["--script", "nope"], ["--delay", "-1"])
        runs = [subprocess.Popen([sys.executable, str(STUB_SCRIPT), *bad], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                for bad in bad_args]
        try:
            for bad, proc in zip(bad_args, runs):
                with self.subTest(bad):
                    out, err = proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, 2, err)
                    self.assertEqual(out, b"")
        finally:
            for proc in runs:  # one that took the bad arguments would listen on
                if proc.poll() is None:
                    proc.kill()
                proc.communicate(timeout=10)


class HarnessRuns(unittest.TestCase):
    def test_binary_gets_a_clean_environment(self):
        leaks = {"GITHUB_RUN_ID": "1", "CI_PIPELINE_ID": "2", "VALMOR_URL": "http://x",
                 "HTTPS_PROXY": "http://proxy:3128", "VALMOR_CLI": "/usr/bin/env"}
        with unittest.mock.patch.dict(os.environ, leaks):
            res = run_cli(env={"VALMOR_TOKEN": TOKEN, "LANG": None}, timeout=10)
        self.assertEqual(res.code, 0, res)
        names = {line.split("=", 1)[0] for line in res.out.splitlines()}
        self.assertEqual(names - {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"},
                         {"HOME", "VALMOR_TOKEN"})

    def test_report_tree_is_removed_afterwards(self):
        with report_tree({"r/a.xml": "<x/>", "r/deep/b-result.json": b"{}"}) as root:
            self.assertEqual(sorted(str(p.relative_to(root)) for p in root.rglob("*.*")),
                             ["r/a.xml", "r/deep/b-result.json"])
        self.assertFalse(root.exists())


if __name__ == "__main__":
    unittest.main()
