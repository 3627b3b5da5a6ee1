"""The task API against the fake pixiv service: options, the three ways to name works, filters and
cuts, listings, paging, single and bulk control, clearing. Nothing here needs a download to
succeed: tasks hold works the fake service does not know (their runs fail at once) or are
cancelled right after creation."""

from __future__ import annotations

import pytest

from task_helpers import (OPTION_FIELDS, QUICK, VALID_COOKIE, error, fake_works, log_messages, logged_in, ok,
                          put_settings, wait_task)

AUTHOR = "20002"  # illustration, ugoira, four manga (one R-18) and one novel
AUTHOR_IDS = ["110000006", "120000001", "120000002", "120000003", "120000004", "130000001", "140000003"]


@pytest.fixture(scope="module")
def api(tmp_path_factory, fake_pixiv):
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("tasks"))
    srv = factory(**fake_pixiv.env())
    builtin = ok(srv.get("/api/settings"))["settings"]["default_filters"]
    put_settings(srv, cookie=VALID_COOKIE, threads=5, **QUICK)
    srv.builtin_filters = builtin
    yield srv
    factory.close()


def create(srv, **body):
    """Creates a task and cancels it at once, so no download competes with the next test."""
    reply = ok(srv.post("/api/tasks", json=body))
    ok(srv.post(f"/api/tasks/{reply['task']['id']}/cancel"))
    return reply


def options_of(srv, works=None, **options):
    return create(srv, works=works or fake_works(900000001), options=options)["task"]["options"]


def item_ids(srv, task_id):
    return [item["work_id"] for item in ok(srv.get(f"/api/tasks/{task_id}"))["items"]]


# --- options ---------------------------------------------------------------------------------------


@pytest.mark.parametrize("given,expected", [
    ({}, 5),                      # the setting
    ({"threads": 20}, 8),
    ({"threads": 0}, 3),
    ({"threads": -2}, 1),
    ({"threads": " 7 "}, 7),
    ({"threads": "many"}, 5),     # not an integer: the setting
    ({"threads": 2.5}, 5),
])
def test_threads(api, given, expected):
    assert options_of(api, **given)["threads"] == expected


@pytest.mark.parametrize("given,ugoira,novel", [
    ({}, "webm", "txt"),
    ({"ugoira_format": "MP4", "novel_format": "both"}, "webm", "both"),
    ({"ugoira_format": "apng", "novel_format": "EPUB"}, "apng", "txt"),
    ({"ugoira_format": 0, "novel_format": False}, "webm", "txt"),
    ({"ugoira_format": "ugoira", "novel_format": "epub"}, "ugoira", "epub"),
])
def test_formats(api, given, ugoira, novel):
    options = options_of(api, **given)
    assert (options["ugoira_format"], options["novel_format"]) == (ugoira, novel)


def test_booleans_read_loosely_and_fall_back_to_the_settings(api):
    options = options_of(api)
    assert list(options) == OPTION_FIELDS
    # settings defaults: skip_downloaded on, the others off; make_zip has no setting
    assert [options[k] for k in ("make_zip", "skip_downloaded", "overwrite", "save_metadata")] == \
        [False, True, False, False]
    options = options_of(api, make_zip=" Yes ", skip_downloaded="off", overwrite=1, save_metadata="Y",
                         save_description=None, save_cover=[], unknown="dropped")
    assert list(options) == OPTION_FIELDS
    assert [options[k] for k in ("make_zip", "skip_downloaded", "overwrite", "save_metadata",
                                 "save_description", "save_cover")] == [True, False, True, True, False, False]
    # the comic-archive switches default to their settings, like the side files
    put_settings(api, make_cbz=True)
    try:
        assert [options_of(api, cbz_only="on")[k] for k in ("make_cbz", "cbz_only")] == [True, True]
        assert options_of(api, make_cbz=False)["make_cbz"] is False
    finally:
        put_settings(api, make_cbz=False)


def test_filters_come_from_the_request_or_the_default_filters(api):
    put_settings(api, default_filters={"types": ["illust", "manga"], "sort": "id_asc", "title_exclude": "zzz"})
    try:
        filters = options_of(api, filters={})["filters"]
        assert filters == dict(api.builtin_filters, types=["illust", "manga"], sort="id_asc", title_exclude="zzz")
        # a record of the request is completed from the built-in defaults, not from the setting
        novel = fake_works(900000002, type=3)
        filters = options_of(api, works=novel, filters={"types": ["novel"]})["filters"]
        assert filters == dict(api.builtin_filters, types=["novel"])
        assert list(filters) == list(api.builtin_filters)
    finally:
        put_settings(api, default_filters=api.builtin_filters)


@pytest.mark.parametrize("subdir,expected", [
    ("manga\\2024/./spring/", "manga/2024/spring"),
    ("/etc/x", "etc/x"),
    ("", ""),
    (0, ""),
])
def test_subdir_normalised(api, subdir, expected):
    assert options_of(api, subdir=subdir)["subdir"] == expected


@pytest.mark.parametrize("subdir,message", [
    ("/", "empty path"),
    ("..", "parent traversal not allowed"),
    ("a/../../b", "parent traversal not allowed"),
    ("C:/Users", "absolute path not allowed"),
])
def test_subdir_refused(api, subdir, message):
    before = len(ok(api.get("/api/tasks", params={"limit": -1}))["tasks"])
    error(api.post("/api/tasks", json={"works": fake_works(900000003), "options": {"subdir": subdir}}), 400, message)
    assert len(ok(api.get("/api/tasks", params={"limit": -1}))["tasks"]) == before


def test_naming_rules(api):
    assert options_of(api, naming_rule="{foo}")["naming_rule"] == "{foo}"
    assert options_of(api, naming_rule="  {id}-{title}  ")["naming_rule"] == "{id}-{title}"
    setting = ok(api.get("/api/settings"))["settings"]["name_rule"]
    assert options_of(api, naming_rule="")["naming_rule"] == setting
    body = {"works": fake_works(900000004)}
    error(api.post("/api/tasks", json=dict(body, options={"naming_rule": "/"})), 400,
          "命名规则无效：命名规则渲染结果为空")
    error(api.post("/api/tasks", json=dict(body, options={"naming_rule": "   "})), 400, "命名规则不能为空")


def test_option_refusals_come_before_the_works(api, pixiv):
    r = api.post("/api/tasks", json={"uid": "not-a-uid", "options": {"subdir": ".."}})
    error(r, 400, "parent traversal not allowed")
    assert pixiv.count("/ajax") == 0


# --- the works of a task ----------------------------------------------------------------------------


def test_works_sent_as_records(api):
    works = fake_works(900000011, 900000012) + [
        {"id": "900000011", "title": "again"},        # repeated id
        {"title": "no id"}, {"id": ""}, {"id": None},  # no id
        "900000013", 42,                              # not objects
        {"id": 900000014, "type": "2", "title": "typed as text"},
    ]
    reply = create(api, works=works)
    assert reply["count"] == 3
    task = reply["task"]
    assert task["name"] == "下载 3 个作品" and task["source"] == "manual" and task["total"] == 3
    items = ok(api.get(f"/api/tasks/{task['id']}"))["items"]
    assert [(i["work_id"], i["kind"], i["title"]) for i in items] == [
        ("900000011", 0, "作品 900000011"), ("900000012", 0, "作品 900000012"), ("900000014", 2, "typed as text")]


def test_work_type_must_be_an_integer(api):
    r = api.post("/api/tasks", json={"works": [{"id": "900000015", "type": "ugoira"}]})
    assert r.status_code == 400 and r.json()["ok"] is False


@pytest.mark.parametrize("body,name,source", [
    ({"name": "  春の作品  ", "source": "ranking"}, "春の作品", "ranking"),
    ({"name": "   ", "source": ""}, "下载 1 个作品", "manual"),
])
def test_name_and_source(api, body, name, source):
    task = create(api, works=fake_works(900000021), **body)["task"]
    assert (task["name"], task["source"]) == (name, source)


def test_ids_are_looked_up_and_failures_dropped(api, pixiv):
    reply = create(api, ids=["110000002", "199999999", "", 110000001, "  ", "abc"])
    assert reply["count"] == 2
    assert item_ids(api, reply["task"]["id"]) == ["110000002", "110000001"]
    assert ok(api.get(f"/api/tasks/{reply['task']['id']}"))["items"][0]["title"] == "桜と猫"


@pytest.mark.parametrize("kinds,expected", [
    (None, AUTHOR_IDS),
    (["illust", "manga", "ugoira", "novel"], AUTHOR_IDS),  # "ugoira" dropped; ugoira come with illust
    (["novel", "illust"], ["110000006", "130000001", "140000003"]),
    (["manga"], ["120000001", "120000002", "120000003", "120000004"]),
])
def test_author_works_by_kind(api, pixiv, kinds, expected):
    body = {"uid": f" {AUTHOR} ", "options": {"filters": {"sort": "id_asc"}}}
    if kinds is not None:
        body["kinds"] = kinds
    reply = create(api, **body)
    assert reply["count"] == len(expected)
    assert item_ids(api, reply["task"]["id"]) == expected


def test_author_works_are_sorted_and_request_works_are_not(api, pixiv):
    reply = create(api, uid=AUTHOR, kinds=["illust", "manga"])  # default sort: newest first
    assert item_ids(api, reply["task"]["id"]) == ["130000001", "120000004", "120000003", "120000002",
                                                  "120000001", "110000006"]
    works = fake_works(900000032, 900000031, 900000033)
    reply = create(api, works=works, options={"filters": {"sort": "id_asc"}})
    assert item_ids(api, reply["task"]["id"]) == ["900000032", "900000031", "900000033"]


@pytest.mark.parametrize("body,message", [
    ({}, "没有可下载的作品"),
    ({"works": [], "ids": []}, "没有可下载的作品"),
    ({"works": [{"title": "no id"}]}, "没有可下载的作品"),
    ({"ids": ["199999999"]}, "没有可下载的作品"),
    ({"uid": "12a"}, "作者 UID 无效"),
    ({"uid": AUTHOR, "kinds": ["ugoira"]}, "没有可下载的作品"),
    # uid wins over works and ids: this author has no works at all
    ({"uid": "20006", "works": fake_works(900000041), "ids": ["110000002"]}, "没有可下载的作品"),
    ({"works": fake_works(900000042), "options": {"filters": {"types": ["novel"]}}},
     "筛选后没有可下载的作品（可能全部已下载或被过滤）"),
    ({"works": fake_works(900000043), "options": {"filters": {"date_from": "2024-05-01", "date_to": "2024-01-01"}}},
     "筛选条件无效：开始日期不能晚于结束日期"),
    ({"works": fake_works(900000044), "options": {"filters": {"date_from": "2024-02-30", "date_to": "2024-03-01"}}},
     "筛选条件无效：日期格式应为 YYYY-MM-DD"),
    # no works is reported before a bad date range
    ({"options": {"filters": {"date_from": "2024-05-01", "date_to": "2024-01-01"}}}, "没有可下载的作品"),
])
def test_refused_creations_change_nothing(api, pixiv, body, message):
    before = [t["id"] for t in ok(api.get("/api/tasks", params={"limit": -1}))["tasks"]]
    error(api.post("/api/tasks", json=body), 400, message)
    assert [t["id"] for t in ok(api.get("/api/tasks", params={"limit": -1}))["tasks"]] == before


def test_uid_wins_over_works_and_ids(api, pixiv):
    reply = create(api, uid=AUTHOR, kinds=["novel"], works=fake_works(900000051), ids=["110000002"])
    assert item_ids(api, reply["task"]["id"]) == ["140000003"]
    assert pixiv.count("/ajax/illust/110000002") == 0


@pytest.mark.parametrize("filters,expected", [
    ({"first_n": 3}, [1, 2, 3]),
    ({"last_n": 2}, [4, 5]),
    ({"max_works": 4}, [1, 2, 3, 4]),
    ({"first_n": 4, "last_n": 2}, [3, 4]),
    ({"title_exclude": "900000063"}, [1, 2, 4, 5]),
])
def test_filters_and_count_limits(api, filters, expected):
    reply = create(api, works=fake_works(*(900000060 + i for i in range(1, 6))), options={"filters": filters})
    assert item_ids(api, reply["task"]["id"]) == [str(900000060 + i) for i in expected]


def test_author_collection_looks_up_at_most_60_missing_works(server_factory, clean_fake_pixiv):
    srv = logged_in(server_factory, clean_fake_pixiv)
    lists = ok(srv.get("/api/user/ids", params={"id": "29999"}))
    images = lists["illust"] + lists["manga"]
    assert len(images) > 60
    # Every summary batch fails, so each work needs its own lookup; only 60 are made.
    clean_fake_pixiv.control(path_prefix="/ajax/user/29999/profile/illusts", statuses=[500], repeat=True)
    reply = ok(srv.post("/api/tasks", json={"uid": "29999", "kinds": ["illust", "manga"],
                                            "options": {"filters": {"sort": "id_asc"}}}))
    ok(srv.post(f"/api/tasks/{reply['task']['id']}/cancel"))
    assert reply["count"] == 60
    expected = sorted(images[:60], key=int)
    assert item_ids(srv, reply["task"]["id"]) == expected
    looked_up = {entry["path"].split("/")[3] for entry in clean_fake_pixiv.requests("/ajax/illust/")["log"]}
    assert looked_up == set(expected)


def test_author_list_failure_fails_the_request(api, pixiv):
    pixiv.control(path_prefix=f"/ajax/user/{AUTHOR}/profile/all", statuses=[404], body_kind="json_error",
                  message="该用户不存在")
    r = api.post("/api/tasks", json={"uid": AUTHOR})
    assert r.status_code == 404 and r.json()["ok"] is False


# --- listing and one task ----------------------------------------------------------------------------


def test_listing_newest_first_with_a_limit(api):
    first = create(api, works=fake_works(900000071))["task"]["id"]
    second = create(api, works=fake_works(900000072))["task"]["id"]
    assert [t["id"] for t in ok(api.get("/api/tasks", params={"limit": " 2 "}))["tasks"]] == [second, first]
    assert len(ok(api.get("/api/tasks"))["tasks"]) <= 80
    r = api.get("/api/tasks", params={"limit": "ten"})
    assert r.status_code == 400 and r.json()["ok"] is False
    # any method but POST lists
    assert ok(api.delete("/api/tasks", params={"limit": 1}))["tasks"][0]["id"] == second


@pytest.fixture(scope="module")
def failed_task(api):
    """A task of five unknown works, run to its end: every item failed."""
    reply = ok(api.post("/api/tasks", json={"works": fake_works(*range(900000081, 900000086))}))
    body = wait_task(api, reply["task"]["id"])
    assert body["task"]["status"] == "failed"
    return body["task"]["id"]


@pytest.mark.parametrize("query,indexes,offset,has_more", [
    ({}, [0, 1, 2, 3, 4], 0, False),
    ({"limit": 2, "offset": 1}, [1, 2], 1, True),
    ({"limit": 2, "offset": 3}, [3, 4], 3, False),
    ({"limit": 0}, [0], 0, True),              # clamped to 1
    ({"offset": -3, "limit": "x"}, [0, 1, 2, 3, 4], 0, False),
    ({"offset": 9}, [], 9, False),
])
def test_detail_pages(api, failed_task, query, indexes, offset, has_more):
    body = ok(api.get(f"/api/tasks/{failed_task}", params=query))
    assert [i["idx"] for i in body["items"]] == indexes
    assert (body["offset"], body["total"], body["has_more"]) == (offset, 5, has_more)
    assert body["counts"] == {"total": 5, "success": 0, "failed": 5, "skipped": 0, "queued": 0, "running": 0,
                              "cancelled": 0}
    assert body["task"]["id"] == failed_task and body["task"]["failed"] == 5


@pytest.mark.parametrize("query,count,total,has_more", [
    ({"status": "failed"}, 5, 5, False),
    ({"status": "success"}, 0, 0, False),
    ({"status": "failed", "limit": 2, "offset": 2}, 2, 5, True),
    ({"limit": 3, "offset": 2}, 3, 5, False),
    ({"limit": 5000}, 5, 5, False),
])
def test_items_with_status(api, failed_task, query, count, total, has_more):
    for method in ("GET", "POST"):
        body = ok(api.request(method, f"/api/tasks/{failed_task}/items", params=query))
        assert (len(body["items"]), body["total"], body["has_more"]) == (count, total, has_more)


@pytest.mark.parametrize("method,path", [
    ("GET", ""), ("DELETE", ""), ("POST", "/pause"), ("POST", "/files"), ("GET", "/items"), ("POST", "/nope"),
    ("GET", "/nope"),
])
def test_unknown_task(api, method, path):
    body = None if method == "GET" else {"confirm": True}
    error(api.request(method, "/api/tasks/t000" + path, json=body), 404, "任务不存在")


def test_action_rules(api, failed_task):
    base = f"/api/tasks/{failed_task}"
    for action in ("pause", "resume", "cancel", "retry", "files", "nope"):
        error(api.get(f"{base}/{action}"), 405, "方法不允许")
    error(api.post(f"{base}/nope"), 404, "未知操作：nope")
    error(api.post(f"{base}/Retry"), 404, f"接口不存在：{base}/Retry")
    error(api.post(f"{base}/files"), 400, "删除文件需要 confirm=true")
    # the encoded slash is decoded before matching: the id "t000" with the action "pause"
    error(api.post("/api/tasks/t000%2Fpause"), 404, "任务不存在")


def test_delete_needs_confirm(api):
    task_id = create(api, works=fake_works(900000091))["task"]["id"]
    for body in (None, {"confirm": False}, {"confirm": "no"}):
        error(api.delete(f"/api/tasks/{task_id}", json=body), 400, "删除任务需要 confirm=true")
    assert ok(api.get(f"/api/tasks/{task_id}"))["task"]["id"] == task_id
    ok(api.delete(f"/api/tasks/{task_id}", json={"confirm": "true"}))
    error(api.get(f"/api/tasks/{task_id}"), 404, "任务不存在")
    assert f"已删除任务记录：{task_id}" in log_messages(api)


def test_single_control(api):
    task_id = ok(api.post("/api/tasks", json={"works": fake_works(900000101, 900000102)}))["task"]["id"]
    wait_task(api, task_id)
    base = f"/api/tasks/{task_id}"
    # the run has ended, so there is no run record to resume: nothing changes
    assert ok(api.post(f"{base}/resume"))["task"]["status"] == "failed"
    assert ok(api.post(f"{base}/pause"))["task"]["status"] == "paused"
    try:
        # retried while paused: queued again, with its items, and held by the pause flag
        task = ok(api.post(f"{base}/retry"))["task"]
        assert task["status"] == "queued" and task["queued"] == 2 and task["failed"] == 0
    finally:
        task = ok(api.post(f"{base}/cancel"))["task"]
    assert task["status"] == "cancelled" and task["cancelled"] == 2
    assert f"任务已取消：{task_id}" in log_messages(api)


# --- bulk control and clearing -----------------------------------------------------------------------


@pytest.mark.parametrize("method,path,body,status,message", [
    ("GET", "/api/tasks/bulk", None, 405, "方法不允许"),
    ("DELETE", "/api/tasks/bulk", None, 405, "方法不允许"),
    ("GET", "/api/tasks/clear", None, 405, "方法不允许"),
    ("PUT", "/api/tasks/clear", {"confirm": True}, 405, "方法不允许"),
    ("POST", "/api/tasks/bulk", {"action": "resume"}, 400, "action 必须是 start / pause / cancel"),
    ("POST", "/api/tasks/bulk", {}, 400, "action 必须是 start / pause / cancel"),
    ("POST", "/api/tasks/bulk", {"action": "pause", "ids": "t1"}, 400, "ids 必须是数组"),
    ("POST", "/api/tasks/clear", {}, 400, "清空任务记录需要 confirm=true"),
    ("POST", "/api/tasks/clear", {"confirm": True, "statuses": "completed"}, 400, "statuses 必须是数组"),
    ("POST", "/api/tasks/clear", {"confirm": True, "statuses": ["failed", "partial"]}, 400,
     "只能清除已完成或已取消的任务"),
    ("POST", "/api/tasks/clear", {"confirm": True, "statuses": []}, 400, "只能清除已完成或已取消的任务"),
])
def test_bulk_and_clear_refusals(api, method, path, body, status, message):
    error(api.request(method, path, json=body), status, message)


def test_bulk_counts_only_known_tasks(api, failed_task):
    other = ok(api.post("/api/tasks", json={"works": fake_works(900000111)}))["task"]["id"]
    wait_task(api, other)
    # failed tasks are not paused
    body = ok(api.post("/api/tasks/bulk", json={"action": "pause", "ids": [failed_task, "t-missing", ""]}))
    assert (body["action"], body["affected"], body["skipped"]) == ("pause", 0, 1)
    assert [t["id"] for t in body["tasks"]] == [failed_task]
    # a paused task is cancelled, a failed one is not; the repeated and the unknown id count once and
    # not at all
    ok(api.post(f"/api/tasks/{other}/pause"))
    body = ok(api.post("/api/tasks/bulk", json={"action": "cancel", "ids": [other, "t-missing", other, failed_task]}))
    assert (body["affected"], body["skipped"]) == (1, 1)
    assert [t["id"] for t in body["tasks"]] == [other, failed_task]
    assert [t["status"] for t in body["tasks"]] == ["cancelled", "failed"]
    # a cancelled task starts again
    body = ok(api.post("/api/tasks/bulk", json={"action": "start", "ids": [other]}))
    assert body["affected"] == 1 and body["tasks"][0]["status"] in {"queued", "running", "failed"}
    wait_task(api, other)
    messages = log_messages(api)
    assert "批量暂停任务：0 个，跳过 1 个" in messages and "批量取消任务：1 个，跳过 1 个" in messages
    assert f"任务已重新启动：{other}" in messages


def test_clear_removes_only_finished_records(server_factory, fake_pixiv, tmp_path):
    srv = logged_in(server_factory, fake_pixiv)
    failed = ok(srv.post("/api/tasks", json={"works": fake_works(900000121)}))["task"]["id"]
    wait_task(srv, failed)
    cancelled = create(srv, works=fake_works(900000122, 900000123))["task"]["id"]
    kept_cancelled = create(srv, works=fake_works(900000124))["task"]["id"]
    ok(srv.post("/api/tasks/bulk", json={"action": "start", "ids": [kept_cancelled]}))
    wait_task(srv, kept_cancelled)  # failed again
    error(srv.post("/api/tasks/clear", json={"confirm": False}), 400, "清空任务记录需要 confirm=true")
    # "completed" alone finds nothing here; unknown words are ignored
    assert ok(srv.post("/api/tasks/clear", json={"confirm": True, "statuses": ["completed", "failed"]}))["removed"] == 0
    assert ok(srv.post("/api/tasks/clear", json={"confirm": "yes"}))["removed"] == 1
    assert sorted(t["id"] for t in ok(srv.get("/api/tasks"))["tasks"]) == sorted([failed, kept_cancelled])
    error(srv.get(f"/api/tasks/{cancelled}/items"), 404, "任务不存在")
    assert "已清除 1 个已完成/已取消任务记录" in log_messages(srv)


# --- pasted links ----------------------------------------------------------------------------------


def test_pasted_links_make_one_task(api, pixiv):
    pasted = "\n".join([
        "https://www.pixiv.net/artworks/110000002",
        "",
        f"https://www.pixiv.net/users/{AUTHOR}",
        "  110000007  ",
        "see my blog!",
        "https://www.pixiv.net/artworks/999999999",   # the fake service does not know it
        "https://www.pixiv.net/novel/show.php?id=140000003",  # also one of the author's: once only
        "\r",
        "110000002",                                   # a repeat: once only
    ])
    reply = create(api, links=pasted)
    ids = item_ids(api, reply["task"]["id"])
    assert ids[0] == "110000002" and ids[-1] == "110000007"
    assert sorted(ids) == sorted(["110000002", "110000007", *AUTHOR_IDS])
    assert reply["count"] == len(ids)
    report = reply["links"]
    assert (report["lines"], report["works"], report["authors"], report["blank"]) == (9, 5, 1, 2)
    assert report["junk"] == [{"line": 5, "text": "see my blog!"}]
    assert [(f["line"], f["text"]) for f in report["failed"]] == [
        (6, "https://www.pixiv.net/artworks/999999999")]
    # A list of lines does the same.
    assert create(api, links=["110000007", "x"])["links"]["junk"] == [{"line": 2, "text": "x"}]


def test_pasted_links_that_name_nothing(api, pixiv):
    error(api.post("/api/tasks", json={"links": "hello\n\nworld"}), 400, "没有可识别的作品链接、作者链接或 ID")
    error(api.post("/api/tasks", json={"links": "999999999"}), 400, "没有可下载的作品")
