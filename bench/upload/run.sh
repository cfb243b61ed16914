#!/usr/bin/env bash
# Upload benchmark: the receiver against nginx's WebDAV PUT on loopback.
#
#   bench/upload/run.sh [ROUNDS]          (default 5 paired rounds)
#
# Builds the release executable if needed, installs Debian's nginx if it is
# missing, and runs everything in a fresh temporary directory on 127.0.0.1.
# Prints, per round and as medians:
#   - the receiver's time for a 256 MiB POST with curl (-T file -X POST);
#   - nginx's time for a WebDAV PUT of the same file with curl;
#   - the anchor: nginx's PUT + an fsync of the stored file + this machine's
#     SHA-256 time for the same bytes (openssl speed -evp sha256), added
#     serially, since nginx neither hashes nor flushes;
#   - receiver throughput / anchor throughput (target: at least 0.9).
# Then the receiver's peak resident memory (VmHWM) idle, after 32 MiB and
# after 256 MiB uploads (target: at most 1 MiB above idle, 16 MiB in all),
# and its CPU time (user + system) per uploaded GiB (target: at most 1.4 s),
# beside the floor under that figure: copy_floor.cpp, the bare copy loop
# (32 KiB chunks into a file and SHA-256, write-out every 4 MiB, one flush)
# with no HTTP server around it, given the same uploads, once with and once
# without the hash.
# Nothing here asserts: the figures are for people to read.
set -euo pipefail

rounds=${1:-5}
source "$(dirname "$0")/../common.sh"
big_mib=256
small_mib=32



work=$(mktemp -d /tmp/inkrelay-upload-bench-XXXXXX)
nginx_pid=""
receiver_pid=""
floor_pids=()
cleanup() {
  local pid
  for pid in $receiver_pid $nginx_pid "${floor_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in $receiver_pid $nginx_pid "${floor_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT


seconds_now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

log "bench: writing test files in $work"
head -c $((big_mib << 20)) /dev/urandom >"$work/big.epub"
head -c $((small_mib << 20)) /dev/urandom >"$work/small.epub"
big_bytes=$((big_mib << 20))

# SHA-256 speed of this machine for large buffers, bytes per second.
sha_rate=$(openssl speed -evp sha256 -bytes 16384 -seconds 3 -mr 2>/dev/null | awk -F: '/^\+F:/ { print $4 }')
sha_seconds=$(awk -v b="$big_bytes" -v r="$sha_rate" 'BEGIN { printf "%.6f", b / r }')

# nginx: one worker, WebDAV PUT, bodies of any size, everything in the temp prefix.
nginx_port=$(free_port)
mkdir -p "$work/nginx/root" "$work/nginx/body" "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/nginx/root;
    location / { dav_methods PUT DELETE; create_full_put_path on; }
  }
}
EOF
if [[ $(id -u) -eq 0 ]]; then
  # nginx's worker drops root for nobody, which must be able to store the bodies.
  chmod 755 "$work"
  chown nobody:nogroup "$work/nginx/root" "$work/nginx/body"
fi
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!

# The receiver: keeps receiving, so that one run takes every round's batch.
receiver_port=$(free_port)
r=$work/receiver
start_receiver "$receiver_port" "$r"
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$nginx_port/" -o /dev/null && break
  sleep 0.1
done
base="http://127.0.0.1:$receiver_port"
curl -fsS "$base/health" -o /dev/null

status_kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$receiver_pid/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$receiver_pid/stat"; }
ticks_per_second=$(getconf CLK_TCK)

# Uploads one file to the receiver as a batch of its own and publishes it;
# prints the upload's seconds.
receiver_upload() {
  local file=$1 name=$2 batch="bench-batch-${2%.epub}" out code start end
  start=$(seconds_now)
  code=$(curl -sS -o "$work/reply.json" -w '%{http_code}' -T "$file" -X POST \
    "$base/api/upload?ticket=$ticket&name=$name&batch=$batch")
  end=$(seconds_now)
  [[ $code == 201 ]] || { log "bench: upload answered $code: $(cat "$work/reply.json")"; exit 1; }
  out=$(curl -sS -X POST "$base/api/session/complete?ticket=$ticket&batch=$batch")
  [[ $out == *'"published":true'* ]] || { log "bench: completion answered $out"; exit 1; }
  rm -f "$r/Books/$name"
  elapsed "$start" "$end"
}

# PUTs the file to nginx and flushes the stored copy; prints "put_seconds fsync_seconds".
nginx_upload() {
  local file=$1 name=$2 code start mid end
  start=$(seconds_now)
  code=$(curl -sS -o /dev/null -w '%{http_code}' -T "$file" "http://127.0.0.1:$nginx_port/$name")
  mid=$(seconds_now)
  [[ $code == 201 || $code == 204 ]] || { log "bench: nginx answered $code"; exit 1; }
  dd if=/dev/null of="$work/nginx/root/$name" oflag=append conv=notrunc,fsync status=none
  end=$(seconds_now)
  rm -f "$work/nginx/root/$name"
  echo "$(elapsed "$start" "$mid") $(elapsed "$mid" "$end")"
}

# The floor: one copy_floor per variant, each taking one upload per round.
log "bench: building copy_floor"
c++ -O2 -std=c++20 -Wall -Wextra -o "$work/copy_floor" "$src/bench/upload/copy_floor.cpp" -lcrypto
floor_ports=()
for variant in hash nohash; do
  port=$(free_port)
  mkdir -p "$work/floor-$variant"
  "$work/copy_floor" "$port" "$work/floor-$variant" "$rounds" "$variant" >"$work/floor-$variant.out" &
  floor_pids+=($!)
  floor_ports+=("$port")
done
floor_upload() {
  local code
  code=$(curl -sS -o /dev/null -w '%{http_code}' -T "$work/big.epub" -X POST "http://127.0.0.1:$1/")
  [[ $code == 201 ]] || { log "bench: copy_floor answered $code"; exit 1; }
}

nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
nginx_ticks() { awk '{ print $14 + $15 }' "/proc/$nginx_worker/stat"; }
nginx_cpu=0

idle_hwm=$(status_kib VmHWM)
cpu_start=$(cpu_ticks)
uploaded=0

for i in 1 2 3; do
  receiver_upload "$work/small.epub" "small-$i.epub" >/dev/null
  uploaded=$((uploaded + (small_mib << 20)))
done
small_hwm=$(status_kib VmHWM)

printf '%-6s %-12s %-12s %-12s %-12s %-12s %-8s\n' round receiver_s nginx_put_s fsync_s sha256_s anchor_s ratio
ratios=()
receiver_times=()
anchor_times=()
nginx_times=()
for i in $(seq "$rounds"); do
  sync
  n0=$(nginx_ticks)
  if ((i % 2)); then
    rt=$(receiver_upload "$work/big.epub" "big-$i.epub")
    sync
    n0=$(nginx_ticks)
    read -r nt ft < <(nginx_upload "$work/big.epub" "big-$i.epub")
    nginx_cpu=$((nginx_cpu + $(nginx_ticks) - n0))
  else
    read -r nt ft < <(nginx_upload "$work/big.epub" "big-$i.epub")
    nginx_cpu=$((nginx_cpu + $(nginx_ticks) - n0))
    sync
    rt=$(receiver_upload "$work/big.epub" "big-$i.epub")
  fi
  uploaded=$((uploaded + big_bytes))
  for port in "${floor_ports[@]}"; do
    sync
    floor_upload "$port"
  done
  anchor=$(awk -v n="$nt" -v f="$ft" -v s="$sha_seconds" 'BEGIN { printf "%.6f", n + f + s }')
  ratio=$(awk -v a="$anchor" -v r="$rt" 'BEGIN { printf "%.3f", a / r }')
  printf '%-6s %-12s %-12s %-12s %-12s %-12s %-8s\n' "$i" "$rt" "$nt" "$ft" "$sha_seconds" "$anchor" "$ratio"
  ratios+=("$ratio")
  receiver_times+=("$rt")
  anchor_times+=("$anchor")
  nginx_times+=("$nt")
done
big_hwm=$(status_kib VmHWM)
cpu_end=$(cpu_ticks)
for pid in "${floor_pids[@]}"; do wait "$pid"; done
floor_pids=()

mib_s() { awk -v b="$big_bytes" -v t="$1" 'BEGIN { printf "%.1f", b / t / 1048576 }'; }
med_r=$(printf '%s\n' "${receiver_times[@]}" | median)
med_n=$(printf '%s\n' "${nginx_times[@]}" | median)
med_a=$(printf '%s\n' "${anchor_times[@]}" | median)
med_ratio=$(printf '%s\n' "${ratios[@]}" | median)
cpu_per_gib=$(awk -v t="$((cpu_end - cpu_start))" -v hz="$ticks_per_second" -v b="$uploaded" \
  'BEGIN { printf "%.3f", t / hz / (b / 1073741824) }')

echo
echo "throughput, $big_mib MiB over loopback, median of $rounds paired rounds (alternating order):"
echo "  receiver POST            $(mib_s "$med_r") MiB/s  ($med_r s)"
echo "  nginx WebDAV PUT         $(mib_s "$med_n") MiB/s  ($med_n s)"
echo "  anchor (PUT+fsync+sha)   $(mib_s "$med_a") MiB/s  ($med_a s; sha256 $(awk -v r="$sha_rate" 'BEGIN { printf "%.0f", r / 1048576 }') MiB/s)"
echo "  receiver / anchor        $med_ratio  (target >= 0.9; median of per-round ratios)"
echo "  receiver / nginx PUT     $(awk -v n="$med_n" -v r="$med_r" 'BEGIN { printf "%.3f", n / r }')"
echo "peak resident memory of the receiver (VmHWM):"
echo "  idle                     $idle_hwm KiB"
echo "  after ${small_mib} MiB uploads     $small_hwm KiB  (+$((small_hwm - idle_hwm)) KiB; target <= +1024 KiB)"
echo "  after ${big_mib} MiB uploads    $big_hwm KiB  (+$((big_hwm - idle_hwm)) KiB; target <= +1024 KiB, <= 16384 KiB in all)"
echo "CPU (user + system) per uploaded GiB:"
echo "  receiver                 $cpu_per_gib s  (target <= 1.4 s; $((uploaded >> 20)) MiB uploaded, completions included)"
echo "  floor: bare copy loop    $(cat "$work/floor-hash.out") s  (copy_floor: the same chunks, write-out, flush and SHA-256; no HTTP, no logs)"
echo "  floor without SHA-256    $(cat "$work/floor-nohash.out") s"
echo "  for scale: nginx worker  $(awk -v t="$nginx_cpu" -v hz="$ticks_per_second" -v n="$rounds" -v b="$big_bytes" \
  'BEGIN { printf "%.3f", t / hz / (n * b / 1073741824) }') s  (PUT only: no hashing, no flush)"
echo "  for scale: sha256 alone  $(awk -v r="$sha_rate" 'BEGIN { printf "%.3f", 1073741824 / r }') s  (openssl speed)"
