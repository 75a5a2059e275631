#!/usr/bin/env python3
"""A bot that sits in the chat room and answers commands.

    !ping   answers "pong"
    !time   answers the time (UTC)
    !who    lists the members present, from the join and leave notices of the history
    !echo X answers X (line breaks included)
    !help   lists the commands

Run it beside a chat server:  python3 examples/answer_bot.py [--host H] [--port P] [--name N]
It follows the room with a Follower, so it misses no command however fast they come, and it
rides out a lost connection or a restarted server. It leaves the room when stopped with Ctrl-C.
"""

from __future__ import annotations

import argparse
import re
import sys
import threading
from collections.abc import Iterable
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # run from a checkout

from chat_client import Event, Follower, Message  # noqa: E402

NOTICE = re.compile(r"User \[(.*)\] (joined|left)", re.S)


def note(present: dict[str, None], m: Message) -> None:
    """Takes a join or leave notice into the members present (in order of joining)."""
    match = NOTICE.fullmatch(m.content) if m.user_id == "SYSTEM" else None
    if match and match[2] == "joined":
        present[match[1]] = None
    elif match:
        present.pop(match[1], None)


def members(history: Iterable[Message]) -> list[str]:
    present: dict[str, None] = {}
    for m in history:
        note(present, m)
    return list(present)


class AnswerBot:
    """Answers the commands of the room. The history before it joined is only read for who is
    present: old commands are not answered."""

    def __init__(self, name: str = "bot", host: str = "localhost", port: int = 8080,
                 **options):
        self.name = name
        self.follower = Follower(name, host, port, replay_history=False, **options)
        self.present: dict[str, None] = {}
        self.joined = threading.Event()

    def answer(self, m: Message) -> str | None:
        """The bot's reply to one message, or None."""
        if m.user_id == "SYSTEM" or not m.content.startswith("!"):
            return None
        command, _, rest = m.content[1:].partition(" ")
        if command == "ping":
            return "pong"
        if command == "time":
            return datetime.now(timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")
        if command == "who":
            return "present: " + ", ".join(self.present)
        if command == "echo":
            return rest
        if command == "help":
            return "commands: !ping !time !who !echo TEXT !help"
        return None

    def handle(self, e: Event) -> None:
        if e.kind in ("disconnected", "reconnected", "restarted"):
            print(f"{self.name}: {e.kind} {e.reason or ''}".rstrip(), file=sys.stderr)
        if e.kind in ("joined", "restarted"):
            # Without replay, the history is in history() and not in events.
            self.present = dict.fromkeys(members(self.follower.history()))
            self.joined.set()
        elif e.kind == "message":
            note(self.present, e.message)
            reply = None if e.own else self.answer(e.message)
            if reply:
                self.follower.send(reply)  # goes out in order, once, whatever happens

    def run(self) -> None:
        """Answers until close()."""
        for e in self.follower:
            self.handle(e)

    def close(self) -> None:
        """Leaves the room; run() returns. May be called from any thread."""
        self.follower.close()


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="localhost")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--name", default="bot")
    p.add_argument("--interval", type=float, default=1.0, help="seconds between polls")
    p.add_argument("--polls", type=int, default=0, help="stop after this many polls (0: never)")
    args = p.parse_args()
    bot = AnswerBot(args.name, args.host, args.port, poll_interval=args.interval)
    stopped = threading.Event()
    if args.polls:
        def stop_after_polls() -> None:
            while bot.follower.polls < args.polls and not stopped.wait(args.interval):
                pass
            bot.close()

        threading.Thread(target=stop_after_polls, daemon=True).start()
    print(f"{args.name} follows the room; Ctrl-C to leave", file=sys.stderr)
    try:
        bot.run()
    except KeyboardInterrupt:
        pass
    finally:
        stopped.set()
        bot.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
