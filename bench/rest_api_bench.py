#!/usr/bin/env python3
"""The REST API under 16 keep-alive clients beside the search tool called directly.

A library of 2,000 generated questions (bench/bench_library.py's sentences, created through the
API itself); 16 clients, each on its own loopback source address (127.0.0.2 ... 127.0.0.17: the
per-client limit is by address) with its own read token, each sending POST .../search at 50
requests per second (under the limit of 100) for 10 s over one persistent connection. Prints the
latency percentiles of the requests, those of call_mcp_tool("search", ...) run in the server's
process for the same queries without the server, the median overhead, and the server's resident
memory at the start, in the middle and at the end of the run.

    bench/rest_api_bench.py build/bin/kovrin_rest_api_host
"""

import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import random
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_library  # noqa: E402

QUERIES = ["函数", "三角形", "等差数列", "求", "最大值", "函数 区间", "细胞", "牛顿第二定律", "汽车 功率", "材料"]
CLIENTS = int(os.environ.get("KOVRIN_REST_BENCH_CLIENTS", "16"))
RATE = 50
SECONDS = 10
QUESTIONS = int(os.environ.get("KOVRIN_REST_BENCH_QUESTIONS", "2000"))


class Connection:
    def __init__(self, port, source):
        self.sock = socket.create_connection(("127.0.0.1", port), source_address=(source, 0))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def request(self, method, target, token, body):
        data = body.encode()
        self.sock.sendall(f"{method} {target} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                          f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n".encode()
                          + data)
        while True:
            end = self.buf.find(b"\r\n\r\n")
            if end >= 0:
                head = self.buf[:end].decode()
                length = int(head.lower().split("content-length:")[1].split("\r\n")[0])
                if len(self.buf) >= end + 4 + length:
                    status = int(head.split(" ")[1])
                    body = self.buf[end + 4:end + 4 + length]
                    self.buf = self.buf[end + 4 + length:]
                    return status, body
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise RuntimeError("connection closed")
            self.buf += chunk


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def main():
    host_program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="rest-bench-")
    try:
        run(host_program, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def sources():
    """Questions of free answer (no answer key to lint), three sentences each, seeded."""
    rnd = random.Random(42)
    for i in range(QUESTIONS):
        body = "".join(rnd.choice(bench_library.SENTENCES) for _ in range(3))
        yield (f"%%KOVRIN-META v=0.1\n%% id: q{i:07d}\n%% type: 解答题\n"
               f"%% subject: {rnd.choice(bench_library.SUBJECTS)}\n%%END-META\n"
               f"\\begin{{question}}\n{body}\n\\end{{question}}\n")


def run(host_program, work):
    lib = os.path.join(work, "bench")
    os.makedirs(lib)
    config = os.path.join(work, "config")
    host = subprocess.Popen([host_program, lib, config], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)

    def command(line):
        host.stdin.write(line + "\n")
        host.stdin.flush()
        return json.loads(host.stdout.readline())

    port = int(host.stdout.readline().strip().rsplit(":", 1)[1])
    writer = command("token writer read_write")["token"]
    readers = [command(f"token reader{i} read")["token"] for i in range(CLIENTS)]
    target = "/api/v1/libraries/bench"
    conns = [Connection(port, f"127.0.0.{2 + i}") for i in range(CLIENTS)]
    made = 0
    for i, text in enumerate(sources()):
        status, _ = conns[i % CLIENTS].request("POST", target + "/questions", writer,
                                               json.dumps({"source": text}))
        made += status == 200
    print(f"library: {made} questions created through the API")

    rss = [("start", command("rss"))]
    latencies = [[] for _ in range(CLIENTS)]
    statuses = {}
    lock = threading.Lock()
    start = time.monotonic() + 0.2

    def client(i):
        conn = conns[i]
        n = 0
        while True:
            at = start + n / RATE + i / (RATE * CLIENTS)
            if at >= start + SECONDS:
                break
            delay = at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            body = json.dumps({"query": QUERIES[(i + n) % len(QUERIES)]}, ensure_ascii=False)
            t = time.perf_counter()
            status, _ = conn.request("POST", target + "/search", readers[i], body)
            latencies[i].append((time.perf_counter() - t) * 1e6)
            with lock:
                statuses[status] = statuses.get(status, 0) + 1
            n += 1

    threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
    for t in threads:
        t.start()
    time.sleep(SECONDS / 2)
    rss.append(("middle", command("rss")))
    for t in threads:
        t.join()
    rss.append(("end", command("rss")))
    all_lat = [v for l in latencies for v in l]

    direct = []
    per_query = len(all_lat) // len(QUERIES)
    for q in QUERIES:
        direct += command(f"direct {per_query} {q}")
    host.stdin.close()
    host.wait(timeout=60)

    print(f"REST requests: {len(all_lat)} ({statuses}) over {SECONDS} s from {CLIENTS} clients")
    for name, values in (("REST POST …/search", all_lat), ("call_mcp_tool search", direct)):
        print(f"{name:24s} p50 {pct(values, 50):8.0f} µs  p90 {pct(values, 90):8.0f} µs  "
              f"p99 {pct(values, 99):8.0f} µs  max {max(values):8.0f} µs  (n={len(values)})")
    print(f"median overhead (HTTP, authentication, limits, recording, client): "
          f"{(statistics.median(all_lat) - statistics.median(direct)) / 1000:.2f} ms")
    print("server resident memory: " + ", ".join(f"{k} {v} KiB" for k, v in rss))


if __name__ == "__main__":
    main()
