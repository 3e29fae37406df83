#!/usr/bin/env python3
"""Bytes an upload reads from its report files, counted by strace: the
sum of what every pread64 and read of the files returned, beside the
files' size. A big JUnit file is read once by its scan (twice where a split
scan fails to join) and once more as the body is sent, so a clean upload of
big files reads about 2.0 times their size. Wall clock figures on a shared
machine are noise; these are not.

  bench/reads.py --cli BINARY [--cli ...] FILE...
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
CALL = re.compile(r"^(pread64|read)\((\d+)<([^>]*)>,.*\)\s+=\s+(\d+)")


def reads(cli, url, path):
    """Bytes cli read from path while it uploaded it alone."""
    target = os.path.realpath(path)
    with tempfile.TemporaryDirectory() as logs:
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VALMOR_TOKEN": "vlmi_bench",
               "VALMOR_URL": url, "no_proxy": "127.0.0.1"}
        # A log a thread (-ff): no call is split between two lines.
        subprocess.run(["strace", "-ff", "-y", "-e", "trace=pread64,read", "-o",
                        os.path.join(logs, "t"), cli, "upload", "-no-ci", "-quiet", "-run",
                        "reads", "-format", "junit", path],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        total = 0
        for name in os.listdir(logs):
            with open(os.path.join(logs, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = CALL.match(line)
                    if m and m.group(3) == target:
                        total += int(m.group(4))
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", action="append", required=True, help="[NAME=]BINARY")
    ap.add_argument("files", nargs="+")
    args = ap.parse_args()
    sink = subprocess.Popen([sys.executable, str(HERE / "sink.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    url = sink.stdout.readline().strip()
    try:
        print(f"{'file':<40} {'MB':>8} " + " ".join(f"{n.rpartition('=')[0] or 'cli':>10}"
                                                    for n in args.cli))
        for path in args.files:
            size = os.path.getsize(path)
            ratios = []
            for named in args.cli:
                ratios.append(reads(named.rpartition("=")[2], url, path) / size)
            print(f"{Path(path).name:<40} {size / 1e6:>8.1f} " +
                  " ".join(f"{r:>10.3f}" for r in ratios))
    finally:
        sink.stdin.close()
        sink.wait(timeout=10)


if __name__ == "__main__":
    main()
