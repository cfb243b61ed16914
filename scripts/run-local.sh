#!/usr/bin/env bash
# Installs what is missing, builds, and starts a hub and a receiver wired to it
# on this computer, every file they keep in sandbox/ inside the checkout:
#   - the hub's page for a browser on this computer, plain HTTP on localhost
#     (browsers treat http://localhost as a secure context, so no certificate
#     warning), on INKRELAY_HUB_PORT (default 8380);
#   - the same hub (the same SQLite database) over HTTPS on 127.0.0.1 for the
#     receiver, which talks to its pairing service only over HTTPS, with a
#     certificate from a CA made here once and trusted through SSL_CERT_FILE,
#     on INKRELAY_HUB_TLS_PORT (default 8443);
#   - the receiver on 127.0.0.1:INKRELAY_PORT (default 8181), advertising
#     127.0.0.1.
# It prints the hub's page, the command that shows an adding code, and the
# receiver's own page. Extra arguments go to the receiver (for example -ttl
# 10m or -keep-receiving). Ctrl-C stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."

port=${INKRELAY_PORT:-8181}
hub_port=${INKRELAY_HUB_PORT:-8380}
hub_tls_port=${INKRELAY_HUB_TLS_PORT:-8443}

# A port another program holds would make the receiver or the hub end at
# once; say so before building anything.
taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for p in "$port" "$hub_port" "$hub_tls_port"; do
  if taken "$p"; then
    echo "run-local: port $p on 127.0.0.1 is already in use by another program." >&2
    echo "run-local: choose free ports, for example:" >&2
    echo "  INKRELAY_PORT=8282 INKRELAY_HUB_PORT=8480 INKRELAY_HUB_TLS_PORT=8543 scripts/run-local.sh" >&2
    exit 1
  fi
done

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target inkrelayd inkrelay-hub update_package >/dev/null
receiver_bin=build/release/src/app/inkrelayd
hub_bin=build/release/src/hub/inkrelay-hub

sandbox=$PWD/sandbox
mkdir -p "$sandbox/run" "$sandbox/hub" "$sandbox/releases"
status=$sandbox/run/status.txt
rm -f "$status"

# The local CA and the hub's certificate for 127.0.0.1, made once.
pki=$sandbox/hub
if [[ ! -s $pki/ca.pem || ! -s $pki/hub-cert.pem ]]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 \
    -subj "/CN=inkrelay local development CA" -keyout "$pki/ca-key.pem" -out "$pki/ca.pem" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
    -keyout "$pki/hub-key.pem" -out "$pki/hub.csr" 2>/dev/null
  openssl x509 -req -in "$pki/hub.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca-key.pem" -CAcreateserial \
    -days 825 -extfile <(printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n') \
    -out "$pki/hub-cert.pem" 2>/dev/null
  chmod 0600 "$pki"/*-key.pem
fi

pids=()
stop() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}
trap stop INT TERM EXIT

# Starts a hub with the given arguments; waits until it serves. Its
# "serving" line goes to the out file, its log to the log file.
start_hub() {
  local out=$1 log=$2
  shift 2
  "$hub_bin" -db "$sandbox/hub/hub.db" -public-origin "http://localhost:$hub_port" "$@" >"$out" 2>>"$log" &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 1 100); do
    grep -q '^inkrelay-hub: serving' "$out" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}

hub_ok=true
if ! start_hub "$sandbox/hub/page.out" "$sandbox/hub/hub.log" \
      -listen "127.0.0.1:$hub_port" -release-dir "$sandbox/releases" ||
   ! start_hub "$sandbox/hub/tls.out" "$sandbox/hub/hub.log" -listen "127.0.0.1:$hub_tls_port" \
      -tls-cert "$pki/hub-cert.pem" -tls-key "$pki/hub-key.pem"; then
  hub_ok=false
  echo "run-local: the hub did not start (its log: $sandbox/hub/hub.log); the receiver starts alone," >&2
  echo "run-local: without pairing. Its own page below still works." >&2
  tail -n 5 "$sandbox/hub/hub.log" >&2 || true
fi

pairing=()
if $hub_ok; then pairing=(-pairing-endpoint "https://127.0.0.1:$hub_tls_port"); fi
SSL_CERT_FILE=$pki/ca.pem "$receiver_bin" \
  -listen "127.0.0.1:$port" -advertise-host 127.0.0.1 \
  -upload-dir "$sandbox/staging" -library-dir "$sandbox/library" \
  -session-file "$sandbox/run/session.json" -status-file "$status" \
  -pairing-image-file "$sandbox/run/pairing.png" \
  -device-identity-file "$sandbox/device-identity.json" -device-id-file "$sandbox/device-id" \
  -pairing-sequence-file "$sandbox/pairing-sequence.json" \
  -device-version-file "$sandbox/version" -device-model "Kobo Sandbox" \
  "${pairing[@]}" "$@" 2>"$sandbox/run/receiver.log" &
receiver=$!
pids+=("$receiver")

for _ in $(seq 1 100); do
  [[ -s "$status" ]] && break
  kill -0 "$receiver" 2>/dev/null || break
  sleep 0.1
done
if [[ ! -s "$status" ]]; then
  echo "run-local: the receiver did not start. The end of its log ($sandbox/run/receiver.log):" >&2
  tail -n 10 "$sandbox/run/receiver.log" >&2 || true
  echo "run-local: if a port is the trouble, choose another with INKRELAY_PORT=8282 scripts/run-local.sh" >&2
  exit 1
fi
if $hub_ok; then
  echo "hub page (open it in a browser on this computer): http://localhost:$hub_port/"
  echo "show an adding code, as the e-reader's menu does:"
  echo "  $receiver_bin -connection-display -session-file $sandbox/run/session.json -pairing-image-file $sandbox/run/add-code-1.png"
  echo "then type the six-digit code on the hub page and send a book."
fi
echo "receiver page (direct): $(sed -n 's/^LOCAL_PAGE_URL=//p' "$status")"
echo "books arrive in: $sandbox/library"
echo "logs: $sandbox/run/receiver.log, $sandbox/hub/hub.log"
wait "$receiver"
