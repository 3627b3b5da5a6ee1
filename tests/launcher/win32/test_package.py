"""The zip a Windows user unpacks (packaging/windows/build.sh), used as they would: unpacked into a
folder whose name holds CJK characters and a space, Nimbrel.exe started from there, works downloaded
and animations converted by the FFmpeg inside it, quit from the front end, started again."""

from __future__ import annotations

import os
import sys
import zipfile
from pathlib import Path

import pytest
import requests

from wine_run import REPO, VERSION, wait_for

sys.path.insert(0, str(REPO))
from tests.fakes.conftest_helpers import clean_fake_pixiv, fake_pixiv  # noqa: E402,F401
from tests.service.server import ApiCalls  # noqa: E402
from tests.fakes.ugoira_checks import FORMATS, UGOIRA_ID, check_ugoira  # noqa: E402
from tests.service.task_helpers import QUICK, VALID_COOKIE, ok, put_settings, wait_task  # noqa: E402

PACKAGE = Path(os.environ.get("NIMBREL_WIN64_PACKAGE") or REPO / "dist" / f"nimbrel-win64-{VERSION}.zip")


@pytest.fixture
def unpacked(box) -> Path:
    if not PACKAGE.exists():
        pytest.skip(f"{PACKAGE.name} was not built (packaging/windows/build.sh)")
    folder = box.profile / "Desktop" / "我的 软件"
    with zipfile.ZipFile(PACKAGE) as z:
        assert sorted(n for n in z.namelist() if "/" not in n) == ["Nimbrel.exe", "README.txt"]
        z.extractall(folder)
    return folder


class Client(ApiCalls):
    """The server the launcher started, on its port (what the service tests' helpers talk to)."""

    def __init__(self, port: int):
        self.base = f"http://127.0.0.1:{port}"

    def request(self, method: str, path: str, **kw) -> requests.Response:
        return requests.request(method, self.base + path, timeout=30, **kw)


def run_task(srv: Client, ids: list[str], **options) -> dict:
    task = ok(srv.post("/api/tasks", json={"ids": ids, "options": {"skip_downloaded": False, **options}}))["task"]
    return wait_task(srv, task["id"], timeout=180)


def test_unpacked_package_downloads_and_converts_and_starts_again(box, port, unpacked, fake_pixiv):
    exe = str(unpacked / "Nimbrel.exe")
    service = fake_pixiv.env()
    env = {"PIXIV_ORIGIN": service["PIXIV_ORIGIN"], "PIXIV_IMAGE_HOSTS": service["PIXIV_IMAGE_HOSTS"]}

    # First start: the runtime is laid out, the marker last.
    srv = Client(port)
    proc = box.start("-port", str(port), "-no-browser", launcher=exe, **env)
    box.wait_ready(port, timeout=120)
    runtime = box.runtime
    for part in ("nimbrel-server.exe", "web/index.html", "bin/ffmpeg.exe", "cacert.pem",
                 "tzdata/zoneinfo/Asia/Shanghai", "tzdata/zoneinfo/America/New_York"):
        assert (runtime / part).is_file(), part
    assert (runtime / ".ready").read_text() == VERSION
    assert ok(srv.get("/api/health"))["version"] == VERSION
    assert ok(srv.post("/api/desktop/shutdown"))["ok"] is True
    assert proc.wait(timeout=60) == 0

    # The shipped bundle holds public CAs only: the fake service's test CA joins it, as a company
    # proxy's would.
    with open(runtime / "cacert.pem", "ab") as bundle:
        bundle.write(b"\n" + Path(fake_pixiv.env()["SSL_CERT_FILE"]).read_bytes())
    server_written = (runtime / "nimbrel-server.exe").stat().st_mtime_ns

    # Second start: the runtime is reused as it is.
    proc = box.start("-port", str(port), "-no-browser", launcher=exe, **env)
    ready = f"服务已就绪：http://127.0.0.1:{port}/"
    wait_for(lambda: box.log_lines().count(ready) == 2, 120, "the second start's server")
    assert (runtime / "nimbrel-server.exe").stat().st_mtime_ns == server_written
    assert sum("解压运行环境到" in line for line in box.log_lines()) == 1
    put_settings(srv, cookie=VALID_COOKIE, **QUICK)

    downloads = box.profile / "Downloads" / "Pixiv"
    body = run_task(srv, ["110000001", "120000002"], subdir="works", naming_rule="{id}")
    assert body["task"]["status"] == "completed", body
    assert {f for i in body["items"] for f in i["files"]} == {
        "works/110000001.png", "works/120000002_p0.jpg", "works/120000002_p1.jpg", "works/120000002_p2.jpg"}
    for fmt in FORMATS:
        body = run_task(srv, [UGOIRA_ID], subdir=f"ugoira-{fmt}", naming_rule="{id}", ugoira_format=fmt)
        assert body["task"]["status"] == "completed", body
        check_ugoira(downloads / f"ugoira-{fmt}" / f"{UGOIRA_ID}.{fmt}", fmt)

    assert ok(srv.post("/api/desktop/shutdown"))["ok"] is True
    assert proc.wait(timeout=60) == 0
