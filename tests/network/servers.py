"""Real network software for the tests: squid, nginx, mitmproxy.

Each server runs from a temporary folder of its own with its own
configuration, listens on a free port of 127.0.0.1, is waited for a bounded
time, and is stopped by its PID. The packages come from
`scripts/install-deps network`; a missing program skips the tests that need it.
"""

from __future__ import annotations

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
from pathlib import Path

SQUID_HELPERS = Path("/usr/lib/squid")
START_TIMEOUT = 20  # seconds a server may take to listen


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def need(program: str) -> str:
    path = shutil.which(program) or (str(SQUID_HELPERS / program)
                                     if (SQUID_HELPERS / program).exists() else None)
    if not path:
        raise unittest.SkipTest(f"{program} is not installed (scripts/install-deps network)")
    return path


class Server:
    """A program started in its own folder; stopped by PID, killed if it lingers."""

    def __init__(self, name: str):
        self.name = name
        self.dir = Path(tempfile.mkdtemp(prefix=f"valmor-{name}-"))
        # squid's helpers run as the proxy user: they read and write here too.
        os.chmod(self.dir, 0o777)
        self.port = free_port()
        self.proc: subprocess.Popen | None = None

    def start(self, argv: list[str]) -> "Server":
        log = open(self.dir / "stdout.log", "wb")
        self.proc = subprocess.Popen(argv, cwd=self.dir, stdin=subprocess.DEVNULL, stdout=log,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            with socket.socket() as s:
                s.settimeout(0.5)
                if s.connect_ex(("127.0.0.1", self.port)) == 0:
                    return self
            time.sleep(0.1)
        output = self.log()
        self.stop()
        raise RuntimeError(f"{self.name} did not start on port {self.port}:\n{output}")

    def log(self, name: str = "stdout.log") -> str:
        path = self.dir / name
        return path.read_text(errors="replace") if path.exists() else ""

    def stop(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                # The whole group: squid's helpers and nginx's workers too.
                os.killpg(self.proc.pid, signal.SIGTERM)
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                    self.proc.wait(timeout=10)
            self.proc = None
        shutil.rmtree(self.dir, ignore_errors=True)


def make_certificate(folder: Path) -> tuple[Path, Path]:
    """A fresh self-signed certificate for 127.0.0.1 (never a committed key)."""
    cert, key = folder / "cert.pem", folder / "key.pem"
    subprocess.run([need("openssl"), "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=30)
    return cert, key


PROXY_USER, PROXY_PASSWORD = "ci-bot", "S3cret#1"


def squid(scheme: str) -> Server:
    """squid asking for one proxy authentication scheme: basic (basic_ncsa_auth),
    digest (digest_file_auth) or ntlm (ntlm_fake_auth, which takes any user)."""
    program = need("squid")
    server = Server(f"squid-{scheme}")
    d = server.dir
    if scheme == "basic":
        subprocess.run([need("htpasswd"), "-b", "-m", "-c", str(d / "passwd"), PROXY_USER,
                        PROXY_PASSWORD], check=True, capture_output=True, timeout=30)
        auth = [f"auth_param basic program {need('basic_ncsa_auth')} {d / 'passwd'}",
                "auth_param basic realm valmor"]
    elif scheme == "digest":
        (d / "digest").write_text(f"{PROXY_USER}:{PROXY_PASSWORD}\n")
        auth = [f"auth_param digest program {need('digest_file_auth')} {d / 'digest'}",
                "auth_param digest realm valmor"]
    else:
        auth = [f"auth_param ntlm program {need('ntlm_fake_auth')}"]
    auth.append(f"auth_param {scheme} children 2")
    config = [
        f"http_port 127.0.0.1:{server.port}",
        f"pid_filename {d / 'squid.pid'}",
        f"cache_log {d / 'cache.log'}",
        f"access_log stdio:{d / 'access.log'}",
        "cache_store_log none",
        f"coredump_dir {d}",
        "cache deny all",
        "cache_mem 8 MB",
        "shutdown_lifetime 0 seconds",
        "visible_hostname valmor-test",
        "pinger_enable off",
        "netdb_filename none",
        # Every peer is an address on loopback; no question leaves it.
        "dns_nameservers 127.0.0.1",
        *auth,
        "acl authed proxy_auth REQUIRED",
        "http_access allow authed",
        "http_access deny all",
    ]
    (d / "squid.conf").write_text("\n".join(config) + "\n")
    return server.start([program, "-N", "-f", str(d / "squid.conf")])


def access_log(proxy: Server) -> str:
    return proxy.log("access.log")


def nginx(upstream_port: int) -> tuple[Server, int, Path]:
    """nginx in front of the stand-in: TLS with HTTP/2 on its port, a 1 MB body
    limit, a 301 with credentials in its Location, a dead upstream (502), a 503
    whose body holds a workflow command, and a plain-http port that answers
    308 to the TLS port. Returns the server, the plain port and the
    certificate to trust."""
    program = need("nginx")
    server = Server("nginx")
    d = server.dir
    cert, key = make_certificate(d)
    plain = free_port()
    dead = free_port()
    temp = "\n".join(f"  {kind}_temp_path {d / kind};"
                     for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    (d / "nginx.conf").write_text(f"""
daemon off;
master_process off;
worker_processes 1;
pid {d / 'nginx.pid'};
error_log {d / 'error.log'};
events {{ worker_connections 64; }}
http {{
  access_log {d / 'access.log'};
{temp}
  client_max_body_size 1m;
  server {{
    listen 127.0.0.1:{server.port} ssl http2;
    ssl_certificate {cert};
    ssl_certificate_key {key};
    location /dead/ {{ proxy_pass http://127.0.0.1:{dead}/; }}
    location /inject/ {{ return 503 "down\\n::error::injected\\n"; }}
    location /moved/ {{ return 301 https://ci:hunter22@new.example/api$request_uri; }}
    location / {{ proxy_pass http://127.0.0.1:{upstream_port}; }}
  }}
  server {{
    listen 127.0.0.1:{plain};
    location / {{ return 308 https://127.0.0.1:{server.port}$request_uri; }}
  }}
}}
""")
    server.start([program, "-p", str(d), "-c", str(d / "nginx.conf")])
    return server, plain, cert


def mitmdump() -> tuple[Server, Path]:
    """mitmproxy intercepting TLS; its CA (made in its own folder) is returned
    for SSL_CERT_FILE. It trusts any upstream, as an interception box does."""
    program = need("mitmdump")
    server = Server("mitmdump")
    server.start([program, "--listen-host", "127.0.0.1", "--listen-port", str(server.port),
                  "--set", f"confdir={server.dir}", "--ssl-insecure", "-q"])
    return server, server.dir / "mitmproxy-ca-cert.pem"
