"""XMP metadata of downloaded files (the option write_xmp), read back with exiftool: a reader
none of us wrote. Images carry the packet inside; ugoira outputs, GIF pages and novels get a
sidecar "<file name>.xmp"; an image that cannot take the packet is kept as downloaded."""

from __future__ import annotations

import hashlib
import json
import shutil
import subprocess
from pathlib import Path

import pytest

from task_helpers import log_messages, logged_in, ok, wait_task
from tests.fakes import media, replies
from tests.fakes.fixtures import catalog, images

if not shutil.which("exiftool"):
    pytest.skip("exiftool is not installed (package libimage-exiftool-perl)", allow_module_level=True)

JPEG, PNG, MEDIA, UGOIRA, NOVEL = "110000002", "110000001", catalog.MEDIA_WORK, "130000001", "140000003"
OWN = "XMP-nimbrel"  # exiftool's group for the server's own namespace (its prefix)


@pytest.fixture(scope="module")
def srv(tmp_path_factory, fake_pixiv):
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("xmp"))
    yield logged_in(factory, fake_pixiv)
    factory.close()


def download(srv, ids, **options):
    options = {"skip_downloaded": False, "naming_rule": "{id}-{title}[_p{p}]", **options}
    task = ok(srv.post("/api/tasks", json={"ids": ids, "options": options}))["task"]
    body = wait_task(srv, task["id"])
    return body["task"], {item["work_id"]: item for item in body["items"]}


def exiftool(path: Path) -> dict:
    out = subprocess.run(["exiftool", "-j", "-G1", "-a", str(path)], capture_output=True, check=True)
    return json.loads(out.stdout)[0]


def as_list(value) -> list:
    return value if isinstance(value, list) else [value]


def decoded_md5(path: Path) -> str:
    """The decoded pixels' digest: a file that FFmpeg cannot decode fails here."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-frames:v", "1", "-f", "md5", "-"],
                         capture_output=True, text=True)
    assert out.returncode == 0 and out.stdout.startswith("MD5="), (path, out.stderr)
    return out.stdout.strip()


def served(work_id: str, page: int) -> bytes:
    """The bytes the fake service hands out for a page's original."""
    path = media.page_urls(catalog.UNLISTED_WORKS.get(work_id) or catalog.WORKS[work_id], page)["original"]
    return media.Registry().content(path)[1]


def expected(work_id: str, page: int, source_kind: str = "artworks") -> dict:
    """Every field the packet carries, in exiftool's names and forms."""
    item = catalog.WORKS.get(work_id) or catalog.UNLISTED_WORKS.get(work_id) or catalog.NOVELS[work_id]
    subjects = []
    for tag in item.tags:
        for word in (tag, replies.translation_name(tag)):
            if word and word not in subjects:
                subjects.append(word)
    date = replies._iso(work_id)  # "2023-01-05T12:00:00+09:00" → exiftool's "2023:01:05 12:00:00+09:00"
    source = (f"/novel/show.php?id={work_id}" if source_kind == "novel" else f"/artworks/{work_id}")
    return {"XMP-dc:Title": item.title, "XMP-dc:Creator": [catalog.USERS[item.user_id].name],
            "XMP-dc:Subject": subjects, "source_path": source,
            "XMP-xmp:CreateDate": date[:10].replace("-", ":") + " " + date[11:],
            f"{OWN}:WorkId": work_id, f"{OWN}:AuthorId": item.user_id, f"{OWN}:Page": page}


def check_fields(tags: dict, want: dict, origin: str):
    assert tags.get("XMP-dc:Title") == want["XMP-dc:Title"], tags
    assert as_list(tags.get("XMP-dc:Creator")) == want["XMP-dc:Creator"], tags
    assert as_list(tags.get("XMP-dc:Subject")) == want["XMP-dc:Subject"], tags
    assert tags.get("XMP-dc:Source") == origin + want["source_path"], tags
    assert tags.get("XMP-xmp:CreateDate") == want["XMP-xmp:CreateDate"], tags
    for key in (f"{OWN}:WorkId", f"{OWN}:AuthorId", f"{OWN}:Page"):
        assert str(tags.get(key)) == str(want[key]), (key, tags)


def test_images_carry_the_packet_and_other_files_a_sidecar(srv, pixiv, fake_pixiv):
    origin = fake_pixiv.env()["PIXIV_ORIGIN"]
    task, items = download(srv, [JPEG, PNG, MEDIA, UGOIRA, NOVEL], subdir="on", write_xmp=True,
                           ugoira_format="webm", novel_format="both")
    assert task["options"]["write_xmp"] is True
    # The broken page costs its metadata, never the item or the image.
    assert task["status"] == "completed" and task["success"] == 5, items
    folder = srv.download_dir / "on"

    # JPEG, PNG and WebP (a plain lossless one, which only the extended layout can carry the packet
    # in): the packet inside, the pixels as served, no sidecar.
    for work_id, page, fmt in ((JPEG, 0, "JPEG"), (PNG, 0, "PNG"), (MEDIA, 0, "Extended WEBP")):
        path = srv.download_dir / items[work_id]["files"][page]
        tags = exiftool(path)
        assert tags["File:FileType"] == fmt, tags
        check_fields(tags, expected(work_id, page), origin)
        original = path.with_name("original" + path.suffix)
        original.write_bytes(served(work_id, page))
        assert decoded_md5(path) == decoded_md5(original), path
        original.unlink()
        assert not Path(str(path) + ".xmp").exists()
        assert items[work_id]["bytes"] >= path.stat().st_size > 0

    # The GIF page: unchanged, its metadata beside it.
    gif = srv.download_dir / items[MEDIA]["files"][1]
    assert gif.read_bytes() == images.GIF
    check_fields(exiftool(Path(str(gif) + ".xmp")), expected(MEDIA, 1), origin)

    # A ".jpg" that is no image: kept byte for byte, a sidecar instead, and a warning that says so.
    broken = srv.download_dir / items[MEDIA]["files"][2]
    assert broken.read_bytes() == served(MEDIA, 2)
    check_fields(exiftool(Path(str(broken) + ".xmp")), expected(MEDIA, 2), origin)
    assert any(m.startswith("图片元数据写入失败，已保留原图并改写旁注文件：" + broken.name) for m in log_messages(srv))

    # The ugoira's video and each of the novel's two files: a sidecar apiece, named after the
    # whole file name so that the two novel files do not share one.
    webm = srv.download_dir / items[UGOIRA]["files"][0]
    assert webm.suffix == ".webm"
    check_fields(exiftool(Path(str(webm) + ".xmp")), expected(UGOIRA, 0), origin)
    novel_files = [srv.download_dir / f for f in items[NOVEL]["files"]]
    assert [p.suffix for p in novel_files] == [".txt", ".epub"]
    for path in novel_files:
        check_fields(exiftool(Path(str(path) + ".xmp")), expected(NOVEL, 0, "novel"), origin)

    # Sidecars are not the work's files; nothing temporary is left.
    for item in items.values():
        assert not any(f.endswith(".xmp") for f in item["files"]), item
    names = sorted(p.name for p in folder.rglob("*") if p.is_file())
    assert not any(n.startswith((".part-", ".tmp-")) for n in names), names
    assert len([n for n in names if n.endswith(".xmp")]) == 5, names


def test_option_off_writes_nothing(srv, pixiv):
    task, items = download(srv, [JPEG, PNG, MEDIA, UGOIRA], subdir="off")
    assert task["options"]["write_xmp"] is False and task["status"] == "completed"
    folder = srv.download_dir / "off"
    assert not list(folder.rglob("*.xmp"))
    for work_id, pages in ((JPEG, 1), (PNG, 1), (MEDIA, 3)):
        for page in range(pages):
            path = srv.download_dir / items[work_id]["files"][page]
            assert path.read_bytes() == served(work_id, page), path
    assert not any(key.startswith("XMP") for key in exiftool(srv.download_dir / items[JPEG]["files"][0]))


def test_existing_files_are_left_alone(srv, pixiv):
    """overwrite off: a file already there is neither rewritten nor given a sidecar."""
    _, first = download(srv, [JPEG, UGOIRA], subdir="again")
    _, second = download(srv, [JPEG, UGOIRA], subdir="again", write_xmp=True)
    assert [i["status"] for i in second.values()] == ["skipped", "skipped"]
    jpeg = srv.download_dir / second[JPEG]["files"][0]
    assert jpeg.read_bytes() == served(JPEG, 0)
    assert not list((srv.download_dir / "again").rglob("*.xmp"))


def test_setting_is_the_default_and_subscriptions_carry_their_own(srv, pixiv):
    assert ok(srv.get("/api/settings"))["settings"]["write_xmp"] is False
    ok(srv.put("/api/settings", json={"write_xmp": True}))
    try:
        for given, stored in (({}, True), ({"write_xmp": False}, False)):
            task = ok(srv.post("/api/tasks", json={"ids": [JPEG], "options": {"subdir": "dflt", **given}}))["task"]
            assert task["options"]["write_xmp"] is stored
            wait_task(srv, task["id"])
    finally:
        ok(srv.put("/api/settings", json={"write_xmp": False}))
    sub = ok(srv.post("/api/subscriptions", json={"uid": "20002", "options": {"write_xmp": "yes"}}))["subscription"]
    assert sub["options"]["write_xmp"] is True
    sub = ok(srv.put(f"/api/subscriptions/{sub['id']}", json={"options": {"write_xmp": False}}))["subscription"]
    assert sub["options"]["write_xmp"] is False
    ok(srv.delete(f"/api/subscriptions/{sub['id']}", json={"confirm": True}))
