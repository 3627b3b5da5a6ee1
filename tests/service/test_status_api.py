"""Status, statistics, the application log and the desktop actions."""

from __future__ import annotations

import os
import sqlite3
import stat
import time

import pytest
from server import project_version, server_path
from task_helpers import wait_for


def add_log_rows(srv, count: int) -> None:
    # The store shares the database file; a second connection is what another process would be.
    with sqlite3.connect(srv.data_dir / "app.db") as db:
        db.executemany("INSERT INTO applog (ts, level, message) VALUES (?, 'info', ?)",
                       [(time.time(), f"line {i}") for i in range(count)])


def test_status_reply(server):
    r = server.get("/api/status")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["ok", "version", "logged_in", "user", "proxy", "settings", "desktop",
                          "environment", "stats", "disk", "uptime", "scheduler", "access", "cooldown"]
    assert body["cooldown"] == {"active": False, "seconds": 0}
    assert body["ok"] is True and body["version"] == project_version() and body["desktop"] is False
    assert body["user"] == {"id": "", "name": "", "avatar": ""}
    assert body["proxy"] == "http://127.0.0.1:9"  # the default proxy of the environment
    assert "cookie" not in body["settings"] and body["settings"]["cookie_set"] is False
    env = body["environment"]
    assert env["timezone"] == "Asia/Shanghai" and env["port"] == server.port
    assert env["data_dir"] == server_path(server.data_dir)
    assert env["container_download_root"] == server_path(server.download_dir)
    assert env["env_editable"] == ["TZ", "PIXIV_PROXY"]
    assert env["env_requires_restart"] == ["PIXIV_DOWNLOAD_PATH", "PORT"]
    assert set(body["stats"]) == {"tasks", "items", "history", "bytes", "subscriptions"}
    disk = body["disk"]
    assert disk["total"] > 0 and 0 <= disk["free"] <= disk["total"] and " / " in disk["text"]
    assert isinstance(body["uptime"], int) and body["uptime"] >= 0
    scheduler = body["scheduler"]
    assert list(scheduler) == ["enabled", "subscriptions", "scans", "checks"]
    assert scheduler["enabled"] is True and scheduler["subscriptions"] == 0
    assert scheduler["scans"] >= 0 and scheduler["checks"] == 0
    assert server.get("/api/stats").json() == {"ok": True, "stats": body["stats"]}


def test_status_without_proxy_and_without_download_folder(fresh_server):
    assert fresh_server.put("/api/settings", json={"proxy_enabled": False}).json()["ok"]
    fresh_server.download_dir.rmdir()
    body = fresh_server.get("/api/status").json()
    assert body["proxy"] == "直连"
    assert body["disk"] == {"total": 0, "used": 0, "free": 0, "text": "不可用"}


def test_log_window(fresh_server):
    add_log_rows(fresh_server, 1200)

    def logs(query: str):
        r = fresh_server.get("/api/logs" + query)
        assert r.status_code == 200
        return r.json()

    newest = logs("?limit=1")
    last = newest["last_id"]
    assert [e["id"] for e in newest["logs"]] == [last]
    assert list(newest["logs"][0]) == ["id", "ts", "level", "message"]
    for query, expected in [("", 300), ("?limit=0", 300), ("?limit=x", 300), ("?limit=5000", 1000),
                            ("?limit=-3", 1)]:
        body = logs(query)
        ids = [e["id"] for e in body["logs"]]
        assert len(ids) == expected, query
        assert ids == sorted(ids) and ids[-1] == last and body["last_id"] == last, query
    tail = logs(f"?after_id={last - 2}")
    assert [e["id"] for e in tail["logs"]] == [last - 1, last]
    beyond = logs(f"?after_id={last + 50}")
    assert beyond["logs"] == [] and beyond["last_id"] == last + 50
    assert len(logs("?after_id=-5")["logs"]) == 300


@pytest.mark.parametrize("path", ["/api/desktop/shutdown", "/api/desktop/open-folder"])
def test_desktop_actions_need_desktop_mode(server, path):
    r = server.post(path)
    assert r.status_code == 403 and r.json() == {"ok": False, "error": "仅 Windows 客户端可用"}
    r = server.get(path)
    assert r.status_code == 404 and r.json()["error"] == "接口不存在：" + path


def fake_opener(folder, record):
    script = folder / "xdg-open"
    script.write_text(f"#!/bin/sh\nprintf '%s' \"$1\" > '{record}'\n")
    script.chmod(script.stat().st_mode | stat.S_IEXEC)


@pytest.mark.posix_only("xdg-open opens the folder (Windows: ShellExecuteW)")
def test_open_folder_starts_the_file_manager(server_factory, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "opened.txt"
    fake_opener(bin_dir, record)
    srv = server_factory(DESKTOP_MODE="1", PATH=f"{bin_dir}:{os.environ['PATH']}")
    r = srv.post("/api/desktop/open-folder")
    assert r.json() == {"ok": True, "path": str(srv.download_dir)}
    # The shell creates the file before it writes to it: wait for the content, not the file.
    wait_for(lambda: record.exists() and record.read_text() == str(srv.download_dir), timeout=5,
             what="the file manager to be started with the download folder")


@pytest.mark.posix_only("xdg-open missing from PATH")
def test_open_folder_reports_a_missing_file_manager(server_factory, tmp_path):
    empty = tmp_path / "empty-bin"
    empty.mkdir()
    srv = server_factory(DESKTOP_MODE="1", PATH=str(empty))
    r = srv.post("/api/desktop/open-folder")
    assert r.status_code == 500
    assert r.json()["error"].startswith("无法打开下载目录：")
    assert srv.healthy()


def test_shutdown_ends_the_process_cleanly(server_factory):
    srv = server_factory(DESKTOP_MODE="1")
    assert srv.post("/api/desktop/shutdown").json() == {"ok": True}
    assert srv.proc.wait(10) == 0
    with sqlite3.connect(srv.data_dir / "app.db") as db:
        messages = [row[0] for row in db.execute("SELECT message FROM applog ORDER BY id")]
    assert messages[-1] == "客户端请求退出"
