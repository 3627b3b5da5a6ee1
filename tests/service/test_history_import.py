"""Bringing an existing archive into the history: a folder below the download root with files in
pixiv's own names and in names of the current naming rule, among files that name no work."""

from __future__ import annotations

import os

import pytest

from task_helpers import error, fake_works, log_messages, ok, wait_for

RULE = "pixiv/{user}-{user_id}/{id}-{title}"  # the default rule


def make_archive(root):
    """An archive of 300 files: 60 works in pixiv's names, 50 in the rule's names (some with
    side files), and 30 files that name no work. Returns the ids of the works, by style."""
    pixiv_ids, rule_ids = [], []
    for n in range(60):
        wid = str(90_000_000 + n)
        pixiv_ids.append(wid)
        folder = root / "archive" / "old" / f"batch{n % 3}"
        folder.mkdir(parents=True, exist_ok=True)
        if n % 10 == 0:  # an ugoira: its frames' archive and its master preview
            names = [f"{wid}_ugoira1920x1080.zip", f"{wid}_master1200.jpg"]
        else:
            names = [f"{wid}_p0.jpg", f"{wid}_p1_master1200.jpg"]
        for name in names:
            (folder / name).write_bytes(b"x" * 10)
    for n in range(50):
        wid = str(80_000_000 + n)
        rule_ids.append(wid)
        folder = root / "archive" / "pixiv" / f"作者{n % 5}-{700 + n % 5}"
        folder.mkdir(parents=True, exist_ok=True)
        tail = "" if n % 7 == 0 else f"-标题 {n}"  # an empty title takes its hyphen with it
        base = wid + tail
        names = [f"{base}.png"] if n % 2 else [f"{wid}_p0{tail}.jpg", f"{wid}_p1{tail}.jpg", f"{base}.json"]
        if n % 5 == 0:
            names.append(f"{base}_cover.jpg")
        for name in names:
            (folder / name).write_bytes(b"y" * 7)
    junk = root / "archive" / "misc"
    junk.mkdir(parents=True)
    for n in range(30):
        (junk / f"note {n}.txt").write_text("not a work")
    return pixiv_ids, rule_ids


def run_job(srv, folder, dry_run=True, **body):
    started = ok(srv.post("/api/history/import", json=dict(body, folder=folder, dry_run=dry_run)))["job"]
    assert started["status"] == "running" and started["dry_run"] is dry_run
    return wait_for(lambda: (job := ok(srv.get("/api/history/import"))["job"])["status"] != "running" and job,
                    what="the import to end")


def history_rows(srv):
    return ok(srv.get("/api/history", params={"limit": 500}))


def test_dry_run_then_import_then_again(fresh_server):
    srv = fresh_server
    pixiv_ids, rule_ids = make_archive(srv.download_dir)
    files = sum(len(fs) for _, _, fs in os.walk(srv.download_dir / "archive"))

    # Part of the archive first: these are then "already in the history" for the whole.
    first = run_job(srv, "archive/old/batch0", dry_run=False)
    assert first["status"] == "done" and first["added"] == 20 and first["known"] == 0

    dry = run_job(srv, "archive")
    assert dry["status"] == "done" and dry["dry_run"] is True and dry["rule_usable"] is True
    assert dry["files"] == files
    assert dry["works"] == 110 and dry["known"] == 20 and dry["unrecognised"] == 30 and dry["added"] == 0
    examples = dry["examples"]
    assert len(examples["works"]) == 5 and len(examples["known"]) == 5
    assert all(path.startswith("archive/misc/note ") for path in examples["unrecognised"])
    assert history_rows(srv)["total"] == 20  # a dry run writes nothing

    done = run_job(srv, "archive", dry_run=False)
    assert (done["status"], done["works"], done["known"], done["added"]) == ("done", 110, 20, 90)
    rows = history_rows(srv)
    assert rows["total"] == 110
    by_id = {row["work_id"]: row for row in rows["items"]}
    assert set(by_id) == set(pixiv_ids) | set(rule_ids)
    ugoira = by_id[pixiv_ids[0]]
    assert ugoira["kind"] == 2 and ugoira["rel_dir"] == "archive/old/batch0" and ugoira["task_id"] == "import"
    assert ugoira["files"] == ["archive/old/batch0/90000000_master1200.jpg",
                               "archive/old/batch0/90000000_ugoira1920x1080.zip"]
    assert ugoira["size"] == 20
    # A work of the rule with its pages, metadata and cover in one entry.
    ruled = by_id[rule_ids[0]]
    assert ruled["rel_dir"] == "archive/pixiv/作者0-700"
    assert [p.rsplit("/", 1)[1] for p in ruled["files"]] == [
        "80000000.json", "80000000_cover.jpg", "80000000_p0.jpg", "80000000_p1.jpg"]
    assert ok(srv.get("/api/history/ids"))["ids"].count(rule_ids[3]) == 1

    # Safe to run twice: nothing new, nothing replaced.
    again = run_job(srv, "archive", dry_run=False)
    assert (again["added"], again["known"]) == (0, 110)
    assert history_rows(srv)["total"] == 110
    assert any(m.startswith("导入已有文件（archive）完成：新增 90 条历史记录") for m in log_messages(srv))

    # The downloaded filter sees the imported works: a task of only those has nothing left.
    r = srv.post("/api/tasks", json={"works": fake_works(*pixiv_ids[:3]),
                                     "options": {"skip_downloaded": True, "filters": {"downloaded": "skip"}}})
    error(r, 400, "筛选后没有可下载的作品（可能全部已下载或被过滤）")


def test_rule_of_the_request_and_a_rule_without_id(fresh_server):
    srv = fresh_server
    folder = srv.download_dir / "other"
    folder.mkdir()
    for n in range(5):
        (folder / f"T{n} by A ({700 + n}).jpg").write_bytes(b"z")
    assert run_job(srv, "other")["works"] == 0  # the settings' rule does not make these names
    job = run_job(srv, "other", naming_rule="{title} by {user} ({pid})")
    assert (job["works"], job["unrecognised"]) == (5, 0)
    job = run_job(srv, "other", naming_rule="{title}")
    assert job["rule_usable"] is False and job["works"] == 0


def test_folders_that_cannot_be_imported(fresh_server, tmp_path):
    srv = fresh_server
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "12345_p0.jpg").write_bytes(b"x")
    (srv.download_dir / "a").mkdir()
    (srv.download_dir / "a" / "file.txt").write_text("x")
    cases = [
        ("../", "只能导入下载目录之内的文件夹：../"),
        ("a/../..", "只能导入下载目录之内的文件夹：a/../.."),
        (str(outside), f"只能导入下载目录之内的文件夹：{outside}"),
        ("missing", "文件夹不存在：missing"),
        ("a/file.txt", "不是文件夹：a/file.txt"),
    ]
    for folder, message in cases:
        error(srv.post("/api/history/import", json={"folder": folder}), 400, message)
    assert ok(srv.get("/api/history/import"))["job"] is None
    # The root itself may be imported, and a folder below it by its absolute path.
    job = run_job(srv, "", dry_run=False)
    assert (job["folder"], job["files"], job["works"]) == ("", 1, 0)
    assert run_job(srv, str(srv.download_dir / "a"))["folder"] == "a"


@pytest.mark.posix_only("wine shows a Unix symbolic link to a Windows program as a plain folder")
def test_a_link_out_of_the_root_is_neither_imported_nor_followed(fresh_server, tmp_path):
    srv = fresh_server
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "12345_p0.jpg").write_bytes(b"x")
    (srv.download_dir / "link").symlink_to(outside, target_is_directory=True)
    error(srv.post("/api/history/import", json={"folder": "link"}), 400, "只能导入下载目录之内的文件夹：link")
    job = run_job(srv, "", dry_run=False)
    assert (job["files"], job["works"]) == (0, 0)


def test_cancel_keeps_what_was_written_and_a_rerun_completes(fresh_server):
    srv = fresh_server
    big = srv.download_dir / "big"
    count = 0
    for d in range(20):
        folder = big / f"d{d}"
        folder.mkdir(parents=True)
        for n in range(2500):
            (folder / f"{10_000_000 + count}_p0.jpg").touch()
            count += 1
    ok(srv.post("/api/history/import", json={"folder": "big", "dry_run": False}))
    cancelled = ok(srv.post("/api/history/import/cancel"))["job"]
    assert cancelled["id"]
    job = wait_for(lambda: (j := ok(srv.get("/api/history/import"))["job"])["status"] != "running" and j)
    assert job["status"] == "cancelled" and job["files"] < count
    kept = history_rows(srv)["total"]
    assert kept == job["added"] and kept < count
    # While a job runs, a second one is refused.
    ok(srv.post("/api/history/import", json={"folder": "big", "dry_run": False}))
    error(srv.post("/api/history/import", json={"folder": "big"}), 409, "已有导入正在进行，请等待它结束或取消")
    job = wait_for(lambda: (j := ok(srv.get("/api/history/import"))["job"])["status"] != "running" and j, timeout=60)
    assert (job["status"], job["added"] + job["known"]) == ("done", count)
    assert history_rows(srv)["total"] == count


@pytest.mark.parametrize("method", ["PUT", "DELETE"])
def test_other_methods_refused(server, method):
    error(server.request(method, "/api/history/import"), 405, "方法不允许")
