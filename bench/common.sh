# What the benchmark scripts share; sourced, never run. Sets src, build and exe.
#
# Builds the release executable if needed (INKRELAY_BENCH_BUILD names another
# build directory, INKRELAY_BENCH_REBUILD=0 skips the build). A script that
# needs another executable sets bench_target (a CMake target) and
# bench_target_path (below the build directory) before sourcing this.

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${INKRELAY_BENCH_BUILD:-$src/build/release}
exe=$build/${bench_target_path:-src/app/inkrelayd}

log() { printf '%s\n' "$*" >&2; }

if [[ ! -x $exe || ${INKRELAY_BENCH_REBUILD:-1} == 1 ]]; then
  log "bench: building $exe"
  (cd "$src" && cmake --preset release >/dev/null && cmake --build --preset release -j2 --target "${bench_target:-inkrelayd}" >/dev/null)
fi

# Installs Debian's nginx when it is missing, without starting its service.
install_nginx() {
  command -v nginx >/dev/null 2>&1 && return
  log "bench: installing Debian's nginx"
  local sudo=()
  [[ $(id -u) -eq 0 ]] || sudo=(sudo)
  # The package would start the system-wide service; this run wants none.
  local guard=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$guard" >/dev/null
    "${sudo[@]}" chmod 755 "$guard"
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends nginx >/dev/null
  [[ -z $guard ]] || "${sudo[@]}" rm -f "$guard"
}

# A port the kernel hands out for loopback and that nothing listens on now.
free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 20000))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
}

# Starts a receiver that keeps receiving on 127.0.0.1:PORT with its files
# below DIR; sets receiver_pid and, once its session is written, ticket.
start_receiver() {
  local port=$1 r=$2
  mkdir -p "$r"
  "$exe" -listen "127.0.0.1:$port" -advertise-host 127.0.0.1 -keep-receiving \
    -upload-dir "$r/staging" -library-dir "$r/Books" -session-file "$r/run/session.json" \
    -status-file "$r/run/status.txt" -pairing-image-file "$r/run/pairing.png" \
    -device-identity-file "$r/device-identity.json" -device-id-file "$r/device-id" \
    -device-version-file "$r/version" -device-model "Bench Reader" \
    -pairing-sequence-file "$r/pairing-sequence.json" -ttl 1h 2>"$r/receiver.log" &
  receiver_pid=$!
  for _ in $(seq 100); do
    [[ -s $r/run/session.json ]] && break
    sleep 0.1
  done
  ticket=$(sed -n 's/.*"ticket": *"\([^"]*\)".*/\1/p' "$r/run/session.json")
  [[ -n $ticket ]] || { log "bench: the receiver did not start"; cat "$r/receiver.log" >&2; exit 1; }
}
