#!/usr/bin/env python3
"""Many slow clients, each sending a large request header that never ends, against the local API
as the program serves it: the server's resident size before, at its peak while they hold their
connections, and after they have gone, and whether ping is answered meanwhile.

    bench/header_flood.py build/default/bench/http_ping_server [--clients 500] [--header-kb 900]

Traffic goes to 127.0.0.1 only; the run is bounded by its rounds and stops by itself.
"""
import argparse
import os
import resource
import socket
import subprocess
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def ping(port):
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"GET /api/status/ping HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n")
            answer = s.recv(4096)
        return answer.startswith(b"HTTP/1.1 200"), time.monotonic() - start
    except OSError:
        return False, time.monotonic() - start


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--clients", type=int, default=500)
    ap.add_argument("--header-kb", type=int, default=900)
    ap.add_argument("--chunk-kb", type=int, default=16)
    ap.add_argument("--port", type=int, default=46911)
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * args.clients + 64), hard))
    srv = subprocess.Popen([args.server, str(args.port)], stdout=subprocess.PIPE, text=True)
    try:
        line = srv.stdout.readline()
        if "listening" not in line:
            sys.exit(f"server did not start: {line!r}")
        time.sleep(0.3)
        base = rss_kib(srv.pid)

        clients = []
        for _ in range(args.clients):
            s = socket.create_connection(("127.0.0.1", args.port), timeout=5)
            s.setblocking(False)
            s.send(b"GET /api/status/ping HTTP/1.1\r\nHost: b\r\nX-Pad: ")
            clients.append(s)

        chunk = b"a" * (args.chunk_kb * 1024)
        rounds = args.header_kb // args.chunk_kb
        peak = base
        pings = []
        cut = set()
        for _ in range(rounds):
            for i, s in enumerate(clients):
                if i in cut:
                    continue
                try:
                    s.send(chunk)
                except BlockingIOError:
                    pass  # the server is not reading it now: try again next round
                except OSError:
                    cut.add(i)
            peak = max(peak, rss_kib(srv.pid))
            pings.append(ping(args.port))
        time.sleep(1)
        peak = max(peak, rss_kib(srv.pid))
        held = rss_kib(srv.pid)
        for s in clients:
            s.close()
        time.sleep(1.5)
        after = rss_kib(srv.pid)

        ok = sum(1 for good, _ in pings if good)
        slowest = max(t for _, t in pings) if pings else 0.0
        print(f"clients {args.clients}, header sent up to {args.header_kb} KiB each, "
              f"{len(cut)} cut off by the server")
        print(f"resident: before {base / 1024:.1f} MiB, peak {peak / 1024:.1f} MiB, "
              f"while held {held / 1024:.1f} MiB, after {after / 1024:.1f} MiB")
        print(f"ping during the flood: {ok}/{len(pings)} answered, slowest {slowest * 1000:.0f} ms")
        return 0 if ok == len(pings) else 1
    finally:
        srv.terminate()
        srv.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
