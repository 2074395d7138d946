#!/usr/bin/env bash
# The same caller through the FOSSIL driver and the INT 14h service: a
# drop file that says FOSSIL plays as well as one that does not.
# timeout: 40
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.bash"
driver=FOSSIL
source "$here/remote_checks.bash"
finish
