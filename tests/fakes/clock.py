"""A fixed "now" for code that asks ``datetime.datetime.now`` at call time.

The platform's modules import ``datetime`` when they are called and read
``datetime.datetime`` from it, so swapping that attribute for a subclass whose
``now`` answers a fixed instant freezes their clock (and nobody else's once
the test's monkeypatch is undone).
"""

import datetime


def freeze_now(monkeypatch, moment):
    """Make ``datetime.datetime.now(tz)`` answer ``moment`` (an aware date-time)."""
    real = datetime.datetime

    class FrozenDateTime(real):
        @classmethod
        def now(cls, tz=None):
            return moment.astimezone(tz) if tz is not None else moment.replace(tzinfo=None)

    monkeypatch.setattr(datetime, "datetime", FrozenDateTime)
    return moment
