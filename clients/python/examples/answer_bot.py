#!/usr/bin/env python3
"""A bot that sits in the chat room and answers commands.

    !ping   answers "pong"
    !time   answers the time (UTC)
    !who    lists the members present, from the join and leave notices of the history
    !echo X answers X (line breaks included)
    !help   lists the commands

Run it beside a chat server:  python3 examples/answer_bot.py [--host H] [--port P] [--name N]
It leaves the room when stopped with Ctrl-C.
"""

from __future__ import annotations

import argparse
import re
import sys
import time
from datetime import datetime, timezone
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))  # run from a checkout

from chat_client import CallError, Client, Message  # noqa: E402

NOTICE = re.compile(r"User \[(.*)\] (joined|left)", re.S)


def members(history: list[Message]) -> list[str]:
    present: dict[str, None] = {}
    for m in history:
        match = NOTICE.fullmatch(m.content) if m.user_id == "SYSTEM" else None
        if match and match[2] == "joined":
            present[match[1]] = None
        elif match:
            present.pop(match[1], None)
    return list(present)


class AnswerBot:
    def __init__(self, client: Client, name: str = "bot"):
        self.client = client
        self.name = name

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
            return "present: " + ", ".join(members(self.client.get_history()))
        if command == "echo":
            return rest
        if command == "help":
            return "commands: !ping !time !who !echo TEXT !help"
        return None

    def start(self) -> None:
        self.client.join(self.name)

    def poll_once(self) -> int:
        """Answers what came since the last poll; returns how many answers it sent."""
        sent = 0
        for m in self.client.get_messages(self.name):
            reply = self.answer(m)
            if reply:
                # Sent without waiting for each answer: the calls share the connection.
                self.client.submit("SendMessage", {"UserID": self.name, "Content": reply})
                sent += 1
        return sent

    def stop(self) -> None:
        try:
            self.client.leave(self.name)
        except CallError:
            pass


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--host", default="localhost")
    p.add_argument("--port", type=int, default=8080)
    p.add_argument("--name", default="bot")
    p.add_argument("--interval", type=float, default=0.5, help="seconds between polls")
    p.add_argument("--polls", type=int, default=0, help="stop after this many polls (0: never)")
    args = p.parse_args()
    with Client(args.host, args.port) as client:
        bot = AnswerBot(client, args.name)
        bot.start()
        print(f"{args.name} is in the room; Ctrl-C to leave", file=sys.stderr)
        polls = 0
        try:
            while not args.polls or polls < args.polls:
                bot.poll_once()
                polls += 1
                time.sleep(args.interval)
        except KeyboardInterrupt:
            pass
        finally:
            bot.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
