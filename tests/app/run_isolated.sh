#!/bin/sh
# Runs a command in a fresh network namespace with only loopback up, under its
# own virtual X server: whatever the command starts can reach 127.0.0.0/8 and
# nothing else, and the namespace goes with its last process.
#     run_isolated.sh <command> [arguments...]
set -eu
if [ "$(id -u)" -eq 0 ]; then
  unshare_net="unshare --net"
else
  # Without root, a user namespace of our own gives the right to make one.
  unshare_net="unshare --user --map-root-user --net"
fi
exec $unshare_net -- /bin/sh -c '
  set -eu
  ip link set lo up
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
' run_isolated "$@"
