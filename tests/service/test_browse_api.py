"""Browsing pixiv through the server, against the fake pixiv service over TLS."""

from __future__ import annotations

import pytest

VALID_COOKIE = "valid-session"


@pytest.fixture(scope="module")
def browse(tmp_path_factory, fake_pixiv):
    """One server that talks to the fake service directly, logged in as its test account."""
    from conftest import _Factory  # the module-scoped factory of conftest

    factory = _Factory(tmp_path_factory.mktemp("browse"))
    srv = factory(**fake_pixiv.env())
    r = srv.put("/api/settings", json={"proxy_enabled": False, "rate_limit": 0, "retries": 0, "cookie": VALID_COOKIE})
    assert r.status_code == 200 and r.json()["login"]["logged_in"] is True, r.text
    yield srv
    factory.close()


def ok(r):
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["ok"] is True
    return body


def error(r, status, message):
    assert r.status_code == status, r.text
    assert r.json()["error"] == message


def test_login_was_recorded(browse):
    settings = ok(browse.get("/api/settings"))["settings"]
    assert settings["logged_in"] is True and settings["user_id"] == "10001"
    assert settings["user_name"] == "测试账号"
    check = ok(browse.post("/api/login/check"))
    assert check["login"]["logged_in"] is True and check["login"]["user_id"] == "10001"
    assert VALID_COOKIE not in browse.app_log()


@pytest.mark.parametrize("q,kind,expected", [
    ("https://www.pixiv.net/artworks/110000001", "work", "110000001"),
    ("https://www.pixiv.net/novel/show.php?id=140000003", "work", "140000003"),
    ("see users/20001 and series/5001", "series", "5001"),
    ("110000002", "work", "110000002"),
])
def test_resolve_links_and_numbers(browse, pixiv, q, kind, expected):
    body = ok(browse.get("/api/resolve", params={"q": q}))
    assert body["kind"] == kind
    if kind == "work":
        assert body["work"]["id"] == expected
    else:
        assert body["series"]["id"] == expected and body["series"]["total"] == 3


def test_resolve_author_link(browse, pixiv):
    body = ok(browse.get("/api/resolve", params={"q": "https://www.pixiv.net/users/29999"}))
    assert body["kind"] == "user" and body["profile"] == body["user"]
    assert len(body["works"]) == 24 and body["has_more"] is True
    assert body["profile"]["user_id"] == "29999"


def test_resolve_number_falls_back_to_the_author(browse, pixiv):
    body = ok(browse.get("/api/resolve", params={"q": "20001"}))
    assert body["kind"] == "user" and body["profile"]["user_id"] == "20001"
    pixiv.reset()
    body = ok(browse.get("/api/resolve", params={"q": "20001", "kind": "user"}))
    assert body["kind"] == "user"
    assert pixiv.count("/ajax/illust") == 0 and pixiv.count("/ajax/novel") == 0
    r = browse.get("/api/resolve", params={"q": "199999999", "kind": "work"})
    assert r.status_code == 404


@pytest.mark.parametrize("q,message", [
    ("", "请输入作品 ID、作者 UID 或 Pixiv 链接"),
    ("hello", "无法识别的输入，请输入作品 ID / 作者 UID / Pixiv 链接"),
])
def test_resolve_refusals(browse, q, message):
    error(browse.get("/api/resolve", params={"q": q}), 400, message)


def test_novel_resolves_after_the_illustration_lookup(browse, pixiv):
    work = ok(browse.get("/api/resolve", params={"q": "novel/show.php?id=140000003"}))["work"]
    assert work["type"] == 3 and work["type_name"] == "小说"
    assert work["url"].endswith("/novel/show.php?id=140000003")
    statuses = [e["status"] for e in pixiv.requests("/ajax/illust/140000003")["log"]]
    assert statuses == [404]


def test_work_views(browse, pixiv):
    views = {}
    for wid in ("110000001", "130000001", "150000002"):
        views[wid] = ok(browse.get("/api/illust", params={"id": wid}))
    first = views["110000001"]["work"]
    assert first["url"] == browse_origin(pixiv) + "/artworks/110000001"
    assert "original" not in first and first["preview"]
    assert first["user"]["user_id"] == first["user_id"]
    assert views["130000001"]["work"]["type_name"] == "动图"
    assert views["150000002"]["work"]["age"] == "R18G"
    assert views["110000001"]["novel"] is None
    assert set(views["110000001"]["pages"][0]) == {"url", "regular", "thumb", "width", "height"}


def browse_origin(pixiv):
    return pixiv.origin


def test_illust_pages_and_validation(browse, pixiv):
    assert len(ok(browse.get("/api/illust", params={"id": "120000004"}))["pages"]) == 8
    assert len(ok(browse.get("/api/work", params={"id": "120000004", "limit": 1}))["pages"]) == 1
    error(browse.get("/api/illust", params={"id": "12a"}), 400, "作品 ID 无效")
    error(browse.get("/api/illust", params={"id": "199999999"}), 404, browse.get(
        "/api/illust", params={"id": "199999999"}).json()["error"])
    # A page list that fails becomes an empty list, not an error.
    pixiv.control(path_prefix="/ajax/illust/110000002/pages", statuses=[500], repeat=True)
    assert ok(browse.get("/api/illust", params={"id": "110000002"}))["pages"] == []


def test_novel_preview_and_full_text(browse, pixiv):
    short = ok(browse.get("/api/novel", params={"id": "140000003"}))["work"]
    assert len(short["novel_text"]) == 5000 and short["text_truncated"] is True
    full = ok(browse.get("/api/novel", params={"id": "140000003", "full": "1"}))["work"]
    assert len(full["novel_text"]) == 8000 and full["text_truncated"] is False
    error(browse.get("/api/novel", params={"id": "x"}), 400, "小说 ID 无效")


@pytest.mark.parametrize("limit,used", [("500", 100), ("0", 48), ("-5", 1), ("abc", 48)])
def test_author_page_limits(browse, pixiv, limit, used):
    body = ok(browse.get("/api/user", params={"id": "29999", "limit": limit}))
    assert body["limit"] == used and len(body["works"]) == min(used, body["total"])


def test_author_page_listing(browse, pixiv):
    body = ok(browse.get("/api/user", params={"id": "29999", "limit": 10, "offset": 5}))
    ids = [w["id"] for w in body["works"]]
    assert ids == sorted(ids, key=int, reverse=True) and len(ids) == 10
    assert body["counts"]["illust"] + body["counts"]["manga"] + body["counts"]["novel"] == body["total"]
    beyond = ok(browse.get("/api/user", params={"id": "29999", "offset": body["total"]}))
    assert beyond["works"] == [] and beyond["has_more"] is False
    mine = ok(browse.get("/api/user", params={"id": "self"}))
    assert mine["profile"]["user_id"] == "10001"
    novels = ok(browse.get("/api/user", params={"id": "20003", "kind": "novel"}))
    assert novels["works"] and all(w["type"] == 3 for w in novels["works"])
    error(browse.get("/api/user", params={"id": "abc"}), 400, "作者 UID 无效")


def test_author_ids(browse, pixiv):
    body = ok(browse.get("/api/user/ids", params={"id": "29999"}))
    assert body["uid"] == "29999" and len(body["illust"]) == body["counts"]["illust"] > 0
    assert all(isinstance(i, str) for i in body["illust"])


def test_search(browse, pixiv):
    body = ok(browse.get("/api/search", params={"word": " 猫 "}))
    assert body["word"] == "猫" and body["type"] == "artwork" and body["page"] == 1
    error(browse.get("/api/search", params={"word": "  "}), 400, "请输入搜索关键词")
    pixiv.reset()
    browse.get("/api/search", params={"word": "a/b c"})
    assert pixiv.count("/ajax/search/artworks/a%2Fb%20c") == 1
    novels = ok(browse.get("/api/search", params={"word": "雨", "type": "novel"}))
    assert novels["type"] == "novel" and all(w["type"] == 3 for w in novels["works"])


def test_ranking(browse, pixiv):
    daily = ok(browse.get("/api/ranking"))
    assert len(daily["works"]) == 50 and daily["has_more"] is True and daily["mode"] == "daily"
    by_id = {w["id"]: w for w in daily["works"]}
    # The snake-case kind and page count of ranking rows reach the work records.
    assert (by_id["120000004"]["type"], by_id["120000004"]["page_count"]) == (1, 8)
    assert by_id["130000001"]["type"] == 2 and by_id["130000001"]["type_name"] == "动图"
    novels = ok(browse.get("/api/ranking", params={"type": "novel"}))
    assert novels["works"] == [] and novels["has_more"] is True
    monthly = ok(browse.get("/api/ranking", params={"mode": "monthly"}))
    assert monthly["has_more"] is True  # exactly 50 rows still suggests another page


def test_bookmarks_and_following(browse, pixiv):
    marks = ok(browse.get("/api/bookmarks"))
    assert marks["uid"] == "10001" and marks["total"] == 65 and marks["has_more"] is True
    assert len(marks["works"]) <= 48
    feed = ok(browse.get("/api/following"))
    assert feed["page"] == 1 and feed["works"]


def test_series(browse, pixiv):
    series = ok(browse.get("/api/series", params={"id": "5002"}))["series"]
    orders = [w["series_order"] for w in series["works"]]
    assert series["total"] == 25 and len(series["works"]) == 25
    assert orders == sorted(orders)
    assert pixiv.count("/ajax/series/5002") == 3
    error(browse.get("/api/series", params={"id": "x"}), 400, "系列 ID 无效")


def test_logged_out_server(server_factory, fake_pixiv):
    srv = server_factory(**fake_pixiv.env())
    srv.put("/api/settings", json={"proxy_enabled": False, "rate_limit": 0})
    r = srv.get("/api/bookmarks")
    assert r.status_code == 401 and r.json() == {"ok": False, "error": "收藏需要先设置 Pixiv 登录 Cookie", "auth": True,
                                         "reason": "login"}
    r = srv.get("/api/following")
    assert r.status_code == 401 and r.json()["auth"] is True
    check = ok(srv.post("/api/login/check"))
    assert check["login"] == {"logged_in": False, "reason": "未设置 Cookie", "failure": "login"}
    saved = ok(srv.put("/api/settings", json={"cookie": "wrong-session"}))
    assert saved["login"] == {"logged_in": False, "reason": "Cookie 无效或已过期", "failure": "login"}
    assert "Cookie 已更新：登录失败" in [e["message"] for e in ok(srv.get("/api/logs"))["logs"]]


def test_rejected_cookie(server_factory, clean_fake_pixiv):
    srv = server_factory(**clean_fake_pixiv.env())
    clean_fake_pixiv.control(path_prefix="/ajax/user/self", statuses=[403], repeat=True)
    saved = ok(srv.put("/api/settings", json={"proxy_enabled": False, "cookie": "PHPSESSID=old"}))
    assert saved["login"] == {"logged_in": False, "reason": "Cookie 已失效", "failure": "login"}
    assert saved["settings"]["logged_in"] is False


def test_proxy_test_endpoint(server_factory, fake_pixiv):
    srv = server_factory(**fake_pixiv.env())
    srv.put("/api/settings", json={"proxy_enabled": False, "rate_limit": 0, "retries": 0})
    direct = ok(srv.post("/api/proxy/test", json={}))
    assert direct["proxy"] == "直连" and isinstance(direct["elapsed_ms"], int)
    before = srv.settings_path.read_bytes()
    r = srv.post("/api/proxy/test", json={"proxy_url": "http://127.0.0.1:9"})
    body = r.json()
    assert r.status_code == 200 and body["ok"] is False
    assert body["proxy"] == "http://127.0.0.1:9" and body["error"].startswith("网络请求失败：")
    r = srv.post("/api/proxy/test", json={"proxy_url": "ftp://127.0.0.1:21"})
    assert r.json()["error"] == "不支持的代理协议：ftp"
    assert srv.settings_path.read_bytes() == before


def test_author_summaries_come_in_batches_of_48(browse, pixiv):
    body = ok(browse.get("/api/user", params={"id": "29999", "kind": "illust", "limit": 100}))
    assert len(body["works"]) == 100
    assert pixiv.count("/ajax/user/29999/profile/illusts") == 3
    assert pixiv.count("/ajax/illust/") == 0
    pixiv.reset()
    # A failed batch is skipped; its works are then looked up one by one.
    pixiv.control(path_prefix="/ajax/user/29999/profile/illusts", statuses=[200, 500, 200])
    again = ok(browse.get("/api/user", params={"id": "29999", "kind": "illust", "limit": 100}))
    assert [w["id"] for w in again["works"]] == [w["id"] for w in body["works"]]
    assert pixiv.count("/ajax/illust/") == 48
