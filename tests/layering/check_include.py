#!/usr/bin/env python3
"""Compiles one #include with a library's include path and checks the outcome.

  check_include.py COMPILER HEADER reachable|unreachable -I... -I...

"reachable": the header compiles. "unreachable": the compiler says the
header is not found (any other failure is a fault of the check, not a pass).
"""
import subprocess
import sys


def main():
    compiler, header, want, *flags = sys.argv[1:]
    source = f'#include "{header}"\nint main() {{ return 0; }}\n'
    run = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-x", "c++", *flags, "-"],
                         input=source, capture_output=True, text=True, timeout=120)
    if want == "reachable":
        ok = run.returncode == 0
    else:
        # g++ and clang++ say it in their own words.
        missing = (f"{header}: No such file or directory", f"'{header}' file not found")
        ok = run.returncode != 0 and any(text in run.stderr for text in missing)
    if not ok:
        print(f"#include \"{header}\": want {want}, exit {run.returncode}\n{run.stderr}")
        return 1
    print(f"#include \"{header}\": {want}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
