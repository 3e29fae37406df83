"""A password in the API URL never reaches the CI log.

The URL is printed in progress line 1, in transport errors and in every retry
notice (these also under -quiet); each shows the password as "xxxxx".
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


if __name__ == "__main__":
    unittest.main()
