"""Who may use a server reached over the network: the access password (server/access_gate.*).

A client on another address comes from a network namespace joined by a veth pair
(netns_peer.py); loopback clients are this process's own requests.
"""

from __future__ import annotations

import json

import pytest

from netns_peer import NetnsPeer, can_make_namespaces

PASSWORD = "correct horse battery"

pytestmark = pytest.mark.skipif(not can_make_namespaces(), reason="network namespaces need root and iproute2")


@pytest.fixture
def peer():
    with NetnsPeer() as p:
        yield p


def login(peer, srv, password):
    return peer.request(srv.port, "POST", "/api/access/login", json.dumps({"password": password}).encode())


def session_cookie(reply) -> str:
    value = reply.headers["set-cookie"]
    return value.split(";", 1)[0]


def test_without_a_password_remote_clients_pass_and_the_log_warns(server_factory, peer):
    srv = server_factory(HOST="0.0.0.0")
    r = peer.request(srv.port, "GET", "/api/stats")
    assert r.status == 200 and r.json()["ok"] is True
    status = srv.get("/api/status").json()
    assert status["access"] == {"exposed": True, "password_set": False, "from_environment": False,
                                "loopback_login": False, "warning": True}
    assert "请设置访问密码" in srv.stderr()


def test_a_loopback_server_is_not_warned_about(fresh_server):
    status = fresh_server.get("/api/status").json()
    assert status["access"]["exposed"] is False and status["access"]["warning"] is False
    assert "访问密码" not in fresh_server.stderr()


def test_remote_clients_need_a_session_loopback_clients_do_not(server_factory, peer):
    srv = server_factory(HOST="0.0.0.0", ACCESS_PASSWORD=PASSWORD)
    assert "请设置访问密码" not in srv.stderr()

    # Remote, without a session: the API answers 401, the page sends the browser to the login page.
    for path in ("/api/stats", "/api/settings", "/api/tasks", "/api/file?path=x", "/static/app.js"):
        r = peer.request(srv.port, "GET", path)
        assert r.status == 401, path
        assert r.json() == {"ok": False, "error": "需要登录：请先在登录页输入访问密码", "access_login": True}
    r = peer.request(srv.port, "POST", "/api/settings", b'{"threads": 5}')
    assert r.status == 401
    r = peer.request(srv.port, "GET", "/")
    assert r.status == 303 and r.headers["location"] == "/login"

    # What a client needs before it logs in stays open.
    assert peer.request(srv.port, "GET", "/api/health").json()["service"] == "nimbrel"
    page = peer.request(srv.port, "GET", "/login")
    assert page.status == 200 and "访问密码" in page.body.decode("utf-8")
    state = peer.request(srv.port, "GET", "/api/access").json()
    assert state == {"ok": True, "required": True, "logged_in": False, "password_set": True}

    # Loopback clients are not asked.
    assert srv.get("/api/stats").status_code == 200
    assert srv.get("/").status_code == 200
    assert srv.get("/api/access").json()["required"] is False

    # The login page's request: a session cookie, HttpOnly and SameSite=Strict.
    r = login(peer, srv, PASSWORD)
    assert r.status == 200 and r.json()["ok"] is True
    set_cookie = r.headers["set-cookie"]
    assert "HttpOnly" in set_cookie and "SameSite=Strict" in set_cookie and "Path=/" in set_cookie
    cookie = session_cookie(r)
    assert cookie.startswith("nimbrel_session=")
    authed = {"Cookie": cookie}
    assert peer.request(srv.port, "GET", "/api/stats", headers=authed).status == 200
    assert peer.request(srv.port, "GET", "/", headers=authed).status == 200
    r = peer.request(srv.port, "POST", "/api/settings", b'{"threads": 5}', headers=authed)
    assert r.status == 200 and r.json()["settings"]["threads"] == 5
    assert peer.request(srv.port, "GET", "/api/access", headers=authed).json()["logged_in"] is True
    # A made-up session is no session.
    assert peer.request(srv.port, "GET", "/api/stats", headers={"Cookie": "nimbrel_session=" + "0" * 64}).status == 401

    # Logging out ends the session.
    r = peer.request(srv.port, "POST", "/api/access/logout", b"{}", headers=authed)
    assert r.status == 200 and "Max-Age=0" in r.headers["set-cookie"]
    assert peer.request(srv.port, "GET", "/api/stats", headers=authed).status == 401


def test_wrong_tries_are_limited(server_factory, peer):
    srv = server_factory(HOST="0.0.0.0", ACCESS_PASSWORD=PASSWORD)
    for _ in range(5):
        r = login(peer, srv, "not the password")
        assert r.status == 401 and r.json() == {"ok": False, "error": "访问密码错误"}
    # The sixth try within the minute is not even checked, the right password included.
    r = login(peer, srv, PASSWORD)
    assert r.status == 429
    assert r.json()["error"].startswith("密码错误次数过多")
    assert 1 <= int(r.headers["retry-after"]) <= 60
    assert "set-cookie" not in r.headers
    # The owner at the machine is not locked out.
    assert srv.get("/api/stats").status_code == 200


def test_a_password_set_from_the_settings_and_changed_ends_sessions(server_factory, peer):
    srv = server_factory(HOST="0.0.0.0")
    r = srv.post("/api/settings", json={"access_password": "short"})
    assert r.status_code == 400 and "至少需要 8 个字符" in r.json()["error"]
    r = srv.post("/api/settings", json={"access_password": PASSWORD})
    assert r.status_code == 200
    public = r.json()["settings"]
    assert public["access_password_set"] is True and public["access_password_env"] is False
    assert "access_password" not in public
    stored = json.loads(srv.settings_path.read_text("utf-8"))["access_password"]
    assert stored.startswith("pbkdf2-sha256$") and PASSWORD not in srv.settings_path.read_text("utf-8")
    export = srv.get("/api/settings/export").json()["data"]["settings"]
    assert "access_password" not in export
    assert srv.get("/api/status").json()["access"]["warning"] is False

    assert peer.request(srv.port, "GET", "/api/stats").status == 401
    cookie = session_cookie(login(peer, srv, PASSWORD))
    assert peer.request(srv.port, "GET", "/api/stats", headers={"Cookie": cookie}).status == 200

    # A new password ends the sessions of the old one; the hash survives a restart.
    srv.post("/api/settings", json={"access_password": "another long password"})
    assert peer.request(srv.port, "GET", "/api/stats", headers={"Cookie": cookie}).status == 401
    srv.restart()
    assert login(peer, srv, PASSWORD).status == 401
    assert login(peer, srv, "another long password").status == 200

    # Clearing it opens the server again.
    srv.post("/api/settings", json={"access_password": ""})
    assert peer.request(srv.port, "GET", "/api/stats").status == 200


def test_behind_a_reverse_proxy_loopback_clients_log_in_too(server_factory):
    srv = server_factory(ACCESS_PASSWORD=PASSWORD, ACCESS_LOOPBACK_LOGIN="1")
    assert srv.get("/api/stats").status_code == 401
    assert srv.get("/", allow_redirects=False).status_code == 303
    assert srv.get("/api/health").status_code == 200
    r = srv.post("/api/access/login", json={"password": PASSWORD})
    assert r.status_code == 200
    assert srv.get("/api/stats").status_code == 200  # the session keeps the cookie
    assert srv.get("/api/status").json()["access"]["loopback_login"] is True


def test_the_settings_switch_asks_loopback_clients_too(server_factory):
    srv = server_factory()
    srv.post("/api/settings", json={"access_password": PASSWORD, "access_loopback_login": True})
    srv.session.cookies.clear()
    assert srv.get("/api/stats").status_code == 401
    srv.post("/api/access/login", json={"password": PASSWORD})
    r = srv.post("/api/settings", json={"access_loopback_login": False})
    assert r.status_code == 200
    srv.session.cookies.clear()
    assert srv.get("/api/stats").status_code == 200
