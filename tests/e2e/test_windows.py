"""The Windows build end to end: paths as Windows users write them.

Under Wine the Unix root is drive Z: and the Wine prefix's drive_c is C:, so
one report tree can be named in every spelling a Windows runner produces:
drive letters, backslashes, both separators mixed, Cyrillic names.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

from harness import (SOURCE_DIR, WINDOWS, IngestStub, SharedStubTestCase, junit_xml, report_tree,
                     run_cli, upload_env)

sys.path.insert(0, str(SOURCE_DIR / "tests" / "release"))
from empty_root import TlsFront  # noqa: E402

REPORT = junit_xml([("VLM-C1 login", "passed"), ("VLM-C2 logout", "failed")])
TREE = {"r/a.xml": REPORT, "r/sub/b.xml": REPORT}
RUN_NAME = r"\d{4}-\d\d-\d\d \d\d:\d\d»"


def on_z(path: Path) -> str:
    """A Unix path as Wine's drive Z: names it, with backslashes."""
    return "Z:" + str(path).replace("/", "\\")


@contextlib.contextmanager
def tree_on_c(files: dict[str, str]):
    """files in a fresh folder of drive C:; yields its Windows name, such as C:\\valmor-x."""
    prefix = os.environ.get("VALMOR_WINEPREFIX")
    if not prefix:
        raise unittest.SkipTest("VALMOR_WINEPREFIX is not set (run through ctest)")
    drive_c = Path(prefix) / "drive_c"
    drive_c.mkdir(parents=True, exist_ok=True)
    folder = Path(tempfile.mkdtemp(prefix="valmor-e2e-", dir=drive_c))
    try:
        for relative, content in files.items():
            (folder / relative).parent.mkdir(parents=True, exist_ok=True)
            (folder / relative).write_text(content, encoding="utf-8")
        yield "C:\\" + folder.name
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@unittest.skipUnless(WINDOWS, "Windows paths mean something only to the Windows build")
class WindowsPaths(SharedStubTestCase):
    def upload(self, *args: str, cwd=None):
        return run_cli("upload", "-no-ci", *args, env=upload_env(self.stub), cwd=cwd)

    def test_every_spelling_of_a_folder_is_walked(self):
        with report_tree(TREE) as root, tree_on_c(TREE) as c:
            cases = [
                # (spelling, files under it)
                (on_z(root / "r"), 2),
                (on_z(root / "r") + "\\", 2),
                (f"Z:{root}/r", 2),
                (on_z(root) + "/r/sub", 1),
                ("r\\sub", 1),
                (".\\r/sub\\", 1),
                (c + "\\r", 2),
                (c.replace("\\", "/") + "/r/sub/b.xml", 1),
                (c.lower() + "\\R\\SUB", 1),  # drive and names without regard to case
            ]
            for spelling, files in cases:
                with self.subTest(spelling):
                    res = self.upload("-run", "p", spelling, cwd=root)
                    self.assertEqual(res.code, 0, res)
                    self.assertIn(f"отчёт junit, файлов {files}, результатов {2 * files} →",
                                  res.out, res)

    def test_missing_paths_are_named_as_written(self):
        with report_tree(TREE) as root:
            for spelling in (on_z(root / "nope"), "C:\\nope\\a.xml", "r\\nope.xml"):
                with self.subTest(spelling):
                    res = self.upload(spelling, cwd=root)
                    self.assertEqual(res.code, 2, res)
                    self.assertEqual(res.out, "")
                    self.assertTrue(res.err.startswith(
                        f"ошибка: путь {spelling}: stat {spelling}: No such file or directory\n"),
                        res)
            self.assertEqual(self.stub.requests(), [])

    def test_cyrillic_names(self):
        files = {"Отчёты/вход в систему.xml": REPORT, "Отчёты/ещё папка/выход.xml": REPORT,
                 "плохой/отчёт.xml": "<html/>"}
        with report_tree(files) as root:
            res = self.upload("Отчёты", cwd=root)
            self.assertEqual(res.code, 0, res)
            self.assertIn("отчёт junit, файлов 2, результатов 4 →", res.out)
            self.assertRegex(res.out.splitlines()[1], "^прогон «Отчёты " + RUN_NAME)

            bad = on_z(root / "плохой" / "отчёт.xml")
            res = self.upload(bad, cwd=root)
            self.assertEqual(res.code, 2, res)
            self.assertEqual(res.err, f"ошибка: {bad}: корень <html> — не JUnit "
                                      "(ожидаю <testsuites> или <testsuite>)\n")
            self.assertEqual(len(self.stub.requests()), 1)

    def test_default_run_name_is_the_last_element_of_a_windows_path(self):
        with report_tree({"Отчёты/a.xml": REPORT}) as root, tree_on_c({"ci/junit/a.xml": REPORT}) as c:
            cases = [
                (on_z(root / "Отчёты") + "\\", "Отчёты"),
                (c + "\\ci\\junit", "junit"),
                (c + "\\ci/junit\\..", "ci"),
            ]
            for spelling, name in cases:
                with self.subTest(spelling):
                    res = self.upload(spelling)
                    self.assertEqual(res.code, 0, res)
                    self.assertRegex(res.out.splitlines()[1], f"^прогон «{name} " + RUN_NAME)



def make_certs(d: Path) -> None:
    """ca.pem and server.pem/server.key for localhost and 127.0.0.1; other.pem, a stranger CA;
    elsewhere/server.pem, from the same CA for a name and an address that are not these. Both
    are issued to the common name 127.0.0.1, which must count for nothing beside the
    subjectAltName."""
    def openssl(*args: str):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=60)
    for ca in ("ca", "other"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                f"/CN=valmor {ca} CA", "-keyout", f"{ca}.key", "-out", f"{ca}.pem")
    (d / "elsewhere").mkdir()
    for server, names in (("server", "DNS:localhost,IP:127.0.0.1"),
                          ("elsewhere/server", "DNS:valmor.invalid,IP:127.0.0.2")):
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
                "-keyout", f"{server}.key", "-out", "server.csr")
        (d / "ext").write_text(f"subjectAltName={names}\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", f"{server}.pem")


# Schannel under Wine trusts whatever the server shows when it checks against
# the certificate store, so only a CA file (SSL_CERT_FILE, checked by libcurl
# itself) shows a check at work here; the store needs a real Windows.
@unittest.skipUnless(WINDOWS, "Schannel is the Windows build's TLS")
class WindowsHttps(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="valmor-tls-")
        cls.certs = Path(cls.tmp.name)
        make_certs(cls.certs)
        cls.stub = IngestStub().start()
        backend = int(cls.stub.url.rsplit(":", 1)[1])
        cls.front = TlsFront(cls.certs, backend)
        cls.elsewhere = TlsFront(cls.certs / "elsewhere", backend)

    @classmethod
    def tearDownClass(cls):
        for front in (cls.front, cls.elsewhere):
            front.close()
        cls.stub.stop()
        cls.tmp.cleanup()

    def upload(self, url: str, **env: str | None):
        with report_tree({"r/a.xml": REPORT}) as root:
            return run_cli("upload", "-no-ci", "-run", "tls", "-retries", "0", str(root / "r"),
                           env=upload_env(self.stub, VALMOR_URL=url, **env))

    def test_ssl_cert_file_checks_the_chain_and_the_host_name_or_address(self):
        cases = [
            # (host, front, CA file, exit code, start of the error line)
            ("localhost", "front", "ca.pem", 0, ""),
            ("localhost", "front", "other.pem", 1, "TLS certificate check failed: "),
            # An address the certificate names, as internal endpoints behind
            # a corporate CA are often reached.
            ("127.0.0.1", "front", "ca.pem", 0, ""),
            ("127.0.0.1", "front", "other.pem", 1, "TLS certificate check failed: "),
            # The right CA, but a certificate for another name and address.
            ("127.0.0.1", "elsewhere", "ca.pem", 1, "TLS certificate check failed: "),
            ("localhost", "elsewhere", "ca.pem", 1, "TLS certificate check failed: "),
        ]
        for host, front, ca, code, error in cases:
            with self.subTest(host=host, front=front, ca=ca):
                url = f"https://{host}:{getattr(self, front).port}"
                res = self.upload(url, SSL_CERT_FILE=str(self.certs / ca))
                self.assertEqual(res.code, code, res)
                if error:
                    self.assertIn(error, res.err, res)
                else:
                    self.assertIn("→ прогон «tls»: ", res.out, res)

    def test_ssl_cert_dir_is_refused_only_where_tls_is_used(self):
        refused = ("ошибка: a certificate directory (SSL_CERT_DIR=C:\\certs) is not supported on "
                   "Windows; name a PEM bundle in SSL_CERT_FILE, or leave both unset to use the "
                   "Windows certificate store\n")
        https = f"https://localhost:{self.front.port}"
        ca = str(self.certs / "ca.pem")
        cases = [
            # (URL, environment, refused)
            (self.stub.url, {"SSL_CERT_DIR": "C:\\certs"}, False),
            (self.stub.url, {"SSL_CERT_DIR": "   "}, False),
            (https, {"SSL_CERT_DIR": " \t ", "SSL_CERT_FILE": f"  {ca} "}, False),
            (https, {"SSL_CERT_DIR": " C:\\certs ", "SSL_CERT_FILE": ca}, True),
            # Clear text to the server, but TLS to the proxy.
            (self.stub.url, {"SSL_CERT_DIR": "C:\\certs", "HTTP_PROXY": "https://127.0.0.1:9"},
             True),
        ]
        for url, env, is_refused in cases:
            with self.subTest(url=url, env=env):
                before = len(self.stub.requests())
                res = self.upload(url, **env)
                if is_refused:
                    self.assertEqual(res.code, 2, res)
                    self.assertTrue(res.err.endswith(refused), res)
                    self.assertEqual(len(res.out.splitlines()), 2, res)
                    self.assertEqual(len(self.stub.requests()), before, res)
                else:
                    self.assertEqual(res.code, 0, res)
                    self.assertIn("→ прогон «tls»: ", res.out, res)
                    self.assertEqual(len(self.stub.requests()), before + 1, res)


if __name__ == "__main__":
    unittest.main()
