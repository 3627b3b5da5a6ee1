"""POST /api/proxy/test against the fake pixiv service: a failed test is a 200 reply with ok false,
and the tested proxy is never saved."""

from __future__ import annotations

import socket


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_direct_connection_reaches_the_service(server_factory, fake_pixiv):
    srv = server_factory(**fake_pixiv.env())
    assert srv.put("/api/settings", json={"proxy_enabled": False, "rate_limit": 0, "retries": 0}).status_code == 200

    r = srv.post("/api/proxy/test", json={"proxy_url": "  "})
    assert r.status_code == 200, r.text
    body = r.json()
    assert body["ok"] is True and body["proxy"] == "直连" and "error" not in body, body
    assert isinstance(body["elapsed_ms"], int)


def test_unreachable_or_unsupported_proxy_fails_without_being_saved(server_factory, fake_pixiv):
    srv = server_factory(**fake_pixiv.env())
    assert srv.put("/api/settings", json={"proxy_enabled": False, "rate_limit": 0, "retries": 0}).status_code == 200
    before = srv.settings_path.read_bytes()

    unreachable = f"http://127.0.0.1:{closed_port()}"
    cases = [(unreachable, "网络请求失败："), ("ftp://127.0.0.1:21", "不支持的代理协议：ftp")]
    for proxy, message in cases:
        r = srv.post("/api/proxy/test", json={"proxy_url": proxy})
        assert r.status_code == 200, r.text
        body = r.json()
        assert body["ok"] is False and body["proxy"] == proxy, body
        assert body["error"].startswith(message), body
        assert isinstance(body["elapsed_ms"], int)
    assert srv.settings_path.read_bytes() == before
