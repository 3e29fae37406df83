"""Flag mistakes end to end: the parser's or the collection's line exactly as
before, one hint line under it, exit code 2."""

from __future__ import annotations

import unittest

from harness import TOKEN, junit_xml, report_tree, run_cli


class FlagHints(unittest.TestCase):
    def test_each_mistake_keeps_its_line_and_gains_a_hint(self):
        with report_tree({"r/a.xml": junit_xml([("VLM-C1 a", "passed")])}) as root:
            r = str(root / "r")
            cases = [
                (["-evn", "stage", r],
                 "flag provided but not defined: -evn\n", "  может быть, -env?\n"),
                (["--Quiet", r],
                 "flag provided but not defined: -Quiet\n", "  может быть, -quiet?\n"),
                (["-token", TOKEN, r],
                 "flag provided but not defined: -token\n",
                 "  токен берётся только из окружения, VALMOR_TOKEN: флагом он попал бы в лог CI\n"),
                (["-timeout", "30", r],
                 'invalid value "30" for flag -timeout: parse error\n',
                 "  длительность пишется с единицей: 30s, 2m, 1m30s (0 — без ограничения)\n"),
                ([r, "-env", "stage"],
                 "ошибка: путь -env: stat -env: No such file or directory\n",
                 "  флаги ставятся перед путями: valmor-cli upload -env stage <путь>...\n"),
                ([r, "-dry-run"],
                 "ошибка: путь -dry-run: stat -dry-run: No such file or directory\n",
                 "  флаги ставятся перед путями: valmor-cli upload -dry-run <путь>...\n"),
            ]
            for args, line, hint in cases:
                with self.subTest(args=args[:2]):
                    res = run_cli("upload", "-no-ci", *args, env={"VALMOR_TOKEN": TOKEN})
                    self.assertEqual(res.code, 2, res)
                    self.assertEqual(res.out, "")
                    self.assertTrue(res.err.startswith(line + hint), res)
                    # The token given as a flag is never echoed back.
                    self.assertNotIn(TOKEN[5:], res.err)

    def test_no_hint_where_none_helps(self):
        res = run_cli("upload", "-verbose", "r")
        self.assertEqual(res.code, 2, res)
        self.assertTrue(res.err.startswith("flag provided but not defined: -verbose\n"
                                           "Использование: valmor-cli upload"), res)


if __name__ == "__main__":
    unittest.main()
