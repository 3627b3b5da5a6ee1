"""Runs build/bin/nimbrel in a sandbox: a temporary HOME, and a PATH holding only stand-in
`chromium`, `xdg-open` and `zenity` scripts that record their arguments. The launcher's server,
laid out from the embedded archive, runs for real."""

from __future__ import annotations

import os
import signal
import socket
import subprocess
import time
from pathlib import Path

import requests

REPO = Path(__file__).resolve().parents[3]
VERSION = "1.1.0"

# Variables of the developer's shell that would change what the launcher or its server does.
_SCRUBBED = (
    "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY", "PIXIV_DOWNLOAD_PATH", "DATA_DIR",
    "DOWNLOAD_ROOT", "HOST", "PORT", "DESKTOP_MODE", "DEBUG", "PIXIV_PROXY", "SSL_CERT_FILE",
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
    "REQUESTS_CA_BUNDLE", "PYTHONUTF8", "PYTHONIOENCODING", "PYTHONDONTWRITEBYTECODE",
)

RECORDER = """#!/bin/sh
# Stand-in {name}: records its arguments (NUL-separated) and exits with {status}.
printf '%s\\0' "$@" > "{record}/{name}.$$.tmp" && /bin/mv "{record}/{name}.$$.tmp" "{record}/{name}.$$"
exit {status}
"""


def launcher_binary() -> Path:
    return Path(os.environ.get("NIMBREL_LAUNCHER") or REPO / "build" / "bin" / "nimbrel")


def free_port_range(count: int) -> int:
    """A start port whose `count` ports are free on 127.0.0.1 and ::1 right now."""
    import random

    for _ in range(200):
        start = random.randint(20000, 50000)
        held = []
        try:
            for port in range(start, start + count):
                for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
                    s = socket.socket(family, socket.SOCK_STREAM)
                    held.append(s)
                    s.bind((host, port))
            return start
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no free port range")


def wait_for(predicate, timeout: float, what: str):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class Sandbox:
    def __init__(self, base: Path):
        self.base = base
        self.home = base / "home"
        self.bin = base / "bin"
        self.record = base / "calls"
        for d in (self.home, self.bin, self.record):
            d.mkdir(parents=True)
        self.env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED}
        self.env.update(HOME=str(self.home), PATH=str(self.bin), DISPLAY=":nimbrel-test", LANG="C.UTF-8")
        self.processes: list[subprocess.Popen] = []
        for name in ("chromium", "xdg-open", "zenity"):
            self.stand_in(name)

    # --- stand-ins

    def stand_in(self, name: str, status: int = 0):
        script = self.bin / name
        script.write_text(RECORDER.format(name=name, record=self.record, status=status))
        script.chmod(0o755)

    def remove_stand_in(self, name: str):
        (self.bin / name).unlink()

    def calls(self, name: str) -> list[list[str]]:
        found = sorted(self.record.glob(f"{name}.*"), key=lambda p: p.stat().st_mtime_ns)
        return [p.read_bytes().decode().split("\0")[:-1] for p in found if not p.name.endswith(".tmp")]

    # --- folders

    @property
    def install(self) -> Path:
        return self.home / ".local" / "share" / "Nimbrel"

    @property
    def runtime(self) -> Path:
        return self.install / f"runtime-{VERSION}"

    @property
    def data(self) -> Path:
        return self.install / "data"

    def log(self) -> str:
        path = self.install / "launcher.log"
        return path.read_text() if path.exists() else ""

    def log_lines(self) -> list[str]:
        # "2026-01-02 15:04:05 message"
        return [line[20:] for line in self.log().splitlines()]

    # --- the launcher

    def start(self, *args: str, **env: str | None) -> subprocess.Popen:
        full = dict(self.env)
        for k, v in env.items():
            if v is None:
                full.pop(k, None)
            else:
                full[k] = v
        proc = subprocess.Popen([str(launcher_binary()), *args], env=full, cwd=self.base,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(proc)
        return proc

    def run(self, *args: str, timeout: float = 60, **env: str | None) -> tuple[int, str]:
        proc = self.start(*args, **env)
        _, err = proc.communicate(timeout=timeout)
        return proc.returncode, err.decode()

    def wait_ready(self, port: int, host: str = "127.0.0.1", timeout: float = 30) -> str:
        address = f"http://{host}:{port}/" if ":" not in host else f"http://[{host}]:{port}/"
        wait_for(lambda: f"服务已就绪：{address}" in self.log_lines(), timeout, "服务已就绪")
        return address

    def server_pids(self) -> list[int]:
        """Processes running this sandbox's runtime server."""
        exe = str(self.runtime / "nimbrel-server")
        pids = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                if os.readlink(entry / "exe") == exe:
                    pids.append(int(entry.name))
            except OSError:
                continue
        return pids

    def server_environ(self, pid: int) -> dict[str, str]:
        raw = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
        return dict(item.decode().split("=", 1) for item in raw if b"=" in item)

    def shutdown(self, port: int):
        requests.post(f"http://127.0.0.1:{port}/api/desktop/shutdown", json={}, timeout=5).raise_for_status()

    def close(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)  # forwarded to its server
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        for pid in self.server_pids():
            os.kill(pid, signal.SIGKILL)
