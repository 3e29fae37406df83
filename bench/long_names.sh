#!/usr/bin/env bash
# Peak memory of collecting one big JUnit file whose elements have long
# names (900 KiB each) inside one root: what the scan keeps of names must
# follow what is open, not what was read.
#
#   bench/long_names.sh BUILD_DIR [MB]
#
# Generates the file (MB megabytes, default 200) in a temporary folder
# (BENCH_DIR, default /var/tmp), then prints collect_bench's line, whose
# peak_rss_mb is the figure.
set -euo pipefail

build=${1:?usage: bench/long_names.sh BUILD_DIR [MB]}
mb=${2:-200}
bench="$build/collect_bench"
[[ -x $bench ]] || { echo "no $bench: build the collect_bench target first" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/valmor-long-names.XXXXXX")
trap 'rm -rf "$work"' EXIT

python3 - "$work/long-names.xml" "$mb" <<'PY'
import sys
path, mb = sys.argv[1], int(sys.argv[2])
name = "n" * (900 << 10)
with open(path, "w") as f:
    f.write('<?xml version="1.0"?>\n<testsuite name="long">\n')
    size, i = 0, 0
    while size < mb * 10**6:
        element = name + str(i)
        part = '<testcase name="t%d"><%s>x</%s></testcase>\n' % (i, element, element)
        f.write(part)
        size += len(part)
        i += 1
    f.write("</testsuite>\n")
PY
"$bench" --format junit "$work/long-names.xml"
