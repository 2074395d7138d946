"""A flood of idle connections against mchurch-watch --web, with the
sysop's page asked for throughout.

    watch_flood.py URL PID COUNT SECONDS [refill]

Opens COUNT TCP connections to the server at URL (the address it printed,
token and all) that send nothing, and holds them for SECONDS; with
"refill", the connections the server closes are opened again once a second
(at most 50 a second: over the seconds a newcomer may wait for its token,
more than the server keeps for them), so that the flood keeps every slot
it has for newcomers taken.
Meanwhile the page with the token is asked for every 200 ms, each answer
due within 1 s. The server's CPU (utime + stime of /proc/PID/stat) is
taken over the whole flood: a server that spins shows it there. Prints what
it saw, a FAIL line per failed check, and exits 1 when there was one.
"""
import os
import resource
import socket
import sys
import time
import urllib.parse

failures = 0


def fail(what):
    global failures
    failures += 1
    print("FAIL: " + what, flush=True)


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime, the 14th and 15th fields (the 12th and 13th after
    # the name).
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def ask_page(host, port, target):
    """The status line of the page's answer, or why there was none."""
    try:
        with socket.create_connection((host, port), timeout=1.0) as s:
            s.settimeout(1.0)
            s.sendall(f"GET {target} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n"
                      .encode())
            got = b""
            end = time.monotonic() + 1.0
            while b"</html>" not in got:
                left = end - time.monotonic()
                if left <= 0:
                    return "no whole answer within 1 s"
                s.settimeout(left)
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            status = got.split(b"\r\n", 1)[0].decode(errors="replace")
            if not status.startswith("HTTP/1.1 200") or b"</html>" not in got:
                return "answered " + repr(status)
            return ""
    except OSError as e:
        return str(e)


def open_idle(host, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setblocking(False)
    try:
        s.connect((host, port))
    except BlockingIOError:
        pass
    return s


def closed_by_server(s):
    try:
        return s.recv(1, socket.MSG_DONTWAIT | socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


def main():
    url, pid = sys.argv[1], int(sys.argv[2])
    count, seconds = int(sys.argv[3]), float(sys.argv[4])
    refill = len(sys.argv) > 5 and sys.argv[5] == "refill"
    parts = urllib.parse.urlsplit(url)
    host, port = parts.hostname, parts.port
    target = parts.path + "?" + parts.query
    # The flood's own descriptors are not the server's limit.
    want = count + 256
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))

    problem = ask_page(host, port, target)
    if problem:
        fail("the page before the flood: " + problem)

    t0 = time.monotonic()
    flood = [open_idle(host, port) for _ in range(count)]
    # The server's CPU from once the flood is there (a server that spins
    # does so for as long as the flood lasts).
    time.sleep(0.5)
    cpu0, cpu_t0 = cpu_seconds(pid), time.monotonic()
    asked = slow = reopened = 0
    worst_problem = ""
    next_refill = t0 + 1.0
    while time.monotonic() - t0 < seconds:
        problem = ask_page(host, port, target)
        asked += 1
        if problem:
            slow += 1
            worst_problem = worst_problem or problem
        if refill and time.monotonic() >= next_refill:
            next_refill += 1.0
            budget = 50
            for i, s in enumerate(flood):
                if budget and closed_by_server(s):
                    budget -= 1
                    s.close()
                    flood[i] = open_idle(host, port)
                    reopened += 1
        time.sleep(0.2)
    cpu, cpu_wall = cpu_seconds(pid) - cpu0, time.monotonic() - cpu_t0
    wall = time.monotonic() - t0
    still_open = sum(1 for s in flood if not closed_by_server(s))
    for s in flood:
        s.close()
    percent = 100.0 * cpu / cpu_wall
    print(f"{count} idle connections{' (refilled)' if refill else ''} for {wall:.1f} s: "
          f"page asked {asked} times, {slow} not answered within 1 s; "
          f"server CPU {percent:.1f}% of a core; {reopened} reopened; "
          f"{still_open} still open at the end", flush=True)
    if slow:
        fail(f"{slow} of {asked} page requests not answered within 1 s (first: {worst_problem})")
    if not refill and still_open:
        fail(f"{still_open} connections that never showed the token still open after {wall:.0f} s")
    if percent >= 5.0:
        fail(f"the server used {percent:.1f}% of a core during the flood (it spins)")
    try:
        os.kill(pid, 0)
    except OSError:
        fail("the server is gone")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
