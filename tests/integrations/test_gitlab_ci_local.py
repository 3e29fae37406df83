"""The README's GitLab pipelines run by gitlab-ci-local (npm, pinned in
tests/integrations/npm) with its shell executor: the component included
from a project whose remote is the README's path, and the release set's
template included remotely from the loopback download site; the uploads go
to the ingest stand-in. A later job reads the dotenv report; the README's
allow_failure lets an outage pass and fails the pipeline on a tampered
archive."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import yaml

from ci_sim import COMPONENT, GOOD, ROOT, TOKEN, Servers
from test_lint import gitlab_examples, readme_ci_blocks

setUpModule = Servers.start
tearDownModule = Servers.stop

README_SITE = "https://downloads.valmor.example/valmor-cli"
# A job after the upload that shows what the dotenv report gave it.
LINK_JOB = {"stage": ".post", "needs": ["valmor-cli-upload"], "when": "always",
            "script": ['echo "link: url=$VALMOR_RUN_URL code=$VALMOR_EXIT_CODE"']}


def example(kind: str) -> dict:
    """The README's pipeline that includes the job by KIND (component or
    remote)."""
    [found] = [ex for ex in gitlab_examples() if kind in ex["include"][0]]
    return found


class GitLabCiLocal(unittest.TestCase):
    def setUp(self):
        self.cli = os.environ.get("GITLAB_CI_LOCAL")
        self.assertTrue(self.cli, "GITLAB_CI_LOCAL is not set: run make integrations-check")
        Servers.stub.reset()
        self.tmp = Path(tempfile.mkdtemp(prefix="valmor-gcl-"))
        self.project = self.tmp / "project"
        (self.project / "templates").mkdir(parents=True)
        shutil.copy(COMPONENT, self.project / "templates" / "upload.yml")
        (self.project / "fixtures").mkdir()
        (self.project / "fixtures" / "TEST-a.xml").write_text(GOOD)
        # The README's test job runs make test: here it leaves the report.
        (self.project / "Makefile").write_text("test:\n\tmkdir -p reports && cp fixtures/TEST-a.xml reports/\n")
        component = example("component")["include"][0]["component"]
        path = re.fullmatch(r"\$CI_SERVER_FQDN/(.+)/upload@.+", component).group(1)
        self.git("init", "-q", "-b", "main")
        self.git("remote", "add", "origin", f"git@gitlab.example:{path}.git")
        self.git("add", "-A")
        self.git("-c", "user.name=t", "-c", "user.email=t@example.invalid", "commit", "-qm", "project")
        self.sha = self.git("rev-parse", "HEAD")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def git(self, *args) -> str:
        return subprocess.run(["git", "-C", self.project, *args], check=True, capture_output=True,
                              text=True).stdout.strip()

    def pipeline(self, config: dict, url: str | None = None) -> tuple[subprocess.CompletedProcess, dict]:
        """gitlab-ci-local on CONFIG, the uploads to URL (the stand-in by
        default); returns its result and each job's outcome."""
        (self.project / ".gitlab-ci.yml").write_text(yaml.safe_dump(config, sort_keys=False))
        variables = {"VALMOR_TOKEN": TOKEN, "VALMOR_URL": url or Servers.stub.url,
                     "VALMOR_DOWNLOAD_URL": Servers.site.url}
        args = [a for k, v in variables.items() for a in ("--variable", f"{k}={v}")]
        env = {"PATH": os.environ["PATH"], "HOME": str(self.tmp), "LANG": "C.UTF-8"}
        res = subprocess.run(["node", self.cli, "--force-shell-executor", "--no-color", *args],
                             cwd=self.project, env=env, capture_output=True, text=True, timeout=180)
        self.assertNotIn(TOKEN, res.stdout + res.stderr)
        outcomes = dict((name, state) for state, name in
                        re.findall(r"(?m)^ (PASS|FAIL|WARN)\s+(\S+)", res.stdout))
        return res, outcomes

    def link_line(self, res) -> str:
        return re.search(r"(?m)^link\s+> (link: .*)$", res.stdout).group(1)

    def component_pipeline(self, **inputs) -> dict:
        config = example("component")
        include = config["include"][0]
        include["component"] = include["component"].rsplit("@", 1)[0] + "@" + self.sha
        self.assertEqual(include["inputs"]["version"], Servers.site.version)
        include["inputs"].update(inputs)
        return {**config, "link": LINK_JOB}

    def test_component_and_remote_template(self):
        remote = example("remote")
        remote["include"][0]["remote"] = remote["include"][0]["remote"].replace(README_SITE, Servers.site.url)
        remote = {**remote, "test": self.component_pipeline()["test"], "link": LINK_JOB}
        for name, config in [("component", self.component_pipeline()), ("remote", remote)]:
            with self.subTest(name):
                Servers.stub.reset()
                res, outcomes = self.pipeline(config)
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                self.assertEqual(outcomes, {"test": "PASS", "valmor-cli-upload": "PASS", "link": "PASS"})
                requests = Servers.stub.requests()
                self.assertEqual(len(requests), 1)
                run_url = re.search(rf"→ ({re.escape(Servers.stub.url)}/runs/\S+)", res.stderr).group(1)
                self.assertEqual(self.link_line(res), f"link: url={run_url} code=0")
                # gitlab-ci-local's pipeline id is the idempotency key.
                self.assertRegex(dict(requests[-1]["params"])["ciRunId"], r"^\d+$")

    def test_exit_codes_and_allow_failure(self):
        """The README's allow_failure: an outage (1) is a warning, a
        tampered archive (4) and a refused report (2) fail the pipeline."""
        allow = next(yaml.safe_load(b) for b in readme_ci_blocks() if "allow_failure" in b)
        cases = [("outage", {}, "http://127.0.0.1:9", "WARN", 1),
                 ("tampered archive", {"version": "bad-archive"}, None, "FAIL", 4),
                 ("refused report", {"paths": "fixtures/nothing.xml"}, None, "FAIL", 2)]
        for name, inputs, url, outcome, code in cases:
            with self.subTest(name):
                config = {**self.component_pipeline(**inputs), **allow}
                res, outcomes = self.pipeline(config, url=url)
                self.assertEqual(outcomes.get("valmor-cli-upload"), outcome, res.stdout + res.stderr)
                # The job's own exit code, as gitlab-ci-local saw it, and in the dotenv report.
                self.assertRegex(res.stderr, rf"(?m)^valmor-cli-upload finished in .* {outcome} {code} *$")
                self.assertEqual(self.link_line(res), f"link: url= code={code}")


if __name__ == "__main__":
    unittest.main()
