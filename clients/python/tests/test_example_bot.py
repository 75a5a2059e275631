"""The example bot, against the real server."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

from chat_client import Client

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
from answer_bot import AnswerBot  # noqa: E402

from test_server import contents, user  # noqa: E402


def test_the_bot_answers_commands(server):
    ann, name = user("asker"), user("bot")
    with Client() as c, Client() as bot_connection:
        bot = AnswerBot(bot_connection, name)
        bot.start()
        c.join(ann)
        for text in ("hello", "!ping", "!who", "!echo two\nlines ü", "!nope"):
            c.send_message(ann, text)
        assert bot.poll_once() == 3
        assert bot_connection.get_history()  # the bot's replies went out before this call
        replies = [(u, t) for u, t in contents(c.get_messages(ann)) if u == name]
        assert replies[0] == (name, "pong")
        assert replies[1][1].startswith("present: ") and f"{ann}" in replies[1][1]
        assert name in replies[1][1].split(": ", 1)[1].split(", ")
        assert replies[2] == (name, "two\nlines ü")
        bot.stop()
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
