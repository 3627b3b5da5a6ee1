"""A client on another address: a network namespace joined to this one by a veth pair, made and
removed by the test itself. Sockets are created inside the namespace (setns on this thread only,
then back), so the server sees the peer's address, not loopback.

Needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2. Addresses: a /30 of 10.213.0.0/16 per
process, used only between this machine's own namespaces.
"""

from __future__ import annotations

import ctypes
import os
import socket
import subprocess

from server import RawReply, read_reply

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd: int) -> None:
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


def _ip(*args: str) -> None:
    subprocess.run(["ip", *args], check=True, capture_output=True, timeout=10)


class NetnsPeer:
    """`host_address` is this namespace's end (the server listens on it too when it listens on
    0.0.0.0); `address` is the peer's."""

    def __init__(self):
        n = os.getpid() % 16000
        self.name = f"nimbrel-peer-{os.getpid()}"
        self.host_if = f"nbh{n}"
        self.peer_if = f"nbp{n}"
        base = 4 * (n % 16000)
        third, fourth = divmod(base, 256)
        self.host_address = f"10.213.{third % 256}.{fourth + 1}"
        self.address = f"10.213.{third % 256}.{fourth + 2}"

    def __enter__(self) -> "NetnsPeer":
        self.close()
        _ip("netns", "add", self.name)
        try:
            _ip("link", "add", self.host_if, "type", "veth", "peer", "name", self.peer_if)
            _ip("link", "set", self.peer_if, "netns", self.name)
            _ip("addr", "add", f"{self.host_address}/30", "dev", self.host_if)
            _ip("link", "set", self.host_if, "up")
            _ip("netns", "exec", self.name, "ip", "addr", "add", f"{self.address}/30", "dev", self.peer_if)
            _ip("netns", "exec", self.name, "ip", "link", "set", self.peer_if, "up")
            _ip("netns", "exec", self.name, "ip", "link", "set", "lo", "up")
        except Exception:
            self.close()
            raise
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        subprocess.run(["ip", "link", "del", self.host_if], capture_output=True, timeout=10)
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=10)

    def socket(self) -> socket.socket:
        """A TCP socket that lives in the peer's namespace."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        theirs = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            _setns(theirs)
            try:
                return socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            finally:
                _setns(own)
        finally:
            os.close(own)
            os.close(theirs)

    def request(self, port: int, method: str, path: str, body: bytes = b"",
                headers: dict[str, str] | None = None) -> RawReply:
        """One request from the peer to the server at host_address:port, on a fresh connection."""
        hdrs = {"Host": f"{self.host_address}:{port}", "Connection": "close"}
        if body or method in ("POST", "PUT", "DELETE"):
            hdrs["Content-Length"] = str(len(body))
            hdrs.setdefault("Content-Type", "application/json")
        hdrs.update(headers or {})
        head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in hdrs.items())
        with self.socket() as sock:
            sock.settimeout(10)
            sock.connect((self.host_address, port))
            sock.sendall(head.encode("utf-8") + b"\r\n" + body)
            reply = read_reply(sock)
        assert reply is not None, "the server closed the connection without a reply"
        return reply


def can_make_namespaces() -> bool:
    return os.geteuid() == 0 and subprocess.run(["which", "ip"], capture_output=True).returncode == 0
