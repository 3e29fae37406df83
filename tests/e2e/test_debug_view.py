"""The debug view end to end (VALMOR_DEBUG=1, -debug) against the ingest
stand-in: prefixed lines on stderr, per attempt; never the token, never a
body; everything else the tool prints unchanged."""

from __future__ import annotations

import re
import unittest

from harness import TOKEN, SharedStubTestCase, junit_xml, report_tree, run_cli, upload_env

REPORT = junit_xml([("VLM-C1 login", "passed"), ("BODY-MARK-42", "passed")])


def debug_lines(err: str) -> list[str]:
    return [line for line in err.splitlines() if line.startswith("[debug] ")]


def without_debug(err: str) -> str:
    return "".join(line + "\n" for line in err.splitlines() if not line.startswith("[debug] "))


class DebugView(SharedStubTestCase):
    def test_each_attempt_seen_and_nothing_else_changed(self):
        with report_tree({"r/a.xml": REPORT}) as root:
            args = ["upload", "-no-ci", "-run", "n", "-retries", "1", str(root / "r")]
            cases = [
                ("plain", [], {}),
                ("flag", ["-debug"], {}),
                ("variable", [], {"VALMOR_DEBUG": "1"}),
            ]
            seen = {}
            for label, flags, extra in cases:
                with self.subTest(label):
                    self.stub.reset()
                    self.stub.set_script("503,ok")
                    res = run_cli(args[0], *flags, *args[1:], env=upload_env(self.stub, **extra))
                    self.assertEqual(res.code, 0, res)
                    seen[label] = res
                    self.assertNotIn(TOKEN[5:], res.out + res.err)
                    self.assertNotIn("BODY-MARK-42", res.err)
                    if label == "plain":
                        self.assertEqual(debug_lines(res.err), [])
                        continue
                    lines = debug_lines(res.err)
                    text = "\n".join(lines)
                    self.assertTrue(lines[0].startswith("[debug] сбор отчёта: "), lines[0])
                    # Two attempts, each with its route, heads and times.
                    self.assertEqual(len([l for l in lines if l.startswith("[debug] POST ")]), 2)
                    self.assertEqual(text.count("[debug] прокси: нет, напрямую"), 2)
                    self.assertEqual(text.count("[debug] > Authorization: Bearer …"), 2)
                    self.assertIn("[debug] < HTTP/1.1 503 ", text)
                    self.assertIn("[debug] < HTTP/1.1 201 ", text)
                    self.assertRegex(text, r"\[debug\] адрес соединения: 127\.0\.0\.1 порт \d+")
                    self.assertRegex(text, r"\[debug\] байт отправлено \d+, получено \d+")
                    self.assertEqual(text.count("[debug] время: имя "), 2)
            # Standard output and the tool's own lines on stderr are as without
            # the view (the run's id aside: each upload makes a run).
            strip = lambda s: re.sub(r"run-\d+", "run-N", s)
            for label in ("flag", "variable"):
                self.assertEqual(strip(seen[label].out), strip(seen["plain"].out))
                self.assertEqual(without_debug(seen[label].err), seen["plain"].err)

    def test_a_slow_answer_is_not_silence(self):
        with report_tree({"r/a.xml": REPORT}) as root:
            self.stub.set_script("delay:6")
            res = run_cli("upload", "-debug", "-no-ci", "-quiet", str(root / "r"),
                          env=upload_env(self.stub))
            self.assertEqual(res.code, 0, res)
            self.assertRegex(res.err, r"\[debug\] тело отправлено целиком \(\d+ байт\), ждём ответа; "
                                      r"с начала попытки \d")
            self.assertRegex(res.out, r"^→ http://\S+\n$")


if __name__ == "__main__":
    unittest.main()
