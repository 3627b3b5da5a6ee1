"""The settings endpoints and the settings file, driven as the front end and a user would."""

from __future__ import annotations

import json
import os
import re
import stat
import time
from concurrent.futures import ThreadPoolExecutor
from datetime import datetime
from zoneinfo import ZoneInfo

import pytest
from server import WINE, server_path

# The record's keys in file order; the public record drops `cookie` and appends three more.
RECORD_KEYS = [
    "cookie", "logged_in", "user_id", "user_name", "user_avatar", "proxy_enabled", "proxy_url",
    "timezone", "desktop_download_dir", "use_env_proxy", "download_root", "name_rule",
    "naming_presets", "ugoira_format", "ugoira_keep_zip", "ugoira_crf", "novel_format",
    "novel_embed_images", "save_metadata", "save_description", "save_avatar", "save_cover", "write_xmp",
    "make_cbz", "cbz_only",
    "skip_downloaded", "skip_existing", "quick_download", "overwrite", "redownload_updated", "threads", "retries",
    "timeout", "rate_limit", "date_format", "tags_separator", "max_filename_len", "serial_start",
    "zero_padding", "zero_padding_length", "no_serial_no_single", "no_serial_no_multi",
    "remove_emoji", "remove_at_from_username", "user_names", "tag_aliases", "multi_image_folder",
    "multi_image_folder_min_pages", "r18_g_folder", "match_tag_folders",
    "match_bookmark_tag_folders", "language", "theme", "scheduler_enabled",
    "scheduler_scan_seconds", "access_password", "access_loopback_login", "default_filters",
]
# The public record also drops `access_password` (its hash) and says only whether one is set.
PUBLIC_TAIL = ["cookie_set", "cookie_masked", "proxy_default", "access_password_set", "access_password_env"]

DEFAULTS = {
    "logged_in": False, "user_id": "", "user_name": "", "user_avatar": "", "proxy_enabled": True,
    "desktop_download_dir": "", "use_env_proxy": False, "download_root": "",
    "name_rule": "pixiv/{user}-{user_id}/{id}-{title}", "naming_presets": [], "ugoira_format": "webm",
    "ugoira_keep_zip": False, "ugoira_crf": 23, "novel_format": "txt", "novel_embed_images": True,
    "save_metadata": False, "save_description": False, "save_avatar": False, "save_cover": False,
    "write_xmp": False, "make_cbz": False, "cbz_only": False,
    "skip_downloaded": True, "skip_existing": True, "quick_download": True, "overwrite": False,
    "redownload_updated": False,
    "threads": 3, "retries": 3, "timeout": 30, "rate_limit": 1.0, "date_format": "YYYY-MM-DD",
    "tags_separator": ", ", "max_filename_len": 210, "serial_start": 0, "zero_padding": False,
    "zero_padding_length": 3, "no_serial_no_single": True, "no_serial_no_multi": False,
    "remove_emoji": False, "remove_at_from_username": False, "user_names": {}, "tag_aliases": [],
    "multi_image_folder": "", "multi_image_folder_min_pages": 2, "r18_g_folder": "",
    "match_tag_folders": [], "match_bookmark_tag_folders": [], "language": "zh", "theme": "light",
    "scheduler_enabled": True, "scheduler_scan_seconds": 30, "access_loopback_login": False,
    "cookie_set": False, "cookie_masked": "", "access_password_set": False, "access_password_env": False,
}

# The harness starts every server with these (see server.py).
HARNESS_PROXY = "http://127.0.0.1:9"
HARNESS_ZONE = "Asia/Shanghai"

BACKUP_NAME = re.compile(r"^settings-(\d{8}-\d{6})\.json$")


def settings_of(srv) -> dict:
    r = srv.get("/api/settings")
    assert r.status_code == 200
    return r.json()["settings"]


def file_record(srv) -> dict:
    return json.loads(srv.settings_path.read_text("utf-8"))


def is_subsequence(keys, of):
    it = iter(of)
    return all(k in it for k in keys)


def mode(path) -> int:
    return stat.S_IMODE(os.stat(path).st_mode)


# --- reading -------------------------------------------------------------------------------

def test_public_record(server):
    r = server.get("/api/settings")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["ok", "settings", "schema"] and body["ok"] is True
    s = body["settings"]
    assert "cookie" not in s
    assert list(s)[-5:] == PUBLIC_TAIL
    assert is_subsequence([k for k in RECORD_KEYS[1:] if k != "access_password"], list(s)), "keys out of record order"
    assert {k: s[k] for k in DEFAULTS} == DEFAULTS
    assert (s["proxy_url"], s["proxy_default"], s["timezone"]) == (HARNESS_PROXY, HARNESS_PROXY, HARNESS_ZONE)
    assert isinstance(s["default_filters"], dict) and s["default_filters"]


def test_schema_describes_every_key_with_the_bounds_the_server_applies(server):
    body = server.get("/api/settings").json()
    schema = {k["key"]: k for k in body["schema"]}
    # The record's keys, in its order (the table also holds keys the record does not list here).
    assert is_subsequence(RECORD_KEYS, [k["key"] for k in body["schema"]])
    assert set(body["settings"]) - set(PUBLIC_TAIL) <= set(schema)
    assert schema["zero_padding_length"] == {"key": "zero_padding_length", "kind": "integer", "default": 3, "min": 1, "max": 6}
    assert schema["scheduler_scan_seconds"]["max"] == 3600
    assert (schema["rate_limit"]["kind"], schema["rate_limit"]["min"], schema["rate_limit"]["max"]) == ("number", 0, 10)
    assert schema["name_rule"]["min_length"] == 1 and schema["name_rule"]["max_length"] == 500
    assert schema["tags_separator"]["max_length"] == 8
    assert (schema["proxy_url"]["default"], schema["timezone"]["default"]) == (HARNESS_PROXY, HARNESS_ZONE)
    assert {k: schema[k]["default"] for k in DEFAULTS if k in schema} == {k: v for k, v in DEFAULTS.items() if k in schema}
    assert schema["quick_download"]["kind"] == "boolean" and schema["tag_aliases"]["kind"] == "list"
    # Every integer bound is the one a patch is clamped to.
    for key, k in schema.items():
        if k["kind"] != "integer":
            continue
        r = server.put("/api/settings", json={key: k["max"] + 1000})
        assert r.json()["settings"][key] == k["max"], key
        r = server.put("/api/settings", json={key: k["min"] - 1000})
        assert r.json()["settings"][key] == k["min"], key
        server.put("/api/settings", json={key: k["default"]})


@pytest.mark.parametrize("env,proxy,zone", [
    ({"PIXIV_PROXY": "  socks5://10.1.2.3:1080 ", "TZ": " Europe/Berlin "}, "socks5://10.1.2.3:1080", "Europe/Berlin"),
    ({"PIXIV_PROXY": "", "TZ": ""}, None, "Asia/Shanghai"),
    ({"PIXIV_PROXY": None, "TZ": None}, None, "Asia/Shanghai"),
])
def test_defaults_from_environment(server_factory, env, proxy, zone):
    s = settings_of(server_factory(**env))
    assert s["proxy_default"] == s["proxy_url"]
    if proxy:
        assert s["proxy_url"] == proxy
    else:  # the built-in default: some proxy URL, never the empty text
        assert re.match(r"^(https?|socks5h?)://\S+$", s["proxy_url"])
    assert s["timezone"] == zone


# --- saving --------------------------------------------------------------------------------

# (patch, values saved, error message or None). Keys of the patch that are not in "values
# saved" must be left as they were.
SAVE_CASES = [
    ({"threads": 20, "retries": "x", "theme": "DARK"}, {"threads": 8, "theme": "dark"}, "retries 必须是整数"),
    ({"threads": "0", "timeout": " 42 ", "ugoira_crf": 99}, {"threads": 1, "timeout": 42, "ugoira_crf": 51}, None),
    # Integer text of any length reads as an integer, then clamps (not "必须是整数").
    ({"threads": "10000000000000000000000", "retries": " -10000000000000000000000", "timeout": 10**22},
     {"threads": 8, "retries": 0, "timeout": 300}, None),
    ({"threads": True}, {}, "threads 必须是整数"),
    ({"threads": 2.5}, {}, "threads 必须是整数"),
    ({"retries": "x", "timeout": [], "theme": "light"}, {"theme": "light"}, "retries 必须是整数；timeout 必须是整数"),
    ({"rate_limit": "0.5"}, {"rate_limit": 0.5}, None),
    ({"rate_limit": 99}, {"rate_limit": 10.0}, None),
    ({"rate_limit": "fast"}, {}, "rate_limit 必须是数字"),
    ({"ugoira_format": "MP4"}, {"ugoira_format": "mp4"}, None),
    ({"ugoira_format": " gif"}, {}, "动图格式不支持"),
    ({"novel_format": "EPUB"}, {"novel_format": "epub"}, None),
    ({"novel_format": "pdf"}, {}, "小说格式不支持"),
    ({"date_format": "abc"}, {}, "日期格式至少包含 YYYY/MM/DD 之一"),
    ({"date_format": "Day"}, {"date_format": "Day"}, None),
    ({"date_format": "  "}, {"date_format": "YYYY-MM-DD"}, None),
    ({"download_root": "\\a\\..\\b\\"}, {}, "默认保存子目录无效：parent traversal not allowed"),
    ({"download_root": "C:\\dl"}, {}, "默认保存子目录无效：absolute path not allowed"),
    ({"download_root": "/x/y/"}, {"download_root": "x/y"}, None),
    ({"download_root": "\\"}, {"download_root": ""}, None),
    ({"desktop_download_dir": "relative/dir"}, {}, "下载目录必须是绝对路径"),
    ({"desktop_download_dir": "/tmp/a\u0000b"}, {}, "下载目录包含非法字符"),
    ({"name_rule": "   "}, {}, "命名规则不能为空且不能超过 500 字符"),
    ({"name_rule": "x" * 501}, {}, "命名规则不能为空且不能超过 500 字符"),
    ({"name_rule": " {id}-{title} "}, {"name_rule": "{id}-{title}"}, None),
    ({"timezone": "Mars/Olympus"}, {}, "时区无效（示例：Asia/Shanghai）"),
    ({"timezone": "../../../../../../etc/passwd"}, {}, "时区无效（示例：Asia/Shanghai）"),
    ({"timezone": "Europe"}, {}, "时区无效（示例：Asia/Shanghai）"),
    ({"timezone": " Europe/Berlin "}, {"timezone": "Europe/Berlin"}, None),
    ({"language": "EN-us", "theme": 5}, {"language": "en", "theme": "light"}, None),
    ({"language": "fr"}, {"language": "zh"}, None),
    ({"tags_separator": " | |||||||"}, {"tags_separator": " | |||||"}, None),
    ({"proxy_enabled": "off", "use_env_proxy": "YES"}, {"proxy_enabled": False, "use_env_proxy": True}, None),
    ({"proxy_enabled": None}, {"proxy_enabled": True}, None),
    ({"proxy_url": "  socks5h://u:p@h:1  "}, {"proxy_url": "socks5h://u:p@h:1"}, None),
    ({"user_name": None, "r18_g_folder": 12}, {"user_name": "", "r18_g_folder": "12"}, None),
    ({"user_avatar": "中" * 600}, {"user_avatar": "中" * 500}, None),
    ({"user_names": []}, {}, "user_names 必须是对象"),
    ({"user_names": {"1": "甲" * 150, "2": 7}}, {"user_names": {"1": "甲" * 100, "2": "7"}}, None),
    ({"naming_presets": {"rule": "x"}}, {}, "naming_presets 必须是数组"),
    ({"naming_presets": [{"rule": " {id} ", "name": " "}, {"rule": ""}, 5, {"rule": "r", "name": "n" * 70, "note": " x "}]},
     {"naming_presets": [{"name": "未命名规则", "note": "", "rule": "{id}"}, {"name": "n" * 60, "note": "x", "rule": "r"}]}, None),
    ({"tag_aliases": [{"alias": " a ", "tags": ["x", " ", " y "]}, {"alias": "", "tags": ["z"]}, {"alias": "b"}]},
     {"tag_aliases": [{"alias": "a", "tags": ["x", " y "]}, {"alias": "b", "tags": []}]}, None),
    ({"match_tag_folders": "x"}, {}, "match_tag_folders 必须是数组"),
    ({"match_bookmark_tag_folders": [{"tag": " t ", "folder": " f "}, {"tag": "t"}, "row"]},
     {"match_bookmark_tag_folders": [{"tag": "t", "folder": "f"}]}, None),
    ({"no_such_key": 1}, {}, None),
]


@pytest.mark.parametrize("patch,saved,error", SAVE_CASES)
def test_save_rules(server, patch, saved, error):
    before = settings_of(server)
    r = server.put("/api/settings", json=patch)
    if error:
        assert r.status_code == 400
        assert r.json() == {"ok": False, "error": error}
    else:
        assert r.status_code == 200, r.text
        body = r.json()
        assert list(body) == ["ok", "errors", "settings", "login"]
        assert (body["ok"], body["errors"], body["login"]) == (True, [], None)
    after = settings_of(server)
    assert {k: after[k] for k in saved} == saved
    unchanged = [k for k in patch if k not in saved and k in before]
    assert {k: after[k] for k in unchanged} == {k: before[k] for k in unchanged}
    assert "no_such_key" not in after
    # Whatever was saved reached the file too.
    on_disk = file_record(server)
    assert {k: on_disk[k] for k in saved} == saved


@pytest.mark.parametrize("method", ["POST", "PUT", "DELETE"])
def test_every_method_but_get_saves(server, method):
    value = {"POST": 4, "PUT": 5, "DELETE": 6}[method]
    r = server.request(method, "/api/settings", json={"threads": value})
    assert r.status_code == 200 and r.json()["settings"]["threads"] == value


@pytest.mark.parametrize("body,threads", [
    ({"settings": {"threads": 7}, "threads": 2}, 7),
    ({"settings": "not an object", "threads": 2}, 2),
    ({"settings": None, "threads": 6}, 6),
])
def test_settings_member_wraps_the_patch(server, body, threads):
    assert server.put("/api/settings", json=body).status_code == 200
    assert settings_of(server)["threads"] == threads


def test_concurrent_saves_leave_one_whole_file(fresh_server):
    def save(n):
        return [fresh_server.put("/api/settings", json={"threads": 1 + n % 8, "user_name": f"u{n}-{i}"}).status_code
                for i in range(10)]

    with ThreadPoolExecutor(8) as pool:
        statuses = [s for batch in pool.map(save, range(8)) for s in batch]
    assert set(statuses) == {200}
    s, f = settings_of(fresh_server), file_record(fresh_server)
    assert (f["threads"], f["user_name"]) == (s["threads"], s["user_name"])
    assert not [p.name for p in fresh_server.data_dir.rglob(".tmp-*")]
    assert len(list((fresh_server.data_dir / "backups").glob("settings-*"))) <= 5


# --- the cookie ----------------------------------------------------------------------------

COOKIE = "PHPSESSID=12345678_Zq9SecretPart; device_token=QxSecretToken"


def masked(cookie):
    return "*" * (len(cookie) - 4) + cookie[-4:] if len(cookie) > 4 else "*" * len(cookie)


def test_cookie_is_stored_but_never_shown(server_factory):
    fresh_server = server_factory(DEBUG="1")  # the most verbose logging
    replies = [fresh_server.put("/api/settings", json={"retries": 0, "cookie": "  " + COOKIE + "\n"})]
    s = replies[0].json()["settings"]
    assert (s["cookie_set"], s["cookie_masked"]) == (True, masked(COOKIE))
    replies += [
        fresh_server.get("/api/settings"),
        fresh_server.get("/api/settings/export"),
        fresh_server.post("/api/settings/import", json={"theme": "dark"}),
        fresh_server.put("/api/settings", json={"theme": "light"}),
    ]
    assert file_record(fresh_server)["cookie"] == COOKIE
    assert "cookie" not in replies[2].json()["data"]["settings"]
    for secret in ("Zq9SecretPart", "QxSecretToken"):
        for r in replies:
            assert secret not in r.text, r.request.url
        assert secret not in fresh_server.app_log()
        assert secret not in fresh_server.stderr()


@pytest.mark.parametrize("resent", [
    lambda c: masked(c), lambda c: "****", lambda c: "abc****def", lambda c: "*",
    lambda c: "  " + c + "  ", lambda c: c,
], ids=["masked", "stars", "contains-stars", "one-star", "same-with-blanks", "same"])
def test_masked_or_unchanged_cookie_is_no_change(fresh_server, resent):
    fresh_server.put("/api/settings", json={"retries": 0, "cookie": COOKIE})
    fresh_server.put("/api/settings", json={"user_id": "42", "logged_in": True})
    r = fresh_server.put("/api/settings", json={"retries": 0, "cookie": resent(COOKIE), "theme": "dark"})
    assert r.status_code == 200, r.text
    assert r.json()["login"] is None, "an unchanged cookie must not start a login check"
    s = r.json()["settings"]
    assert (s["theme"], s["user_id"], s["logged_in"], s["cookie_masked"]) == ("dark", "42", True, masked(COOKIE))
    assert file_record(fresh_server)["cookie"] == COOKIE


@pytest.mark.parametrize("sent,stored", [
    ("a=1;\r\nb=2;\n c=3", "a=1;  b=2;  c=3"),
    ("\n x=1 \r\n", "x=1"),
    ("c=" + "x" * 600, "c=" + "x" * 498),
    # The cut comes first, so a line break at the cut ends up as a trailing blank and goes.
    ("c=" + "x" * 497 + "\nyyyy", "c=" + "x" * 497),
    ("c=" + "中" * 600, "c=" + "中" * 498),
])
def test_cookie_becomes_one_line_of_at_most_500_characters(fresh_server, sent, stored):
    r = fresh_server.put("/api/settings", json={"retries": 0, "cookie": sent})
    assert r.status_code == 200, r.text
    assert file_record(fresh_server)["cookie"] == stored
    assert r.json()["settings"]["cookie_masked"] == masked(stored)


def test_empty_cookie_logs_out(fresh_server):
    fresh_server.put("/api/settings", json={"retries": 0, "cookie": COOKIE})
    fresh_server.put("/api/settings", json={
        "logged_in": True, "user_id": "42", "user_name": "名字", "user_avatar": "https://img.example/a.png"})
    r = fresh_server.put("/api/settings", json={"retries": 0, "cookie": "   "})
    assert r.status_code == 200, r.text
    s = r.json()["settings"]
    assert {k: s[k] for k in ("cookie_set", "cookie_masked", "logged_in", "user_id", "user_name", "user_avatar")} == {
        "cookie_set": False, "cookie_masked": "", "logged_in": False, "user_id": "", "user_name": "", "user_avatar": ""}
    assert file_record(fresh_server)["cookie"] == ""


# --- export and import ---------------------------------------------------------------------

@pytest.mark.parametrize("method", ["GET", "POST", "PUT", "DELETE"])
def test_export(server, method):
    r = server.request(method, "/api/settings/export")
    assert r.status_code == 200
    body = r.json()
    assert list(body) == ["ok", "data"] and body["ok"] is True
    data = body["data"]
    assert list(data) == ["version", "exported_at", "settings"] and data["version"] == 1
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", data["exported_at"])
    public = settings_of(server)
    assert data["settings"] == {k: v for k, v in public.items() if k not in PUBLIC_TAIL}
    assert list(data["settings"]) == [k for k in public if k not in PUBLIC_TAIL]


CUSTOM = {
    "theme": "dark", "threads": 5, "timezone": "Europe/Berlin", "name_rule": "{user}/{id}",
    "user_name": "画师", "ugoira_format": "gif", "rate_limit": 2.5, "tags_separator": " ",
    "naming_presets": [{"name": "短", "note": "", "rule": "{id}"}],
    "user_names": {"11": "甲"}, "tag_aliases": [{"alias": "cat", "tags": ["猫", "ねこ"]}],
    "match_tag_folders": [{"tag": "猫", "folder": "cats"}], "download_root": "sub/dir",
}


@pytest.mark.parametrize("form", ["export reply", "export record", "bare settings"])
def test_export_import_round_trip(fresh_server, form):
    fresh_server.put("/api/settings", json={**CUSTOM, "retries": 0, "cookie": COOKIE})
    wanted = settings_of(fresh_server)
    reply = fresh_server.get("/api/settings/export").json()
    body = {"export reply": reply, "export record": reply["data"], "bare settings": reply["data"]["settings"]}[form]

    reset = {k: DEFAULTS.get(k, "") for k in CUSTOM if k != "timezone"} | {"timezone": "UTC", "name_rule": "x"}
    assert fresh_server.put("/api/settings", json=reset).status_code == 200
    assert settings_of(fresh_server) != wanted

    r = fresh_server.post("/api/settings/import", data=json.dumps(body, ensure_ascii=False).encode(),
                          headers={"Content-Type": "application/json"})
    assert r.status_code == 200, r.text
    assert list(r.json()) == ["ok", "errors", "settings"] and r.json()["errors"] == []
    assert r.json()["settings"] == wanted
    assert settings_of(fresh_server) == wanted
    assert file_record(fresh_server)["cookie"] == COOKIE


@pytest.mark.parametrize("body,status,saved,error", [
    (b'{"data": 5}', 200, {}, None),
    (b'[{"theme": "dark"}]', 200, {}, None),
    (b'"theme"', 200, {}, None),
    (b'{"data": {"settings": {"threads": "x", "theme": "dark"}}}', 400, {"theme": "dark"}, "threads 必须是整数"),
    (b'{"data": {"theme": "dark", "threads": 6}}', 200, {"theme": "dark", "threads": 6}, None),
    (b'{"settings": {"threads": 7}, "theme": "dark"}', 200, {"threads": 7, "theme": "light"}, None),
    (b'{"data": {"settings": 5, "threads": 2}}', 200, {"threads": 2}, None),
    (b'{"settings": {"timezone": "Mars/Olympus", "language": "en"}}', 400, {"language": "en"},
     "时区无效（示例：Asia/Shanghai）"),
])
def test_import_bodies(fresh_server, body, status, saved, error):
    before = settings_of(fresh_server)
    r = fresh_server.post("/api/settings/import", data=body, headers={"Content-Type": "application/json"})
    assert r.status_code == status, r.text
    if error:
        assert r.json() == {"ok": False, "error": error}
    else:
        assert r.json()["ok"] is True and r.json()["errors"] == []
    after = settings_of(fresh_server)
    assert {k: after[k] for k in saved} == saved
    assert {k: v for k, v in after.items() if k not in saved} == {k: v for k, v in before.items() if k not in saved}


# --- the settings file ---------------------------------------------------------------------

def test_settings_file_after_a_save(fresh_server):
    path = fresh_server.settings_path
    original = path.read_bytes()
    start = datetime.now(ZoneInfo(HARNESS_ZONE)).replace(tzinfo=None, microsecond=0)
    r = fresh_server.put("/api/settings", json={"user_name": "中文名", "threads": 4})
    assert r.status_code == 200
    text = path.read_text("utf-8")
    if not WINE:  # owner-only by its mode; on Windows the user's profile folder keeps it so
        assert mode(path) == 0o600
    record = json.loads(text)
    assert is_subsequence(RECORD_KEYS, list(record)) and list(record)[0] == "cookie"
    assert set(record) >= set(RECORD_KEYS) and not set(record) & set(PUBLIC_TAIL)
    assert (record["user_name"], record["threads"]) == ("中文名", 4)
    assert '"user_name": "中文名"' in text  # written as it is, not escaped
    assert text.startswith('{\n  "cookie": ') and not text.endswith("\n")
    assert not list(path.parent.glob(".tmp-*"))

    backups = list((fresh_server.data_dir / "backups").iterdir())
    assert len(backups) == 1
    when = datetime.strptime(BACKUP_NAME.match(backups[0].name).group(1), "%Y%m%d-%H%M%S")
    assert abs((when - start).total_seconds()) < 120, "backup names carry the local time"
    assert backups[0].read_bytes() == original
    if not WINE:
        assert mode(backups[0]) == 0o600


def test_backups_keep_the_newest_five(fresh_server):
    backups = fresh_server.data_dir / "backups"
    old = [f"settings-2000010{d}-000000.json" for d in range(1, 7)]
    for name in old + ["notes.txt"]:
        (backups / name).write_text("{}")
    assert fresh_server.put("/api/settings", json={"threads": 6}).status_code == 200
    names = sorted(p.name for p in backups.iterdir() if p.name.startswith("settings-"))
    assert len(names) == 5 and names[:4] == old[2:]
    assert BACKUP_NAME.match(names[4]) and names[4] > old[-1]
    assert (backups / "notes.txt").exists()


def test_hand_edited_file_keeps_good_values_only(fresh_server):
    fresh_server.stop()
    edited = {
        "threads": "many", "retries": 7, "theme": 5, "ugoira_format": "bmp", "timezone": "Mars/Olympus",
        "naming_presets": "x", "user_names": {"5": "乙"}, "rate_limit": "0.25", "bogus": 1,
        "cookie": "abc=1", "name_rule": "",
    }
    fresh_server.settings_path.write_text(json.dumps(edited, ensure_ascii=False), "utf-8")
    on_disk = fresh_server.settings_path.read_bytes()
    fresh_server.start()
    s = settings_of(fresh_server)
    assert {k: s[k] for k in ("threads", "retries", "theme", "ugoira_format", "timezone", "naming_presets",
                              "user_names", "rate_limit", "cookie_set", "name_rule")} == {
        "threads": 3, "retries": 7, "theme": "light", "ugoira_format": "webm", "timezone": HARNESS_ZONE,
        "naming_presets": [], "user_names": {"5": "乙"}, "rate_limit": 0.25, "cookie_set": True,
        "name_rule": DEFAULTS["name_rule"]}
    assert "bogus" not in s
    assert fresh_server.settings_path.read_bytes() == on_disk, "loading must not rewrite the file"


@pytest.mark.parametrize("content,set_aside", [
    (b"{", True), (b"null", True), (b"", True), (b'\xff\xfe{"theme": "dark"}', True), (b"[1, 2]", False),
], ids=["open-brace", "null", "empty", "not-utf8", "array"])
def test_unreadable_settings_file(fresh_server, content, set_aside):
    fresh_server.stop()
    fresh_server.settings_path.write_bytes(content)
    before = int(time.time())
    fresh_server.start()
    after = int(time.time())
    assert settings_of(fresh_server)["theme"] == "light"
    broken = list(fresh_server.data_dir.glob("settings.json.broken-*"))
    if set_aside:
        assert len(broken) == 1
        assert before <= int(broken[0].name.rsplit("-", 1)[1]) <= after
        assert broken[0].read_bytes() == content
        record = file_record(fresh_server)
        assert list(record)[0] == "cookie" and record["theme"] == "light"
    else:
        assert broken == []
        assert fresh_server.settings_path.read_bytes() == content
    assert fresh_server.put("/api/settings", json={"theme": "dark"}).status_code == 200
    assert file_record(fresh_server)["theme"] == "dark"


# --- the download folder in desktop mode ---------------------------------------------------

def served(srv, path="where.txt"):
    r = srv.get("/api/file", params={"path": path})
    return r.text if r.status_code == 200 else r.status_code


def test_desktop_download_dir_switches_the_root(server_factory, tmp_path):
    srv = server_factory(DESKTOP_MODE="1")
    (srv.download_dir / "where.txt").write_text("start")
    # A CJK name: on Windows it must reach the file system as UTF-16, not the ANSI code page.
    chosen = tmp_path / "下载目录" / "イラスト"

    r = srv.put("/api/settings", json={"desktop_download_dir": "relative/dir", "theme": "dark"})
    assert r.status_code == 400 and r.json()["error"] == "下载目录必须是绝对路径"
    assert settings_of(srv)["theme"] == "light", "nothing is saved when the folder is refused"

    r = srv.put("/api/settings", json={"desktop_download_dir": f"  {server_path(chosen)}  "})
    assert r.status_code == 200, r.text
    assert r.json()["settings"]["desktop_download_dir"] == server_path(chosen)
    assert chosen.is_dir()
    (chosen / "where.txt").write_text("chosen")
    assert served(srv) == "chosen"

    srv.restart()
    assert served(srv) == "chosen"

    assert srv.put("/api/settings", json={"desktop_download_dir": " "}).status_code == 200
    assert served(srv) == "start"
    srv.restart()
    assert served(srv) == "start"


def test_desktop_download_dir_that_cannot_be_made(server_factory, tmp_path):
    srv = server_factory(DESKTOP_MODE="1")
    blocker = tmp_path / "a-file"
    blocker.write_text("x")
    r = srv.put("/api/settings", json={"desktop_download_dir": server_path(blocker / "sub"), "theme": "dark"})
    assert r.status_code == 400 and r.json()["error"].startswith("无法创建下载目录：")
    s = settings_of(srv)
    assert (s["desktop_download_dir"], s["theme"]) == ("", "light")


def test_desktop_download_dir_is_inert_outside_desktop_mode(fresh_server, tmp_path):
    (fresh_server.download_dir / "where.txt").write_text("start")
    chosen = tmp_path / "chosen"
    chosen.mkdir()
    (chosen / "where.txt").write_text("chosen")

    r = fresh_server.put("/api/settings", json={"desktop_download_dir": "rel", "theme": "dark"})
    assert r.status_code == 400 and r.json()["error"] == "下载目录必须是绝对路径"
    assert settings_of(fresh_server)["theme"] == "dark", "valid members are saved next to the refused one"

    assert fresh_server.put("/api/settings", json={"desktop_download_dir": server_path(chosen)}).status_code == 200
    assert settings_of(fresh_server)["desktop_download_dir"] == server_path(chosen)
    assert served(fresh_server) == "start"

    # The stored choice takes effect once the server starts in desktop mode.
    fresh_server.restart(DESKTOP_MODE="1")
    assert served(fresh_server) == "chosen"
