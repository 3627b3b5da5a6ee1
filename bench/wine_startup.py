#!/usr/bin/env python3
"""Start-up under wine to a healthy /api/health (informative: wine's own process start is most of
it, a Windows machine starts faster).

    bench/wine_startup.py [RUNS]                 nimbrel-server.exe of build-win64, first starts
    bench/wine_startup.py --package ZIP [RUNS]   Nimbrel.exe of the Windows zip, started by a user:
                                                 a first start (the runtime laid out) and a warm
                                                 one (the runtime reused) per run

One wine prefix for all runs with its wineserver kept running, as the service tests use it; each
run starts with empty folders. Prints every run and the median, min and max (default 10 runs).
"""

from __future__ import annotations

import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "launcher" / "win32"))

from wine_run import WinePrefix, wine_path  # noqa: E402


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def healthy(port: int) -> bool:
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/health", timeout=1) as r:
            return r.status == 200
    except OSError:
        return False


def wait_healthy(proc: subprocess.Popen, port: int, started: float) -> float | None:
    while not healthy(port):
        if proc.poll() is not None or time.monotonic() - started > 120:
            return None
        time.sleep(0.01)
    return time.monotonic() - started


def summary(name: str, times: list[float]) -> str:
    return (f"{name}: median {statistics.median(times) * 1000:.0f} ms, min {min(times) * 1000:.0f} ms, "
            f"max {max(times) * 1000:.0f} ms over {len(times)} starts")


def package_starts(package: Path, runs: int) -> int:
    import shutil
    import zipfile

    with tempfile.TemporaryDirectory(prefix="nimbrel-wine-package.") as tmp:
        base = Path(tmp)
        prefix = WinePrefix(base)
        [profile] = [p for p in (prefix.path / "drive_c" / "users").iterdir()
                     if (p / "AppData" / "Local").is_dir() and p.name != "Public"]
        folder = profile / "Desktop" / "我的 软件"
        with zipfile.ZipFile(package) as z:
            z.extractall(folder)
        times: dict[str, list[float]] = {"first start": [], "warm start": []}
        try:
            for n in range(runs):
                shutil.rmtree(profile / "AppData" / "Local" / "Nimbrel", ignore_errors=True)
                for kind in times:
                    port = free_port()
                    started = time.monotonic()
                    proc = subprocess.Popen(["wine", str(folder / "Nimbrel.exe"), "-no-browser", "-port", str(port)],
                                            env=prefix.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    took = wait_healthy(proc, port, started)
                    if took is None:
                        print(f"run {n}, {kind}: no health (exit {proc.poll()})", file=sys.stderr)
                        return 1
                    times[kind].append(took)
                    print(f"run {n}, {kind}: {took * 1000:.0f} ms")
                    urllib.request.urlopen(urllib.request.Request(
                        f"http://127.0.0.1:{port}/api/desktop/shutdown", method="POST"), timeout=10).close()
                    proc.wait(60)
        finally:
            prefix.close()
        for kind, values in times.items():
            print(summary(kind, values))
        print(f"load {os.getloadavg()[0]:.1f}")
    return 0


def main() -> int:
    if len(sys.argv) > 2 and sys.argv[1] == "--package":
        return package_starts(Path(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 10)
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    server = ROOT / "build-win64" / "bin" / "nimbrel-server.exe"
    if not server.exists():
        print(f"{server} not found: build it first (./test.sh, or docs/windows-server.md)", file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="nimbrel-wine-startup.") as tmp:
        base = Path(tmp)
        prefix = WinePrefix(base)
        print(f"wine prefix ready in {prefix.boot_seconds:.1f} s")
        times = []
        try:
            for n in range(runs):
                data, downloads = base / f"data{n}", base / f"dl{n}"
                port = free_port()
                env = dict(prefix.env, DATA_DIR=wine_path(data), DOWNLOAD_ROOT=wine_path(downloads),
                           HOST="127.0.0.1", PORT=str(port), TZDIR=wine_path(Path("/usr/share/zoneinfo")))
                started = time.monotonic()
                proc = subprocess.Popen(["wine", str(server)], env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                took = wait_healthy(proc, port, started)
                if took is None:
                    print(f"run {n}: no health (exit {proc.poll()})", file=sys.stderr)
                    return 1
                times.append(took)
                print(f"run {n}: {took * 1000:.0f} ms")
                proc.terminate()
                proc.wait(30)
        finally:
            prefix.close()
        print(f"{summary('first start', times)}; load {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
