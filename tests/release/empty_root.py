"""The release binary in an empty root: what a scratch container or a foreign
distribution gives it.

    sudo python3 tests/release/empty_root.py build-static/valmor-cli
    sudo python3 tests/release/empty_root.py --emulator /usr/bin/qemu-aarch64-static BINARY

The root holds only the binary, /etc/hosts, /etc/resolv.conf, /dev/null, the
report and one CA bundle (or hashed CA directory) at one of the places where
distributions keep it. Each place in turn, the binary uploads over HTTPS to a
made-up host name that only the root's /etc/hosts maps to 127.0.0.1, where a
TLS front (a certificate of a throw-away CA) relays to the ingest stand-in.
Under strace it must open no shared library. Without any bundle the upload
must fail on the certificate check. With a name server that never answers,
-timeout and an interrupt must still end the upload at once. Needs root
(chroot, mknod).

A binary for another processor (arm64) runs under a static user-mode
emulator given with --emulator: it is copied into each root and started
there with the binary, and the emulator, being static, opens no shared
library either.
"""

from __future__ import annotations

import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from harness import TOKEN, IngestStub  # noqa: E402

HOST = "ingest.valmor.test"
BUNDLES = [
    "/etc/ssl/certs/ca-certificates.crt",
    "/etc/pki/tls/certs/ca-bundle.crt",
    "/etc/ssl/ca-bundle.pem",
    "/etc/pki/tls/cacert.pem",
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
    "/etc/ssl/cert.pem",
]
DIRS = ["/etc/ssl/certs", "/etc/pki/tls/certs"]
REPORT = '<testsuite name="s"><testcase classname="c" name="VLM-C17 login"/></testsuite>\n'

# What chroot starts in a root: the binary, or the emulator and the binary.
LAUNCH = ["/valmor-cli"]


def openssl(*args: str, cwd: Path) -> str:
    return subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True,
                          text=True, timeout=60).stdout


def make_certs(d: Path) -> None:
    """ca.pem (self-signed CA), server.pem and server.key for HOST and 127.0.0.1."""
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
            "/CN=valmor release check CA", "-keyout", "ca.key", "-out", "ca.pem", cwd=d)
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={HOST}",
            "-keyout", "server.key", "-out", "server.csr", cwd=d)
    (d / "ext").write_text(f"subjectAltName=DNS:{HOST},IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "ext", "-out", "server.pem", cwd=d)


class TlsFront:
    """Terminates TLS on 127.0.0.1 and relays each connection to the stub."""

    def __init__(self, certs: Path, backend_port: int):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certs / "server.pem", certs / "server.key")
        self.backend_port = backend_port
        self.sock = socket.create_server(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            threading.Thread(target=self._relay, args=(conn,), daemon=True).start()

    def _relay(self, conn: socket.socket):
        conn.settimeout(30)
        try:
            tls = self.ctx.wrap_socket(conn, server_side=True)
        except (ssl.SSLError, OSError):
            conn.close()  # the client refused our certificate: its check worked
            return
        back = socket.create_connection(("127.0.0.1", self.backend_port), timeout=30)

        def pump(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        t = threading.Thread(target=pump, args=(back, tls), daemon=True)
        t.start()
        pump(tls, back)
        t.join(30)
        tls.close()
        back.close()

    def close(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()


def make_root(root: Path, binary: str, ca: Path, place: str | None, is_dir: bool,
              emulator: str | None = None) -> None:
    (root / "etc").mkdir(parents=True)
    (root / "dev").mkdir()
    (root / "r").mkdir()
    shutil.copy2(binary, root / "valmor-cli")
    if emulator:
        shutil.copy2(emulator, root / os.path.basename(emulator))
    (root / "etc/hosts").write_text(f"127.0.0.1 localhost\n127.0.0.1 {HOST}\n")
    # Nothing answers there: the name must come from /etc/hosts.
    (root / "etc/resolv.conf").write_text("nameserver 127.0.0.1\n")
    os.mknod(root / "dev/null", 0o666 | 0o020000, os.makedev(1, 3))
    (root / "r/report.xml").write_text(REPORT)
    if place is None:
        return
    target = root / place.lstrip("/")
    if is_dir:
        target.mkdir(parents=True)
        digest = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", str(ca)],
                                check=True, capture_output=True, text=True).stdout.strip()
        shutil.copy(ca, target / f"{digest}.0")
    else:
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(ca, target)


def upload(root: Path, port: int, trace: Path) -> subprocess.CompletedProcess:
    env = {"VALMOR_TOKEN": TOKEN, "PATH": "/"}
    cmd = [shutil.which("strace") or "strace", "-f", "-qq", "-e", "trace=execve,open,openat", "-o", str(trace),
           shutil.which("chroot") or "chroot", str(root), *LAUNCH, "upload", "-no-ci", "-quiet", "-retries", "0",
           "-timeout", "20s", "-url", f"https://{HOST}:{port}", "/r"]
    return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=60)


def opened_after_exec(trace: Path) -> list[str] | None:
    """Paths the binary opened once chroot had exec'd it; None if it never ran."""
    lines = trace.read_text().splitlines()
    start = next((i for i, l in enumerate(lines) if f'execve("{LAUNCH[0]}"' in l and "= 0" in l),
                 None)
    if start is None:
        return None
    return [m.group(1) for l in lines[start + 1:]
            if (m := re.search(r'open(?:at)?\((?:[A-Z_]+, )?"([^"]*)"', l))]


SILENT_DNS = "127.0.0.2"  # a loopback address of its own, so port 53 is free


def silent_lookup(tmp: Path, binary: str, ca: Path, emulator: str | None) -> list[str]:
    """A name server that takes every query and never answers: the per-attempt
    limit and an interrupt must hold while the name is being looked up."""
    failures = []
    dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        dns.bind((SILENT_DNS, 53))
    except OSError as e:
        print(f"SKIP silent name server: cannot bind {SILENT_DNS}:53 ({e})")
        return failures
    try:
        root = tmp / "root-silent-dns"
        make_root(root, binary, ca, BUNDLES[0], False, emulator)
        (root / "etc/resolv.conf").write_text(f"nameserver {SILENT_DNS}\n")
        head = [shutil.which("chroot") or "chroot", str(root), *LAUNCH, "upload", "-no-ci", "-quiet"]
        base = head + ["-retries", "0", "-url", "https://silent.valmor.test", "/r"]
        cut = len(head)
        env = {"VALMOR_TOKEN": TOKEN, "PATH": "/"}

        start = time.monotonic()
        res = subprocess.run(base[:cut] + ["-timeout", "2s"] + base[cut:], env=env,
                             capture_output=True, text=True, timeout=60)
        took = time.monotonic() - start
        ok = res.returncode == 1 and took < 6
        print(f"{'ok  ' if ok else 'FAIL'} silent name server, -timeout 2s: exit "
              f"{res.returncode} after {took:.2f} s")
        if not ok:
            failures.append("silent name server, -timeout")
            print(res.stderr, file=sys.stderr)

        proc = subprocess.Popen(base[:cut] + ["-timeout", "0"] + base[cut:], env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        sent = time.monotonic()
        proc.send_signal(2)  # SIGINT
        try:
            _, err = proc.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, err = proc.communicate()
        took = time.monotonic() - sent
        ok = proc.returncode == 1 and "context canceled" in err and took < 3
        print(f"{'ok  ' if ok else 'FAIL'} silent name server, interrupt: exit "
              f"{proc.returncode} {took:.2f} s after SIGINT")
        if not ok:
            failures.append("silent name server, interrupt")
            print(err, file=sys.stderr)
    finally:
        dns.close()
    return failures


def main() -> int:
    args = sys.argv[1:]
    emulator = None
    if len(args) == 3 and args[0] == "--emulator":
        emulator = os.path.realpath(args[1])
        args = args[2:]
        LAUNCH.insert(0, "/" + os.path.basename(emulator))
    if len(args) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(args[0])
    if os.geteuid() != 0:
        print("empty_root: needs root (chroot, mknod)", file=sys.stderr)
        return 2
    failures = []
    with tempfile.TemporaryDirectory(prefix="valmor-empty-root-") as tmp_name:
        tmp = Path(tmp_name)
        (tmp / "certs").mkdir()
        make_certs(tmp / "certs")
        ca = tmp / "certs/ca.pem"
        with IngestStub() as stub:
            front = TlsFront(tmp / "certs", int(stub.url.rsplit(":", 1)[1].split("/")[0]))
            try:
                cases = [(p, False) for p in BUNDLES] + [(d, True) for d in DIRS] + [(None, False)]
                for n, (place, is_dir) in enumerate(cases):
                    root = tmp / f"root{n}"
                    make_root(root, binary, ca, place, is_dir, emulator)
                    before = len(stub.requests())
                    res = upload(root, front.port, tmp / f"trace{n}")
                    opened = opened_after_exec(tmp / f"trace{n}")
                    started = opened is not None
                    opened = opened or []
                    libs = [p for p in opened if re.search(r"\.so(\.|$)", p)]
                    sent = stub.requests()[before:]
                    what = place or "no CA bundle"
                    if place is None:
                        # Says where it looked and what to do.
                        hint = ("no CA certificates found (searched " + ", ".join(BUNDLES)
                                + ", " + ", ".join(d + "/" for d in DIRS) + "): install the "
                                "distribution's CA certificates package (ca-certificates), or set "
                                "SSL_CERT_FILE to a PEM bundle")
                        ok = (res.returncode == 1 and "TLS certificate check failed: " in res.stderr
                              and hint in res.stderr and not sent)
                    else:
                        ok = res.returncode == 0 and len(sent) == 1
                        if ok and sent[0]["headers"].get("accept-encoding") != "gzip":
                            ok = False
                            res.stderr += f"\nAccept-Encoding: {sent[0]['headers']!r}"
                    if libs or not started:
                        ok = False
                        res.stderr += (f"\nopened shared libraries: {libs}" if started
                                       else "\nthe binary did not start in the empty root")
                    print(f"{'ok  ' if ok else 'FAIL'} {what}: exit {res.returncode}; "
                          f"opened {', '.join(sorted(set(opened))) or 'nothing'}")
                    if not ok:
                        failures.append(what)
                        print(res.stdout + res.stderr, file=sys.stderr)
            finally:
                front.close()
        failures += silent_lookup(tmp, binary, ca, emulator)
    if failures:
        print(f"empty_root: {len(failures)} failed: {', '.join(failures)}", file=sys.stderr)
        return 1
    print("empty_root: every place works, no shared library opened")
    return 0


if __name__ == "__main__":
    sys.exit(main())
