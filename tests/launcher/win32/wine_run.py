"""Runs the Win32 launcher (build-win32/bin/nimbrel-headless.exe) under wine, in a sandbox: a wine
prefix of its own for the session (wine sets LOCALAPPDATA and USERPROFILE from the prefix's user
profile, whose Nimbrel and Downloads folders each test starts without), message boxes recorded to
a file (the headless variant's test seam), a recorder program standing in for Edge, and a Unix
`xdg-open` stand-in at the end of wine's own chain for "rundll32.exe url.dll,FileProtocolHandler".
The server the launcher starts is the stand-in Windows server built beside it, which records how
it was started, or (nimbrel-headless-server.exe) the real nimbrel-server.exe."""

from __future__ import annotations

import functools
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from launcher_support import REPO, VERSION, LauncherFolders, recorded_calls  # noqa: E402,F401
from launcher_support import free_port_range as _free_port_range  # noqa: E402
from launcher_support import wait_for as _wait_for  # noqa: E402

# wine is slower than a native process: poll less often, and the Win32 stand-ins bind IPv4 only.
wait_for = functools.partial(_wait_for, interval=0.1)
free_port_range = functools.partial(_free_port_range, ipv6=False)


def build_dir() -> Path:
    return Path(os.environ.get("NIMBREL_WIN32_BUILD") or REPO / "build-win32") / "bin"


def wine_path(path: Path) -> str:
    """The Windows form of a Unix path, through wine's Z: drive."""
    return "Z:" + str(path).replace("/", "\\")


class WinePrefix:
    """One wine prefix for the session; wineserver kept running between the tests."""

    def __init__(self, base: Path):
        self.path = base / "wineprefix"
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(WINEPREFIX=str(self.path), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        started = time.monotonic()
        subprocess.run(["wineboot", "--init"], env=self.env, check=True, capture_output=True, timeout=300)
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=300)
        self.boot_seconds = time.monotonic() - started
        self.server = subprocess.Popen(["wineserver", "-f", "-p"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)
        try:
            self.server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.server.kill()


class WineSandbox(LauncherFolders):
    def __init__(self, prefix: WinePrefix, base: Path):
        self.prefix = prefix
        self.base = base
        [self.profile] = [p for p in (prefix.path / "drive_c" / "users").iterdir()
                          if (p / "AppData" / "Local").is_dir() and p.name != "Public"]
        self.local = self.profile / "AppData" / "Local"
        for leftover in (self.local / "Nimbrel", self.local / "Microsoft" / "Edge", self.profile / "Downloads" / "Pixiv"):
            shutil.rmtree(leftover, ignore_errors=True)
        self.record = base / "calls"
        self.unix_bin = base / "bin"
        for d in (self.record, self.unix_bin):
            d.mkdir(parents=True)
        opener = self.unix_bin / "xdg-open"
        opener.write_text(f"#!/bin/sh\nprintf '%s\\0' \"$@\" > {self.record}/xdg-open.$$.tmp && "
                          f"mv {self.record}/xdg-open.$$.tmp {self.record}/xdg-open.$$\n")
        opener.chmod(0o755)
        self.message_boxes = base / "message-boxes.txt"
        self.env = dict(prefix.env)
        self.env.update(NIMBREL_MESSAGE_BOX_RECORD=wine_path(self.message_boxes),
                        NIMBREL_RECORD_DIR=wine_path(self.record),
                        PATH=f"{self.unix_bin}:{prefix.env.get('PATH', '/usr/bin:/bin')}")
        for name in ("PIXIV_DOWNLOAD_PATH", "DATA_DIR", "DOWNLOAD_ROOT", "HOST", "PORT"):
            self.env.pop(name, None)
        self.processes: list[subprocess.Popen] = []

    def install_edge(self):
        target = self.local / "Microsoft" / "Edge" / "Application" / "msedge.exe"
        target.parent.mkdir(parents=True)
        shutil.copy(build_dir() / "nimbrel-recorder.exe", target)

    def windows(self, path: Path) -> str:
        """The Windows form of a path inside the prefix's C: drive."""
        relative = path.relative_to(self.prefix.path / "drive_c")
        return "C:\\" + str(relative).replace("/", "\\")

    def calls(self, program: str) -> list[list[str]]:
        return recorded_calls(self.record, program)

    def boxes(self) -> list[str]:
        if not self.message_boxes.exists():
            return []
        return self.message_boxes.read_bytes().decode().split("\0")[:-1]

    @property
    def install(self) -> Path:
        return self.local / "Nimbrel"

    def start(self, *args: str, launcher: str = "nimbrel-headless.exe", **env: str) -> subprocess.Popen:
        """Starts a launcher: by default the one that carries the stand-in server;
        "nimbrel-headless-server.exe" carries the real one; a full path, any other."""
        full = dict(self.env)
        full.update(env)
        proc = subprocess.Popen(["wine", str(build_dir() / launcher), *args], env=full,
                                cwd=self.base, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.processes.append(proc)
        return proc

    def run(self, *args: str, timeout: float = 120, **env: str) -> int:
        proc = self.start(*args, **env)
        proc.communicate(timeout=timeout)
        return proc.returncode

    def wait_ready(self, port: int, host: str = "127.0.0.1", timeout: float = 60) -> str:
        return super().wait_ready(port, host, timeout)

    def server_records(self) -> list[dict]:
        import json

        return [json.loads(p.read_text(encoding="utf-8")) for p in sorted(self.data.glob("fake-server-*.json"))]

    def request(self, port: int, method: str, path: str) -> int:
        return self.reply(port, method, path).status_code

    def reply(self, port: int, method: str, path: str):
        import requests

        return requests.request(method, f"http://127.0.0.1:{port}{path}", timeout=10)

    def close(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        # A stand-in server left running (a failed test) is ended through its own exit route.
        for record in self.server_records():
            try:
                port = int(next(e.split("=", 1)[1] for e in record["environment"] if e.startswith("PORT=")))
                self.request(port, "POST", "/api/desktop/shutdown")
            except Exception:
                pass
