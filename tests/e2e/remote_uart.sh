#!/usr/bin/env bash
# A caller on a real line through the kit's UART driver: a loopback TCP
# caller plays and receives exactly the bytes the door sends, and a
# hang-up in the middle of a screen ends the visit as a carrier loss.
# timeout: 40
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
driver=INTERNAL
source "$here/remote_checks.bash"
finish
