"""The fake pixiv service over real TLS: replies, images, archives, faults and counters."""

from __future__ import annotations

import gzip
import io
import shutil
import struct
import subprocess
import zipfile

import pytest
import requests

SESSION = {"Cookie": "PHPSESSID=valid-session; p_ab_id=3"}


def get(fake, path, headers=None, **kw):
    url = path if path.startswith("http") else fake.origin + path
    return requests.get(url, headers=headers or {}, verify=str(fake.ca_file), timeout=10, **kw)


def body(fake, path, headers=None):
    r = get(fake, path, headers)
    assert r.status_code == 200, (path, r.status_code, r.text[:200])
    return r.json()


def image_urls(obj, base):
    if isinstance(obj, dict):
        obj = list(obj.values())
    if isinstance(obj, list):
        return [u for v in obj for u in image_urls(v, base)]
    return [obj] if isinstance(obj, str) and obj.startswith(base + "/") else []


REPLIES = [
    # path, logged in, status, check of the decoded reply
    ("/ajax/user/self?lang=zh", False, 200, lambda j: j["userData"] is None),
    ("/ajax/user/self?lang=zh", True, 200, lambda j: j["userData"]["userId"] == "10001"),
    ("/ajax/illust/110000001?lang=zh", False, 200,
     lambda j: j["body"]["illustType"] == 0 and j["body"]["tags"]["tags"][0]["translatedName"] == "风景"),
    ("/ajax/illust/110000003?lang=zh", False, 403, lambda j: j["error"] is True),
    ("/ajax/illust/110000003?lang=zh", True, 200, lambda j: j["body"]["xRestrict"] == 1),
    ("/ajax/illust/140000001?lang=zh", False, 404, lambda j: j["error"] is True),
    ("/ajax/novel/140000001?lang=zh", False, 200,
     lambda j: "[uploadedimage:7001]" in j["body"]["content"] and "illustType" not in j["body"]),
    ("/ajax/novel/140000001/content?lang=zh", False, 200, lambda j: j["body"]["content"].startswith("[chapter:")),
    ("/ajax/illust/120000001/pages?lang=zh", False, 200, lambda j: len(j["body"]) == 5),
    ("/ajax/user/20006/profile/all?lang=zh", False, 200, lambda j: j["body"]["illusts"] == []),
    ("/ajax/user/20002/profile/illusts?ids%5B%5D=120000001&ids%5B%5D=110000001&work_category=illustManga"
     "&is_first_page=1&lang=zh", False, 200, lambda j: list(j["body"]["works"]) == ["120000001"]),
    ("/ajax/search/artworks/a%2Fb%20c?word=a%2Fb+c&order=date_d&mode=all&p=1&ai_type=0&lang=zh", False, 200,
     lambda j: j["body"]["illustManga"]["total"] == 0),
    ("/ajax/search/novels/%E5%9B%B3%E6%9B%B8%E9%A4%A8?word=x&order=date&mode=all&p=1&ai_type=0&lang=zh", False,
     200, lambda j: [d["id"] for d in j["body"]["novel"]["data"]] == ["140000001", "140000002"]),
    ("/ranking.php?mode=daily&content=all&p=3&format=json", False, 200,
     lambda j: len(j["contents"]) == 20 and j["next"] is False),
    ("/ranking.php?mode=daily_r18&content=all&p=1&format=json", False, 403, lambda j: isinstance(j["error"], str)),
    ("/ajax/follow_latest/illust?p=1&mode=all&lang=zh", False, 400, lambda j: "不正确的请求" in j["message"]),
    ("/ajax/follow_latest/illust?p=1&mode=all&lang=zh", True, 200,
     lambda j: len(j["body"]["thumbnails"]["illust"]) == 30 and j["body"]["total"] > 30),
    ("/ajax/series/5002?p=3&lang=zh", False, 200, lambda j: [s["order"] for s in j["body"]["page"]["series"]] == [1]),
    ("/ajax/series/6001?p=1&lang=zh", False, 404, lambda j: j["error"] is True),
    ("/ajax/user/10001/illusts/bookmarks?tag=&offset=0&limit=48&rest=hide&lang=zh", False, 403, lambda j: True),
    ("/ajax/user/10001/illusts/bookmarks?tag=%E3%81%8A%E6%B0%97%E3%81%AB%E5%85%A5%E3%82%8A&offset=0&limit=48"
     "&rest=show&lang=zh", True, 200, lambda j: j["body"]["total"] == 2),
    ("/ajax/illust/110000001/bookmarkData?lang=zh", True, 200, lambda j: j["body"]["isBookmarked"] is True),
]


@pytest.mark.parametrize("path,logged_in,status,check", REPLIES)
def test_replies(fake_pixiv, path, logged_in, status, check):
    r = get(fake_pixiv, path, SESSION if logged_in else None)
    assert r.status_code == status, r.text[:300]
    assert check(r.json())


def test_every_image_a_reply_names_is_served(fake_pixiv):
    ids = fake_pixiv.fixture_ids
    replies = [body(fake_pixiv, f"/ajax/illust/{i}", SESSION) for i in ids["illusts"] + ids["mangas"] + ids["ugoiras"]]
    replies += [body(fake_pixiv, f"/ajax/illust/{i}/pages", SESSION) for i in ids["illusts"] + ids["mangas"]]
    replies += [body(fake_pixiv, f"/ajax/illust/{i}/ugoira_meta", SESSION) for i in ids["ugoiras"]]
    replies += [body(fake_pixiv, f"/ajax/novel/{i}", SESSION) for i in ids["novels"]]
    replies += [body(fake_pixiv, "/ajax/user/20001"), body(fake_pixiv, "/ranking.php?mode=weekly&format=json")]
    urls = sorted(set(image_urls(replies, fake_pixiv.image_base)))
    assert len(urls) > 100
    magic = {".png": b"\x89PNG", ".jpg": b"\xff\xd8\xff", ".zip": b"PK\x03\x04"}
    for url in urls:
        r = get(fake_pixiv, url, {"Referer": fake_pixiv.origin + "/"})
        assert r.status_code == 200, url
        assert r.content.startswith(magic[url[url.rindex("."):]]), url


def test_image_host_wants_a_pixiv_referer(fake_pixiv):
    url = body(fake_pixiv, "/ajax/illust/110000002/pages")["body"][0]["urls"]["original"]
    assert get(fake_pixiv, url).status_code == 403
    assert get(fake_pixiv, url, {"Referer": fake_pixiv.origin + "/artworks/110000002"}).status_code == 200


def _jpeg_size(data: bytes) -> tuple[int, int]:
    i = data.index(b"\xff\xc0")
    height, width = struct.unpack(">HH", data[i + 5:i + 9])
    return width, height


@pytest.mark.parametrize("work,sizes", [
    ("130000001", [(301, 201)] * 4),
    ("130000002", [(160, 120), (161, 121), (97, 63)]),
])
def test_ugoira_archive_holds_the_listed_frames(fake_pixiv, work, sizes, tmp_path):
    meta = body(fake_pixiv, f"/ajax/illust/{work}/ugoira_meta")["body"]
    data = get(fake_pixiv, meta["src"], {"Referer": fake_pixiv.origin + "/"}).content
    with zipfile.ZipFile(io.BytesIO(data)) as zf:
        assert zf.namelist() == [f["file"] for f in meta["frames"]]
        frames = [zf.read(f["file"]) for f in meta["frames"]]
    assert [_jpeg_size(f) for f in frames] == sizes
    if shutil.which("ffprobe"):
        for i, frame in enumerate(frames):
            (tmp_path / f"{i}.jpg").write_bytes(frame)
            out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0",
                                  str(tmp_path / f"{i}.jpg")], capture_output=True, text=True, check=True).stdout
            assert tuple(map(int, out.strip().split(","))) == sizes[i]


def test_fault_sequence_then_normal_service_and_counts(clean_fake_pixiv):
    fake = clean_fake_pixiv
    fake.control(path_prefix="/ajax/illust/110000002", statuses=[
        {"status": 503, "retry_after": "3"}, {"status": 404, "body_kind": "html"}, 200])
    got = [get(fake, "/ajax/illust/110000002?lang=zh", SESSION) for _ in range(4)]
    assert [r.status_code for r in got] == [503, 404, 200, 200]
    assert got[0].headers["Retry-After"] == "3" and got[0].json()["error"] is True
    assert got[1].text.startswith("<!DOCTYPE html>") and len(got[1].text) > 300
    seen = fake.requests("/ajax/illust/110000002")
    assert seen["counts"] == {"/ajax/illust/110000002": 4}
    assert [e["status"] for e in seen["log"]] == [503, 404, 200, 200]
    assert seen["last_headers"]["/ajax/illust/110000002"]["Cookie"] == SESSION["Cookie"]


@pytest.mark.parametrize("fault,check", [
    ({"body_kind": "gzip"}, lambda raw: gzip.decompress(raw).startswith(b'{"error": false')),
    ({"body_kind": "broken_gzip"}, lambda raw: raw.startswith(b"\x1f\x8b") and b"not really gzip" in raw),
    ({"body_kind": "empty"}, lambda raw: raw == b""),
    ({"status": 500, "body_kind": "error_text", "message": "坏了"},
     lambda raw: raw.decode() == '{"error": "坏了"}'),
])
def test_body_faults(clean_fake_pixiv, fault, check):
    clean_fake_pixiv.control(path_prefix="/ajax/user/20001", **fault)
    r = get(clean_fake_pixiv, "/ajax/user/20001", {"Accept-Encoding": "identity"}, stream=True)
    assert r.status_code == fault.get("status", 200)
    assert check(r.raw.read())


def test_dropped_connection_and_repeat(clean_fake_pixiv):
    clean_fake_pixiv.control(path_prefix="/ajax/user/self", body_kind="drop", repeat=True)
    for _ in range(2):
        with pytest.raises(requests.ConnectionError):
            get(clean_fake_pixiv, "/ajax/user/self")
    clean_fake_pixiv.reset()
    assert get(clean_fake_pixiv, "/ajax/user/self").status_code == 200


def test_control_api_over_http(clean_fake_pixiv):
    fake = clean_fake_pixiv
    post = lambda name, payload: requests.post(f"{fake.origin}/__control/{name}", json=payload,
                                               verify=str(fake.ca_file), timeout=10)
    assert post("faults", {"path_prefix": "/ranking.php", "statuses": [429]}).json()["ok"]
    assert get(fake, "/ranking.php?format=json").status_code == 429
    assert post("config", {"sessions": {"other": "20001"}}).json()["ok"]
    assert body(fake, "/ajax/user/self", {"Cookie": "PHPSESSID=other"})["userData"]["name"] == "山田花子"
    seen = get(fake, "/__control/requests").json()
    assert seen["counts"] == {"/ranking.php": 1, "/ajax/user/self": 1}
    assert post("reset", {}).json()["ok"] and get(fake, "/__control/requests").json()["total"] == 0


def test_a_changed_work_shows_everywhere_until_the_reset(clean_fake_pixiv):
    fake = clean_fake_pixiv
    referer = {"Referer": fake.origin + "/artworks/110000004"}
    summary = "/ajax/user/20001/profile/illusts?ids[]=110000004&work_category=illustManga&is_first_page=1"

    def state():
        detail = body(fake, "/ajax/illust/110000004")["body"]
        pages = body(fake, "/ajax/illust/110000004/pages")["body"]
        listed = body(fake, summary)["body"]["works"]["110000004"]
        first = get(fake, pages[0]["urls"]["original"], referer).content
        return detail["pageCount"], len(pages), listed["pageCount"], detail["uploadDate"], listed["updateDate"], first

    before = state()
    post = lambda payload: requests.post(f"{fake.origin}/__control/works", json=payload,
                                         verify=str(fake.ca_file), timeout=10)
    assert post({"id": "110000004", "pages": 3, "upload_hours": 5}).json()["work"] == \
        {"id": "110000004", "pages": 3, "upload_hours": 5}
    after = state()
    assert after[:3] == (3, 3, 3) and after[3] == after[4] > before[3]
    assert after[5] != before[5], "a new upload has new bytes at the same address"
    pages = body(fake, "/ajax/illust/110000004/pages")["body"]
    assert get(fake, pages[2]["urls"]["original"], referer).status_code == 200
    assert post({"id": "140000001", "pages": 2}).status_code == 404  # a novel
    assert post({"id": "110000004", "pages": 0}).status_code == 400
    fake.reset()
    assert state() == before


def test_big_download_has_the_asked_size(fake_pixiv):
    r = get(fake_pixiv, fake_pixiv.image_url("/__big/3000001.jpg"))
    assert r.status_code == 200 and len(r.content) == 3000001


def test_synthetic_originals_grow_to_the_configured_size(clean_fake_pixiv):
    fake = clean_fake_pixiv
    fake.configure(synthetic_image_bytes=200_000)
    url = body(fake, f"/ajax/illust/{fake.fixture_ids['bulk_illusts'][0]}/pages")["body"][0]["urls"]["original"]
    data = get(fake, url, {"Referer": fake.origin + "/"}).content
    assert 199_000 < len(data) <= 200_000 and data.startswith(b"\xff\xd8") and data.endswith(b"\xff\xd9")
