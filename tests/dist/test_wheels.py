"""The Python wheels of the release set: names and tags, RECORD against every
entry, the metadata (twine check, from Debian), and pip installing the wheel
for this machine into a fresh venv with no index, the tool then run from the
venv's bin against the ingest stand-in; a wheel for another platform is
refused."""

from __future__ import annotations

import base64
import csv
import hashlib
import io
import shutil
import sys
import tempfile
import unittest
import zipfile
from pathlib import Path

from common import DIST, ROOT, archive_binary, python_version, run, version

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import TOKEN, IngestStub, junit_xml  # noqa: E402

VERSION = version()

PYVERSION = python_version(VERSION)
TAGS = {f"valmor-cli-{VERSION}-linux-x86_64.tar.gz":
        "manylinux_2_17_x86_64.manylinux2014_x86_64.musllinux_1_1_x86_64",
        f"valmor-cli-{VERSION}-linux-arm64.tar.gz":
        "manylinux_2_17_aarch64.manylinux2014_aarch64.musllinux_1_1_aarch64",
        f"valmor-cli-{VERSION}-windows-x86_64.zip": "win_amd64"}
WHEELS = {f"valmor_cli-{PYVERSION}-py3-none-{tags}.whl": archive
          for archive, tags in TAGS.items() if (DIST / archive).exists()}
HOST_WHEEL = f"valmor_cli-{PYVERSION}-py3-none-{TAGS[f'valmor-cli-{VERSION}-linux-x86_64.tar.gz']}.whl"


class Contents(unittest.TestCase):
    def test_every_archive_has_its_wheel_and_no_sdist(self):
        self.assertEqual({p.name for p in DIST.glob("valmor_cli-*")}, set(WHEELS))

    def test_wheel_layout_tags_and_record(self):
        for name, archive in WHEELS.items():
            with self.subTest(name), zipfile.ZipFile(DIST / name) as z:
                info = f"valmor_cli-{PYVERSION}.dist-info"
                names = z.namelist()
                self.assertEqual(names[-1], f"{info}/RECORD")
                self.assertEqual(names[:-1], sorted(names[:-1]))
                wheel = z.read(f"{info}/WHEEL").decode()
                tags = [line.removeprefix("Tag: py3-none-") for line in wheel.splitlines()
                        if line.startswith("Tag: ")]
                self.assertEqual(".".join(tags), TAGS[archive])
                self.assertIn("Root-Is-Purelib: false\n", wheel)

                # RECORD: every other entry once, with its right hash and size.
                rows = list(csv.reader(io.StringIO(z.read(f"{info}/RECORD").decode())))
                self.assertEqual(sorted(r[0] for r in rows), sorted(names))
                for path, digest, size in rows:
                    if path == f"{info}/RECORD":
                        self.assertEqual((digest, size), ("", ""))
                        continue
                    data = z.read(path)
                    want = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
                    self.assertEqual((digest, int(size)), (f"sha256={want}", len(data)), path)

                script = f"valmor_cli-{PYVERSION}.data/scripts/valmor-cli" + (".exe" if "win" in name else "")
                self.assertEqual(z.read(script), archive_binary(archive))
                self.assertEqual(z.getinfo(script).external_attr >> 16 & 0o777, 0o755)
                self.assertEqual(len({i.date_time for i in z.infolist()}), 1)

                meta = z.read(f"{info}/METADATA").decode()
                for field in ("Name: valmor-cli", f"Version: {PYVERSION}", "License: LicenseRef-valmor-cli",
                              "Home-page: https://", "Description-Content-Type: text/markdown"):
                    self.assertIn(f"\n{field}", meta)
                self.assertIn(f"pipx run --spec valmor-cli=={PYVERSION} valmor-cli", meta)
                self.assertTrue(any(n.startswith(f"{info}/licenses/curl") for n in names))

    def test_twine_check(self):
        done = run("twine", "check", "--strict", *[DIST / n for n in WHEELS], check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)


@unittest.skipUnless(HOST_WHEEL in WHEELS, "the set has no Linux x86-64 wheel")
class PipInstall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="valmor-wheel-"))
        # Debian's python3 and its venv, whose pip comes with it: no index.
        run("/usr/bin/python3", "-m", "venv", cls.tmp / "venv")
        cls.pip = [cls.tmp / "venv/bin/python", "-m", "pip", "--disable-pip-version-check", "--no-cache-dir"]

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_installed_binary_runs_from_the_venv(self):
        done = run(*self.pip, "install", "--no-index", "--find-links", DIST, f"valmor-cli=={PYVERSION}", check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        tool = self.tmp / "venv/bin/valmor-cli"
        self.assertEqual(tool.read_bytes(), archive_binary(f"valmor-cli-{VERSION}-linux-x86_64.tar.gz"))
        self.assertEqual(run(tool, "version").stdout, f"valmor-cli v{VERSION}\n")

        reports = self.tmp / "reports"
        reports.mkdir()
        (reports / "ok.xml").write_text(junit_xml([("VLM-C1 login", "passed"), ("no key", "passed")]))
        env = {"PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "VALMOR_TOKEN": TOKEN}
        with IngestStub() as stub:
            env["VALMOR_URL"] = stub.url
            cases = [("", ["upload", "-no-ci", reports], 0), ("503", ["upload", "-no-ci", "-retries", "0", reports], 1),
                     ("", ["upload", "-no-ci"], 2), ("", ["upload", "-no-ci", "-strict", reports], 3)]
            for script, args, code in cases:
                with self.subTest(code=code):
                    stub.set_script(script)
                    done = run(tool, *args, env=env, check=False)
                    self.assertEqual(done.returncode, code, done.stderr)
            self.assertEqual(len(stub.requests()), 3)

        done = run(*self.pip, "uninstall", "-y", "valmor-cli", check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertFalse(tool.exists())

    def test_wheel_for_another_platform_refused(self):
        for name in WHEELS:
            if name == HOST_WHEEL:
                continue
            with self.subTest(name):
                done = run(*self.pip, "install", "--no-index", DIST / name, check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn("is not a supported wheel on this platform", done.stderr)


if __name__ == "__main__":
    unittest.main()
