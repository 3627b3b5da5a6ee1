"""pixiv's reply shapes, built from the catalog for one viewer.

The shapes follow the web API as the server reads it (camelCase detail objects, summary rows
with a single `url`, snake_case ranking rows, PHP-style empty lists where an object is empty)
and carry the extra fields pixiv sends that the server ignores, so that tolerance of unknown
fields is exercised too.
"""

from __future__ import annotations

from dataclasses import dataclass

from . import changes, media
from .fixtures import catalog
from .fixtures.catalog import Novel, Work


@dataclass
class View:
    image_base: str
    viewer: str | None  # the logged-in user's id, None when logged out

    def img(self, path: str) -> str:
        return self.image_base + path

    def can_see(self, item: Work | Novel) -> bool:
        return item.x_restrict == 0 or self.viewer is not None


def _iso(work_id: str, hours: int = 0) -> str:
    from datetime import timedelta
    return (catalog.created(work_id) + timedelta(hours=hours)).astimezone(catalog.JST).isoformat()


def _upload(work_id: str) -> str:
    return _iso(work_id, int(work_id) % 3 + changes.upload_hours(work_id))


def translation_name(tag: str) -> str:
    t = catalog.TAG_TRANSLATIONS.get(tag, {})
    return t.get("zh") or t.get("en") or ""


def detail_tags(item: Work | Novel) -> dict:
    user = catalog.USERS[item.user_id]
    entries = []
    for i, tag in enumerate(item.tags):
        entry = {"tag": tag, "locked": i < 2, "deletable": i >= 2, "userId": user.id, "userName": user.name}
        if tag in catalog.TAG_TRANSLATIONS:
            entry["translation"] = {"en": catalog.TAG_TRANSLATIONS[tag].get("en", "")}
            entry["translatedName"] = translation_name(tag)
        entries.append(entry)
    return {"authorId": user.id, "isLocked": False, "tags": entries, "writable": True}


def tag_translation(items) -> dict:
    out = {}
    for item in items:
        for tag in item.tags:
            if tag in catalog.TAG_TRANSLATIONS:
                out[tag] = dict(catalog.TAG_TRANSLATIONS[tag])
    return out or []


def bookmark_of(view: View, work_id: str) -> dict | None:
    if view.viewer is None:
        return None
    for i, (wid, _tags, private) in enumerate(catalog.BOOKMARKS.get(view.viewer, [])):
        if wid == work_id:
            return {"id": str(9000000000 + int(work_id) % 100000000 + i), "private": private}
    return None


def _series_nav(view: View, item: Work | Novel) -> dict | None:
    if not item.series:
        return None
    sid, order = item.series
    s = catalog.SERIES[sid]
    ids = s.work_ids
    pos = ids.index(item.id)

    def neighbour(k):
        if 0 <= k < len(ids):
            return {"title": _title(ids[k]), "order": k + 1, "id": ids[k], "available": True}
        return None

    return {"seriesType": s.kind, "seriesId": sid, "title": s.title, "order": order, "isWatched": False,
            "isNotifying": False, "prev": neighbour(pos - 1), "next": neighbour(pos + 1)}


def _title(work_id: str) -> str:
    item = catalog.WORKS.get(work_id) or catalog.NOVELS.get(work_id)
    return item.title if item else ""


# ---------------------------------------------------------------------------------------------
# Illustrations, manga, ugoira


def illust_detail(view: View, w: Work) -> dict:
    user = catalog.USERS[w.user_id]
    urls = media.detail_urls(w)
    _, width, height = w.pages[0]
    c = catalog.counts(w.id)
    body = {
        "illustId": w.id, "illustTitle": w.title, "illustComment": w.description,
        "id": w.id, "title": w.title, "description": w.description,
        "illustType": w.type, "createDate": _iso(w.id), "uploadDate": _upload(w.id),
        "restrict": 0, "xRestrict": w.x_restrict, "sl": 6 if w.x_restrict else 2,
        "urls": {k: view.img(v) for k, v in urls.items()},
        "tags": detail_tags(w), "alt": f"#{w.tags[0] if w.tags else ''} {w.title}",
        "userId": user.id, "userName": user.name, "userAccount": user.account,
        "likeData": False, "width": width, "height": height, "pageCount": len(w.pages),
        **c, "isHowto": False, "isOriginal": w.is_original, "imageResponseOutData": [],
        "imageResponseData": [], "imageResponseCount": 0, "pollData": None,
        "seriesNavData": _series_nav(view, w), "descriptionBoothId": None, "descriptionYoutubeId": None,
        "comicPromotion": None, "fanboxPromotion": None, "contestBanners": [], "isBookmarkable": True,
        "bookmarkData": bookmark_of(view, w.id), "contestData": None,
        "zoneConfig": {}, "extraData": {"meta": {"title": f"{w.title} - pixiv"}},
        "noLoginData": None if view.viewer else {"breadcrumbs": {}, "zengoIdWorks": []},
        "isUnlisted": False, "request": None, "commentOff": 0, "aiType": w.ai_type,
        "reuploadDate": None, "locationMask": False,
    }
    if w.tools:
        body["tools"] = list(w.tools)
    return body


def pages(view: View, w: Work) -> list[dict]:
    out = []
    for n, (_ext, width, height) in enumerate(w.pages):
        out.append({"urls": {k: view.img(v) for k, v in media.page_urls(w, n).items()},
                    "width": width, "height": height})
    return out


def ugoira_meta(view: View, w: Work) -> dict:
    frames = [{"file": name, "delay": delay} for name, _w, _h, delay in w.frames]
    frames += [{"file": name, "delay": delay} for name, delay in w.missing_frames]
    return {"src": view.img(media.ugoira_zip_url(w)), "originalSrc": view.img(media.ugoira_zip_url(w, "1920x1080")),
            "mime_type": "image/jpeg", "frames": frames}


def illust_summary(view: View, w: Work) -> dict:
    user = catalog.USERS[w.user_id]
    _, width, height = w.pages[0]
    return {
        "id": w.id, "title": w.title, "illustType": w.type, "xRestrict": w.x_restrict, "restrict": 0,
        "sl": 6 if w.x_restrict else 2, "url": view.img(media.square_url(w)), "description": w.description,
        "tags": list(w.tags), "userId": user.id, "userName": user.name, "width": width, "height": height,
        "pageCount": len(w.pages), "isBookmarkable": True, "bookmarkData": bookmark_of(view, w.id),
        "alt": w.title, "titleCaptionTranslation": {"workTitle": None, "workCaption": None},
        "createDate": _iso(w.id), "updateDate": _upload(w.id), "isUnlisted": False, "isMasked": False,
        "aiType": w.ai_type, "profileImageUrl": view.img(media.avatar_url(user.id)),
    }


def masked_summary(work_id: str) -> dict:
    """What pixiv lists in place of a bookmarked work that was deleted."""
    return {"id": work_id, "title": "-----", "illustType": 0, "xRestrict": 0, "restrict": 0, "sl": 2,
            "url": "https://s.pximg.net/common/images/limit_unknown_360.png", "description": "", "tags": [],
            "userId": 0, "userName": "-----", "width": 500, "height": 500, "pageCount": 1,
            "isBookmarkable": False, "bookmarkData": None, "alt": "-----",
            "titleCaptionTranslation": {"workTitle": None, "workCaption": None}, "createDate": "",
            "updateDate": "", "isUnlisted": False, "isMasked": True, "aiType": 0}


def bookmarkdata(view: View, w: Work) -> dict:
    data = bookmark_of(view, w.id)
    return {"isBookmarked": data is not None, "bookmarkData": data}


# ---------------------------------------------------------------------------------------------
# Novels


def novel_detail(view: View, n: Novel) -> dict:
    user = catalog.USERS[n.user_id]
    covers = {k: view.img(v) for k, v in media.novel_cover_urls(n).items()}
    embedded = None
    if n.uploaded_images:
        embedded = {}
        for image_id, has_original in n.uploaded_images.items():
            urls = {k: view.img(v) for k, v in media.embedded_image_urls(n, image_id, has_original).items()}
            embedded[image_id] = {"novelImageId": image_id, "sl": "2", "urls": urls}
    c = catalog.counts(n.id)
    return {
        "bookmarkCount": c["bookmarkCount"], "commentCount": c["commentCount"], "markerCount": 0,
        "createDate": _iso(n.id), "uploadDate": _upload(n.id), "description": n.description,
        "id": n.id, "title": n.title, "likeCount": c["likeCount"], "pageCount": n.text.count("[newpage]") + 1,
        "userId": user.id, "userName": user.name, "viewCount": c["viewCount"], "isOriginal": n.is_original,
        "isBungei": False, "xRestrict": n.x_restrict, "restrict": 0, "content": n.text,
        "coverUrl": covers["600x600"],
        # pixiv's novel detail carries only `coverUrl`; the `urls` set mirrors its illustration
        # details so that the cover is reachable through the usual thumbnail fields.
        "urls": {"thumb": covers["240mw"], "small": covers["480mw"], "regular": covers["600x600"],
                 "original": covers["original"]},
        "suggestedSettings": {"viewMode": 0, "themeBackground": 0, "themeSize": None, "themeSpacing": None},
        "isBookmarkable": True, "bookmarkData": None, "likeData": False, "pollData": None, "marker": None,
        "tags": detail_tags(n), "seriesNavData": _series_nav(view, n), "descriptionBoothId": None,
        "descriptionYoutubeId": None, "comicPromotion": None, "fanboxPromotion": None, "contestBanners": [],
        "contestData": None, "request": None, "imageResponseOutData": [], "imageResponseData": [],
        "imageResponseCount": 0, "userNovels": {}, "hasGlossary": False, "zoneConfig": {},
        "extraData": {"meta": {"title": f"{n.title} - pixiv"}}, "titleCaptionTranslation": {},
        "isUnlisted": False, "language": n.language, "textEmbeddedImages": embedded,
        "commentOff": 0, "characterCount": len(n.text), "wordCount": len(n.text.split()),
        "useWordCount": n.language == "en", "readingTime": max(1, len(n.text) // 500) * 60,
        "genre": "0", "aiType": n.ai_type, "noLoginData": None if view.viewer else {},
    }


def novel_summary(view: View, n: Novel) -> dict:
    user = catalog.USERS[n.user_id]
    series = catalog.SERIES[n.series[0]] if n.series else None
    return {
        "id": n.id, "title": n.title, "genre": "0", "xRestrict": n.x_restrict, "restrict": 0,
        "url": view.img(media.novel_cover_urls(n)["240mw"]), "tags": list(n.tags), "userId": user.id,
        "userName": user.name, "profileImageUrl": view.img(media.avatar_url(user.id)),
        "textCount": len(n.text), "wordCount": len(n.text.split()), "readingTime": max(1, len(n.text) // 500) * 60,
        "useWordCount": n.language == "en", "description": n.description, "isBookmarkable": True,
        "bookmarkData": None, "bookmarkCount": catalog.counts(n.id)["bookmarkCount"], "isOriginal": n.is_original,
        "marker": None, "titleCaptionTranslation": {"workTitle": None, "workCaption": None},
        "createDate": _iso(n.id), "updateDate": _upload(n.id), "isMasked": False, "aiType": n.ai_type,
        "seriesId": series.id if series else None, "seriesTitle": series.title if series else None,
        "isUnlisted": False,
    }


# ---------------------------------------------------------------------------------------------
# Users


def self_user_data(view: View) -> dict | None:
    if view.viewer is None:
        return None
    u = catalog.USERS[view.viewer]
    return {"id": u.id, "userId": u.id, "pixivId": u.account, "name": u.name,
            "image": view.img(media.avatar_url(u.id)), "imageBig": view.img(media.avatar_url(u.id, True)),
            "premium": u.premium, "xRestrict": 2, "adult": True, "safeMode": False, "illustCreator": False,
            "novelCreator": False}


def user_profile(view: View, u: catalog.User) -> dict:
    background = None
    if u.background:
        background = dict(u.background, url=view.img(u.background["url"]))
    return {
        "userId": u.id, "name": u.name, "image": view.img(media.avatar_url(u.id)),
        "imageBig": view.img(media.avatar_url(u.id, True)), "premium": u.premium,
        "isFollowed": view.viewer is not None and u.id in catalog.USERS[view.viewer].following,
        "isMypixiv": False, "isBlocking": False, "background": background, "sketchLiveId": None,
        "partial": 0, "acceptRequest": False, "sketchLives": [], "following": len(u.following),
        "followedBack": False, "comment": u.comment, "commentHtml": u.comment.replace("\n", "<br />"),
        "webpage": u.webpage or None, "social": [], "canSendMessage": view.viewer is not None,
        "region": {"name": None, "region": None, "prefecture": None, "privacyLevel": None},
        "age": {"name": None, "privacyLevel": None}, "birthDay": {"name": None, "privacyLevel": None},
        "gender": {"name": None, "privacyLevel": None}, "job": {"name": None, "privacyLevel": None},
        "workspace": None, "official": False, "group": None, "mypixivCount": 0,
    }


def profile_all(view: View, u: catalog.User) -> dict:
    ids = catalog.works_of(u.id)
    # pixiv's PHP back end sends an empty map as [] and a map of ids to null otherwise
    as_map = {k: ({i: None for i in v} if v else []) for k, v in ids.items()}
    manga_series = [s for s in catalog.SERIES.values() if s.user_id == u.id and s.kind == "manga"]
    novel_series = [s for s in catalog.SERIES.values() if s.user_id == u.id and s.kind == "novel"]
    return {
        "illusts": as_map["illusts"], "manga": as_map["manga"], "novels": as_map["novels"],
        "mangaSeries": [{"id": s.id, "userId": s.user_id, "title": s.title, "description": s.description,
                         "total": len(s.work_ids)} for s in manga_series],
        "novelSeries": [{"id": s.id, "userId": s.user_id, "title": s.title, "caption": s.description,
                         "total": len(s.work_ids)} for s in novel_series],
        "pickup": [], "bookmarkCount": {"public": {"illust": 0, "novel": 0}, "private": {"illust": 0, "novel": 0}},
        "externalSiteWorksStatus": {"booth": False, "sketch": False, "vroidHub": False},
        "request": {"showRequestTab": False, "showRequestSentTab": False, "postWorks": {"artworks": [], "novels": []}},
    }


# ---------------------------------------------------------------------------------------------
# Rankings


def ranking_row(view: View, w: Work, rank: int) -> dict:
    user = catalog.USERS[w.user_id]
    _, width, height = w.pages[0]
    c = catalog.counts(w.id)
    created = catalog.created(w.id).astimezone(catalog.JST)
    return {
        "title": w.title, "date": created.strftime("%Y年%m月%d日 %H:%M"), "tags": list(w.tags),
        "url": view.img(media.ranking_url(w)), "illust_type": str(w.type), "illust_book_style": "0",
        "illust_page_count": str(len(w.pages)), "user_name": user.name,
        "profile_img": view.img(media.avatar_url(user.id)),
        "illust_content_type": {"sexual": 0, "lo": False, "grotesque": w.x_restrict == 2, "violent": False,
                                "homosexual": False, "drug": False, "thoughts": False, "antisocial": False,
                                "religion": False, "original": w.is_original, "furry": False, "bl": False,
                                "yuri": False},
        "illust_series": ({"illust_series_id": w.series[0], "illust_series_user_id": user.id,
                           "illust_series_title": catalog.SERIES[w.series[0]].title,
                           "illust_series_content_order": str(w.series[1])} if w.series else False),
        "illust_id": int(w.id), "width": width, "height": height, "user_id": int(user.id),
        "rank": rank, "yes_rank": rank + 3 if rank % 4 else 0, "rating_count": c["likeCount"],
        "view_count": c["viewCount"], "illust_upload_timestamp": int(catalog.created(w.id).timestamp()),
        "attr": "original" if w.is_original else "", "is_bookmarked": bookmark_of(view, w.id) is not None,
        "bookmarkable": True, "bookmark_count": c["bookmarkCount"],
    }


# ---------------------------------------------------------------------------------------------
# Series


def series_page(view: View, s: catalog.Series, page: int, per_page: int = 12) -> dict:
    works = [catalog.WORKS[i] for i in s.work_ids]
    orders = {w.id: w.series[1] for w in works}
    newest_first = sorted(works, key=lambda w: orders[w.id], reverse=True)
    chunk = newest_first[(page - 1) * per_page: page * per_page]
    listed = [w for w in chunk if w.id not in s.unlisted_thumbnails and view.can_see(w)]
    user = catalog.USERS[s.user_id]
    first, latest = works[0], works[-1]
    return {
        "tagTranslation": tag_translation(chunk),
        "thumbnails": {"illust": [illust_summary(view, w) for w in listed], "novel": [], "novelSeries": [],
                       "novelDraft": [], "collection": []},
        "illustSeries": [{
            "id": s.id, "userId": s.user_id, "title": s.title, "description": s.description,
            "caption": s.description, "total": len(works), "content_order": None,
            "url": view.img(media.square_url(first)), "coverImageSl": 2, "firstIllustId": first.id,
            "latestIllustId": latest.id, "createDate": _iso(first.id), "updateDate": _iso(latest.id),
            "watchCount": None, "isWatched": False, "isNotifying": False,
        }],
        "requests": [], "users": [{"userId": user.id, "name": user.name,
                                   "image": view.img(media.avatar_url(user.id))}],
        "page": {"series": [{"workId": w.id, "order": orders[w.id]} for w in chunk], "isSetCover": False,
                 "seriesId": int(s.id), "otherSeriesId": "0",
                 "recentUpdatedWorkIds": [int(w.id) for w in newest_first[:3]], "total": len(works),
                 "isWatched": False, "isNotifying": False},
        "extraData": {"meta": {"title": f"{s.title} - pixiv"}},
    }
