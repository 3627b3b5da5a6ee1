"""Faults around the data: conversions that fail half-way or hit a full disk, FFmpeg and the
server's end, stops and kills in the middle of a task, cancelled runs, and a damaged database."""

from __future__ import annotations

import os
import signal
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest

from task_helpers import QUICK, VALID_COOKIE, ok, put_settings, wait_for, wait_task

UGOIRA = "130000001"


def create(srv, ids, **options):
    options.setdefault("skip_downloaded", False)
    return ok(srv.post("/api/tasks", json={"ids": list(ids), "options": options}))["task"]


def start(srv, task_id):
    ok(srv.post("/api/tasks/bulk", json={"action": "start", "ids": [task_id]}))


def files_below(folder: Path) -> list[str]:
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file())


def stand_in_ffmpeg(folder: Path, body: str) -> str:
    """A PATH that finds a shell script named ffmpeg before the real one."""
    folder.mkdir(parents=True, exist_ok=True)
    script = folder / "ffmpeg"
    script.write_text("#!/bin/sh\nfor out; do :; done\n" + body)
    script.chmod(0o755)
    return f"{folder}:{os.environ['PATH']}"


def logged_in(server_factory, fake_pixiv, **env):
    fake_pixiv.reset()
    srv = server_factory(**fake_pixiv.env(), **env)
    put_settings(srv, cookie=VALID_COOKIE, **QUICK)
    return srv


def alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    with open(f"/proc/{pid}/stat") as f:
        return f.read().split()[2] != "Z"


# --- 4. a conversion that fails half-way ----------------------------------------------------------

def test_failed_conversion_leaves_nothing_and_a_retry_converts(server_factory, fake_pixiv, tmp_path):
    path = stand_in_ffmpeg(tmp_path / "bin", 'head -c 3000 /dev/urandom > "$out"\necho "half-way" >&2\nexit 1\n')
    srv = logged_in(server_factory, fake_pixiv, PATH=path)
    task = create(srv, [UGOIRA], subdir="half", naming_rule="{id}", ugoira_format="webm")
    body = wait_task(srv, task["id"])
    item = body["items"][0]
    assert body["task"]["status"] == "failed" and item["status"] == "failed"
    assert item["error"].startswith("ffmpeg 转换失败：") and "half-way" in item["error"]
    assert files_below(srv.download_dir) == []

    srv.restart(PATH=os.environ["PATH"])
    start(srv, task["id"])
    assert wait_task(srv, task["id"])["task"]["status"] == "completed"
    assert files_below(srv.download_dir / "half") == [f"{UGOIRA}.webm"]
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                            str(srv.download_dir / "half" / f"{UGOIRA}.webm")], capture_output=True, text=True)
    assert probe.stdout.strip() == "vp9"


# --- 5. a full disk ----------------------------------------------------------------------------------

@pytest.fixture
def small_disk(tmp_path):
    mount = tmp_path / "small"
    mount.mkdir()
    if os.geteuid() != 0 or subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(mount)],
                                           capture_output=True).returncode != 0:
        pytest.skip("mounting a tmpfs is not permitted here")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True)


def test_full_disk_conversion_is_a_failure_and_leaves_nothing(server_factory, fake_pixiv, small_disk):
    # The disk filled up, then one page of it freed: room for the folders and not for the result.
    filler = small_disk / "filler"
    with open(filler, "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
                f.flush()
        except OSError:
            pass
    os.truncate(filler, filler.stat().st_size - 4096)
    srv = logged_in(server_factory, fake_pixiv, DOWNLOAD_ROOT=str(small_disk))
    task = create(srv, [UGOIRA], subdir="full", naming_rule="{id}", ugoira_format="apng")
    body = wait_task(srv, task["id"])
    item = body["items"][0]
    assert body["task"]["status"] == "failed" and item["status"] == "failed", body
    assert "磁盘空间不足" in item["error"] or "No space" in item["error"], item["error"]
    assert files_below(small_disk) == ["filler"]


# --- 6, 7. FFmpeg ends with the server; a stop interrupts ------------------------------------------

@pytest.mark.parametrize("how", ["SIGKILL", "SIGTERM"])
def test_conversion_ends_with_the_server_and_the_task_is_interrupted(server_factory, fake_pixiv, tmp_path, how):
    pid_file = tmp_path / "ffmpeg.pid"
    path = stand_in_ffmpeg(tmp_path / "bin", f'echo $$ > "{pid_file}"\nhead -c 100 /dev/zero > "$out"\nexec sleep 60\n')
    srv = logged_in(server_factory, fake_pixiv, PATH=path)
    task = create(srv, [UGOIRA], subdir="stop", naming_rule="{id}", ugoira_format="webm")
    wait_for(pid_file.exists, what="the stand-in FFmpeg")
    pid = int(wait_for(lambda: pid_file.read_text().strip(), what="its pid"))
    assert alive(pid)

    started = time.monotonic()
    srv.proc.send_signal(getattr(signal, how))
    code = srv.proc.wait(10)
    srv.proc = None
    assert code == (-signal.SIGKILL if how == "SIGKILL" else 0)
    if how == "SIGTERM":
        assert time.monotonic() - started < 5
    wait_for(lambda: not alive(pid), timeout=5, what="FFmpeg to end with the server")

    srv.env["PATH"] = os.environ["PATH"]
    srv.start()
    body = ok(srv.get(f"/api/tasks/{task['id']}"))
    assert body["task"]["status"] == "interrupted", body["task"]
    assert [p for p in files_below(srv.download_dir) if ".part-" in p or p.endswith(".webm")] == []
    start(srv, task["id"])
    assert wait_task(srv, task["id"])["task"]["status"] == "completed"


# --- 8. cancelled, then resumed ---------------------------------------------------------------------

def test_cancelled_then_resumed_is_never_completed(server_factory, fake_pixiv):
    srv = logged_in(server_factory, fake_pixiv)
    fake_pixiv.control(path_prefix="/ajax/illust/", delay_ms=1500, repeat=True, statuses=[200])
    blocker = create(srv, ["110000002"], subdir="first")
    task = create(srv, ["110000001", "110000004"], subdir="second")
    ok(srv.post(f"/api/tasks/{task['id']}/cancel"))
    ok(srv.post(f"/api/tasks/{task['id']}/resume"))
    wait_task(srv, blocker["id"])
    body = wait_task(srv, task["id"])
    assert body["task"]["status"] == "cancelled", body["task"]
    assert files_below(srv.download_dir / "second") == [] if (srv.download_dir / "second").exists() else True


# --- 9. temporary files after a kill ------------------------------------------------------------------

def test_temporary_files_of_a_killed_download_are_removed_at_start(server_factory, fake_pixiv):
    srv = logged_in(server_factory, fake_pixiv)
    fake_pixiv.control(path_prefix="/img-original", delay_ms=3000, repeat=True, statuses=[200])
    task = create(srv, ["110000002", "110000004"], subdir="parts", naming_rule="{id}_{p}", threads=2)
    wait_for(lambda: [p for p in files_below(srv.download_dir) if ".part-" in p], what="a .part- file")
    srv.proc.send_signal(signal.SIGKILL)
    srv.proc.wait()
    srv.proc = None
    fake_pixiv.reset()
    srv.start()
    assert [p for p in files_below(srv.download_dir) if ".part-" in p] == []
    assert "已清理上次中断留下的临时文件" in srv.stderr()
    start(srv, task["id"])
    assert wait_task(srv, task["id"])["task"]["status"] == "completed"


# --- 10. a damaged database ---------------------------------------------------------------------------

def test_unopenable_database_is_set_aside(server_factory):
    srv = server_factory()
    srv.stop()
    db = srv.data_dir / "app.db"
    for suffix in ("-wal", "-shm"):
        Path(str(db) + suffix).unlink(missing_ok=True)
    db.write_bytes(b"this is not a database, " * 400)
    srv.start()
    aside = [p.name for p in srv.data_dir.iterdir() if p.name.startswith("app.db.broken-")]
    assert len(aside) == 1
    status = ok(srv.get("/api/status"))
    assert aside[0] in status["database_notice"]
    assert ok(srv.get("/api/subscriptions"))
    assert (srv.data_dir / aside[0]).read_bytes().startswith(b"this is not a database")


def test_damaged_page_answers_a_database_error(server_factory):
    srv = server_factory()
    srv.stop()
    db = srv.data_dir / "app.db"
    with sqlite3.connect(db) as conn:
        conn.executemany("INSERT INTO subscriptions (id, name, uid, created_at) VALUES (?, ?, ?, 0)",
                         [(f"s{i}", "名" * 100, str(100000 + i)) for i in range(300)])
        conn.commit()
        conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
        root = conn.execute("SELECT rootpage FROM sqlite_master WHERE name = 'subscriptions'").fetchone()[0]
        page_size = conn.execute("PRAGMA page_size").fetchone()[0]
    with open(db, "r+b") as f:
        f.seek((root - 1) * page_size)
        f.write(b"\xa5" * page_size)
    srv.start()
    r = srv.get("/api/subscriptions")
    assert r.status_code == 503, r.text
    assert r.json()["error"].startswith("数据库错误：")
    assert srv.healthy()
