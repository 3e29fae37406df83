#!/usr/bin/env bash
# Times report collection against its floor, copying the same bytes:
#
#   bench/collect.sh BUILD_DIR [SCALE]
#
# Generates the corpora of bench/gen_corpus.py once into a temporary folder
# on disk (BENCH_DIR, default /var/tmp), warms the page cache, then for each
# corpus takes the best of three runs of
#   floor    cat of the corpus's report files, in path order, into one file on
#            tmpfs (/dev/shm)
#   collect  collect_bench on the corpus folder (format "auto": probe, search,
#            read, pack)
# and prints wall and CPU (user+sys) seconds, the ratio collect/floor, and the
# peak memory beside its budget (body + largest file + 32 MB). Last, the
# tokenizer's throughput on the text-heavy few-big XML, CPU time.
set -euo pipefail

build=${1:?usage: bench/collect.sh BUILD_DIR [SCALE]}
scale=${2:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
bench="$build/collect_bench"
[[ -x $bench ]] || { echo "no $bench: build the collect_bench target first" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/valmor-bench.XXXXXX")
floor=/dev/shm/valmor-floor.$$
trap 'rm -rf "$work" "$floor"' EXIT

echo "generating corpora (scale $scale) in $work ..."
python3 "$root/bench/gen_corpus.py" --out "$work" --scale "$scale"

# Runs a command three times; prints "wall cpu" of the fastest run by wall
# time. The command's standard output goes to $work/out of that run.
best_of_3() {
  local best_wall=999999 best_cpu=0 line wall user sys
  local TIMEFORMAT='%R %U %S'
  for _ in 1 2 3; do
    line=$( { time "$@" > "$work/out.try"; } 2>&1 )
    read -r wall user sys <<< "$line"
    if awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
      best_cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.3f", u + s }')
      mv "$work/out.try" "$work/out"
    fi
    rm -f "$floor"
  done
  echo "$best_wall $best_cpu"
}

cat_floor() { xargs -0 cat < "$1" > "$floor"; }

printf '\n%-10s %6s %8s | %8s %8s | %8s %8s | %6s %6s | %7s %7s\n' corpus files MB \
  floor_s floor_cpu collect_s coll_cpu ratio r_cpu peak_MB budget
corpora=()
for c in many-small few-big allure; do [[ -d $work/$c ]] && corpora+=("$c"); done
for d in "$work"/*/; do
  c=$(basename "$d")
  [[ " ${corpora[*]} " == *" $c "* ]] || corpora+=("$c")
done
for corpus in "${corpora[@]}"; do
  dir="$work/$corpus"
  pattern='*.xml'
  [[ $corpus == allure ]] && pattern='*-result.json'
  find "$dir" -type f -name "$pattern" -print0 | LC_ALL=C sort -z > "$work/$corpus.list"
  find "$dir" -type f -print0 | xargs -0 cat > /dev/null  # warm the page cache

  read -r floor_wall floor_cpu <<< "$(best_of_3 cat_floor "$work/$corpus.list")"
  read -r coll_wall coll_cpu <<< "$(best_of_3 "$bench" "$dir")"
  stats=$(cat "$work/out")
  field() { sed -n "s/.*\b$1=\([^ ]*\).*/\1/p" <<< "$stats"; }
  awk -v c="$corpus" -v files="$(field files)" -v mb="$(field mb)" \
    -v fw="$floor_wall" -v fc="$floor_cpu" -v cw="$coll_wall" -v cc="$coll_cpu" \
    -v peak="$(field peak_rss_mb)" -v budget="$(field budget_mb)" 'BEGIN {
      printf "%-10s %6d %8.1f | %8.3f %8.3f | %8.3f %8.3f | %6.2f %6.2f | %7.1f %7.1f\n",
        c, files, mb, fw, fc, cw, cc, cw / fw, (fc > 0 ? cc / fc : 0), peak, budget }'
done

echo
"$build/xml_bench" "$work/few-big/TEST-big-0.xml"
