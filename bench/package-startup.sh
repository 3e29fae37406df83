#!/usr/bin/env bash
# Start-up of `valmor-cli version` through the npm and Python packages of the
# release set beside the bare binary and Node's own start-up (`node -e ''`):
# the x86-64 packages laid out as npm installs them (node_modules/.bin link,
# the launcher, the one platform package), the wheel installed by pip into a
# venv; hyperfine (no shell in between), medians of RUNS (default 60) runs,
# pinned to CPUS (default 0,1: two cores). npx itself is timed too: that is
# npm's start-up, which every `npx` pays whatever the package.
#   [RUNS=60] [CPUS=0,1] bench/package-startup.sh DIST_DIR
set -euo pipefail
dist=$(realpath "${1:?usage: bench/package-startup.sh DIST_DIR}")
runs=${RUNS:-60}
cpus=${CPUS:-0,1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(find "$dist" -maxdepth 1 -name 'valmor-cli-*-linux-x86_64.tar.gz' -printf '%f\n' |
          sed 's/^valmor-cli-\(.*\)-linux-x86_64\.tar\.gz$/\1/')
[ -n "$version" ] || { echo "package-startup: no x86-64 archive in $dist" >&2; exit 1; }

modules=$work/project/node_modules
mkdir -p "$modules/valmor-cli" "$modules/@valmor-cli/linux-x64" "$modules/.bin"
tar -xzf "$dist/valmor-cli-$version.tgz" -C "$modules/valmor-cli" --strip-components=1
tar -xzf "$dist/valmor-cli-linux-x64-$version.tgz" -C "$modules/@valmor-cli/linux-x64" --strip-components=1
ln -s ../valmor-cli/bin/valmor-cli.js "$modules/.bin/valmor-cli"
echo '{"name": "bench", "private": true}' >"$work/project/package.json"
/usr/bin/python3 -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --disable-pip-version-check --no-index \
  --find-links "$dist" "valmor-cli==$version"

bare=$modules/@valmor-cli/linux-x64/bin/valmor-cli
names=("bare binary" "node -e ''" "npm launcher" "wheel's entry (venv/bin)" "npx --no-install")
cmds=("$bare version" "node -e ''" "$modules/.bin/valmor-cli version" "$work/venv/bin/valmor-cli version"
      "npx --no-install valmor-cli version")
cd "$work/project"
taskset -c "$cpus" hyperfine -N --style none --warmup 5 --runs "$runs" --export-json "$work/r.json" \
  "${cmds[@]}" >/dev/null 2>&1

python3 - "$work/r.json" "${names[@]}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
names = sys.argv[2:]
ms = {n: r["median"] * 1000 for n, r in zip(names, results)}
cpu = {n: (r["user"] + r["system"]) * 1000 for n, r in zip(names, results)}
print("| command (`version`) | wall median ms | σ ms | CPU ms (user+sys, mean) |")
print("|---|---|---|---|")
for n, r in zip(names, results):
    print(f"| {n} | {r['median'] * 1000:.1f} | {r['stddev'] * 1000:.1f} | {cpu[n]:.1f} |")
# On a loaded machine the wall figures spread; CPU time says the same more steadily.
extra = ms["npm launcher"] - ms["node -e ''"] - ms["bare binary"]
extra_cpu = cpu["npm launcher"] - cpu["node -e ''"] - cpu["bare binary"]
print(f"\nthe launcher beyond Node's start-up and the binary's own: {extra:+.1f} ms wall, {extra_cpu:+.1f} ms CPU")
PY
