"""Helpers shared by the task and history service tests."""

from __future__ import annotations

import time
from pathlib import Path

VALID_COOKIE = "valid-session"
ENDED = {"completed", "partial", "failed", "cancelled"}
# Settings that make runs against the fake service quick: no pacing, no retries, no proxy.
QUICK = {"proxy_enabled": False, "rate_limit": 0, "retries": 0}

# The fields of a task's options record, in their order.
OPTION_FIELDS = ["subdir", "naming_rule", "filters", "ugoira_format", "novel_format", "make_zip", "threads",
                 "skip_downloaded", "overwrite", "save_metadata", "save_description", "save_cover",
                 "write_xmp", "redownload_updated", "make_cbz", "cbz_only"]


def wait_for(predicate, timeout=30, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.05)


def ok(r):
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["ok"] is True, body
    return body


def error(r, status, message):
    assert r.status_code == status, r.text
    body = r.json()
    assert body["ok"] is False and body["error"] == message, body


def logged_in(factory, fake_pixiv, **settings):
    """A server talking to the fake service, logged in as its test account."""
    srv = factory(**fake_pixiv.env())
    put_settings(srv, cookie=VALID_COOKIE, **QUICK, **settings)
    return srv


def put_settings(srv, **values):
    r = srv.put("/api/settings", json=values)
    assert r.status_code == 200 and not r.json().get("errors"), r.text
    return r.json()["settings"]


def fake_works(*ids, type=0):
    """Work records as the UI sends them, for works the fake service does not know: their
    downloads fail at the first lookup."""
    return [{"id": str(i), "type": type, "title": f"作品 {i}", "user_id": "1", "user_name": "某人"} for i in ids]


def wait_task(srv, task_id, statuses=ENDED, timeout=60):
    """The task's detail reply once its status is one of `statuses`."""
    deadline = time.monotonic() + timeout
    while True:
        body = ok(srv.get(f"/api/tasks/{task_id}"))
        if body["task"]["status"] in statuses:
            return body
        assert time.monotonic() < deadline, f"task stuck in {body['task']['status']}: {body}"
        time.sleep(0.05)


def log_messages(srv):
    return [entry["message"] for entry in ok(srv.get("/api/logs", params={"limit": 1000}))["logs"]]


def create(srv, ids, **options):
    options.setdefault("skip_downloaded", False)
    return ok(srv.post("/api/tasks", json={"ids": list(ids), "options": options}))["task"]


def download(srv, ids, **options):
    """Runs one task to its end and returns (task, items by work id)."""
    body = wait_task(srv, create(srv, ids, **options)["id"])
    return body["task"], {item["work_id"]: item for item in body["items"]}


def files_below(folder: Path) -> list[str]:
    if not folder.exists():
        return []
    return sorted(p.relative_to(folder).as_posix() for p in folder.rglob("*") if p.is_file())
