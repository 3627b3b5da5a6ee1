"""The web-origin endpoints of the fake pixiv service: one function per path family.

Each handler takes a `Call` (path parts, query, the viewer's `View`) and returns a `Reply`.
Status codes and error bodies follow the service's habits: JSON APIs answer errors with
`{"error": true, "message": ..., "body": []}`, ranking.php with `{"error": "<text>"}`.
"""

from __future__ import annotations

import html
import math
import re
from dataclasses import dataclass, field
from urllib.parse import unquote

from . import replies
from .fixtures import catalog
from .fixtures.catalog import Work
from .replies import View


@dataclass
class Call:
    path: str
    params: list[tuple[str, str]]
    view: View

    def get(self, key: str, default: str = "") -> str:
        for k, v in self.params:
            if k == key:
                return v
        return default

    def get_all(self, key: str) -> list[str]:
        return [v for k, v in self.params if k == key]

    def int(self, key: str, default: int) -> int:
        try:
            return int(self.get(key, str(default)))
        except ValueError:
            return default


@dataclass
class Reply:
    status: int
    body: object  # JSON-able object, or bytes / str for raw bodies
    content_type: str = "application/json; charset=utf-8"
    headers: dict[str, str] = field(default_factory=dict)


def ok(body, **top) -> Reply:
    return Reply(200, {"error": False, "message": "", "body": body, **top})


def fail(status: int, message: str) -> Reply:
    return Reply(status, {"error": True, "message": message, "body": []})


def page_html(title: str, text: str = "") -> Reply:
    doc = (f"<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>{html.escape(title)}"
           f"</title></head><body><h1>{html.escape(title)}</h1><p>{html.escape(text)}</p></body></html>")
    return Reply(200, doc, "text/html; charset=UTF-8")


NO_WORK = "该作品已被删除，或作品ID不存在。"
NO_NOVEL = "该小说已被删除，或小说ID不存在。"
NO_USER = "该用户不存在，或已经退出了pixiv。"
NO_RIGHT = "尚无权限浏览该作品"
BAD_REQUEST = "不正确的请求。"

# ---------------------------------------------------------------------------------------------
# Works


def _work(c: Call, wid: str) -> Work | Reply:
    w = catalog.WORKS.get(wid) or catalog.UNLISTED_WORKS.get(wid)
    if w is None:
        return fail(404, NO_WORK)
    if not c.view.can_see(w):
        return fail(403, NO_RIGHT)
    return w


def illust(c: Call, wid: str) -> Reply:
    w = _work(c, wid)
    return w if isinstance(w, Reply) else ok(replies.illust_detail(c.view, w))


def illust_pages(c: Call, wid: str) -> Reply:
    w = _work(c, wid)
    return w if isinstance(w, Reply) else ok(replies.pages(c.view, w))


def ugoira_meta(c: Call, wid: str) -> Reply:
    w = _work(c, wid)
    if isinstance(w, Reply):
        return w
    if w.type != 2:
        return fail(400, "该作品不是动图")
    return ok(replies.ugoira_meta(c.view, w))


def bookmark_data(c: Call, wid: str) -> Reply:
    if c.view.viewer is None:
        return fail(401, "请先登录")
    w = _work(c, wid)
    return w if isinstance(w, Reply) else ok(replies.bookmarkdata(c.view, w))


def _novel(c: Call, nid: str):
    n = catalog.NOVELS.get(nid)
    if n is None:
        return fail(404, NO_NOVEL)
    if not c.view.can_see(n):
        return fail(403, NO_RIGHT)
    return n


def novel(c: Call, nid: str) -> Reply:
    n = _novel(c, nid)
    return n if isinstance(n, Reply) else ok(replies.novel_detail(c.view, n))


def novel_content(c: Call, nid: str) -> Reply:
    n = _novel(c, nid)
    return n if isinstance(n, Reply) else ok({"id": n.id, "content": n.text})


# ---------------------------------------------------------------------------------------------
# Users


def user_self(c: Call) -> Reply:
    data = replies.self_user_data(c.view)
    return ok({"isLoggedIn": data is not None}, userData=data)


def _user(uid: str):
    return catalog.USERS.get(uid) or fail(404, NO_USER)


def user(c: Call, uid: str) -> Reply:
    u = _user(uid)
    return u if isinstance(u, Reply) else ok(replies.user_profile(c.view, u))


def profile_all(c: Call, uid: str) -> Reply:
    u = _user(uid)
    return u if isinstance(u, Reply) else ok(replies.profile_all(c.view, u))


def profile_works(c: Call, uid: str, category: str | None = None) -> Reply:
    u = _user(uid)
    if isinstance(u, Reply):
        return u
    ids = c.get_all("ids[]")
    if not ids or len(ids) > 100:
        return fail(400, BAD_REQUEST)
    category = category or c.get("work_category", "illustManga")
    works = {}
    for wid in ids:
        if category == "novel":
            n = catalog.NOVELS.get(wid)
            if n and n.user_id == u.id and c.view.can_see(n):
                works[wid] = replies.novel_summary(c.view, n)
            continue
        w = catalog.WORKS.get(wid)
        if not w or w.user_id != u.id or not c.view.can_see(w):
            continue
        if category in ("illust", "manga") and (w.type == 1) != (category == "manga"):
            continue
        works[wid] = replies.illust_summary(c.view, w)
    return ok({"works": works or [], "zoneConfig": {}, "extraData": {"meta": {"title": f"{u.name} - pixiv"}}})


def bookmarks(c: Call, uid: str) -> Reply:
    u = _user(uid)
    if isinstance(u, Reply):
        return u
    rest = c.get("rest", "show")
    if rest == "hide" and c.view.viewer != u.id:
        return fail(403, NO_RIGHT)
    offset, limit = c.int("offset", 0), c.int("limit", 48)
    if offset < 0 or not 1 <= limit <= 100:
        return fail(400, BAD_REQUEST)
    tag = c.get("tag")
    rows = []
    for wid, tags, private in catalog.BOOKMARKS.get(u.id, []):
        if private != (rest == "hide"):
            continue
        if tag and not (tag in tags or (tag == "未分類" and not tags)):
            continue
        w = catalog.WORKS.get(wid)
        if w is not None and not c.view.can_see(w):
            continue
        rows.append(wid)
    works = []
    for i, wid in enumerate(rows[offset:offset + limit]):
        w = catalog.WORKS.get(wid)
        row = replies.illust_summary(c.view, w) if w else replies.masked_summary(wid)
        row["bookmarkData"] = {"id": str(8000000000 + offset + i), "private": rest == "hide"}
        works.append(row)
    return ok({"works": works, "total": len(rows), "zoneConfig": {}, "extraData": {},
               "bookmarkTags": {}})


def follow_latest(c: Call, kind: str) -> Reply:
    if c.view.viewer is None:
        return fail(400, BAD_REQUEST)
    page = c.int("p", 1)
    if page < 1:
        return fail(400, BAD_REQUEST)
    followed = set(catalog.USERS[c.view.viewer].following)
    rows = []
    if kind == "illust":
        rows = [w for w in catalog.WORKS.values() if w.user_id in followed]
        if c.get("mode", "all") == "r18":
            rows = [w for w in rows if w.x_restrict]
    rows.sort(key=lambda w: int(w.id), reverse=True)
    per_page = 30
    chunk = rows[(page - 1) * per_page: page * per_page]
    thumbs = [replies.illust_summary(c.view, w) for w in chunk]
    return ok({
        "page": {"ids": [int(w.id) for w in chunk], "isLastPage": page * per_page >= len(rows), "tags": []},
        "tagTranslation": replies.tag_translation(chunk),
        "thumbnails": {"illust": thumbs if kind == "illust" else [], "novel": [], "novelSeries": [],
                       "novelDraft": [], "collection": []},
        "illustSeries": [], "requests": [],
        "users": [{"userId": u, "name": catalog.USERS[u].name} for u in sorted(followed)],
        "zoneConfig": {},
        # not part of pixiv's own reply; the server pages on it
        "total": len(rows),
    })


# ---------------------------------------------------------------------------------------------
# Search


def _matches(item, terms: list[str]) -> bool:
    hay = [item.title.casefold()] + [t.casefold() for t in item.tags]
    for t in item.tags:
        hay += [v.casefold() for v in catalog.TAG_TRANSLATIONS.get(t, {}).values()]
    return all(any(term in h for h in hay) for term in terms)


def search(c: Call, kind: str, word_in_path: str) -> Reply:
    word = unquote(word_in_path)
    terms = [t.casefold() for t in word.split() if t]
    if not terms:
        return fail(400, BAD_REQUEST)
    mode, order, page = c.get("mode", "all"), c.get("order", "date_d"), c.int("p", 1)
    pool = list(catalog.NOVELS.values()) if kind == "novels" else list(catalog.WORKS.values())
    found = [i for i in pool if _matches(i, terms) and c.view.can_see(i)]
    if mode == "safe":
        found = [i for i in found if i.x_restrict == 0]
    elif mode == "r18":
        found = [i for i in found if i.x_restrict > 0]
    if c.get("ai_type") == "1":
        found = [i for i in found if i.ai_type != 2]
    if order.startswith("popular"):
        found.sort(key=lambda i: catalog.counts(i.id)["bookmarkCount"], reverse=True)
    else:
        found.sort(key=lambda i: int(i.id), reverse=(order != "date"))
    per_page = 24 if kind == "novels" else 60
    chunk = found[(page - 1) * per_page: page * per_page] if page >= 1 else []
    last_page = min(1000, max(1, math.ceil(len(found) / per_page)))
    common = {"relatedTags": sorted({t for i in found[:20] for t in i.tags} - {word})[:10],
              "tagTranslation": replies.tag_translation(found[:20]), "zoneConfig": {},
              "extraData": {"meta": {"title": f"#{word} - pixiv"}}}
    if kind == "novels":
        data = [replies.novel_summary(c.view, n) for n in chunk]
        return ok({"novel": {"data": data, "total": len(found), "lastPage": last_page}, **common})
    data = [replies.illust_summary(c.view, w) for w in chunk]
    return ok({"illustManga": {"data": data, "total": len(found), "lastPage": last_page, "bookmarkRanges": []},
               "popular": {"recent": [], "permanent": []}, **common})


# ---------------------------------------------------------------------------------------------
# Ranking


RANKING_MODES = {
    # mode → (row limit, needs login, filter)
    "daily": (120, False, lambda w: w.x_restrict == 0),
    "weekly": (30, False, lambda w: w.x_restrict == 0 and not w.synthetic),
    "monthly": (50, False, lambda w: w.x_restrict == 0),
    "rookie": (20, False, lambda w: w.x_restrict == 0 and w.synthetic),
    "original": (50, False, lambda w: w.x_restrict == 0 and w.is_original),
    "daily_ai": (50, False, lambda w: w.x_restrict == 0 and w.ai_type == 2),
    "male": (50, False, lambda w: w.x_restrict == 0),
    "female": (50, False, lambda w: w.x_restrict == 0),
    "daily_r18": (50, True, lambda w: w.x_restrict == 1),
    "weekly_r18": (50, True, lambda w: w.x_restrict == 1),
    "daily_r18_ai": (50, True, lambda w: w.x_restrict > 0 and w.ai_type == 2),
    "r18g": (50, True, lambda w: w.x_restrict == 2),
}


def ranking(c: Call) -> Reply:
    mode = c.get("mode", "daily")
    date = c.get("date") or catalog.RANKING_DATE
    page = c.int("p", 1)
    if c.get("format") != "json":
        return page_html("pixiv 排行榜", f"{mode} {date}")
    if mode not in RANKING_MODES:
        return Reply(400, {"error": "不正确的排行榜类型"})
    if not re.fullmatch(r"\d{8}", date) or date > catalog.RANKING_DATE:
        return Reply(400, {"error": "排行榜日期不正确"})
    limit, needs_login, keep = RANKING_MODES[mode]
    if needs_login and c.view.viewer is None:
        return Reply(403, {"error": "需要登录才能查看此排行榜"})
    content = c.get("content", "all")
    types = {"all": (0, 1, 2), "illust": (0,), "manga": (1,), "ugoira": (2,)}.get(content)
    if types is None:
        return Reply(400, {"error": "不正确的内容类型"})
    pool = [w for w in catalog.WORKS.values() if keep(w) and w.type in types]
    pool.sort(key=lambda w: (w.synthetic, -catalog.counts(w.id)["bookmarkCount"]))
    pool = pool[:limit]
    pages = max(1, math.ceil(len(pool) / 50))
    if not 1 <= page <= pages:
        return Reply(400, {"error": "指定的页码不正确"})
    rows = [replies.ranking_row(c.view, w, (page - 1) * 50 + i + 1)
            for i, w in enumerate(pool[(page - 1) * 50: page * 50])]
    prev_date = f"{int(date) - 1}" if not date.endswith("01") else False
    return Reply(200, {"contents": rows, "mode": mode, "content": content, "page": page,
                       "prev": page - 1 if page > 1 else False, "next": page + 1 if page < pages else False,
                       "date": date, "prev_date": prev_date,
                       "next_date": False if date == catalog.RANKING_DATE else f"{int(date) + 1}",
                       "rank_total": len(pool)})


# ---------------------------------------------------------------------------------------------
# Series


def series(c: Call, sid: str) -> Reply:
    s = catalog.SERIES.get(sid)
    if s is None or s.kind != "manga":
        return fail(404, "该系列不存在")
    page = c.int("p", 1)
    if page < 1:
        return fail(400, BAD_REQUEST)
    return ok(replies.series_page(c.view, s, page))


def novel_series(c: Call, sid: str) -> Reply:
    s = catalog.SERIES.get(sid)
    if s is None or s.kind != "novel":
        return fail(404, "该系列不存在")
    u = catalog.USERS[s.user_id]
    return ok({"id": s.id, "userId": u.id, "userName": u.name, "title": s.title, "caption": s.description,
               "total": len(s.work_ids), "firstNovelId": s.work_ids[0], "latestNovelId": s.work_ids[-1],
               "language": "ja", "xRestrict": 0, "isOriginal": True, "aiType": 1})


def novel_series_content(c: Call, sid: str) -> Reply:
    s = catalog.SERIES.get(sid)
    if s is None or s.kind != "novel":
        return fail(404, "该系列不存在")
    last, limit = c.int("last_order", 0), c.int("limit", 30)
    items = [catalog.NOVELS[i] for i in s.work_ids][last:last + limit]
    rows = [dict(replies.novel_summary(c.view, n), series={"id": s.id, "viewableType": 0,
                                                           "contentOrder": n.series[1]}) for n in items]
    return ok({"tagTranslation": replies.tag_translation(items), "thumbnails": {"novel": []},
               "page": {"seriesContents": rows}})


# ---------------------------------------------------------------------------------------------
# Dispatch

_ROUTES = [
    (r"/ajax/user/self", user_self),
    (r"/ajax/illust/(\d+)", illust),
    (r"/ajax/illust/(\d+)/pages", illust_pages),
    (r"/ajax/illust/(\d+)/ugoira_meta", ugoira_meta),
    (r"/ajax/illust/(\d+)/bookmarkData", bookmark_data),
    (r"/ajax/novel/(\d+)", novel),
    (r"/ajax/novel/(\d+)/content", novel_content),
    (r"/ajax/user/(\d+)", user),
    (r"/ajax/user/(\d+)/profile/all", profile_all),
    (r"/ajax/user/(\d+)/profile/illusts", profile_works),
    (r"/ajax/user/(\d+)/profile/novels", lambda c, uid: profile_works(c, uid, "novel")),
    (r"/ajax/user/(\d+)/illusts/bookmarks", bookmarks),
    (r"/ajax/search/artworks/([^/]+)", lambda c, w: search(c, "artworks", w)),
    (r"/ajax/search/novels/([^/]+)", lambda c, w: search(c, "novels", w)),
    (r"/ranking\.php", ranking),
    (r"/ajax/follow_latest/(illust|novel)", follow_latest),
    (r"/ajax/series/(\d+)", series),
    (r"/ajax/novel/series/(\d+)", novel_series),
    (r"/ajax/novel/series_content/(\d+)", novel_series_content),
    (r"/artworks/(\d+)", lambda c, wid: page_html(f"作品 {wid}")),
    (r"/novel/show\.php", lambda c: page_html(f"小说 {c.get('id')}")),
    (r"/users/(\d+)", lambda c, uid: page_html(f"用户 {uid}")),
    (r"/", lambda c: page_html("pixiv")),
]
_COMPILED = [(re.compile(p + r"/?"), f) for p, f in _ROUTES]


def dispatch(c: Call) -> Reply:
    for pattern, handler in _COMPILED:
        m = pattern.fullmatch(c.path)
        if m:
            return handler(c, *m.groups())
    if c.path.startswith("/ajax/"):
        return fail(404, "找不到该接口")
    return Reply(404, "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>", "text/html; charset=UTF-8")
