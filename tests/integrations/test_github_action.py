"""The GitHub Action (action.yml) on a made-up runner: its steps run with
bash as the runner runs them, against the release set on a loopback server
and the ingest stand-in."""

from __future__ import annotations

import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile
from pathlib import Path

from ci_sim import GOOD, TOKEN, UNMATCHED, IngestStub, Runner, Servers, action, github_if, junit_xml


def md(text: str) -> str:
    """TEXT as the Action's summary escapes it."""
    return re.sub(r"([][\\`*_|~])", r"\\\1", text)

GITHUB = {"GITHUB_RUN_ID": "4242", "GITHUB_RUN_ATTEMPT": "2", "GITHUB_WORKFLOW": "CI",
          "GITHUB_RUN_NUMBER": "57"}

setUpModule = Servers.start
tearDownModule = Servers.stop


class ActionTestCase(unittest.TestCase):
    def setUp(self):
        Servers.stub.reset()
        self.tmp = Path(tempfile.mkdtemp(prefix="valmor-action-"))
        self.reports = self.tmp / "reports"
        for name, text in {"good/a.xml": GOOD, "unmatched/a.xml": UNMATCHED,
                           "broken/a.xml": "<testsuite><testcase"}.items():
            (self.reports / name).parent.mkdir(parents=True, exist_ok=True)
            (self.reports / name).write_text(text)

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def inputs(self, **given) -> dict[str, str]:
        site, stub = Servers.site, Servers.stub
        base = {"paths": str(self.reports / "good"), "version": site.version, "download-url": site.url,
                "public-key": site.pubkey, "url": stub.url, "retries": "0"}
        base.update({k.replace("_", "-"): v for k, v in given.items()})
        return base

    def run_action(self, runner: Runner, environ=None, github=GITHUB, **inputs):
        results, outputs = runner.run_action(self.inputs(**inputs),
                                             env={"VALMOR_TOKEN": TOKEN, **(environ or {})}, github=github)
        for r in results:
            self.assertNotIn(TOKEN, r.out + r.err)
        return results, outputs

    def assertSteps(self, results, codes):
        self.assertEqual([r.code for r in results], codes, "\n".join(map(str, results)))


class Upload(ActionTestCase):
    def test_accepted_then_cached(self):
        runner = Runner(self.tmp / "runner", tools=("curl", "minisign"))
        results, out = self.run_action(runner, env="stage")
        self.assertSteps(results, [0, 0])
        self.assertIn("signature of SHA256SUMS checked (minisign)", results[0].err)
        self.assertEqual(out["exit-code"], "0")
        self.assertEqual(out["cache-hit"], "false")
        self.assertEqual(out["version"], Servers.site.version)
        [request] = Servers.stub.requests()
        run_url = out["url"]
        self.assertRegex(run_url, rf"^{re.escape(Servers.stub.url)}/runs/\S+$")
        # The tool's human lines are in the log, its answer read from -json.
        lines = re.fullmatch(r"::stop-commands::(\w+)\n(.*)::\1::\n", results[1].out, re.S).group(2)
        self.assertTrue(lines.rstrip().endswith(f"→ {run_url}"), results[1].out)
        self.assertIn("1 пройдено · 1 упало · 0 пропущено", lines)
        self.assertIn(f"[{md(run_url)}]({run_url})", runner.summary)
        self.assertIn("| 1 | 1 | 0 | 2 | 0 | 0 |", runner.summary)
        # The runner's run id and attempt are the idempotency key; its
        # workflow and run number the run's name.
        params = dict(request["params"])
        self.assertEqual((params["ciRunId"], params["attempt"], params["name"], params["environment"]),
                         ("4242", "2", "CI #57", "stage"))
        cache = runner.tool_cache / "valmor-cli" / Servers.site.version / "x64"
        self.assertEqual(out["path"], str(cache / "valmor-cli"))
        self.assertTrue((cache.parent / "x64.complete").is_file())
        self.assertEqual((runner.root / "job1" / "path").read_text(), f"{cache}\n")

        # A second job on this runner: no download at all for a pinned
        # version, only the latest release's SHA256SUMS for "latest".
        for version, fetched in [(Servers.site.version, []), ("latest", ["/latest/SHA256SUMS"])]:
            with self.subTest(version=version):
                Servers.site.fetched.clear()
                results, out = self.run_action(runner, version=version)
                self.assertSteps(results, [0, 0])
                self.assertEqual((out["cache-hit"], out["version"], out["exit-code"]),
                                 ("true", Servers.site.version, "0"))
                self.assertEqual(Servers.site.fetched, fetched)

    def test_exit_code_reaches_the_step(self):
        """The exit code in the step, the output, one annotation with the
        tool's error line and the summary; the unmatched results by reason."""
        runner = Runner(self.tmp / "runner")
        broken = self.reports / "broken" / "a.xml"
        cases = [
            # refused: a broken report is a data error
            ("broken report", {"paths": str(self.reports / "broken")}, 2, f"ошибка: {broken}: битый XML"),
            ("missing path", {"paths": str(self.reports / "nothing-*.xml")}, 2, "ошибка: "),
            ("unmatched under strict", {"paths": str(self.reports / "unmatched"), "strict": "true"}, 3,
             "--strict: 1 тест(ов) не легли в прогон — код выхода 3"),
            ("unmatched", {"paths": str(self.reports / "unmatched")}, 0, None),
            ("not sent", {"url": "http://127.0.0.1:9", "retries": "0"}, 1, "ошибка: "),
            ("the former input name", {"paths": "", "path": str(self.reports / "unmatched")}, 0, None),
        ]
        for name, given, code, error in cases:
            with self.subTest(name):
                results, out = self.run_action(runner, **given)
                self.assertSteps(results, [0, code])
                self.assertEqual(out["exit-code"], str(code))
                self.assertEqual(bool(out["url"]), code in (0, 3), out)
                errors = [line for line in results[1].out.splitlines() if line.startswith("::error")]
                if code:
                    [annotation] = errors
                    self.assertTrue(annotation.startswith(f"::error title=valmor-cli exit code {code}::{error}"),
                                    annotation)
                    self.assertIn(f"### valmor-cli: exit code {code}", runner.summary)
                else:
                    self.assertEqual(errors, [])
                    self.assertNotIn("exit code", runner.summary)
                if "unmatched" in name:
                    self.assertIn("| 1 | 0 | 0 | 1 | 0 | 1 |", runner.summary)
                    self.assertIn("by reason:\n\n- no case key: 1\n", runner.summary)

    def test_summary_groups_unmatched_by_reason(self):
        """A service that lists 3 of 5 unmatched results: the summary counts
        the listed ones by reason, most first, and says that 5 did not match."""
        report = self.reports / "mixed.xml"
        report.write_text(junit_xml([("VLM-C1 a", "passed"), ("VLM-C2 b", "failed"), ("VLM-C3 c", "passed"),
                                     ("x", "passed"), ("y", "passed"), ("z", "skipped")]))
        with IngestStub("--known-cases", "VLM-C1", "--unmatched-limit", "3") as stub:
            runner = Runner(self.tmp / "runner")
            results, out = self.run_action(runner, paths=str(report), url=stub.url)
        self.assertSteps(results, [0, 0])
        self.assertIn("| 1 | 0 | 0 | 1 | 0 | 5 |", runner.summary)
        self.assertIn("by reason (3 of 5 listed by the service):\n\n- unknown case: 2\n- no case key: 1\n",
                      runner.summary)

    def test_dry_run_sends_nothing(self):
        """dry-run with no token: the report is checked and the request shown
        in the summary, nothing reaches the service, no run's address is
        left for later steps; a broken report is refused as in an upload."""
        for paths, code in ((self.reports / "good", 0), (self.reports / "broken", 2)):
            with self.subTest(paths.name):
                Servers.stub.reset()
                runner = Runner(self.tmp / f"runner-{paths.name}")
                results, out = self.run_action(runner, environ={"VALMOR_TOKEN": ""}, paths=str(paths),
                                               dry_run="true")
                self.assertSteps(results, [0, code])
                self.assertEqual(Servers.stub.requests(), [])
                self.assertEqual(out["exit-code"], str(code))
                self.assertEqual(out.get("url", ""), "")
                if code == 0:
                    self.assertIn("### valmor-cli: dry run, nothing sent", runner.summary)
                    self.assertRegex(runner.summary, r"\| junit \| 1 \| \d+ \| \d+ \| [0-9a-f]{64} \|")

    def test_service_text_stays_text(self):
        """A test name or an answer that holds workflow commands, Markdown
        or HTML: the log carries no command from it, the annotation is one
        line, the summary shows it as text."""
        runner = Runner(self.tmp / "runner")
        hostile = "x::warning::forged%0A::error::also\n::add-mask::abc <img src=x> [a](http://evil)"
        (self.reports / "hostile.xml").write_text(junit_xml([(hostile, "passed"), ("VLM-C1 a", "passed")]))
        results, out = self.run_action(runner, paths=str(self.reports / "hostile.xml"), strict="true",
                                       run="::error::run name\r\n| cell | <b>bold</b>")
        self.assertSteps(results, [0, 3])
        log = results[1].out + results[1].err
        # The tool's lines sit between ::stop-commands::T and ::T::.
        m = re.search(r"^::stop-commands::(\w+)\n(.*)^::\1::$", results[1].out, re.S | re.M)
        self.assertTrue(m, results[1].out)
        self.assertEqual(len(m.group(1)), 32)
        outside = results[1].out[:m.start()] + results[1].out[m.end():]
        self.assertEqual([line.split("::")[1] for line in outside.splitlines() if line.startswith("::")],
                         ["error title=valmor-cli exit code 3"])
        self.assertIn("forged", log)
        self.assertNotIn("<img", runner.summary)
        self.assertNotIn("](http://evil)", runner.summary)
        self.assertNotIn("<b>", runner.summary)
        self.assertIn("\\| cell \\|", runner.summary)

    def test_tampered_archive_is_not_an_outage(self):
        """The README's continue-on-error workflow: the step after the
        upload lets an outage (1) pass and fails on a tampered archive (4)."""
        from test_lint import continue_on_error_example
        upload, guard = continue_on_error_example()
        for name, given, code, job_fails in [("tampered archive", {"version": "bad-archive"}, 4, True),
                                             ("outage", {"url": "http://127.0.0.1:9"}, 1, False)]:
            with self.subTest(name):
                runner = Runner(self.tmp / name.replace(" ", "-"))
                results, out = self.run_action(runner, **given)
                self.assertEqual(results[-1].code, code)
                self.assertEqual(out["exit-code"], str(code))
                self.assertEqual(github_if(guard["if"], {upload["id"]: out}, failed=True), job_fails)

    def test_inputs_are_values_not_code(self):
        runner = Runner(self.tmp / "runner")
        marker = self.tmp / "pwned"
        name = f'$(touch {marker}) `touch {marker}` "; touch {marker}; echo " ${{HOME}}'
        results, out = self.run_action(runner, run=name, ci_run_id="shard-1", attempt="5",
                                       build="1.2.3", platform="api")
        self.assertSteps(results, [0, 0])
        self.assertFalse(marker.exists())
        params = dict(Servers.stub.requests()[-1]["params"])
        self.assertEqual((params["name"], params["ciRunId"], params["attempt"], params["build"],
                          params["platform"]), (name, "shard-1", "5", "1.2.3", "api"))

    def test_paths_patterns_and_json(self):
        runner = Runner(self.tmp / "runner")
        results, out = self.run_action(
            runner, paths=f"\n  {self.reports}/good/*.xml  \n{self.reports}/unmatched\n\n", json="true",
            quiet="true")
        self.assertSteps(results, [0, 0])
        # With -json the address comes from the answer's "url".
        self.assertRegex(out["url"], rf"^{re.escape(Servers.stub.url)}/runs/\S+$")
        answer = re.fullmatch(r"::stop-commands::(\w+)\n(.*)::\1::\n", results[1].out, re.S)
        self.assertTrue(answer and answer.group(2).splitlines()[-1].startswith("{"), results[1].out)
        self.assertEqual(Servers.stub.requests()[-1]["status"], 201)

    def test_bad_boolean_input(self):
        results, out = self.run_action(Runner(self.tmp / "runner"), strict="maybe")
        self.assertSteps(results, [0, 2])
        self.assertEqual(out["exit-code"], "2")
        self.assertIn('input strict: expected true or false, got "maybe"', results[1].err)
        self.assertEqual(Servers.stub.requests(), [])


class Install(ActionTestCase):
    def test_public_key_as_text_or_file(self):
        """The key line, the whole minisign.pub, or a file holding it."""
        site = Servers.site
        for name, key in [("key line", site.pubkey), ("minisign.pub text", site.pubkey_file.read_text()),
                          ("file", str(site.pubkey_file))]:
            with self.subTest(name):
                runner = Runner(self.tmp / name.replace(" ", "-"), tools=("curl", "minisign"))
                results, out = self.run_action(runner, public_key=key, require_signature="true")
                self.assertSteps(results, [0, 0])
                self.assertIn("signature of SHA256SUMS checked (minisign)", results[0].err)

    def test_half_written_cache_is_installed_again(self):
        runner = Runner(self.tmp / "runner")
        cache = runner.tool_cache / "valmor-cli" / Servers.site.version / "x64"
        cache.mkdir(parents=True)
        (cache / "valmor-cli").write_text("#!/bin/sh\nexit 0\n")
        (cache / "valmor-cli").chmod(0o755)
        results, out = self.run_action(runner)
        self.assertSteps(results, [0, 0])
        self.assertEqual(out["cache-hit"], "false")
        self.assertEqual(len(Servers.stub.requests()), 1)

    def test_refused_install_leaves_no_cache(self):
        """Every failure to install ends with 4, the exit-code output and an
        annotation that says why, and leaves nothing in the cache."""
        site = Servers.site
        cases = [
            ("changed archive", {"version": "bad-archive"}, ("curl",),
             "does not match SHA256SUMS"),
            ("signature required, no minisign", {"require-signature": "true"}, ("curl",),
             "minisign is not installed"),
            ("signature required, no key", {"require-signature": "true", "public-key": ""},
             ("curl", "minisign"), "no public key"),
            ("signature required, unsigned set", {"require-signature": "true", "version": "unsigned"},
             ("curl", "minisign"), "this release set is not signed"),
            ("key of another signer", {"public-key": "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"},
             ("curl", "minisign"), "does not match its signature"),
            ("not a key", {"public-key": "no/such/key.pub"}, ("curl", "minisign"),
             "neither a minisign public key nor a file holding one"),
            ("no such release", {"version": "9.9.9"}, ("curl",), "cannot download"),
        ]
        for name, given, tools, message in cases:
            with self.subTest(name):
                runner = Runner(self.tmp / name.replace(" ", "-"), tools=tools)
                results, out = self.run_action(runner, **given)
                self.assertSteps(results, [4])
                self.assertEqual(out["exit-code"], "4")
                self.assertIn(message, results[0].err)
                self.assertRegex(results[0].out, rf"(?m)^::error title=valmor-cli exit code 4::.*{re.escape(message)}")
                self.assertIn("valmor-cli was not installed", runner.summary)
                self.assertEqual(list(runner.tool_cache.rglob("*.complete")), [])
                self.assertEqual([p for p in runner.tool_cache.rglob("valmor-cli*") if p.is_file()], [])
        self.assertEqual(Servers.stub.requests(), [])

    def test_runners_without_a_build(self):
        for os_name, arch in [("macOS", "ARM64"), ("Linux", "X86"), ("Windows", "ARM64")]:
            with self.subTest(f"{os_name} {arch}"):
                Servers.site.fetched.clear()
                results, out = self.run_action(Runner(self.tmp / f"{os_name}-{arch}", os_name, arch))
                self.assertSteps(results, [4])
                self.assertEqual(out["exit-code"], "4")
                self.assertIn(f"there is no valmor-cli build for a {os_name} {arch} runner", results[0].err)
                self.assertEqual(Servers.site.fetched, [])

    def test_linux_arm64_runner(self):
        """An arm64 runner gets the arm64 archive through install.sh, which
        says so when the release has none."""
        if list(Servers.site.windows_zip.parent.glob("valmor-cli-*-linux-arm64.tar.gz")):
            self.skipTest("the set has an arm64 archive, which does not run on this machine")
        runner = Runner(self.tmp / "arm64", "Linux", "ARM64")
        (runner.tools / "uname").unlink()
        (runner.tools / "uname").write_text('#!/bin/sh\ncase "$1" in -s) echo Linux ;; -m) echo aarch64 ;; esac\n')
        (runner.tools / "uname").chmod(0o755)
        results, _ = self.run_action(runner)
        self.assertSteps(results, [4])
        self.assertIn(f"release {Servers.site.version} has no build for linux-arm64", results[0].err)
        self.assertEqual(list(runner.tool_cache.rglob("*.complete")), [])

    def test_windows_runner(self):
        """The zip path of a Windows runner (Git Bash: unzip, no minisign):
        checked, unpacked and cached as valmor-cli.exe; then that .exe run
        by the upload step under Wine, where Wine is installed."""
        runner = Runner(self.tmp / "windows", "Windows", "X64", tools=("curl", "unzip"))
        with zipfile.ZipFile(Servers.site.windows_zip) as z:
            exe = z.read(f"valmor-cli-{Servers.site.version}-windows-x86_64/valmor-cli.exe")
        for version in ["latest", Servers.site.version]:
            with self.subTest(version=version):
                results, out = runner.run_action(self.inputs(version=version),
                                                 env={"VALMOR_TOKEN": TOKEN}, replace_bin="true")
                self.assertSteps(results, [0, 0])
                if version == "latest":
                    self.assertIn("signature not checked: minisign is not installed on this runner",
                                  results[0].err)
                cache = runner.tool_cache / "valmor-cli" / Servers.site.version / "x64"
                self.assertEqual(out["path"], str(cache / "valmor-cli.exe"))
                self.assertEqual((cache / "valmor-cli.exe").read_bytes(), exe)
                self.assertEqual(out["cache-hit"], "false" if version == "latest" else "true")
        self.upload_under_wine(runner, cache / "valmor-cli.exe")
        bad = Runner(self.tmp / "windows-bad", "Windows", "X64", tools=("curl", "unzip"))
        results, _ = bad.run_action(self.inputs(version="bad-archive"), replace_bin="true")
        self.assertSteps(results, [4])
        self.assertIn(f"valmor-cli-{Servers.site.version}-windows-x86_64.zip does not match SHA256SUMS",
                      results[0].err)
        self.assertEqual(list(bad.tool_cache.rglob("*.exe")), [])

    def upload_under_wine(self, runner: Runner, exe: Path):
        wine = Path("/usr/lib/wine/wine64")
        if not wine.exists():
            return  # make test-windows needs Wine; this machine has none
        prefix = self.tmp / "wine"
        env = f"WINEPREFIX='{prefix}' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' LANG=C.UTF-8 LC_ALL=C.UTF-8"
        wrapper = self.tmp / "wine-valmor-cli"
        wrapper.write_text(f"#!/bin/sh\nexport {env}\nexec {wine} '{exe}' \"$@\"\n")
        wrapper.chmod(0o755)
        try:
            for name, path, code in [("accepted", "good", 0), ("refused", "broken", 2)]:
                with self.subTest(f"under Wine: {name}"):
                    Servers.stub.reset()
                    results, out = runner.run_action(self.inputs(paths=str(self.reports / path)),
                                                     env={"VALMOR_TOKEN": TOKEN}, github=GITHUB,
                                                     replace_bin=str(wrapper))
                    self.assertSteps(results, [0, code])
                    self.assertEqual(out["exit-code"], str(code))
                    if code == 0:
                        self.assertRegex(out["url"], rf"^{re.escape(Servers.stub.url)}/runs/\S+$")
                        params = dict(Servers.stub.requests()[-1]["params"])
                        self.assertEqual((params["ciRunId"], params["attempt"]), ("4242", "2"))
        finally:
            subprocess.run(["sh", "-c", f"export {env}; /usr/lib/wine/wineserver -k"], timeout=30,
                           check=False, capture_output=True)


class Definition(unittest.TestCase):
    def test_no_expression_in_scripts_and_no_token_input(self):
        meta = action()
        self.assertEqual(meta["runs"]["using"], "composite")
        for step in meta["runs"]["steps"]:
            self.assertEqual(step["shell"], "bash")
            self.assertNotIn("${{", step["run"])
        for name in meta["inputs"]:
            self.assertNotRegex(name, r"(?i)token|secret|password")


if __name__ == "__main__":
    unittest.main()
