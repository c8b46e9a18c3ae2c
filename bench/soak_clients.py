#!/usr/bin/env python3
"""The hand-made clients of the soak (bench/soak.sh), each kind in its own
threads, all for SECONDS and then done:

  aborted  downloads of BIG that read a random part of the body and close,
           half of them with a reset (SO_LINGER 0) instead of a FIN;
  ranges   single and multi-range requests (and a few HEADs) of BIG on kept
           connections;
  idle     IDLE keep-alive connections, each answered once and then held
           doing nothing; a tenth of them replaced every few seconds;
  heads    connections that send part of a request head and then wait, a
           few replaced every few seconds.

  soak_clients.py PORT SECONDS BIG IDLE [KINDS]

KINDS is a comma-separated choice of the kinds above (default: all).

Prints one line of totals at the end; errors are counted, not fatal, so a
failing server shows in the figures rather than stopping the soak."""
import random
import socket
import struct
import sys
import threading
import time

port, seconds, big, idle_count = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], int(sys.argv[4])
kinds = sys.argv[5].split(",") if len(sys.argv) > 5 else ["aborted", "ranges", "idle", "heads"]
deadline = time.monotonic() + seconds
totals = {}
lock = threading.Lock()


def add(name, n=1):
    with lock:
        totals[name] = totals.get(name, 0) + n


def connect():
    s = socket.create_connection(("127.0.0.1", port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_head(s, buffered=b""):
    data = buffered
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return head, length, rest


def read_body(s, length, rest):
    got = len(rest)
    while got < length:
        chunk = s.recv(min(1 << 20, length - got))
        if not chunk:
            raise ConnectionError("closed inside the body")
        got += len(chunk)


def aborted():
    while time.monotonic() < deadline:
        try:
            s = connect()
            s.sendall(f"GET {big} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
            _, length, rest = read_head(s)
            want = random.randint(0, min(length, 4 << 20))
            got = len(rest)
            while got < want:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += len(chunk)
            if random.random() < 0.5:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            add("aborted")
        except OSError:
            add("errors")
            time.sleep(0.1)
        time.sleep(0.02)


def ranges():
    """Also HEAD requests, which wrk cannot make."""
    values = ["bytes=0-1023", "bytes=-4096", "bytes=1048576-2097151", "bytes=0-99,200-299,5000-5999",
              "bytes=10-19,0-9", "bytes=999999999999-"]
    while time.monotonic() < deadline:
        try:
            s = connect()
            for _ in range(50):
                if time.monotonic() >= deadline:
                    break
                if random.random() < 0.1:
                    s.sendall(f"HEAD {big} HTTP/1.1\r\nHost: soak\r\n\r\n".encode())
                    read_head(s)
                    add("heads answered")
                    continue
                s.sendall(f"GET {big} HTTP/1.1\r\nHost: soak\r\nRange: {random.choice(values)}\r\n\r\n".encode())
                _, length, rest = read_head(s)
                read_body(s, length, rest)
                add("ranges")
            s.close()
        except OSError:
            add("errors")
            time.sleep(0.1)


def idle():
    request = b"GET /download/ HTTP/1.1\r\nHost: soak\r\n\r\n"

    def opened():
        s = connect()
        s.sendall(request)
        _, length, rest = read_head(s)
        read_body(s, length, rest)
        return s

    held = []
    while time.monotonic() < deadline:
        try:
            while len(held) < idle_count and time.monotonic() < deadline:
                held.append(opened())
                add("idle opened")
            time.sleep(3)
            for _ in range(max(1, idle_count // 10)):
                if held:
                    held.pop(random.randrange(len(held))).close()
        except OSError:
            add("errors")
            time.sleep(0.5)
    for s in held:
        s.close()


def heads():
    pieces = [b"GET /download/", b"GET / HTTP/1.1\r\nHost: so", b"GET /download/x HTTP/1.1\r\n"]
    held = []
    while time.monotonic() < deadline:
        try:
            while len(held) < 50:
                s = connect()
                s.sendall(random.choice(pieces))
                held.append(s)
                add("half heads")
            time.sleep(2)
            for _ in range(5):
                held.pop(random.randrange(len(held))).close()
        except OSError:
            add("errors")
            time.sleep(0.5)
    for s in held:
        s.close()


copies = {"aborted": (aborted, 4), "ranges": (ranges, 2), "idle": (idle, 1), "heads": (heads, 1)}
threads = [threading.Thread(target=copies[k][0]) for k in kinds for _ in range(copies[k][1])]
for t in threads:
    t.start()
for t in threads:
    t.join()
print(" ".join(f"{k}={v}" for k, v in sorted(totals.items())) or "nothing done", flush=True)
