"""The tool against the network software users put in its way.

squid (Basic, Digest and NTLM proxy authentication, CONNECT, NO_PROXY), nginx
(TLS with HTTP/2, a body limit, its own error pages, redirects) and mitmproxy
(TLS interception), each started here on loopback from its own folder, in
front of the ingest stand-in. Run by `make network-check BINARY=path`.
"""

from __future__ import annotations

import contextlib
import sys
import unittest
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))

from harness import (EMULATOR, TOKEN, WINDOWS, IngestStub, junit_xml,  # noqa: E402
                     report_tree, run_cli)

import servers  # noqa: E402

REPORT = junit_xml([("VLM-C1 login", "passed"), ("VLM-C2 logout", "failed")])
SECRET = servers.PROXY_PASSWORD
QUOTED = urllib.parse.quote(SECRET, safe="")
HINT_407 = "  прокси требует входа (407): "
# Without SSL_CERT_FILE, Wine's Schannel accepts any certificate (it checks
# neither chain nor name against the store): refusals by the store need a
# real Windows.
STORE_CHECKS = not WINDOWS
# The Windows libcurl does Digest and NTLM through SSPI: Wine has no Digest
# package, and its NTLM needs Samba's ntlm_auth; a real Windows has both.
SSPI_SCHEMES = not WINDOWS
# A slower start under an emulator (qemu, Wine): more time for each run.
RUN_TIMEOUT = 180 if (WINDOWS or EMULATOR) else 90


class Network(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stack = contextlib.ExitStack()
        try:
            cls.stub = cls.stack.enter_context(IngestStub())
            cls.stub_port = urllib.parse.urlsplit(cls.stub.url).port
            # Started side by side: squid and mitmdump take a second each.
            with ThreadPoolExecutor(5) as pool:
                squids = {scheme: pool.submit(servers.squid, scheme)
                          for scheme in ("basic", "digest", "ntlm")}
                nginx = pool.submit(servers.nginx, cls.stub_port)
                mitm = pool.submit(servers.mitmdump)
                started = [f.exception() for f in [*squids.values(), nginx, mitm]]
                for server in [f.result() for f in [*squids.values(), nginx, mitm]
                               if f.exception() is None]:
                    cls.stack.callback((server[0] if isinstance(server, tuple)
                                        else server).stop)
                for err in started:
                    if err is not None:
                        raise err
            cls.squid = {scheme: f.result() for scheme, f in squids.items()}
            cls.nginx, cls.nginx_plain, cls.cert = nginx.result()
            cls.mitm, cls.mitm_ca = mitm.result()
            cls.reports = cls.stack.enter_context(report_tree({
                "r/a.xml": REPORT,
                # Past nginx's 1 MB limit.
                "big/a.xml": junit_xml([(f"VLM-C{i} " + "x" * 200, "passed")
                                        for i in range(8000)]),
            }))
        except BaseException:
            cls.stack.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.stack.close()

    def upload(self, url: str, *flags: str, report: str = "r", **env: str):
        res = run_cli("upload", "-no-ci", "-run", "net", *flags, str(self.reports / report),
                      env={"VALMOR_URL": url, "VALMOR_TOKEN": TOKEN, **env}, timeout=RUN_TIMEOUT)
        # Neither the token nor a proxy password, whatever happened.
        for secret in (TOKEN, SECRET, QUOTED, "hunter22"):
            self.assertNotIn(secret, res.out + res.err, res)
        return res

    def proxy(self, scheme: str, password: str = QUOTED) -> str:
        port = self.squid[scheme].port
        return f"http://{servers.PROXY_USER}:{password}@127.0.0.1:{port}"

    @property
    def tls(self) -> str:
        return f"https://127.0.0.1:{self.nginx.port}"

    def test_proxy_authentication(self):
        # (name, squid's scheme, through, password, exit code, hint)
        cases = [
            ("Basic, http", "basic", "http", QUOTED, 0, None),
            ("Basic, CONNECT", "basic", "https", QUOTED, 0, None),
            ("Digest, http", "digest", "http", QUOTED, 0, None),
            ("Digest, CONNECT", "digest", "https", QUOTED, 0, None),
            ("NTLM, http", "ntlm", "http", QUOTED, 0, None),
            ("NTLM, CONNECT", "ntlm", "https", QUOTED, 0, None),
            ("wrong password, http: 407 answered", "basic", "http", "nope", 2, HINT_407),
            ("wrong password, CONNECT refused", "basic", "https", "nope", 1, HINT_407),
        ]
        for name, scheme, through, password, code, hint in cases:
            with self.subTest(name):
                if scheme != "basic" and not SSPI_SCHEMES:
                    self.skipTest("Wine's SSPI has no Digest, and its NTLM needs ntlm_auth")
                before = servers.access_log(self.squid[scheme]).count("\n")
                if through == "http":
                    res = self.upload(self.stub.url, "-retries", "0",
                                      http_proxy=self.proxy(scheme, password))
                else:
                    res = self.upload(self.tls, "-retries", "0", SSL_CERT_FILE=str(self.cert),
                                      HTTPS_PROXY=self.proxy(scheme, password))
                self.assertEqual(res.code, code, res)
                lines = res.err.splitlines()
                if hint:
                    self.assertTrue(lines[0].startswith("ошибка: "), res)
                    self.assertTrue(lines[1].startswith(hint), res)
                # It went through this squid.
                seen = servers.access_log(self.squid[scheme]).splitlines()[before:]
                verb = "CONNECT" if through == "https" else "POST"
                self.assertTrue([l for l in seen if f" {verb} " in l], seen)

    def test_no_proxy_forms(self):
        # The squid asks for credentials that are not given: a request that
        # goes through it ends with 407 (exit 2); one that goes direct is
        # accepted.
        proxy = f"http://127.0.0.1:{self.squid['basic'].port}"
        cases = [
            (f"127.0.0.1:{self.stub_port}", 0),
            ("localhost , 127.0.0.0/8", 0),
            ("*.0.0.1, .example", 2),
            ("[::1], ::1/128", 2),
            ("127.0.0.1:1", 2),
        ]
        for no_proxy, code in cases:
            with self.subTest(no_proxy):
                res = self.upload(self.stub.url, "-retries", "0", HTTP_PROXY=proxy,
                                  NO_PROXY=no_proxy)
                self.assertEqual(res.code, code, res)

    def test_nginx(self):
        cert = str(self.cert)
        big_ok = f"https://127.0.0.1:{self.nginx.port}"
        # (name, URL, flags, environment, report, exit code, start of the
        # error line, start of the hint)
        cases = [
            ("TLS with HTTP/2", self.tls, [], {"SSL_CERT_FILE": cert}, "r", 0, None, None),
            ("certificate refused", self.tls, [], {}, "r", 1,
             "ошибка: отчёт не отправлен после 1 попыт(ок): Post \"https://127.0.0.1:",
             "  не принят сертификат сервера 127.0.0.1; доверенные сертификаты взяты из: "),
            ("1 MB body limit", big_ok, [], {"SSL_CERT_FILE": cert}, "big", 2,
             "ошибка: HTTP 413: <html>", None),
            ("301 with credentials in its Location", self.tls + "/moved", [],
             {"SSL_CERT_FILE": cert}, "r", 2,
             "ошибка: HTTP 301: сервис переехал: https://ci:xxxxx@new.example/api/moved/ingest/"
             "v1/junit?", None),
            ("308 from http to https on another port keeps the token",
             f"http://127.0.0.1:{self.nginx_plain}", [], {"SSL_CERT_FILE": cert}, "r", 0,
             None, None),
            ("plain http to the TLS port", f"http://127.0.0.1:{self.nginx.port}", [],
             {"SSL_CERT_FILE": cert}, "r", 2, "ошибка: HTTP 400: <html>",
             "  на этом порту сервис ждёт https: укажите адрес с https://"),
            ("TLS to a plain http port", f"https://127.0.0.1:{self.stub_port}", [], {}, "r", 1,
             "ошибка: отчёт не отправлен после 1 попыт(ок): ",
             "  TLS с сервером 127.0.0.1 не сложился: "),
        ]
        for name, url, flags, env, report, code, error, hint in cases:
            with self.subTest(name):
                if name == "certificate refused" and not STORE_CHECKS:
                    continue  # Wine: see STORE_CHECKS
                res = self.upload(url, "-retries", "0", *flags, report=report, **env)
                self.assertEqual(res.code, code, res)
                lines = res.err.splitlines()
                if error is None:
                    self.assertIn("→ ", res.out, res)
                    continue
                self.assertTrue(lines[0].startswith(error), res)
                if hint is None:
                    self.assertEqual(len(lines), 1, res)
                else:
                    self.assertEqual(len(lines), 2, res)
                    self.assertTrue(lines[1].startswith(hint), res)
        # The developer build talks HTTP/2 to it, the static release
        # HTTP/1.1 (no nghttp2): either way through the same TLS port.
        self.assertRegex(self.nginx.log("access.log"),
                         r'"POST /ingest/v1/junit\?\S* HTTP/(2\.0|1\.1)" 201 ')

    def test_server_pages_stay_on_their_line(self):
        # nginx's own 502 page (a dead upstream) and a 503 whose body holds a
        # workflow command: each notice and the error line one line each.
        for path in ("/dead", "/inject"):
            with self.subTest(path):
                res = self.upload(self.tls + path, "-retries", "1",
                                  SSL_CERT_FILE=str(self.cert))
                self.assertEqual(res.code, 1, res)
                lines = res.err.splitlines()
                self.assertEqual(len(lines), 2, res)
                self.assertTrue(lines[0].startswith("повтор 2 из 2 через 1s: HTTP 50"), res)
                self.assertTrue(lines[1].startswith("ошибка: отчёт не отправлен после 2 попыт"), res)
                self.assertNotIn("\n::error::", res.err)

    def test_mitmproxy(self):
        # Intercepted TLS: refused by default, naming whose certificate;
        # accepted with the interceptor's CA in SSL_CERT_FILE.
        proxy = f"http://127.0.0.1:{self.mitm.port}"
        if STORE_CHECKS:
            res = self.upload(self.tls, "-retries", "0", HTTPS_PROXY=proxy)
            self.assertEqual(res.code, 1, res)
            error, hint = res.err.splitlines()
            self.assertIn("TLS certificate check failed: ", error)
            self.assertTrue(hint.startswith("  не принят сертификат сервера 127.0.0.1; "), res)
        res = self.upload(self.tls, "-retries", "0", HTTPS_PROXY=proxy,
                          SSL_CERT_FILE=str(self.mitm_ca))
        self.assertEqual(res.code, 0, res)


    def test_debug_view_through_the_proxy_and_tls(self):
        # The view through squid's CONNECT (Basic) to nginx's TLS: the proxy
        # with its password masked, the TLS peer's certificate, each phase's
        # time; the upload's own lines as without it (upload() also checks
        # that neither the token nor the password shows).
        env = {"SSL_CERT_FILE": str(self.cert), "HTTPS_PROXY": self.proxy("basic")}
        plain = self.upload(self.tls, "-retries", "0", **env)
        res = self.upload(self.tls, "-retries", "0", VALMOR_DEBUG="1", **env)
        self.assertEqual((plain.code, res.code), (0, 0), res)
        view = [line for line in res.err.splitlines() if line.startswith("[debug] ")]
        self.assertEqual([line for line in res.err.splitlines() if line not in view],
                         plain.err.splitlines())
        text = "\n".join(view)
        port = self.squid["basic"].port
        self.assertIn(f"[debug] прокси: http://{servers.PROXY_USER}:xxxxx@127.0.0.1:{port}\n", text)
        # The session's version and cipher: in libcurl's words with OpenSSL,
        # asked of Schannel on Windows.
        self.assertRegex(text, r"\[debug\] (\* SSL connection using TLSv1\.\d / \S|TLS: TLS 1\.\d, \S)")
        self.assertIn("[debug] сертификат сервера: subject ", text)
        self.assertIn("; действует до ", text)
        self.assertRegex(text, r"\[debug\] время: имя \S+ · соединение \S+ · TLS \d")
        self.assertRegex(text, r"\[debug\] < HTTP/\S+ 201")

if __name__ == "__main__":
    unittest.main()
