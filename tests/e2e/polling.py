"""Bounded polling for conditions that other processes make true."""
import time


def wait_for(predicate, timeout=15):
    """Calls predicate every 50 ms until it is true or timeout seconds have passed; its last answer."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
