#!/usr/bin/env bash
# Hub benchmark: how many devices one inkrelay-hub process on one core holds,
# for SQLite and for PostgreSQL, beside nginx answering the same POSTs from
# static JSON files, with the same client in the same run.
#
#   bench/hub/run.sh [SECONDS [DEVICES ...]]
#       SECONDS  measured seconds per step (default 20; after 10 s of warm-up)
#       DEVICES  device counts to step through (default 5000 10000 20000 30000 40000)
#   INKRELAY_BENCH_HUB_ENGINES  which servers, in order (default "sqlite postgresql nginx")
#   INKRELAY_BENCH_HUB_DB_POOL  the hub's -db-pool for PostgreSQL (default: the hub's own)
#
# Builds the release inkrelay-hub if needed (INKRELAY_BENCH_BUILD names another
# build directory, INKRELAY_BENCH_REBUILD=0 skips the build) and the load
# client hub_load.cpp, installs Debian's nginx if it is missing, starts
# PostgreSQL from Debian's packages in a temporary directory on a Unix socket
# only, and runs everything on 127.0.0.1.
#
# Each step starts a fresh server on core 0 (taskset) with a fresh database,
# and the client on core 1: N simulated devices heartbeating every 10 s
# (N/10 a second, spread evenly), plus one locate call per 100 heartbeats
# with keys the client got in its unmeasured setup (enroll every device;
# heartbeat, invitation and redeem for 200 of them). Latency runs from each
# request's due time to the end of its reply. Steps go up until p99 passes
# 50 ms or a request fails. At the end of each step it reads the server's
# resident memory (VmRSS) and prints a table; then per engine the most devices
# held with p99 <= 50 ms and the resident memory per 10,000 devices.
# Nothing here asserts: the figures are for people to read.
set -euo pipefail

seconds=${1:-20}
shift || true
counts=("$@")
((${#counts[@]})) || counts=(5000 10000 20000 30000 40000)
read -r -a engines <<<"${INKRELAY_BENCH_HUB_ENGINES:-sqlite postgresql nginx}"
db_pool=${INKRELAY_BENCH_HUB_DB_POOL:-}
warmup=10
p99_goal_ms=50
pool=256
locate_ratio=0.01

bench_target=inkrelay-hub
bench_target_path=src/hub/inkrelay-hub
source "$(dirname "$0")/../common.sh"
install_nginx

work=$(mktemp -d /tmp/inkrelay-hub-bench-XXXXXX)
hub_pid=""
nginx_pid=""
pg_pid=""
cleanup() {
  local pid
  for pid in $hub_pid $nginx_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in $hub_pid $nginx_pid; do wait "$pid" 2>/dev/null || true; done
  # The postmaster is pg_ctl's child, not ours: a fast shutdown by its PID,
  # then wait for it to go.
  if [[ -n $pg_pid ]]; then
    kill -INT "$pg_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$pg_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if ((seconds < 1 || seconds > 600)); then
  log "bench: SECONDS: want 1 to 600"
  exit 2
fi
if [[ $(nproc) -lt 2 ]]; then
  log "bench: needs two cores, one for the server and one for the client"
  exit 1
fi

# The client, kept beside the build and rebuilt when its source changes.
load=$build/bench/hub_load
if [[ ! -x $load || $src/bench/hub/hub_load.cpp -nt $load ]]; then
  log "bench: building $load"
  mkdir -p "$build/bench"
  c++ -O2 -std=c++23 -Wall -Wextra -Wpedantic -Werror -o "$load" "$src/bench/hub/hub_load.cpp"
fi

kib() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$2/status"; }
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }

# PostgreSQL: its own cluster in the temp dir, reachable only on a Unix socket
# there. It refuses to run as root, so under root it runs as postgres.
start_postgresql() {
  local bin as_pg=()
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
  if [[ -z $bin ]]; then
    log "bench: PostgreSQL's server is not installed (Debian package postgresql)"
    exit 1
  fi
  pg_bin=$bin
  mkdir -p "$work/pg"
  if [[ $(id -u) -eq 0 ]]; then
    chmod 755 "$work"
    chown postgres: "$work/pg"
    as_pg=(runuser -u postgres --)
  fi
  "${as_pg[@]}" "$pg_bin/initdb" -D "$work/pg/data" -U postgres -A trust -E UTF8 --no-sync \
    >"$work/pg/initdb.log" 2>&1 || { cat "$work/pg/initdb.log" >&2; exit 1; }
  "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
    -o "-c listen_addresses='' -c unix_socket_directories='$work/pg'" start >/dev/null ||
    { cat "$work/pg/server.log" >&2; exit 1; }
  pg_pid=$(head -1 "$work/pg/data/postmaster.pid")
  pg_settings=$("$pg_bin/psql" -h "$work/pg" -U postgres -d postgres -Atc \
    "select 'PostgreSQL ' || current_setting('server_version') || ': fsync=' || current_setting('fsync')
       || ', synchronous_commit=' || current_setting('synchronous_commit')
       || ', shared_buffers=' || current_setting('shared_buffers')")
}

# A fresh database for one step; prints the hub's -db value.
step_database() {
  local engine=$1 n=$2
  case $engine in
    sqlite)
      mkdir -p "$work/sqlite-$n"
      echo "$work/sqlite-$n/hub.db"
      ;;
    postgresql)
      "$pg_bin/createdb" -h "$work/pg" -U postgres "hub_$n"
      echo "postgresql://postgres@/hub_$n?host=$work/pg"
      ;;
  esac
}

drop_step_database() {
  local engine=$1 n=$2
  case $engine in
    sqlite) rm -rf "$work/sqlite-$n" ;;
    postgresql) "$pg_bin/dropdb" -h "$work/pg" -U postgres "hub_$n" ;;
  esac
}

# Starts inkrelay-hub on core 0; sets hub_pid and hub_port.
start_hub() {
  local db=$1 flags=()
  [[ $db != postgresql://* || -z $db_pool ]] || flags=(-db-pool "$db_pool")
  hub_port=$(free_port)
  taskset -c 0 "$exe" -listen "127.0.0.1:$hub_port" -db "$db" "${flags[@]}" >"$work/hub.out" 2>>"$work/hub.log" &
  hub_pid=$!
  for _ in $(seq 300); do
    grep -q '^inkrelay-hub: serving ' "$work/hub.out" && return
    kill -0 "$hub_pid" 2>/dev/null || break
    sleep 0.1
  done
  log "bench: the hub did not start"
  tail -20 "$work/hub.log" >&2
  exit 1
}

stop_hub() {
  kill -TERM "$hub_pid"
  wait "$hub_pid" 2>/dev/null || true
  hub_pid=""
}

# nginx: one worker on core 0, answering POSTs to the two routes from static
# JSON files (a POST to a file is 405 in nginx; error_page turns it into the
# file's 200). Sets nginx_pid, nginx_worker and nginx_port.
start_nginx() {
  local root=$work/nginx/root
  nginx_port=$(free_port)
  mkdir -p "$root/api/pairing/device" "$root/api/pairing/browser" "$work/nginx/body" "$work/nginx/logs"
  printf '{"accepted":true,"stopped":false}\n' >"$root/api/pairing/device/heartbeat"
  printf '%s\n' '{"device":{"id":"benchdev-0000000000","name":"Libra 2","model":"Kobo Libra 2"},"online":true,"localUrl":"http://192.168.1.20:8181","ticket":"tk00000000000000","expiresAt":1700000060000,"lastSeenAt":1700000000000}' \
    >"$root/api/pairing/browser/locate"
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  keepalive_requests 10000000;
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $root;
    error_page 405 =200 \$uri;
  }
}
EOF
  if [[ $(id -u) -eq 0 ]]; then
    chmod 755 "$work" "$work/nginx"
    chown -R nobody:nogroup "$root" "$work/nginx/body"
  fi
  taskset -c 0 nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
  nginx_pid=$!
  for _ in $(seq 100); do
    curl -fs -X POST -H 'Content-Type: application/json' -d '{}' \
      "http://127.0.0.1:$nginx_port/api/pairing/device/heartbeat" -o /dev/null && break
    sleep 0.1
  done
  nginx_worker=$(pgrep -P "$nginx_pid" | head -1)
}

rows=()
details=()
# Runs the client against 127.0.0.1:PORT for N devices; records a row.
# Returns non-zero when the step missed the goal or failed.
run_step() {
  local engine=$1 n=$2 port=$3 server=$4
  shift 4
  local out rc=0
  log "bench: $engine, $n devices"
  out=$(taskset -c 1 "$load" --target "127.0.0.1:$port" --devices "$n" --seconds "$seconds" \
    --warmup "$warmup" --locate-ratio "$locate_ratio" --connections "$pool" --label "$engine" \
    --server-pid "$server" "$@" 2>"$work/load.err") || rc=$?
  local rss
  rss=$(kib VmRSS "$server" 2>/dev/null || echo 0)
  sed 's/^/  /' "$work/load.err" >&2
  if ((rc != 0)) || [[ -z $out ]]; then
    rows+=("$(printf '%-11s %8s  %s' "$engine" "$n" "client failed: $(tail -1 "$work/load.err")")")
    return 1
  fi
  details+=("$out rss_kib=$rss")
  log "  $out"
  local p50 p99 max non200 rate scpu dcpu
  p50=$(field p50_ms "$out")
  p99=$(field p99_ms "$out")
  max=$(field max_ms "$out")
  non200=$(field non200 "$out")
  rate=$(field rate "$out")
  scpu=$(field server_cpu "$out")
  dcpu=$(field db_cpu "$out")
  rows+=("$(printf '%-11s %8s %8s %8s %9s %8s %8s %9s %7s %7s' "$engine" "$n" "$p50" "$p99" "$max" \
    "$non200" "$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')" "$rate" "$scpu" "$dcpu")")
  results+=("$engine $n $p99 $non200 $rss")
  awk -v p="$p99" -v g="$p99_goal_ms" -v e="$non200" 'BEGIN { exit !(p <= g && e == 0) }'
}

results=()
machine_before=$(uptime)
log "bench: load before the run: $machine_before"
for engine in "${engines[@]}"; do
  case $engine in
    sqlite | postgresql)
      [[ $engine != postgresql || -n $pg_pid ]] || start_postgresql
      for n in "${counts[@]}"; do
        db=$(step_database "$engine" "$n")
        start_hub "$db"
        ok=1
        if [[ $engine == postgresql ]]; then
          run_step "$engine" "$n" "$hub_port" "$hub_pid" --db-pid "$pg_pid" || ok=0
        else
          run_step "$engine" "$n" "$hub_port" "$hub_pid" || ok=0
        fi
        stop_hub
        drop_step_database "$engine" "$n"
        ((ok)) || break
      done
      ;;
    nginx)
      start_nginx
      for n in "${counts[@]}"; do
        run_step nginx "$n" "$nginx_port" "$nginx_worker" --static || break
      done
      kill "$nginx_pid"
      wait "$nginx_pid" 2>/dev/null || true
      nginx_pid=""
      ;;
    *)
      log "bench: unknown engine $engine (want sqlite, postgresql or nginx)"
      exit 2
      ;;
  esac
done
machine_after=$(uptime)

echo
echo "inkrelay-hub on loopback: devices heartbeating every 10 s, plus 1 locate per $(awk -v r="$locate_ratio" 'BEGIN { print 1 / r }') heartbeats;"
echo "${seconds} s measured per step after ${warmup} s of warm-up; latency from each request's due time to the end of its reply."
echo "Device connections are pooled: at most $pool keep-alive connections, one request at a time each,"
echo "as a reverse proxy in front of the hub pools them. Server on core 0, client on core 1 (taskset);"
echo "PostgreSQL's server processes are not pinned. Databases on $(findmnt -n -o FSTYPE -T "$work" || stat -f -c %T "$work") in /tmp."
[[ -z ${pg_settings:-} ]] || echo "$pg_settings; the hub's -db-pool ${db_pool:-at its default}."
[[ " ${engines[*]} " != *" nginx "* ]] || echo "nginx: one worker, the same POSTs answered from static JSON files."
echo "Machine: $(nproc) cores; load before: ${machine_before#*load average: }; after: ${machine_after#*load average: }"
echo
printf '%-11s %8s %8s %8s %9s %8s %8s %9s %7s %7s\n' engine devices p50_ms p99_ms max_ms non200 rss_MiB "replies/s" srv_cpu db_cpu
printf '%s\n' "${rows[@]}"
echo
for engine in "${engines[@]}"; do
  printf '%s\n' "${results[@]}" | awk -v e="$engine" -v g="$p99_goal_ms" '
    $1 == e && $3 <= g && $4 == 0 { if (!first) { first = $2; first_rss = $5 } best = $2; rss = $5 }
    END {
      if (!best) { printf "%-11s no step with p99 <= %d ms and no failed request\n", e, g; exit }
      printf "%-11s most devices with p99 <= %d ms: %d; RSS there %.1f MiB, %.1f MiB per 10,000 devices", e, g, best, rss / 1024, rss / 1024 * 10000 / best
      if (best > first) printf "; growth from the %d-device step: %.1f MiB per 10,000 devices", first, (rss - first_rss) / 1024 * 10000 / (best - first)
      printf "\n"
    }'
done
echo
echo "client lines:"
printf '  %s\n' "${details[@]}"
