"""Updated works: the history records each download's page count and upload date, and with the
option "redownload_updated" an author download or a subscription fetches again a work whose
author added pages or uploaded it anew since. The fake service changes a work mid-test as its
author would (more or fewer pages, a later upload date, new bytes at the same image address)."""

from __future__ import annotations

import hashlib
import json
import sqlite3

import pytest

from task_helpers import error, logged_in, ok, put_settings, wait_for, wait_task
from tests.fakes.old_archive import SCHEMA

AUTHOR = "20001"
TWO_PAGES = "110000004"  # the author's two-page illustration
ILLUSTS = {"types": ["illust"]}  # the author's four illustrations: no ugoira conversion, no novel


def author_task(srv, **options):
    """Runs an author download of the four illustrations; returns (task, items by work id)."""
    options = {"skip_downloaded": True, "filters": dict(ILLUSTS), **options}
    task = ok(srv.post("/api/tasks", json={"uid": AUTHOR, "options": options}))["task"]
    body = wait_task(srv, task["id"])
    assert body["task"]["status"] == "completed", body
    return body["task"], {item["work_id"]: item for item in body["items"]}


def entry(srv, work_id):
    """The work's newest history entry."""
    found = [e for e in ok(srv.get("/api/history", params={"q": work_id}))["items"] if e["work_id"] == work_id]
    assert found, work_id
    return found[0]


def counts(pixiv, prefix):
    return dict(pixiv.requests(prefix)["counts"])


def fetched_since(pixiv, before, marker):
    """Requests made since `before` (a counts snapshot) to paths that contain `marker`."""
    return sum(n - before.get(path, 0) for path, n in counts(pixiv, "/").items() if marker in path)


def digests(srv, files):
    return {f: hashlib.sha1((srv.download_dir / f).read_bytes()).hexdigest() for f in files}


@pytest.fixture
def srv(server_factory, pixiv):
    return logged_in(server_factory, pixiv)


# --- the re-download ------------------------------------------------------------------------

# What the author does to the two-page work, then the second author download with the option
# `redownload` and `overwrite`. Expected: pages fetched again, the item's status, the history's
# page count afterwards.
CASES = {
    "more pages": ({"pages": 3}, True, False, 1, "success", 3),
    "more pages, overwrite": ({"pages": 3}, True, True, 3, "success", 3),
    "new upload": ({"upload_hours": 5}, True, False, 0, "skipped", 2),
    "new upload, overwrite": ({"upload_hours": 5}, True, True, 2, "success", 2),
    # nothing new exists: fewer pages alone are no update
    "fewer pages": ({"pages": 1}, True, False, 0, "skipped", 2),
    "option off": ({"pages": 3, "upload_hours": 5}, False, True, 0, "skipped", 2),
}


@pytest.mark.parametrize("change, redownload, overwrite, fetched, status, pages", CASES.values(), ids=CASES)
def test_updated_work_is_downloaded_again(srv, pixiv, change, redownload, overwrite, fetched, status, pages):
    author_task(srv, redownload_updated=True)
    first = entry(srv, TWO_PAGES)
    assert first["page_count"] == 2 and first["upload_date"].endswith("+09:00")
    before_bytes = digests(srv, first["files"])

    pixiv.change_work(TWO_PAGES, **change)
    before = counts(pixiv, "/")
    task, items = author_task(srv, redownload_updated=redownload, overwrite=overwrite)

    assert fetched_since(pixiv, before, f"/{TWO_PAGES}_p") == fetched
    assert items[TWO_PAGES]["status"] == status
    assert {i["status"] for w, i in items.items() if w != TWO_PAGES} == {"skipped"}
    # The author's listing tells which works changed: only such a work costs a detail lookup.
    looked_at = {w for w in items if fetched_since(pixiv, before, f"/ajax/illust/{w}")}
    noticed = redownload and change != {"pages": 1}
    assert looked_at == ({TWO_PAGES} if noticed else set())

    after = entry(srv, TWO_PAGES)
    assert after["page_count"] == pages and len(after["files"]) == pages
    if not noticed:
        assert after == first
        return
    assert after["task_id"] == task["id"]
    assert (after["upload_date"] > first["upload_date"]) == ("upload_hours" in change)
    assert after["files"][:2] == first["files"]
    if "upload_hours" in change:  # a new upload has new bytes: kept without overwrite, replaced with it
        assert (digests(srv, first["files"]) != before_bytes) == overwrite


def test_listings_mark_updated_works_without_asking_pixiv_per_work(srv, pixiv):
    def marks():
        works = ok(srv.get("/api/user", params={"id": AUTHOR}))["works"]
        return {w["id"] for w in works if w["updated"]}

    assert marks() == set()
    author_task(srv)
    pixiv.change_work(TWO_PAGES, upload_hours=5)
    before = counts(pixiv, "/")
    assert marks() == {TWO_PAGES}
    assert not any(fetched_since(pixiv, before, f"/ajax/illust/{w}") for w in (TWO_PAGES, "110000001"))
    author_task(srv, redownload_updated=True)
    assert marks() == set()


def test_downloaded_filter_counts_an_updated_work_as_not_downloaded(srv, pixiv):
    author_task(srv, redownload_updated=True)
    pixiv.change_work(TWO_PAGES, pages=3)
    only_new = {"types": ["illust"], "downloaded": "skip"}
    body = {"uid": AUTHOR, "options": {"skip_downloaded": True, "filters": only_new}}
    error(srv.post("/api/tasks", json=body), 400, "筛选后没有可下载的作品（可能全部已下载或被过滤）")
    body["options"]["redownload_updated"] = True
    task = ok(srv.post("/api/tasks", json=body))["task"]
    assert task["total"] == 1 and task["options"]["updated_ids"] == [TWO_PAGES]
    assert wait_task(srv, task["id"])["items"][0]["status"] == "success"


def test_works_sent_as_a_list_never_take_the_option(srv, pixiv):
    put_settings(srv, redownload_updated=True)
    listed = ok(srv.post("/api/tasks", json={"ids": [TWO_PAGES], "options": {"redownload_updated": True}}))
    assert listed["task"]["options"]["redownload_updated"] is False
    wait_task(srv, listed["task"]["id"])
    author = ok(srv.post("/api/tasks", json={"uid": AUTHOR, "options": {"filters": ILLUSTS}}))["task"]
    assert author["options"]["redownload_updated"] is True  # the setting, for author downloads


# --- subscriptions --------------------------------------------------------------------------


def check(srv, sub_id):
    before = ok(srv.get(f"/api/subscriptions"))["subscriptions"]
    last = {s["id"]: s["next_check"] for s in before}[sub_id]
    ok(srv.post(f"/api/subscriptions/{sub_id}/check"))
    return wait_for(lambda: next((s for s in ok(srv.get("/api/subscriptions"))["subscriptions"]
                                  if s["id"] == sub_id and s["next_check"] != last), None), what="check")


def subscription_tasks(srv, sub_id):
    return [t for t in ok(srv.get("/api/tasks"))["tasks"] if t["source"] == f"subscription:{sub_id}"]


def test_subscription_queues_an_updated_work_only_with_the_option(srv, pixiv):
    put_settings(srv, scheduler_enabled=False)
    subs = {}
    for name, on in (("on", True), ("off", False)):
        subs[on] = ok(srv.post("/api/subscriptions", json={
            "uid": AUTHOR, "name": name, "filters": ILLUSTS, "options": {"redownload_updated": on}}))["subscription"]
        assert subs[on]["options"]["redownload_updated"] is on
    first = check(srv, subs[True]["id"])
    assert first["last_status"] == "queued" and first["new_count"] == 4
    wait_task(srv, subscription_tasks(srv, subs[True]["id"])[0]["id"])
    assert check(srv, subs[False]["id"])["last_status"] == "no-new"

    pixiv.change_work(TWO_PAGES, pages=3)
    assert check(srv, subs[False]["id"])["last_status"] == "no-new"
    before = counts(pixiv, "/")
    again = check(srv, subs[True]["id"])
    assert again["last_status"] == "queued" and again["new_count"] == 1
    task = subscription_tasks(srv, subs[True]["id"])[0]
    assert task["options"]["updated_ids"] == [TWO_PAGES]
    items = wait_task(srv, task["id"])["items"]
    assert [(i["work_id"], i["status"]) for i in items] == [(TWO_PAGES, "success")]
    assert fetched_since(pixiv, before, f"/{TWO_PAGES}_p") == 1  # subscriptions never overwrite
    assert entry(srv, TWO_PAGES)["page_count"] == 3
    logs = [e["message"] for e in ok(srv.get("/api/logs", params={"limit": 1000}))["logs"]]
    assert any(line.startswith("追更 on 发现 1 个新作品（含 1 个已更新作品），已加入任务 ") for line in logs)
    assert check(srv, subs[True]["id"])["last_status"] == "no-new"


# --- an archive from before versions were recorded ---------------------------------------------


def test_entries_of_an_older_archive_are_noted_on_first_sight_not_downloaded(server_factory, pixiv):
    """An older app.db has no version columns: they are added as unknown, and the first listing
    that shows the work records its version instead of counting it as updated."""
    def old_archive(data_dir):
        db = sqlite3.connect(data_dir / "app.db")
        db.executescript(SCHEMA)
        with db:
            db.execute("INSERT INTO history (work_id, task_id, kind, title, rel_dir, files_json, size, downloaded_at) "
                       "VALUES (?, 'old', 0, 'old title', 'old', ?, 10, 1600000000)",
                       (TWO_PAGES, json.dumps([f"old/{TWO_PAGES}_p0.jpg", f"old/{TWO_PAGES}_p1.jpg"])))
        db.close()

    srv = server_factory(before_start=old_archive, **pixiv.env())
    put_settings(srv, cookie="valid-session", proxy_enabled=False, rate_limit=0, retries=0)
    assert "数据库维护：历史记录增加字段 page_count完成" in srv.stderr()
    old = entry(srv, TWO_PAGES)
    assert (old["page_count"], old["upload_date"]) == (None, None)

    pixiv.change_work(TWO_PAGES, pages=3, upload_hours=5)  # changed since, but nobody can tell
    # A refused request changes nothing, not even what it saw.
    refused = {"uid": AUTHOR, "options": {"redownload_updated": True, "filters": {"types": ["novel"]}}}
    error(srv.post("/api/tasks", json=refused), 400, "筛选后没有可下载的作品（可能全部已下载或被过滤）")
    assert entry(srv, TWO_PAGES) == old
    before = counts(pixiv, "/")
    _, items = author_task(srv, redownload_updated=True)
    assert items[TWO_PAGES]["status"] == "skipped" and fetched_since(pixiv, before, f"/{TWO_PAGES}_p") == 0
    noted = entry(srv, TWO_PAGES)
    assert noted["page_count"] == 3 and noted["upload_date"].endswith("+09:00")
    assert {k: v for k, v in noted.items() if k not in ("page_count", "upload_date")} == \
        {k: v for k, v in old.items() if k not in ("page_count", "upload_date")}

    pixiv.change_work(TWO_PAGES, pages=4)  # the next change is noticed
    _, items = author_task(srv, redownload_updated=True)
    assert items[TWO_PAGES]["status"] == "success" and entry(srv, TWO_PAGES)["page_count"] == 4
