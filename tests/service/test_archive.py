"""An app.db written by an older version: only the documented tables, a large history. The server
builds its indexes, full-text table and counters when it opens the file, and every answer stays
what the documented tables say, compared here with plain SQL over an untouched copy of the file."""

from __future__ import annotations

import shutil
import sqlite3

import pytest

from task_helpers import VALID_COOKIE, QUICK, ok, put_settings, wait_task
from tests.fakes.old_archive import write_archive

ROWS = 20_000
TASKS = 40
BIG_TASK = 1_500

# Rows whose titles tell LIKE's ASCII-only case folding from the index's wider one: "Ä" and "ä"
# are different letters to LIKE, the same to the trigram index; likewise the full-width letters.
EXTRA_ROWS = [
    ("900000001", "Äpfel rot"),
    ("900000002", "äpfel grün"),
    ("900000003", "ＳＫＥＴＣＨ 全角"),
    ("900000004", "ｓｋｅｔｃｈ 全角"),
    ("900000005", "straße STRASSE"),
    ("900000006", "50%_off \\ 'quoted' \"double\""),
]

QUERIES = [
    "Sketch", "sketch", "SKETCH", "sKeTcH", "ske", "ketch d", "Sketch Fanart",
    "猫", "初音", "初音ミク", "夏の空", "ミク 桜", "森の中 雨", "の",
    "100%", "0%", "%", "%%", "_", "__", "v2_", "_final", "A_B", "a_b", "a_B_", "1_3", "%ketc%", "s%h",
    "Ske_ch", "S_e_c_h", "12", "123456", "1000", "999",
    "äpf", "ÄPF", "Äpfel", "ＳＫＥ", "ｓｋｅ", "ßE", "STRASSE", "straße",
    "50%_off", "\\", "'", "\"", "'quoted'", "x' OR '1'='1", "nothing at all", "é",
    # one or two characters: CJK, mixed-case ASCII, digits (common and rare), and with wildcards
    "龍", "桜", "ミ", "夏の", "の空", "OC", "oc", "Oc", "o", "K", "7", "77", "Ä", "ß", "ＳＫ", "全",
    "%猫", "猫_", "_の", "O_", "Night_夏%猫", "ß_", "全_",
]


def add_extra_rows(db_path):
    db = sqlite3.connect(db_path)
    with db:
        for n, (work_id, title) in enumerate(EXTRA_ROWS):
            db.execute("INSERT INTO history (work_id, task_id, kind, title, rel_dir, files_json, size, downloaded_at) "
                       "VALUES (?, 'extra', 0, ?, 'extra', '[]', 1000, ?)", (work_id, title, 1_500_000_000.0 + n))
    db.close()


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """The archive as an older version left it; never opened by the server."""
    path = tmp_path_factory.mktemp("archive") / "old-app.db"
    write_archive(path, history=ROWS, tasks=TASKS, big_task=BIG_TASK)
    add_extra_rows(path)
    db = sqlite3.connect(path)
    yield path, db
    db.close()


def archive_server(factory, pristine_path, **env):
    return factory(before_start=lambda data: shutil.copyfile(pristine_path, data / "app.db"), **env)


@pytest.fixture(scope="module")
def archive(tmp_path_factory, pristine):
    from conftest import _Factory

    factory = _Factory(tmp_path_factory.mktemp("archive-server"))
    srv = archive_server(factory, pristine[0])
    yield srv
    factory.close()


def history_keys(body):
    return [(e["work_id"], e["rel_dir"]) for e in body["items"]]


def expected_keys(db, where="", params=(), limit=-1, offset=0):
    rows = db.execute(f"SELECT work_id, rel_dir FROM history {where} ORDER BY downloaded_at DESC LIMIT ? OFFSET ?",
                      (*params, limit, offset))
    return [tuple(r) for r in rows]


def like_where(query):
    return "WHERE work_id LIKE ? OR title LIKE ?", ("%" + query + "%",) * 2


# --- opening --------------------------------------------------------------------------------


def test_opening_builds_and_logs_the_derived_structures(archive):
    db = sqlite3.connect(archive.data_dir / "app.db")
    names = {name for (name,) in db.execute("SELECT name FROM sqlite_master")}
    db.close()
    assert {"idx_history_recent", "idx_tasks_created", "idx_items_status", "history_text", "history_totals",
            "history_replaces", "history_totals_insert", "history_text_delete", "history_grams",
            "history_gram_rows", "history_grams_insert", "history_grams_delete"} <= names
    log = archive.stderr()
    assert "数据库维护：建立历史记录全文索引完成" in log and "数据库维护：统计历史记录数量与大小完成" in log
    assert "数据库维护：建立历史记录单字与双字索引完成" in log
    columns = [row[1] for row in sqlite3.connect(archive.data_dir / "app.db").execute("PRAGMA table_info(history)")]
    assert columns[-2:] == ["page_count", "upload_date"]
    assert "数据库维护：历史记录增加字段 upload_date完成" in log


def test_a_second_start_has_nothing_to_build(tmp_path, pristine):
    from conftest import _Factory

    factory = _Factory(tmp_path)
    try:
        srv = archive_server(factory, pristine[0])
        srv.restart()
        assert "数据库维护" not in srv.stderr()
        assert ok(srv.get("/api/history", params={"limit": 1}))["total"] == ROWS + len(EXTRA_ROWS)
    finally:
        factory.close()


# --- history pages and searches ---------------------------------------------------------------


@pytest.mark.parametrize("offset", [0, 100, ROWS // 2 - 30, ROWS // 2 + 30, ROWS - 100, ROWS - 10, ROWS + 6, ROWS + 50])
def test_pages_are_those_of_the_documented_table(archive, pristine, offset):
    body = ok(archive.get("/api/history", params={"limit": 100, "offset": offset}))
    assert body["total"] == ROWS + len(EXTRA_ROWS)
    assert history_keys(body) == expected_keys(pristine[1], limit=100, offset=offset)


def test_entries_keep_their_fields(archive, pristine):
    entry = ok(archive.get("/api/history", params={"limit": 1, "offset": 3}))["items"][0]
    row = pristine[1].execute("SELECT work_id, task_id, kind, title, rel_dir, files_json, size, downloaded_at "
                              "FROM history ORDER BY downloaded_at DESC LIMIT 1 OFFSET 3").fetchone()
    import json
    assert list(entry) == ["work_id", "task_id", "kind", "title", "rel_dir", "size", "downloaded_at", "page_count",
                           "upload_date", "files"]
    assert entry["page_count"] is None and entry["upload_date"] is None  # not known for older rows
    assert (entry["work_id"], entry["task_id"], entry["kind"], entry["title"], entry["rel_dir"], entry["files"],
            entry["size"], entry["downloaded_at"]) == (*row[:5], json.loads(row[5]), row[6], row[7])


@pytest.mark.parametrize("query", QUERIES)
def test_search_finds_what_plain_like_finds(archive, pristine, query):
    where, params = like_where(query)
    expected = expected_keys(pristine[1], where, params)
    first = ok(archive.get("/api/history", params={"q": query, "limit": 500}))
    assert first["total"] == len(expected)
    assert history_keys(first) == expected[:500]
    if len(expected) > 500:
        # The last page, and one in the middle: the order holds throughout.
        for offset in (len(expected) // 2, max(0, len(expected) - 300)):
            page = ok(archive.get("/api/history", params={"q": query, "limit": 500, "offset": offset}))
            assert history_keys(page) == expected[offset:offset + 500]
    elif expected:
        page = ok(archive.get("/api/history", params={"q": query, "limit": 7, "offset": len(expected) - 3}))
        assert history_keys(page) == expected[-3:]


# --- status, statistics, tasks ------------------------------------------------------------------


def test_status_and_stats_come_from_counters_that_match_the_table(archive, pristine):
    db = pristine[1]
    rows, size = db.execute("SELECT COUNT(*), SUM(size) FROM history").fetchone()
    tasks = dict(db.execute("SELECT status, COUNT(*) FROM tasks GROUP BY status").fetchall())
    items = dict(db.execute("SELECT status, COUNT(*) FROM items WHERE task_id IN (SELECT id FROM tasks "
                            "ORDER BY created_at DESC LIMIT 30) GROUP BY status").fetchall())
    for stats in (ok(archive.get("/api/status"))["stats"], ok(archive.get("/api/stats"))["stats"]):
        assert (stats["history"], stats["bytes"]) == (rows, size)
        assert (stats["tasks"], stats["items"]) == (tasks, items)


def test_task_list_and_a_large_task_page(archive, pristine):
    db = pristine[1]
    listed = ok(archive.get("/api/tasks", params={"limit": 200}))["tasks"]
    assert [t["id"] for t in listed] == [r[0] for r in db.execute("SELECT id FROM tasks ORDER BY created_at DESC")]
    for task in listed[-3:]:
        counts = dict(db.execute("SELECT status, COUNT(*) FROM items WHERE task_id = ? GROUP BY status", (task["id"],)))
        assert task["total"] == sum(counts.values())
        assert [task[k] for k in ("success", "failed", "skipped")] == [counts.get(k, 0) for k in ("success", "failed", "skipped")]
    body = ok(archive.get("/api/tasks/task000", params={"limit": 1000, "offset": 400}))
    assert (body["total"], body["has_more"]) == (BIG_TASK, True)
    assert [i["work_id"] for i in body["items"]] == [
        r[0] for r in db.execute("SELECT work_id FROM items WHERE task_id = 'task000' ORDER BY idx LIMIT 1000 OFFSET 400")]
    for status in ("success", "failed", "nothing"):
        body = ok(archive.get("/api/tasks/task000/items", params={"status": status, "offset": 30, "limit": 500}))
        expected = [r[0] for r in db.execute("SELECT work_id FROM items WHERE task_id = 'task000' AND status = ? "
                                              "ORDER BY idx", (status,))]
        assert body["total"] == len(expected) and body["has_more"] == (530 < len(expected))
        assert [i["work_id"] for i in body["items"]] == expected[30:530]


# --- the downloaded set: ETag and 304 -------------------------------------------------------------


def ids_reply(srv, tag=None):
    return srv.get("/api/history/ids", headers={"If-None-Match": tag} if tag else {})


def test_ids_carry_an_etag_and_unchanged_ones_get_304(archive, pristine):
    full = ids_reply(archive)
    assert full.status_code == 200 and full.headers["Content-Type"].startswith("application/json")
    tag = full.headers["ETag"]
    assert tag.startswith('"') and tag.endswith('"')
    body = full.json()
    assert list(body) == ["ok", "ids"] and body["ok"] is True
    assert sorted(body["ids"]) == sorted(r[0] for r in pristine[1].execute("SELECT DISTINCT work_id FROM history"))
    for header in (tag, "W/" + tag, f'"other", {tag}', "*"):
        unchanged = ids_reply(archive, header)
        assert unchanged.status_code == 304 and unchanged.content == b"", header
        assert unchanged.headers["ETag"] == tag
    assert ids_reply(archive, '"other"').status_code == 200


def test_etag_changes_with_every_writer(tmp_path, pristine, fake_pixiv):
    from conftest import _Factory

    factory = _Factory(tmp_path)
    try:
        srv = archive_server(factory, pristine[0], **fake_pixiv.env())
        put_settings(srv, cookie=VALID_COOKIE, **QUICK)
        total = ROWS + len(EXTRA_ROWS)
        tags = [ids_reply(srv).headers["ETag"]]

        def changed(expected_total):
            reply = ids_reply(srv, tags[-1])
            assert reply.status_code == 200, "the ETag did not change"
            tags.append(reply.headers["ETag"])
            assert ids_reply(srv, tags[-1]).status_code == 304
            assert ok(srv.get("/api/status"))["stats"]["history"] == expected_total
            return reply.json()["ids"]

        # A delete through the API.
        assert ok(srv.delete("/api/history", json={"work_id": "900000001", "confirm": True}))["deleted"] == 1
        total -= 1
        assert "900000001" not in changed(total)

        # An add by a download.
        task = ok(srv.post("/api/tasks", json={"ids": ["110000002"],
                                                  "options": {"naming_rule": "{id}", "skip_downloaded": False}}))["task"]
        assert wait_task(srv, task["id"])["task"]["status"] == "completed"
        total += 1
        assert "110000002" in changed(total)

        # Writers of an older version, without recursive triggers: an add, and a replace of an
        # existing row that must not count twice. Searches find the new title at once.
        other = sqlite3.connect(srv.data_dir / "app.db", timeout=30)
        other.execute("PRAGMA recursive_triggers = OFF")
        with other:
            other.execute("INSERT OR REPLACE INTO history (work_id, task_id, title, rel_dir, files_json, size, "
                          "downloaded_at) VALUES ('910000001', 'old', '旧版本写入的标题', 'x', '[]', 10, 1.0)")
        total += 1
        assert "910000001" in changed(total)
        with other:
            other.execute("INSERT OR REPLACE INTO history (work_id, task_id, title, rel_dir, files_json, size, "
                          "downloaded_at) VALUES ('910000001', 'old', '改过的标题', 'x', '[]', 20, 2.0)")
        changed(total)
        other.close()
        assert ok(srv.get("/api/history", params={"q": "旧版本写入"}))["total"] == 0
        found = ok(srv.get("/api/history", params={"q": "改过的标题"}))
        assert [(e["work_id"], e["size"]) for e in found["items"]] == [("910000001", 20)]
        size = sqlite3.connect(srv.data_dir / "app.db").execute("SELECT SUM(size) FROM history").fetchone()[0]
        assert ok(srv.get("/api/stats"))["stats"]["bytes"] == size

        # Clearing everything.
        assert ok(srv.delete("/api/history", json={"confirm": True}))["deleted"] == total
        assert changed(0) == []
        assert len(set(tags)) == len(tags)
    finally:
        factory.close()
