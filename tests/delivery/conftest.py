"""Fixtures of the delivery tests: the Debian package installed into a clean debootstrapped root,
and the container image run with podman. Both reuse the release build in build/ (or
$NIMBREL_BUILD_DIR) and the Debian base cached outside the checkout (packaging/base-root.sh).

Figures (sizes, times) are collected into dist/delivery-figures.json for bench/RESULTS.md.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest
import requests

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "service"))
sys.path.insert(0, str(REPO))

from tests.fakes.conftest_helpers import clean_fake_pixiv, fake_pixiv  # noqa: E402,F401

FIGURES = REPO / "dist" / "delivery-figures.json"
CACHE = Path(os.environ.get("NIMBREL_CACHE")
             or Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "nimbrel")

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="the delivery tests need root (chroot, podman)")


def run(*cmd, timeout=1200, **kw) -> subprocess.CompletedProcess:
    """Runs a command, failing the test with its output when it fails."""
    r = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, timeout=timeout, **kw)
    if r.returncode != 0:
        pytest.fail(f"{' '.join(map(str, cmd))} exited {r.returncode}\n--- stdout\n{r.stdout[-4000:]}\n"
                    f"--- stderr\n{r.stderr[-4000:]}", pytrace=False)
    return r


def record_figure(name: str, value) -> None:
    FIGURES.parent.mkdir(parents=True, exist_ok=True)
    figures = json.loads(FIGURES.read_text()) if FIGURES.exists() else {}
    figures[name] = value
    FIGURES.write_text(json.dumps(figures, indent=2, ensure_ascii=False) + "\n")


def wait_health(port: int, timeout: float = 60, alive=lambda: True) -> float | None:
    """Seconds until 127.0.0.1:port answered the health request as Nimbrel, or None when it did
    not within `timeout` (or `alive` said the program ended)."""
    started = time.monotonic()
    while time.monotonic() - started < timeout and alive():
        try:
            r = requests.get(f"http://127.0.0.1:{port}/api/health", timeout=1, proxies={"http": None, "https": None})
            if r.status_code == 200 and r.json().get("service") == "nimbrel":
                return time.monotonic() - started
        except (requests.RequestException, ValueError):
            pass
        time.sleep(0.05)
    return None


@pytest.fixture(scope="session")
def base_tarball() -> Path:
    return Path(run(REPO / "packaging" / "base-root.sh").stdout.strip())


@pytest.fixture(scope="session")
def apt_archives() -> Path:
    """Downloaded .deb files, kept between runs (apt checks them against the signed lists)."""
    path = CACHE / "apt-archives"
    (path / "partial").mkdir(parents=True, exist_ok=True)
    return path
