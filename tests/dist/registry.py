"""A real npm registry on loopback: verdaccio (the npm package pinned in
tests/dist/npm, installed by scripts/check-dist into the folder VALMOR_VERDACCIO
names) with its own storage and no uplink, so that nothing is fetched from
elsewhere; started on a free port, stopped by its PID."""

from __future__ import annotations

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Registry:
    def __init__(self, startup_limit: float = 60):
        self.startup_limit = startup_limit
        self.home = Path()
        self.proc: subprocess.Popen | None = None
        self.url = ""

    def start(self) -> "Registry":
        modules = os.environ.get("VALMOR_VERDACCIO")
        if not modules:
            raise unittest.SkipTest("VALMOR_VERDACCIO is not set (scripts/check-dist installs verdaccio)")
        self.home = Path(tempfile.mkdtemp(prefix="valmor-registry-"))
        self.npmrc = self.home / "npmrc"
        port = free_port()
        self.url = f"http://127.0.0.1:{port}/"
        config = self.home / "config.yaml"
        # JSON is YAML: no quoting to get wrong.
        config.write_text(json.dumps({
            "storage": str(self.home / "storage"),
            "auth": {"htpasswd": {"file": str(self.home / "htpasswd")}},
            "uplinks": {},
            "packages": {"**": {"access": "$all", "publish": "$authenticated"}},
            "server": {"keepAliveTimeout": 1},
            "log": {"type": "stdout", "format": "pretty", "level": "warn"},
        }))
        log = open(self.home / "verdaccio.log", "wb")
        self.proc = subprocess.Popen(
            [shutil.which("node") or "node", Path(modules) / "node_modules/verdaccio/bin/verdaccio",
             "--config", config, "--listen", f"127.0.0.1:{port}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, cwd=self.home)
        log.close()
        deadline = time.monotonic() + self.startup_limit
        while True:
            try:
                with urllib.request.urlopen(self.url + "-/ping", timeout=2):
                    break
            except (urllib.error.URLError, ConnectionError):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    log = self.log()
                    self.stop()
                    raise RuntimeError(f"verdaccio did not start:\n{log}")
                time.sleep(0.2)
        token = self._add_user("ci", "ci-password-1")
        host = self.url.removeprefix("http:")
        self.npmrc.write_text(f"registry={self.url}\n{host}:_authToken={token}\n"
                              "audit=false\nfund=false\nupdate-notifier=false\n")
        return self

    def _add_user(self, name: str, password: str) -> str:
        body = json.dumps({"name": name, "password": password, "type": "user"}).encode()
        request = urllib.request.Request(f"{self.url}-/user/org.couchdb.user:{name}", data=body,
                                         method="PUT", headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.load(answer)["token"]

    def env(self, folder: Path) -> dict[str, str]:
        """npm's settings for a run in FOLDER: this registry, a cache of its own."""
        env = {k: v for k, v in os.environ.items() if not k.lower().startswith("npm_config_")}
        env.update({"npm_config_userconfig": str(self.npmrc),
                    "npm_config_cache": str(self.home / "cache"),
                    "npm_config_registry": self.url})
        return env

    def log(self) -> str:
        path = self.home / "verdaccio.log"
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)
            self.proc = None
        if self.home != Path():
            shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self) -> "Registry":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()

