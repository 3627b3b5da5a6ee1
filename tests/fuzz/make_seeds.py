"""Writes the seed inputs of tests/fuzz/corpus that come from the fake pixiv service's replies and
the settings record: python3 -m tests.fuzz.make_seeds (from the repository root). Seeds written
by hand, and inputs kept after a mended fault, sit beside them and are left alone."""

from __future__ import annotations

import json
from pathlib import Path

from tests.fakes import routes
from tests.fakes.replies import View

CORPUS = Path(__file__).resolve().parent / "corpus"
VIEW = View(image_base="https://i.example.test", viewer="10001")

# (seed name, path, query): one reply of each shape the server reads.
PIXIV_SEEDS = [
    ("illust", "/ajax/illust/110000001", []),
    ("illust_markup", "/ajax/illust/110000005", []),
    ("manga_pages", "/ajax/illust/110000004/pages", []),
    ("novel", "/ajax/novel/140000001", []),
    ("user", "/ajax/user/20001", []),
    ("profile_all", "/ajax/user/20001/profile/all", []),
    ("profile_works", "/ajax/user/20001/profile/illusts", [("ids[]", "110000001"), ("ids[]", "110000002")]),
    ("bookmarks", "/ajax/user/10001/illusts/bookmarks", [("offset", "0"), ("limit", "6")]),
    ("search", "/ajax/search/artworks/猫", [("word", "猫"), ("p", "1")]),
    ("search_novels", "/ajax/search/novels/雨", [("word", "雨"), ("p", "1")]),
    ("ranking", "/ranking.php", [("mode", "daily"), ("format", "json"), ("p", "1")]),
    ("follow_latest", "/ajax/follow_latest/illust", [("p", "1")]),
    ("series", "/ajax/series/5001", [("p", "1")]),
    ("error", "/ajax/illust/999", []),
]


def shrink(value, items: int = 3):
    """Lists cut to a few entries: the fuzzer mutates small seeds faster, and a few entries show
    every shape a long list holds."""
    if isinstance(value, list):
        return [shrink(v, items) for v in value[:items]]
    if isinstance(value, dict):
        return {k: shrink(v, items) for k, v in value.items()}
    return value


def reply(path: str, params: list[tuple[str, str]]):
    return shrink(routes.dispatch(routes.Call(path, params, VIEW)).body)


def reply_text(path: str, params: list[tuple[str, str]]) -> str:
    return json.dumps(reply(path, params), ensure_ascii=False)


def write(harness: str, name: str, text: str) -> None:
    folder = CORPUS / harness
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(text, encoding="utf-8")


def main() -> None:
    for name, path, params in PIXIV_SEEDS:
        text = reply_text(path, params)
        write("pixiv_replies", f"{name}.json", text)
        write("json", f"pixiv_{name}.json", text)
    for wid in ("130000001",):
        meta = routes.dispatch(routes.Call(f"/ajax/illust/{wid}/ugoira_meta", [], VIEW)).body["body"]
        write("ugoira_meta", f"meta_{wid}.json", json.dumps(meta, ensure_ascii=False))
    detail = reply("/ajax/illust/110000005", [])["body"]
    write("naming", "markup_title.txt", "pixiv/{user}-{user_id}/{id}-{title}\n.jpg\n2024-03-14\n0\n"
          + json.dumps(detail, ensure_ascii=False))


if __name__ == "__main__":
    main()
