#!/usr/bin/env python3
"""Start-up of nimbrel-server.exe under wine to a healthy /api/health (informative: wine's own
process start is most of it, a Windows machine starts faster).

    bench/wine_startup.py [RUNS]        (default 10; build-win64 must be built)

One wine prefix for all runs with its wineserver kept running, as the service tests use it; each
run is a first start with empty folders. Prints every run and the median, min and max.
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


def main() -> int:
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
                while not healthy(port):
                    if proc.poll() is not None or time.monotonic() - started > 120:
                        print(f"run {n}: no health (exit {proc.poll()})", file=sys.stderr)
                        return 1
                    time.sleep(0.01)
                took = time.monotonic() - started
                times.append(took)
                print(f"run {n}: {took * 1000:.0f} ms")
                proc.terminate()
                proc.wait(30)
        finally:
            prefix.close()
        print(f"median {statistics.median(times) * 1000:.0f} ms, min {min(times) * 1000:.0f} ms, "
              f"max {max(times) * 1000:.0f} ms over {runs} starts; load {os.getloadavg()[0]:.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
