# pty_run.py OUT STATUS RESUME -- COMMAND...: runs COMMAND on a new
# pseudo-terminal of its own (its controlling terminal and its standard
# input, output and error), like a sysop's ssh session, with the terminal's
# output stopped from the start, as by Ctrl-S: nothing the program writes
# there is taken until the file RESUME appears. From then on everything the
# program draws is read and appended to OUT. STATUS gets the program's pid
# at once ("pid N") and, once it has ended, its exit code and whether the
# terminal has its line editing and echo back ("exit N", "icanon 1",
# "echo 1").
import fcntl
import os
import pty
import select
import sys
import termios
import time

out_path, status_path, resume_path = sys.argv[1:4]
command = sys.argv[sys.argv.index("--") + 1:]

master, slave = pty.openpty()
termios.tcflow(slave, termios.TCOOFF)
pid = os.fork()
if pid == 0:
    os.close(master)
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    for fd in (0, 1, 2):
        os.dup2(slave, fd)
    if slave > 2:
        os.close(slave)
    os.environ["TERM"] = "xterm"
    os.execvp(command[0], command)

with open(status_path, "w") as status:
    status.write("pid %d\n" % pid)
resumed = False
code = None
with open(out_path, "wb") as out:
    while True:
        if not resumed and os.path.exists(resume_path):
            termios.tcflow(slave, termios.TCOON)
            resumed = True
        if resumed:
            while select.select([master], [], [], 0.02)[0]:
                try:
                    data = os.read(master, 65536)
                except OSError:
                    break
                if not data:
                    break
                out.write(data)
                out.flush()
        else:
            time.sleep(0.02)
        if code is None:
            done, wstatus = os.waitpid(pid, os.WNOHANG)
            if done:
                code = os.waitstatus_to_exitcode(wstatus)
                break
    # What was drawn last, once the terminal takes output again.
    while resumed and select.select([master], [], [], 0.1)[0]:
        try:
            data = os.read(master, 65536)
        except OSError:
            break
        if not data:
            break
        out.write(data)
modes = termios.tcgetattr(slave)
with open(status_path, "a") as status:
    status.write("exit %d\n" % code)
    status.write("icanon %d\n" % (1 if modes[3] & termios.ICANON else 0))
    status.write("echo %d\n" % (1 if modes[3] & termios.ECHO else 0))
