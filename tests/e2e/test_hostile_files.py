"""Report files that block, never end, outgrow memory, sit behind a link or
change while they are sent.

Each case checks the exit code and the one error line a CI log would show.
"""

from __future__ import annotations

import base64
import os
import re
import shutil
import subprocess
import threading
import time
import unittest

from harness import (WINDOWS, CliProcess, IngestStub, clean_env, cli_path, junit_xml, native_only,
                     posix_only, report_tree, run_cli, shown, upload_env)

REPORT = junit_xml([("VLM-C1 login", "passed")])

# About 5 MiB: over the 4 MiB from which a report file is sent as a stretch
# of the file itself rather than copied into the body.
BIG = junit_xml([(f"VLM-C{i % 50 + 1} case {i:06d}", "passed") for i in range(80_000)],
                suite="big")

# The tool checks a big file's bytes in blocks of this size, each before any
# byte of it goes out.
DIGEST_BLOCK = 256 << 10

MERGED_HEAD = '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n'

# An address-space limit far below the 1 GiB file below, and enough for the
# tool itself.
MEMORY_LIMIT = 256 << 20


def error_lines(res) -> list[str]:
    return [line for line in res.err.splitlines() if line.startswith("ошибка: ")]


def merged(*docs: str) -> bytes:
    """The body the tool sends for JUnit documents with a <testsuite> root,
    given in their paths' order."""
    inner = "".join(re.sub(r"^<\?xml[^>]*\?>", "", doc).strip() + "\n" for doc in docs)
    return (MERGED_HEAD + inner + "</testsuites>\n").encode()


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

    def test_big_file_changed_before_the_retry_is_not_sent(self):
        self.assertGreater(len(BIG), 4 << 20)
        notice = "повтор 2 из 2 через 1s: HTTP 503 без тела\n"
        want = merged(BIG, REPORT)
        payload_at = BIG.index("<testsuite")  # the big file's first byte in the body

        def rewrite_middle_byte(path):
            with open(path, "r+b") as f:
                f.seek(len(BIG) // 2)
                f.write(b"#")  # a byte the document holds nowhere, so it surely changes

        def cut_in_half(path):
            os.truncate(path, len(BIG) // 2)

        with IngestStub("--log-bodies") as stub, report_tree({"r/small.xml": REPORT}) as root:
            big = root / "r" / "big.xml"
            changed = f"ошибка: файл {shown(big)} изменился во время отправки — отчёт не отправлен"
            cases = [
                # (what, change made during the pause, first file byte changed,
                #  the error line, whether the stand-in must see the retry cut
                #  short: the bytes before a change go out as they are read)
                ("unchanged", None, None, None, False),
                ("one byte rewritten", rewrite_middle_byte, len(BIG) // 2, changed, True),
                ("truncated", cut_in_half, len(BIG) // 2, changed, True),
                # The file is not opened: whether the retry's head goes out
                # before its body is read is libcurl's to choose.
                ("removed", os.remove, 0,
                 f"ошибка: файл {shown(big)} не прочитать во время отправки — отчёт не отправлен: "
                 f"open {shown(big)}: No such file or directory", False),
            ]
            for what, change, changed_at, error, cut_short in cases:
                with self.subTest(what):
                    stub.reset()
                    stub.set_script("503,ok")
                    big.write_text(BIG, encoding="utf-8")
                    with CliProcess("upload", "-no-ci", "-retries", "1", "-run", "big",
                                    str(root / "r"), env=upload_env(stub)) as proc:
                        self.assertTrue(proc.wait_for_stderr(notice, timeout=30), what)
                        if change is not None:
                            change(big)
                        res = proc.wait(timeout=60)
                    # A request cut short is recorded once the stand-in has
                    # read to its end, which may be after the tool has exited.
                    deadline = time.monotonic() + 10
                    while (cut_short and stub.state()["requests"] < 2
                           and time.monotonic() < deadline):
                        time.sleep(0.02)
                    # Each body as its size and whether it is (the start of) the
                    # merge: a failed comparison of megabytes would print them.
                    bodies = [(r["status"], base64.b64decode(r["bodyBase64"]))
                              for r in stub.requests()]
                    sent = [(status, len(body), body == want[:len(body)])
                            for status, body in bodies]
                    self.assertEqual(sent[0], (503, len(want), True))
                    if error is None:
                        self.assertEqual(res.code, 0, res)
                        self.assertEqual(res.err, notice)
                        self.assertEqual(sent[1:], [(201, len(want), True)])
                        continue
                    self.assertEqual(res.code, 2, res)
                    self.assertEqual(res.err, notice + error + "\n", res)
                    # Nothing of the first changed block, nor of any after it,
                    # may have reached the stand-in.
                    intact = changed_at // DIGEST_BLOCK * DIGEST_BLOCK
                    limit = len(MERGED_HEAD) + max(0, intact - payload_at)
                    self.assertIn(len(sent), (2,) if cut_short else (1, 2), sent)
                    for status, size, is_start in sent[1:]:
                        self.assertEqual((status, is_start), (None, True), sent)
                        self.assertLessEqual(size, limit, sent)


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
            # fault is found, no memory runs out. A stream, which tells no
            # size and has no end to read to, is scanned as it arrives.
            for path, error in [("big.xml", "ошибка: big.xml: битый XML: строка 1, позиция 1: "
                                            "недопустимый символ U+0000"),
                                ("/dev/zero", "ошибка: /dev/zero: битый XML: строка 1, позиция 1: "
                                              "недопустимый символ U+0000")]:
                with self.subTest(path):
                    done = self.upload_limited(stub, path, root)
                    err = done.stderr.decode("utf-8", errors="replace")
                    self.assertEqual(done.returncode, 2, err)
                    self.assertEqual(err.splitlines(), [error], err)
            self.assertEqual(stub.requests(), [])

    @posix_only("a FIFO in the file system (Windows pipes live in \\\\.\\pipe\\)")
    def test_never_ending_stream_without_a_fault(self):
        # A stream can't be read twice, so it is read whole: one that never
        # ends and never breaks runs out of memory, told as its read's error.
        with IngestStub() as stub, report_tree({}) as root:
            os.mkfifo(root / "endless.xml")

            def write() -> None:
                fd = -1
                deadline = time.monotonic() + 60
                while fd < 0 and time.monotonic() < deadline:
                    try:
                        fd = os.open(root / "endless.xml", os.O_WRONLY | os.O_NONBLOCK)
                    except OSError:  # no reader yet
                        time.sleep(0.01)
                if fd < 0:
                    return
                os.set_blocking(fd, True)
                part = b"<testcase/>" * 6000
                try:
                    os.write(fd, b"<testsuite>")
                    for _ in range(2 * MEMORY_LIMIT // len(part)):  # then it ends, broken
                        os.write(fd, part)
                except BrokenPipeError:  # the tool gave up reading
                    pass
                finally:
                    os.close(fd)

            writer = threading.Thread(target=write)
            writer.start()
            done = self.upload_limited(stub, "endless.xml", root)
            writer.join(timeout=60)
            err = done.stderr.decode("utf-8", errors="replace")
            self.assertEqual(done.returncode, 2, err)
            self.assertEqual(err.splitlines(), ["ошибка: read endless.xml: Cannot allocate memory"],
                             err)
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
