# tight_line.py PORT COMMAND...: connects to 127.0.0.1:PORT with a small
# send buffer (4 KB, which also keeps the system from growing it) and runs
# COMMAND with the socket as descriptor 3. A door given MCHURCH_COMn=fd:3
# then backs its output up after a few kilobytes when the caller stops
# reading, not after the megabytes a loopback socket would otherwise hold.
import os
import socket
import sys

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
s.connect(("127.0.0.1", int(sys.argv[1])))
if s.fileno() != 3:
    os.dup2(s.fileno(), 3)
os.set_inheritable(3, True)
os.execvp(sys.argv[2], sys.argv[2:])
