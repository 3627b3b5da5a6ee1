from __future__ import annotations

import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from wine_run import WinePrefix, WineSandbox, build_dir, free_port_range  # noqa: E402


@pytest.fixture(scope="session")
def wine_prefix(tmp_path_factory):
    if shutil.which("wine") is None or not (build_dir() / "nimbrel-headless.exe").exists():
        pytest.skip("wine or the Win32 build is missing (./test.sh installs and builds both)")
    prefix = WinePrefix(tmp_path_factory.mktemp("wine"))
    print(f"\nwine prefix ready in {prefix.boot_seconds:.1f} s")
    yield prefix
    prefix.close()


@pytest.fixture
def box(wine_prefix, tmp_path):
    sandbox = WineSandbox(wine_prefix, tmp_path)
    yield sandbox
    sandbox.close()


@pytest.fixture
def port():
    return free_port_range(3)
