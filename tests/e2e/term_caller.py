#!/usr/bin/python3
"""A scripted telnet caller for the terminal choice's end-to-end test.

    term_caller.py PORT RECORD MODE [TYPE]

connects to 127.0.0.1:PORT, takes part in telnet as a client does (its
terminal type is TYPE, VT100 unless given), and records every data byte
the door sends (telnet commands taken out) in RECORD. MODE says what its
terminal does:

  cp437   answers each cursor position request as a code page 437
          terminal would: every byte shown moves the cursor one column
  silent  never answers a request, and refuses every telnet option

Then it does a short visit: E at the entrance, T in the hall, a key at the
end, and reads until the door hangs up (at most 30 seconds).
"""
import socket
import sys
import time

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
TTYPE, NAWS = 24, 31

port, record, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
term_type = (sys.argv[4] if len(sys.argv) > 4 else "VT100").encode()

s = None
for _ in range(200):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.05)
if s is None:
    sys.exit("no door listening on %d" % port)
s.settimeout(0.05)

data = bytearray()
column = 1  # the terminal's cursor column, as a code page 437 terminal keeps it
state = "data"
verb = 0
sb = bytearray()
pending = bytearray()  # an escape sequence being read


def send(b):
    s.sendall(bytes(b))


def terminal(byte):
    """The terminal shows the door's byte (or acts on it)."""
    global column
    data.append(byte)
    if pending or byte == 0x1B:
        pending.append(byte)
        if len(pending) >= 2 and pending[1] != ord("["):
            pending.clear()
        elif len(pending) > 2 and 0x40 <= byte <= 0x7E:
            seq = bytes(pending)
            pending.clear()
            if seq == b"\x1b[6n" and mode == "cp437":
                send(b"\x1b[1;%dR" % column)
        return
    if byte == 0x0D:
        column = 1
    elif byte == 0x08:
        column = max(1, column - 1)
    elif byte >= 0x20:
        column += 1


def feed(byte):
    global state, verb
    if state == "data":
        if byte == IAC:
            state = "iac"
        else:
            terminal(byte)
    elif state == "iac":
        if byte == IAC:
            terminal(byte)
            state = "data"
        elif byte in (WILL, WONT, DO, DONT):
            verb, state = byte, "option"
        elif byte == SB:
            sb.clear()
            state = "sb"
        else:
            state = "data"
    elif state == "option":
        state = "data"
        if mode == "silent":
            return
        if verb == DO:
            if byte in (0, 3, TTYPE, NAWS):
                send([IAC, WILL, byte])
                if byte == NAWS:
                    send([IAC, SB, NAWS, 0, 80, 0, 25, IAC, SE])
            else:
                send([IAC, WONT, byte])
        elif verb == WILL:
            send([IAC, DO if byte in (0, 1, 3) else DONT, byte])
    elif state == "sb":
        if byte == IAC:
            state = "sbiac"
        else:
            sb.append(byte)
    elif state == "sbiac":
        state = "data"
        if byte == SE and bytes(sb) == bytes([TTYPE, 1]) and mode != "silent":
            # A type that says nothing of the characters: the probe decides.
            send(bytes([IAC, SB, TTYPE, 0]) + term_type + bytes([IAC, SE]))


def read_until(text, limit):
    end = time.time() + limit
    while time.time() < end:
        if text is not None and text in data:
            return True
        try:
            chunk = s.recv(4096)
        except socket.timeout:
            continue
        if not chunk:
            return text is None
        for b in chunk:
            feed(b)
    return False


ok = True
for wait, key in ((b"What will it be", b"E"), (b"You step inside", b"T"),
                  (b"Back to town you go", b"x")):
    if not read_until(wait, 15):
        print("no %r from the door" % wait, file=sys.stderr)
        ok = False
        break
    time.sleep(0.2)
    send(key)
read_until(None, 30)
with open(record, "wb") as f:
    f.write(bytes(data))
sys.exit(0 if ok else 1)
