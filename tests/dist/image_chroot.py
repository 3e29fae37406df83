"""Each container image of the release set, run as a container would run it,
without a container daemon:

    sudo python3 tests/dist/image_chroot.py dist/valmor-cli-<v>-image.oci.tar dist/valmor-cli-<v>-shell-image.oci.tar

podman (Debian's) loads each OCI archive and pulls it as an oci-archive:
both must name the image valmor-cli:<tag>, and the loaded image runs.
skopeo takes each tag's image for each architecture out of its OCI archive
by that name (checking every digest on the way) and umoci unpacks its root
file system;
the binary then runs there under chroot as the image's user (arm64 through
qemu-aarch64-static): `version`, and an HTTPS upload to the ingest stand-in
behind a TLS front whose test CA is added to the image's own CA bundle for
the test; with the bundle as shipped, the same upload must fail on the
certificate check. In the shell tag, /bin/sh finds the binary on the image's
PATH. The docker archives must hold the same images (the same layers under
the same tags). The README's `docker run` lines are run the same way, with
only the variables their -e flags pass from a made-up CI job: the
idempotency key must arrive, and a report the image's user cannot read must
fail as the README says. Needs root (chroot, mknod, file owners).
"""

from __future__ import annotations

import json
import os
import re
import resource
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "release"))
from empty_root import HOST, REPORT, TlsFront, make_certs  # noqa: E402
from harness import TOKEN, IngestStub  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
QEMU = {"arm64": "qemu-aarch64-static"}
# A CI job's variables: GitHub's and GitLab's at once, so that each recipe
# is seen to pass its own.
CI_JOB = {"CI": "true", "GITHUB_RUN_ID": "4242", "GITHUB_RUN_ATTEMPT": "2", "GITHUB_WORKFLOW": "CI",
          "GITHUB_RUN_NUMBER": "57", "GITLAB_CI": "true", "CI_PIPELINE_ID": "9001",
          "CI_PIPELINE_IID": "42", "CI_PROJECT_NAME": "shop", "CI_JOB_NAME": "test"}
BIN = "/usr/local/bin/valmor-cli"
UID = 10001


def run(*cmd, **kw) -> subprocess.CompletedProcess:
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 120)
    return subprocess.run([str(c) for c in cmd], **kw)


def host_arch() -> str:
    return run("dpkg", "--print-architecture").stdout.strip()


def unpack(archive: Path, tag: str, arch: str, work: Path) -> tuple[Path, dict]:
    """(root file system, runtime config) of TAG's image for ARCH."""
    layout = work / f"layout-{arch}-{tag}"
    res = run("skopeo", "--override-arch", arch, "--override-os", "linux", "copy", "--quiet",
              f"oci-archive:{archive}:valmor-cli:{tag}", f"oci:{layout}:{tag}")
    if res.returncode != 0:
        raise RuntimeError(f"skopeo copy {tag} {arch}: {res.stderr}")
    bundle = work / f"bundle-{arch}-{tag}"
    res = run("umoci", "unpack", "--image", f"{layout}:{tag}", bundle)
    if res.returncode != 0:
        raise RuntimeError(f"umoci unpack {tag} {arch}: {res.stderr}")
    return bundle / "rootfs", json.loads((bundle / "config.json").read_text())


def prepare(rootfs: Path, ca: Path | None) -> None:
    """What the container runtime and the test add: /etc/hosts, a name server
    that is not there, /dev/null, the report, the test CA."""
    (rootfs / "etc/hosts").write_text(f"127.0.0.1 localhost\n127.0.0.1 {HOST}\n")
    (rootfs / "etc/resolv.conf").write_text("nameserver 127.0.0.1\n")
    (rootfs / "dev").mkdir(exist_ok=True)
    if not (rootfs / "dev/null").exists():
        os.mknod(rootfs / "dev/null", 0o666 | 0o020000, os.makedev(1, 3))
    (rootfs / "tmp/r").mkdir(exist_ok=True)
    (rootfs / "tmp/r/report.xml").write_text(REPORT)
    if ca is not None:
        with open(rootfs / "etc/ssl/certs/ca-certificates.crt", "a") as f:
            f.write(ca.read_text())


def in_root(rootfs: Path, arch: str, *cmd: str, env: dict, user: str) -> subprocess.CompletedProcess:
    prefix = [f"/{QEMU[arch]}"] if arch != host_arch() else []
    return run("chroot", f"--userspec={user}", rootfs, *prefix, *cmd, env=env, timeout=60)


def readme_docker_runs() -> list[tuple[list[str], list[str]]]:
    """The README's docker run lines: (the variables passed with -e, the
    arguments after the image)."""
    found = []
    for line in re.findall(r"(?m)^docker run .*$", (ROOT / "README.md").read_text()):
        words = shlex.split(line)
        names = [words[i + 1] for i, w in enumerate(words) if w == "-e"]
        image = next(i for i, w in enumerate(words) if w.startswith("valmor-cli:"))
        assert ["-v", "$PWD:/w"] == words[3:5] and ["-w", "/w"] == words[5:7], line
        found.append((names, words[image + 1:]))
    return found


def docker_run(rootfs: Path, args: list[str], env: dict) -> subprocess.CompletedProcess:
    """ARGS run in ROOTFS as `docker run -w /w` runs them: in /w, as the image's user."""
    def enter():
        os.chroot(rootfs)
        os.chdir("/w")
        os.setgroups([])
        os.setgid(UID)
        os.setuid(UID)
    return subprocess.run([BIN, *args], env=env, preexec_fn=enter, capture_output=True, text=True, timeout=60)


def check_readme_recipes(rootfs: Path, image_env: dict, stub: IngestStub, check) -> None:
    reports = rootfs / "w/build/test-results"
    reports.mkdir(parents=True, exist_ok=True)
    report = reports / "TEST-a.xml"
    report.write_text(REPORT)
    report.chmod(0o644)
    recipes = readme_docker_runs()
    keys = []
    for names, args in recipes:
        env = {**image_env, **{n: (TOKEN if n == "VALMOR_TOKEN" else CI_JOB[n]) for n in names},
               "VALMOR_URL": stub.url}  # the stand-in's address: the test's only addition
        res = docker_run(rootfs, args, env)
        params = dict(stub.requests()[-1]["params"]) if res.returncode == 0 else {}
        keys.append((params.get("ciRunId"), params.get("attempt")))
        check(res.returncode == 0, f"README: docker run -e {' -e '.join(names)}", res.stdout + res.stderr)
    check(sorted(keys, key=str) == sorted([(None, None), ("4242", "2"), ("9001", None)], key=str),
          f"README: the GitHub and GitLab recipes pass the idempotency key {keys}")
    report.chmod(0o600)
    res = docker_run(rootfs, recipes[0][1], {**image_env, "VALMOR_TOKEN": TOKEN, "VALMOR_URL": stub.url})
    said = "ошибка: open build/test-results/TEST-a.xml: Permission denied"
    check(res.returncode == 2 and said in res.stderr and f'"{said}"' in (ROOT / "README.md").read_text(),
          "README: a report the image's user cannot read fails as the README says", res.stderr)


def check_podman(archives: dict[str, Path], work: Path, check) -> None:
    """podman load and podman pull oci-archive: name each image
    valmor-cli:<tag>; the loaded image runs. podman's own store in WORK.
    runc, not crun, the default: in a sandbox with hybrid cgroups crun
    refuses to start; and runc may not set the rlimits podman asks for by
    default (the host's, or above a sandbox's), so the test asks for low
    ones, which lowering always allows."""
    nofile = min(resource.getrlimit(resource.RLIMIT_NOFILE)[0], 4096)
    nproc = min(resource.getrlimit(resource.RLIMIT_NPROC)[0], 4096)
    podman = ["podman", "--root", work / "podman/root", "--runroot", work / "podman/run", "--storage-driver",
              "vfs", "--cgroup-manager", "cgroupfs", "--runtime", "runc"]
    limits = ["--ulimit", f"nofile={nofile}:{nofile}", "--ulimit", f"nproc={nproc}:{nproc}"]
    version = min(archives, key=len)
    try:
        for how in ["load", "pull"]:
            for tag, archive in archives.items():
                if how == "load":
                    res = run(*podman, "load", "-q", "-i", archive)
                else:
                    res = run(*podman, "pull", "-q", f"oci-archive:{archive}")
                names = run(*podman, "images", "--format", "{{.Repository}}:{{.Tag}}").stdout.split()
                check(res.returncode == 0 and names == [f"localhost/valmor-cli:{tag}"],
                      f"podman {how} {archive.name}: localhost/valmor-cli:{tag}", res.stderr + " ".join(names))
                command = ["version"] if tag == version else ["sh", "-c", "valmor-cli version"]
                res = run(*podman, "run", "--rm", "--network", "none", *limits, f"valmor-cli:{tag}", *command)
                check(res.returncode == 0 and f"v{version}" in res.stdout, f"podman run valmor-cli:{tag}",
                      res.stdout + res.stderr)
                run(*podman, "rmi", "-a", "-f")
    finally:
        run(*podman, "system", "reset", "-f")


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("image_chroot: needs root (chroot, mknod)", file=sys.stderr)
        return 2
    archives = {}
    for arg in sys.argv[1:]:
        archive = Path(arg).resolve()
        archives[re.fullmatch(r"valmor-cli-(.+)-image\.oci\.tar", archive.name).group(1)] = archive
    version = min(archives, key=len)
    tags = [version, f"{version}-shell"]
    assert sorted(archives) == tags, archives
    failures: list[str] = []

    def check(ok: bool, what: str, detail: str = "") -> None:
        print(f"{'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            failures.append(what)
            if detail:
                print(detail, file=sys.stderr)

    with tempfile.TemporaryDirectory(prefix="valmor-image-") as tmp_name:
        work = Path(tmp_name)
        index = json.loads(run("skopeo", "inspect", "--raw", f"oci-archive:{archives[version]}").stdout)
        arches = [d["platform"]["architecture"] for d in index["manifests"]]
        if "arm64" not in arches:
            print("SKIP arm64: the image index has no arm64 image (no arm64 archive in the set: "
                  "make release-arm64, then make dist)")
        (work / "certs").mkdir()
        make_certs(work / "certs")
        ca = work / "certs/ca.pem"
        with IngestStub() as stub:
            front = TlsFront(work / "certs", int(stub.url.rsplit(":", 1)[1].split("/")[0]))
            try:
                for tag in tags:
                    for arch in arches:
                        name = f"{tag} {arch}"
                        rootfs, config = unpack(archives[tag], tag, arch, work)
                        if arch != host_arch():
                            shutil.copy(shutil.which(QEMU[arch]), rootfs / QEMU[arch])
                        proc = config["process"]
                        want_args = [BIN, "help"] if tag == version else ["/bin/sh"]
                        check(proc["user"]["uid"] == UID and proc["args"] == want_args,
                              f"{name}: runs {want_args} as uid {UID}", json.dumps(proc))
                        env = dict(e.split("=", 1) for e in proc["env"])
                        user = f"{UID}:{UID}"
                        res = in_root(rootfs, arch, BIN, "version", env=env, user=user)
                        check(res.returncode == 0 and version in res.stdout, f"{name}: version",
                              res.stdout + res.stderr)

                        upload = [BIN, "upload", "-no-ci", "-quiet", "-retries", "0", "-timeout", "20s",
                                  "-url", f"https://{HOST}:{front.port}", "/tmp/r"]
                        env_token = {**env, "VALMOR_TOKEN": TOKEN}
                        prepare(rootfs, None)
                        before = len(stub.requests())
                        res = in_root(rootfs, arch, *upload, env=env_token, user=user)
                        check(res.returncode == 1 and "TLS certificate check failed" in res.stderr
                              and len(stub.requests()) == before,
                              f"{name}: the shipped bundle does not trust the test CA", res.stderr)
                        prepare(rootfs, ca)
                        res = in_root(rootfs, arch, *upload, env=env_token, user=user)
                        check(res.returncode == 0 and len(stub.requests()) == before + 1,
                              f"{name}: HTTPS upload trusting the bundle with the test CA added",
                              res.stdout + res.stderr)
                        if tag == version and arch == host_arch():
                            check_readme_recipes(rootfs, env, stub, check)
                        if tag.endswith("-shell"):
                            if arch != host_arch():
                                print(f"SKIP {name}: a shell script under QEMU without binfmt_misc")
                                continue
                            res = in_root(rootfs, arch, "/bin/sh", "-c",
                                          "cd /tmp && valmor-cli version && ls /etc/ssl/certs",
                                          env=env, user=user)
                            check(res.returncode == 0 and version in res.stdout
                                  and "ca-certificates.crt" in res.stdout,
                                  f"{name}: /bin/sh runs valmor-cli from PATH", res.stdout + res.stderr)
            finally:
                front.close()

        # The docker archives: the same configs (so the same layers) under
        # the names docker load gives them.
        for arch in arches:
            docker = archives[version].with_name(f"valmor-cli-{version}-image-linux-{arch}.docker.tar")
            members = run("tar", "-xOf", docker, "manifest.json").stdout
            repo_tags = sorted(t for entry in json.loads(members) for t in entry["RepoTags"])
            check(repo_tags == sorted(f"valmor-cli:{t}" for t in tags),
                  f"{docker.name}: tags {repo_tags}")
            for tag in tags:
                oci = run("skopeo", "--override-arch", arch, "inspect", "--config",
                          f"oci-archive:{archives[tag]}:valmor-cli:{tag}").stdout
                dock = run("skopeo", "inspect", "--config", f"docker-archive:{docker}:valmor-cli:{tag}")
                check(dock.returncode == 0 and json.loads(dock.stdout)["rootfs"] == json.loads(oci)["rootfs"],
                      f"{docker.name} {tag}: the same layers as the OCI image", dock.stderr)
        check_podman(archives, work, check)
    if failures:
        print(f"image_chroot: {len(failures)} failed: {', '.join(failures)}", file=sys.stderr)
        return 1
    print(f"image_chroot: {len(tags)} tags x {', '.join(arches)} ran under chroot")
    return 0


if __name__ == "__main__":
    sys.exit(main())
