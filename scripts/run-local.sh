#!/usr/bin/env bash
# Installs what is missing, builds, and starts a receiver on this computer: its
# directories live in sandbox/ inside the checkout, it listens on 127.0.0.1 and
# advertises 127.0.0.1, and the page URL is printed once it is up. Extra
# arguments go to the receiver (for example -ttl 10m or -keep-receiving).
# Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release --target inkrelayd >/dev/null

sandbox=$PWD/sandbox
mkdir -p "$sandbox/run"
status=$sandbox/run/status.txt
rm -f "$status"

build/release/src/app/inkrelayd \
  -listen 127.0.0.1:${INKRELAY_PORT:-8181} -advertise-host 127.0.0.1 \
  -upload-dir "$sandbox/staging" -library-dir "$sandbox/library" \
  -session-file "$sandbox/run/session.json" -status-file "$status" \
  -pairing-image-file "$sandbox/run/pairing.png" \
  -device-identity-file "$sandbox/device-identity.json" -device-id-file "$sandbox/device-id" \
  -pairing-sequence-file "$sandbox/pairing-sequence.json" \
  -device-version-file "$sandbox/version" -device-model "Kobo Sandbox" \
  "$@" &
receiver=$!
trap 'kill -TERM "$receiver" 2>/dev/null || true' INT TERM

for _ in $(seq 1 100); do
  [[ -s "$status" ]] && break
  kill -0 "$receiver" 2>/dev/null || break
  sleep 0.1
done
if [[ -s "$status" ]]; then
  echo "receiver page: $(sed -n 's/^LOCAL_PAGE_URL=//p' "$status")"
  echo "books arrive in: $sandbox/library"
fi
wait "$receiver"
