"""Report files that block, never end, outgrow memory or sit behind a link.

Each case checks the exit code and the one error line a CI log would show.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import unittest

from harness import (WINDOWS, IngestStub, clean_env, cli_path, junit_xml, native_only, posix_only,
                     report_tree, run_cli, upload_env)

REPORT = junit_xml([("VLM-C1 login", "passed")])

# An address-space limit far below the 1 GiB file below, and enough for the
# tool itself.
MEMORY_LIMIT = 256 << 20


def error_lines(res) -> list[str]:
    return [line for line in res.err.splitlines() if line.startswith("ошибка: ")]


class HostileFiles(unittest.TestCase):
    @posix_only("a FIFO in the file system (Windows pipes live in \\\\.\\pipe\\)")
    def test_fifo_met_by_the_walk_is_refused_without_blocking(self):
        with IngestStub() as stub, report_tree({"r/a.xml": REPORT, "l/a.xml": REPORT}) as root:
            os.mkfifo(root / "r" / "x.xml")
            os.symlink(root / "r" / "x.xml", root / "l" / "x.xml")
            for folder in ("r", "l"):
                with self.subTest(folder):
                    res = run_cli("upload", "-no-ci", folder, env=upload_env(stub), cwd=root,
                                  timeout=20)
                    self.assertEqual(res.code, 2, res)
                    self.assertEqual(error_lines(res),
                                     [f"ошибка: open {folder}/x.xml: not a regular file"], res)
            self.assertEqual(stub.requests(), [])

    @posix_only("/dev/fd and /dev/stdin")
    def test_named_pipes_and_stdin_still_work(self):
        # What <(cat r.xml) and /dev/stdin hand the tool: a pipe named by path.
        with IngestStub() as stub:
            read_end, write_end = os.pipe()
            os.write(write_end, REPORT.encode())
            os.close(write_end)
            try:
                done = subprocess.run(
                    [cli_path(), "upload", "-no-ci", "-run", "p", f"/dev/fd/{read_end}"],
                    env=clean_env(upload_env(stub)), pass_fds=(read_end,),
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
            finally:
                os.close(read_end)
            self.assertEqual(done.returncode, 0, done)
            done = subprocess.run([cli_path(), "upload", "-no-ci", "-run", "s", "/dev/stdin"],
                                  env=clean_env(upload_env(stub)), input=REPORT.encode(),
                                  capture_output=True, timeout=30)
            self.assertEqual(done.returncode, 0, done)
            self.assertEqual([r["status"] for r in stub.requests()], [201, 201])

    def test_linked_directory_argument_is_walked(self):
        # As Bazel leaves it: bazel-testlogs is a link into its cache.
        files = {"cache/testlogs/x/test.xml": REPORT, "elsewhere/y.xml": REPORT}
        with IngestStub() as stub, report_tree(files) as root:
            os.symlink("cache/testlogs", root / "bazel-testlogs")
            os.symlink("../../elsewhere", root / "cache" / "testlogs" / "inner")
            res = run_cli("upload", "-no-ci", "-run", "b", "-json", "bazel-testlogs",
                          env=upload_env(stub), cwd=root)
            self.assertEqual(res.code, 0, res)
            self.assertEqual(len(stub.requests()), 1)
            # One file: the link met inside the walk is not followed.
            self.assertIn("отчёт junit, файлов 1, результатов 1", res.err, res)
            if WINDOWS:
                return  # the rest needs a FIFO
            # Paths are formed from the argument as written.
            os.mkfifo(root / "cache" / "testlogs" / "x" / "z.xml")
            res = run_cli("upload", "-no-ci", "bazel-testlogs", env=upload_env(stub), cwd=root,
                          timeout=20)
            self.assertEqual(res.code, 2, res)
            self.assertEqual(error_lines(res),
                             ["ошибка: open bazel-testlogs/x/z.xml: not a regular file"], res)


@native_only("the emulator maps the guest's stack, heap and its own code in the same "
             "process, so an address-space limit fails the emulator (\"mmap stack: Cannot "
             "allocate memory\") rather than the tool's read")
class OutOfMemory(unittest.TestCase):
    def setUp(self):
        if not shutil.which("prlimit"):
            self.skipTest("prlimit is not installed")
        # A sanitizer build maps terabytes of shadow memory and can't start
        # under any such limit.
        probe = subprocess.run(["prlimit", f"--as={MEMORY_LIMIT}", "--", cli_path(), "--version"],
                               capture_output=True, timeout=30)
        if probe.returncode != 0:
            self.skipTest("the binary does not start under an address-space limit")

    def upload_limited(self, stub, path: str, cwd) -> subprocess.CompletedProcess:
        return subprocess.run(
            ["prlimit", f"--as={MEMORY_LIMIT}", "--", cli_path(), "upload", "-no-ci", path],
            env=clean_env(upload_env(stub)), cwd=cwd, stdin=subprocess.DEVNULL,
            capture_output=True, timeout=120)

    def test_file_larger_than_memory_and_a_never_ending_stream(self):
        with IngestStub() as stub, report_tree({}) as root:
            with open(root / "big.xml", "wb") as big:  # sparse: no disk, no time
                big.truncate(1 << 30)
            # A file bigger than the memory is read through a window: its
            # fault is found, no memory runs out. A stream has no end to read to.
            for path, error in [("big.xml", "ошибка: big.xml: битый XML: строка 1, позиция 1: "
                                            "недопустимый символ U+0000"),
                                ("/dev/zero", "ошибка: read /dev/zero: Cannot allocate memory")]:
                with self.subTest(path):
                    done = self.upload_limited(stub, path, root)
                    err = done.stderr.decode("utf-8", errors="replace")
                    self.assertEqual(done.returncode, 2, err)
                    self.assertEqual(err.splitlines(), [error], err)
            self.assertEqual(stub.requests(), [])

    @posix_only("a private mount namespace over /proc and /sys (Linux)")
    def test_small_report_with_little_memory_left(self):
        # What the machine or the container tells, faked in a mount namespace
        # of the tool's own: little memory left, or a cgroup near its limit by
        # its page cache. A small report needs none of what is missing.
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare")
        cgroup = {"memory.max": "67108864\n", "memory.current": "66060288\n",
                  "memory.stat": "anon 4194304\nfile 50331648\ninactive_file 41943040\n"}
        with IngestStub() as stub, report_tree({"r/a.xml": REPORT}) as root:
            (root / "meminfo").write_text("MemTotal: 1048576 kB\nMemAvailable: 20480 kB\n")
            (root / "cgroup").mkdir()
            for name, text in cgroup.items():
                (root / "cgroup" / name).write_text(text)
            script = ('mount --bind meminfo /proc/meminfo && '
                      'mount --bind cgroup /sys/fs/cgroup && exec "$0" upload -no-ci -run m r')
            done = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                 cli_path()], env=clean_env(upload_env(stub)), cwd=root, capture_output=True,
                timeout=30)
            if b"unshare" in done.stderr or b"mount" in done.stderr:
                self.skipTest(f"no private mount namespace here: {done.stderr!r}")
            self.assertEqual(done.returncode, 0, done)
            self.assertEqual([r["status"] for r in stub.requests()], [201])


if __name__ == "__main__":
    unittest.main()
