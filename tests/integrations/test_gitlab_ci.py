"""The GitLab CI job of the component (templates/upload.yml) and of the plain
template: its inputs put in, its script run as a runner runs it, with GitLab's
predefined variables, against the release set on a loopback server and the
ingest stand-in; in bash with curl (a shell executor) and in BusyBox sh with
wget (an Alpine image)."""

from __future__ import annotations

import shutil
import tempfile
import unittest
from pathlib import Path

from ci_sim import (BASE_TOOLS, BUSYBOX_APPLETS, GOOD, TOKEN, UNMATCHED, Servers, component_job,
                    plain_job, run, run_gitlab_job, tool_dir)


setUpModule = Servers.start
tearDownModule = Servers.stop


class GitLabJob(unittest.TestCase):
    def setUp(self):
        Servers.stub.reset()
        self.tmp = Path(tempfile.mkdtemp(prefix="valmor-gitlab-"))
        self.project = self.tmp / "project"
        for name, text in {"reports/TEST-a.xml": GOOD, "reports/TEST-b.xml": GOOD,
                           "reports/testng-results.xml": "<testng-results/>",
                           "unmatched/a.xml": UNMATCHED, "broken/a.xml": "<testsuite><testcase"}.items():
            (self.project / name).parent.mkdir(parents=True, exist_ok=True)
            (self.project / name).write_text(text)
        bash_tools = tool_dir(self.tmp / "bash-tools", BASE_TOOLS + ["curl", "minisign"])
        busybox_tools = tool_dir(self.tmp / "busybox-tools", BUSYBOX_APPLETS, busybox=True)
        self.shells = {"bash, curl": ([str(bash_tools / "bash")], bash_tools),
                       "busybox sh, wget": ([str(busybox_tools / "sh")], busybox_tools)}
        self.predefined = {"CI": "true", "GITLAB_CI": "true", "CI_PIPELINE_ID": "9001", "CI_JOB_ID": "77",
                           "CI_PIPELINE_IID": "42", "CI_PROJECT_NAME": "shop",
                           "CI_JOB_NAME": "valmor-cli-upload", "CI_PROJECT_DIR": str(self.project),
                           "VALMOR_TOKEN": TOKEN}
        self.runs = 0

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def job(self, kind: str, **settings) -> dict:
        """The job of the component (inputs) or of the plain template (the
        same settings as the job's variables)."""
        settings = {k.replace("_", "-"): v for k, v in settings.items()}
        base = {"version": Servers.site.version, "download-url": Servers.site.url, "url": Servers.stub.url,
                "retries": "0", "paths": "reports/TEST-*.xml"}
        base.update(settings)
        if kind == "component":
            name, job = component_job(base)
        else:
            names = {"download-url": "VALMOR_DOWNLOAD_URL", "public-key": "VALMOR_CLI_PUBKEY"}
            name, job = plain_job({names.get(k, "VALMOR_CLI_" + k.upper().replace("-", "_")): v
                                   for k, v in base.items()})
        self.assertEqual(name, "valmor-cli-upload")
        return job

    def run_job(self, job: dict, shell: str = "bash, curl"):
        self.runs += 1
        command, tools = self.shells[shell]
        res = run_gitlab_job(job, self.tmp / f"run{self.runs}", self.predefined, tools, command)
        self.assertNotIn(TOKEN, res.stdout + res.stderr)
        return res

    def test_accepted_upload(self):
        for kind in ["component", "plain"]:
            for shell in self.shells:
                with self.subTest(kind=kind, shell=shell):
                    Servers.stub.reset()
                    res = self.run_job(self.job(kind, env="stage"), shell)
                    self.assertEqual(res.returncode, 0, res.stderr + res.stdout)
                    self.assertIn(f"valmor-cli v{Servers.site.version}", res.stderr)
                    self.assertIn("checked against SHA256SUMS", res.stderr)
                    self.assertRegex(res.stdout, rf"→ {Servers.stub.url}/runs/\S+\n$")
                    [request] = Servers.stub.requests()
                    params = dict(request["params"])
                    # The pipeline is the idempotency key, GitLab's names the run's.
                    self.assertEqual((params["ciRunId"], params.get("attempt"), params["name"],
                                      params["environment"]),
                                     ("9001", None, "shop valmor-cli-upload #42", "stage"))

    def test_exit_code_passed_on(self):
        cases = [
            ("refused report", {"paths": "broken"}, 2),
            ("missing path", {"paths": "nothing/*.xml"}, 2),
            ("unmatched under strict", {"paths": "unmatched", "strict": "true"}, 3),
            ("not sent", {"url": "http://127.0.0.1:9"}, 1),
            ("bad boolean", {"json": "maybe"}, 2),
        ]
        for kind in ["component", "plain"]:
            for name, settings, code in cases:
                if kind == "component" and name == "bad boolean":
                    continue  # an input with options: GitLab refuses other values itself
                with self.subTest(kind=kind, case=name):
                    res = self.run_job(self.job(kind, **settings))
                    self.assertEqual(res.returncode, code, res.stderr + res.stdout)
                    if name != "bad boolean":
                        self.assertIn(f"valmor-cli ended with exit code {code}", res.stderr)

    def test_checks_before_running(self):
        cases = [
            ("changed archive", {"version": "bad-archive"}, "bash, curl", "does not match SHA256SUMS"),
            ("changed archive, busybox", {"version": "bad-archive"}, "busybox sh, wget",
             "does not match SHA256SUMS"),
            ("no such release", {"version": "9.9.9"}, "bash, curl", "cannot download"),
            ("not a version", {"version": "../x"}, "bash, curl", "not a release name"),
            ("signature required, no minisign",
             {"require-signature": "true", "public-key": Servers.site.pubkey},
             "busybox sh, wget", "minisign is not in the image"),
            ("signature required, no key", {"require-signature": "true"}, "bash, curl", "no public key"),
        ]
        for kind in ["component", "plain"]:
            for name, settings, shell, message in cases:
                with self.subTest(kind=kind, case=name):
                    res = self.run_job(self.job(kind, **settings), shell)
                    self.assertEqual(res.returncode, 1, res.stderr)
                    self.assertIn(message, res.stderr)
        self.assertEqual(Servers.stub.requests(), [])
        res = self.run_job(self.job("component", public_key=Servers.site.pubkey, require_signature="true"))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("signature of SHA256SUMS checked (minisign)", res.stderr)
        res = self.run_job(self.job("component", version="latest"), "busybox sh, wget")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("signature not checked: no public key given", res.stderr)

    def test_inputs_are_values_not_code(self):
        marker = self.tmp / "pwned"
        name = f'$(touch {marker}) `touch {marker}` "; touch {marker}; echo " *'
        for kind in ["component", "plain"]:
            with self.subTest(kind=kind):
                Servers.stub.reset()
                res = self.run_job(self.job(kind, run=name, ci_run_id="9001-3", build="b 7",
                                            paths="reports/TEST-a.xml\nunmatched"))
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertFalse(marker.exists())
                params = dict(Servers.stub.requests()[-1]["params"])
                self.assertEqual((params["name"], params["ciRunId"], params["build"]), (name, "9001-3", "b 7"))

    def test_definition(self):
        _, component = component_job({})
        _, plain = plain_job({})
        self.assertEqual(component["script"], plain["script"])
        for job in [component, plain]:
            self.assertEqual((job["when"], job["stage"]), ("always", ".post"))
            self.assertNotIn("allow_failure", job)
            self.assertNotIn("$[[", "\n".join(job["script"]))
            self.assertFalse([v for v in job["variables"] if "TOKEN" in v])
            self.assertTrue(all(isinstance(v, str) for v in job["variables"].values()), job["variables"])
        self.assertEqual(set(component["variables"]), set(plain["variables"]))
        script = self.tmp / "script.sh"
        script.write_text("\n".join(component["script"]))
        res = run("shellcheck", "-s", "sh", script, check=False)
        self.assertEqual(res.returncode, 0, res.stdout)


if __name__ == "__main__":
    unittest.main()
