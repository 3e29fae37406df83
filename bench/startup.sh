#!/usr/bin/env bash
# Start-up of `valmor-cli version` and `help`, static release build beside the
# dynamic developer build and /bin/true: hyperfine (no shell in between),
# ROUNDS rounds whose medians are reported with their median, then the page
# faults (minor + major) of one run of each (GNU time, from Debian's time).
#   bench/startup.sh STATIC_BINARY DYNAMIC_BINARY [ROUNDS]
set -euo pipefail
static=$(realpath "${1:?usage: bench/startup.sh STATIC DYNAMIC [ROUNDS]}")
dynamic=$(realpath "${2:?usage: bench/startup.sh STATIC DYNAMIC [ROUNDS]}")
rounds=${3:-5}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

names=("/bin/true" "static version" "static help" "dynamic version" "dynamic help")
cmds=("/bin/true" "$static version" "$static help" "$dynamic version" "$dynamic help")
for r in $(seq "$rounds"); do
  hyperfine -N --style none --warmup 20 --runs 200 --export-json "$work/$r.json" \
    "${cmds[@]}" >/dev/null 2>&1
done

python3 - "$work" "$rounds" "${names[@]}" <<'PY'
import json, statistics, sys
work, rounds, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
runs = [json.load(open(f"{work}/{r}.json"))["results"] for r in range(1, rounds + 1)]
med = lambda xs: statistics.median(xs)
print(f"| command | wall ms | vs /bin/true | CPU ms (user+sys) | rounds' wall medians |")
print("|---|---|---|---|---|")
for i, name in enumerate(names):
    wall = [r[i]["median"] * 1000 for r in runs]
    # The ratio within each round, where both ran at the same load.
    ratio = [r[i]["median"] / r[0]["median"] for r in runs]
    cpu = [(r[i]["user"] + r[i]["system"]) * 1000 for r in runs]
    print(f"| {name} | {med(wall):.2f} | {med(ratio):.2f}x | {med(cpu):.2f} | "
          f"{' '.join(f'{x:.2f}' for x in wall)} |")
print(f"(medians over {rounds} rounds of 200 runs each)")
PY

echo
echo "| command | page faults (minor + major) |"
echo "|---|---|"
for i in "${!cmds[@]}"; do
  # GNU time's own fork before the exec adds a few faults to every row alike.
  faults=$(/usr/bin/time -f '%R + %F' ${cmds[$i]} 2>&1 >/dev/null | tail -n 1)
  echo "| ${names[$i]} | $faults |"
done
