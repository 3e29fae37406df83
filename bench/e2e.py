#!/usr/bin/env python3
"""End-to-end benchmark: `valmor-cli upload -no-ci` against a local sink, beside
two floors that only copy the same bytes and send them to the same sink with
`curl -X POST -T`:

  floor        `cat` of the report files into one file on tmpfs
  tight floor  the same copy through one reused buffer (tight_floor_bench),
               which GNU `cat` does not do: its floor is slow on many small files

  bench/e2e.py --cli [NAME=]BINARY [--cli ...] --corpus DIR [--runs 5]
               [--tight-floor BINARY] [--cpus 0,1]

DIR holds the corpora of bench/gen_corpus.py; every folder in it is one
(Allure results in "allure", JUnit XML in the others). Each run times, back to
back at the same load, every binary, the floor and the tight floor, each run
starting with the next of them in turn; a row
shows the medians over the runs of the wall times and of the per-run ratios,
the ratios' spread (min–max), the tool's CPU time (user+sys) and its peak
resident memory beside the budget (the bytes of the small files + 96 MB: a
JUnit file from 4 MiB on is sent from the file itself, and costs no memory
that grows with it). Last, the
start-up time of `valmor-cli version`.

--cpus pins every process, ours and the floors', to those processors
(taskset -c), the way a CI runner of that many cores runs them.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ORDER = ["many-small", "few-big", "few-huge", "allure"]
TOKEN = "vlmi_bench"
BIG_FROM = 4 << 20  # a JUnit file from this size is sent from the file


PIN = []  # taskset's words, when --cpus is given


def timed(cmd, **kw):
    """Runs cmd; returns (wall seconds, CPU seconds, peak RSS in MB) of the child."""
    cmd = PIN + list(cmd)
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, **kw)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(f"failed ({code}): {' '.join(map(str, cmd))}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def report_files(corpus_dir, suffix):
    found = []
    for dirpath, _, names in os.walk(corpus_dir):
        found += [os.path.join(dirpath, n) for n in names if n.endswith(suffix)]
    return sorted(found, key=os.fsencode)


def corpora(root):
    names = sorted(p.name for p in Path(root).iterdir() if p.is_dir())
    return [n for n in ORDER if n in names] + [n for n in names if n not in ORDER]


def spread(xs):
    return f"{min(xs):.2f}–{max(xs):.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", action="append", required=True, help="[NAME=]BINARY")
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--tight-floor", help="tight_floor_bench (default: beside the first binary)")
    ap.add_argument("--cpus", help="processors to pin every run to, as taskset -c takes them")
    args = ap.parse_args()
    if args.cpus:
        PIN[:] = ["taskset", "-c", args.cpus]
        print(f"pinned to processors {args.cpus} (taskset)")
    clis = []
    for named in args.cli:
        name, _, path = named.rpartition("=")
        clis.append((name or Path(path).parent.name, path))
    tight = args.tight_floor or str(Path(clis[0][1]).parent / "tight_floor_bench")

    sink = subprocess.Popen([sys.executable, str(HERE / "sink.py")], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    url = sink.stdout.readline().strip()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VALMOR_TOKEN": TOKEN,
           "VALMOR_URL": url, "no_proxy": "127.0.0.1"}
    # The floor's copy sits in memory (tmpfs), few-huge's 4 GB of it: a stop
    # by SIGTERM unwinds through the clean-up below as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    floor_file = f"/dev/shm/valmor-floor.{os.getpid()}"
    list_file = floor_file + ".list"
    devnull = subprocess.DEVNULL
    rows = []
    try:
        for corpus in corpora(args.corpus):
            corpus_dir = Path(args.corpus) / corpus
            suffix = "-result.json" if corpus == "allure" else ".xml"
            files = report_files(corpus_dir, suffix)
            if not files:
                continue
            size = sum(os.path.getsize(f) for f in files)
            small = sum(os.path.getsize(f) for f in files
                        if suffix != ".xml" or os.path.getsize(f) < BIG_FROM)
            shm_free = shutil.disk_usage("/dev/shm").free
            if size + 2**28 > shm_free:
                sys.exit(f"{corpus}: the floor's copy needs {size / 2**20:.0f} MB on /dev/shm, "
                         f"which has {shm_free / 2**20:.0f} MB free")
            with open(list_file, "wb") as f:
                f.write(b"\0".join(os.fsencode(p) for p in files))
            with open(list_file, "rb") as names:  # warm the page cache
                subprocess.run(["xargs", "-0", "cat"], stdin=names, stdout=devnull, check=True)
            endpoint = f"{url}/ingest/v1/{'allure' if corpus == 'allure' else 'junit'}"
            content_type = "application/x-ndjson" if corpus == "allure" else "application/xml"

            def floor(copy):
                with open(floor_file, "wb") as out, open(list_file, "rb") as names:
                    copy_wall, copy_cpu, _ = timed(copy, stdout=out, stdin=names)
                curl_wall, curl_cpu, _ = timed(
                    ["curl", "-sS", "-o", "/dev/null", "-X", "POST", "-T", floor_file,
                     "-H", f"Content-Type: {content_type}",
                     "-H", f"Authorization: Bearer {TOKEN}", endpoint], env=env)
                os.unlink(floor_file)
                return copy_wall + curl_wall, copy_cpu + curl_cpu

            runs = {name: [] for name, _ in clis}
            floors, tights = [], []

            def ours(name, path):
                return lambda: runs[name].append(timed(
                    [path, "upload", "-no-ci", "-quiet", "-run", "bench", str(corpus_dir)],
                    env=env, stdout=devnull))

            contenders = [ours(name, path) for name, path in clis] + [
                lambda: floors.append(floor(["xargs", "-0", "cat"])),
                lambda: tights.append(floor([tight]))]
            for r in range(args.runs):
                # Each round starts with the next contender: what runs first
                # after a pause meets the machine's memory at its coldest.
                for i in range(len(contenders)):
                    contenders[(r + i) % len(contenders)]()
            budget = small / 2**20 + 96
            for name, _ in clis:
                ours = runs[name]
                ratio = [o[0] / f[0] for o, f in zip(ours, floors)]
                r_tight = [o[0] / t[0] for o, t in zip(ours, tights)]
                rows.append((corpus, name, len(files), size / 2**20,
                             statistics.median(o[0] for o in ours),
                             statistics.median(f[0] for f in floors),
                             statistics.median(t[0] for t in tights),
                             statistics.median(ratio), spread(ratio),
                             statistics.median(r_tight), spread(r_tight),
                             statistics.median(o[1] for o in ours),
                             statistics.median(f[1] for f in floors),
                             statistics.median(t[1] for t in tights),
                             max(o[2] for o in ours), budget))
    finally:
        sink.stdin.close()
        sink.wait(timeout=10)
        for leftover in (floor_file, list_file):
            if os.path.exists(leftover):
                os.unlink(leftover)

    print(f"medians of {args.runs} paired runs; ratio = ours / floor, wall time")
    print(f"{'corpus':<12} {'build':<8} {'files':>6} {'MB':>7} {'ours_s':>7} {'floor_s':>7} "
          f"{'tight_s':>7} {'ratio':>5} {'spread':>9} {'r_tight':>7} {'spread':>9} "
          f"{'cpu_s':>6} {'fl_cpu':>6} {'ti_cpu':>6} {'peak_MB':>7} {'budget':>7}")
    for r in rows:
        print(f"{r[0]:<12} {r[1]:<8} {r[2]:>6} {r[3]:>7.1f} {r[4]:>7.3f} {r[5]:>7.3f} "
              f"{r[6]:>7.3f} {r[7]:>5.2f} {r[8]:>9} {r[9]:>7.2f} {r[10]:>9} "
              f"{r[11]:>6.3f} {r[12]:>6.3f} {r[13]:>6.3f} {r[14]:>7.1f} {r[15]:>7.1f}")

    for name, path in clis:
        starts = []
        for _ in range(50):
            t = time.perf_counter()
            subprocess.run([path, "version"], stdout=devnull, check=True)
            starts.append(time.perf_counter() - t)
        print(f"\nvalmor-cli version ({name}): median {statistics.median(starts) * 1000:.2f} ms, "
              f"min {min(starts) * 1000:.2f} ms over 50 runs (process start included)")


if __name__ == "__main__":
    main()
