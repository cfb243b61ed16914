#!/usr/bin/env bash
# Flood benchmark: one receiver on loopback under hundreds of idle and slow
# connections, oversized headers, bad bodies and a held upload slot, with a
# steady stream of status requests from a second loopback address; then the
# same flood against nginx serving a small static file.
#
#   bench/flood/run.sh [SECONDS]        (default 20 s per server, at most 120)
#
# Builds the release executable if needed (INKRELAY_BENCH_BUILD names another
# build directory, INKRELAY_BENCH_REBUILD=0 skips the build), installs Debian's
# nginx if it is missing, and runs everything in a temporary directory on
# 127.0.0.1 and 127.0.0.2. Prints, for each server: the flood connections held
# at the peak, every kind's outcomes (status codes, or closed / reset / no
# reply), the status requests answered and their p50/p99 latency; then the
# receiver's peak resident memory (VmHWM) before and after the flood, the
# receiver's log lines about refused connections, and nginx's for scale.
# Nothing here asserts: the figures are for people to read.
set -euo pipefail

seconds=${1:-20}
source "$(dirname "$0")/../common.sh"
install_nginx

work=$(mktemp -d /tmp/inkrelay-flood-bench-XXXXXX)
nginx_pid=""
receiver_pid=""
cleanup() {
  local pid
  for pid in $receiver_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $receiver_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT


# The flood needs a few hundred descriptors on each side.
ulimit -n 4096 2>/dev/null || true

receiver_port=$(free_port)
r=$work/receiver
start_receiver "$receiver_port" "$r"
curl -fsS "http://127.0.0.1:$receiver_port/health" -o /dev/null

status_kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$2/status"; }
idle_hwm=$(status_kib VmHWM "$receiver_pid")
idle_rss=$(status_kib VmRSS "$receiver_pid")

log "bench: flooding the receiver for ${seconds}s"
python3 "$src/bench/flood/flood.py" --port "$receiver_port" --ticket "$ticket" \
  --seconds "$seconds" --label receiver | tee "$work/receiver.out" | grep -v '^{'
flood_hwm=$(status_kib VmHWM "$receiver_pid")
staged=$(find "$r/staging" -name 'held-slot.epub' -printf '%s\n' 2>/dev/null | head -1)
refusals=$(grep -c 'refused connection' "$r/receiver.log" || true)
# After the flood the receiver still answers at once.
after=$(curl -sS --interface 127.0.0.2 -o /dev/null -w "%{http_code} %{time_total}s" "http://127.0.0.1:$receiver_port/health" || echo failed)
kill "$receiver_pid"
wait "$receiver_pid" 2>/dev/null || true
receiver_pid=""

# nginx: one worker serving a small static file, its header timeout at the
# receiver's 10 s, its connection table large enough for the flood.
nginx_port=$(free_port)
mkdir -p "$work/nginx/root" "$work/nginx/body" "$work/nginx/logs"
printf '{"ok":true,"service":"static"}\n' >"$work/nginx/root/status.json"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log crit;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  client_header_timeout 10s;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/root;
  }
}
EOF
if [[ $(id -u) -eq 0 ]]; then
  chmod 755 "$work"
  chown -R nobody:nogroup "$work/nginx/root" "$work/nginx/body"
fi
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$nginx_port/status.json" -o /dev/null && break
  sleep 0.1
done
nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
nginx_idle_hwm=$(status_kib VmHWM "$nginx_worker")

log "bench: flooding nginx for ${seconds}s"
python3 "$src/bench/flood/flood.py" --port "$nginx_port" --status-path /status.json \
  --seconds "$seconds" --label nginx | tee "$work/nginx.out" | grep -v '^{'
nginx_flood_hwm=$(status_kib VmHWM "$nginx_worker")

echo
echo "receiver peak RSS (VmHWM): idle ${idle_hwm} KiB (RSS ${idle_rss} KiB), after the flood ${flood_hwm} KiB (+$((flood_hwm - idle_hwm)) KiB)"
echo "receiver: held-slot upload staged with ${staged:-no} bytes; 'refused connection' log lines: $refusals; /health after the flood: $after"
echo "nginx worker peak RSS (VmHWM): idle ${nginx_idle_hwm} KiB, after the flood ${nginx_flood_hwm} KiB"
