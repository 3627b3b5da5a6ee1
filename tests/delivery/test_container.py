"""The container image, built with podman from the release build (the Containerfile's `prebuilt`
target) and run with its volumes on the host: health from the host, settings that survive a new
container, a download through the fake pixiv service owned by the chosen uid, a stop that leaves
tasks interrupted, and the logs on the container's standard output.

The podman switches this machine needs (runc, cgroupfs, no default ulimits, host networking) are
set here, never in the user-facing files.
"""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

import pytest
import requests

from conftest import CACHE, REPO, record_figure, run, wait_health
from server import free_port
from netns_peer import NetnsPeer
from task_helpers import QUICK, VALID_COOKIE
from tests.fakes.ugoira_checks import UGOIRA_ID, check_ugoira

IMAGE = "localhost/nimbrel:1.1.0"
UID, GID = 4321, 4322  # a user the host need not have


@pytest.fixture(scope="module")
def podman_env(tmp_path_factory) -> dict[str, str]:
    conf = tmp_path_factory.mktemp("podman") / "containers.conf"
    conf.write_text('[containers]\ndefault_ulimits = []\n\n[engine]\nruntime = "runc"\ncgroup_manager = "cgroupfs"\n')
    archives = CACHE / "apt-archives"
    (archives / "partial").mkdir(parents=True, exist_ok=True)
    return {**os.environ, "CONTAINERS_CONF": str(conf),
            "PODMAN_BUILD_OPTS": f"--network host --volume {archives}:/var/cache/apt/archives"}


@pytest.fixture(scope="module")
def image(podman_env, base_tarball) -> str:
    started = time.monotonic()
    out = run(REPO / "packaging" / "container" / "build.sh", "--prebuilt", env=podman_env).stdout
    assert out.strip().splitlines()[-1] == IMAGE
    record_figure("image_build_seconds", round(time.monotonic() - started, 1))
    size = int(run("podman", "image", "inspect", "--format", "{{.Size}}", IMAGE, env=podman_env).stdout)
    record_figure("image_bytes", size)
    return IMAGE


class Containers:
    """Starts containers of the image on the host's network with the host folders as volumes."""

    def __init__(self, env, image, data: Path, downloads: Path, pixiv):
        self.env, self.image, self.data, self.downloads, self.pixiv = env, image, data, downloads, pixiv
        self.port = free_port()
        self.names: list[str] = []

    def podman(self, *args, **kw):
        return run("podman", *args, env=self.env, **kw)

    def start(self, *extra_env: str) -> str:
        name = f"nimbrel-test-{os.getpid()}-{len(self.names)}"
        self.names.append(name)
        pixiv_env = self.pixiv.env()
        self.podman(
            "run", "-d", "--name", name, "--network", "host",
            "-v", f"{self.data}:/data", "-v", f"{self.downloads}:/download",
            "-v", f"{pixiv_env['SSL_CERT_FILE']}:/etc/nimbrel-test-ca.pem:ro",
            "-e", "HOST=0.0.0.0", "-e", f"PORT={self.port}", "-e", f"PUID={UID}", "-e", f"PGID={GID}",
            "-e", "SSL_CERT_FILE=/etc/nimbrel-test-ca.pem", "-e", f"PIXIV_ORIGIN={pixiv_env['PIXIV_ORIGIN']}",
            "-e", f"PIXIV_IMAGE_HOSTS={pixiv_env['PIXIV_IMAGE_HOSTS']}", "-e", "PIXIV_DOWNLOAD_PATH=/srv/pixiv",
            *[arg for e in extra_env for arg in ("-e", e)], self.image)
        return name

    def url(self, path: str) -> str:
        return f"http://127.0.0.1:{self.port}{path}"

    def api(self, method: str, path: str, **kw) -> dict:
        r = requests.request(method, self.url(path), timeout=10, proxies={"http": None, "https": None}, **kw)
        assert r.status_code == 200, r.text
        return r.json()

    def wait_healthy(self, timeout: float = 60) -> float:
        waited = wait_health(self.port, timeout)
        if waited is None:
            logs = subprocess.run(["podman", "logs", self.names[-1]], capture_output=True, text=True, env=self.env)
            pytest.fail(f"no health within {timeout} s; logs:\n{logs.stdout}{logs.stderr}", pytrace=False)
        return waited

    def close(self):
        for name in self.names:
            subprocess.run(["podman", "rm", "-f", "-t", "0", name], capture_output=True, env=self.env)


@pytest.fixture
def containers(tmp_path, podman_env, image, fake_pixiv):
    data, downloads = tmp_path / "data", tmp_path / "downloads"
    data.mkdir()
    downloads.mkdir()
    c = Containers(podman_env, image, data, downloads, fake_pixiv)
    yield c
    c.close()


def wait_task(c: Containers, task_id: str, statuses, timeout=60) -> dict:
    deadline = time.monotonic() + timeout
    while True:
        task = c.api("GET", f"/api/tasks/{task_id}")["task"]
        if task["status"] in statuses:
            return task
        assert time.monotonic() < deadline, f"task stuck in {task['status']}"
        time.sleep(0.1)


def test_image_metadata(podman_env, image):
    config = run("podman", "image", "inspect", "--format",
                 "{{json .Config.ExposedPorts}} {{.Config.StopSignal}} {{json .Config.Volumes}}", image,
                 env=podman_env).stdout
    assert "4215/tcp" in config and "SIGTERM" in config and "/data" in config and "/download" in config
    health = run("podman", "image", "inspect", "--format", "{{json .Config.Healthcheck}}", image, env=podman_env).stdout
    assert "/api/health" in health


def test_a_server_in_a_container(containers, fake_pixiv):
    c = containers
    started = time.monotonic()
    first = c.start()
    c.wait_healthy()
    record_figure("container_start_to_healthy_seconds", round(time.monotonic() - started, 2))

    # The server runs as the chosen user, not root, and logs to the container's output.
    top = c.podman("top", first, "user", "comm").stdout
    assert "nimbrel-server" in top and "root" not in top.split("\n", 1)[1]
    logs = c.podman("logs", first)
    assert f"Nimbrel listening on 0.0.0.0:{c.port}" in logs.stdout + logs.stderr
    c.podman("healthcheck", "run", first)

    # Settings saved through the API survive the container.
    c.api("PUT", "/api/settings", json={"cookie": VALID_COOKIE, **QUICK, "threads": 2})
    status = c.api("GET", "/api/status")
    assert status["environment"]["host_download_path"] == "/srv/pixiv"
    assert status["access"]["warning"] is True  # listening on every interface without a password

    # A download lands in the host's folder, owned by the chosen uid and gid; the image's own
    # FFmpeg converts the ugoira.
    task = c.api("POST", "/api/tasks", json={"ids": ["110000002", UGOIRA_ID], "options": {
        "subdir": "c", "skip_downloaded": False, "ugoira_format": "webm", "naming_rule": "{id}"}})["task"]
    assert wait_task(c, task["id"], {"completed", "partial", "failed"})["status"] == "completed"
    files = [p for p in (c.downloads / "c").rglob("*") if p.is_file()]
    assert len(files) == 2, files
    check_ugoira(c.downloads / "c" / f"{UGOIRA_ID}.webm", "webm")
    for path in files + [c.downloads / "c", c.data / "settings.json", c.data / "app.db"]:
        st = path.stat()
        assert (st.st_uid, st.st_gid) == (UID, GID), path

    # A task cut off by `podman stop` is interrupted, and a new container lists it so.
    fake_pixiv.control(path_prefix="/ajax/illust/", delay_ms=3000, repeat=True, statuses=[200])
    slow = c.api("POST", "/api/tasks", json={"ids": ["110000001", "110000004"],
                                            "options": {"subdir": "slow", "skip_downloaded": False}})["task"]
    wait_task(c, slow["id"], {"running"})
    c.podman("stop", "-t", "30", first)
    assert c.podman("inspect", "--format", "{{.State.ExitCode}}", first).stdout.strip() == "0"
    fake_pixiv.reset()
    c.podman("rm", first)

    c.start()
    c.wait_healthy()
    assert c.api("GET", "/api/settings")["settings"]["threads"] == 2
    assert c.api("GET", f"/api/tasks/{slow['id']}")["task"]["status"] == "interrupted"
    assert c.api("GET", f"/api/tasks/{task['id']}")["task"]["status"] == "completed"


def test_an_access_password_from_the_environment(containers):
    c = containers
    c.start("ACCESS_PASSWORD=correct horse battery")
    c.wait_healthy()
    access = c.api("GET", "/api/status")["access"]
    assert access["password_set"] is True and access["from_environment"] is True and access["warning"] is False
    # A client on another address needs the password; the container's own health check does not.
    with NetnsPeer() as peer:
        assert peer.request(c.port, "GET", "/api/stats").status == 401
        login = peer.request(c.port, "POST", "/api/access/login", b'{"password": "correct horse battery"}')
        assert login.status == 200
        cookie = login.headers["set-cookie"].split(";", 1)[0]
        assert peer.request(c.port, "GET", "/api/stats", headers={"Cookie": cookie}).status == 200
    c.podman("healthcheck", "run", c.names[-1])


def test_the_compose_file_as_a_nas_owner_uses_it(tmp_path, podman_env, image):
    """compose.yaml and env.example exactly as shipped; only the .env values are the owner's.
    The published port is reached through podman's bridge, so the host is a remote client here:
    the API asks for the password from .env, health does not."""
    shipped = REPO / "packaging" / "container"
    (tmp_path / "compose.yaml").write_bytes((shipped / "compose.yaml").read_bytes())
    port = free_port()
    owner = {"ACCESS_PASSWORD": "a long NAS password 甲", "PUID": str(UID), "PGID": str(GID), "PORT": str(port)}
    env_lines = []
    for line in (shipped / "env.example").read_text().splitlines():
        key = line.split("=", 1)[0]
        env_lines.append(f"{key}={owner.pop(key)}" if key in owner else line)
    assert not owner, f"env.example lacks {owner}"
    (tmp_path / ".env").write_text("\n".join(env_lines) + "\n")
    project = f"nimbrelcompose{os.getpid()}"
    compose = ["podman-compose", "-p", project]
    try:
        run(*compose, "up", "-d", cwd=tmp_path, env=podman_env, timeout=300)
        assert wait_health(port, 60) is not None, run("podman", "logs", "nimbrel", env=podman_env).stdout
        url = f"http://127.0.0.1:{port}"
        with requests.Session() as s:
            s.trust_env = False
            assert s.get(f"{url}/api/stats", timeout=5).status_code == 401
            assert s.post(f"{url}/api/access/login", json={"password": "wrong"}, timeout=5).status_code == 401
            assert s.post(f"{url}/api/access/login", json={"password": "a long NAS password 甲"},
                          timeout=5).status_code == 200
            assert s.get(f"{url}/api/stats", timeout=5).status_code == 200
            assert s.get(f"{url}/api/status", timeout=5).json()["environment"]["host_download_path"] == "./downloads"
        # The relative volume paths of env.example are beside the compose file, owned by PUID/PGID.
        for path in (tmp_path / "data" / "app.db", tmp_path / "downloads"):
            st = path.stat()
            assert (st.st_uid, st.st_gid) == (UID, GID), path
        inspect = run("podman", "inspect", "--format", "{{.HostConfig.RestartPolicy.Name}} {{.Config.Env}}", "nimbrel",
                      env=podman_env).stdout
        assert inspect.startswith("unless-stopped") and "TZ=Asia/Shanghai" in inspect
    finally:
        subprocess.run([*compose, "down"], cwd=tmp_path, env=podman_env, capture_output=True, timeout=120)
        subprocess.run(["podman", "network", "rm", f"{project}_default"], env=podman_env, capture_output=True)
