# typed_ahead.py BUILD DIR LINE KEYS: the built door in DIR (a demo game
# directory whose drop file names COM1), its caller on a LINE of one kind:
#   pair    a socket pair, the door's end given as MCHURCH_COM1=fd:N
#   pty     a pseudo-terminal, the door given its slave as a device path
#   listen  a telnet caller on listen: (the terminal found out meanwhile)
# Once the entrance is there the caller types KEYS keys at once ("x", none
# of the entrance's choices, so each draws the entrance again), reads
# until every one has been answered or the door has been silent for ten
# seconds, hangs up and waits for the door to end. Prints
#   screens N exit CODE
# N: entrance screens after the first; CODE: the door's exit code.
import os
import pty
import select
import socket
import subprocess
import sys
import time

build, directory, kind, keys = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
prompt = b"What will it be"
env = dict(os.environ, MCHURCH_SEED="3", MCHURCH_LOG=os.path.join(directory, "node.log"))
keep = ()
if kind == "pair":
    mine, doors = socket.socketpair()
    env["MCHURCH_COM1"] = "fd:%d" % doors.fileno()
    keep = (doors.fileno(),)
elif kind == "pty":
    master, slave = pty.openpty()
    env["MCHURCH_COM1"] = os.ttyname(slave)
elif kind == "listen":
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    env["MCHURCH_COM1"] = "listen:127.0.0.1:%d" % port
else:
    sys.exit("typed_ahead.py: unknown line " + kind)

door = subprocess.Popen([os.path.join(build, "mchurch"), "1", directory], cwd=directory, env=env,
                        pass_fds=keep, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                        stderr=open(os.path.join(directory, "door.err"), "wb"),
                        start_new_session=True)
if kind == "pair":
    doors.close()
    fd = mine.fileno()
elif kind == "pty":
    os.close(slave)  # the door opens it by its path
    fd = master
else:
    deadline = time.time() + 10
    while True:
        try:
            mine = socket.create_connection(("127.0.0.1", port))
            break
        except OSError:
            if time.time() > deadline:
                sys.exit("typed_ahead.py: the door did not listen")
            time.sleep(0.05)
    fd = mine.fileno()
os.set_blocking(fd, False)

received = bytearray()


def read_some(timeout):
    r, _, _ = select.select([fd], [], [], timeout)
    if not r:
        return False
    try:
        data = os.read(fd, 65536)
    except BlockingIOError:
        return True
    except OSError:  # a pty whose other side has gone
        return False
    if not data:
        return False
    received.extend(data)
    return True


deadline = time.time() + 20
while prompt not in received and time.time() < deadline:
    read_some(0.2)
first = received.count(prompt)
if first == 0:
    sys.exit("typed_ahead.py: no entrance")

# The keys go as fast as the line takes them, the answers read meanwhile
# (a caller who pastes and watches).
typed = b"x" * keys
sent = 0
quiet_since = time.time()
while received.count(prompt) - first < keys and time.time() - quiet_since < 10:
    wants = [fd] if sent < len(typed) else []
    r, w, _ = select.select([fd], wants, [], 0.5)
    if w:
        try:
            sent += os.write(fd, typed[sent:sent + 65536])
        except BlockingIOError:
            pass
    if r:
        if read_some(0):
            quiet_since = time.time()
        else:
            break

screens = received.count(prompt) - first
if kind == "pty":
    os.close(master)
else:
    mine.close()
try:
    code = door.wait(timeout=20)
except subprocess.TimeoutExpired:
    door.kill()
    code = "none"
print("screens %d exit %s" % (screens, code))
