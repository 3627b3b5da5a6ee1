"""Fixtures that give each test a real server on a loopback port with its own folders.

- `server`: one server per test module, for tests that do not disturb each other.
- `fresh_server`: a server of its own for a test that changes persistent state.
- `server_factory`: builds servers with extra environment (desktop mode, allow-lists, ...).

Every server is stopped at teardown; a crash, a hang on SIGTERM or a sanitizer report fails
the test that owned it.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from server import WINE, ServerProcess  # noqa: E402
from tests.fakes.conftest_helpers import clean_fake_pixiv, fake_pixiv  # noqa: E402,F401


class _Factory:
    def __init__(self, base: Path):
        self.base = base
        self.servers: list[ServerProcess] = []

    def __call__(self, before_start=None, **env: str | None) -> ServerProcess:
        """`before_start`, when given, is called with the data folder before the server starts
        (to lay out files an earlier version left there)."""
        root = self.base / f"srv{len(self.servers)}"
        dirs = {name: root / name for name in ("data", "download", "work")}
        for d in dirs.values():
            d.mkdir(parents=True)
        if before_start is not None:
            before_start(dirs["data"])
        srv = ServerProcess(dirs["data"], dirs["download"], dirs["work"], env=dict(env))
        self.servers.append(srv)
        return srv.start()

    def close(self):
        problems = []
        for srv in self.servers:
            srv.stop()
            problems += srv.problems
        if problems:
            pytest.fail("server faults:\n" + "\n".join(problems), pytrace=False)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "posix_only(reason): checks something only a POSIX server does (skipped under wine)")


def pytest_collection_modifyitems(config, items):
    if not WINE:
        return
    for item in items:
        mark = item.get_closest_marker("posix_only")
        if mark is not None:
            item.add_marker(pytest.mark.skip(reason="POSIX only: " + mark.args[0]))


@pytest.fixture(scope="session", autouse=True)
def wine_prefix(tmp_path_factory):
    """Under wine, one prefix for the session with its wineserver kept running, so that each
    server start costs a process and not a wine boot."""
    if not WINE:
        yield None
        return
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "launcher" / "win32"))
    from wine_run import WinePrefix

    prefix = WinePrefix(tmp_path_factory.mktemp("wine"))
    saved = {k: os.environ.get(k) for k in prefix.env if k.startswith("WINE")}
    os.environ.update({k: prefix.env[k] for k in saved})
    yield prefix
    prefix.close()
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


@pytest.fixture
def pixiv(clean_fake_pixiv):
    """The fake pixiv service, reset before and after the test (faults, counters, configuration)."""
    return clean_fake_pixiv


@pytest.fixture
def server_factory(tmp_path):
    factory = _Factory(tmp_path)
    yield factory
    factory.close()


@pytest.fixture
def fresh_server(server_factory) -> ServerProcess:
    return server_factory()


@pytest.fixture(scope="module")
def server(tmp_path_factory) -> ServerProcess:
    factory = _Factory(tmp_path_factory.mktemp("server"))
    srv = factory()
    yield srv
    factory.close()
