#!/bin/sh
# Installs valmor-cli, the static Linux release binary, from a published
# release:
#   curl -fsSL <download URL>/latest/install.sh | sh
#   curl -fsSL <download URL>/latest/install.sh | sh -s -- --version 0.1.0 --dir ~/bin
# It picks the archive for this machine (Linux x86-64 or arm64), checks it
# against the release's SHA256SUMS always, and SHA256SUMS against its minisign
# signature whenever minisign is installed (--require-signature: always, or
# fail), checks that the binary runs here, and only then moves it into place
# in one step, so that a failure leaves nothing behind.
#
# Options (each also from the environment, for CI):
#   --version V          release to install, e.g. 0.1.0 (VALMOR_CLI_VERSION; default: latest)
#   --dir DIR            where to put valmor-cli (VALMOR_CLI_DIR; default:
#                        /usr/local/bin as root, else ~/.local/bin)
#   --base-url URL       where the releases are published, <URL>/<version>/...
#                        (VALMOR_DOWNLOAD_URL, for a mirror)
#   --pubkey KEY         minisign public key of the release signature, or a
#                        file holding it (VALMOR_CLI_PUBKEY)
#   --require-signature  refuse to install without a checked signature
#                        (VALMOR_CLI_REQUIRE_SIGNATURE=1)
#
# Exit codes: 0 installed; 2 a wrong option; 4 nothing installed (a download,
# the checksum or the signature failed, or there is no build for this
# machine). valmor-cli itself never ends with 4, so a CI job that lets its 1
# (the service could not be reached) pass never lets a tampered download
# through with it.
set -eu

# Written by make dist from the build's settings.
default_base_url="https://downloads.valmor.example/valmor-cli"
default_pubkey=""

me="valmor-cli install"
say() { printf '%s: %s\n' "$me" "$*" >&2; }
die() { say "$*"; exit 4; }
usage() {
  cat <<'USAGE'
usage: install.sh [--version V] [--dir DIR] [--base-url URL] [--pubkey KEY] [--require-signature]
  --version V          release to install, e.g. 0.1.0 (VALMOR_CLI_VERSION; default: latest)
  --dir DIR            where to put valmor-cli (VALMOR_CLI_DIR; default: /usr/local/bin
                       as root, else ~/.local/bin)
  --base-url URL       where the releases are published (VALMOR_DOWNLOAD_URL)
  --pubkey KEY         minisign public key of the release signature, or a file
                       holding it (VALMOR_CLI_PUBKEY)
  --require-signature  refuse to install without a checked signature
                       (VALMOR_CLI_REQUIRE_SIGNATURE=1)
USAGE
}

version=${VALMOR_CLI_VERSION:-latest}
dir=${VALMOR_CLI_DIR:-}
base_url=${VALMOR_DOWNLOAD_URL:-$default_base_url}
pubkey=${VALMOR_CLI_PUBKEY:-$default_pubkey}
require_signature=${VALMOR_CLI_REQUIRE_SIGNATURE:-0}

need_value() {
  if [ $# -lt 2 ] || [ -z "$2" ]; then say "$1 needs a value"; exit 2; fi
}
while [ $# -gt 0 ]; do
  case $1 in
    --version) need_value "$@"; version=$2; shift 2 ;;
    --version=*) version=${1#*=}; shift ;;
    --dir) need_value "$@"; dir=$2; shift 2 ;;
    --dir=*) dir=${1#*=}; shift ;;
    --base-url) need_value "$@"; base_url=$2; shift 2 ;;
    --base-url=*) base_url=${1#*=}; shift ;;
    --pubkey) need_value "$@"; pubkey=$2; shift 2 ;;
    --pubkey=*) pubkey=${1#*=}; shift ;;
    --require-signature) require_signature=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) say "unknown option $1 (--help lists them)"; exit 2 ;;
  esac
done
version=${version#v}
base_url=${base_url%/}

# The release's name for this machine.
os=$(uname -s)
machine=$(uname -m)
case $os in
  Linux) ;;
  MINGW*|MSYS*|CYGWIN*|Windows*) die "this script installs the Linux build; for Windows take valmor-cli-<version>-windows-x86_64.zip from $base_url/$version/ (see README, \"Windows\")" ;;
  *) die "there is no valmor-cli build for $os $machine; there are builds for linux-x86_64, linux-arm64 and windows-x86_64" ;;
esac
case $machine in
  x86_64|amd64) platform=linux-x86_64 ;;
  aarch64|arm64|armv8*) platform=linux-arm64 ;;
  *) platform=linux-$machine ;;
esac

if command -v curl >/dev/null 2>&1; then
  fetch() { curl -fsSL --retry 3 -o "$2" "$1"; }
elif command -v wget >/dev/null 2>&1; then
  fetch() { wget -q -O "$2" "$1"; }
else
  die "needs curl or wget to download"
fi
if command -v sha256sum >/dev/null 2>&1; then
  sha256() { sha256sum "$1" | cut -d' ' -f1; }
elif command -v shasum >/dev/null 2>&1; then
  sha256() { shasum -a 256 "$1" | cut -d' ' -f1; }
elif command -v openssl >/dev/null 2>&1; then
  sha256() { openssl dgst -sha256 -r "$1" | cut -d' ' -f1; }
else
  die "needs sha256sum, shasum or openssl to check the download"
fi

if [ -z "$dir" ]; then
  if [ "$(id -u)" -eq 0 ]; then dir=/usr/local/bin; else dir=${HOME:?HOME is not set}/.local/bin; fi
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/valmor-cli-install.XXXXXX") || die "cannot make a temporary directory"
staged=""
cleanup() {
  rm -rf "$tmp"
  if [ -n "$staged" ]; then rm -f "$staged"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

url=$base_url/$version
fetch "$url/SHA256SUMS" "$tmp/SHA256SUMS" || die "cannot download $url/SHA256SUMS (is $version a release?)"

# The key line of a minisign public key given as its text (the key line, or
# the whole minisign.pub) or as a file holding it; empty when it is neither.
key_line() {
  if [ -f "$1" ]; then text=$(cat "$1") || return 0; else text=$1; fi
  line=$(printf '%s\n' "$text" | tr -d '\r' | sed -e '/^untrusted comment:/d' -e 's/^[[:space:]]*//' \
           -e 's/[[:space:]]*$//' -e '/^$/d' | tail -n 1)
  case $line in
    ""|*[!A-Za-z0-9+/=]*) ;;
    *) [ ${#line} -lt 40 ] || printf '%s\n' "$line" ;;
  esac
}

# The signature: checked whenever it can be, required when asked.
if [ -n "$pubkey" ] && command -v minisign >/dev/null 2>&1; then
  key=$(key_line "$pubkey")
  [ -n "$key" ] || die "--pubkey: neither a minisign public key nor a file holding one: $pubkey"
  got=0
  fetch "$url/SHA256SUMS.minisig" "$tmp/SHA256SUMS.minisig" || got=$?
  case $got in
    0) ;;
    # The server answered with an error (curl 22, wget 8): there is none.
    8|22) die "this release set is not signed: $url has no SHA256SUMS.minisig" ;;
    *) die "cannot download $url/SHA256SUMS.minisig" ;;
  esac
  minisign -V -q -P "$key" -m "$tmp/SHA256SUMS" -x "$tmp/SHA256SUMS.minisig" ||
    die "SHA256SUMS of $version does not match its signature: nothing installed"
  say "signature of SHA256SUMS checked (minisign)"
elif [ "$require_signature" = 1 ]; then
  if [ -z "$pubkey" ]; then
    die "--require-signature: no public key (--pubkey or VALMOR_CLI_PUBKEY)"
  fi
  die "--require-signature: minisign is not installed (apt-get install minisign, dnf install minisign)"
elif [ -z "$pubkey" ]; then
  say "signature not checked: no public key given (--pubkey)"
else
  say "signature not checked: minisign is not installed (--require-signature to insist)"
fi

archive=$(sed -n "s/^[0-9a-f]\{64\}  \(valmor-cli-[^ ]*-$platform\.tar\.gz\)\$/\1/p" "$tmp/SHA256SUMS" | head -n 1)
if [ -z "$archive" ]; then
  there=$(sed -n 's/^[0-9a-f]\{64\}  valmor-cli-.*-\(linux-[^-.]*\)\.tar\.gz$/\1/p' "$tmp/SHA256SUMS" | tr '\n' ' ' | sed 's/ $//')
  die "release $version has no build for $platform ($os $machine); it has: ${there:-none}"
fi
fetch "$url/$archive" "$tmp/$archive" || die "cannot download $url/$archive"
want=$(sed -n "s/^\([0-9a-f]\{64\}\)  $archive\$/\1/p" "$tmp/SHA256SUMS")
got=$(sha256 "$tmp/$archive")
[ "$got" = "$want" ] || die "$archive does not match SHA256SUMS (got $got): nothing installed"

top=${archive%.tar.gz}
(cd "$tmp" && tar -xzf "$archive" "$top/valmor-cli") || die "cannot unpack $archive"
# A binary that does not start here is not installed.
ran=$("$tmp/$top/valmor-cli" version 2>&1) || die "the downloaded binary does not run here: $ran"

mkdir -p "$dir" || die "cannot make $dir"
# Copied beside its final place, then renamed over it: the rename is one
# step, so a failure or an interrupt never leaves a partial valmor-cli.
staged=$dir/.valmor-cli.part.$$
cp "$tmp/$top/valmor-cli" "$staged" || die "cannot write to $dir (--dir to choose another)"
chmod 0755 "$staged"
mv -f "$staged" "$dir/valmor-cli" || die "cannot write $dir/valmor-cli"
staged=""
say "installed $dir/valmor-cli ($ran)"
case ":${PATH:-}:" in
  *":$dir:"*) ;;
  *) say "$dir is not on PATH: add it, e.g. export PATH=\"$dir:\$PATH\"" ;;
esac
