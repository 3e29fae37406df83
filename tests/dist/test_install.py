"""install.sh of the release set against a loopback server that serves the
set as <base>/<version>/ and <base>/latest/, signed with a throw-away key.
Each run sees only the tools put on its PATH, so that the downloader and the
presence of minisign are chosen per case."""

from __future__ import annotations

import os
import re
import shutil
import tempfile
import unittest
from pathlib import Path

from common import FileServer, copy_set, make_key, run, sign, version

TOOLS = ["sh", "uname", "mktemp", "tar", "gzip", "sha256sum", "cut", "sed", "head", "tail", "tr", "id",
         "rm", "mkdir", "cp", "chmod", "mv", "cat"]


class InstallScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="valmor-install-"))
        cls.version = version()
        key, cls.pubkey = make_key(cls.tmp)
        www = cls.tmp / "www"
        www.mkdir()
        good = cls.good = copy_set(www / cls.version)
        res = sign(good, key)
        assert res.returncode == 0, res.stderr
        (www / "latest").symlink_to(cls.version)
        cls.archive = f"valmor-cli-{cls.version}-linux-x86_64.tar.gz"

        # The same release with one byte of the archive changed, and with
        # that archive's sum put into SHA256SUMS (the signature then fails).
        bad = copy_set(www / "bad-archive")
        shutil.copy(good / "SHA256SUMS.minisig", bad)
        data = bytearray((good / cls.archive).read_bytes())
        data[len(data) // 2] ^= 0x01
        (bad / cls.archive).unlink()
        (bad / cls.archive).write_bytes(data)
        sums = copy_set(www / "bad-sums")
        shutil.copy(good / "SHA256SUMS.minisig", sums)
        (sums / cls.archive).unlink()
        (sums / cls.archive).write_bytes(data)
        new_sum = run("sha256sum", sums / cls.archive).stdout.split()[0]
        lines = [f"{new_sum}  {cls.archive}" if line.endswith(cls.archive) else line
                 for line in (good / "SHA256SUMS").read_text().splitlines()]
        (sums / "SHA256SUMS").unlink()
        (sums / "SHA256SUMS").write_text("\n".join(lines) + "\n")
        unsigned = copy_set(www / "no-signature")
        (unsigned / "SHA256SUMS.minisig").unlink(missing_ok=True)

        cls.server = FileServer(www).__enter__()
        # The set's script as make dist writes it when signing with this key,
        # and as it is without a key.
        text = (good / "install.sh").read_text()
        assert re.search(r'(?m)^default_pubkey=".*"$', text)
        cls.script = cls.tmp / "install.sh"
        cls.script.write_text(re.sub(r'(?m)^default_pubkey=".*"$', f'default_pubkey="{cls.pubkey}"', text))
        cls.unsigned_script = cls.tmp / "install-unsigned.sh"
        cls.unsigned_script.write_text(re.sub(r'(?m)^default_pubkey=".*"$', 'default_pubkey=""', text))

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        shutil.rmtree(cls.tmp)

    def install(self, *args, tools=("curl", "minisign"), machine=None, signed=True):
        """Runs the script with only TOOLS beyond the basics on PATH; returns
        (result, install directory)."""
        case = Path(tempfile.mkdtemp(dir=self.tmp))
        bin_dir = case / "tools"
        bin_dir.mkdir()
        for tool in TOOLS + list(tools):
            (bin_dir / tool).symlink_to(shutil.which(tool))
        if machine:
            os_name, arch = machine
            (bin_dir / "uname").unlink()
            (bin_dir / "uname").write_text(
                f'#!/bin/sh\ncase "$1" in -s) echo {os_name} ;; -m) echo {arch} ;; esac\n')
            (bin_dir / "uname").chmod(0o755)
        env = {"PATH": str(bin_dir), "HOME": str(case / "home"), "TMPDIR": str(case),
               "VALMOR_DOWNLOAD_URL": self.server.url}
        target = case / "bin"
        script = self.script if signed else self.unsigned_script
        res = run("sh", script, "--dir", target, *args, env=env, check=False)
        return res, target

    def assertNothingInstalled(self, res, target, message):
        # 4: a code valmor-cli never uses, so never taken for its 1 (no service).
        self.assertEqual(res.returncode, 4, res.stderr)
        self.assertIn(message, res.stderr)
        self.assertFalse(target.exists() and any(target.iterdir()),
                         f"left in {target}: {list(target.iterdir()) if target.exists() else ''}")
        # Its own temporary files are gone too.
        self.assertEqual([p.name for p in target.parent.iterdir()], ["tools"])

    def test_clean_install_runs(self):
        cases = [
            ("curl, pinned version", ["--version", self.version], ("curl", "minisign")),
            ("wget, v-prefixed version", ["--version", f"v{self.version}"], ("wget", "minisign")),
            ("latest, signature required", ["--require-signature"], ("curl", "minisign")),
        ]
        res, target = self.install("--require-signature", f"--pubkey={self.pubkey}", signed=False)
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("signature of SHA256SUMS checked (minisign)", res.stderr)
        for name, args, tools in cases:
            with self.subTest(name):
                res, target = self.install(*args, tools=tools)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn("signature of SHA256SUMS checked (minisign)", res.stderr)
                self.assertEqual(sorted(p.name for p in target.iterdir()), ["valmor-cli"])
                self.assertEqual(os.stat(target / "valmor-cli").st_mode & 0o777, 0o755)
                out = run(target / "valmor-cli", "version").stdout
                self.assertIn(self.version, out)
                self.assertIn(f"installed {target}/valmor-cli", res.stderr)

    def test_tampering_refused_nothing_installed(self):
        cases = [
            ("changed archive", "bad-archive", ("curl", "minisign"),
             f"{self.archive} does not match SHA256SUMS"),
            ("changed archive, no minisign", "bad-archive", ("curl",),
             f"{self.archive} does not match SHA256SUMS"),
            ("changed archive and sums", "bad-sums", ("curl", "minisign"),
             "does not match its signature: nothing installed"),
            ("signature missing", "no-signature", ("curl", "minisign"),
             "this release set is not signed: "),
            ("signature missing, wget", "no-signature", ("wget", "minisign"),
             "this release set is not signed: "),
        ]
        for name, where, tools, message in cases:
            for required in [[], ["--require-signature"]] if "minisign" in tools else [[]]:
                with self.subTest(name, required=bool(required)):
                    res, target = self.install("--version", where, *required, tools=tools)
                    self.assertNothingInstalled(res, target, message)

    def test_public_key_as_text_or_file(self):
        """--pubkey takes the key line, the whole minisign.pub, or a file
        holding it; anything else is refused before a download is run."""
        pub = self.tmp / "key.pub"
        for name, key in [("key line", self.pubkey), ("minisign.pub text", pub.read_text()),
                          ("file", str(pub)), ("file, CRLF", str(self.crlf_copy(pub)))]:
            with self.subTest(name):
                res, target = self.install("--require-signature", "--pubkey", key, signed=False)
                self.assertEqual(res.returncode, 0, res.stderr)
                self.assertIn("signature of SHA256SUMS checked (minisign)", res.stderr)
        res, target = self.install("--pubkey", str(self.tmp / "no-such.pub"), signed=False)
        self.assertNothingInstalled(res, target, "--pubkey: neither a minisign public key nor a file holding one")

    def crlf_copy(self, pub: Path) -> Path:
        copy = self.tmp / "key-crlf.pub"
        copy.write_bytes(pub.read_bytes().replace(b"\n", b"\r\n"))
        return copy

    def test_signature_policy(self):
        res, target = self.install("--version", self.version, tools=("curl",))
        self.assertEqual(res.returncode, 0, res.stderr)
        self.assertIn("signature not checked: minisign is not installed", res.stderr)
        for name, tools, signed, message in [
            ("no minisign", ("curl",), True, "--require-signature: minisign is not installed"),
            ("no public key", ("curl", "minisign"), False, "--require-signature: no public key"),
        ]:
            with self.subTest(name):
                res, target = self.install("--version", self.version, "--require-signature",
                                           tools=tools, signed=signed)
                self.assertNothingInstalled(res, target, message)

    def test_unknown_platform_refused(self):
        builds = " ".join(sorted(re.findall(r"-(linux-[a-z0-9_]+)\.tar\.gz$",
                                            (self.good / "SHA256SUMS").read_text(), re.M)))
        cases = [
            (("Linux", "riscv64"),
             f"release {self.version} has no build for linux-riscv64 (Linux riscv64); it has: {builds}\n"),
            (("Darwin", "arm64"), "there is no valmor-cli build for Darwin arm64; there are builds for"),
        ]
        for machine, message in cases:
            with self.subTest(machine):
                res, target = self.install("--version", self.version, machine=machine)
                self.assertNothingInstalled(res, target, message)

    def test_bad_usage(self):
        res, target = self.install("--frobnicate")
        self.assertEqual(res.returncode, 2)
        self.assertIn("unknown option --frobnicate", res.stderr)
        res, target = self.install("--version", tools=("curl",))
        self.assertEqual(res.returncode, 2)
        self.assertIn("--version needs a value", res.stderr)


if __name__ == "__main__":
    unittest.main()
