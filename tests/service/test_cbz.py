"""Manga packed for comic readers: .cbz archives made from works of the fake service, unpacked
with Python's zipfile and their ComicInfo.xml read with a real XML parser (expat)."""

from __future__ import annotations

import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest

from task_helpers import download as run, files_below, logged_in, ok, wait_task
from tests.fakes import media, replies
from tests.fakes.fixtures import catalog

# ComicInfo's elements in the schema's order (Tags where the 2.1 draft puts it).
SCHEMA_ORDER = ["Title", "Series", "Number", "Count", "Volume", "AlternateSeries", "AlternateNumber",
                "AlternateCount", "Summary", "Notes", "Year", "Month", "Day", "Writer", "Penciller", "Inker",
                "Colorist", "Letterer", "CoverArtist", "Editor", "Publisher", "Imprint", "Genre", "Tags", "Web",
                "PageCount", "LanguageISO", "Format", "BlackAndWhite", "Manga", "Characters", "Teams",
                "Locations", "ScanInformation", "StoryArc", "SeriesGroup", "AgeRating", "Pages"]


@pytest.fixture(scope="module")
def srv(tmp_path_factory, fake_pixiv):
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("cbz"))
    yield logged_in(factory, fake_pixiv)
    factory.close()


def comic_info(archive: Path) -> tuple[list[zipfile.ZipInfo], ET.Element]:
    with zipfile.ZipFile(archive) as z:
        assert z.testzip() is None
        return z.infolist(), ET.fromstring(z.read("ComicInfo.xml"))


def expected_tags(work: catalog.Work) -> str:
    names = []
    for tag in work.tags:
        for name in (tag, replies.translation_name(tag)):
            if name and name.lower() not in [n.lower() for n in names]:
                names.append(name)
    return ", ".join(names)


def check_archive(srv, item, work: catalog.Work, loose: list[Path] | None, *, series=None, rating=None):
    """The item's .cbz against the work: members, bytes and every ComicInfo field."""
    archive = srv.download_dir / next(f for f in item["files"] if f.endswith(".cbz"))
    members, info = comic_info(archive)
    exts = [ext for ext, _, _ in work.pages]
    assert [m.filename for m in members] == ["ComicInfo.xml"] + [f"{i + 1:03d}.{e}" for i, e in enumerate(exts)]
    assert all(m.compress_type == zipfile.ZIP_STORED for m in members)
    with zipfile.ZipFile(archive) as z:
        pages = [z.read(m) for m in members[1:]]
    if loose is not None:  # the same bytes, in page order, as the pages saved beside
        assert pages == [p.read_bytes() for p in loose]
    assert pages[0].startswith(b"\x89PNG" if exts[0] == "png" else b"\xff\xd8")

    tags = [child.tag for child in info]
    assert tags == [t for t in SCHEMA_ORDER if t in tags], tags
    fields = {child.tag: child.text for child in info if child.tag != "Pages"}
    year, month, day = replies._iso(work.id)[:10].split("-")
    expected = {
        "Title": work.title,
        "Year": str(int(year)), "Month": str(int(month)), "Day": str(int(day)),
        "Writer": catalog.USERS[work.user_id].name,
        "Tags": expected_tags(work),
        "Web": f"{srv.env['PIXIV_ORIGIN']}/artworks/{work.id}",
        "PageCount": str(len(work.pages)),
        "Manga": "Yes",
    }
    if series:
        expected["Series"], expected["Number"] = series
    if rating:
        expected["AgeRating"] = rating
    if work.id == "120000004":  # the description as text: markup read, entities decoded; kana → Japanese
        expected["Summary"] = "近未来の喫茶店。\n全8ページ & おまけ example.com"
        expected["LanguageISO"] = "ja"
    assert fields == expected
    page_rows = [p.attrib for p in info.find("Pages")]
    assert [int(p["Image"]) for p in page_rows] == list(range(len(work.pages)))
    assert page_rows[0]["Type"] == "FrontCover" and all("Type" not in p for p in page_rows[1:])
    assert [int(p["ImageSize"]) for p in page_rows] == [len(b) for b in pages]
    assert [(int(p["ImageWidth"]), int(p["ImageHeight"])) for p in page_rows] == [(w, h) for _, w, h in work.pages]
    return archive


def test_manga_packed_beside_its_pages(srv):
    task, items = run(srv, ["120000004", "120000001", "110000002"], subdir="beside", make_cbz=True)
    assert task["status"] == "completed", items
    folder = "beside/pixiv/林小雨-20002"
    # The archive is named by the rule like a single page would be: no page number.
    manga = items["120000004"]
    assert manga["files"][-1] == f"{folder}/120000004-赛博茶馆.cbz"
    loose = [srv.download_dir / f for f in manga["files"][:-1]]
    assert [p.name for p in loose][:2] == ["120000004_p0-赛博茶馆.jpg", "120000004_p1-赛博茶馆.jpg"]
    check_archive(srv, manga, catalog.WORKS["120000004"], loose)
    assert manga["bytes"] == sum(p.stat().st_size for p in loose)  # the archive is an extra, like the zip
    assert manga["downloaded_pages"] == 8

    series = items["120000001"]
    check_archive(srv, series, catalog.WORKS["120000001"], [srv.download_dir / f for f in series["files"][:-1]],
                  series=("猫咪日常", "1"))
    # A single page is no comic: no archive.
    assert not any(f.endswith(".cbz") for f in items["110000002"]["files"])
    assert not [f for f in files_below(srv.download_dir / "beside") if ".cbz." in f]  # no temporary left
    entry = ok(srv.get("/api/history", params={"q": "120000004"}))["items"][0]
    assert entry["files"] == manga["files"]


def test_only_the_archive_is_kept_and_not_fetched_again(srv, pixiv):
    rule = "[{series_title}/]{pid}/{p}"
    opts = dict(subdir="only", naming_rule=rule, make_cbz=True, cbz_only=True, make_zip=True)
    task, items = run(srv, ["120000003", "120000002"], **opts)
    assert task["status"] == "completed", items
    item = items["120000003"]
    assert item["status"] == "success" and item["files"] == ["only/猫咪日常/120000003.cbz"]
    assert item["rel_dir"] == "only/猫咪日常" and item["downloaded_pages"] == 2
    # No loose page, no page folder, no second copy as .zip: only the archives.
    assert files_below(srv.download_dir / "only") == ["猫咪日常/120000002.cbz", "猫咪日常/120000003.cbz"]
    archive = check_archive(srv, item, catalog.WORKS["120000003"], None, series=("猫咪日常", "3"), rating="X18+")
    assert item["bytes"] == archive.stat().st_size
    entry = ok(srv.get("/api/history", params={"q": "120000003"}))["items"][0]
    assert entry["files"] == item["files"] and entry["rel_dir"] == "only/猫咪日常"

    # Again with overwrite off: the archive in place is the work; no page is fetched or unpacked.
    before = archive.stat().st_mtime_ns
    pixiv.reset()
    task, items = run(srv, ["120000003"], **opts)
    again = items["120000003"]
    assert again["status"] == "skipped" and again["files"] == item["files"] and again["downloaded_pages"] == 2
    assert pixiv.count("/img-original") == 0 and pixiv.count("/ajax/illust/120000003/pages") == 0
    assert archive.stat().st_mtime_ns == before


def test_a_failed_page_makes_no_archive_and_the_retry_completes_it(srv, pixiv):
    work = catalog.WORKS["120000002"]
    page1 = media.page_urls(work, 1)["original"]
    pixiv.control(path_prefix=page1, statuses=[404])
    opts = dict(subdir="failed", naming_rule="{pid}/{p}", make_cbz=True, cbz_only=True)
    task, items = run(srv, ["120000002"], **opts)
    item = items["120000002"]
    assert item["status"] == "failed"
    assert item["error"].startswith("第 2 页下载失败，未生成 CBZ："), item["error"]
    # The page before it stays for the retry; nothing claims to be the work's archive.
    assert files_below(srv.download_dir / "failed") == ["120000002/0.jpg"]

    ok(srv.post(f"/api/tasks/{task['id']}/retry", json={}))
    done = wait_task(srv, task["id"])
    item = done["items"][0]
    assert done["task"]["status"] == "completed" and item["files"] == ["failed/120000002.cbz"]
    assert files_below(srv.download_dir / "failed") == ["120000002.cbz"]
    assert pixiv.count(media.page_urls(work, 0)["original"]) == 1  # the saved page was packed, not fetched again
    check_archive(srv, item, work, None, series=("猫咪日常", "2"))
