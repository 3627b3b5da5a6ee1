"""What the Linux and the Win32 launcher test runners share: the version whose runtime folder the
launcher lays out, free ports, polling, the stand-ins' recorded calls and the launcher's folders."""

from __future__ import annotations

import random
import re
import socket
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
# The version, from the one place that writes it.
VERSION = re.search(r"project\(nimbrel VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text()).group(1)


def wait_for(predicate, timeout: float, what: str, interval: float = 0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}")


def free_port_range(count: int, ipv6: bool = True) -> int:
    """A start port whose `count` ports are free on 127.0.0.1 (and ::1) right now."""
    hosts = [(socket.AF_INET, "127.0.0.1")] + ([(socket.AF_INET6, "::1")] if ipv6 else [])
    for _ in range(200):
        start = random.randint(20000, 50000)
        held = []
        try:
            for port in range(start, start + count):
                for family, host in hosts:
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


def recorded_calls(record: Path, program: str) -> list[list[str]]:
    """The argument lists a stand-in program recorded (one NUL-separated file per call, written
    through a ".tmp" name and a rename), oldest first."""
    found = sorted((p for p in record.glob(f"{program}.*") if not p.name.endswith(".tmp")),
                   key=lambda p: p.stat().st_mtime_ns)
    return [p.read_bytes().decode().split("\0")[:-1] for p in found]


class LauncherFolders:
    """The folders the launcher lays out below its install folder (`install`, set by the runner)."""

    install: Path

    @property
    def runtime(self) -> Path:
        return self.install / f"runtime-{VERSION}"

    @property
    def data(self) -> Path:
        return self.install / "data"

    def log(self) -> str:
        path = self.install / "launcher.log"
        return path.read_text(encoding="utf-8") if path.exists() else ""

    def log_lines(self) -> list[str]:
        # "2026-01-02 15:04:05 message"
        return [line[20:] for line in self.log().splitlines()]

    def wait_ready(self, port: int, host: str = "127.0.0.1", timeout: float = 30) -> str:
        address = f"http://{host}:{port}/" if ":" not in host else f"http://[{host}]:{port}/"
        wait_for(lambda: f"服务已就绪：{address}" in self.log_lines(), timeout, "服务已就绪")
        return address
