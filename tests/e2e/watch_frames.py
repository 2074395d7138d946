"""What the caller sees during the door's fixed pauses, and when a watcher
sees it: plays the caller of a door on a TCP line and a watcher on the
node's watch socket at once, each noting when a text first reached it.

    watch_frames.py MCHURCH DEMO_DIR WATCH_DIR NODE

Two visits of the demo directory's caller: the first sees the start-up box
(half a second), enters, asks the priest for gold (his three-second
prayer) and hangs up; the second, the same day, is turned away (a second's
pause). Each text must reach the watcher within 100 ms of the caller
receiving it. Prints the delays, a FAIL line per failed check, and exits 1
when there was one.
"""
import os
import select
import socket
import subprocess
import sys
import time

failures = 0
LIMIT = 0.100


def fail(what):
    global failures
    failures += 1
    print("FAIL: " + what, flush=True)


class Watcher:
    """The node's screen as the watch protocol sends it."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.sock.sendall(b"W")
        self.buffer = b""
        self.cells = bytearray(80 * 25 * 2)
        self.rows = [""] * 25

    def feed(self, data):
        self.buffer += data
        while len(self.buffer) >= 5:
            kind = self.buffer[0]
            length = int.from_bytes(self.buffer[1:5], "little")
            if len(self.buffer) < 5 + length:
                break
            payload = self.buffer[5:5 + length]
            self.buffer = self.buffer[5 + length:]
            if kind == ord("S"):
                self.cells[:] = payload[6:6 + 4000]
            elif kind == ord("C"):
                at = 6
                while at + 3 <= len(payload):
                    row, column, count = payload[at], payload[at + 1], payload[at + 2]
                    at += 3
                    start = ((row - 1) * 80 + column - 1) * 2
                    self.cells[start:start + 2 * count] = payload[at:at + 2 * count]
                    at += 2 * count
        self.rows = [bytes(self.cells[r * 160:(r + 1) * 160:2]).decode("latin-1")
                     for r in range(25)]

    def shows(self, text):
        return any(text in row for row in self.rows)


def visit(mchurch, demo, watch_dir, node, steps, checks):
    """One visit: steps are (text to wait for, bytes to send, or None to
    hang up); checks the texts whose times are compared."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    env = dict(os.environ, MCHURCH_WATCH=watch_dir, MCHURCH_COM1=f"tcp:127.0.0.1:{port},raw")
    path = os.path.join(watch_dir, f"node-{node}.sock")
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    door = subprocess.Popen([mchurch, str(node), demo], cwd=demo, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    watcher = None
    end = time.monotonic() + 10
    while watcher is None and time.monotonic() < end:
        try:
            watcher = Watcher(path)
        except OSError:
            time.sleep(0.002)
    if watcher is None:
        fail("no watch socket")
        door.kill()
        return
    listener.settimeout(10)
    caller, _ = listener.accept()
    listener.close()
    received = b""
    caller_at, watcher_at = {}, {}
    step = 0
    end = time.monotonic() + 30
    hangup_by = None  # the caller hangs up once the watcher has it all, or then
    while time.monotonic() < end:
        if hangup_by is not None and (time.monotonic() > hangup_by or
                                      all(t in watcher_at for t in checks)):
            break
        ready, _, _ = select.select([caller, watcher.sock], [], [], 0.01)
        now = time.monotonic()
        if caller in ready:
            data = caller.recv(65536)
            if not data:
                break
            received += data
            for text in checks:
                if text not in caller_at and text.encode("latin-1") in received:
                    caller_at[text] = now
        if watcher.sock in ready:
            data = watcher.sock.recv(65536)
            if not data:
                break
            watcher.feed(data)
            for text in checks:
                if text not in watcher_at and watcher.shows(text):
                    watcher_at[text] = now
        if step < len(steps) and steps[step][0].encode("latin-1") in received:
            send = steps[step][1]
            step += 1
            if send is None:
                hangup_by = now + 2
            else:
                caller.sendall(send)
    caller.close()
    watcher.sock.close()
    try:
        door.wait(10)
    except subprocess.TimeoutExpired:
        door.kill()
        fail("the door did not end when its caller hung up")
    if step < len(steps):
        fail(f"the caller never saw {steps[step][0]!r}; it received: "
             f"{received[-300:].decode('latin-1')!r}")
    for text in checks:
        if text not in caller_at:
            fail(f"the caller never saw {text!r}")
        elif text not in watcher_at:
            fail(f"the watcher never saw {text!r}")
        else:
            late = watcher_at[text] - caller_at[text]
            print(f"{text!r}: the watcher {late * 1000:+.0f} ms after the caller", flush=True)
            if late > LIMIT:
                fail(f"{text!r} reached the watcher {late * 1000:.0f} ms after the caller")


def main():
    mchurch, demo, watch_dir, node = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    box = "MurkVale Door Kit 1.0"
    prayer = "me pray a minute to see if you are really in need."
    visit(mchurch, demo, watch_dir, node,
          [("What will it be", b"E"), ("You step inside the church", b"S"),
           ("e honest and tell him you are not poor.", b"A"), (prayer, None)],
          [box, "The priest looks at you and says,", prayer])
    visit(mchurch, demo, watch_dir, node,
          [("What will it be", b"E"),
           ("a day.  Even a priest needs a rest! Come back tomorrow!", None)],
          ["You are much too evil to enter the Church more then once",
           "a day.  Even a priest needs a rest! Come back tomorrow!"])
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
