"""What the checks of the release set share: where the set is, a throw-away
minisign key, and a loopback file server that stops by itself."""

from __future__ import annotations

import functools
import http.server
import importlib.machinery
import importlib.util
import os
import re
import shutil
import subprocess
import tarfile
import threading
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
DIST = Path(os.environ.get("VALMOR_DIST", ROOT / "dist")).resolve()
RELEASE_BUILD = Path(os.environ.get("VALMOR_RELEASE_BUILD", ROOT / "build-static")).resolve()
WINDOWS_BUILD = Path(os.environ.get("VALMOR_WINDOWS_BUILD", ROOT / "build-windows")).resolve()


def version() -> str:
    names = [p.name for p in DIST.glob("valmor-cli-*-linux-x86_64.tar.gz")]
    assert len(names) == 1, f"expected one x86-64 archive in {DIST}, found {names}"
    return re.fullmatch(r"valmor-cli-(.+)-linux-x86_64\.tar\.gz", names[0]).group(1)


def python_version(release: str) -> str:
    """The version of the wheels of RELEASE, as scripts/package-wheels makes it."""
    loader = importlib.machinery.SourceFileLoader("package_wheels", str(ROOT / "scripts/package-wheels"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module.python_version(release)


def archive_binary(archive: str) -> bytes:
    """The tool's binary in a release archive of the set."""
    top = archive.removesuffix(".tar.gz").removesuffix(".zip")
    if archive.endswith(".zip"):
        with zipfile.ZipFile(DIST / archive) as z:
            return z.read(f"{top}/valmor-cli.exe")
    with tarfile.open(DIST / archive) as tar:
        return tar.extractfile(f"{top}/valmor-cli").read()


def run(*cmd, check=True, **kw) -> subprocess.CompletedProcess:
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 120)
    return subprocess.run([str(c) for c in cmd], check=check, **kw)


def make_key(d: Path, password: str | None = None) -> tuple[Path, str]:
    """A new minisign key pair in D: (secret key file, public key text)."""
    args = ["minisign", "-G", "-f", "-p", d / "key.pub", "-s", d / "key.sec"]
    run(*args, *([] if password else ["-W"]),
        input=f"{password}\n{password}\n" if password else "")
    return d / "key.sec", (d / "key.pub").read_text().splitlines()[1]


def copy_set(dest: Path) -> Path:
    """The release set copied to DEST, to be changed there."""
    shutil.copytree(DIST, dest)
    return dest


def sign(dist: Path, key: Path, env_extra: dict | None = None) -> subprocess.CompletedProcess:
    env = {k: v for k, v in os.environ.items() if not k.startswith("VALMOR_SIGNING_")}
    env["VALMOR_SIGNING_KEY_FILE"] = str(key)
    env.update(env_extra or {})
    return run(ROOT / "scripts/sign-sums", dist, version(), env=env, check=False)


class _Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class FileServer:
    """Serves DIRECTORY over HTTP on 127.0.0.1 and shuts itself down after
    LIMIT seconds, whatever the test does."""

    def __init__(self, directory: Path, limit: float = 180):
        handler = functools.partial(_Quiet, directory=str(directory))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.2},
                                       daemon=True)
        self.timer = threading.Timer(limit, self.httpd.shutdown)

    def __enter__(self) -> "FileServer":
        self.thread.start()
        self.timer.start()
        return self

    def __exit__(self, *exc) -> None:
        self.timer.cancel()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(5)
