#!/usr/bin/env bash
# The watch keeps up through the door's fixed pauses: a caller on a TCP
# line and a watcher on the node's socket, both played by watch_frames.py,
# which compares when each text reached the one and the other: the
# start-up box, the priest's prayer, the turned-away screen, each at the
# watcher within 100 ms of the caller.
# timeout: 90
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
source "$here/watch_lib.bash"
python=/usr/bin/python3
d=$work/frames
node_demo "$d" 1
mkdir -m 700 "$watch_dir"
"$python" "$here/watch_frames.py" "$build/mchurch" "$d" "$watch_dir" 1 ||
  fail "the watcher fell behind the caller"
expect_eq "the watch directory at the end" "" "$(ls -A "$watch_dir")"
finish
