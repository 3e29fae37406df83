"""The release set in dist/: one SHA256SUMS over every file, its signature
with a throw-away key, the .deb and .rpm packages, and the SBOMs.

Runs with Debian's python3 (its jsonschema checks the SBOMs against the
CycloneDX 1.5 schema, from the CycloneDX library's npm package in
VALMOR_CDX_SCHEMAS)."""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile
from pathlib import Path

from common import (DIST, RELEASE_BUILD, ROOT, WINDOWS_BUILD, copy_set, make_key, python_version, run, sign,
                    version)

VERSION = version()
DEB = {"amd64": "amd64", "arm64": "arm64"}
RPM = {"amd64": "x86_64", "arm64": "aarch64"}
TAR = {"amd64": "x86_64", "arm64": "arm64"}
NPM = {"amd64": "x64", "arm64": "arm64"}
WHEEL = {a: f"manylinux_2_17_{m}.manylinux2014_{m}.musllinux_1_1_{m}"
         for a, m in (("amd64", "x86_64"), ("arm64", "aarch64"))}
ARCHES = [a for a in ("amd64", "arm64")
          if (DIST / f"valmor-cli-{VERSION}-linux-{TAR[a]}.tar.gz").exists()]


def sums(path: Path) -> dict[str, str]:
    return {line[66:]: line[:64] for line in path.read_text().splitlines()}


def dsc_version(curl_dir: Path, name: str) -> str:
    """The Version of the Debian source package NAME that the libcurl build
    under CURL_DIR was made from: the .dsc beside the source tree that
    scripts/build-curl recorded (source/, or source-<release>/ for another
    Debian release's source)."""
    tree = next(line for line in (curl_dir / "prefix/.source").read_text().splitlines()
                if line.startswith(f"{name}-"))
    folder = next(d for d in sorted(curl_dir.glob("source*")) if (d / tree).is_dir())
    dsc = next(folder.glob(f"{name}_*.dsc")).read_text(errors="replace")
    return re.search(r"(?m)^Version: (\S+)$", dsc).group(1)


def curl_version(curl_dir: Path) -> str:
    """The version the built libcurl says it is."""
    text = (curl_dir / "prefix/include/curl/curlver.h").read_text()
    return re.search(r'(?m)^#define LIBCURL_VERSION "([^"]+)"', text).group(1)


class Sums(unittest.TestCase):
    def test_every_file_summed_once(self):
        listed = sums(DIST / "SHA256SUMS")
        present = {p.name for p in DIST.iterdir()} - {"SHA256SUMS", "SHA256SUMS.minisig", "minisign.pub"}
        self.assertEqual(set(listed), present)
        for name, digest in listed.items():
            self.assertEqual(hashlib.sha256((DIST / name).read_bytes()).hexdigest(), digest, name)
        expected = {f"valmor-cli-{VERSION}-linux-{TAR[a]}.tar.gz" for a in ARCHES}
        expected |= {f"valmor-cli_{VERSION}_{DEB[a]}.deb" for a in ARCHES}
        expected |= {f"valmor-cli-{VERSION}-1.{RPM[a]}.rpm" for a in ARCHES}
        expected |= {f"valmor-cli-{VERSION}-linux-{TAR[a]}.cdx.json" for a in ARCHES}
        expected |= {f"valmor-cli-{VERSION}-image-linux-{a}.docker.tar" for a in ARCHES}
        expected |= {f"valmor-cli-{VERSION}-image.oci.tar", f"valmor-cli-{VERSION}-shell-image.oci.tar",
                     "install.sh", "valmor-cli.gitlab-ci.yml", f"valmor-cli-{VERSION}.tgz"}
        expected |= {f"valmor-cli-linux-{NPM[a]}-{VERSION}.tgz" for a in ARCHES}
        expected |= {f"valmor_cli-{python_version(VERSION)}-py3-none-{WHEEL[a]}.whl" for a in ARCHES}
        if os.environ.get("SKIP_WINDOWS") != "1":
            expected |= {f"valmor-cli-{VERSION}-windows-x86_64.zip",
                         f"valmor-cli-{VERSION}-windows-x86_64.cdx.json",
                         f"valmor-cli-win32-x64-{VERSION}.tgz",
                         f"valmor_cli-{python_version(VERSION)}-py3-none-win_amd64.whl"}
        self.assertEqual(set(listed), expected)


class Signature(unittest.TestCase):
    """A throw-away key signs SHA256SUMS; the signature verifies, and a
    changed sums file or archive is refused."""

    def setUp(self):
        self.tmp = Path(tempfile.mkdtemp(prefix="valmor-sign-"))
        self.addCleanup(shutil.rmtree, self.tmp)

    def verify(self, d: Path, pubkey: str) -> subprocess.CompletedProcess:
        return run("minisign", "-V", "-P", pubkey, "-m", d / "SHA256SUMS", "-x", d / "SHA256SUMS.minisig",
                   check=False)

    def test_round_trip_each_way_of_giving_the_key(self):
        for name, password in [("key file", None), ("key text", None), ("key with a password", "pw")]:
            with self.subTest(name):
                kd = self.tmp / name.replace(" ", "-")
                kd.mkdir()
                key, pubkey = make_key(kd, password)
                d = copy_set(kd / "dist")
                extra = {"VALMOR_SIGNING_KEY_PASSWORD": password} if password else {}
                if name == "key text":
                    extra = {"VALMOR_SIGNING_KEY_FILE": "", "VALMOR_SIGNING_KEY": key.read_text()}
                res = sign(d, key, extra)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertEqual((d / "minisign.pub").read_text().splitlines()[1], pubkey)
                res = self.verify(d, pubkey)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn(f"Trusted comment: valmor-cli {VERSION} SHA256SUMS", res.stdout)
                # Deterministic: signing again gives the same bytes.
                first = (d / "SHA256SUMS.minisig").read_bytes()
                self.assertEqual(sign(d, key, extra).returncode, 0)
                self.assertEqual((d / "SHA256SUMS.minisig").read_bytes(), first)

    def test_changes_refused(self):
        key, pubkey = make_key(self.tmp)
        d = copy_set(self.tmp / "dist")
        self.assertEqual(sign(d, key).returncode, 0)
        archive = f"valmor-cli-{VERSION}-linux-x86_64.tar.gz"

        # A changed archive: the signature still holds, the sum does not.
        data = bytearray((d / archive).read_bytes())
        data[-100] ^= 0x80
        (d / archive).unlink()
        (d / archive).write_bytes(data)
        self.assertEqual(self.verify(d, pubkey).returncode, 0)
        res = run("sha256sum", "-c", "--quiet", "SHA256SUMS", cwd=d, check=False)
        self.assertNotEqual(res.returncode, 0)
        self.assertIn(f"{archive}: FAILED", res.stdout)

        # Its sum put into SHA256SUMS: now the signature fails.
        text = (d / "SHA256SUMS").read_text()
        new = text.replace(sums(d / "SHA256SUMS")[archive], hashlib.sha256(data).hexdigest())
        (d / "SHA256SUMS").unlink()
        (d / "SHA256SUMS").write_text(new)
        res = self.verify(d, pubkey)
        self.assertNotEqual(res.returncode, 0)
        self.assertIn("Signature verification failed", res.stderr)

        # Another key's signature is refused as well.
        other = self.tmp / "other"
        other.mkdir()
        _, other_pub = make_key(other)
        self.assertNotEqual(self.verify(d, other_pub).returncode, 0)

    def test_no_key_no_signature(self):
        d = copy_set(self.tmp / "dist")
        env = {k: v for k, v in os.environ.items() if not k.startswith("VALMOR_SIGNING_")}
        res = run(ROOT / "scripts/sign-sums", d, VERSION, env=env)
        self.assertIn("SHA256SUMS left unsigned", res.stderr)
        self.assertFalse((d / "SHA256SUMS.minisig").exists())


class Packages(unittest.TestCase):
    """Each package holds the archive's binary and the man page, depends on
    nothing, passes its linter, and installs into an empty root."""

    def binary(self, arch: str) -> bytes:
        top = f"valmor-cli-{VERSION}-linux-{TAR[arch]}"
        with tarfile.open(DIST / f"{top}.tar.gz") as t:
            return t.extractfile(f"{top}/valmor-cli").read()

    def test_deb(self):
        for arch in ARCHES:
            with self.subTest(arch):
                deb = DIST / f"valmor-cli_{VERSION}_{DEB[arch]}.deb"
                files = {line.split()[-1] for line in run("dpkg-deb", "-c", deb).stdout.splitlines()}
                self.assertEqual({f for f in files if not f.endswith("/")}, {
                    "./usr/bin/valmor-cli", "./usr/share/man/man1/valmor-cli.1.gz",
                    "./usr/share/doc/valmor-cli/copyright", "./usr/share/doc/valmor-cli/changelog.gz",
                    "./usr/share/lintian/overrides/valmor-cli"})
                fields = run("dpkg-deb", "-f", deb).stdout
                self.assertIn(f"Architecture: {DEB[arch]}\n", fields)
                self.assertIn(f"Version: {VERSION}\n", fields)
                self.assertNotRegex(fields, r"(?m)^(Pre-)?Depends:")
                res = run("lintian", "--no-cfg", "--fail-on", "error,warning", deb, check=False)
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                with tempfile.TemporaryDirectory() as root:
                    r = Path(root)
                    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
                        (r / d).mkdir(parents=True)
                    (r / "var/lib/dpkg/status").touch()
                    run("dpkg", f"--root={root}", "--force-architecture", "--force-script-chrootless",
                        "--install", deb)
                    self.assertEqual((r / "usr/bin/valmor-cli").read_bytes(), self.binary(arch))
                    if arch == "amd64":
                        self.assertIn(VERSION, run(r / "usr/bin/valmor-cli", "version").stdout)

    def test_rpm(self):
        for arch in ARCHES:
            with self.subTest(arch):
                rpm = DIST / f"valmor-cli-{VERSION}-1.{RPM[arch]}.rpm"
                files = set(run("rpm", "-qpl", rpm).stdout.split())
                self.assertIn("/usr/bin/valmor-cli", files)
                self.assertIn("/usr/share/man/man1/valmor-cli.1.gz", files)
                self.assertIn("/usr/share/licenses/valmor-cli/curl.txt", files)
                self.assertEqual(run("rpm", "-qp", "--qf", "%{ARCH}", rpm).stdout, RPM[arch])
                requires = run("rpm", "-qpR", rpm).stdout.split("\n")
                self.assertEqual([r for r in requires if r and not r.startswith("rpmlib(")], [])
                self.assertEqual(run("rpm", "-qp", "--provides", rpm).stdout.split("\n")[0],
                                 f"valmor-cli = {VERSION}-1")
                res = run("rpmlint", "-c", ROOT / "packaging/rpmlint.toml", rpm, check=False)
                self.assertEqual(res.returncode, 0, res.stdout + res.stderr)
                self.assertIn("0 errors, 0 warnings", res.stdout)
                with tempfile.TemporaryDirectory() as root:
                    run("rpm", "--root", root, "--initdb")
                    run("rpm", "--root", root, "--ignorearch", "--nodigest", "-i", rpm)
                    self.assertEqual((Path(root) / "usr/bin/valmor-cli").read_bytes(), self.binary(arch))


class Sboms(unittest.TestCase):
    """Valid CycloneDX 1.5; the binary's hash, and the versions of what is
    linked in as the build used them."""

    @classmethod
    def setUpClass(cls):
        import jsonschema  # Debian's python3-jsonschema

        schemas = Path(os.environ.get("VALMOR_CDX_SCHEMAS", ROOT / "build-dist/npm/package/res/schema"))
        store = {}
        for path in schemas.glob("*.schema.json"):
            doc = json.loads(path.read_text())
            store[doc["$id"]] = doc
            store["http://cyclonedx.org/schema/" + path.name] = doc
        bom = store["http://cyclonedx.org/schema/bom-1.5.schema.json"]
        resolver = jsonschema.RefResolver.from_schema(bom, store=store)
        cls.validator = jsonschema.Draft7Validator(bom, resolver=resolver,
                                                   format_checker=jsonschema.FormatChecker())

    def check(self, sbom: Path, binary: bytes, curl_dir: Path, expected: dict[str, str]):
        doc = json.loads(sbom.read_text())
        errors = [f"{list(e.absolute_path)}: {e.message}" for e in self.validator.iter_errors(doc)]
        self.assertEqual(errors, [])
        self.assertEqual(doc["metadata"]["component"]["version"], VERSION)
        self.assertEqual(doc["metadata"]["component"]["hashes"][0]["content"],
                         hashlib.sha256(binary).hexdigest())
        got = {c["name"]: c["version"] for c in doc["components"]}
        expected = {"curl": dsc_version(curl_dir, "curl"), **expected}
        self.assertEqual(got, expected)
        # The source named is the one the library was built from.
        self.assertTrue(got["curl"].startswith(curl_version(curl_dir) + "-"), got["curl"])
        self.assertEqual(set(doc["dependencies"][0]["dependsOn"]), set(got))

    @staticmethod
    def package_version(package: str) -> str:
        return run("dpkg-query", "-W", "-f", "${Version}", package).stdout

    def test_linux(self):
        binary = Packages.binary(self, "amd64")
        self.check(DIST / f"valmor-cli-{VERSION}-linux-x86_64.cdx.json", binary, RELEASE_BUILD / "curl", {
            "openssl": self.package_version("libssl-dev"), "c-ares": self.package_version("libc-ares-dev"),
            "zlib": self.package_version("zlib1g-dev"), "glibc": self.package_version("libc6-dev"),
            "libstdc++": self.package_version("libstdc++-12-dev"), "libgcc": self.package_version("libgcc-12-dev")})
        self.assertTrue(self.package_version("libssl-dev").startswith("3."))

    @unittest.skipIf(os.environ.get("SKIP_WINDOWS") == "1", "no Windows archive in the set")
    def test_windows(self):
        name = f"valmor-cli-{VERSION}-windows-x86_64"
        with zipfile.ZipFile(DIST / f"{name}.zip") as z:
            binary = z.read(f"{name}/valmor-cli.exe")
        self.check(DIST / f"{name}.cdx.json", binary, WINDOWS_BUILD / "curl", {
            "zlib": dsc_version(WINDOWS_BUILD / "curl", "zlib"),
            "mingw-w64": self.package_version("mingw-w64-x86-64-dev"),
            "libstdc++": self.package_version("g++-mingw-w64-x86-64-posix"),
            "libgcc": self.package_version("gcc-mingw-w64-x86-64-posix")})


if __name__ == "__main__":
    unittest.main()
