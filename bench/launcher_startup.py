#!/usr/bin/env python3
"""Launcher start-up: from starting build/bin/nimbrel to its log line "服务已就绪".

    bench/launcher_startup.py [WARM_RUNS] [FIRST_RUNS]      (defaults 20 and 5)

Every run starts the launcher with -no-browser in a sandbox HOME on a free loopback port, reads its
standard error line by line and stops the clock at "服务已就绪"; then it quits the server through
POST /api/desktop/shutdown and waits for the launcher to end with 0.
  warm  - the same HOME every time after one unmeasured start: the runtime directory is complete,
          the launcher only refreshes the application files (identical ones are left alone);
  first - a fresh HOME every time: the full extraction of the embedded application archive.
The health wait probes every 250 ms, so start-up is a multiple of that plus the probe.
Prints every run, then median, min and max, and the launcher's size.
"""

from __future__ import annotations

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
LAUNCHER = Path(os.environ.get("NIMBREL_LAUNCHER") or ROOT / "build" / "bin" / "nimbrel")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_start(home: Path) -> float:
    port = free_port()
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "XDG_DATA_HOME", "PIXIV_DOWNLOAD_PATH")}
    env["HOME"] = str(home)
    started = time.perf_counter()
    proc = subprocess.Popen([str(LAUNCHER), "-port", str(port), "-no-browser"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    ready = None
    for line in proc.stderr:
        if "服务已就绪" in line:
            ready = time.perf_counter() - started
            break
    if ready is None:
        raise SystemExit(f"launcher ended without getting ready (status {proc.wait()})")
    req = urllib.request.Request(f"http://127.0.0.1:{port}/api/desktop/shutdown", data=b"{}", method="POST",
                                 headers={"Content-Type": "application/json"})
    urllib.request.urlopen(req, timeout=10).read()
    proc.stderr.read()
    if proc.wait(timeout=30) != 0:
        raise SystemExit("launcher did not end with 0")
    return ready * 1000


def summary(name: str, values: list[float]):
    print(f"{name}: median {statistics.median(values):.1f} ms, min {min(values):.1f}, max {max(values):.1f}"
          f" ({len(values)} runs)")


def main():
    warm_runs = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    first_runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    if not LAUNCHER.exists():
        raise SystemExit(f"{LAUNCHER} not found; build first (tools/build.sh)")
    work = Path(tempfile.mkdtemp(prefix="nimbrel-bench-launcher."))
    try:
        first = []
        for i in range(first_runs):
            home = work / f"first{i}"
            home.mkdir()
            first.append(one_start(home))
            print(f"first start {i + 1}: {first[-1]:.1f} ms")
        warm_home = work / "warm"
        warm_home.mkdir()
        one_start(warm_home)
        warm = []
        for i in range(warm_runs):
            warm.append(one_start(warm_home))
            print(f"warm start {i + 1}: {warm[-1]:.1f} ms")
        summary("first start (full extraction)", first)
        summary("warm start", warm)
        runtime = next((warm_home / ".local" / "share" / "Nimbrel").glob("runtime-*"))
        print(f"launcher size: {LAUNCHER.stat().st_size} bytes; runtime folder: "
              f"{sum(p.stat().st_size for p in runtime.rglob('*') if p.is_file())} bytes")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
