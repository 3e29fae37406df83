"""Helpers for the end-to-end tests: the ingest stand-in, the built binary, report trees.

    from harness import IngestStub, run_cli, report_tree, upload_env

    with IngestStub("--script", "503,ok") as stub, report_tree({"r/a.xml": XML}) as root:
        res = run_cli("upload", str(root / "r"), env=upload_env(stub))
        assert res.code == 0, res
        assert [r["status"] for r in stub.requests()] == [503, 201]

Every wait here is bounded in time; the stand-in listens on 127.0.0.1 only.
"""

from __future__ import annotations

import contextlib
import dataclasses
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from pathlib import Path
from xml.sax.saxutils import quoteattr

SOURCE_DIR = Path(os.environ.get("VALMOR_SOURCE_DIR") or Path(__file__).resolve().parents[2])
STUB_SCRIPT = SOURCE_DIR / "tools" / "ingest-stub" / "ingest_stub.py"

TOKEN = "vlmi_e2e_0123456789"

# Set by the Windows build: VALMOR_CLI then runs valmor-cli.exe under Wine,
# and tests of POSIX-only behaviour (signals by name, FIFOs, /dev/fd,
# address-space limits) skip themselves.
WINDOWS = os.environ.get("VALMOR_CLI_PLATFORM") == "windows"


def shown(path) -> str:
    """A path as the tool prints one it has joined or cleaned: with
    backslashes on Windows."""
    return str(path).replace("/", "\\") if WINDOWS else str(path)


def posix_only(reason: str):
    """Skips a test or class on the Windows build, saying why."""
    return unittest.skipIf(WINDOWS, f"not on Windows: {reason}")


# Set by a build for another processor (arm64): VALMOR_CLI then runs the tool
# under this user-mode emulator (qemu), which lives in the tool's process and
# shares its limits.
EMULATOR = os.environ.get("VALMOR_CLI_EMULATOR", "")


def native_only(reason: str):
    """Skips a test or class when the tool runs under an emulator, saying why."""
    return unittest.skipIf(bool(EMULATOR), f"not under {os.path.basename(EMULATOR)}: {reason}")


# Only these are passed on to the binary: CI variables, VALMOR_* settings and
# proxies of the machine running the tests must not steer the tool under test.
_PASSED_ON = ("PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LLVM_PROFILE_FILE")


def cli_path() -> str:
    """The built binary from VALMOR_CLI; the test is skipped when it is unset."""
    path = os.environ.get("VALMOR_CLI")
    if not path:
        raise unittest.SkipTest("VALMOR_CLI is not set (run through ctest)")
    if not os.access(path, os.X_OK):
        raise AssertionError(f"VALMOR_CLI={path} is not an executable file")
    return path


def clean_env(extra: dict[str, str | None] | None = None) -> dict[str, str]:
    """A minimal environment; keys of extra mapped to None are left out."""
    env = {name: os.environ[name] for name in _PASSED_ON if name in os.environ}
    env.setdefault("PATH", "/usr/bin:/bin")
    env["LANG"] = "C.UTF-8"
    env["HOME"] = tempfile.gettempdir()
    for name, value in (extra or {}).items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


@dataclasses.dataclass
class CliResult:
    code: int
    stdout_bytes: bytes
    stderr_bytes: bytes

    @property
    def out(self) -> str:
        return self.stdout_bytes.decode("utf-8", errors="replace")

    @property
    def err(self) -> str:
        return self.stderr_bytes.decode("utf-8", errors="replace")

    def __str__(self) -> str:  # what a failed assertion shows
        return f"exit {self.code}\n--- stdout\n{self.out}--- stderr\n{self.err}"


def run_cli(*args: str, env: dict[str, str | None] | None = None, timeout: float = 60,
            cwd: str | os.PathLike | None = None) -> CliResult:
    """Runs the binary to its end with a clean environment plus env."""
    done = subprocess.run([cli_path(), *args], env=clean_env(env), cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return CliResult(done.returncode, done.stdout, done.stderr)


class CliProcess:
    """A running binary, for tests that signal it while it works."""

    def __init__(self, *args: str, env=None, cwd=None):
        self._dir = tempfile.TemporaryDirectory(prefix="valmor-cli-")
        self._out = open(os.path.join(self._dir.name, "stdout"), "w+b")
        self._err = open(os.path.join(self._dir.name, "stderr"), "w+b")
        self.proc = subprocess.Popen([cli_path(), *args], env=clean_env(env), cwd=cwd,
                                     stdin=subprocess.DEVNULL, stdout=self._out, stderr=self._err)

    def signal(self, signum: int = signal.SIGINT):
        self.proc.send_signal(signum)

    def wait_for_stderr(self, text: str, timeout: float = 10) -> bool:
        """Waits until stderr contains text (e.g. a retry notice)."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.proc.poll() is None:
            if text.encode() in Path(self._err.name).read_bytes():
                return True
            time.sleep(0.02)
        return text.encode() in Path(self._err.name).read_bytes()

    def wait(self, timeout: float = 60) -> CliResult:
        try:
            code = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=10)
            raise
        result = CliResult(code, Path(self._out.name).read_bytes(), Path(self._err.name).read_bytes())
        self.close()
        return result

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)
        self._out.close()
        self._err.close()
        self._dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class IngestStub:
    """The ingest stand-in as a subprocess; extra arguments go to ingest_stub.py.

    It logs every request to a file of its own; requests() reads it back.
    Stopping closes its stdin, which ends it; a stub that lingers is killed.
    """

    def __init__(self, *args: str, startup_timeout: float = 10, idle_timeout: float = 120):
        self.args = list(args)
        self.startup_timeout = startup_timeout
        self.idle_timeout = idle_timeout
        self.url = ""
        self.proc: subprocess.Popen | None = None
        self._dir: tempfile.TemporaryDirectory | None = None

    @property
    def log_path(self) -> Path:
        return Path(self._dir.name) / "requests.jsonl"

    @property
    def control_url(self) -> str:
        """Scheme, host and port: the control endpoints ignore --base-path."""
        scheme, _, rest = self.url.partition("://")
        return f"{scheme}://{rest.split('/', 1)[0]}"

    def start(self) -> "IngestStub":
        self._dir = tempfile.TemporaryDirectory(prefix="ingest-stub-")
        stderr = open(Path(self._dir.name) / "stderr", "wb")
        cmd = [sys.executable, str(STUB_SCRIPT), "--log", str(self.log_path),
               "--idle-timeout", str(self.idle_timeout), *self.args]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=stderr)
        stderr.close()
        first_line: list[bytes] = []
        reader = threading.Thread(target=lambda: first_line.append(self.proc.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(self.startup_timeout)
        line = first_line[0].decode().strip() if first_line else ""
        if not line.startswith("http://"):
            self.proc.kill()
            self.proc.wait(timeout=5)
            errors = self.stderr()
            self.stop()
            raise RuntimeError(f"ingest stub did not start: {line!r}\n{errors}")
        self.url = line
        return self

    def stop(self) -> int | None:
        """Stops the stub; returns its exit code."""
        code = None
        if self.proc is not None:
            with contextlib.suppress(OSError):
                self.proc.stdin.close()
            try:
                code = self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = self.proc.wait(timeout=5)
            self.proc.stdout.close()
            self.proc = None
        if self._dir is not None:
            self._dir.cleanup()
            self._dir = None
        return code

    def __enter__(self) -> "IngestStub":
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def stderr(self) -> str:
        path = Path(self._dir.name) / "stderr" if self._dir else None
        return path.read_text(errors="replace") if path and path.exists() else ""

    def requests(self) -> list[dict]:
        """The request records so far, oldest first (see ingest_stub.py)."""
        if not self.log_path.exists():
            return []
        return [json.loads(line) for line in self.log_path.read_text().splitlines() if line]

    def _control(self, path: str, data: bytes | None = None) -> dict:
        request = urllib.request.Request(self.control_url + path, data=data,
                                         method="GET" if data is None else "POST")
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)

    def set_script(self, script: str) -> dict:
        """Replaces the pending fault script, e.g. "503*2,ok"."""
        return self._control("/_stub/script", script.encode())

    def reset(self) -> dict:
        """Forgets runs, idempotency keys, records and the fault script."""
        return self._control("/_stub/reset", b"")

    def state(self) -> dict:
        return self._control("/_stub/state")


class SharedStubTestCase(unittest.TestCase):
    """One stand-in for the whole class (starting one costs most of a second),
    reset before each test."""

    stub: IngestStub

    @classmethod
    def setUpClass(cls):
        cls.stub = IngestStub().start()

    @classmethod
    def tearDownClass(cls):
        cls.stub.stop()

    def setUp(self):
        self.stub.reset()


def upload_env(stub: IngestStub, token: str = TOKEN, **extra: str | None) -> dict[str, str | None]:
    """VALMOR_URL and VALMOR_TOKEN for an upload to stub, plus extra variables."""
    return {"VALMOR_URL": stub.url, "VALMOR_TOKEN": token, **extra}


@contextlib.contextmanager
def report_tree(files: dict[str, str | bytes]):
    """A temporary directory holding files (relative path -> content); yields its Path."""
    root = Path(tempfile.mkdtemp(prefix="valmor-reports-"))
    try:
        for relative, content in files.items():
            path = root / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            if isinstance(content, bytes):
                path.write_bytes(content)
            else:
                path.write_text(content, encoding="utf-8")
        yield root
    finally:
        shutil.rmtree(root, ignore_errors=True)


def junit_xml(cases: list[tuple[str, str]], suite: str = "suite", root: str = "testsuite") -> str:
    """A JUnit document from (test name, passed|failed|skipped|error) pairs."""
    inner = {"passed": "", "failed": "<failure message=\"boom\"/>",
             "error": "<error message=\"boom\"/>", "skipped": "<skipped/>"}
    body = "".join(f"  <testcase classname={quoteattr(suite)} name={quoteattr(name)}>"
                   f"{inner[status]}</testcase>\n" for name, status in cases)
    element = f"<testsuite name={quoteattr(suite)} tests=\"{len(cases)}\">\n{body}</testsuite>"
    if root == "testsuites":
        element = f"<testsuites>\n{element}\n</testsuites>"
    return f"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n{element}\n"


def allure_result(name: str, status: str = "passed", case_key: str | None = None) -> str:
    """One pretty-printed Allure result; case_key goes into a valmor_case label."""
    labels = [{"name": "suite", "value": "e2e"}]
    if case_key is not None:
        labels.append({"name": "valmor_case", "value": case_key})
    return json.dumps({"name": name, "fullName": f"e2e.{name}", "status": status,
                       "labels": labels}, ensure_ascii=False, indent=2) + "\n"
