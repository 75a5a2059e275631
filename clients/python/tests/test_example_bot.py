"""The example bot, against the real server."""

from __future__ import annotations

import subprocess
import sys
import threading
from pathlib import Path

from chat_client import Client, Follower

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from answer_bot import AnswerBot  # noqa: E402

from test_follower import PATIENCE_S, until  # noqa: E402
from test_server import contents, user  # noqa: E402


def test_the_bot_answers_commands(server):
    ann, name = user("asker"), user("bot")
    bot = AnswerBot(name, poll_interval=0.1)
    running = threading.Thread(target=bot.run)
    running.start()
    try:
        assert bot.joined.wait(PATIENCE_S)
        with Follower(ann, replay_history=False) as f:
            events = iter(f)
            until(f, events, lambda e: e.kind == "joined")
            for text in ("hello", "!ping", "!who", "!echo two\nlines ü", "!nope"):
                f.send(text)
            got = until(f, events, lambda e: e.kind == "message" and e.message.user_id == name
                        and e.message.content.startswith("two"))
            replies = [e.message.content for e in got
                       if e.kind == "message" and e.message.user_id == name]
            assert replies[0] == "pong"
            assert replies[1].startswith("present: ")
            assert {ann, name} <= set(replies[1].split(": ", 1)[1].split(", "))
            assert replies[2:] == ["two\nlines ü"]
            # Nothing for "!nope": the next reply is to the next command.
            f.send("!ping")
            got = until(f, events, lambda e: e.kind == "message" and e.message.user_id == name)
            assert got[-1].message.content == "pong"
    finally:
        bot.close()
        running.join(PATIENCE_S)
    with Client() as c:
        assert contents(c.get_history())[-1] == ("SYSTEM", f"User [{name}] left")


def test_the_bot_runs_as_a_program(server):
    name = user("botprog")
    done = subprocess.run(
        [sys.executable, str(Path(__file__).resolve().parent.parent / "examples/answer_bot.py"),
         "--name", name, "--polls", "2", "--interval", "0.01"],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    with Client() as c:
        assert contents(c.get_history())[-2:] == [
            ("SYSTEM", f"User [{name}] joined"), ("SYSTEM", f"User [{name}] left")]
