"""What the checks of the CI integrations share: the release set served by a
loopback file server that records what was fetched, a made-up GitHub runner
that runs the steps of action.yml with bash, and GitLab's side: a job of the
templates, its inputs put in, its script run with the predefined variables.

Each run sees only the tools put on its PATH, as a runner image would have."""

from __future__ import annotations

import functools
import http.server
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

import yaml

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "dist"))
sys.path.insert(0, str(HERE.parent / "e2e"))

from common import DIST, ROOT, copy_set, make_key, run, sign, version  # noqa: E402,F401
from harness import TOKEN, IngestStub, junit_xml  # noqa: E402,F401

ACTION = ROOT / "action.yml"
COMPONENT = ROOT / "templates" / "upload.yml"
PLAIN_TEMPLATE = ROOT / "integrations" / "gitlab" / "valmor-cli.gitlab-ci.yml"

# What every runner image has; curl, unzip and minisign are chosen per case.
BASE_TOOLS = ["bash", "sh", "uname", "mktemp", "tar", "gzip", "sha256sum", "cut", "sed", "head",
              "tail", "tr", "id", "rm", "mkdir", "cp", "chmod", "mv", "cat", "tee", "grep", "awk",
              "dirname", "od", "sort", "uniq", "wc"]
# BusyBox applets standing in for an Alpine image.
BUSYBOX_APPLETS = ["sh", "uname", "mktemp", "tar", "gzip", "sha256sum", "cut", "sed", "head", "tail",
                   "tr", "id", "rm", "mkdir", "cp", "chmod", "mv", "cat", "tee", "grep", "awk",
                   "wget", "dirname", "od", "sort", "uniq", "wc"]


def tool_dir(where: Path, tools, busybox: bool = False) -> Path:
    where.mkdir(parents=True, exist_ok=True)
    for tool in tools:
        if busybox:
            (where / tool).symlink_to(shutil.which("busybox"))
        else:
            (where / tool).symlink_to(shutil.which(tool))
    return where


class _Logged(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.server.fetched.append(self.path)
        super().do_GET()


class ReleaseSite:
    """The release set as <url>/<version>/ and <url>/latest/, signed with a
    throw-away key, plus <url>/bad-archive/ (one byte of each archive
    changed) on a loopback server that stops by itself after LIMIT seconds.
    fetched lists the paths asked for."""

    def __init__(self, limit: float = 300):
        self.tmp = Path(tempfile.mkdtemp(prefix="valmor-integrations-"))
        self.version = version()
        key, self.pubkey = make_key(self.tmp)
        self.pubkey_file = self.tmp / "key.pub"
        www = self.tmp / "www"
        www.mkdir()
        good = copy_set(www / self.version)
        res = sign(good, key)
        assert res.returncode == 0, res.stderr
        (www / "latest").symlink_to(self.version)
        # The same set without its signature, as a release built without a key.
        (www / "unsigned").mkdir()
        for f in good.iterdir():
            if f.name != "SHA256SUMS.minisig":
                (www / "unsigned" / f.name).symlink_to(f)
        bad = copy_set(www / "bad-archive")
        shutil.copy(good / "SHA256SUMS.minisig", bad)
        for archive in list(bad.glob("valmor-cli-*.tar.gz")) + list(bad.glob("valmor-cli-*.zip")):
            data = bytearray(archive.read_bytes())
            data[len(data) // 2] ^= 0x01
            archive.unlink()
            archive.write_bytes(data)
        self.windows_zip = good / f"valmor-cli-{self.version}-windows-x86_64.zip"
        handler = functools.partial(_Logged, directory=str(www))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.fetched = []
        self.fetched = self.httpd.fetched
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.2},
                                       daemon=True)
        self.timer = threading.Timer(limit, self.httpd.shutdown)
        self.thread.start()
        self.timer.start()

    def close(self):
        self.timer.cancel()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)
        shutil.rmtree(self.tmp, ignore_errors=True)


# The reports both integrations send: every result matched to a test case,
# and one result that matches none.
GOOD = junit_xml([("VLM-C1 login", "passed"), ("VLM-C2 logout", "failed")])
UNMATCHED = junit_xml([("VLM-C1 login", "passed"), ("no key here", "passed")])


class Servers:
    """The release site and the ingest stand-in that one test module shares:
    started by its setUpModule, stopped by its tearDownModule."""

    site: ReleaseSite
    stub: IngestStub

    @classmethod
    def start(cls):
        cls.site = ReleaseSite()
        cls.stub = IngestStub().start()

    @classmethod
    def stop(cls):
        cls.stub.stop()
        cls.site.close()


def base_env(home: Path, path: Path) -> dict[str, str]:
    return {"PATH": str(path), "HOME": str(home), "LANG": "C.UTF-8", "TMPDIR": str(home)}


# --- GitHub -------------------------------------------------------------------

_EXPR = re.compile(r"\$\{\{\s*(.*?)\s*\}\}")


def action() -> dict:
    return yaml.safe_load(ACTION.read_text())


def _outputs(path: Path) -> dict[str, str]:
    """A GITHUB_OUTPUT file: name=value lines and name<<DELIM blocks."""
    found, lines = {}, path.read_text().splitlines() if path.exists() else []
    i = 0
    while i < len(lines):
        name, sep, value = lines[i].partition("=")
        if "<<" in lines[i] and not sep:
            name, delim = lines[i].split("<<", 1)
            end = lines.index(delim, i + 1)
            found[name] = "\n".join(lines[i + 1:end])
            i = end
        else:
            found[name] = value
        i += 1
    return found


class StepResult:
    def __init__(self, step_id, proc, outputs):
        self.id, self.code, self.outputs = step_id, proc.returncode, outputs
        self.out, self.err = proc.stdout, proc.stderr

    def __str__(self):
        return f"step {self.id}: exit {self.code}\n--- stdout\n{self.out}--- stderr\n{self.err}"


class Runner:
    """A made-up GitHub runner: its OS and architecture, a tool cache that
    outlives a job, and per job a workspace, RUNNER_TEMP and the files of
    GITHUB_OUTPUT and GITHUB_PATH."""

    def __init__(self, root: Path, os_name: str = "Linux", arch: str = "X64", tools=("curl",)):
        self.root, self.os, self.arch = root, os_name, arch
        self.tool_cache = root / "toolcache"
        self.tool_cache.mkdir(parents=True, exist_ok=True)
        self.tools = tool_dir(root / "tools", BASE_TOOLS + list(tools))
        self.jobs = 0

    def run_action(self, inputs: dict[str, str], env: dict[str, str] | None = None,
                   github: dict[str, str] | None = None, replace_bin: str | None = None):
        """Runs the Action's steps in order, as the runner does: each step's
        env evaluated from the inputs and earlier steps' outputs, a failed
        step ending the job. Returns (step results, the Action's outputs).
        replace_bin stands in for the installed binary in the upload step."""
        self.jobs += 1
        job = self.root / f"job{self.jobs}"
        (job / "temp").mkdir(parents=True)
        (job / "home").mkdir()
        meta = action()
        given = {}
        for name, declared in meta["inputs"].items():
            if name in inputs:
                given[name] = inputs[name]
            elif declared.get("required"):
                raise AssertionError(f"input {name} is required")
            else:
                given[name] = str(declared.get("default", ""))
        unknown = set(inputs) - set(meta["inputs"])
        assert not unknown, f"not inputs of action.yml: {unknown}"
        steps: dict[str, dict[str, str]] = {}

        def evaluate(text: str) -> str:
            def one(m):
                # a || b: the first that is not empty, as the runner does for texts
                return next((v for v in map(term, m.group(1).split("||")) if v), "")

            def term(expr):
                expr = expr.strip()
                if mm := re.fullmatch(r"inputs\.([\w-]+)", expr):
                    return given[mm.group(1)]
                if mm := re.fullmatch(r"steps\.([\w-]+)\.outputs\.([\w-]+)", expr):
                    return steps.get(mm.group(1), {}).get(mm.group(2), "")
                raise AssertionError(f"the harness does not know the expression {expr!r}")
            return _EXPR.sub(one, str(text))

        results = []
        for step in meta["runs"]["steps"]:
            out_file = job / f"output-{step['id']}"
            out_file.touch()
            step_env = base_env(job / "home", self.tools)
            step_env.update({
                "CI": "true", "GITHUB_ACTIONS": "true", "RUNNER_OS": self.os, "RUNNER_ARCH": self.arch,
                "RUNNER_TOOL_CACHE": str(self.tool_cache), "RUNNER_TEMP": str(job / "temp"),
                "GITHUB_OUTPUT": str(out_file), "GITHUB_PATH": str(job / "path"),
                "GITHUB_STEP_SUMMARY": str(job / "summary.md"),
                "GITHUB_ACTION_PATH": str(ROOT), "GITHUB_WORKSPACE": str(job),
            })
            step_env.update(github or {})
            step_env.update(env or {})
            step_env.update({k: evaluate(v) for k, v in step.get("env", {}).items()})
            if replace_bin and step["id"] == "upload":
                step_env["VALMOR_CLI_BIN"] = replace_bin
            script = job / f"{step['id']}.sh"
            script.write_text(step["run"])
            # The runner's own command line for shell: bash.
            proc = subprocess.run(["bash", "--noprofile", "--norc", "-eo", "pipefail", str(script)],
                                  env=step_env, cwd=job, capture_output=True, text=True, timeout=180)
            steps[step["id"]] = _outputs(out_file)
            results.append(StepResult(step["id"], proc, steps[step["id"]]))
            if proc.returncode != 0:
                break
        outputs = {name: evaluate(output["value"]) for name, output in meta.get("outputs", {}).items()}
        self.summary = (job / "summary.md").read_text() if (job / "summary.md").exists() else ""
        return results, outputs


def github_if(condition: str, steps: dict[str, dict[str, str]], failed: bool) -> bool:
    """A step's if: as the runner decides it, for the forms the README uses:
    always(), success(), failure(), steps.<id>.outputs.<name>, '…' texts,
    ==, !=, &&, || and !. FAILED: whether an earlier step failed."""
    def value(m):
        step, name = m.group(1), m.group(2)
        return repr(steps.get(step, {}).get(name, ""))
    expr = re.sub(r"\bsteps\.([\w-]+)\.outputs\.([\w-]+)", value, condition)
    expr = expr.replace("always()", "True").replace("success()", str(not failed))
    expr = expr.replace("failure()", str(failed)).replace("&&", " and ").replace("||", " or ")
    expr = re.sub(r"!(?!=)", " not ", expr)
    assert re.fullmatch(r"(?:'[^']*'|True|False|and|or|not|==|!=|[()\s])*", expr), condition
    return bool(eval(expr, {"__builtins__": {}}))  # checked above: texts, booleans, operators


# --- GitLab -------------------------------------------------------------------

def _interpolate(node, inputs: dict[str, object]):
    """$[[ inputs.NAME ]] put in as GitLab does, in keys and values: a node
    that is one interpolation alone takes the input's value with its type,
    one inside a longer text takes it as text."""
    def text(s: str):
        whole = re.fullmatch(r"\$\[\[\s*inputs\.([\w-]+)\s*\]\]", s)
        if whole:
            return inputs[whole.group(1)]
        return re.sub(r"\$\[\[\s*inputs\.([\w-]+)\s*\]\]", lambda m: str(inputs[m.group(1)]), s)
    if isinstance(node, dict):
        return {text(k) if isinstance(k, str) else k: _interpolate(v, inputs) for k, v in node.items()}
    if isinstance(node, list):
        return [_interpolate(v, inputs) for v in node]
    if isinstance(node, str):
        return text(node)
    return node


def component_job(inputs: dict[str, object]) -> tuple[str, dict]:
    """The component's job with INPUTS (and the defaults of the others)."""
    header, body = yaml.safe_load_all(COMPONENT.read_text())
    declared = header["spec"]["inputs"]
    unknown = set(inputs) - set(declared)
    assert not unknown, f"not inputs of the component: {unknown}"
    values = {name: inputs.get(name, d.get("default")) for name, d in declared.items()}
    types = {"string": str, "boolean": bool, "number": (int, float), "array": list}
    for name, d in declared.items():
        assert values[name] is not None, f"input {name} has no value"
        assert isinstance(values[name], types[d.get("type", "string")]), \
            f"input {name}: {values[name]!r} is not a {d.get('type', 'string')}"
        if "options" in d:
            assert values[name] in d["options"], f"{name}: {values[name]!r} not in {d['options']}"
    jobs = _interpolate(body, values)
    assert len(jobs) == 1, jobs.keys()
    return next(iter(jobs.items()))


def plain_job(variables: dict[str, str]) -> tuple[str, dict]:
    """The plain template's job, extends resolved, with the user's job
    VARIABLES merged in."""
    doc = yaml.safe_load(PLAIN_TEMPLATE.read_text())
    name = "valmor-cli-upload"
    job = dict(doc[doc[name]["extends"]])
    job.update({k: v for k, v in doc[name].items() if k != "extends"})
    job["variables"] = {**job["variables"], **variables}
    return name, job


def gitlab_variable(name: str, value) -> str:
    """A job variable's value: GitLab takes a string or a number, and
    refuses a pipeline whose variable is anything else (a YAML boolean)."""
    assert isinstance(value, (str, int)) and not isinstance(value, bool), \
        f"variable {name}: {value!r} is not a string"
    return str(value)


def run_gitlab_job(job: dict, root: Path, predefined: dict[str, str], tools: Path,
                   shell: list[str]) -> subprocess.CompletedProcess:
    """The job's script as a runner runs it: the script lines in one shell
    with -e and pipefail, in the project folder, with the job's variables and GitLab's
    predefined ones in the environment."""
    env = base_env(root / "home", tools)
    (root / "home").mkdir(parents=True, exist_ok=True)
    env.update(predefined)
    env.update({k: gitlab_variable(k, v) for k, v in job.get("variables", {}).items()})
    script = root / "job.sh"
    # GitLab Runner's own first line for bash and for sh where it can.
    script.write_text("set -eo pipefail\n" + "\n".join(job["script"]) + "\n")
    return subprocess.run([*shell, str(script)], env=env, cwd=predefined["CI_PROJECT_DIR"],
                          capture_output=True, text=True, timeout=180)
