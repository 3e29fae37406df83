"""The upload command end to end: the built binary against the ingest stand-in."""

from __future__ import annotations

import contextlib
import signal
import socket
import time
import unittest

from harness import (TOKEN, CliProcess, IngestStub, allure_result, junit_xml, report_tree,
                     run_cli, shown, upload_env)

MATCHED = junit_xml([("VLM-C1 login", "passed"), ("VLM-C2 logout", "failed"),
                     ("VLM-C3 search", "skipped")])
WITH_UNMATCHED = junit_xml([("VLM-C1 login", "passed"), ("no key here", "passed")])

# One stand-in for the module, reset before every test: starting one costs more
# than most of the tests here.
_stub: IngestStub | None = None


def setUpModule():
    global _stub
    _stub = IngestStub().start()


def tearDownModule():
    _stub.stop()


class UploadTestCase(unittest.TestCase):
    def setUp(self):
        _stub.reset()

    @contextlib.contextmanager
    def stub(self, script: str = ""):
        """The module's stand-in, with script as its pending faults."""
        if script:
            _stub.set_script(script)
        yield _stub

    def assertNoToken(self, res):
        self.assertNotIn(TOKEN, res.out + res.err)
        self.assertNotIn(TOKEN.encode(), res.stdout_bytes + res.stderr_bytes)


class ExitCodes(UploadTestCase):
    def test_accepted_unmatched_and_strict(self):
        with self.stub() as stub, report_tree({"r/a.xml": MATCHED, "u/a.xml": WITH_UNMATCHED}) as root:
            ok = run_cli("upload", "-no-ci", "-run", "smoke", str(root / "r"), env=upload_env(stub))
            self.assertEqual(ok.code, 0, ok)
            self.assertEqual(ok.err, "")
            lines = ok.out.splitlines()
            self.assertEqual(lines[0], f"valmor-cli v0.1.0: отчёт junit, файлов 1, результатов 3 → {stub.url}")
            self.assertEqual(lines[1], "прогон «smoke», без ключа идемпотентности: повтор загрузки создаст второй прогон")
            self.assertEqual(lines[2], "→ прогон «smoke»: 1 пройдено · 1 упало · 1 пропущено (сматчено 3, схлопнуто 0)")
            self.assertRegex(lines[3], r"^→ http://127\.0\.0\.1:\d+/runs/\S+$")
            self.assertEqual(len(lines), 4)
            self.assertNoToken(ok)

            loose = run_cli("upload", "-no-ci", "-run", "u", str(root / "u"), env=upload_env(stub))
            self.assertEqual(loose.code, 0, loose)
            self.assertIn("⚠ не сматчено на кейсы 1 — НЕ записаны: no case key 1\n", loose.out)
            self.assertIn("    no key here — no case key\n", loose.out)

            strict = run_cli("upload", "-no-ci", "-strict", "-run", "u2", str(root / "u"), env=upload_env(stub))
            self.assertEqual(strict.code, 3, strict)
            self.assertEqual(strict.err, "--strict: 1 тест(ов) не легли в прогон — код выхода 3\n")

    def test_data_and_usage_errors(self):
        with self.stub() as stub, report_tree({"r/a.xml": MATCHED, "bad/x.xml": "<html/>"}) as root:
            cases = [
                (["upload", "-no-ci", str(root / "r")], {"VALMOR_TOKEN": None},
                 "ошибка: не задан VALMOR_TOKEN — токен приёма проекта (кабинет: Настройки → Интеграции → CI / автотесты)\n"),
                (["upload", "-no-ci", str(root / "r")], {"VALMOR_TOKEN": "vlmp_personal"},
                 "ошибка: VALMOR_TOKEN не похож на токен приёма — он начинается с vlmi_ (личные токены vlmp_ и JWT сюда не подходят)\n"),
                (["upload", "-no-ci", str(root / "missing")], {},
                 f"ошибка: путь {root / 'missing'}: "),
                (["upload", "-no-ci", str(root / "bad")], {},
                 f"ошибка: {shown(root / 'bad' / 'x.xml')}: корень <html> — не JUnit (ожидаю <testsuites> или <testsuite>)\n"),
                (["upload", "-no-ci", "-attempt", "2", str(root / "r")], {},
                 "ошибка: --attempt без --ci-run-id — номер перезапуска сам по себе не адресует прогон CI\n"),
                (["upload", "-no-ci", "-run", "я" * 161, str(root / "r")], {},
                 "ошибка: имя прогона длиннее 160 символов\n"),
            ]
            for args, extra, want in cases:
                with self.subTest(want=want[:40]):
                    res = run_cli(*args, env=upload_env(stub, **extra))
                    self.assertEqual(res.code, 2, res)
                    self.assertEqual(res.out, "")
                    self.assertTrue(res.err.startswith(want), res)
            self.assertEqual(stub.requests(), [], "nothing may be sent when a check fails")

    def test_service_refusals(self):
        with IngestStub("--token-prefix", "vlmx_") as stub, report_tree({"r/a.xml": MATCHED}) as root:
            res = run_cli("upload", "-no-ci", str(root / "r"), env=upload_env(stub))
            self.assertEqual(res.code, 2, res)
            self.assertTrue(res.err.startswith("ошибка: HTTP 401 unauthorized: "), res)
            self.assertIn("\n  токен не подошёл: ", res.err)
            self.assertNoToken(res)

    def test_network_failure_is_exit_1_once_the_attempts_run_out(self):
        # The pauses between attempts are drilled in test_fault_drills; one
        # attempt is enough to show how a 5xx that is not repeated ends.
        with self.stub("503*5") as stub, report_tree({"r/a.xml": MATCHED}) as root:
            res = run_cli("upload", "-no-ci", "-retries", "0", str(root / "r"), env=upload_env(stub))
            self.assertEqual(res.code, 1, res)
            self.assertEqual(res.err, "ошибка: отчёт не отправлен после 1 попыт(ок): HTTP 503 без тела\n")
            self.assertEqual(len(stub.requests()), 1)
            self.assertNoToken(res)
            # A port that is bound but not listening refuses every connection.
            with socket.socket() as closed:
                closed.bind(("127.0.0.1", 0))
                url = f"http://127.0.0.1:{closed.getsockname()[1]}"
                res = run_cli("upload", "-no-ci", "-retries", "0", str(root / "r"),
                              env=upload_env(stub, VALMOR_URL=url))
            self.assertEqual(res.code, 1, res)
            # The error line as scripts read it, and a hint under it.
            error, hint = res.err.splitlines()
            self.assertTrue(error.startswith("ошибка: отчёт не отправлен после 1 попыт(ок): "), res)
            self.assertEqual(hint, "  сервер 127.0.0.1 не принимает соединения: проверьте адрес и "
                                   "порт, и нужен ли прокси (HTTPS_PROXY, NO_PROXY)")
            self.assertNoToken(res)

    def test_replayed_upload(self):
        with self.stub() as stub, report_tree({"r/a.xml": MATCHED}) as root:
            args = ["upload", "-no-ci", "-ci-run-id", "77", "-attempt", "3", "-run", "n", str(root / "r")]
            first = run_cli(*args, env=upload_env(stub))
            again = run_cli(*args, env=upload_env(stub))
            self.assertEqual((first.code, again.code), (0, 0), again)
            self.assertIn("прогон «n», ключ идемпотентности 77 / попытка 3\n", first.out)
            self.assertNotIn("⚠ отчёт уже был принят", first.out)
            self.assertIn("⚠ отчёт уже был принят раньше под этим ключом — новых записей нет, "
                          "ниже прогон первой отправки\n→ прогон", again.out)


class OutputRouting(UploadTestCase):
    def test_json_and_quiet_combinations(self):
        with self.stub() as stub, report_tree({"r/a.xml": MATCHED}) as root:
            base = ["upload", "-no-ci", "-run", "x", str(root / "r")]
            plain = run_cli(*base, env=upload_env(stub))
            quiet = run_cli("upload", "-quiet", *base[1:], env=upload_env(stub))
            as_json = run_cli("upload", "-json", *base[1:], env=upload_env(stub))
            both = run_cli("upload", "-json", "-quiet", *base[1:], env=upload_env(stub))
            for res in (plain, quiet, as_json, both):
                self.assertEqual(res.code, 0, res)
                self.assertNoToken(res)
            url_line = plain.out.splitlines()[-1]
            self.assertTrue(url_line.startswith("→ http://"))
            self.assertEqual(len(plain.out.splitlines()), 4)
            self.assertEqual(plain.err, "")

            self.assertRegex(quiet.out, r"^→ http://\S+\n$")
            self.assertEqual(quiet.err, "")

            self.assertRegex(as_json.out, r'^\{.*"runId":.*\}\n$')
            self.assertEqual(as_json.out.count("\n"), 1)
            self.assertIn("→ прогон «x»", as_json.err)
            self.assertRegex(as_json.err, r"\n→ http://\S+\n$")

            self.assertRegex(both.out, r'^\{.*"runId":.*\}\n$')
            self.assertEqual(both.err, "")

    def test_json_leaves_stdout_empty_on_failure(self):
        with self.stub("400") as stub, report_tree({"r/a.xml": MATCHED}) as root:
            res = run_cli("upload", "-json", "-no-ci", str(root / "r"), env=upload_env(stub))
            self.assertEqual(res.code, 2, res)
            self.assertEqual(res.out, "")


class CIDetection(UploadTestCase):
    def test_providers_change_the_key_line_and_the_query(self):
        cases = [
            ({"GITHUB_RUN_ID": "123", "GITHUB_RUN_ATTEMPT": "2", "GITHUB_WORKFLOW": "CI",
              "GITHUB_RUN_NUMBER": "57"},
             "прогон «CI #57», ключ идемпотентности 123 / попытка 2 (GitHub Actions)",
             [("attempt", "2"), ("ciRunId", "123"), ("name", "CI #57")]),
            ({"GITLAB_CI": "true", "CI_PIPELINE_ID": "900", "CI_PROJECT_NAME": "shop",
              "CI_JOB_NAME": "e2e", "CI_PIPELINE_IID": "42"},
             "прогон «shop e2e #42», ключ идемпотентности 900 (GitLab CI)",
             [("ciRunId", "900"), ("name", "shop e2e #42")]),
            ({"BUILD_TAG": "jenkins-shop-17", "JENKINS_URL": "http://ci", "JOB_NAME": "shop",
              "BUILD_NUMBER": "17"},
             "прогон «shop #17», ключ идемпотентности jenkins-shop-17 (Jenkins)",
             [("ciRunId", "jenkins-shop-17"), ("name", "shop #17")]),
            ({"TEAMCITY_VERSION": "2024.1", "BUILD_NUMBER": "17", "TEAMCITY_PROJECT_NAME": "Shop",
              "TEAMCITY_BUILDCONF_NAME": "Nightly"},
             "прогон «Shop Nightly #17», ключ идемпотентности Nightly 17 (TeamCity)",
             [("ciRunId", "Nightly 17"), ("name", "Shop Nightly #17")]),
            ({"VALMOR_CI_RUN_ID": "abc", "VALMOR_CI_ATTEMPT": "3"},
             None, [("attempt", "3"), ("ciRunId", "abc")]),
        ]
        with self.stub() as stub, report_tree({"r/a.xml": MATCHED}) as root:
            for variables, line, query in cases:
                with self.subTest(line=line):
                    stub.reset()
                    res = run_cli("upload", str(root / "r"), env=upload_env(stub, **variables))
                    self.assertEqual(res.code, 0, res)
                    key_line = res.out.splitlines()[1]
                    if line is None:
                        self.assertRegex(key_line, r"^прогон «r \d{4}-\d\d-\d\d \d\d:\d\d», ключ идемпотентности abc / попытка 3 \(CI \(VALMOR_CI_RUN_ID\)\)$")
                    else:
                        self.assertEqual(key_line, line)
                    params = stub.requests()[-1]["params"]
                    got = [tuple(p) for p in params if p[0] != "name" or line is not None]
                    self.assertEqual(got, query)

    def test_flags_win_and_no_ci_ignores_the_environment(self):
        github = {"GITHUB_RUN_ID": "123", "GITHUB_RUN_ATTEMPT": "2"}
        with self.stub() as stub, report_tree({"r/a.xml": MATCHED}) as root:
            res = run_cli("upload", "-ci-run-id", "77", "-attempt", "3", "-run", "n", str(root / "r"),
                          env=upload_env(stub, **github))
            self.assertEqual(res.out.splitlines()[1], "прогон «n», ключ идемпотентности 77 / попытка 3")
            res = run_cli("upload", "-no-ci", "-run", "n", str(root / "r"), env=upload_env(stub, **github))
            self.assertEqual(res.out.splitlines()[1],
                             "прогон «n», без ключа идемпотентности: повтор загрузки создаст второй прогон")
            self.assertEqual([tuple(p) for p in stub.requests()[-1]["params"]], [("name", "n")])


class Interrupt(UploadTestCase):
    def test_interrupt_during_the_retry_pause_ends_with_exit_1(self):
        with self.stub("503*10") as stub, report_tree({"r/a.xml": MATCHED}) as root:
            with CliProcess("upload", "-no-ci", "-json", str(root / "r"), env=upload_env(stub)) as proc:
                self.assertTrue(proc.wait_for_stderr("повтор 2 из 4 через 1s"), proc)
                started = time.monotonic()
                proc.signal(signal.SIGINT)
                res = proc.wait(timeout=10)
                elapsed = time.monotonic() - started
            self.assertEqual(res.code, 1, res)
            self.assertLess(elapsed, 1.0)
            self.assertTrue(res.err.endswith("ошибка: отчёт не отправлен после 1 попыт(ок): context canceled\n"), res)
            self.assertEqual(res.out, "")
            self.assertEqual(len(stub.requests()), 1)


class AllureUpload(UploadTestCase):
    def test_allure_directory_goes_to_the_allure_endpoint(self):
        files = {"a/x-result.json": allure_result("login", "passed", "VLM-C1"),
                 "a/y-result.json": allure_result("logout", "broken", "VLM-C2"),
                 "a/z-container.json": "{}"}
        with self.stub() as stub, report_tree(files) as root:
            res = run_cli("upload", "-no-ci", "-run", "al", str(root / "a"), env=upload_env(stub))
            self.assertEqual(res.code, 0, res)
            self.assertIn("отчёт allure, файлов 2, результатов 2", res.out)
            request = stub.requests()[-1]
            self.assertTrue(request["path"].endswith("/ingest/v1/allure"), request)
            self.assertEqual(request["headers"]["content-type"], "application/x-ndjson")


if __name__ == "__main__":
    unittest.main()
