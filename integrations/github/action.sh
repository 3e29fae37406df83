#!/usr/bin/env bash
# The two steps of the valmor-cli GitHub Action (action.yml at the repository
# root), one bash script for every runner (Git Bash on Windows):
#   action.sh install   valmor-cli from the runner's tool cache, or installed
#                       there from the release set, checked, for this runner
#   action.sh upload    sends the report; the step ends with the tool's exit code
# Every value comes from the environment (VALMOR_IN_* set by action.yml from
# the inputs), never from the text of the workflow, so no input is ever run
# as code. The token is the caller's VALMOR_TOKEN, read by the tool itself.
#
# The step's exit code is the tool's (0 accepted, 1 not sent, 2 refused,
# 3 unmatched under strict), 2 for an input the Action cannot use, and 4 when
# valmor-cli could not be installed: a download, the checksum or the
# signature failed, or there is no build for the runner. The tool never ends
# with 4, so a job that lets 1 (the service could not be reached) pass never
# lets a tampered download through with it.
set -euo pipefail

me=valmor-cli-action
readonly USAGE=2 NOT_INSTALLED=4
say() { printf '%s: %s\n' "$me" "$*" >&2; }
die() { say "$*"; finish "$NOT_INSTALLED" "$*"; }
usage_error() { say "$*"; finish "$USAGE" "$*"; }
# One line per output: a value never spans lines, so it cannot forge another.
output() { printf '%s=%s\n' "$1" "${2//[$'\r\n']/ }" >>"${GITHUB_OUTPUT:?GITHUB_OUTPUT is not set}"; }
# What an exit code means, for the job summary.
meaning() {
  case $1 in
    0) echo "accepted" ;;
    1) echo "not sent: the service could not be reached (network, time-out, 5xx)" ;;
    2) echo "refused: a usage or data error (inputs, report, token, 4xx answer)" ;;
    3) echo "accepted, but some results matched no test case (strict)" ;;
    4) echo "valmor-cli was not installed: a download, the checksum or the signature failed, or there is no build for this runner" ;;
    *) echo "ended by a signal or an unexpected failure" ;;
  esac
}

# Text from the report or the service, made plain in Markdown: no link,
# image, HTML or table cell can come out of it.
md_escape() {
  local s=${1//&/&amp;}
  s=${s//</&lt;}
  s=${s//>/&gt;}
  s=${s//$'\r'/ }
  s=${s//$'\n'/ }
  printf '%s' "$s" | sed 's/[][\\`*_|~]/\\&/g'
}

# A workflow command's message: %, CR and LF escaped, so the text stays one
# command's data and never starts another.
command_data() {
  local s=${1//%/%25}
  s=${s//$'\r'/%0D}
  printf '%s' "${s//$'\n'/%0A}"
}

summary() { if [ -n "${GITHUB_STEP_SUMMARY:-}" ]; then printf '%s\n' "$@" >>"$GITHUB_STEP_SUMMARY"; fi; }

# Ends the step with CODE: the exit-code output, and for a failure one
# annotation and the job summary's account of it, whichever step fails.
finish() {
  local code=$1 line=${2:-}
  finished=yes
  output exit-code "$code"
  if [ "$code" -ne 0 ]; then
    echo "::error title=valmor-cli exit code $code::$(command_data "$line")"
    summary "### valmor-cli: exit code $code" "" "$(md_escape "$(meaning "$code")")" ""
    if [ -n "$line" ]; then summary "> $(md_escape "$line")" ""; fi
  fi
  exit "$code"
}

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
    *) usage_error "input $2: expected true or false, got \"$1\"" ;;
  esac
}

# The key line of a minisign public key given as its text (the key line, or
# the whole minisign.pub) or as a file holding it; empty when it is neither.
key_line() {
  local text line
  if [ -f "$1" ]; then text=$(cat "$1"); else text=$1; fi
  line=$(printf '%s\n' "$text" | tr -d '\r' | sed -e '/^untrusted comment:/d' -e 's/^[[:space:]]*//' \
           -e 's/[[:space:]]*$//' -e '/^$/d' | tail -n 1)
  if [[ $line =~ ^[A-Za-z0-9+/=]{40,}$ ]]; then printf '%s\n' "$line"; fi
}

# The release's SHA256SUMS checked against its minisign signature whenever this
# runner can (a public key given and minisign installed), or refused when the
# signature is required and cannot be checked. The same rule as install.sh.
check_signature() {
  local url=$1 sums=$2
  local pubkey=${VALMOR_IN_PUBLIC_KEY:-}
  if [ -n "$pubkey" ] && command -v minisign >/dev/null 2>&1; then
    local key got=0
    key=$(key_line "$pubkey")
    [ -n "$key" ] || die "input public-key: neither a minisign public key nor a file holding one"
    fetch "$url/SHA256SUMS.minisig" "$sums.minisig" || got=$?
    case $got in
      0) ;;
      # The server answered with an error (curl 22, wget 8): there is none.
      8|22) die "this release set is not signed: $url has no SHA256SUMS.minisig" ;;
      *) die "cannot download $url/SHA256SUMS.minisig" ;;
    esac
    minisign -V -q -P "$key" -m "$sums" -x "$sums.minisig" ||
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
  scratch+=("$tmp")

  # "latest" is a name for a version: the cache holds versions.
  if [ "$version" = latest ]; then
    fetch "$base/latest/SHA256SUMS" "$tmp/latest" || die "cannot download $base/latest/SHA256SUMS"
    version=$(sed -n "s/^[0-9a-f]\{64\}  valmor-cli-\(.*\)-$platform\.\(tar\.gz\|zip\)\$/\1/p" "$tmp/latest" | head -n 1)
    [ -n "$version" ] || die "the latest release has no build for $platform"
    say "latest is $version"
  fi
  [[ $version =~ ^[0-9A-Za-z][0-9A-Za-z.+_-]*$ ]] || usage_error "input version: not a release name: \"$version\""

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
      local got=0 why
      VALMOR_DOWNLOAD_URL=$base VALMOR_CLI_PUBKEY=${VALMOR_IN_PUBLIC_KEY:-} \
        VALMOR_CLI_REQUIRE_SIGNATURE=$require_signature PATH="$cache:$PATH" \
        sh "$action_root/install.sh" --version "$version" --dir "$cache" 2>"$tmp/install.log" || got=$?
      cat "$tmp/install.log" >&2
      if [ "$got" -ne 0 ]; then
        why=$(sed -n 's/^valmor-cli install: //p' "$tmp/install.log" | tail -n 1)
        rm -rf "$cache"
        die "${why:-valmor-cli $version was not installed}"
      fi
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

# The tool's error line: its last "ошибка:" or "--strict:" line, else the
# first line it wrote (a flag it refused).
error_line() {
  local line
  line=$(grep -E '^(ошибка|--strict): ' "$1" | tail -n 1) || true
  if [ -z "$line" ]; then line=$(sed -n '/[^[:space:]]/{p;q}' "$1"); fi
  printf '%s\n' "$line"
}

# The flat facts of the tool's -json answer, one "path<TAB>value" line each
# (url, name, counters.passed, unmatched.0.reason, ...): a small JSON reader
# in awk, as a runner has no JSON tool of its own. Texts keep their \uXXXX
# escapes; the other escapes are undone.
json_facts() {
  LC_ALL=C awk '
    function emit(v) { print path() "\t" v }
    function path(   p, k) { p = ""; for (k = 1; k <= depth; k++) if (key[k] != "") p = p (p == "" ? "" : ".") key[k]; return p }
    { text = text $0 "\n" }
    END {
      n = length(text); depth = 0
      for (i = 1; i <= n; i++) {
        c = substr(text, i, 1)
        if (c == "{" || c == "[") { depth++; kind[depth] = c; idx[depth] = 0; key[depth] = (c == "[" ? "0" : ""); expect_key = (c == "{") }
        else if (c == "}" || c == "]") { depth-- }
        else if (c == ",") { if (kind[depth] == "[") key[depth] = ++idx[depth]; else expect_key = 1 }
        else if (c == ":") { expect_key = 0 }
        else if (c == "\"") {
          s = ""
          for (i++; i <= n; i++) {
            c = substr(text, i, 1)
            if (c == "\"") break
            if (c == "\\") {
              i++; e = substr(text, i, 1)
              if (e == "n" || e == "r" || e == "t") s = s " "
              else if (e == "u") s = s "\\u"
              else s = s e
            } else s = s c
          }
          if (kind[depth] == "{" && expect_key) key[depth] = s
          else emit(s)
        }
        else if (c ~ /[-0-9a-z]/) {
          v = c
          while (i < n && substr(text, i + 1, 1) ~ /[-+.0-9a-zA-Z]/) v = v substr(text, ++i, 1)
          emit(v)
        }
      }
    }' "$1"
}

# The job summary of an accepted upload, from the tool's answer.
summarize() {
  local facts=$1 code=$2
  fact() { awk -F '\t' -v k="$1" '$1 == k { print $2; exit }' "$facts"; }
  local url name
  url=$(fact url)
  name=$(fact name)
  summary "### valmor-cli: $(md_escape "${name:-run}")" ""
  # A link only to a plain web address; anything else is shown as text.
  if [[ $url =~ ^https?://[^[:space:]()\<\>\"\']+$ ]]; then
    summary "[$(md_escape "$url")]($url)" ""
  elif [ -n "$url" ]; then
    summary "$(md_escape "$url")" ""
  fi
  summary "| passed | failed | skipped | matched | collapsed | unmatched |" \
          "|---:|---:|---:|---:|---:|---:|" \
          "| $(fact counters.passed) | $(fact counters.failed) | $(fact counters.skipped) | $(fact matched) | $(fact collapsed) | $(fact unmatchedTotal) |" ""
  local reasons
  reasons=$(awk -F '\t' '$1 ~ /^unmatched\.[0-9]+\.reason$/ { print $2 }' "$facts" | sort | uniq -c | sort -k1,1nr -k2)
  if [ -n "$reasons" ]; then
    local listed total
    listed=$(awk -F '\t' '$1 ~ /^unmatched\.[0-9]+\.reason$/' "$facts" | wc -l | tr -d ' ')
    total=$(fact unmatchedTotal)
    if [ "$listed" = "$total" ]; then
      summary "Results that matched no test case, by reason:" ""
    else
      summary "Results that matched no test case, by reason ($listed of $total listed by the service):" ""
    fi
    local count reason
    while read -r count reason; do summary "- $(md_escape "$reason"): $count"; done <<<"$reasons"
    summary ""
  fi
}

# A dry run's summary: what would have been sent.
summarize_dry_run() {
  local facts=$1
  fact() { awk -F '\t' -v k="$1" '$1 == k { print $2; exit }' "$facts"; }
  summary "### valmor-cli: dry run, nothing sent" "" \
          "POST $(md_escape "$(fact url)")" "" \
          "| format | files | results | body bytes | body sha256 |" \
          "|---|---:|---:|---:|---|" \
          "| $(md_escape "$(fact body.format)") | $(fact body.files) | $(fact body.results) | $(fact body.size) | $(fact body.sha256) |" ""
}

cmd_upload() {
  local bin=${VALMOR_CLI_BIN:-}
  [ -n "$bin" ] || die "valmor-cli is not installed: the install step did not run"
  local args=(upload -json) json=false
  local flag var
  for flag in format run env platform build ci-run-id attempt url timeout retries; do
    var=VALMOR_IN_${flag//-/_}
    var=${var^^}
    if [ -n "${!var:-}" ]; then args+=("-$flag" "${!var}"); fi
  done
  if truthy "${VALMOR_IN_STRICT:-false}" strict; then args+=(-strict); fi
  if truthy "${VALMOR_IN_QUIET:-false}" quiet; then args+=(-quiet); fi
  if truthy "${VALMOR_IN_JSON:-false}" json; then json=true; fi
  local dry_run=false
  if truthy "${VALMOR_IN_DRY_RUN:-false}" dry-run; then args+=(-dry-run); dry_run=true; fi
  args+=(--)

  # One path or pattern a line; a pattern that matches nothing is passed as
  # it is, and the tool says it is missing. paths is the name the GitLab job
  # shares; path is the older one.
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
  done <<<"${VALMOR_IN_PATHS:-${VALMOR_IN_PATH:-}}"
  shopt -u nullglob
  unset IFS
  [ "${args[-1]}" != -- ] || usage_error "input paths: no report path given"

  local tmp
  tmp=$(mktemp -d "$(unix_path "${RUNNER_TEMP:-${TMPDIR:-/tmp}}")/valmor-cli-out.XXXXXX")
  scratch+=("$tmp")
  # The tool's human lines go to the log as they come (on its standard
  # error under -json); its answer is kept for the outputs and the summary.
  # Test names and the service's texts are in those lines: no workflow
  # command is taken from them. The markers and the lines share one stream,
  # so that the runner sees them in this order.
  local code=0 stop
  stop=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  echo "::stop-commands::$stop"
  "$bin" "${args[@]}" 2>&1 >"$tmp/answer" | tee "$tmp/errors" || code=${PIPESTATUS[0]}
  if [ "$json" = true ]; then cat "$tmp/answer"; fi
  echo "::$stop::"

  json_facts "$tmp/answer" >"$tmp/facts"
  if [ "$dry_run" = true ]; then
    # The answer describes the request that was not sent: no run's address.
    output url ""
    if [ -s "$tmp/answer" ]; then summarize_dry_run "$tmp/facts"; fi
  else
    local url
    url=$(awk -F '\t' '$1 == "url" { print $2; exit }' "$tmp/facts")
    output url "$url"
    if [ -s "$tmp/answer" ]; then summarize "$tmp/facts" "$code"; fi
  fi
  finish "$code" "$(error_line "$tmp/errors")"
}

# Whatever ends the step, its scratch folders go, and a failure nobody
# reported still sets exit-code (an install step's as 4: nothing installed).
scratch=()
finished=no
step=${1:-}
on_exit() {
  local code=$?
  rm -rf "${scratch[@]}"
  if [ "$finished" = no ] && [ "$code" -ne 0 ]; then
    if [ "$step" = install ]; then finish "$NOT_INSTALLED" "valmor-cli was not installed"; fi
    finish "$code" "the step failed with exit code $code"
  fi
}
trap on_exit EXIT

case ${1:-} in
  install) cmd_install ;;
  upload) cmd_upload ;;
  *) echo "usage: action.sh install|upload" >&2; exit 2 ;;
esac
