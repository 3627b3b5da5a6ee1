"""The fake pixiv service: web API, image host and a control API in one HTTPS server.

    python3 -m tests.fakes.pixiv_service --port 8443 --cert server.pem --key server.key

or, from Python, `FakePixiv(...).start()` (see `conftest_helpers.py` for the pytest fixture).

One listener serves every host name: the web origin is `https://localhost:PORT` and the image
base `https://127.0.0.1:PORT` by default. Two distinct names let tests tell image requests
from API requests and let the server's image-host allow-list (`PIXIV_IMAGE_HOSTS=127.0.0.1`)
reject web-origin URLs, while both resolve to loopback without any DNS set-up.

Control API (never counted): see README.md.
"""

from __future__ import annotations

import argparse
import copy
import gzip
import json
import socket
import ssl
import struct
import threading
import time
from collections import Counter, deque
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

from . import changes, routes
from .fixtures import catalog
from .media import Registry
from .replies import View

DEFAULT_CONFIG = {
    "sessions": dict(catalog.SESSIONS),  # PHPSESSID value → user id
    "require_image_referer": True,       # the image host answers 403 without a pixiv referer
    "synthetic_image_bytes": 0,          # >0: originals of synthetic works padded to this size
    # TLS connections that name the web origin's host: None (served), "reset" (the connection is
    # reset once the client hello arrives, as a network that blocks the service does) or
    # "bad_cert" (a certificate that no trusted CA issued).
    "connection_fault": None,
}
LOG_LIMIT = 2000
_BIG_BLOCK = bytes(range(256)) * 256  # 64 KiB

_ERROR_PAGE = ("<!DOCTYPE html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>{status} - pixiv</title>"
               "<style>body{{font-family:sans-serif;color:#333;background:#f5f5f5}}.box{{margin:80px auto;"
               "width:480px;padding:24px;background:#fff;border-radius:8px}}</style></head><body><div class=\"box\">"
               "<h1>{status}</h1><p>{message}</p><p>ページが見つからないか、一時的にアクセスできません。"
               "しばらく経ってからもう一度お試しください。The page could not be served right now; "
               "please try again later.</p></div></body></html>")


def fixture_ids() -> dict[str, object]:
    """Ids of each kind of fixture, so tests need not hard-code them."""
    w, n = catalog.WORKS, catalog.NOVELS
    return {
        "session": "valid-session", "session_user": catalog.SESSION_USER,
        "users": sorted(catalog.USERS), "user_without_works": "20006", "bulk_user": catalog.BULK_USER,
        "illust": "110000001", "illust_png": "110000001", "illust_jpg": "110000002",
        "illust_two_pages": "110000004", "illust_unsafe_title": "110000005", "illust_long_title": "110000006",
        "illust_with_tools": "110000007", "r18_illust": "110000003", "r18g_illust": "150000002",
        "ai_illust": "150000001", "manga": "120000001", "manga_eight_pages": "120000004",
        "r18_manga": "120000003", "ugoira": "130000001", "ugoira_mixed_sizes": "130000002",
        "ugoira_hostile_zip": "130000003", "ugoira_missing_frame": "130000004",
        "novel": "140000001", "novel_crlf": "140000002", "novel_long": "140000003", "r18_novel": "140000004",
        "novel_empty": "140000005", "novel_english_ai": "140000006",
        "manga_series": "5001", "long_series": "5002", "novel_series": "6001",
        "deleted_work": catalog.DELETED_WORK, "missing_id": "199999999", "markup_work": catalog.MARKUP_WORK,
        "media_work": catalog.MEDIA_WORK,
        "illusts": sorted(i for i, x in w.items() if x.type == 0 and not x.synthetic),
        "mangas": sorted(i for i, x in w.items() if x.type == 1 and not x.synthetic),
        "ugoiras": sorted(i for i, x in w.items() if x.type == 2),
        "novels": sorted(n),
        "bulk_illusts": list(catalog.BULK_ILLUSTS), "long_series_works": list(catalog.LONG_SERIES),
        "ranking_date": catalog.RANKING_DATE,
    }


class Fault:
    """A scripted run of replies for requests whose path starts with `path_prefix`."""

    KEYS = ("status", "body_kind", "message", "retry_after", "delay_ms", "location", "content_type")

    def __init__(self, fault: dict):
        self.path_prefix = fault.get("path_prefix", "")
        self.query_contains = fault.get("query_contains", "")
        self.repeat = bool(fault.get("repeat", False))
        # A storm: the fault answers every matching request until `seconds` have passed.
        seconds = fault.get("seconds")
        self.expires = time.time() + float(seconds) if seconds is not None else None
        if seconds is not None:
            self.repeat = True
        defaults = {k: fault[k] for k in self.KEYS if k in fault}
        statuses = fault.get("statuses") or [fault.get("status", 200)]
        self.entries = [dict(defaults, **(e if isinstance(e, dict) else {"status": e})) for e in statuses]
        self.fired = 0

    def expired(self) -> bool:
        return self.expires is not None and time.time() >= self.expires

    def matches(self, path: str, query: str) -> bool:
        return not self.expired() and path.startswith(self.path_prefix) and self.query_contains in query

    def take(self) -> dict | None:
        if not self.entries:
            return None
        self.fired += 1
        if self.repeat and len(self.entries) == 1:
            return self.entries[0]
        return self.entries.pop(0)

    def describe(self) -> dict:
        return {"path_prefix": self.path_prefix, "query_contains": self.query_contains,
                "remaining": self.entries, "repeat": self.repeat, "fired": self.fired,
                "expires": self.expires}


class State:
    """Everything the control API changes; one lock guards faults, counters, log and config."""

    def __init__(self):
        self.lock = threading.Lock()
        self.registry: Registry | None = None  # set by the server: a reset undoes work changes there
        self.reset()

    def reset(self):
        changes.reset(self.registry)
        with self.lock:
            self.faults: list[Fault] = []
            self.counts: Counter = Counter()
            self.log: deque = deque(maxlen=LOG_LIMIT)
            self.config = copy.deepcopy(DEFAULT_CONFIG)
            self.tls = {"handshakes": 0, "resumed": 0, "faulted": 0}

    def add_faults(self, faults) -> int:
        faults = faults if isinstance(faults, list) else [faults]
        with self.lock:
            self.faults += [Fault(s) for s in faults]
            return len(self.faults)

    def fault_for(self, path: str, query: str) -> dict | None:
        with self.lock:
            self.faults = [f for f in self.faults if not f.expired()]
            for f in self.faults:
                if f.matches(path, query):
                    entry = f.take()
                    if not f.entries:
                        self.faults.remove(f)
                    return entry
        return None

    def count_handshake(self, resumed: bool):
        with self.lock:
            self.tls["handshakes"] += 1
            self.tls["resumed"] += int(resumed)

    def count_faulted_connection(self):
        with self.lock:
            self.tls["faulted"] += 1

    def record(self, entry: dict):
        with self.lock:
            self.counts[entry["path"]] += 1
            self.log.append(entry)

    def snapshot(self, path_prefix: str = "") -> dict:
        with self.lock:
            log = [dict(e) for e in self.log if e["path"].startswith(path_prefix)]
            counts = {p: n for p, n in self.counts.items() if p.startswith(path_prefix)}
            faults = [f.describe() for f in self.faults]
            tls = dict(self.tls)
        last = {}
        for e in log:
            last[e["path"]] = e["headers"]
        return {"counts": counts, "total": sum(counts.values()), "log": log, "last_headers": last,
                "faults": faults, "tls": tls}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "nginx"
    sys_version = ""
    timeout = 120
    # without TCP_NODELAY the header and body writes meet the client's delayed ACK: ~40 ms a reply
    disable_nagle_algorithm = True
    server: "_Server"

    def log_message(self, fmt, *args):  # the request log is the control API's job
        pass

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    # -- plumbing ---------------------------------------------------------------------------

    def _send(self, status: int, body: bytes, content_type: str, headers: dict | None = None,
              declared_length: int | None = None):
        self._status = status
        # Logged before the reply leaves: a client that acts on the reply and then asks the control
        # API must find this request in the log.
        self._record()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if declared_length is None else declared_length))
        for k, v in (headers or {}).items():
            self.send_header(k, str(v))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status: int, obj):
        self._send(status, json.dumps(obj, ensure_ascii=False).encode(), "application/json; charset=utf-8")

    def _read_body(self) -> bytes:
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def _serve(self):
        st: State = self.server.state
        split = urlsplit(self.path)
        path, query = split.path, split.query
        if path.startswith("/__control/"):
            return self._control(path, query)
        self._status = 0
        entry = {"method": self.command, "path": path, "query": query,
                 "params": parse_qsl(query, keep_blank_values=True), "host": self.headers.get("Host", ""),
                 "headers": {k: v for k, v in self.headers.items()}, "time": time.time()}
        fault = st.fault_for(path, query)
        entry["fault"] = fault is not None
        self._entry = entry
        try:
            self._answer(path, query, fault)
        finally:
            self._record()

    def _record(self):
        entry, self._entry = getattr(self, "_entry", None), None
        if entry is not None:
            entry["status"] = self._status
            entry["done"] = time.time()
            self.server.state.record(entry)

    def _answer(self, path: str, query: str, fault: dict | None):
        if fault and fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000)
        kind = (fault or {}).get("body_kind")
        status = int((fault or {}).get("status", 200))
        if fault and not (200 <= status < 300 and kind in (None, "normal", "gzip", "broken_gzip", "truncate")):
            return self._fault_reply(status, kind, fault)
        reply, compressible = self._normal(path, query)
        if reply is None:
            return
        body = reply.body
        if not isinstance(body, bytes):
            body = (body if isinstance(body, str) else json.dumps(body, ensure_ascii=False)).encode()
        headers = dict(reply.headers)
        wants_gzip = "gzip" in self.headers.get("Accept-Encoding", "")
        if kind == "broken_gzip":
            body, headers["Content-Encoding"] = b"\x1f\x8b\x08\x00 not really gzip" + body[:32], "gzip"
        elif compressible and (kind == "gzip" or wants_gzip):
            body, headers["Content-Encoding"] = gzip.compress(body, 5, mtime=0), "gzip"
        if kind == "truncate":
            self.close_connection = True
            headers["Connection"] = "close"
            return self._send(reply.status, body[: len(body) // 2], reply.content_type, headers, len(body))
        self._send(reply.status, body, reply.content_type, headers)

    def _fault_reply(self, status: int, kind: str | None, fault: dict):
        message = fault.get("message", "")
        headers = {}
        if fault.get("retry_after") is not None:
            headers["Retry-After"] = fault["retry_after"]
        if kind == "drop":
            self.close_connection = True
            self._status = -1
            return
        if 300 <= status < 400:
            headers["Location"] = fault.get("location", "/")
            kind = kind or "empty"
        kind = kind or "json_error"
        if kind == "empty":
            body, ctype = b"", fault.get("content_type", "text/html; charset=UTF-8")
        elif kind == "html":
            body = _ERROR_PAGE.format(status=status, message=message or "Error").encode()
            ctype = "text/html; charset=UTF-8"
        elif kind == "text":
            body, ctype = message.encode(), "text/plain; charset=utf-8"
        elif kind == "error_text":
            body = json.dumps({"error": message}, ensure_ascii=False).encode()
            ctype = "application/json; charset=utf-8"
        else:
            body = json.dumps({"error": True, "message": message, "body": []}, ensure_ascii=False).encode()
            ctype = "application/json; charset=utf-8"
        self._send(status, body, fault.get("content_type", ctype), headers)

    def _viewer(self) -> str | None:
        from http.cookies import CookieError, SimpleCookie
        raw = self.headers.get("Cookie")
        if not raw:
            return None
        try:
            cookie = SimpleCookie()
            cookie.load(raw)
        except CookieError:
            return None
        sid = cookie.get("PHPSESSID")
        return self.server.state.config["sessions"].get(sid.value) if sid else None

    def _normal(self, path: str, query: str):
        """The service's own reply: (Reply, compressible) or (None, _) when already sent."""
        srv = self.server
        if path.startswith("/__big/"):
            self._stream_big(path, query)
            return None, False
        config = srv.state.config
        image = srv.registry.content(path, int(config.get("synthetic_image_bytes") or 0))
        if image is not None:
            if config.get("require_image_referer") and not self._referer_ok():
                return routes.Reply(403, "<html><body><h1>403 Forbidden</h1></body></html>",
                                    "text/html"), False
            ctype, data = image
            return routes.Reply(200, data, ctype, {"Cache-Control": "max-age=31536000",
                                                   "Last-Modified": "Thu, 14 Mar 2024 12:00:00 GMT"}), False
        view = View(srv.image_base, self._viewer())
        call = routes.Call(path, parse_qsl(query, keep_blank_values=True), view)
        return routes.dispatch(call), True

    def _referer_ok(self) -> bool:
        ref = urlsplit(self.headers.get("Referer", ""))
        return ref.scheme == "https" and ref.port == self.server.server_address[1]

    def _stream_big(self, path: str, query: str):
        """/__big/<bytes>[.ext]: generated data streamed in 64 KiB chunks (optionally paced)."""
        name = path.rsplit("/", 1)[1]
        try:
            size = int(name.split(".")[0])
        except ValueError:
            return self._send(404, b"", "text/plain")
        params = dict(parse_qsl(query))
        pause = float(params.get("chunk_delay_ms", 0)) / 1000
        ext = name.split(".")[1] if "." in name else ""
        ctype = {"jpg": "image/jpeg", "png": "image/png", "zip": "application/zip"}.get(ext, "application/octet-stream")
        self.send_response(200)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        self._status = 200
        left = size
        try:
            while left > 0:
                chunk = _BIG_BLOCK[: min(left, len(_BIG_BLOCK))]
                self.wfile.write(chunk)
                left -= len(chunk)
                if pause and left:
                    time.sleep(pause)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    # -- control API --------------------------------------------------------------------------

    def _control(self, path: str, query: str):
        st: State = self.server.state
        params = dict(parse_qsl(query))
        try:
            payload = json.loads(self._read_body() or b"null")
        except ValueError:
            return self._json(400, {"ok": False, "error": "body is not JSON"})
        name = path[len("/__control/"):].strip("/")
        if name == "faults" and self.command == "POST":
            if not payload:
                return self._json(400, {"ok": False, "error": "fault missing"})
            return self._json(200, {"ok": True, "active": st.add_faults(payload)})
        if name == "faults" and self.command == "DELETE" or name == "faults/clear":
            with st.lock:
                st.faults.clear()
            return self._json(200, {"ok": True})
        if name == "faults":
            return self._json(200, {"ok": True, "faults": st.snapshot()["faults"]})
        if name == "reset":
            st.reset()
            return self._json(200, {"ok": True})
        if name == "requests":
            return self._json(200, dict(st.snapshot(params.get("path_prefix", "")), ok=True))
        if name == "config":
            if self.command == "POST" and isinstance(payload, dict):
                with st.lock:
                    st.config.update(payload)
            with st.lock:
                return self._json(200, {"ok": True, "config": st.config})
        if name == "works" and self.command == "POST":
            if not isinstance(payload, dict):
                return self._json(400, {"ok": False, "error": "body must be an object"})
            try:
                work = changes.change_work(self.server.registry, str(payload.get("id", "")),
                                           payload.get("pages"), payload.get("upload_hours"))
            except KeyError:
                return self._json(404, {"ok": False, "error": "no such illustration, manga or ugoira"})
            except (TypeError, ValueError) as e:
                return self._json(400, {"ok": False, "error": str(e)})
            return self._json(200, {"ok": True, "work": work})
        if name == "fixtures":
            return self._json(200, {"ok": True, "ids": fixture_ids(), "origin": self.server.origin,
                                    "image_base": self.server.image_base})
        return self._json(404, {"ok": False, "error": f"unknown control {name!r}"})


def _client_hello_name(sock: socket.socket, timeout: float = 5) -> str:
    """The server name (SNI) of the TLS client hello waiting on `sock`, read without consuming
    it; "" when there is none (a client that names an IP address sends none)."""
    sock.settimeout(timeout)
    data = b""
    try:
        while True:
            data = sock.recv(16384, socket.MSG_PEEK)
            if not data or data[0] != 0x16:
                return ""
            if len(data) >= 5 and len(data) >= 5 + int.from_bytes(data[3:5], "big"):
                break
            time.sleep(0.01)
    except OSError:
        return ""
    try:
        at = 5 + 4 + 2 + 32                               # record, handshake header, version, random
        at += 1 + data[at]                                # session id
        at += 2 + int.from_bytes(data[at:at + 2], "big")  # cipher suites
        at += 1 + data[at]                                # compression methods
        end = at + 2 + int.from_bytes(data[at:at + 2], "big")
        at += 2
        while at + 4 <= end:
            kind, size = int.from_bytes(data[at:at + 2], "big"), int.from_bytes(data[at + 2:at + 4], "big")
            if kind == 0:  # server_name: list length, name type, name length, name
                return data[at + 9:at + 9 + int.from_bytes(data[at + 7:at + 9], "big")].decode("ascii", "replace")
            at += 4 + size
    except IndexError:
        pass
    return ""


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256
    allow_reuse_address = True

    def __init__(self, address, ssl_context: ssl.SSLContext | None, stranger_context=None):
        super().__init__(address, Handler)
        self.ssl_context = ssl_context
        self.stranger_context = stranger_context  # makes the "bad_cert" context when first needed
        self.state = State()
        self.registry = Registry()
        self.state.registry = self.registry
        self.origin = self.image_base = ""
        self.origin_host = ""

    def _connection_context(self, request) -> ssl.SSLContext | None:
        """The context this connection is served with, or None after resetting it."""
        fault = self.state.config.get("connection_fault")
        if not fault or _client_hello_name(request) != self.origin_host:
            return self.ssl_context
        self.state.count_faulted_connection()
        if fault == "bad_cert":
            return self.stranger_context()
        # "reset": close with an RST in place of an orderly end, after the client hello.
        request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        request.close()
        return None

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so that a slow or
        # failing client never holds up the accept loop.
        if self.ssl_context is None:
            return super().finish_request(request, client_address)
        try:
            request.settimeout(Handler.timeout)
            request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            context = self._connection_context(request)
            if context is None:
                return
            request.settimeout(Handler.timeout)
            tls = context.wrap_socket(request, server_side=True)
            self.state.count_handshake(tls.session_reused)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(tls, client_address)
        except (ssl.SSLError, ConnectionError, TimeoutError):
            pass
        finally:
            try:
                tls.close()
            except OSError:
                pass


def _tls_context(cert_file, key_file) -> ssl.SSLContext:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(cert_file), str(key_file))
    context.set_alpn_protocols(["http/1.1"])
    return context


def _stranger_context(folder: Path):
    """A maker of the context that presents a certificate no test CA issued, made once."""
    made: list[ssl.SSLContext] = []
    lock = threading.Lock()

    def get() -> ssl.SSLContext:
        with lock:
            if not made:
                from .test_ca import make_stranger_cert
                made.append(_tls_context(*make_stranger_cert(folder)))
            return made[0]
    return get


class FakePixiv:
    """The service in a background thread of the current process."""

    def __init__(self, cert_file=None, key_file=None, ca_file=None, port: int = 0, bind: str = "127.0.0.1",
                 origin_host: str = "localhost", image_host: str = "127.0.0.1"):
        context = stranger = None
        if cert_file:
            context = _tls_context(cert_file, key_file)
            stranger = _stranger_context(Path(cert_file).parent)
        self.ca_file = Path(ca_file) if ca_file else None
        self._server = _Server((bind, port), context, stranger)
        scheme = "https" if context else "http"
        self.port = self._server.server_address[1]
        self.origin = f"{scheme}://{origin_host}:{self.port}"
        self.image_base = f"{scheme}://{image_host}:{self.port}"
        self.image_hosts = [image_host]
        self._server.origin, self._server.image_base = self.origin, self.image_base
        self._server.origin_host = origin_host
        self.state = self._server.state
        self.fixture_ids = fixture_ids()
        self._thread: threading.Thread | None = None

    def start(self) -> "FakePixiv":
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-pixiv", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # In-process equivalents of the control API.

    def env(self) -> dict[str, str]:
        """Environment for the server under test."""
        env = {"PIXIV_ORIGIN": self.origin, "PIXIV_IMAGE_HOSTS": ",".join(self.image_hosts)}
        if self.ca_file:
            env["SSL_CERT_FILE"] = str(self.ca_file)
        return env

    def control(self, **fault) -> None:
        """Adds one fault, e.g. control(path_prefix="/ajax/illust/1", statuses=[503, 200])."""
        self.state.add_faults(fault)

    def configure(self, **config) -> None:
        with self.state.lock:
            self.state.config.update(config)

    def reset(self) -> None:
        self.state.reset()

    def change_work(self, work_id: str, pages: int | None = None, upload_hours: int | None = None) -> dict:
        """As POST /__control/works: the author adds pages and/or uploads the work anew."""
        return changes.change_work(self._server.registry, work_id, pages, upload_hours)

    def requests(self, path_prefix: str = "") -> dict:
        return self.state.snapshot(path_prefix)

    def count(self, path_prefix: str) -> int:
        return self.requests(path_prefix)["total"]

    def make_images(self, *paths: str) -> None:
        """Makes (and keeps) the bytes of these image paths now, so that a test that times
        requests measures the server, not this service's pure-Python image writers."""
        for path in paths:
            self._server.registry.content(path)

    def url(self, path: str) -> str:
        return self.origin + path

    def image_url(self, path: str) -> str:
        return self.image_base + path


def main(argv=None):
    ap = argparse.ArgumentParser(description="Fake pixiv service for Nimbrel's tests and benchmarks")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--cert", help="server certificate (PEM); omit with --key for plain HTTP")
    ap.add_argument("--key")
    ap.add_argument("--ca-dir", help="make a test CA and certificate in this folder and use them")
    ap.add_argument("--origin-host", default="localhost")
    ap.add_argument("--image-host", default="127.0.0.1")
    args = ap.parse_args(argv)
    cert, key, ca = args.cert, args.key, None
    if args.ca_dir:
        from .test_ca import make_test_ca
        made = make_test_ca(args.ca_dir)
        cert, key, ca = made.cert_file, made.key_file, made.ca_file
    fake = FakePixiv(cert, key, ca, port=args.port, bind=args.bind, origin_host=args.origin_host,
                     image_host=args.image_host).start()
    print(json.dumps({"origin": fake.origin, "image_base": fake.image_base, "port": fake.port,
                      "ca_file": str(ca) if ca else None, "env": fake.env()}), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        fake.stop()


if __name__ == "__main__":
    main()
