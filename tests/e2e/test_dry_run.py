"""upload -dry-run end to end: everything up to the request, then the request
shown instead of sent; offline (in a namespace without network where the
machine allows one), without a token."""

from __future__ import annotations

import base64
import functools
import hashlib
import json
import os
import subprocess
import unittest
from pathlib import Path

from harness import (TOKEN, WINDOWS, CliResult, IngestStub, allure_result, cli_path, clean_env,
                     junit_xml, report_tree, run_cli, shown, upload_env)

JUNIT = junit_xml([("VLM-C1 login", "passed"), ("VLM-C2 logout", "failed")])
ALLURE = {"a/1-result.json": allure_result("login", case_key="VLM-C1"),
          "a/2-result.json": allure_result("Вход — ключ", "failed")}

_stub: IngestStub | None = None


def setUpModule():
    global _stub
    _stub = IngestStub("--log-bodies").start()


def tearDownModule():
    _stub.stop()


@functools.cache
def _offline_prefix() -> tuple[str, ...]:
    """unshare's words for a network namespace of our own (loopback only, and
    down), where the machine allows one; Wine keeps its server outside."""
    if WINDOWS:
        return ()
    try:
        done = subprocess.run(["unshare", "-rn", "true"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return ()
    return ("unshare", "-rn") if done.returncode == 0 else ()


def run_offline(*args: str, env: dict | None = None) -> CliResult:
    """The tool with no network at all when the machine allows it."""
    done = subprocess.run([*_offline_prefix(), cli_path(), *args], env=clean_env(env),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    return CliResult(done.returncode, done.stdout, done.stderr)


class DryRun(unittest.TestCase):
    def setUp(self):
        _stub.reset()

    def test_reports_good_and_broken_offline_without_a_token(self):
        # The address is the stand-in's: offline it cannot be reached, and it
        # must hear nothing either way.
        cases = [
            ("junit", {"r/a.xml": JUNIT}, "r", 0, ""),
            ("allure", ALLURE, "a", 0, ""),
            ("junit, unclosed", {"r/a.xml": "<testsuite><testcase name='x'>"}, "r", 2,
             "ошибка: {file}: "),
            ("junit, not junit", {"r/a.xml": "<html/>"}, "r", 2,
             "ошибка: {file}: корень <html> — не JUnit"),
            ("allure, not json", {"a/1-result.json": "{oops"}, "a", 2, "ошибка: "),
            ("nothing there", {"e/readme.txt": "x"}, "e", 2, "ошибка: "),
        ]
        for label, files, folder, code, err in cases:
            with self.subTest(label), report_tree(files) as root:
                args = ["upload", "-dry-run", "-no-ci", "-run", "n", str(root / folder)]
                dry = run_offline(*args, env={"VALMOR_URL": _stub.url})
                self.assertEqual(dry.code, code, dry)
                self.assertTrue(dry.err.startswith(err.format(file=shown(root / "r" / "a.xml"))), dry)
                if code == 0:
                    self.assertEqual(dry.err, "")
                    self.assertIn("пробный прогон: запрос не отправлен — он был бы таким\n"
                                  f"  POST {_stub.url}/ingest/v1/", dry.out)
                    self.assertIn("  (без Authorization: VALMOR_TOKEN не задан", dry.out)
                else:
                    # The same refusal as the upload itself, word for word.
                    real = run_cli(*[a for a in args if a != "-dry-run"], env=upload_env(_stub))
                    self.assertEqual((dry.code, dry.out, dry.err), (real.code, real.out, real.err))
        self.assertEqual(_stub.requests(), [])

    def test_a_given_token_is_checked_and_masked(self):
        with report_tree({"r/a.xml": JUNIT}) as root:
            bad = run_offline("upload", "-dry-run", "-no-ci", str(root / "r"),
                              env={"VALMOR_TOKEN": "vlmp_personal"})
            self.assertEqual(bad.code, 2, bad)
            self.assertTrue(bad.err.startswith("ошибка: VALMOR_TOKEN не похож на токен приёма"))
            self.assertEqual(bad.out, "")
            good = run_offline("upload", "-dry-run", "-no-ci", str(root / "r"),
                               env={"VALMOR_TOKEN": TOKEN})
            self.assertEqual(good.code, 0, good)
            self.assertIn("\n  Authorization: Bearer vlmi_…\n", good.out)
            self.assertNotIn(TOKEN[5:], good.out + good.err)

    def test_body_file_is_what_the_service_receives(self):
        for label, files, folder in [("junit", {"r/a.xml": JUNIT, "r/b.xml": JUNIT}, "r"),
                                     ("allure", ALLURE, "a")]:
            with self.subTest(label), report_tree(files) as root:
                saved = root / "body.out"
                args = ["-no-ci", "-run", "n", "-env", "stage", str(root / folder)]
                dry = run_offline("upload", "-dry-run", "-json", "-body-out", str(saved), *args,
                                  env={"VALMOR_URL": _stub.url, "VALMOR_TOKEN": TOKEN})
                self.assertEqual(dry.code, 0, dry)
                shown_request = json.loads(dry.out)
                body = saved.read_bytes()
                self.assertEqual(shown_request["body"]["size"], len(body))
                self.assertEqual(shown_request["body"]["sha256"], hashlib.sha256(body).hexdigest())
                self.assertEqual(sorted(p.name for p in root.iterdir()),
                                 sorted(["body.out", folder]), "no temporary file left")

                sent = run_cli("upload", *args, env=upload_env(_stub))
                self.assertEqual(sent.code, 0, sent)
                request = _stub.requests()[-1]
                self.assertEqual(base64.b64decode(request["bodyBase64"]), body)
                self.assertEqual(shown_request["url"], f"{_stub.url}{request['path']}?{request['query']}")
                shown_headers = {h["name"].lower(): h["value"] for h in shown_request["headers"]}
                for name in ("content-type", "accept", "user-agent", "content-length"):
                    self.assertEqual(shown_headers[name], request["headers"][name], name)
                self.assertNotIn(TOKEN[5:], dry.out + dry.err)

    def test_json_stdout_holds_the_request_alone(self):
        with report_tree({"r/a.xml": JUNIT}) as root:
            for flags in (["-json"], ["-json", "-quiet"]):
                res = run_offline("upload", "-dry-run", *flags, "-no-ci", str(root / "r"))
                self.assertEqual(res.code, 0, res)
                self.assertEqual(res.out.count("\n"), 1, res)
                self.assertTrue(json.loads(res.out)["dryRun"])
                if "-quiet" in flags:
                    self.assertEqual(res.err, "")
                else:
                    self.assertIn("пробный прогон: запрос не отправлен", res.err)


if __name__ == "__main__":
    unittest.main()
