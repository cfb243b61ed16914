#!/usr/bin/env bash
# Connection-thread stack benchmark: how much of its fixed stack a connection
# thread of the receiver really touches on the deepest request paths.
#
#   bench/thread_stack/run.sh
#
# Builds the release executable if needed (INKRELAY_BENCH_BUILD names another
# build directory, INKRELAY_BENCH_REBUILD=0 skips the build), starts it on
# 127.0.0.1 in a temporary directory and drives every kind of request through
# it: the page and its assets, health and status, uploads of single books and
# of a many-file batch with their completions, refused names, wrong tickets,
# oversized headers, bodies shorter than declared and the update routes. Then
# it reads the process's memory map: a thread's stack keeps every page it has
# ever touched resident, so the resident size of each stack mapping is that
# thread's high-water mark (to the page, with the thread's own bookkeeping at
# the top). Prints every connection-thread stack's size and high-water mark,
# the deepest, and the margin left. Nothing here asserts: the figures are for
# people to read.
set -euo pipefail

source "$(dirname "$0")/../common.sh"

work=$(mktemp -d /tmp/inkrelay-stack-bench-XXXXXX)
receiver_pid=""
cleanup() {
  if [[ -n $receiver_pid ]]; then
    kill "$receiver_pid" 2>/dev/null || true
    wait "$receiver_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(free_port)
r=$work/receiver
start_receiver "$port" "$r"
base="http://127.0.0.1:$port"

# Every request of the run; the status codes are printed so that a reader can
# see each path was really taken.
codes=()
hit() { codes+=("$(curl -sS -o /dev/null -w '%{http_code}' "$@" || echo failed)"); }

log "bench: driving the request paths"
head -c $((4 << 20)) /dev/urandom >"$work/book.epub"
printf 'a line of text\n' >"$work/note.txt"
# Requests at once, so that the server starts several connection threads.
seq 64 | xargs -P 16 -I{} curl -sS -o /dev/null "$base/api/status?ticket=$ticket"
for round in 1 2 3; do
  hit "$base/"
  hit "$base/?ticket=$ticket"
  for asset in app.js styles.css receiver-update receiver-update.js; do hit "$base/$asset"; done
  hit "$base/health"
  hit "$base/api/status?ticket=$ticket"
  hit "$base/api/status?ticket=wrong"
  hit "$base/api/receiver-update?ticket=$ticket"
  batch=$(printf 'stack-batch-%010d' "$round")
  hit -T "$work/book.epub" -X POST "$base/api/upload?ticket=$ticket&name=book-$round.epub&batch=$batch"
  for i in $(seq 40); do
    hit -T "$work/note.txt" -X POST "$base/api/upload?ticket=$ticket&name=note-$round-$i.txt&batch=$batch"
  done
  hit -X POST "$base/api/session/complete?ticket=$ticket&batch=$batch"
  hit -T "$work/note.txt" -X POST "$base/api/upload?ticket=$ticket&name=Why%3FNot.epub&batch=$batch"
  hit -T "$work/note.txt" -X POST "$base/api/upload?ticket=$ticket&name=%2E%2E%2Fescape.txt&batch=$batch"
  hit -H "X-Big: $(head -c 70000 /dev/zero | tr '\0' a)" "$base/health"
  hit -H "Content-Length: 100" --data-binary "short" "$base/api/upload?ticket=$ticket&name=short.txt"
done

pid=$receiver_pid
# Each thread's stack pointer (the kernel shows it for a thread blocked in a
# system call) names the mapping that is its stack; that mapping's resident
# size is the thread's high-water mark.
python3 - "$pid" >"$work/stacks" <<'PY'
import os, sys
pid = sys.argv[1]
maps = []
cur = None
with open(f"/proc/{pid}/smaps") as f:
    for line in f:
        head = line.split()
        if "-" in head[0] and len(head) >= 5:
            lo, hi = (int(x, 16) for x in head[0].split("-"))
            cur = {"lo": lo, "hi": hi, "rss": 0}
            maps.append(cur)
        elif head[0] == "Rss:":
            cur["rss"] = int(head[1])
for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
    name = open(f"/proc/{pid}/task/{tid}/comm").read().strip()
    fields = open(f"/proc/{pid}/task/{tid}/syscall").read().split()
    if len(fields) < 3:
        continue  # running, not blocked: no stack pointer to read
    sp = int(fields[-2], 16)
    for m in maps:
        if m["lo"] <= sp < m["hi"]:
            print(name, (m["hi"] - m["lo"]) // 1024, m["rss"])
            break
PY

echo "request statuses seen: $(printf '%s\n' "${codes[@]}" | sort | uniq -c | awk '{ printf "%s x%s  ", $2, $1 }')"
echo "thread stacks by thread name: KiB of stack -> KiB touched (the main thread's stack grows on demand):"
sort "$work/stacks" | uniq -c | awk '{ printf "  %3d x %-16s %6d KiB -> %4d KiB touched\n", $1, $2, $3, $4 }'
awk '$1 ~ /^http-/ { if ($3 > deepest) deepest = $3; size = $2 }
     END {
       if (!size) { print "no connection thread found"; exit }
       printf "connection threads: %d KiB stack each; the deepest touched %d KiB\n", size, deepest
       printf "margin left: %d KiB (%.1fx the deepest)\n", size - deepest, size / deepest
     }' "$work/stacks"
