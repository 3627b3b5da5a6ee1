"""Image locations of the catalog's works and the bytes served at each of them.

Paths follow the layout of pixiv's image host (upload time in Japan time inside the path,
`_p<n>` page suffixes, `master1200` and `square1200` derivatives) so that naming and extension
logic in the server meets realistic URLs. Bytes are generated on first request and kept.
"""

from __future__ import annotations

import hashlib
import threading

from .fixtures import catalog, images
from .fixtures.catalog import JST, Novel, Work


def _stamp(work_id: str) -> str:
    return catalog.created(work_id).astimezone(JST).strftime("%Y/%m/%d/%H/%M/%S")


def _tag(text: str) -> str:
    return hashlib.md5(text.encode()).hexdigest()[:32]


def page_urls(w: Work, n: int) -> dict[str, str]:
    d, ext = _stamp(w.id), w.pages[n][0]
    if w.type == 2:
        return {
            "thumb_mini": f"/c/128x128/img-master/img/{d}/{w.id}_square1200.jpg",
            "small": f"/c/540x540_70/img-master/img/{d}/{w.id}_master1200.jpg",
            "regular": f"/img-master/img/{d}/{w.id}_master1200.jpg",
            "original": f"/img-original/img/{d}/{w.id}_ugoira0.jpg",
        }
    return {
        "thumb_mini": f"/c/128x128/img-master/img/{d}/{w.id}_p{n}_square1200.jpg",
        "small": f"/c/540x540_70/img-master/img/{d}/{w.id}_p{n}_master1200.jpg",
        "regular": f"/img-master/img/{d}/{w.id}_p{n}_master1200.jpg",
        "original": f"/__big/{w.big_bytes}.jpg" if w.big_bytes else f"/img-original/img/{d}/{w.id}_p{n}.{ext}",
    }


def detail_urls(w: Work) -> dict[str, str]:
    p = page_urls(w, 0)
    square = p["thumb_mini"].replace("/c/128x128/", "/c/250x250_80_a2/")
    return {"mini": p["thumb_mini"].replace("/c/128x128/", "/c/48x48/"), "thumb": square,
            "small": p["small"], "regular": p["regular"], "original": p["original"]}


def square_url(w: Work) -> str:
    return detail_urls(w)["thumb"]


def ranking_url(w: Work) -> str:
    return page_urls(w, 0)["regular"].replace("/img-master/", "/c/480x960/img-master/")


def ugoira_zip_url(w: Work, size: str = "600x600") -> str:
    return f"/img-zip-ugoira/img/{_stamp(w.id)}/{w.id}_ugoira{size}.zip"


def novel_cover_urls(n: Novel) -> dict[str, str]:
    d, t, ext = _stamp(n.id), _tag("cover" + n.id), n.cover_ext
    if ext == "png":
        # pixiv keeps an uploaded PNG cover as PNG in every size
        return {size: f"/c/{size}/novel-cover-original/img/{d}/ci{n.id}_{t}.png"
                for size in ("128x128", "240mw", "480mw", "600x600")} | {
            "original": f"/novel-cover-original/img/{d}/ci{n.id}_{t}.png"}
    return {size: f"/c/{size}/novel-cover-master/img/{d}/ci{n.id}_{t}_master1200.jpg"
            for size in ("128x128", "240mw", "480mw", "600x600")} | {
        "original": f"/novel-cover-original/img/{d}/ci{n.id}_{t}.jpg"}


def embedded_image_urls(n: Novel, image_id: str, has_original: bool) -> dict[str, str]:
    d, t = _stamp(n.id), _tag(f"{n.id}/{image_id}")
    urls = {size: f"/c/{size}/novel-cover-master/img/{d}/novel/{n.id}/{image_id}_{t}_master1200.jpg"
            for size in ("128x128", "240mw", "480mw", "1200x1200")}
    if has_original:
        urls["original"] = f"/novel-cover-original/img/{d}/novel/{n.id}/{image_id}_{t}.png"
    return urls


def avatar_url(user_id: str, big: bool = False) -> str:
    return f"/user-profile/img/2021/05/01/10/00/00/{_tag('avatar' + user_id)}_{170 if big else 50}.png"


def _half(w: int, h: int) -> tuple[int, int]:
    return max(8, w // 2), max(8, h // 2)


class Registry:
    """Every image path of the catalog → how to make its bytes."""

    def __init__(self):
        self.recipes: dict[str, tuple] = {}
        self._bytes: dict[tuple, bytes] = {}
        self._lock = threading.Lock()
        for w in [*catalog.WORKS.values(), *catalog.UNLISTED_WORKS.values()]:
            self.add_work(w)
        for n in catalog.NOVELS.values():
            for size, path in novel_cover_urls(n).items():
                dims = (240, 320) if size in ("original", "600x600", "480mw") else (60, 80)
                self.recipes[path] = (n.cover_ext, "cover" + n.id, *dims)
            for image_id, has_original in n.uploaded_images.items():
                for size, path in embedded_image_urls(n, image_id, has_original).items():
                    fmt = "png" if size == "original" else "jpg"
                    self.recipes[path] = (fmt, f"{n.id}/{image_id}", 200, 150)
        for uid in catalog.USERS:
            self.recipes[avatar_url(uid)] = ("png", "avatar" + uid, 50, 50)
            self.recipes[avatar_url(uid, True)] = ("png", "avatar" + uid, 170, 170)
            background = catalog.USERS[uid].background
            if background:
                self.recipes[background["url"]] = ("jpg", "background" + uid, 320, 80)

    def add_work(self, w: Work, revision: int = 0):
        """(Re)makes the recipes of the work's images; a revision other than 0 (a new upload)
        gives its pages other bytes at the same paths."""
        for n, (ext, pw, ph) in enumerate(w.pages):
            seed = f"{w.id}_p{n}" + (f"_r{revision}" if revision else "")
            urls = page_urls(w, n)
            kind = "synthetic" if w.synthetic else ("jpg" if w.type == 2 else ext)
            if n in w.broken_pages:
                kind = "broken"
            self.recipes[urls["original"]] = (kind, seed, pw, ph)
            self.recipes[urls["regular"]] = ("jpg", seed, pw, ph)
            self.recipes[urls["small"]] = ("jpg", seed, *_half(pw, ph))
            self.recipes[urls["thumb_mini"]] = ("jpg", seed, 64, 64)
        first = detail_urls(w)
        self.recipes[first["thumb"]] = ("jpg", f"{w.id}_p0", 64, 64)
        self.recipes[first["mini"]] = ("jpg", f"{w.id}_p0", 48, 48)
        self.recipes[ranking_url(w)] = ("jpg", f"{w.id}_p0", *_half(*w.pages[0][1:]))
        if w.type == 2:
            frames = [(name, fw, fh) for name, fw, fh, _ in w.frames]
            for size in ("600x600", "1920x1080"):
                self.recipes[ugoira_zip_url(w, size)] = ("zip", w.id, frames, w.hostile_entries)

    def content(self, path: str, synthetic_bytes: int = 0) -> tuple[str, bytes] | None:
        recipe = self.recipes.get(path)
        if recipe is None:
            return None
        kind = recipe[0]
        key = recipe + (synthetic_bytes,) if kind == "synthetic" else recipe
        key = repr(key)
        with self._lock:
            data = self._bytes.get(key)
        if data is None:
            data = self._make(recipe, synthetic_bytes)
            with self._lock:
                self._bytes[key] = data
        ctype = {"png": "image/png", "zip": "application/zip", "webp": "image/webp",
                 "gif": "image/gif"}.get(kind, "image/jpeg")
        return ctype, data

    @staticmethod
    def _make(recipe: tuple, synthetic_bytes: int) -> bytes:
        kind, seed = recipe[0], recipe[1]
        if kind == "zip":
            return images.frame_zip(seed, recipe[2], recipe[3])
        if kind == "png":
            return images.png(seed, recipe[2], recipe[3])
        if kind == "webp":
            return images.webp(seed, recipe[2], recipe[3])
        if kind == "gif":
            return images.GIF
        if kind == "broken":
            return b"<html><body>502 Bad Gateway</body></html>\n"
        if kind == "synthetic" and synthetic_bytes > 0:
            return images.padded_jpeg(seed, synthetic_bytes)
        return images.jpeg(seed, recipe[2], recipe[3])
