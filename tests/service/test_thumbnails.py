"""The thumbnail proxy: pixiv images through the server, with a disk cache and a host allow-list."""

from __future__ import annotations

import hashlib

import pytest


@pytest.fixture(scope="module")
def thumbs(tmp_path_factory, fake_pixiv):
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("thumbs"))
    srv = factory(**fake_pixiv.env())
    srv.put("/api/settings", json={"proxy_enabled": False, "rate_limit": 0, "retries": 0})
    yield srv
    factory.close()


def image_url(srv, work_id="110000002"):
    page = srv.get("/api/illust", params={"id": work_id}).json()["pages"][0]
    return page["thumb"] or page["regular"]


def test_cached_image_is_served_without_asking_pixiv(thumbs, clean_fake_pixiv):
    url = image_url(thumbs)
    path = url.split("://", 1)[1].split("/", 1)[1]
    clean_fake_pixiv.reset()
    first = thumbs.get("/api/thumb", params={"url": url})
    assert first.status_code == 200 and first.headers["content-type"] == "image/jpeg"
    assert first.headers["cache-control"] == "public, max-age=86400"
    assert clean_fake_pixiv.count("/" + path) == 1
    headers = clean_fake_pixiv.requests("/" + path)["log"][0]["headers"]
    assert headers.get("Referer", headers.get("referer", "")).startswith(clean_fake_pixiv.origin)
    second = thumbs.get("/api/cover", params={"url": url})
    assert second.status_code == 200 and second.content == first.content
    assert clean_fake_pixiv.count("/" + path) == 1
    key = hashlib.sha1(url.encode()).hexdigest()
    cached = list((thumbs.data_dir / "cache" / "thumb").glob(key + ".*"))
    assert len(cached) == 1 and cached[0].read_bytes() == first.content


@pytest.mark.parametrize("make_url", [
    lambda origin, image: image.replace("https://", "http://"),
    lambda origin, image: origin + "/artworks/110000001",               # the web origin is not an image host
    lambda origin, image: "https://evil.example/a.jpg",
    lambda origin, image: image.replace("https://", "https://evil.example@"),
    lambda origin, image: "https://127.0.0.1@evil.example/a.jpg",
    lambda origin, image: "https://evil.example\\@127.0.0.1/a.jpg",
], ids=["http", "web-origin", "other-host", "userinfo-before", "userinfo-host", "backslash"])
def test_only_image_hosts_are_proxied(thumbs, clean_fake_pixiv, make_url):
    url = make_url(clean_fake_pixiv.origin, image_url(thumbs))
    clean_fake_pixiv.reset()
    r = thumbs.get("/api/thumb", params={"url": url})
    assert r.status_code == 400 and r.json() == {"ok": False, "error": "只允许代理 Pixiv 图片"}
    assert clean_fake_pixiv.requests("")["total"] == 0


def test_missing_url_and_failed_fetch(thumbs, clean_fake_pixiv):
    r = thumbs.get("/api/thumb")
    assert r.status_code == 400 and r.json()["error"] == "缺少图片地址"
    missing = image_url(thumbs).rsplit("/", 1)[0] + "/missing_p0.jpg"
    r = thumbs.get("/api/thumb", params={"url": missing})
    assert r.status_code == 502 and r.json()["error"].startswith("图片获取失败：")
    assert thumbs.healthy()
