"""The Debian package: built from the release build, checked by lintian, installed with apt-get
into a clean Debian bookworm root (a chroot of the cached debootstrap base), started as an ordinary
user, and removed again without touching the user's data."""

from __future__ import annotations

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path

import pytest
import requests

from conftest import REPO, record_figure, run, wait_health
from server import free_port

# lintian finds no errors or warnings in the package; the informational tags it keeps:
#   hardening-no-bindnow, hardening-no-fortify-functions  the project's own CMake flags (shared
#       with the sanitizer and Debug builds, where _FORTIFY_SOURCE cannot be used)
#   package-contains-documentation-outside-usr-share-doc  web/index.html and web/login.html are
#       the front end's pages, not documentation
#   spelling-error-in-binary  a word inside a linked library's strings
KEPT_LINTIAN_WARNINGS: set[str] = set()


@pytest.fixture(scope="module")
def deb() -> Path:
    path = Path(run(REPO / "packaging" / "deb" / "build.sh").stdout.strip().splitlines()[-1])
    assert path.name == "nimbrel_1.1.0_amd64.deb" and path.parent == REPO / "dist"
    record_figure("deb_bytes", path.stat().st_size)
    return path


def test_contents_and_control(deb):
    listing = run("dpkg-deb", "--contents", deb).stdout
    for path in ("./usr/bin/nimbrel", "./usr/lib/nimbrel/nimbrel-server", "./usr/lib/nimbrel/web/index.html",
                 "./usr/lib/nimbrel/web/login.html", "./usr/share/applications/nimbrel.desktop",
                 "./usr/share/icons/hicolor/scalable/apps/nimbrel.svg",
                 "./usr/share/icons/hicolor/256x256/apps/nimbrel.png", "./usr/share/man/man1/nimbrel.1.gz",
                 "./usr/share/doc/nimbrel/copyright"):
        assert re.search(rf" {re.escape(path)}$", listing, re.M), path
    assert re.search(r"^-rwxr-xr-x root/root .* \./usr/bin/nimbrel$", listing, re.M)
    control = run("dpkg-deb", "--field", deb).stdout
    depends = re.search(r"^Depends: (.*)$", control, re.M).group(1)
    for package in ("libc6", "libcurl4", "libsqlite3-0", "libzip4", "libexiv2-27", "ffmpeg", "ca-certificates", "tzdata"):
        assert re.search(rf"\b{package}\b", depends), package
    # Chinese and English names in the menu entry.
    desktop = (REPO / "packaging" / "deb" / "nimbrel.desktop").read_text("utf-8")
    assert "Name=Nimbrel" in desktop and "Name[zh_CN]=" in desktop and "Categories=Network;FileTransfer;" in desktop
    man = run("sh", "-c", f"dpkg-deb --fsys-tarfile {deb} | tar -xOf - ./usr/share/man/man1/nimbrel.1.gz | gzip -d").stdout
    for option in ("port", "host", "data\\-dir", "download\\-dir", "no\\-browser"):
        assert f"\\fB\\-{option}\\fR" in man, option


def test_lintian_reports_no_errors(deb):
    r = subprocess.run(["lintian", "--fail-on", "error", "--display-info", "--tag-display-limit", "0", str(deb)],
                       capture_output=True, text=True, timeout=600)
    print(r.stdout)
    assert r.returncode == 0, r.stdout + r.stderr
    tags = {m.group(2) for m in re.finditer(r"^([EWI]): nimbrel: (\S+)", r.stdout, re.M) if m.group(1) in "EW"}
    assert tags <= KEPT_LINTIAN_WARNINGS, f"new lintian warnings: {sorted(tags - KEPT_LINTIAN_WARNINGS)}"


class Chroot:
    """A clean root unpacked from the debootstrap base, with /proc, /dev and the apt cache mounted."""

    def __init__(self, path: Path, base: Path, archives: Path):
        self.path = path
        self.mounts: list[Path] = []
        path.mkdir()
        # In memory: unpacking, installing and removing a few hundred MB stays quick on a busy disk.
        self._mount(["-t", "tmpfs", "-o", "size=3g,mode=0755", "nimbrel-root"], path)
        run("tar", "--numeric-owner", "-xf", base, "-C", path)
        # dpkg need not sync every file of a root that is thrown away afterwards.
        (path / "etc" / "dpkg" / "dpkg.cfg.d" / "unsafe-io").write_text("force-unsafe-io\n")
        shutil.copy("/etc/resolv.conf", path / "etc" / "resolv.conf")
        self._mount(["-t", "proc", "proc"], path / "proc")
        self._mount(["--bind", "/dev"], path / "dev")
        self._mount(["--bind", str(archives)], path / "var" / "cache" / "apt" / "archives")

    def _mount(self, args, target: Path):
        run("mount", *args, target)
        self.mounts.append(target)

    def __call__(self, *cmd, user: str | None = None, **kw):
        prefix = ["/usr/sbin/chroot"] + ([f"--userspec={user}:{user}"] if user else []) + [str(self.path)]
        return run(*prefix, *cmd, **kw)

    def close(self):
        # Whatever still runs inside goes first, then the mounts, then the files.
        for proc in Path("/proc").iterdir():
            if proc.name.isdigit():
                try:
                    if os.readlink(proc / "root") == str(self.path):
                        os.kill(int(proc.name), signal.SIGKILL)
                except OSError:
                    pass
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", str(target)], capture_output=True)
        if not os.path.ismount(self.path):
            shutil.rmtree(self.path, ignore_errors=True)


@pytest.fixture
def chroot(tmp_path, base_tarball, apt_archives):
    root = Chroot(tmp_path / "root", base_tarball, apt_archives)
    yield root
    root.close()


def test_installs_into_a_clean_root_runs_as_a_user_and_removes_cleanly(chroot, deb):
    shutil.copy(deb, chroot.path / "tmp" / deb.name)
    env = {"DEBIAN_FRONTEND": "noninteractive", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    chroot("apt-get", "update", "-qq", env=env)
    chroot("useradd", "--create-home", "--shell", "/bin/sh", "alice", env=env)
    started = time.monotonic()
    # Recommends (a browser) are left out: the test starts without a display.
    chroot("apt-get", "install", "-y", "-qq", "--no-install-recommends", f"/tmp/{deb.name}", env=env)
    installed = time.monotonic()
    assert os.access(chroot.path / "usr" / "bin" / "nimbrel", os.X_OK)

    home = chroot.path / "home" / "alice"
    port = free_port()
    log = open(chroot.path / "tmp" / "nimbrel.out", "wb")
    proc = subprocess.Popen(
        ["/usr/sbin/chroot", "--userspec=alice:alice", str(chroot.path), "/usr/bin/nimbrel", "-no-browser", "-port", str(port)],
        env={"HOME": "/home/alice", "USER": "alice", "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"},
        stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    try:
        waited = wait_health(port, alive=lambda: proc.poll() is None)
        assert waited is not None, (chroot.path / "tmp" / "nimbrel.out").read_text(errors="replace")
        healthy = time.monotonic()
        record_figure("deb_install_seconds", round(installed - started, 1))
        record_figure("deb_install_to_healthy_seconds", round(healthy - started, 1))
        record_figure("deb_start_to_healthy_seconds", round(healthy - installed, 2))

        # The data folder is the XDG one, owned by the user; the installed server runs from
        # /usr/lib/nimbrel, so nothing is laid out in the user's folder.
        data = home / ".local" / "share" / "Nimbrel" / "data"
        uid = int(chroot("id", "-u", "alice").stdout)
        assert (data / "settings.json").stat().st_uid == uid
        assert (data / "app.db").exists()
        assert not list((home / ".local" / "share" / "Nimbrel").glob("runtime-*"))
        launcher_log = (home / ".local" / "share" / "Nimbrel" / "launcher.log").read_text("utf-8")
        assert "使用已安装的运行环境 /usr/lib/nimbrel" in launcher_log
        assert (home / "Downloads" / "Pixiv").is_dir()
        r = requests.put(f"http://127.0.0.1:{port}/api/settings", json={"threads": 5}, timeout=10,
                         proxies={"http": None, "https": None})
        assert r.status_code == 200
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
        log.close()

    chroot("apt-get", "remove", "-y", "-qq", "nimbrel", env=env)
    assert not (chroot.path / "usr" / "bin" / "nimbrel").exists()
    assert not (chroot.path / "usr" / "lib" / "nimbrel").exists()
    settings = (home / ".local" / "share" / "Nimbrel" / "data" / "settings.json").read_text("utf-8")
    assert '"threads": 5' in settings
