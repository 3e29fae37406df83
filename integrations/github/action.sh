#!/usr/bin/env bash
# The two steps of the valmor-cli GitHub Action (action.yml at the repository
# root), one bash script for every runner (Git Bash on Windows):
#   action.sh install   valmor-cli from the runner's tool cache, or installed
#                       there from the release set, checked, for this runner
#   action.sh upload    sends the report; the step ends with the tool's exit code
# Every value comes from the environment (VALMOR_IN_* set by action.yml from
# the inputs), never from the text of the workflow, so no input is ever run
# as code. The token is the caller's VALMOR_TOKEN, read by the tool itself.
set -euo pipefail

me=valmor-cli-action
say() { printf '%s: %s\n' "$me" "$*" >&2; }
die() { say "$*"; exit 1; }
# One line per output: a value never spans lines, so it cannot forge another.
output() { printf '%s=%s\n' "$1" "${2//[$'\r\n']/ }" >>"${GITHUB_OUTPUT:?GITHUB_OUTPUT is not set}"; }
# A runner's Windows path (C:\hostedtoolcache) as Git Bash names it.
unix_path() {
  if command -v cygpath >/dev/null 2>&1; then cygpath -u "$1"; else printf '%s\n' "$1"; fi
}

# The Action's own files: install.sh is at its root.
action_root=$(dirname "${BASH_SOURCE[0]}")/../..

fetch() {
  if command -v curl >/dev/null 2>&1; then
    curl -fsSL --retry 3 -o "$2" "$1"
  else
    wget -q -O "$2" "$1"
  fi
}

sha256() {
  if command -v sha256sum >/dev/null 2>&1; then
    sha256sum "$1" | cut -d' ' -f1
  else
    shasum -a 256 "$1" | cut -d' ' -f1
  fi
}

truthy() {  # the value of a boolean input, or an error naming it
  case ${1,,} in
    true|yes|1) return 0 ;;
    false|no|0|"") return 1 ;;
    *) die "input $2: expected true or false, got \"$1\"" ;;
  esac
}

# The release's SHA256SUMS checked against its minisign signature whenever this
# runner can (a public key given and minisign installed), or refused when the
# signature is required and cannot be checked. The same rule as install.sh.
check_signature() {
  local url=$1 sums=$2
  local pubkey=${VALMOR_IN_PUBLIC_KEY:-}
  if [ -n "$pubkey" ] && command -v minisign >/dev/null 2>&1; then
    fetch "$url/SHA256SUMS.minisig" "$sums.minisig" ||
      die "cannot download $url/SHA256SUMS.minisig: the release is signed, and its signature is missing"
    minisign -V -q -P "$pubkey" -m "$sums" -x "$sums.minisig" ||
      die "SHA256SUMS does not match its signature: nothing installed"
    say "signature of SHA256SUMS checked (minisign)"
  elif [ "$require_signature" = 1 ]; then
    [ -n "$pubkey" ] || die "require-signature: no public-key given"
    die "require-signature: minisign is not installed on this runner"
  elif [ -z "$pubkey" ]; then
    say "signature not checked: no public-key given"
  else
    say "signature not checked: minisign is not installed on this runner (require-signature to insist)"
  fi
}

# The Windows archive: install.sh is for Linux, so the zip is checked and
# unpacked here, by the same rules.
install_windows() {
  local version=$1 dest=$2 tmp=$3
  local url=$base/$version zip want got
  fetch "$url/SHA256SUMS" "$tmp/SHA256SUMS" || die "cannot download $url/SHA256SUMS (is $version a release?)"
  check_signature "$url" "$tmp/SHA256SUMS"
  zip=$(sed -n 's/^[0-9a-f]\{64\}  \(valmor-cli-[^ /]*-windows-x86_64\.zip\)$/\1/p' "$tmp/SHA256SUMS" | head -n 1)
  [ -n "$zip" ] || die "release $version has no build for windows-x86_64"
  want=$(awk -v f="$zip" '$2 == f { print $1; exit }' "$tmp/SHA256SUMS")
  fetch "$url/$zip" "$tmp/$zip" || die "cannot download $url/$zip"
  got=$(sha256 "$tmp/$zip")
  [ "$got" = "$want" ] || die "$zip does not match SHA256SUMS (got $got): nothing installed"
  if command -v unzip >/dev/null 2>&1; then
    unzip -q "$tmp/$zip" -d "$tmp/unpacked" || die "cannot unpack $zip"
  else
    # PowerShell reads the paths from its environment, not from its code.
    # shellcheck disable=SC2016
    VALMOR_ZIP=$(cygpath -w "$tmp/$zip") VALMOR_UNPACK=$(cygpath -w "$tmp/unpacked") \
      powershell.exe -NoProfile -NonInteractive -Command \
      'Expand-Archive -LiteralPath $env:VALMOR_ZIP -DestinationPath $env:VALMOR_UNPACK' ||
      die "cannot unpack $zip"
  fi
  local exe=$tmp/unpacked/${zip%.zip}/valmor-cli.exe
  [ -f "$exe" ] || die "$zip holds no ${zip%.zip}/valmor-cli.exe"
  { cp "$exe" "$dest/valmor-cli.exe.part" && mv -f "$dest/valmor-cli.exe.part" "$dest/valmor-cli.exe"; } ||
    die "cannot write $dest"
  say "installed $dest/valmor-cli.exe ($version, checked against SHA256SUMS)"
}

cmd_install() {
  base=${VALMOR_IN_DOWNLOAD_URL:-https://downloads.valmor.example/valmor-cli}
  base=${base%/}
  local version=${VALMOR_IN_VERSION:-latest} platform arch exe=valmor-cli
  case ${RUNNER_OS:-}/${RUNNER_ARCH:-} in
    Linux/X64) platform=linux-x86_64 arch=x64 ;;
    Linux/ARM64) platform=linux-arm64 arch=arm64 ;;
    Windows/X64) platform=windows-x86_64 arch=x64 exe=valmor-cli.exe ;;
    *) die "there is no valmor-cli build for a ${RUNNER_OS:-?} ${RUNNER_ARCH:-?} runner; there are builds for Linux X64, Linux ARM64 and Windows X64" ;;
  esac
  require_signature=0
  if truthy "${VALMOR_IN_REQUIRE_SIGNATURE:-false}" require-signature; then require_signature=1; fi
  version=${version#v}

  local tmp
  tmp=$(mktemp -d "$(unix_path "${RUNNER_TEMP:-${TMPDIR:-/tmp}}")/valmor-cli.XXXXXX")
  # shellcheck disable=SC2064 # the folder is known now
  trap "rm -rf '$tmp'" EXIT

  # "latest" is a name for a version: the cache holds versions.
  if [ "$version" = latest ]; then
    fetch "$base/latest/SHA256SUMS" "$tmp/latest" || die "cannot download $base/latest/SHA256SUMS"
    version=$(sed -n "s/^[0-9a-f]\{64\}  valmor-cli-\(.*\)-$platform\.\(tar\.gz\|zip\)\$/\1/p" "$tmp/latest" | head -n 1)
    [ -n "$version" ] || die "the latest release has no build for $platform"
    say "latest is $version"
  fi
  [[ $version =~ ^[0-9A-Za-z][0-9A-Za-z.+_-]*$ ]] || die "input version: not a release name: \"$version\""

  local cache
  cache=$(unix_path "${RUNNER_TOOL_CACHE:?RUNNER_TOOL_CACHE is not set}")/valmor-cli/$version/$arch
  # The marker is written last: a cache without it is a half-done install.
  local marker=$cache.complete hit=false
  if [ -f "$marker" ] && [ -f "$cache/$exe" ]; then
    hit=true
    say "valmor-cli $version from the tool cache ($cache)"
  else
    rm -rf "$cache" "$marker"
    mkdir -p "$cache"
    if [ "$platform" = windows-x86_64 ]; then
      install_windows "$version" "$cache" "$tmp"
    else
      VALMOR_DOWNLOAD_URL=$base VALMOR_CLI_PUBKEY=${VALMOR_IN_PUBLIC_KEY:-} \
        VALMOR_CLI_REQUIRE_SIGNATURE=$require_signature PATH="$cache:$PATH" \
        sh "$action_root/install.sh" --version "$version" --dir "$cache" ||
        die "valmor-cli $version was not installed"
    fi
    : >"$marker"
  fi
  output path "$cache/$exe"
  output version "$version"
  output cache-hit "$hit"
  # Later steps of the job can call valmor-cli by name.
  if [ -n "${GITHUB_PATH:-}" ]; then
    if command -v cygpath >/dev/null 2>&1; then cygpath -w "$cache"; else printf '%s\n' "$cache"; fi >>"$GITHUB_PATH"
  fi
}

cmd_upload() {
  local bin=${VALMOR_CLI_BIN:?VALMOR_CLI_BIN is not set: the install step did not run}
  local args=(upload) json=false
  local flag var
  for flag in format run env platform build ci-run-id attempt url timeout retries; do
    var=VALMOR_IN_${flag//-/_}
    var=${var^^}
    if [ -n "${!var:-}" ]; then args+=("-$flag" "${!var}"); fi
  done
  if truthy "${VALMOR_IN_STRICT:-false}" strict; then args+=(-strict); fi
  if truthy "${VALMOR_IN_QUIET:-false}" quiet; then args+=(-quiet); fi
  if truthy "${VALMOR_IN_JSON:-false}" json; then args+=(-json); json=true; fi
  args+=(--)

  # One path or pattern a line; a pattern that matches nothing is passed as
  # it is, and the tool says it is missing.
  local line matches IFS=
  shopt -s nullglob
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line%$'\r'}
    line=${line#"${line%%[![:space:]]*}"}
    line=${line%"${line##*[![:space:]]}"}
    [ -n "$line" ] || continue
    if [[ $line == *[*?[]* ]]; then
      # shellcheck disable=SC2206 # the line is a pattern: expanded, not split (IFS is empty)
      matches=($line)
      if [ ${#matches[@]} -gt 0 ]; then args+=("${matches[@]}"); else args+=("$line"); fi
    else
      args+=("$line")
    fi
  done <<<"${VALMOR_IN_PATH:-}"
  shopt -u nullglob
  unset IFS
  [ "${args[-1]}" != -- ] || die "input path: no report path given"

  local out
  out=$(mktemp "$(unix_path "${RUNNER_TEMP:-${TMPDIR:-/tmp}}")/valmor-cli-out.XXXXXX")
  # shellcheck disable=SC2064
  trap "rm -f '$out'" EXIT
  local code=0
  "$bin" "${args[@]}" | tee "$out" || code=${PIPESTATUS[0]}

  # The run's address: the "url" of the JSON answer with -json, else the
  # last "→ <url>" line.
  local url
  if [ "$json" = true ]; then
    url=$(grep -o -i '"url"[[:space:]]*:[[:space:]]*"[^"]*"' "$out" | head -n 1 |
            sed 's/^"[^"]*"[[:space:]]*:[[:space:]]*"//; s/"$//; s#\\/#/#g; s/\\u0026/\&/g') || true
  else
    url=$(sed -n 's#^→ \([A-Za-z][A-Za-z0-9+.-]*://.*\)$#\1#p' "$out" | tail -n 1)
  fi
  output url "$url"
  output exit-code "$code"
  if [ "$code" -ne 0 ]; then
    echo "::error title=valmor-cli::the upload ended with exit code $code"
  fi
  exit "$code"
}

case ${1:-} in
  install) cmd_install ;;
  upload) cmd_upload ;;
  *) echo "usage: action.sh install|upload" >&2; exit 2 ;;
esac
