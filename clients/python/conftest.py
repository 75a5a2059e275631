"""Fixtures: the real chat-server binary on port 8080, and the byte blocks of the protocol guide.

The server binary is $CHAT_SERVER, else build/test/server/chat-server in the repository.
"""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
REPO = HERE.parent.parent
sys.path.insert(0, str(HERE))

PORT = 8080
START_LINE = "Chat server started on :8080"
START_PATIENCE_S = 60  # generous: the machine may be busy


def port_is_free(port: int) -> bool:
    """True when nothing listens on the port (a socket in TIME_WAIT does not count)."""
    for family, addr in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        with socket.socket(family, socket.SOCK_STREAM) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                s.bind((addr, port))
            except OSError as e:
                if e.errno == 97:  # no IPv6 on this machine
                    continue
                return False
    return True


def server_binary() -> Path:
    given = os.environ.get("CHAT_SERVER")
    if given:
        p = Path(given)
        if not p.is_absolute() and not p.exists():
            p = REPO / p
    else:
        p = REPO / "build/test/server/chat-server"
    if not p.is_file():
        pytest.fail(f"chat-server binary not found at {p}: build it, or set CHAT_SERVER",
                    pytrace=False)
    return p


class ServerProcess:
    """The chat-server binary as a child; its standard error is collected by a thread so that
    the server never blocks on a full pipe."""

    def __init__(self, binary: Path):
        if not port_is_free(PORT):
            pytest.fail(f"port {PORT} is not free: another program listens on it, and these "
                        f"tests need the chat server there. Stop that program and run again.",
                        pytrace=False)
        self.proc = subprocess.Popen([str(binary)], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.lines: list[str] = []
        self._cond = threading.Condition()
        self._drain = threading.Thread(target=self._read_stderr, daemon=True)
        self._drain.start()
        deadline = time.monotonic() + START_PATIENCE_S
        with self._cond:
            while not any(START_LINE in l for l in self.lines):
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    self.stop()
                    pytest.fail(f"chat-server did not start: {self.lines!r}", pytrace=False)
                self._cond.wait(min(left, 0.5))

    def _read_stderr(self) -> None:
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()

    def stop(self) -> None:
        if self.proc.poll() is None:
            os.kill(self.proc.pid, 9)  # by its pid
        self.proc.wait()
        self._drain.join()
        self.proc.stderr.close()


class _Servers:
    current: ServerProcess | None = None


@pytest.fixture(scope="session")
def _server_slot():
    yield _Servers
    if _Servers.current is not None:
        _Servers.current.stop()
        _Servers.current = None


@pytest.fixture
def server(_server_slot) -> ServerProcess:
    """A running chat server on port 8080, shared by the tests (use distinct user ids)."""
    if _server_slot.current is None or _server_slot.current.proc.poll() is not None:
        _server_slot.current = ServerProcess(server_binary())
    return _server_slot.current


@pytest.fixture
def fresh_server(_server_slot) -> ServerProcess:
    """A chat server started for this test alone; it may be stopped by the test."""
    if _server_slot.current is not None:
        _server_slot.current.stop()
        _server_slot.current = None
    s = ServerProcess(server_binary())
    _server_slot.current = s
    return s


# --- The protocol guide's byte blocks ---


class Guide:
    """The byte blocks of doc/protocol.md: "```hex NAME" blocks by name and the "VALUE : BYTES"
    lines of "```hex-examples KIND" blocks; text after "#" is a comment."""

    def __init__(self, path: Path):
        self.blocks: dict[str, bytes] = {}
        self.examples: dict[str, list[tuple[str, bytes]]] = {}
        kind = name = None
        for line in path.read_text(encoding="utf-8").splitlines():
            if line.startswith("```"):
                if kind is not None:
                    kind = None
                    continue
                info = line[3:].split()
                kind, name = (info + ["", ""])[:2]
                continue
            if kind is None:
                continue
            text = line.split("#", 1)[0]
            if kind == "hex":
                self.blocks[name] = self.blocks.get(name, b"") + bytes.fromhex(text)
            elif kind == "hex-examples" and ":" in text:
                value, hexes = text.split(":", 1)
                self.examples.setdefault(name, []).append((value.strip(), bytes.fromhex(hexes)))


@pytest.fixture(scope="session")
def guide() -> Guide:
    return Guide(REPO / "doc/protocol.md")
