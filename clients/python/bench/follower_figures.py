#!/usr/bin/env python3
"""Figures for the follower: its calls per second in a quiet room, and the time and memory it
takes to join rooms of many messages.

    python3 clients/python/bench/follower_figures.py --server build/rel/server/chat-server \
        --quiet 30 --rooms 100000,1000000

--server starts that binary on port 8080 (which must be free: run it inside
`unshare -n bash -c 'ip link set lo up; ...'` on a shared machine) and stops it by its pid at
the end; without it, a server already running at --host/--port is used. Each room is filled to
the given size with messages of about 60 bytes (the room only grows, so the sizes are reached in
turn), then a fresh process joins it with a Follower and reports.
"""

from __future__ import annotations

import argparse
import asyncio
import gc
import json
import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from chat_client import AsyncFollower, Client, Follower  # noqa: E402

TEXT = "x" * 52  # with an 8-digit counter: 60 bytes


def memory_kb() -> dict[str, int]:
    out = {}
    for line in Path("/proc/self/status").read_text().splitlines():
        name, _, value = line.partition(":")
        if name in ("VmRSS", "VmHWM"):
            out[name] = int(value.split()[0])
    return out


def fill(host: str, port: int, target: int) -> None:
    """Sends messages until the history holds `target`, 20,000 calls in flight at a time."""
    with Client(host, port) as c:
        c.join("filler")
        have = len(c.get_history())
        while have < target:
            n = min(20_000, target - have)
            calls = [c.submit("SendMessage", {"UserID": "filler", "Content": f"{have + i:08d}{TEXT}"})
                     for i in range(n)]
            for call in calls:
                call.result(600)
            have += n


def join(host: str, port: int) -> dict:
    """Joins with a Follower (history not replayed) and reports time and memory."""
    before = memory_kb()["VmRSS"]
    start = time.monotonic()
    f = Follower(f"figures{os.getpid()}", host, port, replay_history=False)
    for e in f:
        if e.kind == "joined":
            break
    took = time.monotonic() - start
    gc.collect()
    m = memory_kb()
    log = f.history()
    out = {"messages": len(log), "join_s": round(took, 2), "rss_before_mb": before // 1024,
           "rss_mb": m["VmRSS"] // 1024, "peak_rss_mb": m["VmHWM"] // 1024,
           "log_mb": round(log.nbytes() / 2**20, 1),
           "log_bytes_per_message": round(log.nbytes() / len(log), 1)}
    f.close()
    return out


def quiet(host: str, port: int, seconds: float, use_asyncio: bool) -> dict:
    """Calls per second of one follower in a room where nothing happens."""
    name = f"quiet{os.getpid()}"
    if use_asyncio:
        async def run() -> tuple[int, int, float]:
            f = AsyncFollower(name, host, port, replay_history=False)
            events = aiter(f)
            async for e in events:
                if e.kind == "joined":
                    break
            polls0, start = f.polls, time.monotonic()
            try:
                await asyncio.wait_for(anext(events), seconds)
            except asyncio.TimeoutError:
                pass
            took = time.monotonic() - start
            out = f.polls - polls0, f.history_calls, took
            await f.close()
            return out

        polls, history_calls, took = asyncio.run(run())
    else:
        f = Follower(name, host, port, replay_history=False)
        events = iter(f)
        for e in events:
            if e.kind == "joined":
                break
        polls0, start = f.polls, time.monotonic()
        threading.Timer(seconds, f.close).start()
        for e in events:
            pass
        took = time.monotonic() - start
        polls, history_calls = f.polls - polls0, f.history_calls
    return {"asyncio": use_asyncio, "seconds": round(took, 1), "polls": polls,
            "polls_per_s": round(polls / took, 3), "history_calls": history_calls}


def port_is_free(port: int) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("0.0.0.0", port))
        except OSError:
            return False
    return True


def child(*args: str) -> dict:
    done = subprocess.run([sys.executable, __file__, *args], capture_output=True, text=True,
                          check=True)
    return json.loads(done.stdout)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--server", help="start this chat-server binary on port 8080")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--quiet", type=float, default=30, help="seconds of quiet room (0: skip)")
    p.add_argument("--rooms", default="100000,1000000", help="room sizes, comma-separated")
    p.add_argument("--do", help=argparse.SUPPRESS)  # a child's one task
    args = p.parse_args()
    if args.do:
        what, _, arg = args.do.partition(":")
        if what == "join":
            print(json.dumps(join(args.host, args.port)))
        elif what == "quiet":
            print(json.dumps(quiet(args.host, args.port, args.quiet, arg == "asyncio")))
        return 0

    server = None
    if args.server:
        if not port_is_free(args.port):
            print(f"port {args.port} is not free: stop what listens there, or run this inside "
                  f"unshare -n", file=sys.stderr)
            return 1
        server = subprocess.Popen([args.server], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection((args.host, args.port), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline or server.poll() is not None:
                    print("chat-server did not start", file=sys.stderr)
                    return 1
                time.sleep(0.1)
    try:
        common = ["--host", args.host, "--port", str(args.port), "--quiet", str(args.quiet)]
        if args.quiet:
            for mode in ("sync", "asyncio"):
                print(json.dumps(child(*common, "--do", f"quiet:{mode}")), flush=True)
        for size in (int(s) for s in args.rooms.split(",") if s):
            start = time.monotonic()
            fill(args.host, args.port, size)
            filled = round(time.monotonic() - start, 1)
            print(json.dumps({"room": size, "fill_s": filled, **child(*common, "--do", "join")}),
                  flush=True)
    finally:
        if server is not None:
            server.kill()  # by its pid
            server.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
