#!/bin/sh
# Runs a command in a fresh network namespace with only loopback up, under its
# own virtual X server: whatever the command starts can reach 127.0.0.0/8 and
# nothing else, and the namespace goes with its last process.
#     run_isolated.sh <command> [arguments...]
# The X server's authority file lives in a folder of this script's own,
# removed when the command ends; the command's exit status is this script's.
set -eu
if [ "$(id -u)" -eq 0 ]; then
  unshare_net="unshare --net"
else
  # Without root, a user namespace of our own gives the right to make one.
  unshare_net="unshare --user --map-root-user --net"
fi
auth_dir=$(mktemp -d -t nimbrel-x.XXXXXX)
trap 'rm -rf "$auth_dir"' EXIT
touch "$auth_dir/Xauthority"
status=0
$unshare_net -- /bin/sh -c '
  set -eu
  ip link set lo up
  auth=$1
  shift
  exec xvfb-run -a -f "$auth" -s "-screen 0 1280x1024x24" "$@"
' run_isolated "$auth_dir/Xauthority" "$@" || status=$?
exit $status
