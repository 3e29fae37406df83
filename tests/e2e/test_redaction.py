"""A password in the API URL or in a proxy variable never reaches the CI log.

The URL is printed in progress line 1, in transport errors and in every retry
notice (these also under -quiet); each shows the password as "xxxxx". A proxy
URL that libcurl cannot take is quoted whole in libcurl's words: masked too.
"""

from __future__ import annotations

import unittest
from concurrent.futures import ThreadPoolExecutor

from harness import IngestStub, junit_xml, report_tree, run_cli, upload_env

REPORT = junit_xml([("VLM-C1 login", "passed")])
PASSWORD = "S3cretPass"


class Redaction(unittest.TestCase):
    def test_password_never_printed(self):
        with IngestStub("--script", "reset*100") as stub, report_tree({"r/a.xml": REPORT}) as root:
            with_password = stub.url.replace("http://", f"http://ci-bot:{PASSWORD}@", 1)
            cases = [
                # (name, flags, extra environment)
                ("-url", ["-url", with_password], {}),
                ("-url, -quiet", ["-quiet", "-url", with_password], {}),
                ("VALMOR_URL", [], {"VALMOR_URL": with_password}),
                ("a URL that does not parse", ["-url", f"http://ci-bot:{PASSWORD}/x@[::1"], {}),
            ]
            # Side by side: each waits out one real retry pause.
            with ThreadPoolExecutor(len(cases)) as pool:
                results = list(pool.map(
                    lambda case: run_cli("upload", "-no-ci", "-retries", "1", *case[1],
                                         str(root / "r"), env=upload_env(stub, **case[2]),
                                         timeout=60),
                    cases))
            for (name, _, _), res in zip(cases, results):
                with self.subTest(name):
                    self.assertNotIn(PASSWORD, res.out + res.err)
                    self.assertIn("ci-bot:xxxxx@", res.out + res.err, res)
                    self.assertIn(res.code, (1, 2), res)

    def test_proxy_password_never_printed(self):
        secret = "S3cret#1"
        with IngestStub() as stub, report_tree({"r/a.xml": REPORT}) as root:
            cases = [
                # (name, variable, value)
                ("a '#' left unescaped", "http_proxy", f"http://ci-bot:{secret}@127.0.0.1:3128"),
                ("a '/' left unescaped", "HTTP_PROXY", "http://ci-bot:S3c/ret#1@127.0.0.1:3128"),
                ("port 99999", "ALL_PROXY", f"http://ci-bot:{secret}@127.0.0.1:99999"),
                ("a misspelt scheme", "http_proxy", f"htp://ci-bot:{secret}@127.0.0.1:3128"),
            ]
            with ThreadPoolExecutor(len(cases)) as pool:
                results = list(pool.map(
                    lambda case: run_cli("upload", "-no-ci", "-quiet", "-retries", "1",
                                         str(root / "r"),
                                         env=upload_env(stub, **{case[1]: case[2]}), timeout=60),
                    cases))
            for (name, _, value), res in zip(cases, results):
                with self.subTest(name):
                    self.assertNotIn("S3c", res.out + res.err, res)
                    self.assertEqual(res.code, 1, res)
                    self.assertTrue(res.err.startswith("повтор 2 из 2 через 1s: "), res)
            self.assertEqual(stub.requests(), [])


if __name__ == "__main__":
    unittest.main()
