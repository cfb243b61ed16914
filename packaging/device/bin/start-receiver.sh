#!/bin/sh
# Started by the menu (无线传书（测试）· 开始无线传书): records this process in
# run/receiver.pid for the updater, then becomes the receiver, so the record
# names the receiver itself. One receiver at a time: while the recorded one
# runs, this does nothing, and its record stays as it is.
root=$(cd "$(dirname "$0")/.." && pwd)
run=$root/run
pid_file=$run/receiver.pid
mkdir -p "$run" || exit 1
if [ -s "$pid_file" ]; then
  pid=$(cat "$pid_file")
  case $pid in
    *[!0-9]* | "") ;;
    *) if kill -0 "$pid" 2>/dev/null && grep -q inkrelayd "/proc/$pid/cmdline" 2>/dev/null; then
         exit 0
       fi ;;
  esac
fi
echo $$ >"$pid_file.new" && mv "$pid_file.new" "$pid_file" || exit 1
exec "$root/bin/inkrelayd" -keep-receiving -network-wait 30s \
  -self-update-bootstrap receiver-binary/v1 "$@" 2>"$run/receiver.log"
