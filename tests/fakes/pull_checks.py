"""What a pull may leave behind: open descriptors and child processes of this process."""

import os
import time


def open_fds():
    return set(os.listdir("/proc/self/fd"))


def children():
    """Process ids whose parent is this process (zombies included)."""
    me, found = os.getpid(), []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="utf-8", errors="replace") as handle:
                stat = handle.read()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == me:
            found.append(int(entry))
    return found


def settle(check, within=2.0):
    """Wait until ``check()`` is true (for what a thread finishes after a call returns)."""
    deadline = time.monotonic() + within
    while not check() and time.monotonic() < deadline:
        time.sleep(0.02)
    return check()
