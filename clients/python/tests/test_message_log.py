"""MessageLog gives back what it was given."""

from __future__ import annotations

from datetime import datetime, timedelta, timezone

from chat_client import Message, MessageLog

T = datetime(2026, 12, 18, 11, 55, 0, 123456, tzinfo=timezone(timedelta(hours=1)))

MESSAGES = [
    Message("SYSTEM", "User [ann] joined", T),
    Message("ann", "", T.astimezone(timezone.utc)),
    Message("ann", "two\nlines ü \U0001f600", T + timedelta(microseconds=1)),
    Message("bob", "not utf-8: \udcff\udcfe",
            T.astimezone(timezone(timedelta(hours=-9, minutes=-30)))),
    Message("", "no timestamp", None),
    Message("bob", "before 1970", datetime(1, 1, 1, tzinfo=timezone.utc)),
]


def test_what_goes_in_comes_out():
    log = MessageLog(MESSAGES)
    assert len(log) == len(MESSAGES)
    assert list(log) == MESSAGES
    # The zone too, which == on datetimes does not compare.
    assert [m.timestamp and m.timestamp.utcoffset() for m in log] == [
        m.timestamp and m.timestamp.utcoffset() for m in MESSAGES]
    assert log[-1] == MESSAGES[-1] and log[1:3] == MESSAGES[1:3] and log[::-2] == MESSAGES[::-2]
    log.append(MESSAGES[0], own=True)
    assert log.is_own(6) and not log.is_own(0)


def test_truncate_then_append():
    log = MessageLog(MESSAGES)
    log.truncate(3)
    assert list(log) == MESSAGES[:3]
    log.extend(MESSAGES[4:])
    assert list(log) == MESSAGES[:3] + MESSAGES[4:]
    log.clear()
    assert list(log) == [] and log.nbytes() == 0
