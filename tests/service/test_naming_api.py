"""The naming endpoints as the rule editors call them: the variable list and the path preview."""

from __future__ import annotations

import pytest
from task_helpers import ok

VARIABLE_KEYS = [
    "id", "pid", "id_num", "p", "p_num", "page_title", "p_title", "page_type", "page_id", "p_tag",
    "page_tag", "title", "user", "user_id", "userid", "tags", "tags_translate", "tags_transl_only",
    "bookmark_tags", "type", "type_illust", "type_manga", "type_ugoira", "type_novel", "AI", "human",
    "age", "age_r", "like", "view", "bmk", "bmk_id", "bmk_1000", "rank", "date", "upload_date",
    "task_date", "px", "char_count", "series_title", "series_order", "series_id", "sl",
    "multi_image_folder", "r18_g_folder", "match_tag_folder", "match_tag_folder1", "match_tag_folder2",
    "match_bookmark_tag_folder1", "match_bookmark_tag_folder2",
]
DEFAULT_RULE = "pixiv/{user}-{user_id}/{id}-{title}"
TWO_PAGES = "110000004"  # 四季 by 山田花子 (20001), two pages


@pytest.fixture(scope="module")
def naming(tmp_path_factory, fake_pixiv):
    """One server pointed at the fake pixiv service, without a login (public works only)."""
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("naming"))
    srv = factory(**fake_pixiv.env())
    r = srv.put("/api/settings", json={"proxy_enabled": False, "rate_limit": 0, "retries": 0})
    assert r.status_code == 200, r.text
    yield srv
    factory.close()


def preview(srv, **body):
    return ok(srv.post("/api/naming/preview", json=body))


def error(r, status, message):
    assert r.status_code == status, r.text
    assert r.json() == {"ok": False, "error": message}


@pytest.mark.parametrize("method", ["GET", "POST"])
def test_variables_in_table_order(naming, method):
    body = ok(naming.request(method, "/api/naming/variables"))
    variables = body["variables"]
    assert [v["key"] for v in variables] == VARIABLE_KEYS
    assert all(list(v) == ["key", "label"] and v["label"] for v in variables)
    assert variables[0]["label"] == "作品 ID，多图时带页号（如 123456_p0）"
    assert variables[-1]["label"] == "按第二组收藏标签建立文件夹"


def test_preview_of_the_sample_work(naming):
    body = preview(naming, rule=DEFAULT_RULE, count=3)
    work = body["work"]
    assert work["title"] == "サンプル作品 ～サンプル～" and work["page_count"] == 3
    assert work["type_name"] == "插画" and work["url"].endswith("/artworks/" + work["id"])
    folder = f"pixiv/サンプル作家-{work['user_id']}"
    assert body["items"] == [
        {"ok": True, "path": f"{folder}/{work['id']}_p{i}-サンプル作品 ～サンプル～", "dir": folder,
         "filename": f"{work['id']}_p{i}-サンプル作品 ～サンプル～", "warnings": [], "index": i}
        for i in range(3)
    ]
    # The values the editors' chips promise, on the sample.
    item = preview(naming, rule="{date}_{bmk_1000}_{px}_{series_order}_{tags_transl_only}")["items"][0]
    assert item["path"] == "2024-03-05_1000+_1200x1600_#2_原创, 女孩, 风景"


def test_preview_of_a_pixiv_work(naming, clean_fake_pixiv):
    body = preview(naming, rule=DEFAULT_RULE, work_id=TWO_PAGES, count=3)
    assert body["work"]["id"] == TWO_PAGES and body["work"]["title"] == "四季"
    paths = [(item["index"], item["path"]) for item in body["items"]]
    # Past the last page the last page renders, but the requested index is reported.
    assert paths == [(0, "pixiv/山田花子-20001/110000004_p0-四季"),
                     (1, "pixiv/山田花子-20001/110000004_p1-四季"),
                     (2, "pixiv/山田花子-20001/110000004_p1-四季")]
    assert clean_fake_pixiv.count(f"/ajax/illust/{TWO_PAGES}") == 1
    # `pid` names the work when `work_id` does not; numbers are accepted as ids.
    assert preview(naming, rule="{pid}", pid=int(TWO_PAGES))["items"][0]["path"] == TWO_PAGES
    assert preview(naming, rule="{title}", work_id="", pid="110000005")["items"][0]["path"] == "A_B_ _测试_____第5号_"


@pytest.mark.parametrize("count,index,expected", [
    (10, 0, [0, 1, 2, 3, 4, 5]),
    (0, 1, [1]),
    ("2", -3, [0, 1]),
    (None, "x", [0]),
    (6, 40, [40, 41, 42, 43, 44, 45]),
])
def test_count_and_index_are_clamped(naming, count, index, expected):
    body = {"rule": "{id}", "index": index}
    if count is not None:
        body["count"] = count
    items = preview(naming, **body)["items"]
    assert [item["index"] for item in items] == expected
    assert items[-1]["path"].endswith("_p%d" % min(expected[-1], 2))


@pytest.mark.parametrize("body", [{}, {"rule": ""}, {"rule": "  "}, {"rule": None, "work_id": TWO_PAGES}])
def test_empty_rule_refused(naming, body):
    error(naming.post("/api/naming/preview", json=body), 400, "命名规则不能为空")


def test_bad_rules_are_items_not_errors(naming):
    items = preview(naming, rule="[{nope}]/..", count=2)["items"]
    assert items == [{"ok": False, "error": "命名规则渲染结果为空", "warnings": ["未知变量 {nope} 会原样保留"], "index": i}
                     for i in range(2)]
    item = preview(naming, rule="{foo}/{pid}/{Title}")["items"][0]
    assert item["ok"] is True and item["dir"].startswith("{foo}/") and item["filename"] == "{Title}"
    assert item["warnings"] == ["未知变量 {foo} 会原样保留", "未知变量 {Title} 会原样保留"]


def test_unknown_and_invalid_work_ids(naming, clean_fake_pixiv):
    missing = naming.post("/api/naming/preview", json={"rule": DEFAULT_RULE, "work_id": "199999999"})
    browse = naming.get("/api/resolve", params={"q": "199999999", "kind": "work"})
    assert missing.status_code == browse.status_code == 404
    assert missing.json() == browse.json() and missing.json()["ok"] is False
    # A work not asked for before, so no cached reply hides the failure.
    clean_fake_pixiv.control(path_prefix="/ajax/illust/110000002", statuses=[500], repeat=True)
    failed = naming.post("/api/naming/preview", json={"rule": DEFAULT_RULE, "work_id": "110000002"})
    assert failed.status_code == 502 and failed.json()["ok"] is False
    error(naming.post("/api/naming/preview", json={"rule": "{id}", "work_id": "../user/1"}), 400, "作品 ID 无效")


def test_preview_follows_saved_settings(naming):
    ok(naming.put("/api/settings", json={"serial_start": 1, "zero_padding": True, "date_format": "YYYY/M"}))
    try:
        body = preview(naming, rule="{date}/{id}", count=2)
        sample_id = body["work"]["id"]
        assert [(item["dir"], item["filename"]) for item in body["items"]] == [
            ("2024/3", f"{sample_id}_p001"), ("2024/3", f"{sample_id}_p002")]
    finally:
        ok(naming.put("/api/settings", json={"serial_start": 0, "zero_padding": False, "date_format": "YYYY-MM-DD"}))
