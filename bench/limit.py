#!/usr/bin/env python3
"""The memory proof: `valmor-cli upload` of a report whose two big files hold
2 GB (SCALE shrinks them) beside a few hundred small ones, in an address space
of 1 GiB (prlimit --as), against a local sink that stores the body it gets.

  bench/limit.py --cli [NAME=]BINARY [--cli ...] --work DIR [--scale 1]
                 [--limit BYTES]   (0: no limit)

The run passes when the body the sink got is byte for byte the merged
document, worked out here from the files on its own (sizes and sha256 shown),
and the tool's peak resident memory (its own, from wait4) stays within the
budget: the bytes of the small files + 96 MiB. Prints the wall time too.
Exits 1 when any binary fails.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import gen_corpus  # noqa: E402

TOKEN = "vlmi_bench"
BIG_BYTES = 10**9  # each of the two big files, at scale 1
SMALL_FILES = 400
SLACK = 96 * 2**20
HEADER = b'<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n'
FOOTER = b"</testsuites>\n"
READ = 8 << 20
DEADLINE = 600  # seconds for one upload; 2 GB take about 10

# The Unicode White_Space characters, trimmed from both ends of a payload.
SPACES = {*map(chr, range(0x9, 0xE)), " ", "\x85", "\xa0", "\u1680",
          *map(chr, range(0x2000, 0x200B)), "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"}


# --- the report -----------------------------------------------------------

def write_report(root, scale):
    """Two big files (a <testsuites> root and a <testsuite> root) among SMALL_FILES
    small ones of three shapes; returns (big paths, bytes of the small files)."""
    rng = random.Random("valmor-limit")
    pool = gen_corpus.log_lines(rng, 5000)
    limit = max(1, round(BIG_BYTES * scale))
    big = [root / "module07" / "build" / "test-results" / "TEST-huge-suites.xml",
           root / "module13" / "build" / "test-results" / "TEST-huge-suite.xml"]
    for path, suites in zip(big, (True, False)):
        path.parent.mkdir(parents=True, exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n')
            if suites:
                f.write('<testsuites name="huge" tests="0">\n')
            f.write(f'<testsuite name="Huge{int(suites)}">\n')
            for chunk in gen_corpus.text_cases(rng, pool, "Huge", limit):
                f.write(chunk)
            f.write("</testsuite>\n" + ("</testsuites>\n" if suites else ""))
    small = 0
    for i in range(SMALL_FILES):
        suite = gen_corpus.small_suite(rng, pool, i % 20, i, rng.randrange(3500, 6000))
        if i % 3 == 1:  # under a <testsuites> root with attributes, a comment before it
            decl, _, rest = suite.partition("\n")
            suite = (f'{decl}\n<!-- run {i} -->\n<testsuites name="s{i}" tests="1">\n  {rest}'
                     "</testsuites>\r\n")
        elif i % 3 == 2:  # a byte-order mark, no declaration, a comment after the root
            suite = "\ufeff" + suite.partition("\n")[2] + "<!-- end -->\n\n"
        folder = root / f"module{i % 20:02d}" / "build" / "test-results"
        folder.mkdir(parents=True, exist_ok=True)
        data = suite.encode()
        (folder / f"TEST-com.example.Service{i}Test.xml").write_bytes(data)
        small += len(data)
    return big, small


def report_files(root):
    found = []
    for dirpath, _, names in os.walk(root):
        found += [os.path.join(dirpath, n) for n in names if n.lower().endswith(".xml")]
    return sorted(found, key=os.fsencode)


# --- the expected document ------------------------------------------------

def skip_markup(data, i, step):
    """From i, steps over white space, comments, processing instructions and
    declarations: forwards (step 1) to the root's "<", or backwards (step -1)
    to just after its end tag's ">"."""
    while True:
        if step > 0:
            while i < len(data) and data[i:i + 1].isspace():
                i += 1
            for start, end in ((b"<?", b"?>"), (b"<!--", b"-->"), (b"<!", b">")):
                if data.startswith(start, i):
                    i = data.index(end, i) + len(end)
                    break
            else:
                return i
        else:
            while i > 0 and data[i - 1:i].isspace():
                i -= 1
            for start, end in ((b"<!--", b"-->"), (b"<?", b"?>")):
                if data.endswith(end, 0, i):
                    i = data.rindex(start, 0, i)
                    break
            else:
                return i


def read_at(f, offset, size):
    f.seek(offset)
    return f.read(size)


def payload_range(path):
    """(begin, end) of the file's payload, for the shapes write_report makes:
    one root element with markup and white space around it."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        head = read_at(f, 0, 1 << 16)
        tail_at = max(0, size - (1 << 16))
        tail = read_at(f, tail_at, size - tail_at)
    i = skip_markup(head, 3 if head.startswith(b"\xef\xbb\xbf") else 0, 1)
    name = re.match(rb"<([^\s/>]+)", head[i:]).group(1)
    quote = None
    for j in range(i, len(head)):  # the start tag's ">", quotes heeded
        c = head[j:j + 1]
        if quote:
            quote = None if c == quote else quote
        elif c in (b'"', b"'"):
            quote = c
        elif c == b">":
            break
    start_end = j + 1
    local = name.rpartition(b":")[2]
    if head[j - 1:j] == b"/":
        begin, end = (i, start_end) if local == b"testsuite" else (start_end, start_end)
    else:
        close_end = skip_markup(tail, len(tail), -1)
        close_begin = tail.rindex(b"</", 0, close_end)
        if not re.fullmatch(rb"</" + re.escape(name) + rb"\s*>", tail[close_begin:close_end]):
            sys.exit(f"{path}: the last end tag is not the root's")
        if local == b"testsuite":
            begin, end = i, tail_at + close_end
        elif local == b"testsuites":
            begin, end = start_end, tail_at + close_begin
        else:
            sys.exit(f"{path}: root <{local.decode()}> is not JUnit")
    with open(path, "rb") as f:
        return trim(f, begin, end)


def trim(f, begin, end):
    """Narrows [begin, end) of the open file to drop Unicode white space at both ends."""
    edge = read_at(f, begin, min(end - begin, 1 << 16)).decode("utf-8", "ignore")
    begin += len(edge[:len(edge) - len(edge.lstrip("".join(SPACES)))].encode())
    at = max(begin, end - (1 << 16))
    edge = read_at(f, at, end - at)
    while edge and edge[0] & 0xC0 == 0x80:  # start on a whole character
        edge = edge[1:]
    text = edge.decode("utf-8", "ignore")
    end -= len(text[len(text.rstrip("".join(SPACES))):].encode())
    return begin, end


def expected_chunks(files):
    """The merged document, a piece at a time (it does not fit in memory)."""
    yield HEADER
    for path in files:
        begin, end = payload_range(path)
        with open(path, "rb") as f:
            f.seek(begin)
            while begin < end:
                piece = f.read(min(READ, end - begin))
                begin += len(piece)
                yield piece
        yield b"\n"
    yield FOOTER


def compare(files, body_path):
    """Streams the expected document beside the body; returns (expected size,
    expected sha256, body size, body sha256, first differing offset or None)."""
    want_sha, got_sha = hashlib.sha256(), hashlib.sha256()
    want_size = 0
    first_diff = None
    with open(body_path, "rb") as body:
        for piece in expected_chunks(files):
            want_sha.update(piece)
            got = body.read(len(piece))
            got_sha.update(got)
            if first_diff is None and got != piece:
                at = next((k for k, (a, b) in enumerate(zip(got, piece)) if a != b),
                          min(len(got), len(piece)))
                first_diff = want_size + at
            want_size += len(piece)
        while rest := body.read(READ):
            got_sha.update(rest)
            if first_diff is None:
                first_diff = want_size
    return want_size, want_sha.hexdigest(), os.path.getsize(body_path), got_sha.hexdigest(), \
        first_diff


# --- the runs ---------------------------------------------------------------

def upload(binary, report, env, limit, err_path):
    """Runs the upload; returns (exit code, wall s, CPU s, peak RSS bytes) of the
    tool itself (prlimit execs it in its own process)."""
    cmd = [binary, "upload", "-no-ci", "-quiet", "-run", "limit", str(report)]
    if limit:
        cmd = ["prlimit", f"--as={limit}", "--"] + cmd
    with open(err_path, "wb") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=err)
        stop = threading.Timer(DEADLINE, proc.kill)
        stop.start()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        stop.cancel()
    if wall >= DEADLINE:
        err_path.write_text(f"killed after {DEADLINE} s\n")
    return (os.waitstatus_to_exitcode(status), wall, usage.ru_utime + usage.ru_stime,
            usage.ru_maxrss * 1024)


def run_one(name, binary, report, files, small, work, limit):
    body = work / "body"
    sink = subprocess.Popen([sys.executable, str(HERE / "sink.py"), "--store", str(body)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        url = sink.stdout.readline().strip()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "VALMOR_TOKEN": TOKEN,
               "VALMOR_URL": url, "no_proxy": "127.0.0.1"}
        code, wall, cpu, rss = upload(binary, report, env, limit, work / "stderr")
    finally:
        sink.stdin.close()
        requests = [json.loads(line) for line in sink.stdout]
        sink.wait(timeout=30)
    budget = small + SLACK
    under = f"prlimit --as={limit}" if limit else "no address-space limit"
    print(f"[{name}] {binary} under {under}")
    print(f"  exit {code}, wall {wall:.2f} s, cpu {cpu:.2f} s, "
          f"peak RSS {rss / 2**20:.1f} MiB, budget {budget / 2**20:.1f} MiB "
          f"(small files {small / 2**20:.2f} MiB + 96 MiB)")
    failures = []
    if code != 0:
        err = (work / "stderr").read_bytes().decode("utf-8", "replace").strip()
        failures.append(f"valmor-cli exited {code}: " + (err[-2000:] or "(nothing on stderr)"))
    if rss > budget:
        failures.append(f"peak RSS {rss / 2**20:.1f} MiB is over the budget {budget / 2**20:.1f} MiB")
    print(f"  requests at the sink: {len(requests)}"
          + "".join(f"\n    POST {r['path']} ({r['content_type']}): {r['bytes']} bytes"
                    for r in requests))
    if code == 0:
        if len(requests) != 1:
            failures.append(f"the sink got {len(requests)} requests, not 1")
        if body.exists():
            want_size, want_sha, got_size, got_sha, diff = compare(files, body)
            print(f"  expected {want_size} bytes sha256 {want_sha}")
            print(f"  received {got_size} bytes sha256 {got_sha}")
            if diff is not None:
                failures.append(f"the body differs from the merged report from byte {diff}")
        else:
            failures.append("the sink stored no body")
    if body.exists():
        body.unlink()
    print("  " + ("PASS" if not failures else "FAIL: " + "\n  FAIL: ".join(failures)))
    return not failures


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--cli", action="append", required=True, help="[NAME=]BINARY")
    ap.add_argument("--work", required=True, help="an empty folder for the report and the body")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--limit", type=int, default=1 << 30, help="address space in bytes, 0: none")
    args = ap.parse_args()
    work = Path(args.work)
    need = 2 * 2 * BIG_BYTES * args.scale + 2**30  # the report, the body, a GiB to spare
    free = shutil.disk_usage(work).free
    if need > free:
        sys.exit(f"limit: {work} has {free / 2**30:.1f} GiB free, the run takes about "
                 f"{need / 2**30:.1f} GiB (BENCH_DIR= picks another place)")
    report = work / "report"
    start = time.perf_counter()
    big, small = write_report(report, args.scale)
    files = report_files(report)
    total = sum(os.path.getsize(f) for f in files)
    print(f"report: {len(files)} files, {total / 2**20:.1f} MiB; big: "
          + ", ".join(f"{os.path.getsize(b) / 2**20:.1f} MiB" for b in big)
          + f"; small: {len(files) - len(big)} files, {small / 2**20:.2f} MiB "
          f"(written in {time.perf_counter() - start:.1f} s)")
    ok = True
    for named in args.cli:
        name, _, path = named.rpartition("=")
        ok &= run_one(name or Path(path).parent.name, path, report, files, small, work,
                      args.limit)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
