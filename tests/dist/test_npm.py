"""The npm packages of the release set: what each holds, and the tool run
through them after they went through a real registry on loopback (verdaccio,
registry.py): installed in a fresh folder by npm, run through npx and the
installed bin, against the ingest stand-in, with exit codes and signals
compared with the bare binary's. The launcher's choice of binary for a
platform this machine is not (Windows, where Node does not run under Wine
here) is checked by calling it with that platform."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest
from pathlib import Path

from common import DIST, ROOT, archive_binary, version

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from harness import TOKEN, IngestStub, junit_xml  # noqa: E402
from registry import Registry  # noqa: E402

VERSION = version()
PLATFORMS = {"linux-x64": f"valmor-cli-{VERSION}-linux-x86_64.tar.gz",
             "linux-arm64": f"valmor-cli-{VERSION}-linux-arm64.tar.gz",
             "win32-x64": f"valmor-cli-{VERSION}-windows-x86_64.zip"}
PRESENT = {p: a for p, a in PLATFORMS.items() if (DIST / a).exists()}
MATCHED = junit_xml([("VLM-C1 login", "passed"), ("VLM-C2 logout", "failed")])
UNMATCHED = junit_xml([("VLM-C1 login", "passed"), ("no key here", "passed")])


def package(name: str) -> dict[str, tuple[bytes, int]]:
    """The files of an npm tarball in the set: path under package/ -> (content, mode)."""
    with tarfile.open(DIST / name) as tar:
        return {m.name.removeprefix("package/"): (tar.extractfile(m).read(), m.mode)
                for m in tar.getmembers() if m.isfile()}


class Contents(unittest.TestCase):
    def test_platform_packages_hold_the_archives_binaries(self):
        for platform, archive in PRESENT.items():
            with self.subTest(platform):
                files = package(f"valmor-cli-{platform}-{VERSION}.tgz")
                manifest = json.loads(files["package.json"][0])
                os_name, cpu = platform.split("-")
                self.assertEqual((manifest["name"], manifest["version"], manifest["os"], manifest["cpu"]),
                                 (f"@valmor-cli/{platform}", VERSION, [os_name], [cpu]))
                # Static binaries: no libc field, so musl systems take them too.
                self.assertNotIn("libc", manifest)
                self.assertNotIn("scripts", manifest)
                self.assertNotIn("bin", manifest)
                binary = "bin/valmor-cli.exe" if os_name == "win32" else "bin/valmor-cli"
                self.assertEqual(files[binary], (archive_binary(archive), 0o755))
                self.assertTrue(any(name.startswith("licenses/curl") for name in files), sorted(files))

    def test_main_package_depends_on_every_platform_of_the_set_and_runs_nothing_at_install(self):
        files = package(f"valmor-cli-{VERSION}.tgz")
        manifest = json.loads(files["package.json"][0])
        self.assertEqual(manifest["optionalDependencies"],
                         {f"@valmor-cli/{p}": VERSION for p in PRESENT})
        self.assertEqual(manifest["bin"], {"valmor-cli": "bin/valmor-cli.js"})
        self.assertNotIn("scripts", manifest)
        self.assertNotIn("dependencies", manifest)
        self.assertEqual(files["bin/valmor-cli.js"][1], 0o755)
        self.assertIn("homepage", manifest)
        self.assertIn("LicenseRef-valmor-cli", manifest["license"])


class LauncherChoice(unittest.TestCase):
    """The launcher's locate() and missing() for platforms other than this one."""

    def call(self, expr: str):
        script = ("const l = require(process.argv[1]);"
                  "const resolve = (n) => { if (n.startsWith('@valmor-cli/win32-x64/') ||"
                  " n.startsWith('@valmor-cli/linux-arm64/')) return '/m/node_modules/' + n;"
                  " throw new Error('not found'); };"
                  f"process.stdout.write(JSON.stringify({expr}));")
        launcher = ROOT / "packaging/registries/npm/valmor-cli.js"
        done = subprocess.run(["node", "-e", script, str(launcher)], capture_output=True, text=True,
                              timeout=30, check=True)
        return json.loads(done.stdout)

    def test_binary_per_platform(self):
        cases = [("win32", "x64", "/m/node_modules/@valmor-cli/win32-x64/bin/valmor-cli.exe"),
                 ("linux", "arm64", "/m/node_modules/@valmor-cli/linux-arm64/bin/valmor-cli"),
                 ("linux", "x64", None),   # its package not installed
                 ("freebsd", "x64", None)]
        for platform, arch, want in cases:
            with self.subTest(f"{platform}-{arch}"):
                self.assertEqual(self.call(f"l.locate('{platform}', '{arch}', resolve)"), want)

    def test_message_names_the_builds(self):
        builds = "['linux-x64', 'linux-arm64', 'win32-x64']"
        other = self.call(f"l.missing('freebsd', 'x64', {builds})")
        self.assertIn("no build for freebsd-x64", other)
        self.assertIn("linux-x64, linux-arm64, win32-x64", other)
        omitted = self.call(f"l.missing('linux', 'arm64', {builds})")
        self.assertIn("@valmor-cli/linux-arm64", omitted)
        self.assertIn("not installed", omitted)


def children(pid: int) -> list[int]:
    """The PIDs whose parent is PID."""
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
                found.append(int(entry.name))
    return found


@unittest.skipUnless("linux-x64" in PRESENT, "the set has no linux-x64 package")
class ThroughTheRegistry(unittest.TestCase):
    """One registry with the set's packages, one install from it for the class."""

    @classmethod
    def setUpClass(cls):
        cls.registry = Registry().start()
        cls.tmp = Path(tempfile.mkdtemp(prefix="valmor-npm-"))
        try:
            publish = [subprocess.Popen(["npm", "publish", "--access", "public", str(tgz)], cwd=cls.tmp,
                                        env=cls.registry.env(cls.tmp), stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE)
                       for tgz in sorted(DIST.glob(f"valmor-cli*-{VERSION}.tgz"))]
            for proc in publish:
                _, err = proc.communicate(timeout=120)
                assert proc.returncode == 0, err.decode(errors="replace")
            cls.project = cls.install("project")
            cls.stub = IngestStub().start()
            reports = cls.tmp / "reports"
            for name, text in (("ok/a.xml", MATCHED), ("unmatched/a.xml", UNMATCHED)):
                (reports / name).parent.mkdir(parents=True, exist_ok=True)
                (reports / name).write_text(text)
            cls.reports = reports
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "stub", None):
            cls.stub.stop()
        cls.registry.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def install(cls, folder: str, *flags: str) -> Path:
        where = cls.tmp / folder
        where.mkdir()
        (where / "package.json").write_text('{"name": "a-ci-job", "private": true}\n')
        done = subprocess.run(["npm", "install", *flags, f"valmor-cli@{VERSION}"], cwd=where,
                              env=cls.registry.env(where), capture_output=True, text=True, timeout=180)
        assert done.returncode == 0, done.stderr
        return where

    def env(self, where: Path) -> dict[str, str]:
        env = self.registry.env(where)
        env.update({"VALMOR_URL": self.stub.url, "VALMOR_TOKEN": TOKEN, "LANG": "C.UTF-8"})
        return env

    def run_tool(self, command: list[str], where: Path, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([*command, *args], cwd=where, env=self.env(where), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)

    def bins(self, where: Path) -> dict[str, list[str]]:
        binary = where / "node_modules/@valmor-cli/linux-x64/bin/valmor-cli"
        return {"bare": [str(binary)], "bin": [str(where / "node_modules/.bin/valmor-cli")]}

    def test_install_takes_this_platforms_package_only_and_locks_all(self):
        installed = sorted(p.name for p in (self.project / "node_modules/@valmor-cli").iterdir())
        self.assertEqual(installed, ["linux-x64"])
        # The lock names every platform's package, so that it installs
        # the right one on whatever machine runs npm ci.
        lock = json.loads((self.project / "package-lock.json").read_text())
        for platform in PRESENT:
            entry = lock["packages"][f"node_modules/@valmor-cli/{platform}"]
            self.assertTrue(entry["integrity"].startswith("sha512-"), entry)
            self.assertTrue(entry["optional"], entry)

    def test_npx_version_and_upload(self):
        npx = ["npx", "--no-install", "valmor-cli"]
        done = self.run_tool(npx, self.project, "version")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, f"valmor-cli v{VERSION}\n".encode(), b""))
        before = len(self.stub.requests())
        done = self.run_tool(npx, self.project, "upload", "-no-ci", "-strict", f"{self.reports}/unmatched")
        self.assertEqual(done.returncode, 3, done)
        self.assertEqual(len(self.stub.requests()), before + 1)

    def test_exit_codes_and_streams_as_the_bare_binary(self):
        r = str(self.reports)
        cases = [("accepted", 0, ["upload", "-no-ci", "-run", "n", "-json", f"{r}/ok"]),
                 ("not delivered", 1, ["upload", "-no-ci", "-run", "n", "-retries", "0", f"{r}/ok"]),
                 ("usage", 2, ["upload", "-no-ci"]),
                 ("unknown command", 2, ["nope"]),
                 ("strict", 3, ["upload", "-no-ci", "-run", "n", "-strict", f"{r}/unmatched"])]
        for name, code, args in cases:
            with self.subTest(name):
                results = {}
                for how, command in self.bins(self.project).items():
                    if name == "not delivered":
                        self.stub.set_script("503")
                    results[how] = self.run_tool(command, self.project, *args)
                    self.assertEqual(results[how].returncode, code, results[how])
                # Each accepted upload is a new run, at a URL of its own.
                bare, through = ([re.sub(rb"/runs/run-\d+", b"", out) for out in (r.stdout, r.stderr)]
                                 for r in (results["bare"], results["bin"]))
                if name == "accepted":
                    bare[0], through[0] = json.loads(bare[0])["matched"], json.loads(through[0])["matched"]
                self.assertEqual(through, bare)

    def test_signals_during_an_upload(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            results = {}
            for how, command in self.bins(self.project).items():
                with self.subTest(f"{signum.name} {how}"):
                    self.stub.set_script("503*10")
                    with tempfile.TemporaryFile() as err:
                        proc = subprocess.Popen([*command, "upload", "-no-ci", "-json", f"{self.reports}/ok"],
                                                cwd=self.project, env=self.env(self.project),
                                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
                        try:
                            deadline = time.monotonic() + 20
                            while "повтор 2 из" not in self.read(err).decode(errors="replace"):
                                self.assertLess(time.monotonic(), deadline, self.read(err))
                                self.assertIsNone(proc.poll(), self.read(err))
                                time.sleep(0.05)
                            proc.send_signal(signum)
                            results[how] = (proc.wait(timeout=15), self.read(err).decode().splitlines()[-1])
                        finally:
                            if proc.poll() is None:
                                proc.kill()
                                proc.wait()
            self.assertEqual(results["bin"], results["bare"])
            self.assertEqual(results["bare"][0], 1, results)
            self.assertTrue(results["bare"][1].endswith("context canceled"), results)

    @staticmethod
    def read(f) -> bytes:
        f.seek(0)
        return f.read()

    def test_a_signal_that_ends_the_tool_ends_the_launcher_alike(self):
        # A stalled exchange: the tool waits on the stand-in, the launcher on it.
        self.stub.set_script("delay:30")
        proc = subprocess.Popen([*self.bins(self.project)["bin"], "upload", "-no-ci", f"{self.reports}/ok"],
                                cwd=self.project, env=self.env(self.project), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            tool = []
            while not tool:
                self.assertLess(time.monotonic(), deadline, "the launcher started no tool")
                tool = children(proc.pid)
                time.sleep(0.05)
            os.kill(tool[0], signal.SIGKILL)
            self.assertEqual(proc.wait(timeout=15), -signal.SIGKILL)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            self.stub.reset()

    def test_ignore_scripts_installs_the_same(self):
        where = self.install("ignore-scripts", "--ignore-scripts")
        done = self.run_tool([str(where / "node_modules/.bin/valmor-cli")], where, "version")
        self.assertEqual((done.returncode, done.stdout), (0, f"valmor-cli v{VERSION}\n".encode()))

    def test_no_build_for_the_platform(self):
        where = self.install("freebsd", "--os=freebsd")
        self.assertFalse((where / "node_modules/@valmor-cli").exists())
        done = self.run_tool([str(where / "node_modules/.bin/valmor-cli")], where, "version")
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"@valmor-cli/linux-x64", done.stderr)
        self.assertIn(b"not installed", done.stderr)
        self.assertEqual(done.stdout, b"")


if __name__ == "__main__":
    unittest.main()
