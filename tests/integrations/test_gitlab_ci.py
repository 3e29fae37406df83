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

from ci_sim import (DIST, PLAIN_TEMPLATE, BASE_TOOLS, BUSYBOX_APPLETS, GOOD, TOKEN, UNMATCHED, Servers, component_job,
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
            names = {"public-key": "VALMOR_CLI_PUBKEY"}
            name, job = plain_job({names.get(k, "VALMOR_CLI_" + k.upper().replace("-", "_")): v
                                   for k, v in base.items()})
        self.assertEqual(name, "valmor-cli-upload")
        return job

    def run_job(self, job: dict, shell: str = "bash, curl", pipeline: dict | None = None):
        """The job's result; its dotenv report, checked to be there with the
        job's exit code, as res.dotenv."""
        self.runs += 1
        command, tools = self.shells[shell]
        report = self.project / "valmor-cli.env"
        report.unlink(missing_ok=True)
        res = run_gitlab_job(job, self.tmp / f"run{self.runs}", {**self.predefined, **(pipeline or {})},
                             tools, command)
        self.assertNotIn(TOKEN, res.stdout + res.stderr)
        self.assertEqual(job["artifacts"], {"when": "always", "reports": {"dotenv": "valmor-cli.env"}})
        lines = report.read_text().splitlines()
        self.assertEqual([line.split("=", 1)[0] for line in lines], ["VALMOR_RUN_URL", "VALMOR_EXIT_CODE"])
        res.dotenv = dict(line.split("=", 1) for line in lines)
        self.assertEqual(res.dotenv["VALMOR_EXIT_CODE"], str(res.returncode))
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
                    self.assertRegex(res.stderr, rf"→ {Servers.stub.url}/runs/\S+\n$")
                    self.assertRegex(res.dotenv["VALMOR_RUN_URL"], rf"^{Servers.stub.url}/runs/\S+$")
                    [request] = Servers.stub.requests()
                    params = dict(request["params"])
                    # The pipeline is the idempotency key, GitLab's names the run's.
                    self.assertEqual((params["ciRunId"], params.get("attempt"), params["name"],
                                      params["environment"]),
                                     ("9001", None, "shop valmor-cli-upload #42", "stage"))

    def test_dry_run_sends_nothing(self):
        """dry-run with no token: the request is shown, nothing reaches the
        service, the dotenv report names no run."""
        for kind in ["component", "plain"]:
            with self.subTest(kind=kind):
                Servers.stub.reset()
                res = self.run_job(self.job(kind, dry_run="true"), pipeline={"VALMOR_TOKEN": ""})
                self.assertEqual(res.returncode, 0, res.stderr + res.stdout)
                self.assertIn("пробный прогон: запрос не отправлен", res.stderr)
                self.assertEqual(res.dotenv["VALMOR_RUN_URL"], "")
                self.assertEqual(Servers.stub.requests(), [])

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
                    self.assertEqual(bool(res.dotenv["VALMOR_RUN_URL"]), code == 3, res.dotenv)
                    if name != "bad boolean":
                        self.assertIn(f"valmor-cli ended with exit code {code}", res.stderr)

    def test_checks_before_running(self):
        """Nothing runs unchecked; a failed install ends with 4, a setting
        the job cannot use with 2."""
        site = Servers.site
        cases = [
            ("changed archive", {"version": "bad-archive"}, "bash, curl", 4, "does not match SHA256SUMS"),
            ("changed archive, busybox", {"version": "bad-archive"}, "busybox sh, wget", 4,
             "does not match SHA256SUMS"),
            ("no such release", {"version": "9.9.9"}, "bash, curl", 4, "cannot download"),
            ("not a version", {"version": "../x"}, "bash, curl", 2, "not a release name"),
            ("signature required, no minisign", {"require-signature": "true", "public-key": site.pubkey},
             "busybox sh, wget", 4, "minisign is not in the image"),
            ("signature required, no key", {"require-signature": "true"}, "bash, curl", 4, "no public key"),
            ("signature required, unsigned set",
             {"require-signature": "true", "public-key": site.pubkey, "version": "unsigned"}, "bash, curl", 4,
             "this release set is not signed"),
            ("not a key", {"public-key": "keys/valmor.pub"}, "bash, curl", 4,
             "neither a minisign public key nor a file holding one"),
        ]
        for kind in ["component", "plain"]:
            for name, settings, shell, code, message in cases:
                with self.subTest(kind=kind, case=name):
                    res = self.run_job(self.job(kind, **settings), shell)
                    self.assertEqual(res.returncode, code, res.stderr)
                    self.assertIn(message, res.stderr)
        self.assertEqual(Servers.stub.requests(), [])
        for name, key in [("key line", site.pubkey), ("minisign.pub text", site.pubkey_file.read_text()),
                          ("file", str(site.pubkey_file))]:
            with self.subTest(key=name):
                res = self.run_job(self.job("component", public_key=key, require_signature="true"))
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn("signature of SHA256SUMS checked (minisign)", res.stderr)
        res = self.run_job(self.job("component", version="latest"), "busybox sh, wget")
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("signature not checked: no public key given", res.stderr)

    def test_tampered_archive_is_not_an_outage(self):
        """The README's allow_failure lets an outage pass and fails the
        pipeline on a tampered archive."""
        from test_lint import allow_failure_example
        allowed = allow_failure_example()
        for name, settings, code in [("tampered archive", {"version": "bad-archive"}, 4),
                                     ("outage", {"url": "http://127.0.0.1:9"}, 1)]:
            with self.subTest(name):
                res = self.run_job(self.job("component", **settings))
                self.assertEqual(res.returncode, code, res.stderr)
                self.assertEqual(res.returncode in allowed, name == "outage")

    def test_pipeline_download_url(self):
        """A VALMOR_DOWNLOAD_URL of the pipeline is used when the job sets
        none; the job's own setting wins over it."""
        elsewhere = {"VALMOR_DOWNLOAD_URL": "http://127.0.0.1:9/nowhere"}
        for kind in ["component", "plain"]:
            with self.subTest(kind=kind):
                res = self.run_job(self.job(kind, download_url=""), pipeline={"VALMOR_DOWNLOAD_URL": Servers.site.url})
                self.assertEqual(res.returncode, 0, res.stderr)
                res = self.run_job(self.job(kind, download_url=""), pipeline=elsewhere)
                self.assertEqual(res.returncode, 4, res.stderr)
                self.assertIn("cannot download http://127.0.0.1:9/nowhere/", res.stderr)
                res = self.run_job(self.job(kind), pipeline=elsewhere)
                self.assertEqual(res.returncode, 0, res.stderr)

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
        # include: remote: <download URL>/<version>/valmor-cli.gitlab-ci.yml is this file.
        self.assertEqual((DIST / "valmor-cli.gitlab-ci.yml").read_bytes(), PLAIN_TEMPLATE.read_bytes())
        script = self.tmp / "script.sh"
        script.write_text("\n".join(component["script"]))
        res = run("shellcheck", "-s", "sh", script, check=False)
        self.assertEqual(res.returncode, 0, res.stdout)


if __name__ == "__main__":
    unittest.main()
