"""Downloads end to end: tasks created through the API, works fetched from the fake pixiv service
over TLS, files checked on disk (ffprobe for animations, epubcheck for books)."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from task_helpers import create, download, files_below, logged_in, ok, put_settings as settings, wait_task
from tests.fakes.ugoira_checks import FORMATS, UGOIRA_ID, check_ugoira


@pytest.fixture(scope="module")
def dl(tmp_path_factory, fake_pixiv):
    """One logged-in server for the module; each test writes below its own task subfolder."""
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("downloads"))
    yield logged_in(factory, fake_pixiv)
    factory.close()


# --- illustrations and manga -------------------------------------------------------------------


def test_single_and_multi_page_works_under_the_default_rule(dl, pixiv):
    task, items = download(dl, ["110000002", "110000004"], subdir="default")
    assert task["status"] == "completed" and task["success"] == 2
    single, multi = items["110000002"], items["110000004"]
    assert single["status"] == "success" and single["downloaded_pages"] == 1
    assert single["files"] == ["default/pixiv/山田花子-20001/110000002-桜と猫.jpg"]
    assert single["rel_dir"] == "default/pixiv/山田花子-20001"
    assert multi["files"] == ["default/pixiv/山田花子-20001/110000004_p0-四季.png",
                              "default/pixiv/山田花子-20001/110000004_p1-四季.jpg"]
    assert multi["page_count"] == 2 and multi["downloaded_pages"] == 2
    umask = os.umask(0)
    os.umask(umask)
    for f in single["files"] + multi["files"]:  # the user's files: readable as usual, not owner-only
        assert (dl.download_dir / f).stat().st_mode & 0o777 == 0o666 & ~umask, f
    on_disk = sum((dl.download_dir / f).stat().st_size for f in multi["files"])
    assert multi["bytes"] == on_disk > 0
    # The file endpoint serves what was saved; the history holds the folder.
    assert dl.get("/api/file", params={"path": single["files"][0]}).content == \
        (dl.download_dir / single["files"][0]).read_bytes()
    entry = ok(dl.get("/api/history", params={"q": "110000004"}))["items"][0]
    assert entry["rel_dir"] == "default/pixiv/山田花子-20001" and entry["files"] == multi["files"]


@pytest.mark.parametrize("rule,ids,expected", [
    # optional sections: a series folder only when there is one, the page number only for several
    ("[{series_title}/]{pid}[-{p}]", ["120000002", "110000002"],
     ["猫咪日常/120000002-0.jpg", "猫咪日常/120000002-1.jpg", "猫咪日常/120000002-2.jpg", "110000002.jpg"]),
    # a special folder for multi-page works (its own rule fragment), nothing for single pages
    ("{multi_image_folder}/{id}", ["110000004", "110000002"],
     ["multi/110000004/110000004_p0.png", "multi/110000004/110000004_p1.jpg", "110000002.jpg"]),
    # "/" ":" "<" and friends in a title never make folders or bad names
    ("{title}", ["110000005"], ['A_B_ _测试_____第5号_.jpg']),
    # emoji in a name that the user mapped, kept and then removed
    ("{user}/{pid}", ["110000007"], ["Ellen 🎨 Marsh/110000007.jpg"]),
])
def test_rules_place_files_where_they_say(dl, pixiv, request, rule, ids, expected):
    settings(dl, multi_image_folder="multi/{pid}", user_names={"20004": "Ellen 🎨 Marsh"})
    sub = f"rules-{request.node.callspec.id}".replace("/", "_")
    task, items = download(dl, ids, subdir=sub, naming_rule=rule)
    assert task["status"] == "completed", items
    assert files_below(dl.download_dir / sub) == sorted(expected)
    if "🎨" in expected[0]:
        settings(dl, remove_emoji=True)
        try:
            download(dl, ids, subdir=sub + "-plain", naming_rule=rule)
        finally:
            settings(dl, remove_emoji=False)
        # the emoji goes, and the blanks it stood between become one
        assert files_below(dl.download_dir / (sub + "-plain")) == ["Ellen Marsh/110000007.jpg"]


def test_length_limit_keeps_the_work_id(dl, pixiv):
    settings(dl, max_filename_len=40)
    try:
        _, items = download(dl, ["110000006"], subdir="short", naming_rule="{title}-{id}")
    finally:
        settings(dl, max_filename_len=210)
    [name] = files_below(dl.download_dir / "short")
    assert len(name) == 40 and name.endswith("-110000006….jpg"), name
    assert name.startswith("とても長いタイトルの作品")


def test_folders_past_the_classic_path_limit(dl, pixiv):
    # Windows refuses names past 260 characters unless they are given in their extended form.
    sub = "/".join(["深いフォルダ" * 10] * 4)
    task, items = download(dl, ["120000002", "140000002", "130000001"], subdir=sub,
                           naming_rule="{title}-{id}", make_zip=True, novel_format="epub",
                           ugoira_format="zip")
    assert task["status"] == "completed", items
    files = [f for item in items.values() for f in item["files"]]
    assert len(str(dl.download_dir / files[0])) > 300
    assert sorted(f.rsplit("/", 1)[1] for f in files) == [
        "猫咪日常 第2话-120000002_p0.jpg", "猫咪日常 第2话-120000002_p0.zip", "猫咪日常 第2话-120000002_p1.jpg",
        "猫咪日常 第2话-120000002_p2.jpg", "跳ねるボール-130000001.zip", "雨の図書館 第二話-140000002.epub"]
    assert all((dl.download_dir / f).stat().st_size > 0 for f in files)
    pixiv.reset()
    again, _ = download(dl, ["120000002"], subdir=sub, naming_rule="{title}-{id}")
    assert again["status"] == "completed" and pixiv.count("/img-original/") == 0


def test_skip_by_history_fetches_nothing(dl, pixiv):
    first, _ = download(dl, ["110000001"], subdir="history")
    assert first["status"] == "completed"
    pixiv.reset()
    task, items = download(dl, ["110000001"], subdir="history-again", skip_downloaded=True)
    assert task["status"] == "completed" and task["skipped"] == 1
    item = items["110000001"]
    assert item["status"] == "skipped" and item["files"] == ["history/pixiv/山田花子-20001/110000001-夏の海.png"]
    assert item["rel_dir"] == "history/pixiv/山田花子-20001" and item["bytes"] > 0
    assert pixiv.count("/ajax/illust/110000001") == 0
    assert not (dl.download_dir / "history-again").exists()


def test_overwrite_off_keeps_files_and_on_replaces_them(dl, pixiv):
    download(dl, ["110000004"], subdir="ow", naming_rule="{id}")
    first, second = dl.download_dir / "ow/110000004_p0.png", dl.download_dir / "ow/110000004_p1.jpg"
    second.write_bytes(b"")  # a zero-byte file counts as missing
    before = first.stat().st_mtime_ns
    pixiv.reset()
    task, items = download(dl, ["110000004"], subdir="ow", naming_rule="{id}", save_metadata=True)
    assert items["110000004"]["status"] == "success" and items["110000004"]["downloaded_pages"] == 2
    assert first.stat().st_mtime_ns == before and second.stat().st_size > 0
    image_requests = [r for r in pixiv.requests("/img-original")["log"] if "110000004" in r["path"]]
    assert len(image_requests) == 1, image_requests
    assert (dl.download_dir / "ow/110000004_p0.json").exists()

    pixiv.reset()
    task, items = download(dl, ["110000004"], subdir="ow", naming_rule="{id}")
    assert items["110000004"]["status"] == "skipped" and task["status"] == "completed"
    assert [r for r in pixiv.requests("/img-original")["log"] if "110000004" in r["path"]] == []
    assert ok(dl.get("/api/history", params={"q": "110000004"}))["total"] >= 1

    task, items = download(dl, ["110000004"], subdir="ow", naming_rule="{id}", overwrite=True)
    assert items["110000004"]["status"] == "success"
    assert first.stat().st_mtime_ns != before


def test_pages_that_render_alike_get_numbered(dl, pixiv):
    settings(dl, no_serial_no_multi=True)
    try:
        _, items = download(dl, ["120000002"], subdir="dedup", naming_rule="{id}")
    finally:
        settings(dl, no_serial_no_multi=False)
    assert files_below(dl.download_dir / "dedup") == ["120000002.jpg", "120000002_p1.jpg", "120000002_p2.jpg"]


def test_zip_archive_and_side_files(dl, pixiv):
    _, items = download(dl, ["120000002", "110000001"], subdir="extras", naming_rule="{id}", make_zip=True,
                        save_metadata=True, save_description=True, save_cover=True)
    manga, illust = items["120000002"], items["110000001"]
    assert manga["files"][:3] == [f"extras/120000002_p{i}.jpg" for i in range(3)]
    assert "extras/120000002_p0.zip" in manga["files"]
    assert manga["downloaded_pages"] == 3
    pages_size = sum((dl.download_dir / f).stat().st_size for f in manga["files"][:3])
    assert manga["bytes"] == pages_size
    with zipfile.ZipFile(dl.download_dir / "extras/120000002_p0.zip") as z:
        assert z.namelist() == [f"120000002_p{i}.jpg" for i in range(3)]
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in z.infolist())
    # A single-page work gets no archive; its side files sit beside it.
    assert not any(f.endswith(".zip") for f in illust["files"])
    meta = json.loads((dl.download_dir / "extras/110000001.json").read_text("utf-8"))
    assert list(meta) == ["id", "title", "description", "type", "user_id", "user_name", "create_date",
                          "upload_date", "tags", "bookmark_tags", "bookmark_count", "like_count", "view_count",
                          "page_count", "width", "height", "x_restrict", "ai_type", "series_id", "series_title",
                          "series_order"]
    assert meta["id"] == "110000001" and meta["title"] == "夏の海"
    assert (dl.download_dir / "extras/110000001.txt").read_text("utf-8") == meta["description"]
    assert "<a href=" in meta["description"]
    cover = [f for f in illust["files"] if "_cover" in f]
    assert len(cover) == 1 and (dl.download_dir / cover[0]).stat().st_size > 0
    assert illust["bytes"] == (dl.download_dir / "extras/110000001.png").stat().st_size
    # Present already: not fetched again, not listed.
    _, again = download(dl, ["110000001"], subdir="extras", naming_rule="{id}", save_cover=True)
    assert not any("_cover" in f for f in again["110000001"]["files"])


def test_escaping_rules_and_symlinked_folders_stay_inside_the_root(dl, pixiv, tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (dl.download_dir / "jail").mkdir(exist_ok=True)
    os.symlink(outside, dl.download_dir / "jail/link")
    task, items = download(dl, ["110000002"], subdir="jail", naming_rule="../../{pid}/../x")
    assert items["110000002"]["files"] == ["jail/110000002/x.jpg"]
    task, items = download(dl, ["110000002"], subdir="jail", naming_rule="/link/{pid}")
    assert items["110000002"]["status"] == "failed", items
    task, items = download(dl, ["110000002"], subdir="jail/link", naming_rule="{pid}")
    assert items["110000002"]["status"] == "failed"
    assert list(outside.iterdir()) == []


# --- novels ------------------------------------------------------------------------------------


def epubcheck(path: Path):
    jar = Path("/usr/share/java/epubcheck.jar")
    if not jar.exists() or not shutil.which("java"):
        pytest.skip("epubcheck is not installed (tools/install-deps.sh --test)")
    r = subprocess.run(["java", "-jar", str(jar), "-q", str(path)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.mark.parametrize("fmt,names", [
    ("txt", ["140000002.txt"]),
    ("epub", ["140000002.epub"]),
    ("both", ["140000002.txt", "140000002.epub"]),
])
def test_novel_formats(dl, pixiv, fmt, names):
    sub = f"novel-{fmt}"
    _, items = download(dl, ["140000002"], subdir=sub, naming_rule="{id}", novel_format=fmt)
    item = items["140000002"]
    assert item["status"] == "success", item
    assert item["files"] == [f"{sub}/{n}" for n in names]
    for name in names:
        path = dl.download_dir / sub / name
        if name.endswith(".txt"):
            data = path.read_bytes()
            assert data.startswith("雨の図書館　第二話\n\n作者：".encode())
            assert b"\r\n" in data  # the text itself keeps its line ends
        else:
            with zipfile.ZipFile(path) as z:
                first = z.infolist()[0]
                assert first.filename == "mimetype" and first.compress_type == zipfile.ZIP_STORED
                assert "OEBPS/cover.png" in z.namelist()
            epubcheck(path)


def test_novel_without_text_fails_with_its_message(dl, pixiv):
    task, items = download(dl, ["140000005"], subdir="novel-empty")
    assert task["status"] == "failed"
    assert items["140000005"]["error"] == "小说正文为空或需要登录"


# --- ugoira ------------------------------------------------------------------------------------


@pytest.mark.parametrize("fmt", FORMATS)
def test_ugoira_conversions(dl, pixiv, fmt):
    sub = f"ugoira-{fmt}"
    _, items = download(dl, [UGOIRA_ID], subdir=sub, naming_rule="{id}", ugoira_format=fmt)
    item = items[UGOIRA_ID]
    assert item["status"] == "success", item
    assert item["files"] == [f"{sub}/{UGOIRA_ID}.{fmt}"]
    check_ugoira(dl.download_dir / sub / f"{UGOIRA_ID}.{fmt}", fmt)


def test_ugoira_as_zip_and_as_ugoira(dl, pixiv):
    for fmt in ("zip", "ugoira"):
        sub = f"ugoira-{fmt}"
        _, items = download(dl, ["130000001"], subdir=sub, naming_rule="{id}", ugoira_format=fmt)
        assert items["130000001"]["files"] == [f"{sub}/130000001.zip"]
        with zipfile.ZipFile(dl.download_dir / sub / "130000001.zip") as z:
            assert len(z.namelist()) == 4


def test_ugoira_archive_with_an_escaping_entry_is_refused(dl, pixiv):
    task, items = download(dl, ["130000003"], subdir="ugoira-hostile", ugoira_format="gif")
    assert task["status"] == "failed"
    assert items["130000003"]["error"] == "动图压缩包包含非法路径：../escape.jpg"
    assert not (dl.download_dir / "escape.jpg").exists()
    assert not (dl.download_dir / "ugoira-hostile").exists() or files_below(dl.download_dir / "ugoira-hostile") == []


# --- lifecycle across a hard stop --------------------------------------------------------------


def test_killed_during_a_download_then_started_again(server_factory, fake_pixiv):
    fake_pixiv.reset()
    srv = server_factory(**fake_pixiv.env())
    settings(srv, proxy_enabled=False, rate_limit=0, retries=0)
    fake_pixiv.control(path_prefix="/img-original", delay_ms=400, repeat=True, statuses=[200])
    ids = [str(180000001 + i) for i in range(8)]
    task = create(srv, ids, subdir="killed", naming_rule="{id}", threads=1)
    deadline = time.monotonic() + 30
    while ok(srv.get(f"/api/tasks/{task['id']}"))["counts"]["success"] < 2:
        assert time.monotonic() < deadline
        time.sleep(0.05)
    srv.proc.send_signal(signal.SIGKILL)
    srv.proc.wait()
    srv.proc = None  # killed on purpose: not a fault of the server
    srv.start()

    body = ok(srv.get(f"/api/tasks/{task['id']}"))
    assert body["task"]["status"] == "interrupted"
    assert body["task"]["error"] == "服务重启，任务已中断"
    unfinished = [i for i in body["items"] if i["status"] != "success"]
    assert unfinished and all(i["status"] == "failed" and i["error"] == "任务中断" for i in unfinished)
    # Whatever was cut off stayed in its temporary file: every file at a destination is whole.
    for path in (srv.download_dir / "killed").glob("*.jpg"):
        assert path.read_bytes().endswith(b"\xff\xd9"), path

    fake_pixiv.reset()
    ok(srv.post("/api/tasks/bulk", json={"action": "start", "ids": [task["id"]]}))
    done = wait_task(srv, task["id"])
    assert done["task"]["status"] == "completed"
    saved = [f for f in files_below(srv.download_dir / "killed") if not f.startswith(".part-")]
    assert saved == sorted(f"{i}.jpg" for i in ids)
