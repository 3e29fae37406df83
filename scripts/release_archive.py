"""What the npm and Python packages take from a release archive: its platform,
the binary and the licence texts, read straight from the archive so that each
package holds the very bytes that the archive, its SBOM and SHA256SUMS name.
Shared by scripts/package-npm and scripts/package-wheels."""

from __future__ import annotations

import dataclasses
import os
import re
import subprocess
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HOMEPAGE = "https://valmor.example/"
SUMMARY = "Sends automated test reports from CI to Valmor"
AUTHOR = "valmor-cli developers"
AUTHOR_EMAIL = "dev@valmor.example"
# The tool's own terms, then those of every library linked into the binary
# (the archive's licenses/ holds the texts).
LICENSE = {
    "linux": "LicenseRef-valmor-cli AND curl AND Apache-2.0 AND MIT AND Zlib AND LGPL-2.1-or-later",
    "windows": "LicenseRef-valmor-cli AND curl AND Zlib AND GPL-3.0-or-later WITH GCC-exception-3.1"
               " AND LicenseRef-mingw-w64",
}
# The package README: how to run the tool from npm or pip, short; the
# project's README is for people building it.
README = ROOT / "packaging" / "registries" / "README.md"


@dataclasses.dataclass
class Release:
    system: str          # linux, windows
    arch: str            # x86_64, arm64 (as the archive names it)
    version: str
    binary: bytes
    binary_name: str     # valmor-cli, valmor-cli.exe
    licenses: dict[str, bytes]  # file name -> text, sorted by name


_NAME = re.compile(r"valmor-cli-(?P<version>.+)-(?P<system>linux|windows)-(?P<arch>x86_64|arm64)\.(tar\.gz|zip)")


def read(path: Path) -> Release:
    m = _NAME.fullmatch(path.name)
    if not m:
        raise SystemExit(f"{path.name} is not a valmor-cli release archive")
    top = path.name.split(".tar.gz")[0].split(".zip")[0]
    files: dict[str, bytes] = {}
    if m["system"] == "linux":
        with tarfile.open(path) as tar:
            for member in tar.getmembers():
                if member.isfile():
                    files[member.name] = tar.extractfile(member).read()
    else:
        with zipfile.ZipFile(path) as z:
            for info in z.infolist():
                if not info.is_dir():
                    files[info.filename] = z.read(info)
    binary_name = "valmor-cli.exe" if m["system"] == "windows" else "valmor-cli"
    binary = files.get(f"{top}/{binary_name}")
    if binary is None:
        raise SystemExit(f"{path.name}: no {top}/{binary_name}")
    licenses = {name.rsplit("/", 1)[1]: text for name, text in sorted(files.items())
                if name.startswith(f"{top}/licenses/")}
    return Release(m["system"], m["arch"], m["version"], binary, binary_name, licenses)


def epoch() -> int:
    """SOURCE_DATE_EPOCH, else the last commit's time, as scripts/dist does."""
    if "SOURCE_DATE_EPOCH" in os.environ:
        return int(os.environ["SOURCE_DATE_EPOCH"])
    try:
        out = subprocess.run(["git", "-C", str(ROOT), "log", "-1", "--format=%ct"],
                             capture_output=True, text=True, check=True).stdout
        return int(out.strip())
    except (OSError, subprocess.CalledProcessError, ValueError):
        return 0
