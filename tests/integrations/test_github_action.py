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

from ci_sim import GOOD, TOKEN, UNMATCHED, Runner, Servers, action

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
        base = {"path": str(self.reports / "good"), "version": site.version, "download-url": site.url,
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
        self.assertTrue(results[1].out.rstrip().endswith(f"→ {run_url}"))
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
        runner = Runner(self.tmp / "runner")
        cases = [
            # refused: a broken report is a data error
            ("broken report", {"path": str(self.reports / "broken")}, 2, False),
            ("missing path", {"path": str(self.reports / "nothing-*.xml")}, 2, False),
            ("unmatched under strict", {"path": str(self.reports / "unmatched"), "strict": "true"}, 3, True),
            ("unmatched", {"path": str(self.reports / "unmatched")}, 0, True),
            ("not sent", {"url": "http://127.0.0.1:9", "retries": "0"}, 1, False),
        ]
        for name, given, code, has_url in cases:
            with self.subTest(name):
                results, out = self.run_action(runner, **given)
                self.assertSteps(results, [0, code])
                self.assertEqual(out["exit-code"], str(code))
                self.assertEqual(bool(out["url"]), has_url, out)
                if code:
                    self.assertIn(f"::error title=valmor-cli::the upload ended with exit code {code}",
                                  results[1].out)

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
            runner, path=f"\n  {self.reports}/good/*.xml  \n{self.reports}/unmatched\n\n", json="true",
            quiet="true")
        self.assertSteps(results, [0, 0])
        # With -json the address comes from the answer's "url".
        self.assertRegex(out["url"], rf"^{re.escape(Servers.stub.url)}/runs/\S+$")
        self.assertTrue(results[1].out.lstrip().startswith("{"), results[1].out)
        self.assertEqual(Servers.stub.requests()[-1]["status"], 201)

    def test_bad_boolean_input(self):
        results, out = self.run_action(Runner(self.tmp / "runner"), strict="maybe")
        self.assertSteps(results, [0, 1])
        self.assertIn('input strict: expected true or false, got "maybe"', results[1].err)
        self.assertEqual(Servers.stub.requests(), [])


class Install(ActionTestCase):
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
        cases = [
            ("changed archive", {"version": "bad-archive"}, ("curl",),
             "does not match SHA256SUMS"),
            ("signature required, no minisign", {"require-signature": "true"}, ("curl",),
             "minisign is not installed"),
            ("signature required, no key", {"require-signature": "true", "public-key": ""},
             ("curl", "minisign"), "no public key"),
        ]
        for name, given, tools, message in cases:
            with self.subTest(name):
                runner = Runner(self.tmp / name.replace(" ", "-"), tools=tools)
                results, out = self.run_action(runner, **given)
                self.assertSteps(results, [1])
                self.assertIn(message, results[0].err)
                self.assertEqual(list(runner.tool_cache.rglob("*.complete")), [])
                self.assertEqual([p for p in runner.tool_cache.rglob("valmor-cli*") if p.is_file()], [])
        self.assertEqual(Servers.stub.requests(), [])

    def test_runners_without_a_build(self):
        for os_name, arch in [("macOS", "ARM64"), ("Linux", "X86"), ("Windows", "ARM64")]:
            with self.subTest(f"{os_name} {arch}"):
                Servers.site.fetched.clear()
                results, _ = self.run_action(Runner(self.tmp / f"{os_name}-{arch}", os_name, arch))
                self.assertSteps(results, [1])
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
        self.assertSteps(results, [1])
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
        self.assertSteps(results, [1])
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
                    results, out = runner.run_action(self.inputs(path=str(self.reports / path)),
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
