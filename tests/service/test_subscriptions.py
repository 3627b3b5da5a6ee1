"""Follow subscriptions through the HTTP API against the fake pixiv service: the stored records,
manual checks and the tasks they create, failures of the author's lists, and the refusals.

The module's server has the scheduler setting off, so only the checks a test asks for run (a
manual check runs whatever the setting says); the scan loop itself is covered by the unit tests."""

from __future__ import annotations

import re
import time

import pytest
from task_helpers import ENDED, VALID_COOKIE, error, ok, put_settings, wait_for

AUTH_MESSAGE = "需要有效的 Pixiv 登录 Cookie 才能访问该内容"


@pytest.fixture(scope="module")
def subs(tmp_path_factory, fake_pixiv):
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("subscriptions"))
    srv = factory(**fake_pixiv.env())
    put_settings(srv, proxy_enabled=False, rate_limit=0, retries=0, cookie=VALID_COOKIE, scheduler_enabled=False)
    yield srv
    factory.close()


# --- helpers -------------------------------------------------------------------------------------

def create(srv, **fields):
    return ok(srv.post("/api/subscriptions", json=fields))["subscription"]


def listed(srv, sub_id):
    for sub in ok(srv.get("/api/subscriptions"))["subscriptions"]:
        if sub["id"] == sub_id:
            return sub
    return None


def check(srv, sub_id):
    """Runs one manual check to its end and returns the subscription as stored afterwards. Every
    finished check, successful or failed, stores a new next_check."""
    before = listed(srv, sub_id)
    assert ok(srv.post(f"/api/subscriptions/{sub_id}/check")) == {"ok": True, "status": "accepted"}
    return wait_for(lambda: (s := listed(srv, sub_id)) and s["next_check"] != before["next_check"] and s,
                    what=f"check of {sub_id}")


def logs(srv):
    return [entry["message"] for entry in ok(srv.get("/api/logs", params={"limit": 1000}))["logs"]]


def queued_task_id(srv, name, count):
    """The id of the task named in the newest "found new works" line of the subscription."""
    pattern = re.compile(rf"^追更 {re.escape(name)} 发现 {count} 个新作品，已加入任务 (t\d{{14}}[0-9a-f]{{5}})$")
    found = [m.group(1) for line in logs(srv) if (m := pattern.match(line))]
    assert found, logs(srv)[-10:]
    return found[-1]


def task(srv, task_id):
    return ok(srv.get(f"/api/tasks/{task_id}"))


def wait_task(srv, task_id):
    return wait_for(lambda: (body := task(srv, task_id))["task"]["status"] in ENDED and body,
                    timeout=60, what=f"task {task_id}")


# --- checks --------------------------------------------------------------------------------------

def test_checks_queue_the_works_the_history_lacks(subs, pixiv):
    """Author 20001 has four illustrations. A window of the two newest queues those two; once they
    are downloaded the same window finds nothing new although two older works are missing; the
    full list then queues exactly the two missing ones."""
    assert ok(subs.get("/api/status"))["scheduler"]["enabled"] is False
    sub = create(subs, uid="20001", path="subs/hanako", naming_rule="{id}",
                 filters={"types": ["illust"], "max_works": 2}, options={"threads": 2, "make_zip": False})

    first = check(subs, sub["id"])
    assert first["last_status"] == "queued" and first["new_count"] == 2 and first["last_error"] == ""
    assert first["last_check"] is not None
    task_id = queued_task_id(subs, "山田花子", 2)
    assert "手动检查追更 山田花子：2 个新作品" in logs(subs)
    body = wait_task(subs, task_id)
    assert body["task"]["name"] == "追更 · 山田花子"
    assert body["task"]["source"] == f"subscription:{sub['id']}"
    assert [item["work_id"] for item in body["items"]] == ["110000004", "110000003"]
    assert body["task"]["status"] == "completed", body
    assert (subs.download_dir / "subs" / "hanako").is_dir()

    second = check(subs, sub["id"])
    assert second["last_status"] == "no-new" and second["new_count"] == 0
    assert "手动检查追更 山田花子：0 个新作品" in logs(subs)

    ok(subs.put(f"/api/subscriptions/{sub['id']}", json={"filters": {"types": ["illust"]}}))
    third = check(subs, sub["id"])
    assert third["last_status"] == "queued" and third["new_count"] == 2
    newest = queued_task_id(subs, "山田花子", 2)
    assert newest != task_id
    assert [item["work_id"] for item in task(subs, newest)["items"]] == ["110000002", "110000001"]


def test_task_carries_the_subscription_options_and_writes_no_side_files(subs, pixiv):
    """The task's options leave out overwrite and the side-file switches, so the download writes
    only the work's own files even with those settings on."""
    put_settings(subs, save_metadata=True, save_description=True, save_cover=True, overwrite=True)
    try:
        sub = create(subs, uid="20004", name="Ellen", path="subs/ellen", naming_rule="{id}",
                     filters={"types": ["illust"], "max_works": 1},
                     options={"ugoira_format": "gif", "novel_format": "epub", "make_zip": False,
                              "make_cbz": True, "cbz_only": "no", "threads": 4})
        assert check(subs, sub["id"])["new_count"] == 1
        body = wait_task(subs, queued_task_id(subs, "Ellen", 1))
    finally:
        put_settings(subs, save_metadata=False, save_description=False, save_cover=False, overwrite=False)
    options = body["task"]["options"]
    assert list(options) == ["ugoira_format", "novel_format", "make_zip", "make_cbz", "cbz_only", "write_xmp",
                             "threads", "redownload_updated", "skip_downloaded", "subdir", "naming_rule", "filters",
                             "subscription_id"]
    assert options["make_cbz"] is True and options["cbz_only"] is False
    assert options["ugoira_format"] == "gif" and options["novel_format"] == "epub"
    assert options["make_zip"] is False and options["threads"] == 4 and options["skip_downloaded"] is True
    assert options["subdir"] == "subs/ellen" and options["naming_rule"] == "{id}"
    assert options["filters"] == sub["filters"] and options["subscription_id"] == sub["id"]
    assert [item["work_id"] for item in body["items"]] == ["110000007"]
    assert body["task"]["status"] == "completed", body
    folder = subs.download_dir / "subs" / "ellen"
    assert sorted(p.name for p in folder.rglob("*") if p.is_file()) == ["110000007.jpg"]


def test_check_while_the_previous_task_runs_queues_the_work_again(subs, pixiv):
    """The history only learns of a work once it is downloaded: a second check while the first
    task is still fetching queues the work again, and that task then skips it."""
    sub = create(subs, uid="20002", path="subs/lin", naming_rule="{id}", filters={"types": ["illust"]})
    pixiv.control(path_prefix="/img-original/", statuses=[200], delay_ms=3000)
    assert check(subs, sub["id"])["new_count"] == 1
    first = queued_task_id(subs, "林小雨", 1)
    # The fault is used up once the first task's image request is being held back.
    wait_for(lambda: not pixiv.requests("/img-original/")["faults"], what="the first task's image request")
    assert check(subs, sub["id"])["new_count"] == 1
    second = queued_task_id(subs, "林小雨", 1)
    assert second != first
    done = wait_task(subs, first)
    assert [(i["work_id"], i["status"]) for i in done["items"]] == [("110000006", "success")]
    again = wait_task(subs, second)
    assert [(i["work_id"], i["status"]) for i in again["items"]] == [("110000006", "skipped")]
    assert check(subs, sub["id"])["last_status"] == "no-new"


@pytest.mark.parametrize("fault,message", [
    ({"statuses": [500], "repeat": True}, r"获取作者作品失败：.+"),
    ({"statuses": [404], "repeat": True}, r"获取作者作品失败：.+"),
])
def test_failing_author_list_is_stored_and_rescheduled(subs, pixiv, fault, message):
    sub = create(subs, uid="20002", interval_minutes=30)
    pixiv.control(path_prefix="/ajax/user/20002/profile/all", **fault)
    manual_lines = sum(line.startswith("手动检查追更 林小雨") for line in logs(subs))
    after = check(subs, sub["id"])
    assert after["last_status"] == "error" and re.fullmatch(message, after["last_error"]), after
    assert after["new_count"] == 0
    # Due again one interval after the end of the check, which began at last_check.
    assert 30 * 60 <= after["next_check"] - after["last_check"] < 30 * 60 + 30
    assert f"追更 林小雨 失败：{after['last_error']}" in logs(subs)
    assert sum(line.startswith("手动检查追更 林小雨") for line in logs(subs)) == manual_lines


def test_author_list_needing_a_login_without_cookie(server_factory, clean_fake_pixiv):
    srv = server_factory(**clean_fake_pixiv.env())
    put_settings(srv, proxy_enabled=False, rate_limit=0, retries=0, scheduler_enabled=False)
    sub = create(srv, uid="20003", interval_minutes=5)
    clean_fake_pixiv.control(path_prefix="/ajax/user/20003/profile/all", statuses=[403], repeat=True)
    after = check(srv, sub["id"])
    assert after["last_status"] == "error" and after["last_error"] == AUTH_MESSAGE
    assert 300 <= after["next_check"] - after["last_check"] < 330
    assert f"追更 月見里しずく 失败：{AUTH_MESSAGE}" in logs(srv)


def test_two_checks_of_one_subscription_never_overlap(subs, pixiv):
    sub = create(subs, uid="20006")  # no works: every check ends "no-new"
    list_path = "/ajax/user/20006/profile/all"
    pixiv.control(path_prefix=list_path, statuses=[200], delay_ms=2000)
    before = listed(subs, sub["id"])
    assert ok(subs.post(f"/api/subscriptions/{sub['id']}/check"))["status"] == "accepted"
    # The fault is used up once the first check's request has reached the service, which then
    # holds the reply back: the second check comes while the first is still waiting for it.
    wait_for(lambda: not pixiv.requests(list_path)["faults"], what="the first check's request")
    assert ok(subs.post(f"/api/subscriptions/{sub['id']}/check"))["status"] == "accepted"
    done = wait_for(lambda: (s := listed(subs, sub["id"]))["next_check"] != before["next_check"] and s)
    assert done["last_status"] == "no-new"
    # Give a second check, had one started, the time to reach the service.
    time.sleep(0.5)
    assert pixiv.count(list_path) == 1
    check(subs, sub["id"])
    assert pixiv.count(list_path) == 2


# --- edits ---------------------------------------------------------------------------------------

def test_put_rebuilds_from_the_stored_record_and_keeps_next_check(subs, pixiv):
    sub = create(subs, uid="20005", name="工房", path="subs/ai", naming_rule="{id}", interval_minutes=90,
                 filters={"ai": "only"}, options={"threads": 2, "make_zip": True})
    body = ok(subs.put(f"/api/subscriptions/{sub['id']}", json={"enabled": False}))["subscription"]
    assert body["enabled"] is False
    unchanged = ("id", "uid", "name", "interval_minutes", "path", "naming_rule", "filters", "options",
                 "next_check", "last_check", "created_at")
    assert {k: body[k] for k in unchanged} == {k: sub[k] for k in unchanged}

    body = ok(subs.put(f"/api/subscriptions/{sub['id']}", json={"enabled": True, "name": "", "path": "",
                                                                "interval_minutes": 15}))["subscription"]
    assert body["enabled"] is True and body["next_check"] == sub["next_check"]
    assert body["name"] == "工房" and body["path"] == "" and body["interval_minutes"] == 15


def test_toggle(subs, pixiv):
    sub = create(subs, uid="20001")
    path = f"/api/subscriptions/{sub['id']}/toggle"

    off = ok(subs.post(path))["subscription"]
    assert off["enabled"] is False and off["next_check"] == sub["next_check"]

    off_again = ok(subs.post(path, json={"enabled": "no"}))["subscription"]
    assert off_again["enabled"] is False and off_again["next_check"] == sub["next_check"]

    before = time.time()
    on = ok(subs.post(path))["subscription"]
    after = time.time()
    assert on["enabled"] is True
    assert before + 5 - 1 <= on["next_check"] <= after + 5 + 1


# --- payload -------------------------------------------------------------------------------------

@pytest.mark.parametrize("given,stored", [(1, 5), (20000, 10080), (0, 60), (None, 60), ("abc", 60), ("45", 45)])
def test_interval_is_read_and_clamped(subs, pixiv, given, stored):
    fields = {"uid": "20002"} if given is None else {"uid": "20002", "interval_minutes": given}
    assert create(subs, **fields)["interval_minutes"] == stored


def test_new_subscription_record(subs, pixiv):
    before = time.time()
    sub = create(subs, uid=" 20001 ", options={"threads": 20})
    after = time.time()
    assert re.fullmatch(r"s[0-9a-f]{8}", sub["id"])
    assert sub["uid"] == "20001" and sub["name"] == "山田花子" and sub["enabled"] is True
    assert sub["path"] == "" and sub["naming_rule"] == "pixiv/{user}-{user_id}/{id}-{title}"
    assert sub["last_check"] is None and sub["last_status"] == "" and sub["last_error"] == ""
    assert sub["new_count"] == 0
    assert before + 10 - 1 <= sub["next_check"] <= after + 10 + 1
    assert sub["options"] == {"ugoira_format": "webm", "novel_format": "txt", "make_zip": False,
                              "make_cbz": False, "cbz_only": False, "write_xmp": False, "threads": 8,
                              "skip_downloaded": True, "redownload_updated": False}
    assert sub["filters"]["types"] == ["illust", "manga", "ugoira", "novel"] and sub["filters"]["max_works"] == 0
    assert "新增追更订阅：山田花子（20001）" in logs(subs)
    assert listed(subs, sub["id"]) == sub
    assert create(subs, uid=20006, name="  静  ")["uid"] == "20006"
    assert create(subs, uid=20006, name="  静  ")["name"] == "静"


def test_filters_are_laid_over_the_default_filters(subs, pixiv):
    put_settings(subs, default_filters={"r18": "non", "tags_exclude": ["R-18"]})
    try:
        sub = create(subs, uid="20001", filters={"tags_exclude": ["猫"], "bogus": 1})
    finally:
        put_settings(subs, default_filters={})
    assert sub["filters"]["r18"] == "non" and sub["filters"]["tags_exclude"] == ["猫"]
    assert "bogus" not in sub["filters"]


@pytest.mark.parametrize("fields,message", [
    ({"uid": "abc"}, "追更需要有效的作者 UID"),
    ({"uid": ""}, "追更需要有效的作者 UID"),
    ({}, "追更需要有效的作者 UID"),
    ({"uid": "20001", "filters": {"date_from": "2024-05-01", "date_to": "2024-01-01"}},
     "筛选条件无效：开始日期不能晚于结束日期"),
    ({"uid": "20001", "filters": {"date_from": "2024/01/01", "date_to": "2024-02-01"}},
     "筛选条件无效：日期格式应为 YYYY-MM-DD"),
    ({"uid": "20001", "path": "../outside"}, "parent traversal not allowed"),
])
def test_refused_payloads_store_nothing(subs, pixiv, fields, message):
    count = len(ok(subs.get("/api/subscriptions"))["subscriptions"])
    error(subs.post("/api/subscriptions", json=fields), 400, message)
    assert len(ok(subs.get("/api/subscriptions"))["subscriptions"]) == count


def test_unknown_author_is_refused(subs, pixiv):
    r = subs.post("/api/subscriptions", json={"uid": "20999"})
    assert r.status_code == 404 and r.json()["ok"] is False
    assert all(s["uid"] != "20999" for s in ok(subs.get("/api/subscriptions"))["subscriptions"])


def test_put_refusal_keeps_the_record(subs, pixiv):
    sub = create(subs, uid="20002", path="subs/lin")
    error(subs.put(f"/api/subscriptions/{sub['id']}", json={"uid": "x1"}), 400, "追更需要有效的作者 UID")
    error(subs.put(f"/api/subscriptions/{sub['id']}", json={"path": "/../.."}), 400,
          "parent traversal not allowed")
    assert listed(subs, sub["id"]) == sub


# --- routes and refusals -------------------------------------------------------------------------

def test_delete(subs, pixiv):
    sub = create(subs, uid="20004", name="Ellen M")
    for body in (None, {}, {"confirm": False}, {"confirm": "nope"}):
        error(subs.delete(f"/api/subscriptions/{sub['id']}", json=body), 400, "删除订阅需要 confirm=true")
    assert listed(subs, sub["id"]) is not None
    assert ok(subs.delete(f"/api/subscriptions/{sub['id']}", json={"confirm": "true"})) == {"ok": True}
    assert listed(subs, sub["id"]) is None
    assert "已删除追更订阅：Ellen M" in logs(subs)
    error(subs.delete(f"/api/subscriptions/{sub['id']}", json={"confirm": True}), 404, "订阅不存在")


def test_methods_and_actions(subs, pixiv):
    sub = create(subs, uid="20003")
    item = f"/api/subscriptions/{sub['id']}"
    cases = [
        ("PUT", "/api/subscriptions", 405, "方法不允许"),
        ("DELETE", "/api/subscriptions", 405, "方法不允许"),
        ("GET", item, 405, "方法不允许"),
        ("POST", item, 405, "方法不允许"),
        ("GET", item + "/check", 405, "方法不允许"),
        ("PUT", item + "/toggle", 405, "方法不允许"),
        ("POST", item + "/x", 404, "未知操作：x"),
        ("GET", item + "/x", 405, "方法不允许"),
        ("GET", "/api/subscriptions/s00000000", 404, "订阅不存在"),
        ("PUT", "/api/subscriptions/s00000000", 404, "订阅不存在"),
        ("POST", "/api/subscriptions/s00000000/check", 404, "订阅不存在"),
        ("POST", "/api/subscriptions/s00000000/x", 404, "订阅不存在"),
    ]
    for method, path, status, message in cases:
        error(subs.request(method, path, json={}), status, message)
    assert listed(subs, sub["id"]) == sub


def test_status_reports_the_loop(subs):
    """The loop runs from the start (its first scan comes at once) and counts the checks."""
    wait_for(lambda: ok(subs.get("/api/status"))["scheduler"]["scans"] >= 1, what="the first scan")
    before = ok(subs.get("/api/status"))["scheduler"]
    sub = create(subs, uid="20006")
    check(subs, sub["id"])
    after = ok(subs.get("/api/status"))["scheduler"]
    assert after["checks"] == before["checks"] + 1
    assert after["subscriptions"] == before["subscriptions"] + 1
