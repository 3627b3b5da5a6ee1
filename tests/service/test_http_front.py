"""The HTTP front seen from outside: envelope, headers, methods, bodies, static files, the
downloaded-file endpoint, connection handling, cross-site refusals and hostile input."""

from __future__ import annotations

import base64
import hashlib
import os
import re
import socket
import subprocess
from concurrent.futures import ThreadPoolExecutor
from email.utils import parsedate_to_datetime
from urllib.parse import quote

import pytest
import requests

from server import ServerProcess, project_version, read_reply, web_dir

VERSION = project_version()
from task_helpers import wait_for

JSON_TYPE = "application/json; charset=utf-8"

def assert_error(r, status, message):
    """An error reply in the envelope, from requests or from a raw exchange."""
    body = r.json()
    assert (r.status_code if hasattr(r, "status_code") else r.status) == status, body
    assert body == {"ok": False, "error": message}


def theme(server):
    return server.get("/api/settings").json()["settings"]["theme"]


# --- envelope and headers ------------------------------------------------------------------

def test_health_reply_and_headers(server):
    r = server.get("/api/health")
    assert r.status_code == 200
    assert r.json() == {"ok": True, "service": "nimbrel", "version": VERSION}
    # The launcher and scripts read the raw text; separators are part of the contract.
    assert r.content == b'{"ok": true, "service": "nimbrel", "version": "%s"}' % VERSION.encode()
    assert r.headers["Content-Type"] == JSON_TYPE
    assert r.headers["Cache-Control"] == "no-store"
    assert r.headers["Server"].split()[0] == f"Nimbrel/{VERSION}"
    assert parsedate_to_datetime(r.headers["Date"]) is not None
    assert int(r.headers["Content-Length"]) == len(r.content)


def test_version_comes_from_environment(server_factory):
    srv = server_factory(APP_VERSION="9.8.7-test")
    r = srv.get("/api/health")
    assert r.json()["version"] == "9.8.7-test"
    assert r.headers["Server"].split()[0] == "Nimbrel/9.8.7-test"


def test_debug_log_lines(server_factory):
    srv = server_factory(DEBUG="1")
    srv.get("/api/nope", params={"marker": "m1"})
    # The access line is written once the reply has gone out, so it may trail the reply.
    lines = wait_for(lambda: [ln for ln in srv.app_log().splitlines()
                              if "marker=m1" in ln] and srv.app_log().splitlines(), what="access line")
    stamp = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}"
    assert any(re.fullmatch(stamp + r" INFO Nimbrel listening on 127\.0\.0\.1:" + str(srv.port), line)
               for line in lines), lines
    access = [line for line in lines if "marker=m1" in line]
    assert len(access) == 1 and re.match(stamp + r" DEBUG 127\.0\.0\.1 - .*/api/nope", access[0]), lines
    wait_for(lambda: any(line.endswith(access[0].split(" ", 2)[2]) for line in srv.stderr().splitlines()),
             what="access line on stderr")


def test_error_text_is_unescaped_utf8(server):
    r = server.get("/api/nope")
    assert r.headers["Content-Type"] == JSON_TYPE
    assert r.headers["Cache-Control"] == "no-store"
    assert r.content == '{"ok": false, "error": "接口不存在：/api/nope"}'.encode("utf-8")


@pytest.mark.parametrize("method,target,path", [
    ("GET", "/api/nope", "/api/nope"),
    ("POST", "/api/nope?x=1&y=2", "/api/nope"),
    ("DELETE", "/api/", "/api/"),
    # These exist only for POST; any other method falls through to the final not-found reply.
    ("GET", "/api/settings/import", "/api/settings/import"),
    ("GET", "/api/login/check", "/api/login/check"),
    ("GET", "/api/desktop/shutdown", "/api/desktop/shutdown"),
    ("GET", "/api/desktop/open-folder", "/api/desktop/open-folder"),
    ("POST", "/api/file?path=a.txt", "/api/file"),
    # The path is decoded before it is matched and reported.
    ("GET", "/api/%E4%B8%AD%E6%96%87", "/api/中文"),
    ("GET", "/api/settings%2Fnope", "/api/settings/nope"),
])
def test_unknown_api_path(server, method, target, path):
    assert_error(server.request(method, target), 404, "接口不存在：" + path)


@pytest.mark.parametrize("target", ["/", "/api/settings", "/api/nope", "/no/such/page", "/api/file?path=x"])
def test_options_answers_204_without_cors_headers(server, target):
    r = server.request("OPTIONS", target, headers={"Access-Control-Request-Method": "POST"})
    assert r.status_code == 204
    assert r.content == b""
    assert r.headers["Content-Type"].startswith("text/plain")
    assert r.headers["Cache-Control"] == "public, max-age=3600"
    assert not [h for h in r.headers if h.lower().startswith("access-control-")]


@pytest.mark.parametrize("method,target,body", [
    ("HEAD", "/", b""), ("HEAD", "/api/health", b""), ("PATCH", "/api/settings", b'{"theme": "dark"}'),
    ("PATCH", "/", b""),
])
def test_unsupported_methods_get_501(server, method, target, body):
    r = server.raw(method, target, {"Content-Length": str(len(body))}, body)
    assert r.status == 501
    assert not r.headers.get("content-type", "").startswith("application/json")
    assert theme(server) == "light"


# --- request bodies --------------------------------------------------------------------------

def test_oversized_body_is_refused_unread(server):
    with server.connect() as sock:
        sock.sendall(
            f"POST /api/settings HTTP/1.1\r\nHost: {server.host_header}\r\n"
            "Content-Type: application/json\r\nContent-Length: 16777217\r\n\r\n".encode()
            + b'{"theme": "dark"'
        )
        reply = read_reply(sock)
    assert reply is not None
    assert_error(reply, 413, "请求体过大")
    assert reply.headers["content-type"] == JSON_TYPE
    assert server.healthy()
    assert theme(server) == "light"


SMUGGLED = b'PUT /api/settings HTTP/1.1\r\nHost: {host}\r\nContent-Length: 17\r\n\r\n{"theme": "dark"}'


@pytest.mark.parametrize("method,length,extra,status", [
    ("POST", 16777217, "", 413),
    ("POST", 16777217, "Origin: http://evil.example\r\nContent-Type: text/plain\r\n", 403),
    ("PATCH", None, "", 501),
], ids=["413", "413-foreign-origin", "501"])
def test_refused_body_is_never_run_as_a_request(fresh_server, method, length, extra, status):
    """The bytes of a body the server refused to read are not a new request, or a foreign page
    could hide a same-origin request inside its oversized body."""
    inner = SMUGGLED.replace(b"{host}", fresh_server.host_header.encode())
    head = (f"{method} /api/settings HTTP/1.1\r\nHost: {fresh_server.host_header}\r\n{extra}"
            f"Content-Length: {length or len(inner)}\r\n\r\n").encode()
    with fresh_server.connect(timeout=5) as sock:
        sock.sendall(head)
        first = read_reply(sock)
        assert first.status == status
        try:
            # The body arrives after the refusal, as it does from a browser uploading it.
            sock.sendall(inner)
            sock.settimeout(1)
            second = read_reply(sock)
        except OSError:
            second = None
    assert second is None, second.body[:200]
    assert theme(fresh_server) == "light"


@pytest.mark.parametrize("body", [
    b"{", b"not json", b'{"theme": "dark",}', b"\xff\xfe{}", b'{"theme": "\xff"}',
    b'{"theme": "\xed\xa0\x80"}',  # an encoded surrogate is not UTF-8
], ids=["open-brace", "word", "trailing-comma", "bom-like-bytes", "bad-byte-in-string", "surrogate"])
@pytest.mark.parametrize("method,path", [
    ("PUT", "/api/settings"), ("POST", "/api/settings/import"), ("DELETE", "/api/nope"),
])
def test_invalid_json_body_is_refused(server, method, path, body):
    r = server.request(method, path, data=body, headers={"Content-Type": "application/json"})
    assert_error(r, 400, "请求体不是合法 JSON")
    assert theme(server) == "light"


@pytest.mark.parametrize("body", [b"[1]", b'["theme", "dark"]', b"5", b'"dark"', b"null", b"true", b""])
def test_non_object_json_body_counts_as_empty(server, body):
    r = server.put("/api/settings", data=body, headers={"Content-Type": "application/json"})
    assert r.status_code == 200, r.text
    assert r.json()["ok"] is True and r.json()["errors"] == []
    assert r.json()["settings"]["theme"] == "light"


def test_get_body_is_not_read(server):
    """A GET that carries a malformed body is answered as if it had none."""
    r = server.raw("GET", "/api/health", {"Content-Length": "3"}, b"{{{")
    assert r.status == 200 and r.json()["ok"] is True


# --- static files ----------------------------------------------------------------------------

@pytest.mark.parametrize("target", ["/", "/index.html"])
def test_page_names_the_version_and_sends_its_policy(server, target):
    r = server.get(target)
    assert r.status_code == 200
    page = (web_dir() / "index.html").read_text()
    assert r.text == page.replace("{{version}}", VERSION)
    assert f'<script type="module" src="/static/{VERSION}/app.js">' in r.text
    assert r.headers["Content-Type"] == "text/html; charset=utf-8"
    assert r.headers["Cache-Control"] == "no-cache"
    csp = r.headers["Content-Security-Policy"]
    inline = re.search(r"<script>(.*?)</script>", page, re.S).group(1)
    digest = base64.b64encode(hashlib.sha256(inline.encode()).digest()).decode()
    assert f"script-src 'self' 'sha256-{digest}';" in csp
    assert "img-src 'self' data:" in csp and "object-src 'none'" in csp and "unsafe-inline" not in csp


def test_versioned_assets_are_kept_for_good(server):
    r = server.get(f"/static/{VERSION}/js/api.js")
    assert r.status_code == 200
    assert r.content == (web_dir() / "static/js/api.js").read_bytes()
    assert r.headers["Cache-Control"] == "public, max-age=31536000, immutable"
    assert "Content-Security-Policy" not in r.headers
    assert server.get("/static/0.0.1/js/api.js").status_code == 404


@pytest.mark.parametrize("target,file,ctype", [
    ("/static/app.js", "static/app.js", "text/javascript; charset=utf-8"),
    ("/static/app.js?v=3", "static/app.js", "text/javascript; charset=utf-8"),
    ("/static/style.css", "static/style.css", "text/css; charset=utf-8"),
    ("/static/favicon.svg", "static/favicon.svg", "image/svg+xml"),
    ("/favicon.ico", "static/favicon.svg", "image/svg+xml"),
    ("/favicon.svg", "static/favicon.svg", "image/svg+xml"),
])
def test_static_file(server, target, file, ctype):
    r = server.get(target)
    assert r.status_code == 200
    assert r.content == (web_dir() / file).read_bytes()
    assert r.headers["Content-Type"].split(";")[0] == ctype.split(";")[0]
    if ";" in ctype:
        assert r.headers["Content-Type"] == ctype
    assert r.headers["Cache-Control"] == "public, max-age=3600"


@pytest.mark.parametrize("target", [
    "/nope", "/api", "/index.htm", "/static", "/static/", "/static/missing.js", "/web/index.html",
    "/static/../app/server", "/static/../../CMakeLists.txt",
    "/static/%2e%2e/%2e%2e/CMakeLists.txt", "/static/..%2f..%2fCMakeLists.txt",
    "/static/%2e%2e%5c%2e%2e%5cCMakeLists.txt", "/static/%2Fetc%2Fpasswd", "/static//etc/passwd",
    "/static/app.js%00.css",
])
def test_static_not_found(server, target):
    # Sent raw: an HTTP client library would tidy the dot segments away before sending.
    r = server.raw("GET", target)
    assert r is not None
    assert_error(r, 404, "Not found")


# --- downloaded files ------------------------------------------------------------------------

@pytest.fixture(scope="module")
def files(server, tmp_path_factory):
    root = server.download_dir
    outside = tmp_path_factory.mktemp("outside")
    (outside / "secret.txt").write_text("secret")
    (root / "sub").mkdir()
    content = {
        "a.txt": "hello 中文\n".encode("utf-8"),
        "book.epub": b"PK\x03\x04epub",
        "pic.png": b"\x89PNG\r\n\x1a\n",
        "noext": b"\x00\x01\x02",
        "sub/中文 名#1.txt": "内容".encode("utf-8"),
        "sub/plain.txt": b"plain",
    }
    for name, data in content.items():
        (root / name).write_bytes(data)
    os.symlink(outside / "secret.txt", root / "escape.txt")
    os.symlink(outside, root / "outdir")
    os.symlink(root / "sub" / "plain.txt", root / "inner-link.txt")
    return content


@pytest.mark.parametrize("path,source,ctype", [
    ("a.txt", "a.txt", "text/plain; charset=utf-8"),
    ("book.epub", "book.epub", "application/epub+zip"),
    ("pic.png", "pic.png", "image/png"),
    ("noext", "noext", "application/octet-stream"),
    ("sub/中文 名#1.txt", "sub/中文 名#1.txt", "text/plain; charset=utf-8"),
    ("/sub/plain.txt", "sub/plain.txt", "text/plain; charset=utf-8"),
    ("sub\\plain.txt", "sub/plain.txt", "text/plain; charset=utf-8"),
    ("./sub//plain.txt", "sub/plain.txt", "text/plain; charset=utf-8"),
    ("inner-link.txt", "sub/plain.txt", "text/plain; charset=utf-8"),
])
def test_file_served(server, files, path, source, ctype):
    r = server.get("/api/file", params={"path": path, "t": "1"})
    assert r.status_code == 200, r.text
    assert r.content == files[source]
    assert r.headers["Content-Type"] == ctype
    assert r.headers["Cache-Control"] == "public, max-age=86400"
    assert "Expires" not in r.headers and "Pragma" not in r.headers


def test_file_name_percent_encoded_by_hand(server, files):
    r = server.raw("GET", "/api/file?path=" + quote("sub/中文 名#1.txt", safe=""))
    assert r.status == 200 and r.body == files["sub/中文 名#1.txt"]


@pytest.mark.parametrize("query,status,message", [
    ("", 400, "缺少文件路径"),
    ("?path=", 400, "缺少文件路径"),
    ("?other=a.txt", 400, "缺少文件路径"),
    ("?path=..%2Fsecret.txt", 403, "非法文件路径"),
    ("?path=sub%2F..%2F..%2Fx", 403, "非法文件路径"),
    ("?path=sub%5C..%5C..%5Cx", 403, "非法文件路径"),
    ("?path=C%3A%2Fwindows", 403, "非法文件路径"),
    ("?path=a.txt%00.png", 403, "非法文件路径"),
    ("?path=%2F", 403, "非法文件路径"),
    ("?path=escape.txt", 403, "非法文件路径"),
    ("?path=outdir%2Fsecret.txt", 403, "非法文件路径"),
    ("?path=sub", 404, "文件不存在"),
    ("?path=missing.txt", 404, "文件不存在"),
    # A leading slash makes the path relative to the download root, never the file system root.
    ("?path=%2Fetc%2Fpasswd", 404, "文件不存在"),
])
def test_file_refused(server, files, query, status, message):
    r = server.raw("GET", "/api/file" + query)
    assert r.headers["content-type"] == JSON_TYPE
    assert_error(r, status, message)


# --- connections -----------------------------------------------------------------------------

def _request(server, method, target, body=b"", extra=""):
    length = f"Content-Length: {len(body)}\r\n" if method != "GET" else ""
    return f"{method} {target} HTTP/1.1\r\nHost: {server.host_header}\r\n{extra}{length}\r\n".encode() + body


def test_one_connection_carries_many_requests(server, files):
    """Every kind of reply must carry an exact length, or the next reply on the connection
    would be read from the wrong place."""
    exchanges = [
        ("GET", "/api/health", b"", 200),
        ("GET", "/static/app.js", b"", 200),
        ("GET", "/api/nope", b"", 404),
        ("GET", "/nope", b"", 404),
        ("PUT", "/api/settings", b'{"threads": 3}', 200),
        ("PUT", "/api/settings", b"{", 400),
        ("GET", "/api/file?path=a.txt", b"", 200),
        ("GET", "/api/file?path=..%2Fx", b"", 403),
        ("OPTIONS", "/", b"", 204),
        ("GET", "/", b"", 200),
    ] * 3
    with server.connect() as sock:
        pending = bytearray()
        for method, target, body, status in exchanges:
            sock.sendall(_request(server, method, target, body))
            reply = read_reply(sock, pending)
            assert reply is not None, f"connection closed before the reply to {method} {target}"
            assert reply.status == status, (method, target, reply.body)
            assert reply.headers.get("connection", "").lower() != "close"


@pytest.mark.parametrize("exchanges", [
    [("GET", "/api/health", b"", 200), ("GET", "/api/nope", b"", 404), ("GET", "/static/style.css", b"", 200)],
    # Plain GETs the waiting room answers itself between requests that need a thread: the replies
    # must still leave in the order the requests came.
    [("GET", "/api/health", b"", 200), ("PUT", "/api/settings", b'{"threads": 3}', 200),
     ("GET", "/static/app.js", b"", 200), ("GET", "/api/status", b"", 200),
     ("PUT", "/api/settings", b"{", 400), ("GET", "/", b"", 200), ("GET", "/api/health", b"", 200)],
], ids=["gets", "mixed"])
def test_pipelined_requests_are_answered_in_order(server, exchanges):
    with server.connect(timeout=5) as sock:
        sock.sendall(b"".join(_request(server, m, t, b) for m, t, b, _ in exchanges))
        pending = bytearray()
        replies = [read_reply(sock, pending) for _ in exchanges]
    assert [r.status for r in replies] == [status for *_, status in exchanges]
    assert replies[0].json()["service"] == "nimbrel"


def test_both_lanes_send_the_same_reply(server):
    """A plain GET is answered by the waiting room, the same GET with a Range header by a request
    thread (ranges apply to downloaded files only): apart from the date, the replies agree."""
    for target in ["/api/health", "/", "/static/style.css", "/nope", "/api/thumb?url=x"]:
        replies = []
        for extra in ["", "Range: bytes=0-\r\n"]:
            with server.connect() as sock:
                sock.sendall(_request(server, "GET", target, extra=extra))
                replies.append(read_reply(sock))
        quick, threaded = replies
        for reply in replies:
            reply.headers.pop("date")
        assert (quick.status, quick.headers, quick.body) == (threaded.status, threaded.headers, threaded.body), target


def test_slow_reader_gets_every_reply_whole(server):
    """Replies a client does not read fill the socket: the rest must still arrive whole and in
    order once it reads, and nobody else waits meanwhile."""
    style = (web_dir() / "static/style.css").read_bytes()
    count = 300  # about 15 MB of replies, far beyond what the socket buffers hold
    with server.connect(timeout=15) as sock:
        sock.sendall(_request(server, "GET", "/static/style.css") * count + _request(server, "GET", "/api/health"))
        assert server.get("/api/health").status_code == 200
        pending = bytearray()
        bodies = [read_reply(sock, pending).body for _ in range(count)]
        assert read_reply(sock, pending).json()["service"] == "nimbrel"
    assert all(body == style for body in bodies)


def test_request_then_half_close_is_answered(server):
    with server.connect() as sock:
        sock.sendall(_request(server, "GET", "/api/health"))
        sock.shutdown(socket.SHUT_WR)
        assert read_reply(sock).status == 200
        assert sock.recv(1) == b"", "the connection stays open after the client has ended"


def test_busy_port_stops_the_second_server(server, tmp_path):
    other = ServerProcess(tmp_path / "data", tmp_path / "download", tmp_path)
    proc = other.launch(server.port)
    try:
        code = proc.wait(3)
    except subprocess.TimeoutExpired:
        code = None
    finally:
        other.stop()
    assert code not in (None, 0), "a second server shares the port instead of failing to bind"
    assert "cannot listen" in other.stderr()
    assert server.healthy()


def test_stalled_client_does_not_block_others(server):
    with server.connect() as stalled:
        stalled.sendall(b"GET /api/hea")
        assert server.get("/api/health").status_code == 200
        assert server.get("/static/style.css").status_code == 200


def test_concurrent_burst(server, files):
    checks = [
        ("/api/health", lambda r: r.json()["service"] == "nimbrel"),
        ("/api/settings", lambda r: r.json()["settings"]["cookie_set"] is False),
        ("/static/app.js", lambda r: r.content == (web_dir() / "static/app.js").read_bytes()),
        ("/api/file?path=a.txt", lambda r: r.content == files["a.txt"]),
        ("/api/nope", lambda r: r.status_code == 404),
    ]

    def worker(n):
        failures = []
        with requests.Session() as s:
            s.trust_env = False
            for i in range(20):
                path, ok = checks[(n + i) % len(checks)]
                r = s.get(server.base_url + path, timeout=15)
                if not ok(r):
                    failures.append((path, r.status_code, r.content[:200]))
        return failures

    with ThreadPoolExecutor(32) as pool:
        results = list(pool.map(worker, range(32)))
    assert [f for fs in results for f in fs] == []


# --- cross-site refusals ---------------------------------------------------------------------

def test_foreign_origin_cannot_change_settings(server):
    r = server.post("/api/settings", data='{"theme": "dark", "threads": 7}',
                    headers={"Origin": "http://evil.example", "Content-Type": "text/plain"})
    assert r.status_code == 403
    assert r.json()["ok"] is False and "ALLOWED_ORIGINS" in r.json()["error"]
    assert r.headers["Content-Type"] == JSON_TYPE
    s = server.get("/api/settings").json()["settings"]
    assert (s["theme"], s["threads"]) == ("light", 3)


def test_foreign_origin_refused_before_the_body_is_read(server):
    r = server.post("/api/settings", data=b"{not json", headers={"Origin": "http://evil.example"})
    assert r.status_code == 403, r.text
    assert "ALLOWED_ORIGINS" in r.json()["error"]


@pytest.mark.parametrize("origin", [
    "http://evil.example", "null", "http://127.0.0.1", "http://127.0.0.1:1",
    "http://localhost:{port}", "http://127.0.0.1:{port}.evil.example", "http://evil.example/127.0.0.1:{port}",
])
@pytest.mark.parametrize("method,target", [
    ("GET", "/api/settings"), ("GET", "/api/settings/export"), ("GET", "/api/file?path=a.txt"),
    ("PUT", "/api/settings"), ("GET", "/api/nope"),
])
def test_foreign_origin_refused(server, files, origin, method, target):
    r = server.request(method, target, headers={"Origin": origin.format(port=server.port)})
    assert r.status_code == 403, r.text
    assert "ALLOWED_ORIGINS" in r.json()["error"]


@pytest.mark.parametrize("host,origin", [
    ("{h}", None),
    ("{h}", "http://{h}"),
    ("{h}", "http://{h}/"),
    ("localhost:{port}", "http://localhost:{port}"),
    ("localhost", None),
    ("LOCALHOST:{port}", "http://localhost:{port}"),
    ("127.0.0.2:80", None),
    ("[::1]:{port}", "http://[::1]:{port}"),
])
def test_own_origin_and_loopback_hosts_pass(server, host, origin):
    fmt = dict(h=server.host_header, port=server.port)
    headers = {"Host": host.format(**fmt)}
    if origin:
        headers["Origin"] = origin.format(**fmt)
    r = server.raw("PUT", "/api/settings", headers, b'{"theme": "light"}')
    assert r.status == 200, r.body
    assert server.raw("GET", "/", headers).status == 200


def test_foreign_origin_does_not_affect_static_files(server):
    r = server.get("/static/app.js", headers={"Origin": "http://evil.example"})
    assert r.status_code == 200


@pytest.mark.parametrize("host", [
    "evil.example", "evil.example:{port}", "127.0.0.1.evil.example", "localhost.evil.example:{port}",
    "0.0.0.0:{port}", "10.0.0.1", "[::2]:{port}",
])
@pytest.mark.parametrize("target", ["/api/health", "/", "/static/app.js", "/api/file?path=a.txt"])
def test_foreign_host_refused(server, files, host, target):
    r = server.raw("GET", target, {"Host": host.format(port=server.port)})
    assert r.status == 403, r.body
    assert "ALLOWED_HOSTS" in r.json()["error"]


def test_allow_lists(server_factory):
    srv = server_factory(ALLOWED_ORIGINS="https://app.example.com, http://other.example:8080",
                         ALLOWED_HOSTS="nimbrel.lan,proxy.example")
    passing = [
        {"Origin": "https://app.example.com"},
        {"Origin": "http://other.example:8080"},
        {"Host": "nimbrel.lan:4215", "Origin": "http://nimbrel.lan:4215"},
        {"Host": "proxy.example"},
        {"Host": "proxy.example", "Origin": "https://app.example.com"},
    ]
    refused = [
        ({"Origin": "http://app.example.com"}, "ALLOWED_ORIGINS"),
        ({"Origin": "https://evil.example"}, "ALLOWED_ORIGINS"),
        ({"Host": "other.lan"}, "ALLOWED_HOSTS"),
        ({"Host": "nimbrel.lan", "Origin": "https://evil.example"}, "ALLOWED_ORIGINS"),
    ]
    for headers in passing:
        r = srv.raw("POST", "/api/settings", headers, b'{"theme": "dark"}')
        assert r.status == 200, (headers, r.body)
    for headers, variable in refused:
        r = srv.raw("POST", "/api/settings", headers, b'{"theme": "light"}')
        assert r.status == 403, (headers, r.body)
        assert variable in r.json()["error"]
    assert theme(srv) == "dark"


# --- hostile input ---------------------------------------------------------------------------

@pytest.mark.parametrize("method,target", [
    ("GET", b"/api/%FF"),
    ("GET", b"/api/%C0%AF%C0%AF"),
    ("GET", b"/api/\xff\xfe"),
    ("POST", b"/api/tasks/%FF/%FE"),
    ("GET", b"/api/file?path=%FF.txt"),
    ("GET", b"/api/file?path=\xff.txt"),
    ("GET", b"/api/file?%FF=%FE&path=%"),
    ("GET", b"/static/%FF%FE.js"),
    ("GET", b"/\xc3\x28"),
    ("GET", b"/api/nope?%ZZ=%"),
    ("PUT", b"/api/settings?a=%FF"),
])
def test_undecodable_paths_are_answered(server, method, target):
    r = server.raw(method, target)
    if r is not None:
        assert r.status < 500, r.body
        if r.headers.get("content-type") == JSON_TYPE:
            assert r.json()["ok"] in (True, False)  # the reply itself must be valid UTF-8 JSON
    assert server.healthy()


@pytest.mark.parametrize("payload", [
    b"GARBAGE\r\n\r\n",
    b"\x00\x01\x02\x03\r\n\r\n",
    b"GET / HTTP/9.9\r\n\r\n",
    b"GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " + b"a" * 100_000 + b"\r\n\r\n",
    b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X-H: v\r\n" * 2000 + b"\r\n",
    b"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
    b"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
    b"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{\"theme\"",
    b"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
    b"GET /api/health HTTP/1.1\r\n",
], ids=["word", "binary", "version", "long-header", "long-target", "many-headers", "negative-length",
        "huge-length", "short-body", "bad-chunk", "cut-off"])
def test_garbage_on_the_socket(server, payload):
    with server.connect(timeout=5) as sock:
        try:
            sock.sendall(payload)
            sock.shutdown(1)  # half-close: the server sees the end of what we had to say
            while sock.recv(65536):
                pass
        except (ConnectionError, TimeoutError, OSError):
            pass
    assert server.healthy()
    assert theme(server) == "light"
