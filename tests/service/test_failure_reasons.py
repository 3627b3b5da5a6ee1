"""Error replies say the kind of pixiv failure in `reason` (docs/api.md), so the page can name the
cause and its fix without reading message texts. Real failures: a proxy with nothing listening,
the fake service resetting the handshake or presenting a certificate no CA vouches for, its 429
and its refusal of a cookie."""

from __future__ import annotations

import socket

import pytest

QUICK = {"proxy_enabled": False, "rate_limit": 0, "retries": 0}


def closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fault_429(fake):
    fake.control(path_prefix="/ranking.php", statuses=[429], repeat=True)


# name, settings, what the fake is told, request, status, reason
CASES = [
    ("proxy", {"proxy_enabled": True, "proxy_url": f"http://127.0.0.1:{closed_port()}"}, None,
     "/api/ranking", 502, "proxy_unreachable"),
    ("reset", {}, lambda fake: fake.configure(connection_fault="reset"), "/api/ranking", 502, "pixiv_unreachable"),
    ("certificate", {}, lambda fake: fake.configure(connection_fault="bad_cert"), "/api/ranking", 502, "tls"),
    ("429", {}, fault_429, "/api/ranking", 502, "rate_limited"),
    ("cookie", {"cookie": "stale-session"}, None, "/api/illust?id=110000003", 401, "login"),
]


@pytest.mark.parametrize("name,settings,fault,path,status,reason", CASES, ids=[c[0] for c in CASES])
def test_error_replies_name_the_kind_of_failure(server_factory, pixiv, name, settings, fault, path, status,
                                                reason):
    srv = server_factory(**pixiv.env())
    assert srv.put("/api/settings", json={**QUICK, **settings}).status_code in (200, 400)
    if fault:
        fault(pixiv)
    r = srv.get(path)
    assert r.status_code == status, r.text
    body = r.json()
    assert body["ok"] is False and body["reason"] == reason and body["error"], body
    assert body.get("auth") is (True if reason == "login" else None), body


def test_proxy_test_and_login_check_say_it_too(server_factory, pixiv):
    srv = server_factory(**pixiv.env())
    assert srv.put("/api/settings", json=QUICK).status_code == 200

    proxy = f"http://127.0.0.1:{closed_port()}"
    body = srv.post("/api/proxy/test", json={"proxy_url": proxy}).json()
    assert (body["ok"], body["proxy"], body["reason"]) == (False, proxy, "proxy_unreachable"), body
    assert srv.post("/api/proxy/test", json={}).json().get("reason") is None  # a test that passes

    # A cookie pixiv cannot be asked about, then one it does not know.
    pixiv.configure(connection_fault="reset")
    login = srv.post("/api/settings", json={"settings": {"cookie": "valid-session"}}).json()["login"]
    assert (login["logged_in"], login["failure"]) == (False, "pixiv_unreachable"), login
    assert login["reason"].startswith("网络请求失败："), login
    pixiv.configure(connection_fault=None)
    login = srv.post("/api/settings", json={"settings": {"cookie": "stale-session"}}).json()["login"]
    assert (login["logged_in"], login["failure"], login["reason"]) == (False, "login", "Cookie 无效或已过期"), login
