#!/usr/bin/env bash
# make bench: generates the corpora (bench/gen_corpus.py; SCALE shrinks them),
# then runs the end-to-end upload benchmark (bench/e2e.py) of the build's
# binary, and of the static release binary when given, against a local sink
# beside the floor (cat + curl of the same bytes) and the tight floor (one
# reused buffer + curl): medians of RUNS (default 5) paired runs. Every run
# is pinned to CPUS (default 0,1: two cores, the size of a small CI runner).
# Last, the split scan of each big JUnit file (bench/split_bench): whether
# its halves joined, the bytes read against the file's size, and the scan on
# two threads against one.
#   [CORPORA="many-small ..."] [RUNS=5] [CPUS=0,1] bench/run.sh BUILD_DIR [SCALE] [STATIC_BINARY]
set -euo pipefail
build=${1:-build}
scale=${2:-${SCALE:-1}}
static=${3:-}
runs=${RUNS:-5}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/valmor-e2e-bench.XXXXXX")
# The corpora take gigabytes (few-huge alone 4 GB at scale 1): gone however we end.
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "generating corpora (scale $scale) in $work ..."
# Every corpus, the big single files included; CORPORA picks some.
read -r -a corpora <<< "${CORPORA:-many-small few-big allure markup-dense four-50mb single-100mb-text single-100mb-markup single-1gb-text single-1gb-markup single-1gb-cases few-huge}"
python3 "$root/bench/gen_corpus.py" --out "$work" --scale "$scale" "${corpora[@]}"
echo "machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo
clis=(--cli "dynamic=$build/valmor-cli")
[[ -n $static ]] && clis+=(--cli "static=$static")
cpus=${CPUS:-0,1}
python3 "$root/bench/e2e.py" "${clis[@]}" --tight-floor "$build/tight_floor_bench" \
  --corpus "$work" --runs "$runs" --cpus "$cpus"
echo
echo "the split scan of each big JUnit file (from 8 MiB), pinned to $cpus; joined: the halves met"
mapfile -d '' big < <(find "$work" -name '*.xml' -size +8M -print0 | sort -z)
if (( ${#big[@]} > 0 )); then
  taskset -c "$cpus" "$build/split_bench" --runs "$runs" "${big[@]}" | sed "s|$work/||"
fi
