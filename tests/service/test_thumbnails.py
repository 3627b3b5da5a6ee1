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


# --- fetches of uncached images: their own bound, no API pacing, one per URL -------------------

GRID = 48  # one grid page of the front end


@pytest.fixture
def paced(server_factory, clean_fake_pixiv):
    """A server at the default request interval of one second."""
    srv = server_factory(**clean_fake_pixiv.env())
    srv.put("/api/settings", json={"proxy_enabled": False, "rate_limit": 1.0, "retries": 0})
    return srv


def grid_urls(fake, count=GRID):
    """Thumbnail URLs of the fake's synthetic works, their bytes made ahead."""
    from tests.fakes import media
    from tests.fakes.fixtures import catalog

    paths = [media.square_url(catalog.WORKS[work_id]) for work_id in catalog.BULK_ILLUSTS[:count]]
    fake.make_images(*paths)
    return [fake.image_url(path) for path in paths]


def most_at_once(log):
    """The largest number of requests the fake was serving at one moment."""
    events = sorted([(e["time"], 1) for e in log] + [(e["done"], -1) for e in log])
    running = peak = 0
    for _, step in events:
        running += step
        peak = max(peak, running)
    return peak


def test_a_cold_grid_is_fetched_at_once_but_never_more_than_six_at_a_time(paced, clean_fake_pixiv):
    import subprocess
    from urllib.parse import quote

    urls = grid_urls(clean_fake_pixiv)
    # Slightly slow replies make the fetches overlap, so the bound shows.
    clean_fake_pixiv.control(path_prefix="/c/250x250_80_a2/", statuses=[200], delay_ms=5, repeat=True)
    # curl sends them all at once over connections of their own, and stays out of this process,
    # whose threads serve the fake service.
    command = ["curl", "-sS", "--parallel", "--parallel-immediate", "--parallel-max", str(GRID),
               "-w", "%{http_code}\n"]
    for url in urls:
        command += ["-o", "/dev/null", paced.base_url + "/api/thumb?url=" + quote(url, safe="")]
    statuses = subprocess.run(command, capture_output=True, text=True, timeout=60, check=True).stdout.split()
    assert statuses == ["200"] * GRID
    log = clean_fake_pixiv.requests("/c/250x250_80_a2/")["log"]
    assert len(log) == GRID
    starts = sorted(e["time"] for e in log)
    # At a request interval of 1 s, pacing would spread them over 47 s.
    assert starts[-1] - starts[0] < 1.0, starts[-1] - starts[0]
    assert 2 <= most_at_once(log) <= 6


def test_two_requests_for_one_uncached_image_make_one_fetch(paced, clean_fake_pixiv):
    from concurrent.futures import ThreadPoolExecutor

    url = grid_urls(clean_fake_pixiv, 1)[0]
    clean_fake_pixiv.control(path_prefix="/c/250x250_80_a2/", statuses=[200], delay_ms=500)
    with ThreadPoolExecutor(2) as pool:
        replies = list(pool.map(lambda _: paced.get("/api/thumb", params={"url": url}), range(2)))
    assert [r.status_code for r in replies] == [200, 200]
    assert replies[0].content == replies[1].content and replies[0].content
    assert clean_fake_pixiv.count("/c/250x250_80_a2/") == 1


def test_a_failed_shared_fetch_fails_every_waiting_request(paced, clean_fake_pixiv):
    from concurrent.futures import ThreadPoolExecutor

    url = grid_urls(clean_fake_pixiv, 1)[0]
    clean_fake_pixiv.control(path_prefix="/c/250x250_80_a2/", statuses=[404], body_kind="text", delay_ms=500)
    with ThreadPoolExecutor(2) as pool:
        replies = list(pool.map(lambda _: paced.get("/api/thumb", params={"url": url}), range(2)))
    assert [r.status_code for r in replies] == [502, 502]
    assert clean_fake_pixiv.count("/c/250x250_80_a2/") == 1
    # The failure is not remembered: the next request fetches again.
    assert paced.get("/api/thumb", params={"url": url}).status_code == 200
