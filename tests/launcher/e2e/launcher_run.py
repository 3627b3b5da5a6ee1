"""Runs build/bin/nimbrel in a sandbox: a temporary HOME, and a PATH holding only stand-in
`chromium`, `xdg-open` and `zenity` scripts that record their arguments. The launcher's server,
laid out from the embedded archive, runs for real."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from launcher_support import (REPO, VERSION, LauncherFolders, free_port_range,  # noqa: E402,F401
                              recorded_calls, wait_for)

# Variables of the developer's shell that would change what the launcher or its server does.
_SCRUBBED = (
    "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY", "PIXIV_DOWNLOAD_PATH", "DATA_DIR",
    "DOWNLOAD_ROOT", "HOST", "PORT", "DESKTOP_MODE", "DEBUG", "PIXIV_PROXY", "SSL_CERT_FILE",
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
)

RECORDER = """#!/bin/sh
# Stand-in {name}: records its arguments (NUL-separated) and exits with {status}.
printf '%s\\0' "$@" > "{record}/{name}.$$.tmp" && /bin/mv "{record}/{name}.$$.tmp" "{record}/{name}.$$"
exit {status}
"""


def launcher_binary() -> Path:
    return Path(os.environ.get("NIMBREL_LAUNCHER") or REPO / "build" / "bin" / "nimbrel")


class Sandbox(LauncherFolders):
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
        return recorded_calls(self.record, name)

    # --- folders

    @property
    def install(self) -> Path:
        return self.home / ".local" / "share" / "Nimbrel"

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
