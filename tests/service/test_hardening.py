"""Hostile clients and faults: deep JSON, connection floods and slow heads, stopping under load,
ambiguous request framing, ids that would reach pixiv URLs, DNS rebinding off loopback, the
thumbnail proxy's redirects, size and trickle limits, and byte ranges of downloaded files."""

from __future__ import annotations

import hashlib
import http.server
import resource
import signal
import socket
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
import requests

from server import read_reply
from task_helpers import QUICK, VALID_COOKIE, error, ok, put_settings


def nested(depth: int) -> bytes:
    return b"[" * depth + b"]" * depth


def server_threads(srv) -> int:
    for line in open(f"/proc/{srv.proc.pid}/status"):
        if line.startswith("Threads:"):
            return int(line.split()[1])
    raise AssertionError("no thread count")


# --- 1. deeply nested JSON ------------------------------------------------------------------------

@pytest.mark.parametrize("method,path,wrap", [
    ("PUT", "/api/settings", lambda deep: b'{"theme": ' + deep + b"}"),
    ("POST", "/api/tasks", lambda deep: b'{"works": ' + deep + b"}"),
    ("POST", "/api/tasks", lambda deep: b'{"ids": ["1"], "options": {"filters": ' + deep + b"}}"),
    ("POST", "/api/subscriptions", lambda deep: b'{"uid": "1", "options": ' + deep + b"}"),
    ("POST", "/api/settings/import", lambda deep: deep),
], ids=["settings", "works", "filters", "subscription-options", "import"])
def test_deeply_nested_json_is_invalid(server, method, path, wrap):
    r = server.request(method, path, data=wrap(nested(100_000)), headers={"Content-Type": "application/json"})
    error(r, 400, "请求体不是合法 JSON")
    assert server.healthy()


def test_nesting_within_the_limit_is_read(server):
    r = server.put("/api/settings", data=b'{"unknown_key": ' + nested(200) + b"}")
    assert r.status_code == 200 and r.json()["ok"] is True


# --- 2. connections: idle floods, slow heads --------------------------------------------------------

@pytest.fixture
def many_descriptors():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, 4096)
    if wanted < 1200:
        pytest.skip(f"open-file limit {hard} is too low for 1,000 connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_a_thousand_idle_connections_leave_health_fast(fresh_server, many_descriptors):
    idle = []
    try:
        for _ in range(1000):
            idle.append(socket.create_connection((fresh_server.host, fresh_server.port), timeout=5))
        # Half of them have started a request head and stopped.
        for sock in idle[::2]:
            sock.sendall(b"GET /api/hea")
        time.sleep(0.5)
        started = time.monotonic()
        for _ in range(20):
            assert fresh_server.get("/api/health", timeout=5).status_code == 200
        assert time.monotonic() - started < 10
        # Idle connections hold no thread of their own.
        assert server_threads(fresh_server) < 100
    finally:
        for sock in idle:
            sock.close()
    assert fresh_server.healthy()


@pytest.mark.parametrize("start", [
    b"GET /api/health HTTP/1.1\r\nX-Slow: ",
    # A whole head, then a body of 16,000 bytes one byte at a time: the body may take the head's
    # 15 s plus about 2 s for its length, never the hours that per-read timeouts alone would allow.
    b"POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    b"Content-Length: 16000\r\n\r\n{\"threads\": 2, \"x\": \"",
], ids=["head", "body"])
def test_a_trickled_request_is_cut_off(fresh_server, start):
    with fresh_server.connect(timeout=30) as sock:
        sock.sendall(start)
        started = time.monotonic()
        ended = None
        while time.monotonic() - started < 40:
            try:
                sock.sendall(b"a")
            except OSError:
                ended = time.monotonic() - started
                break
            sock.settimeout(2)
            try:
                data = sock.recv(4096)
                if not data or b"HTTP/1.1 " in data:
                    ended = time.monotonic() - started
                    break
            except socket.timeout:
                pass
        assert ended is not None and ended < 30, "a trickling request held its connection"
        assert ended > 10, "cut off before its deadline: was the request refused for another reason?"
    assert fresh_server.healthy()
    assert fresh_server.get("/api/settings").json()["settings"]["threads"] != 2


# --- 3. stopping under load ------------------------------------------------------------------------

def test_sigterm_under_load_ends_cleanly(fresh_server):
    stop = threading.Event()

    def client():
        with requests.Session() as s:
            s.trust_env = False
            while not stop.is_set():
                try:
                    s.get(fresh_server.base_url + "/api/status", timeout=5)
                except requests.RequestException:
                    return

    with ThreadPoolExecutor(8) as pool:
        for _ in range(8):
            pool.submit(client)
        time.sleep(1.0)
        fresh_server.proc.send_signal(signal.SIGTERM)
        code = fresh_server.proc.wait(10)
        stop.set()
    assert code == 0, fresh_server.stderr()[-2000:]
    assert "AddressSanitizer" not in fresh_server.stderr()
    fresh_server.proc = None


def test_sigterm_as_soon_as_the_port_is_bound_ends(fresh_server):
    """The window between binding and serving: a stop there must still end the process."""
    fresh_server.stop()
    proc = fresh_server.launch(fresh_server.port)
    try:
        deadline = time.monotonic() + 20
        while True:  # the kernel accepts connections as soon as the socket listens
            try:
                socket.create_connection((fresh_server.host, fresh_server.port), timeout=1).close()
                break
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.002)
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(10) == 0
    finally:
        fresh_server.proc = None
        if proc.poll() is None:
            proc.kill()


# --- 13. request framing and ids ---------------------------------------------------------------------

@pytest.mark.parametrize("lengths,extra,status", [
    (["5", "17"], "", 400),
    (["17", "5"], "", 400),
    (["abc"], "", 400),
    (["+17"], "", 400),
    (["17"], "Transfer-Encoding: chunked\r\n", 400),
    (["99999999999999999999"], "", 413),
    (["18446744073709551633"], "", 413),  # 2**64 + 17: wraps to 17 where lengths overflow
], ids=["two-lengths", "two-lengths-reversed", "word", "plus-sign", "with-chunked", "twenty-digits", "wraps"])
def test_ambiguous_body_length_is_refused_and_ends_the_connection(fresh_server, lengths, extra, status):
    body = b'{"theme": "dark"}'
    head = f"PUT /api/settings HTTP/1.1\r\nHost: {fresh_server.host_header}\r\n{extra}"
    head += "".join(f"Content-Length: {n}\r\n" for n in lengths)
    with fresh_server.connect(timeout=5) as sock:
        sock.sendall(head.encode() + b"\r\n" + body + b"GET /api/health HTTP/1.1\r\n\r\n")
        first = read_reply(sock)
        assert first.status == status, first.body
        sock.settimeout(2)
        try:
            second = read_reply(sock)
        except OSError:
            second = None
    assert second is None
    assert fresh_server.get("/api/settings").json()["settings"]["theme"] == "light"


def test_repeated_equal_lengths_are_one_length(server):
    r = server.raw("PUT", "/api/settings", {"Content-Length": "2", "content-length": "2"}, b"{}")
    assert r.status == 200, r.body


@pytest.mark.parametrize("method,path,body", [
    ("GET", "/api/bookmarks?uid=1%20OR%201=1", None),
    ("GET", "/api/following?uid=1/../2", None),
    ("GET", "/api/user?id=1%3Fx%3D1", None),
    ("GET", "/api/illust?id=1%2F..%2Fuser", None),
    ("POST", "/api/tasks", {"works": [{"id": "1/../../user/self", "type": 0}]}),
    ("POST", "/api/tasks", {"ids": ["4?x=1", "5/../6"]}),
])
def test_ids_that_are_not_numbers_never_reach_pixiv(server_factory, fake_pixiv, method, path, body):
    fake_pixiv.reset()
    srv = server_factory(**fake_pixiv.env())
    put_settings(srv, cookie=VALID_COOKIE, **QUICK)
    before = fake_pixiv.count("/ajax/")
    r = srv.request(method, path, json=body)
    assert r.status_code == 400, r.text
    assert fake_pixiv.count("/ajax/") == before


# --- 12. Host names off loopback -----------------------------------------------------------------------

def test_dns_names_need_listing_off_loopback(server_factory):
    srv = server_factory(HOST="0.0.0.0", ALLOWED_HOSTS="nas.lan")
    srv.host = "127.0.0.1"
    port = srv.port
    for host in ["192.168.1.20:%d" % port, "10.0.0.1", "[fd00::1]:%d" % port, "localhost:%d" % port,
                 "127.0.0.1", "nas.lan:%d" % port, "NAS.lan"]:
        r = srv.raw("GET", "/api/health", {"Host": host})
        assert r.status == 200, (host, r.body)
    for host in ["evil.example", "evil.example:%d" % port, "192.168.1.20.evil.example", "1.2.3.4.5"]:
        r = srv.raw("GET", "/api/health", {"Host": host})
        assert r.status == 403, (host, r.body)
        assert "ALLOWED_HOSTS" in r.json()["error"]


# --- 11. the thumbnail proxy ----------------------------------------------------------------------------

class _Counter(http.server.BaseHTTPRequestHandler):
    hits = 0

    def do_GET(self):  # noqa: N802
        type(self).hits += 1
        self.send_response(200)
        self.send_header("Content-Length", "4")
        self.end_headers()
        self.wfile.write(b"\xff\xd8\xff\xd9")

    def log_message(self, *args):
        pass


@pytest.fixture
def plain_http_target():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Counter)
    _Counter.hits = 0
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}/internal.jpg"
    httpd.shutdown()


@pytest.fixture
def thumbs(server_factory, fake_pixiv):
    fake_pixiv.reset()
    srv = server_factory(**fake_pixiv.env())
    put_settings(srv, proxy_enabled=False, rate_limit=0, retries=0, timeout=5)
    return srv


def test_thumbnail_redirects_are_not_followed(thumbs, pixiv, plain_http_target):
    path = "/img-master/img/2024/01/01/00/00/00/redirected_master1200.jpg"
    pixiv.control(path_prefix=path, statuses=[302], location=plain_http_target, repeat=True)
    r = thumbs.get("/api/thumb", params={"url": pixiv.image_url(path)})
    assert r.status_code == 502, r.text
    assert r.json()["error"].startswith("图片获取失败")
    assert _Counter.hits == 0


def test_thumbnail_larger_than_the_cap_is_refused(thumbs, pixiv):
    r = thumbs.get("/api/thumb", params={"url": pixiv.image_url("/__big/40000000.jpg")}, timeout=60)
    assert r.status_code == 502, r.text
    assert "32 MB" in r.json()["error"]
    assert thumbs.healthy()


def test_trickling_thumbnail_ends(thumbs, pixiv):
    started = time.monotonic()
    r = thumbs.get("/api/thumb", params={"url": pixiv.image_url("/__big/2000000.jpg?chunk_delay_ms=8000")},
                   timeout=60)
    assert r.status_code == 502, r.text
    assert time.monotonic() - started < 30


# --- 14. downloaded files: streaming and byte ranges --------------------------------------------------

@pytest.fixture(scope="module")
def big_file(server):
    data = hashlib.sha256(b"seed").digest() * (5 * 1024 * 1024 // 32)  # 5 MiB
    (server.download_dir / "video.mp4").write_bytes(data)
    (server.download_dir / "empty.txt").write_bytes(b"")
    return data


def test_file_streams_whole(server, big_file):
    r = server.get("/api/file", params={"path": "video.mp4"})
    assert r.status_code == 200 and r.content == big_file
    assert r.headers["Accept-Ranges"] == "bytes"
    assert r.headers["Content-Type"] == "video/mp4"
    assert r.headers["Cache-Control"] == "public, max-age=86400"
    empty = server.get("/api/file", params={"path": "empty.txt"})
    assert empty.status_code == 200 and empty.content == b""


@pytest.mark.parametrize("spec,start,end", [
    ("bytes=0-9", 0, 9),
    ("bytes=100-", 100, None),
    ("bytes=-5", -5, None),
    ("bytes=5000000-99999999", 5000000, None),
])
def test_file_byte_range(server, big_file, spec, start, end):
    r = server.get("/api/file", params={"path": "video.mp4"}, headers={"Range": spec})
    assert r.status_code == 206, r.text
    expected = big_file[start:] if end is None else big_file[start:end + 1]
    assert r.content == expected
    first = start if start >= 0 else len(big_file) + start
    assert r.headers["Content-Range"] == f"bytes {first}-{first + len(expected) - 1}/{len(big_file)}"


@pytest.mark.parametrize("spec,status", [
    ("bytes=99999999-", 416), ("bytes=-0", 416), ("bytes=0-1,5-6", 200),
])
def test_file_range_beyond_or_several(server, big_file, spec, status):
    r = server.get("/api/file", params={"path": "video.mp4"}, headers={"Range": spec})
    assert r.status_code == status, r.text
    if status == 416:
        assert r.headers["Content-Range"] == f"bytes */{len(big_file)}"
    else:
        assert r.content == big_file


def test_range_on_a_connection_that_carries_on(server, big_file):
    with server.connect() as sock:
        pending = bytearray()
        for spec in ["bytes=0-3", "bytes=-2"]:
            sock.sendall(f"GET /api/file?path=video.mp4 HTTP/1.1\r\nHost: {server.host_header}\r\n"
                         f"Range: {spec}\r\n\r\n".encode())
            reply = read_reply(sock, pending)
            assert reply.status == 206
        sock.sendall(f"GET /api/health HTTP/1.1\r\nHost: {server.host_header}\r\n\r\n".encode())
        assert read_reply(sock, pending).status == 200


# --- 15. the created task's id -----------------------------------------------------------------------

def test_task_creation_reply_names_the_task_even_when_removed_at_once(fresh_server):
    stop = threading.Event()

    def remover():
        with requests.Session() as s:
            s.trust_env = False
            while not stop.is_set():
                for task in s.get(fresh_server.base_url + "/api/tasks", timeout=5).json()["tasks"]:
                    s.delete(fresh_server.base_url + f"/api/tasks/{task['id']}", json={"confirm": True}, timeout=5)

    works = [{"id": "199999999", "type": 0, "title": "x", "user_id": "1", "user_name": "y"}]
    with ThreadPoolExecutor(1) as pool:
        pool.submit(remover)
        try:
            for _ in range(30):
                body = ok(fresh_server.post("/api/tasks", json={"works": works}))
                assert body["task"]["id"].startswith("t"), body
        finally:
            stop.set()
