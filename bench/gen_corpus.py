#!/usr/bin/env python3
"""Writes the report corpora that bench/collect.sh times, deterministically.

  many-small  20,000 JUnit files of about 5 KB in nested folders
  few-big     4 JUnit files of about 250 MB, 200,000 test cases each, long system-out text
  allure      50,000 pretty-printed Allure results of about 2 KB, among container and
              attachment files

Made only when named (they are big):
  markup-dense         one GoogleTest-style report of 200,000 short test cases with
                       attributes, a few with a failure
  single-100mb-text    one JUnit file of 100 MB, long system-out text (like few-big)
  single-100mb-markup  one file of 100 MB, markup-dense
  single-1gb-text      one file of 1 GB, text-heavy
  single-1gb-markup    one file of 1 GB, markup-dense
  few-huge             4 JUnit files of about 1 GB, 800,000 test cases each, long system-out
                       text (few-big four times over)
  four-50mb            4 JUnit files of 50 MB: flat (a <testsuite> root), wrapped in
                       <testsuites> with logs in CDATA (lines such as "Comparing expected
                       <invoice id=95518> with ..."; the middle falls inside one), text
                       escaped with references only, and CRLF line ends
  single-1gb-cases     one file of 1 GB: about 7 million small test cases under one
                       <testsuite>, some with properties, skipped or failure children; no
                       CDATA, no comments

--scale shrinks (or grows) the counts and sizes, for quick runs while developing.
"""

import argparse
import json
import os
import random
import shutil

CORPORA = ("many-small", "few-big", "allure")
# Disk taken at scale 1, in MB, rounded up (small files take whole blocks).
DISK_MB = {"many-small": 250, "few-big": 1000, "allure": 300, "markup-dense": 50,
           "single-100mb-text": 100, "single-100mb-markup": 100, "single-1gb-text": 1000,
           "single-1gb-markup": 1000, "few-huge": 4000, "four-50mb": 200, "single-1gb-cases": 1000}
NAMED_ONLY = ("markup-dense", "single-100mb-text", "single-100mb-markup", "single-1gb-text",
              "single-1gb-markup", "few-huge", "four-50mb", "single-1gb-cases")

WORDS = ("request", "response", "connection", "timeout", "retry", "user", "order", "payment",
         "cache", "session", "token", "queue", "worker", "handler", "started", "finished",
         "id=42", "status=200", "latency=13ms", "x<y", "a&b", "path=/api/v1/items")
CYRILLIC = ("запрос", "ответ", "соединение", "заказ", "пользователь", "платёж", "очередь",
            "обработчик", "завершено", "ошибка")


def escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def log_lines(rng, count):
    """A pool of escaped log lines of 60 to 140 bytes, one in ten partly Cyrillic."""
    pool = []
    for i in range(count):
        words = CYRILLIC if i % 10 == 0 else WORDS
        parts = [f"2024-05-01 12:{i % 60:02d}:{rng.randrange(60):02d}.{rng.randrange(1000):03d}",
                 rng.choice(("INFO", "DEBUG", "WARN")), f"[worker-{rng.randrange(16)}]"]
        while sum(len(p) + 1 for p in parts) < rng.randrange(60, 140):
            parts.append(rng.choice(words))
        pool.append(escape(" ".join(parts)))
    return pool


def small_suite(rng, pool, module, index, target):
    cls = f"com.example.module{module}.Service{index}Test"
    cases = []
    size = 0
    n = 0
    while size < target:
        name = f"test{rng.choice(('Create', 'Update', 'Delete', 'Find', 'List'))}_{n}"
        head = f'  <testcase name="{name}" classname="{cls}" time="0.{rng.randrange(1000):03d}"'
        roll = rng.random()
        if roll < 0.1:
            body = (f'>\n    <failure message="expected: &lt;{n}&gt; but was: &lt;{n + 1}&gt;" '
                    f'type="org.opentest4j.AssertionFailedError">'
                    + "\n".join(rng.choice(pool) for _ in range(6)) + "</failure>\n  </testcase>\n")
        elif roll < 0.15:
            body = ">\n    <skipped/>\n  </testcase>\n"
        else:
            body = "/>\n"
        cases.append(head + body)
        size += len(head) + len(body)
        n += 1
    out = "\n".join(rng.choice(pool) for _ in range(4))
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<testsuite name="{cls}" tests="{n}" failures="0" errors="0" skipped="0" '
            f'time="1.{rng.randrange(1000):03d}" timestamp="2024-05-01T12:00:00" hostname="ci">\n'
            '  <properties>\n    <property name="java.version" value="17.0.9"/>\n  </properties>\n'
            + "".join(cases)
            + f"  <system-out><![CDATA[{out}]]></system-out>\n  <system-err><![CDATA[]]></system-err>\n"
            "</testsuite>\n")


def many_small(root, rng, scale):
    pool = log_lines(rng, 2000)
    count = max(1, round(20000 * scale))
    for i in range(count):
        folder = os.path.join(root, f"module{i % 20:02d}", "build", "test-results",
                              f"pkg{(i // 20) % 10}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"TEST-com.example.Service{i}Test.xml"), "w",
                  encoding="utf-8") as f:
            f.write(small_suite(rng, pool, i % 20, i, rng.randrange(3500, 6000)))


def few_big(root, rng, scale, cases_per_file=200000):
    """4 files of cases_per_file text-heavy test cases (about 1.25 KB each) under a
    <testsuites> root."""
    os.makedirs(root, exist_ok=True)
    pool = log_lines(rng, 5000)
    cases = max(1, round(cases_per_file * scale))
    for file_index in range(4):
        path = os.path.join(root, f"TEST-big-{file_index}.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                    f'<testsuites name="big{file_index}">\n<testsuite name="Big{file_index}">\n')
            chunk = []
            for n in range(cases):
                lines = "\n".join(rng.choice(pool) for _ in range(12))
                chunk.append(f'  <testcase name="case_{n}" classname="com.example.Big{file_index}" '
                             f'time="0.{n % 1000:03d}">\n    <system-out>{lines}</system-out>\n'
                             "  </testcase>\n")
                if len(chunk) == 2000:
                    f.write("".join(chunk))
                    chunk = []
            f.write("".join(chunk) + "</testsuite>\n</testsuites>\n")


def few_huge(root, rng, scale):
    few_big(root, rng, scale, cases_per_file=800000)


def allure(root, rng, scale):
    os.makedirs(root, exist_ok=True)
    count = max(1, round(50000 * scale))
    for i in range(count):
        uid = f"{rng.getrandbits(128):032x}"
        name = f"test{'Оплата' if i % 7 == 0 else 'Payment'}_{i}"
        status = rng.choice(("passed", "passed", "passed", "failed", "skipped", "broken"))
        steps = [{"name": f"step {s}: {rng.choice(WORDS)} {rng.choice(WORDS)}", "status": "passed",
                  "stage": "finished", "steps": [], "attachments": [], "parameters": [],
                  "start": 1714564800000 + s, "stop": 1714564800010 + s} for s in range(5)]
        result = {
            "uuid": uid, "historyId": f"{rng.getrandbits(64):016x}", "testCaseId": f"{i:08x}",
            "fullName": f"com.example.PaymentTest.{name}", "name": name, "status": status,
            "statusDetails": {"known": False, "muted": False, "flaky": False,
                              "message": "expected <1> but was <2>\n" if status == "failed" else "",
                              "trace": "at com.example.PaymentTest\n\tat java.base/Thread.run"},
            "stage": "finished", "description": "Проверка \"оплаты\" — сценарий " + str(i),
            "steps": steps,
            "attachments": [{"name": "log", "source": f"{uid}-attachment.txt", "type": "text/plain"}],
            "parameters": [{"name": "amount", "value": str(i % 1000)}],
            "labels": [{"name": "suite", "value": "Payments"}, {"name": "host", "value": "ci"},
                       {"name": "thread", "value": f"worker-{i % 16}"},
                       {"name": "framework", "value": "junit5"}],
            "links": [], "start": 1714564800000 + i, "stop": 1714564800123 + i,
        }
        with open(os.path.join(root, f"{uid}-result.json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(result, indent=2, ensure_ascii=False) + "\n")
        if i % 5 == 0:
            with open(os.path.join(root, f"{uid}-attachment.txt"), "w", encoding="utf-8") as f:
                f.write("log line\n" * 100)
            container = {"uuid": f"{rng.getrandbits(128):032x}", "children": [uid],
                         "befores": [], "afters": [], "start": 1714564800000, "stop": 1714564900000}
            with open(os.path.join(root, f"{container['uuid']}-container.json"), "w") as f:
                f.write(json.dumps(container, indent=2) + "\n")


def text_cases(rng, pool, tag, limit):
    """Test cases of few-big's shape, in chunks of about 1 MB, until limit bytes."""
    size = n = 0
    chunk = []
    while size < limit:
        lines = "\n".join(rng.choice(pool) for _ in range(12))
        case = (f'  <testcase name="case_{n}" classname="com.example.{tag}" '
                f'time="0.{n % 1000:03d}">\n    <system-out>{lines}</system-out>\n  </testcase>\n')
        chunk.append(case)
        size += len(case.encode())
        n += 1
        if len(chunk) == 2000:
            yield "".join(chunk)
            chunk = []
    yield "".join(chunk)


def dense_cases(rng, pool, case_limit, byte_limit):
    """GoogleTest's XML: suites of short self-closed test cases with attributes, one in a
    hundred with a failure, until case_limit cases or byte_limit bytes."""
    size = n = 0
    suite = 0
    chunk = []
    while n < case_limit and size < byte_limit:
        name = f"Suite{suite}/ParamTest"
        cases = []
        for i in range(50):
            stamp = f"2024-05-01T12:{n // 60000 % 60:02d}:{n // 1000 % 60:02d}.{n % 1000:03d}"
            head = (f'    <testcase name="Case{i}/{n % 7}" file="src/module{suite % 40}/suite_test.cc" '
                    f'line="{20 + 7 * i}" status="run" result="completed" '
                    f'time="0.{rng.randrange(1000):03d}" timestamp="{stamp}" classname="{name}"')
            if n % 100 == 37:
                text = "\n".join(rng.choice(pool) for _ in range(3))
                msg = f"src/module{suite % 40}/suite_test.cc:{20 + 7 * i}&#x0A;Expected equality of these values:&#x0A;  a&#x0A;    Which is: {n}&#x0A;  b&#x0A;    Which is: {n + 1}"
                cases.append(f'{head}>\n      <failure message="{msg}" type=""><![CDATA[{text}]]>'
                             "</failure>\n    </testcase>\n")
            else:
                cases.append(head + " />\n")
            n += 1
            if n == case_limit:
                break
        failures = sum(1 for c in cases if "<failure" in c)
        block = (f'  <testsuite name="{name}" tests="{len(cases)}" failures="{failures}" disabled="0" '
                 f'skipped="0" errors="0" time="0.{suite % 1000:03d}" '
                 f'timestamp="2024-05-01T12:00:00.000">\n' + "".join(cases) + "  </testsuite>\n")
        chunk.append(block)
        size += len(block.encode())
        suite += 1
        if len(chunk) == 200:
            yield "".join(chunk)
            chunk = []
    yield "".join(chunk)


def write_dense(path, rng, case_limit, byte_limit):
    pool = log_lines(rng, 2000)
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<testsuites tests="0" failures="0" disabled="0" errors="0" '
                'timestamp="2024-05-01T12:00:00" time="1.0" name="AllTests">\n')
        for chunk in dense_cases(rng, pool, case_limit, byte_limit):
            f.write(chunk)
        f.write("</testsuites>\n")


def markup_dense(root, rng, scale):
    os.makedirs(root, exist_ok=True)
    write_dense(os.path.join(root, "TEST-gtest.xml"), rng, max(1, round(200000 * scale)), float("inf"))


def single(megabytes, kind):
    def make(root, rng, scale):
        os.makedirs(root, exist_ok=True)
        limit = max(1, round(megabytes * 1e6 * scale))
        path = os.path.join(root, f"TEST-single-{kind}.xml")
        if kind == "markup":
            write_dense(path, rng, float("inf"), limit)
            return
        pool = log_lines(rng, 5000)
        with open(path, "w", encoding="utf-8") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuites name="single">\n'
                    '<testsuite name="Single">\n')
            for chunk in text_cases(rng, pool, "Single", limit):
                f.write(chunk)
            f.write("</testsuite>\n</testsuites>\n")
    return make


def cdata_cases(rng, tag, limit, eol="\n"):
    """Test cases whose output is captured in CDATA, log lines with "<" and "&" as they are,
    about 2 KB each, until limit bytes."""
    size = n = 0
    chunk = []
    while size < limit:
        lines = eol.join(
            f"2024-05-01 12:00:{n % 60:02d} INFO Comparing expected <invoice id={rng.randrange(99999)}> "
            f"with actual <invoice id={rng.randrange(99999)} total=\"{rng.randrange(1000)}.00\"/> & "
            f"<line no={i}>" for i in range(12))
        case = (f'  <testcase name="case_{n}" classname="com.example.{tag}" time="0.{n % 1000:03d}">{eol}'
                f"    <system-out><![CDATA[{lines}]]></system-out>{eol}  </testcase>{eol}")
        chunk.append(case)
        size += len(case.encode())
        n += 1
        if len(chunk) == 500:
            yield "".join(chunk)
            chunk = []
    yield "".join(chunk)


def four_50mb(root, rng, scale):
    """The shapes a big JUnit file comes in, each about 50 MB."""
    os.makedirs(root, exist_ok=True)
    limit = max(1, round(50e6 * scale))
    pool = log_lines(rng, 5000)
    head = '<?xml version="1.0" encoding="UTF-8"?>\n'
    # Flat: a <testsuite> root.
    with open(os.path.join(root, "TEST-flat.xml"), "w", encoding="utf-8") as f:
        f.write(head + '<testsuite name="Flat">\n')
        for chunk in text_cases(rng, pool, "Flat", limit):
            f.write(chunk)
        f.write("</testsuite>\n")
    # Wrapped in <testsuites>, logs in CDATA: the middle lands inside a CDATA section,
    # whose "<" are text.
    with open(os.path.join(root, "TEST-wrapped-cdata.xml"), "w", encoding="utf-8") as f:
        f.write(head + '<testsuites name="wrapped">\n<testsuite name="Wrapped">\n')
        for chunk in cdata_cases(rng, "Wrapped", limit):
            f.write(chunk)
        f.write("</testsuite>\n</testsuites>\n")
    # Escaped: every "<", ">", "&", quote of the output written as a reference.
    with open(os.path.join(root, "TEST-escaped.xml"), "w", encoding="utf-8") as f:
        f.write(head + '<testsuite name="Escaped">\n')
        size = n = 0
        while size < limit:
            lines = "\n".join(rng.choice(pool).replace('"', "&quot;") + " &lt;tag attr=&quot;v&quot;&gt;"
                              for _ in range(12))
            case = (f'  <testcase name="case_{n}" classname="com.example.Escaped" time="0.001">\n'
                    f"    <system-out>{lines}</system-out>\n  </testcase>\n")
            f.write(case)
            size += len(case.encode())
            n += 1
        f.write("</testsuite>\n")
    # CRLF line ends, as a Windows runner writes them.
    with open(os.path.join(root, "TEST-crlf.xml"), "w", encoding="utf-8", newline="") as f:
        f.write(head.replace("\n", "\r\n") + '<testsuites name="crlf">\r\n<testsuite name="Crlf">\r\n')
        for chunk in cdata_cases(rng, "Crlf", limit, eol="\r\n"):
            f.write(chunk)
        f.write("</testsuite>\r\n</testsuites>\r\n")


def single_1gb_cases(root, rng, scale):
    """Millions of small test cases under one <testsuite>, one a line, children inline (as
    pytest and others write them); a few with properties, skipped or a failure."""
    os.makedirs(root, exist_ok=True)
    limit = max(1, round(1000e6 * scale))
    with open(os.path.join(root, "TEST-single-cases.xml"), "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n'
                '<testsuite name="All" tests="0" failures="0" errors="0" skipped="0" time="1.0">\n')
        size = n = 0
        while size < limit:
            chunk = []
            for _ in range(5000):
                head = (f'<testcase name="test_{n}" classname="com.example.pkg{n % 97}.Case{n % 13}Test" '
                        f'time="0.{n % 1000:03d}"')
                roll = n % 20
                if roll == 7:
                    case = f'{head}><properties><property name="seed" value="{n}"/></properties></testcase>\n'
                elif roll == 11:
                    case = f'{head}><skipped message="disabled"/></testcase>\n'
                elif roll == 13:
                    case = (f'{head}><failure message="expected: &lt;{n}&gt; but was: &lt;{n + 1}&gt;" '
                            f'type="AssertionError">at com.example.Case.test({n % 300})</failure></testcase>\n')
                else:
                    case = head + "/>\n"
                chunk.append(case)
                n += 1
            block = "".join(chunk)
            f.write(block)
            size += len(block)
        f.write("</testsuite>\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, help="folder to write the corpora into")
    parser.add_argument("--scale", type=float, default=1.0, help="factor on the counts (default 1)")
    parser.add_argument("corpora", nargs="*", help="which of " + ", ".join(CORPORA + NAMED_ONLY) +
                        " (default: " + ", ".join(CORPORA) + ")")
    args = parser.parse_args()
    makers = {"many-small": many_small, "few-big": few_big, "allure": allure,
              "markup-dense": markup_dense,
              "single-100mb-text": single(100, "text"), "single-100mb-markup": single(100, "markup"),
              "single-1gb-text": single(1000, "text"), "single-1gb-markup": single(1000, "markup"),
              "few-huge": few_huge, "four-50mb": four_50mb, "single-1gb-cases": single_1gb_cases}
    for name in args.corpora:
        if name not in makers:
            parser.error(f"unknown corpus {name!r}")
    names = args.corpora or CORPORA
    os.makedirs(args.out, exist_ok=True)
    need = sum(DISK_MB[n] for n in names) * args.scale * 2**20
    free = shutil.disk_usage(args.out).free
    if need + 2**30 > free:  # a GiB to spare for everyone else on the disk
        parser.exit(1, f"gen_corpus: {', '.join(names)} at scale {args.scale} take about "
                       f"{need / 2**30:.1f} GiB, {args.out} has {free / 2**30:.1f} GiB free "
                       "(BENCH_DIR= picks another place)\n")
    for name in names:
        makers[name](os.path.join(args.out, name), random.Random(f"valmor-{name}"), args.scale)


if __name__ == "__main__":
    main()
