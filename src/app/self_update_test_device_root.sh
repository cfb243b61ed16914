#!/bin/sh
# Runs a command against the device's literal install root,
# /mnt/onboard/.adds/inkrelay, filled from a prepared directory. It all happens
# in a private mount namespace with a tmpfs over /mnt, so nothing on this
# machine's /mnt is touched. Afterwards the install root is copied into the
# result directory, and the command's exit status is this script's.
# Needs root (unshare --mount).
# Usage: self_update_test_device_root.sh PREPARED RESULT COMMAND [ARG...]
set -eu
if [ $# -lt 3 ]; then
  echo "usage: $0 PREPARED RESULT COMMAND [ARG...]" >&2
  exit 64
fi
exec unshare --mount --propagation private -- sh -eu -c '
  prepared=$1
  result=$2
  shift 2
  mount -t tmpfs -o mode=0755 inkrelay-device-root /mnt
  mkdir -p /mnt/onboard/.adds
  cp -a "$prepared" /mnt/onboard/.adds/inkrelay
  status=0
  "$@" || status=$?
  cp -a /mnt/onboard/.adds/inkrelay/. "$result"/
  exit "$status"
' sh "$@"
