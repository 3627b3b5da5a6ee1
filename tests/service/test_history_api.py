"""The download history API. Entries come from real downloads from the fake pixiv service: one work
saved in the download root itself and in a subfolder, another in a second subfolder."""

from __future__ import annotations

import pytest

from task_helpers import error, log_messages, logged_in, ok, wait_task

SAKURA, SEASONS = "110000002", "110000004"  # titles 桜と猫 and 四季


def download(srv, ids, **options):
    task = ok(srv.post("/api/tasks", json={"ids": ids, "options": dict(options, skip_downloaded=False)}))["task"]
    assert wait_task(srv, task["id"])["task"]["status"] == "completed"


def fill_history(srv):
    download(srv, [SAKURA], naming_rule="{id}")                # rel_dir "" (the root)
    download(srv, [SAKURA], naming_rule="{id}", subdir="a")    # rel_dir "a"
    download(srv, [SEASONS], naming_rule="{id}", subdir="b")   # rel_dir "b", newest


@pytest.fixture(scope="module")
def hist(tmp_path_factory, fake_pixiv):
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("history"))
    srv = logged_in(factory, fake_pixiv)
    fill_history(srv)
    yield srv
    factory.close()


def entries(srv, **query):
    return ok(srv.get("/api/history", params=query))


def test_entries_newest_first(hist):
    body = entries(hist)
    assert (body["total"], body["offset"], body["limit"]) == (3, 0, 100)
    assert [(e["work_id"], e["rel_dir"]) for e in body["items"]] == [(SEASONS, "b"), (SAKURA, "a"), (SAKURA, "")]
    newest = body["items"][0]
    assert newest["title"] == "四季" and newest["kind"] == 0 and newest["size"] > 0
    assert len(newest["files"]) == 2 and all(f.startswith("b/110000004") for f in newest["files"])


@pytest.mark.parametrize("query,works,total,offset,limit", [
    ({"q": SEASONS}, [SEASONS], 1, 0, 100),
    ({"q": "桜"}, [SAKURA, SAKURA], 2, 0, 100),           # titles match too
    ({"q": "1100000_2"}, [SAKURA, SAKURA], 2, 0, 100),    # "_" keeps its LIKE meaning
    ({"q": "nothing"}, [], 0, 0, 100),
    ({"limit": 1, "offset": 1}, [SAKURA], 3, 1, 1),
    ({"limit": 0}, [SEASONS], 3, 0, 1),                  # clamped to 1..500
    ({"limit": 9999, "offset": -4}, [SEASONS, SAKURA, SAKURA], 3, 0, 500),
    ({"limit": "many", "offset": " 2 "}, [SAKURA], 3, 2, 100),
])
def test_search_and_pages(hist, query, works, total, offset, limit):
    body = entries(hist, **query)
    assert [e["work_id"] for e in body["items"]] == works
    assert (body["total"], body["offset"], body["limit"]) == (total, offset, limit)


def test_downloaded_ids(hist):
    assert sorted(ok(hist.get("/api/history/ids"))["ids"]) == [SAKURA, SEASONS]


@pytest.mark.parametrize("method,path,message", [
    ("POST", "/api/history/ids", "仅支持 GET"),
    ("DELETE", "/api/history/ids", "仅支持 GET"),
    ("PUT", "/api/history", "方法不允许"),
    ("POST", "/api/history", "方法不允许"),
])
def test_methods(hist, method, path, message):
    error(hist.request(method, path, json={"confirm": True}), 405, message)
    assert entries(hist)["total"] == 3


def test_deleting_entries_never_touches_files(server_factory, fake_pixiv):
    srv = logged_in(server_factory, fake_pixiv)
    fill_history(srv)
    files = sorted(p for p in srv.download_dir.rglob("*") if p.is_file())
    assert len(files) == 4

    for body in (None, {"work_id": SAKURA}, {"work_id": SAKURA, "confirm": "nope"}):
        error(srv.delete("/api/history", json=body), 400, "清空历史需要 confirm=true")
    # rel_dir "" names the entry of the download root only
    assert ok(srv.delete("/api/history", json={"confirm": True, "work_id": SAKURA, "rel_dir": ""}))["deleted"] == 1
    assert [(e["work_id"], e["rel_dir"]) for e in entries(srv)["items"]] == [(SEASONS, "b"), (SAKURA, "a")]
    assert ok(srv.delete("/api/history", json={"confirm": True, "work_id": SAKURA, "rel_dir": "zzz"}))["deleted"] == 0
    # without rel_dir (or with null) every folder of the work goes
    assert ok(srv.delete("/api/history", json={"confirm": True, "work_id": SAKURA, "rel_dir": None}))["deleted"] == 1
    assert ok(srv.get("/api/history/ids"))["ids"] == [SEASONS]
    # an empty work id means the whole history
    assert ok(srv.delete("/api/history", json={"confirm": "yes", "work_id": ""}))["deleted"] == 1
    assert entries(srv)["total"] == 0 and ok(srv.get("/api/history/ids"))["ids"] == []

    assert sorted(p for p in srv.download_dir.rglob("*") if p.is_file()) == files
    messages = log_messages(srv)
    assert messages.count("已删除 1 条下载历史记录") == 3 and "已删除 0 条下载历史记录" in messages
