#!/usr/bin/env bash
# make bench-limit: the upload of 2 GB of big report files (SCALE shrinks them)
# and a few hundred small ones in 1 GiB of address space, checked byte for byte
# at a local sink, peak memory against its budget (bench/limit.py), for the
# build's binary and the static release binary when given.
#   [LIMIT=0] bench/limit.sh BUILD_DIR [SCALE] [STATIC_BINARY]
# LIMIT=0 runs without the address-space limit (the body check alone);
# LIMIT=<bytes> sets another one. The report lives in BENCH_DIR (/var/tmp).
set -euo pipefail
build=${1:-build}
scale=${2:-${SCALE:-1}}
static=${3:-}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/valmor-limit-bench.XXXXXX")
# The report and the stored body take 4 GB at scale 1: gone however we end.
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

clis=(--cli "dynamic=$build/valmor-cli")
[[ -n $static ]] && clis+=(--cli "static=$static")
python3 "$root/bench/limit.py" "${clis[@]}" --work "$work" --scale "$scale" \
  --limit "${LIMIT:-$((1 << 30))}"
