"""Starts and drives a real nimbrel-server process for the black-box service tests."""

from __future__ import annotations

import os
import re
import signal
import socket
import subprocess
import time
from dataclasses import dataclass, field
from pathlib import Path

import requests

REPO = Path(__file__).resolve().parents[2]

# Text that a sanitizer build prints when it catches a fault; such a run must fail even
# when every HTTP reply looked right.
SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "WARNING: ThreadSanitizer",
    "runtime error:",
)

# Variables of the developer's shell that would change what the server does under test.
_SCRUBBED_ENV = (
    "DATA_DIR", "DOWNLOAD_ROOT", "HOST", "PORT", "DEBUG", "DESKTOP_MODE", "APP_VERSION",
    "PIXIV_PROXY", "PIXIV_ORIGIN", "PIXIV_IMAGE_HOSTS", "PIXIV_DOWNLOAD_PATH",
    "ALLOWED_ORIGINS", "ALLOWED_HOSTS", "ACCESS_PASSWORD", "ACCESS_LOOPBACK_LOGIN",
    "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy",
)

STARTUP_TIMEOUT = 10.0
STOP_GRACE = 5.0


def server_binary() -> Path:
    return Path(os.environ.get("NIMBREL_SERVER") or REPO / "build" / "bin" / "nimbrel-server")


# nimbrel-server.exe runs under wine: it reads folders as Windows paths (the Z: drive is the root
# of this machine's file system), starts more slowly, and ends on SIGTERM without a last word.
WINE = server_binary().suffix == ".exe"
if WINE:
    STARTUP_TIMEOUT = 60.0


def windows_path(path: Path | str) -> str:
    """How a server under wine names a folder of this machine."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


def server_path(path: Path | str) -> str:
    """A folder of this machine as the server under test names it."""
    return windows_path(path) if WINE else str(path)


def project_version() -> str:
    """The version, as the one place that writes it (CMakeLists.txt) states it."""
    text = (REPO / "CMakeLists.txt").read_text()
    return re.search(r"project\(nimbrel VERSION ([0-9.]+)", text).group(1)


def web_dir() -> Path:
    """The front-end folder the server under test serves (it sits beside the executable)."""
    return server_binary().resolve().parent / "web"


def free_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServerError(RuntimeError):
    pass


@dataclass
class RawReply:
    status: int
    reason: str
    headers: dict[str, str]  # names lower-cased
    body: bytes

    def json(self):
        import json

        return json.loads(self.body.decode("utf-8"))


def read_reply(sock: socket.socket, buffer: bytearray | None = None, head: bool = False) -> RawReply | None:
    """Reads one HTTP/1.1 reply framed by Content-Length; None when the peer closed first.

    `buffer` carries bytes already read past the previous reply (pipelined requests); `head`
    says the request was HEAD, whose reply has no body whatever its Content-Length says.
    """
    buf = buffer if buffer is not None else bytearray()
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    header_block, _, rest = bytes(buf).partition(b"\r\n\r\n")
    lines = header_block.decode("latin-1").split("\r\n")
    _, status, *reason = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = 0 if head else int(headers.get("content-length", "0"))
    body = bytearray(rest)
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ServerError(f"connection closed after {len(body)} of {length} body bytes")
        body += chunk
    buf[:] = body[length:]
    return RawReply(int(status), reason[0] if reason else "", headers, bytes(body[:length]))


class ApiCalls:
    """The API's verbs over `request(method, path, **kw)`, for anything that talks to a server."""

    def request(self, method: str, path: str, **kw) -> requests.Response:
        raise NotImplementedError

    def get(self, path: str, **kw) -> requests.Response:
        return self.request("GET", path, **kw)

    def post(self, path: str, **kw) -> requests.Response:
        return self.request("POST", path, **kw)

    def put(self, path: str, **kw) -> requests.Response:
        return self.request("PUT", path, **kw)

    def delete(self, path: str, **kw) -> requests.Response:
        return self.request("DELETE", path, **kw)


@dataclass
class ServerProcess(ApiCalls):
    """One server under test: its folders, its environment, and the running process.

    The same folders survive `restart`, so tests can check what persists across starts.
    """

    data_dir: Path
    download_dir: Path
    work_dir: Path
    env: dict[str, str | None] = field(default_factory=dict)
    binary: Path = field(default_factory=server_binary)
    host: str = "127.0.0.1"

    def __post_init__(self):
        self.proc: subprocess.Popen | None = None
        self.port = 0
        self.session: requests.Session | None = None
        self._starts = 0
        self._stderr_path: Path | None = None
        self.problems: list[str] = []

    # --- life cycle -----------------------------------------------------------------------

    @property
    def base_url(self) -> str:
        return f"http://{self.host}:{self.port}"

    @property
    def host_header(self) -> str:
        return f"{self.host}:{self.port}"

    def _environment(self) -> dict[str, str]:
        env = {k: v for k, v in os.environ.items() if k not in _SCRUBBED_ENV}
        env.update(
            DATA_DIR=server_path(self.data_dir),
            DOWNLOAD_ROOT=server_path(self.download_dir),
            HOST=self.host,
            PORT=str(self.port),
            TZ="Asia/Shanghai",
            # Nothing listens on the discard port: a test run never reaches the real service.
            PIXIV_ORIGIN="http://127.0.0.1:9",
            PIXIV_PROXY="http://127.0.0.1:9",
        )
        if WINE:
            # The zone database of this machine stands in for the one laid out beside the server.
            env.update(TZDIR=windows_path("/usr/share/zoneinfo"), WINEDEBUG="-all")
        for key, value in self.env.items():
            if value is None:
                env.pop(key, None)
            elif WINE and key in ("SSL_CERT_FILE", "TZDIR", "DATA_DIR", "DOWNLOAD_ROOT") and value.startswith("/"):
                env[key] = windows_path(value)
            else:
                env[key] = value
        return env

    def start(self, port: int | None = None) -> "ServerProcess":
        """Starts the server and waits for its health reply. Without `port` a free one is
        picked, and picked again if someone else takes it first."""
        if not self.binary.exists():
            raise ServerError(f"server executable not found: {self.binary} (build it, or set NIMBREL_SERVER)")
        for _ in range(1 if port else 3):
            self.launch(port or free_port())
            if self._wait_healthy():
                self.session = requests.Session()
                self.session.trust_env = False  # no proxy between the tests and the server
                return self
            if "cannot listen" not in self.stderr():
                break
        code = self.proc.poll()
        if code is None:
            code = self._terminate()
        self.proc = None
        raise ServerError(f"server did not become healthy (exit status {code}); stderr:\n{self.stderr()[-4000:]}")

    def launch(self, port: int) -> subprocess.Popen:
        """Only starts the process, without waiting for it to serve."""
        self.port = port
        self._starts += 1
        self._stderr_path = self.work_dir / f"server-{self._starts}.stderr"
        with open(self._stderr_path, "wb") as err:
            command = ["wine", str(self.binary)] if WINE else [str(self.binary)]
            self.proc = subprocess.Popen(
                command, env=self._environment(), cwd=self.work_dir,
                stdin=subprocess.DEVNULL, stdout=err, stderr=err,
            )
        return self.proc

    def _wait_healthy(self) -> bool:
        deadline = time.monotonic() + STARTUP_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False
            try:
                r = requests.get(self.base_url + "/api/health", timeout=1,
                                 proxies={"http": None, "https": None})
                if r.status_code == 200 and r.json().get("service") == "nimbrel":
                    return True
            except (requests.RequestException, ValueError):
                pass
            time.sleep(0.05)
        return False

    def stop(self) -> list[str]:
        """Stops the process and returns the faults seen in this run (also kept in `problems`)."""
        if self.proc is None:
            return []
        if self.session is not None:
            self.session.close()
            self.session = None
        found = []
        code = self.proc.poll()
        if code is not None:
            # Exit status 0 is a normal end (the shutdown endpoint); anything else is a fault.
            if code < 0:
                found.append(f"server died by signal {signal.Signals(-code).name}")
            elif code != 0:
                found.append(f"server exited on its own with status {code}")
        else:
            code = self._terminate()
            if WINE and code == -signal.SIGTERM:
                pass  # wine ends a Windows program on SIGTERM at once; nothing of it runs
            elif code == -signal.SIGKILL:
                found.append(f"server ignored SIGTERM for {STOP_GRACE} s and was killed")
            elif code < 0:
                found.append(f"server died by signal {signal.Signals(-code).name} while stopping")
            elif code != 0:
                found.append(f"server exited with status {code} after SIGTERM")
        text = self.stderr()
        for marker in SANITIZER_MARKERS:
            if marker in text:
                found.append(f"sanitizer report on stderr ({marker!r}):\n{text[-4000:]}")
                break
        self.proc = None
        self.problems += found
        return found

    def _terminate(self) -> int:
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(STOP_GRACE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()

    def restart(self, **env: str | None) -> "ServerProcess":
        """Stops the server and starts it again on the same folders; `env` adds to (None removes
        from) the environment it was started with."""
        self.stop()
        self.env.update(env)
        return self.start()

    def alive(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    # --- looking inside -------------------------------------------------------------------

    def stderr(self) -> str:
        if self._stderr_path is None or not self._stderr_path.exists():
            return ""
        return self._stderr_path.read_text("utf-8", errors="replace")

    def app_log(self) -> str:
        path = self.data_dir / "logs" / "app.log"
        return path.read_text("utf-8", errors="replace") if path.exists() else ""

    @property
    def settings_path(self) -> Path:
        return self.data_dir / "settings.json"

    # --- HTTP -----------------------------------------------------------------------------

    def request(self, method: str, path: str, **kw) -> requests.Response:
        kw.setdefault("timeout", 10)
        return self.session.request(method, self.base_url + path, **kw)

    def healthy(self) -> bool:
        try:
            r = requests.get(self.base_url + "/api/health", timeout=5, proxies={"http": None, "https": None})
            return r.status_code == 200 and r.json()["ok"] is True
        except (requests.RequestException, ValueError):
            return False

    def connect(self, timeout: float = 10) -> socket.socket:
        return socket.create_connection((self.host, self.port), timeout=timeout)

    def raw(self, method: str, target: str | bytes, headers: dict[str, str] | None = None,
            body: bytes = b"") -> RawReply | None:
        """One request on a fresh connection, sent byte for byte as given (no client-side
        normalisation of the target), so odd paths reach the server unchanged."""
        if isinstance(target, str):
            target = target.encode("utf-8")
        hdrs = {"Host": self.host_header, "Connection": "close"}
        if body or method in ("POST", "PUT", "DELETE"):
            hdrs["Content-Length"] = str(len(body))
        hdrs.update(headers or {})
        head = method.encode() + b" " + target + b" HTTP/1.1\r\n"
        head += b"".join(f"{k}: {v}\r\n".encode("utf-8") for k, v in hdrs.items())
        with self.connect() as sock:
            sock.sendall(head + b"\r\n" + body)
            return read_reply(sock, head=method == "HEAD")
