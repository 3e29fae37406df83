"""Fault drills: what a CI log shows when the service or the network misbehaves.

Each drill checks the exit code, that exactly one error line is printed (retry
notices aside), and that the token shows nowhere. The retry pauses are real
(1s, 2s, 4s), so only the drills about repeating let the tool repeat.
"""

from __future__ import annotations

import contextlib
import unittest

from harness import (TOKEN, IngestStub, SharedStubTestCase, junit_xml, report_tree, run_cli,
                     upload_env)

REPORT = junit_xml([("VLM-C1 login", "passed"), ("VLM-C2 logout", "failed")])


class FaultDrills(SharedStubTestCase):
    def drill(self, script: str, *flags: str, own_stub: bool = False):
        """Runs an upload against script; own_stub for a fault that outlives the run."""
        with contextlib.ExitStack() as stack:
            if own_stub:
                stub = stack.enter_context(IngestStub("--script", script))
            else:
                stub = self.stub
                stub.reset()
                stub.set_script(script)
            root = stack.enter_context(report_tree({"r/a.xml": REPORT}))
            res = run_cli("upload", "-no-ci", "-run", "drill", *flags, str(root / "r"),
                          env=upload_env(stub), timeout=60)
            self.assertNotIn(TOKEN, res.out + res.err)
            errors = [line for line in res.err.splitlines() if line.startswith("ошибка: ")]
            return res, errors, stub.requests()

    def test_drills(self):
        contract = "ошибка: HTTP 200: ответ не в форме контракта приёма — это точно адрес API Valmor?"
        cases = [
            # (name, script, flags, exit code, start of the error line, requests the stub saw)
            # A -retries above 0 where the fault must not be repeated: a
            # repeat would show in the requests (and cost a real pause).
            ("stalled answer hits the time limit", "delay:5", ["-timeout", "500ms", "-retries", "0"],
             1, "ошибка: отчёт не отправлен после 1 попыт(ок): Post \"", None),
            ("connection reset, repeated", "reset*2", ["-retries", "1"],
             1, "ошибка: отчёт не отправлен после 2 попыт(ок): Post \"", 2),
            ("closed without an answer", "close", ["-retries", "0"],
             1, "ошибка: отчёт не отправлен после 1 попыт(ок): Post \"", 1),
            ("4 MiB of garbage instead of JSON", "large", ["-retries", "3"], 2, contract, 1),
            ("an HTML page from a proxy", "garbage:403", ["-retries", "3"],
             2, "ошибка: HTTP 403: <html>", 1),
            # A POST never turns into a GET: the move is named, nothing
            # goes to the new place, and it is not repeated.
            ("the service moved (301)", "redirect:301", ["-retries", "3"],
             2, "ошибка: HTTP 301: сервис переехал: http://127.0.0.1:", 1),
        ]
        for name, script, flags, code, start, attempts in cases:
            with self.subTest(name):
                # The stalled answer is still pending when the tool gives up.
                res, errors, requests = self.drill(script, *flags, own_stub=attempts is None)
                self.assertEqual(res.code, code, res)
                self.assertEqual(len(errors), 1, res)
                self.assertTrue(errors[0].startswith(start), res)
                self.assertFalse([l for l in res.out.splitlines() if l.startswith("→ ")], res)
                if attempts is not None:  # a stalled request is logged only once answered
                    self.assertEqual(len(requests), attempts, requests)

    def test_redirect_to_another_port_keeps_the_token(self):
        # The same host over another port: the token goes along, the report
        # is accepted there.
        res, errors, _ = self.drill("redirect", "-retries", "0")
        self.assertEqual(res.code, 0, res)
        self.assertEqual(errors, [])

    def test_three_503_then_accepted(self):
        res, errors, requests = self.drill("503*3,ok", "-retries", "3")
        self.assertEqual(res.code, 0, res)
        self.assertEqual(errors, [])
        notices = [line for line in res.err.splitlines() if line.startswith("повтор ")]
        self.assertEqual(notices, [f"повтор {n} из 4 через {pause}: HTTP 503 без тела"
                                   for n, pause in ((2, "1s"), (3, "2s"), (4, "4s"))])
        self.assertEqual([r["status"] for r in requests], [503, 503, 503, 201])
        self.assertIn("→ прогон «drill»", res.out)


if __name__ == "__main__":
    unittest.main()
