#!/usr/bin/env python3
"""Floods one HTTP server on loopback and measures what a well-behaved client sees.

    flood.py --port P [--ticket T] [--seconds S] [--idle N] [--slow N] [--label L]

Runs for S seconds, all at once:
  - N idle connections that never send a byte, reopened whenever the server
    closes one (127.0.0.1);
  - N slow connections sending one byte of request header per second, never
    finishing it, reopened likewise (127.0.0.1);
  - oversized request lines and header fields, one of each every 0.2 s;
  - upload bodies longer and shorter than their Content-Length, every 0.25 s;
  - one upload that holds the upload slot, trickling its body for the middle
    half of the run and then finishing it, while other uploads keep trying;
  - the "phone": from 127.0.0.2, a fresh connection every 0.1 s asking for the
    status (GET /api/status?ticket=T, or the path given by --status-path).
Then prints the connections held, every kind's outcomes, and the phone's
answered count and p50/p99 latency, as one JSON object on the last line.
Only 127.0.0.1 and 127.0.0.2 are ever contacted; everything ends by itself.
"""
import argparse
import asyncio
import collections
import hashlib
import json
import os
import time

HOST = "127.0.0.1"
PHONE = "127.0.0.2"

outcomes = collections.defaultdict(collections.Counter)
held = 0
peak_held = 0


def track(delta):
    global held, peak_held
    held += delta
    peak_held = max(peak_held, held)


async def connect(src=HOST, timeout=3.0):
    return await asyncio.wait_for(
        asyncio.open_connection(HOST, ARGS.port, local_addr=(src, 0)), timeout)


async def read_reply(reader, timeout):
    """Reads one reply; returns (status, body) or (None, reason)."""
    try:
        head = await asyncio.wait_for(reader.readuntil(b"\r\n\r\n"), timeout)
    except asyncio.TimeoutError:
        return None, "no_reply"
    except asyncio.IncompleteReadError:
        return None, "closed"
    except ConnectionError:
        return None, "reset"
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        if line.lower().startswith("content-length:"):
            length = int(line.split(":", 1)[1])
    try:
        body = await asyncio.wait_for(reader.readexactly(length), timeout)
    except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError):
        return None, "cut_body"
    return status, body


def close(writer):
    try:
        writer.close()
    except Exception:
        pass


async def held_connection(kind, end, trickle):
    """One flood slot: a connection that never completes a request, reopened when closed."""
    while time.monotonic() < end:
        try:
            reader, writer = await connect()
        except Exception:
            outcomes[kind]["connect_failed"] += 1
            await asyncio.sleep(0.5)
            continue
        track(1)
        outcome = "held_to_end"
        try:
            if trickle:
                writer.write(b"GET /health HTTP/1.1\r\nHost: flood\r\nX-Slow: ")
            while time.monotonic() < end:
                if trickle:
                    writer.write(b"a")
                    await writer.drain()
                try:
                    data = await asyncio.wait_for(reader.read(4096), min(1.0, end - time.monotonic()))
                except asyncio.TimeoutError:
                    continue
                if not data:
                    outcome = "closed_by_server"
                    break
                outcome = "answered_" + data.split(b" ", 2)[1].decode("latin-1", "replace")
                break
        except ConnectionError:
            outcome = "reset_by_server"
        finally:
            track(-1)
            close(writer)
        outcomes[kind][outcome] += 1


async def one_request(kind, data, shut=False, src=HOST, timeout=5.0):
    try:
        reader, writer = await connect(src)
    except Exception:
        outcomes[kind]["connect_failed"] += 1
        return None
    try:
        writer.write(data)
        await writer.drain()
        if shut:
            writer.write_eof()
        status, body = await read_reply(reader, timeout)
    except OSError:  # refused or reset before the request was out
        status, body = None, "reset"
    finally:
        close(writer)
    outcomes[kind][str(status) if status else body] += 1
    return status, body


def upload_head(name, length):
    return (f"POST /api/upload?ticket={ARGS.ticket}&name={name}&batch=flood-batch-0000000001 HTTP/1.1\r\n"
            f"Host: flood\r\nContent-Type: application/octet-stream\r\nContent-Length: {length}\r\n\r\n").encode()


async def misbehaving(end):
    n = 0
    while time.monotonic() < end:
        n += 1
        long_line = b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: flood\r\n\r\n"
        big_field = b"GET /health HTTP/1.1\r\nHost: flood\r\nX-Big: " + b"b" * 20000 + b"\r\n\r\n"
        await asyncio.gather(one_request("oversized_request_line", long_line),
                             one_request("oversized_header", big_field))
        await asyncio.sleep(0.2)


async def bodies(end):
    n = 0
    while time.monotonic() < end:
        n += 1
        # Ten bytes more than declared: they would be the next request.
        await one_request("body_longer_than_length", upload_head(f"long-{n}.txt", 10) + b"x" * 20)
        # Ninety bytes fewer than declared, then the end of the stream.
        await one_request("body_shorter_than_length", upload_head(f"short-{n}.txt", 100) + b"y" * 10,
                          shut=True)
        await asyncio.sleep(0.25)


async def slot_holder(start, end, result):
    try:
        await hold_slot(start, end, result)
    except OSError:
        result["status"] = "reset"


async def hold_slot(start, end, result):
    await asyncio.sleep(max(0.0, start - time.monotonic()))
    payload = os.urandom(256 * 1024)
    try:
        reader, writer = await connect()
    except Exception:
        result["status"] = "connect_failed"
        return
    writer.write(upload_head("held-slot.epub", len(payload)))
    sent = 0
    step = max(1, len(payload) // max(1, int((end - start) / 0.5)))
    while time.monotonic() < end and sent < len(payload) - step:
        writer.write(payload[sent:sent + step])
        await writer.drain()
        sent += step
        await asyncio.sleep(0.5)
    writer.write(payload[sent:])
    await writer.drain()
    status, body = await read_reply(reader, 30)
    close(writer)
    result["status"] = status
    result["sha256_ok"] = False
    if status == 201:
        reply = json.loads(body)
        result["sha256_ok"] = reply.get("sha256") == hashlib.sha256(payload).hexdigest()
        result["bytes"] = reply.get("bytes")


async def contenders(start, end):
    await asyncio.sleep(max(0.0, start + 1 - time.monotonic()))
    n = 0
    while time.monotonic() < end - 1:
        n += 1
        await one_request("upload_while_slot_taken", upload_head(f"contender-{n}.txt", 5) + b"hello")
        await asyncio.sleep(0.5)


async def phone(end, latencies):
    request = f"GET {ARGS.status_path} HTTP/1.1\r\nHost: phone\r\nConnection: close\r\n\r\n".encode()
    while time.monotonic() < end:
        began = time.monotonic()
        reply = await one_request("phone_status", request, src=PHONE, timeout=3.0)
        if reply and reply[0] == 200:
            latencies.append(time.monotonic() - began)
        await asyncio.sleep(max(0.0, 0.1 - (time.monotonic() - began)))


def percentile(values, p):
    if not values:
        return None
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100 * (len(values) - 1))))]


async def main():
    began = time.monotonic()
    end = began + ARGS.seconds
    latencies, holder = [], {}
    tasks = [held_connection("idle", end, False) for _ in range(ARGS.idle)]
    tasks += [held_connection("slow_header", end, True) for _ in range(ARGS.slow)]
    tasks += [misbehaving(end), phone(end, latencies)]
    if ARGS.uploads:
        tasks += [bodies(end), slot_holder(began + ARGS.seconds / 4, end - ARGS.seconds / 4, holder),
                  contenders(began + ARGS.seconds / 4, end - ARGS.seconds / 4)]
    await asyncio.gather(*tasks)
    phone_total = sum(outcomes["phone_status"].values())
    summary = {
        "label": ARGS.label,
        "flood_connections_peak_held": peak_held,
        "phone_answered": len(latencies),
        "phone_requests": phone_total,
        "phone_p50_ms": round(percentile(latencies, 50) * 1000, 2) if latencies else None,
        "phone_p99_ms": round(percentile(latencies, 99) * 1000, 2) if latencies else None,
        "outcomes": {k: dict(v) for k, v in sorted(outcomes.items())},
    }
    if ARGS.uploads:
        summary["slot_holder_upload"] = holder
    print(f"[{ARGS.label}] flood connections held at peak: {peak_held}")
    for kind, counts in sorted(outcomes.items()):
        print(f"[{ARGS.label}]   {kind:26s} " + " ".join(f"{k}={v}" for k, v in sorted(counts.items())))
    print(f"[{ARGS.label}] phone: {len(latencies)}/{phone_total} answered 200, "
          f"p50 {summary['phone_p50_ms']} ms, p99 {summary['phone_p99_ms']} ms")
    if ARGS.uploads:
        print(f"[{ARGS.label}] upload held through the flood: {holder}")
    print(json.dumps(summary))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--ticket", default="")
    parser.add_argument("--status-path", default=None)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--idle", type=int, default=150)
    parser.add_argument("--slow", type=int, default=150)
    parser.add_argument("--no-uploads", dest="uploads", action="store_false")
    parser.add_argument("--label", default="server")
    ARGS = parser.parse_args()
    if ARGS.status_path is None:
        ARGS.status_path = f"/api/status?ticket={ARGS.ticket}"
    ARGS.seconds = min(ARGS.seconds, 120)  # bounded, whatever is asked
    asyncio.run(main())
