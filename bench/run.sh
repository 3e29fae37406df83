#!/usr/bin/env bash
# make bench: generates the corpora (bench/gen_corpus.py; SCALE shrinks them),
# then runs the end-to-end upload benchmark against a local sink beside its
# floor (cat + curl of the same bytes), and the collection benchmark.
#   bench/run.sh BUILD_DIR [SCALE]
set -euo pipefail
build=${1:-build}
scale=${2:-${SCALE:-1}}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/valmor-e2e-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "generating corpora (scale $scale) in $work ..."
python3 "$root/bench/gen_corpus.py" --out "$work" --scale "$scale"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
python3 "$root/bench/e2e.py" --cli "$build/valmor-cli" --corpus "$work"
