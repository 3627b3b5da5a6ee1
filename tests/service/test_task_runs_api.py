"""Task API behaviour that needs real runs: works downloaded from the fake pixiv service, so that
tasks end completed, items record files and the history knows the works."""

from __future__ import annotations

import json
import os
import sqlite3

import pytest

from task_helpers import error, log_messages, logged_in, ok, wait_task


@pytest.fixture(scope="module")
def runs(tmp_path_factory, fake_pixiv):
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("runs"))
    srv = logged_in(factory, fake_pixiv)
    yield srv
    factory.close()


def download(srv, ids, **options):
    """Runs a task of `ids` to its end; returns its detail reply."""
    options.setdefault("skip_downloaded", False)
    task = ok(srv.post("/api/tasks", json={"ids": list(ids), "options": options}))["task"]
    body = wait_task(srv, task["id"])
    assert body["task"]["status"] == "completed", body
    return body


def work_records(*ids):
    return [{"id": i, "type": 0} for i in ids]


def test_bulk_start_over_every_task(server_factory, clean_fake_pixiv):
    srv = logged_in(server_factory, clean_fake_pixiv)
    completed = download(srv, ["110000002"])["task"]["id"]
    # The running task waits for a slow detail reply while the others are looked at.
    clean_fake_pixiv.control(path_prefix="/ajax/illust/110000001", statuses=[200], delay_ms=20000)
    running = ok(srv.post("/api/tasks", json={"works": work_records("110000001")}))["task"]["id"]
    wait_task(srv, running, statuses={"running"})
    paused = ok(srv.post("/api/tasks", json={"works": work_records("110000007")}))["task"]["id"]
    assert ok(srv.post(f"/api/tasks/{paused}/pause"))["task"]["status"] == "paused"
    try:
        body = ok(srv.post("/api/tasks/bulk", json={"action": "start"}))
        assert (body["action"], body["affected"], body["skipped"]) == ("start", 1, 2)
        statuses = {t["id"]: t["status"] for t in body["tasks"]}
        assert statuses == {completed: "completed", running: "running", paused: "queued"}
        # pausing everything reaches the running and the queued task, not the completed one
        body = ok(srv.post("/api/tasks/bulk", json={"action": "pause", "ids": [completed, running, paused]}))
        assert (body["affected"], body["skipped"]) == (2, 1)
        assert [t["status"] for t in body["tasks"]] == ["completed", "paused", "paused"]
    finally:
        body = ok(srv.post("/api/tasks/bulk", json={"action": "cancel", "ids": [running, paused]}))
    assert (body["affected"], body["skipped"]) == (2, 0)
    assert "批量启动任务：1 个，跳过 2 个" in log_messages(srv)


def set_item_files(srv, task_id, work_id, files):
    with sqlite3.connect(srv.data_dir / "app.db", timeout=30) as db:
        db.execute("UPDATE items SET files_json = ?, path = ? WHERE task_id = ? AND work_id = ?",
                   (json.dumps(files), files[0], task_id, work_id))


def test_files_removal(runs, tmp_path):
    body = download(runs, ["110000002", "110000004"], subdir="files")
    task_id = body["task"]["id"]
    recorded = [f for item in body["items"] for f in item["files"]]
    assert len(recorded) == 3
    root = runs.download_dir
    # Paths that try to leave the download root: climbing out, through a link, absolute.
    outside = tmp_path / "outside.jpg"
    outside.write_bytes(b"keep me")
    (root / "files" / "link.jpg").symlink_to(outside)
    (root / "files" / "folder").mkdir()
    single = next(item for item in body["items"] if item["work_id"] == "110000002")
    set_item_files(runs, task_id, "110000002", single["files"] + [
        os.path.relpath(outside, root), "files/link.jpg", str(outside), "files/folder", "files/missing.jpg"])

    error(runs.post(f"/api/tasks/{task_id}/files", json={"confirm": False}), 400, "删除文件需要 confirm=true")
    assert all((root / f).is_file() for f in recorded)

    assert ok(runs.post(f"/api/tasks/{task_id}/files", json={"confirm": True}))["removed"] == 3
    assert not any((root / f).exists() for f in recorded)
    assert outside.read_bytes() == b"keep me" and (root / "files" / "link.jpg").is_symlink()
    assert (root / "files" / "folder").is_dir()
    detail = ok(runs.get(f"/api/tasks/{task_id}"))
    assert [(i["files"], i["path"], i["status"]) for i in detail["items"]] == [([], "", "success")] * 2
    # the works still count as downloaded
    assert {"110000002", "110000004"} <= set(ok(runs.get("/api/history/ids"))["ids"])
    assert f"已删除任务 {task_id} 的 3 个文件" in log_messages(runs)

    assert ok(runs.post(f"/api/tasks/{task_id}/files", json={"confirm": "1"}))["removed"] == 0


@pytest.mark.parametrize("skip_downloaded,mode,expected", [
    (True, "skip", ["110000001"]),
    (False, "skip", ["110000002", "110000001"]),  # nothing counts as downloaded without skipping
    (True, "only", ["110000002"]),
    (True, "all", ["110000002", "110000001"]),    # kept, and skipped when the download runs
])
def test_the_downloaded_filter_sees_the_history(runs, skip_downloaded, mode, expected):
    # An earlier case's cancelled task may still have finished 110000001 (a slower server does):
    # each case starts from a history holding only 110000002.
    ok(runs.delete("/api/history", json={"confirm": True}))
    download(runs, ["110000002"], subdir="history-filter")
    reply = ok(runs.post("/api/tasks", json={
        "works": work_records("110000002", "110000001"),
        "options": {"skip_downloaded": skip_downloaded, "subdir": "history-filter",
                    "filters": {"downloaded": mode}}}))
    ok(runs.post(f"/api/tasks/{reply['task']['id']}/cancel"))
    assert [i["work_id"] for i in ok(runs.get(f"/api/tasks/{reply['task']['id']}"))["items"]] == expected


def test_only_downloaded_without_skipping_leaves_nothing(runs):
    download(runs, ["110000002"], subdir="history-filter")
    r = runs.post("/api/tasks", json={"works": work_records("110000002"),
                                      "options": {"skip_downloaded": False, "filters": {"downloaded": "only"}}})
    error(r, 400, "筛选后没有可下载的作品（可能全部已下载或被过滤）")
