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
    """ca.pem and server.pem/server.key for localhost and 127.0.0.1; other.pem, a stranger CA."""
    def openssl(*args: str):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True, timeout=60)
    for ca in ("ca", "other"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                f"/CN=valmor {ca} CA", "-keyout", f"{ca}.key", "-out", f"{ca}.pem")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "server.key", "-out", "server.csr")
    (d / "ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", "server.pem")


# Schannel under Wine trusts whatever the server shows when it checks against
# the certificate store, so only a CA file (SSL_CERT_FILE, checked by libcurl
# itself) shows a check at work here; the store needs a real Windows.
@unittest.skipUnless(WINDOWS, "Schannel is the Windows build's TLS")
class WindowsHttps(unittest.TestCase):
    def test_ssl_cert_file_checks_the_chain_and_the_host_name(self):
        with tempfile.TemporaryDirectory(prefix="valmor-tls-") as tmp, IngestStub() as stub, \
                report_tree({"r/a.xml": REPORT}) as root:
            certs = Path(tmp)
            make_certs(certs)
            front = TlsFront(certs, int(stub.url.rsplit(":", 1)[1]))
            try:
                cases = [
                    # (host, CA file, exit code, start of the error line)
                    ("localhost", "ca.pem", 0, ""),
                    ("localhost", "other.pem", 1, "TLS certificate check failed: "),
                    # curl 7.88's Schannel matches DNS names only, never an
                    # IP address, even one the certificate names.
                    ("127.0.0.1", "ca.pem", 1, "TLS certificate check failed: "),
                ]
                for host, ca, code, error in cases:
                    with self.subTest(host=host, ca=ca):
                        url = f"https://{host}:{front.port}"
                        res = run_cli("upload", "-no-ci", "-run", "tls", "-retries", "0",
                                      str(root / "r"), env=upload_env(
                                          stub, VALMOR_URL=url, SSL_CERT_FILE=str(certs / ca)))
                        self.assertEqual(res.code, code, res)
                        if error:
                            self.assertIn(error, res.err, res)
                        else:
                            self.assertIn("→ прогон «tls»: ", res.out, res)
            finally:
                front.close()


if __name__ == "__main__":
    unittest.main()
