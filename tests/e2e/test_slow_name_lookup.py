"""A name lookup that never answers must not outlast -timeout or an interrupt.

The lookup is made slow by a getaddrinfo shim (tests/shim/slow_dns.cc),
preloaded into the binary: "slow-dns.invalid" takes 20 seconds to fail. The
margins below are wide (sanitizer builds start slowly) yet far below those
20 seconds, which is what waiting for the lookup would cost.
"""

from __future__ import annotations

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from harness import TOKEN, CliProcess, cli_path, junit_xml, report_tree, run_cli  # noqa: E402

SLOW_URL = "http://slow-dns.invalid"


def preload() -> str:
    """LD_PRELOAD for the shim. A binary linked with a shared ASan runtime
    wants that runtime first in the list, so it is put there."""
    shim = os.environ.get("VALMOR_SLOW_DNS")
    if not shim:
        # Set by ctest for the dynamically linked builds alone: a static
        # binary (the release, the arm64 build) takes no preloaded library;
        # tests/release/empty_root.py holds its lookups to the same limits.
        raise unittest.SkipTest("VALMOR_SLOW_DNS is not set (run through ctest of a dynamically "
                                "linked build: a static binary takes no preloaded shim)")
    libs = [shim]
    listing = subprocess.run(["ldd", cli_path()], capture_output=True, text=True, timeout=30).stdout
    asan = re.search(r"^\s*libasan\.so\S*\s+=>\s+(\S+)", listing, re.MULTILINE)
    if asan:
        libs.insert(0, asan.group(1))
    return ":".join(libs)


class SlowNameLookup(unittest.TestCase):
    def setUp(self):
        self.env = {"VALMOR_URL": SLOW_URL, "VALMOR_TOKEN": TOKEN, "LD_PRELOAD": preload()}
        self.reports = report_tree({"r/a.xml": junit_xml([("a", "passed")])})
        self.root = self.reports.__enter__()
        self.addCleanup(self.reports.__exit__, None, None, None)

    def test_time_limit_holds_during_the_lookup(self):
        started = time.monotonic()
        res = run_cli("upload", "-no-ci", "-timeout", "2s", "-retries", "0", str(self.root / "r"),
                      env=self.env, timeout=60)
        elapsed = time.monotonic() - started
        print(f"-timeout 2s with a lookup that never answers: exit after {elapsed:.2f} s")
        self.assertEqual(res.code, 1, res)
        self.assertIn("Resolving timed out after", res.err)
        self.assertGreaterEqual(elapsed, 2.0)
        self.assertLess(elapsed, 8.0, res)

    def test_interrupt_ends_the_lookup(self):
        with tempfile.TemporaryDirectory(prefix="slow-dns-") as tmp:
            mark = Path(tmp) / "lookup-started"
            env = dict(self.env, SLOW_DNS_MARK=str(mark))
            with CliProcess("upload", "-no-ci", "-timeout", "60s", "-retries", "0",
                            str(self.root / "r"), env=env) as proc:
                deadline = time.monotonic() + 15
                while not mark.exists() and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertTrue(mark.exists(), "the slow lookup never started")
                started = time.monotonic()
                proc.signal(signal.SIGINT)
                res = proc.wait(timeout=30)
                elapsed = time.monotonic() - started
        print(f"interrupt during a lookup that never answers: exit after {elapsed:.2f} s")
        self.assertEqual(res.code, 1, res)
        self.assertTrue(res.err.startswith("ошибка: отчёт не отправлен после 1 попыт(ок): Post "), res)
        self.assertTrue(res.err.endswith(": context canceled\n"), res)
        self.assertLess(elapsed, 3.0, res)


if __name__ == "__main__":
    unittest.main()
