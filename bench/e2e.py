#!/usr/bin/env python3
"""End-to-end benchmark: `valmor-cli upload -no-ci` against a local sink, beside
the floor that only copies the same bytes: `cat` of the report files into one
file on tmpfs, then `curl -X POST -T` of that file to the same sink.

  bench/e2e.py --cli build/valmor-cli --corpus DIR [--runs 3]

DIR holds the corpora of bench/gen_corpus.py. Prints one table row a corpus
(best of --runs by wall time) and the start-up time of `valmor-cli version`.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
PATTERNS = {"many-small": ".xml", "few-big": ".xml", "allure": "-result.json"}
TOKEN = "vlmi_bench"


def timed(cmd, **kw):
    """Runs cmd; returns (wall seconds, peak RSS in MB) of the child."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, **kw)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(map(str, cmd))}")
    return wall, usage.ru_maxrss / 1024


def report_files(corpus_dir, suffix):
    found = []
    for dirpath, _, names in os.walk(corpus_dir):
        found += [os.path.join(dirpath, n) for n in names if n.endswith(suffix)]
    return sorted(found, key=os.fsencode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()

    sink = subprocess.Popen([sys.executable, str(HERE / "sink.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    url = sink.stdout.readline().strip()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VALMOR_TOKEN": TOKEN,
           "VALMOR_URL": url, "no_proxy": "127.0.0.1"}
    floor_file = f"/dev/shm/valmor-floor.{os.getpid()}"
    devnull = subprocess.DEVNULL
    rows = []
    try:
        for corpus, suffix in PATTERNS.items():
            corpus_dir = Path(args.corpus) / corpus
            if not corpus_dir.is_dir():
                continue
            files = report_files(corpus_dir, suffix)
            size = sum(os.path.getsize(f) for f in files)
            largest = max(os.path.getsize(f) for f in files)
            with open(write_list(files, floor_file), "rb") as names:  # warm the page cache
                subprocess.run(["xargs", "-0", "cat"], stdin=names, stdout=devnull, check=True)
            content_type = "application/x-ndjson" if corpus == "allure" else "application/xml"
            best_ours, best_floor, peak = float("inf"), float("inf"), 0.0
            for _ in range(args.runs):
                wall, rss = timed([args.cli, "upload", "-no-ci", "-quiet", "-run", "bench",
                                   str(corpus_dir)], env=env, stdout=devnull)
                if wall < best_ours:
                    best_ours, peak = wall, rss
                with open(floor_file, "wb") as out, open(floor_file + ".list", "rb") as names:
                    cat_wall, _ = timed(["xargs", "-0", "cat"], stdout=out, stdin=names)
                curl_wall, _ = timed(["curl", "-sS", "-o", "/dev/null", "-X", "POST", "-T",
                                      floor_file, "-H", f"Content-Type: {content_type}",
                                      "-H", f"Authorization: Bearer {TOKEN}",
                                      f"{url}/ingest/v1/{'allure' if corpus == 'allure' else 'junit'}"],
                                     env=env)
                os.unlink(floor_file)
                best_floor = min(best_floor, cat_wall + curl_wall)
            budget = size / 2**20 * 1.0 + largest / 2**20 + 32
            rows.append((corpus, len(files), size / 2**20, best_ours, best_floor,
                         best_ours / best_floor, peak, budget))
    finally:
        sink.stdin.close()
        sink.wait(timeout=10)
        for leftover in (floor_file, floor_file + ".list"):
            if os.path.exists(leftover):
                os.unlink(leftover)

    print(f"{'corpus':<11} {'files':>6} {'MB':>8} {'ours_s':>8} {'floor_s':>8} {'ratio':>6} "
          f"{'peak_MB':>8} {'budget_MB':>9}")
    for r in rows:
        print(f"{r[0]:<11} {r[1]:>6} {r[2]:>8.1f} {r[3]:>8.3f} {r[4]:>8.3f} {r[5]:>6.2f} "
              f"{r[6]:>8.1f} {r[7]:>9.1f}")

    starts = []
    for _ in range(50):
        t = time.perf_counter()
        subprocess.run([args.cli, "version"], stdout=devnull, check=True)
        starts.append(time.perf_counter() - t)
    print(f"\nvalmor-cli version: median {statistics.median(starts) * 1000:.2f} ms, "
          f"min {min(starts) * 1000:.2f} ms over 50 runs (process start included)")


def write_list(files, floor_file):
    path = floor_file + ".list"
    with open(path, "wb") as f:
        f.write(b"\0".join(os.fsencode(p) for p in files))
    return path


if __name__ == "__main__":
    main()
