#!/usr/bin/env python3
"""The REST API under many clients at once, beside the search tool under the same concurrency.

A library of 2,000 generated questions (bench/bench_library.py's sentences, created through the
API itself). 64 keep-alive connections (KOVRIN_REST_BENCH_CLIENTS), each from its own loopback
source address (127.0.0.2, 127.0.0.3, ...: the per-client limit is by address), send POST
.../search in a closed loop (each request as soon as the answer to the one before has come) for
KOVRIN_REST_BENCH_SECONDS (5) seconds, in three set-ups run interleaved, ROUNDS (5) rounds of
each:
  - own tokens: every connection with a read token of its own;
  - shared token: every connection with the same read token;
  - the tool: the search tool in the server's process (as the server runs it, on the index
    handles it keeps), called by as many threads as there are connections, each call after the
    one before: the work the requests ask for, without HTTP, authentication, limits or records.
Prints per round the answered requests per second (200s; 429s of the per-client limit apart),
the median and p99 latency and the load average, then the medians of the rounds and the ratios
own tokens / shared token and REST / the tool, and the server's resident memory.

    bench/rest_api_bench.py build/bin/kovrin_rest_api_host
"""

import json
import multiprocessing
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_library  # noqa: E402

QUERIES = ["函数", "三角形", "等差数列", "求", "最大值", "函数 区间", "细胞", "牛顿第二定律", "汽车 功率", "材料"]
CLIENTS = int(os.environ.get("KOVRIN_REST_BENCH_CLIENTS", "64"))
SECONDS = float(os.environ.get("KOVRIN_REST_BENCH_SECONDS", "5"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
QUESTIONS = int(os.environ.get("KOVRIN_REST_BENCH_QUESTIONS", "2000"))
# Client processes: Python threads of one process share one interpreter lock, so the clients
# are spread over several processes that the machine can run side by side.
PROCESSES = min(CLIENTS, int(os.environ.get("KOVRIN_REST_BENCH_PROCESSES", "8")))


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
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))] if s else 0.0


def client_process(port, target, clients, tokens, start, seconds, out):
    """Closed-loop clients (index, token) of one process; puts (statuses, latencies) on `out`."""
    conns = [(i, Connection(port, f"127.0.0.{2 + i}")) for i in clients]
    statuses, latencies, lock = {}, [], threading.Lock()

    def run(i, conn):
        mine_s, mine_l = {}, []
        while time.time() < start:
            time.sleep(0.001)
        n = 0
        while time.time() < start + seconds:
            body = json.dumps({"query": QUERIES[(i + n) % len(QUERIES)]}, ensure_ascii=False)
            t = time.perf_counter()
            status, _ = conn.request("POST", target, tokens[i], body)
            mine_l.append((time.perf_counter() - t) * 1e6)
            mine_s[status] = mine_s.get(status, 0) + 1
            n += 1
        with lock:
            latencies.extend(mine_l)
            for k, v in mine_s.items():
                statuses[k] = statuses.get(k, 0) + v

    threads = [threading.Thread(target=run, args=c) for c in conns]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((statuses, latencies))


def rest_round(port, target, tokens):
    """One closed-loop run of every connection; (200s per second, 429s, p50, p99)."""
    out = multiprocessing.Queue()
    start = time.time() + 1.0
    groups = [list(range(p, CLIENTS, PROCESSES)) for p in range(PROCESSES)]
    procs = [multiprocessing.Process(target=client_process,
                                     args=(port, target, g, tokens, start, SECONDS, out)) for g in groups]
    for p in procs:
        p.start()
    statuses, latencies = {}, []
    for _ in procs:
        s, lat = out.get()
        latencies += lat
        for k, v in s.items():
            statuses[k] = statuses.get(k, 0) + v
    for p in procs:
        p.join()
    others = {k: v for k, v in statuses.items() if k not in (200, 429)}
    if others:
        sys.exit(f"unexpected answers: {statuses}")
    return {"per_s": statuses.get(200, 0) / SECONDS, "limited": statuses.get(429, 0),
            "p50": pct(latencies, 50), "p99": pct(latencies, 99)}


def sources():
    """Questions of free answer (no answer key to lint), three sentences each, seeded."""
    rnd = random.Random(42)
    for i in range(QUESTIONS):
        body = "".join(rnd.choice(bench_library.SENTENCES) for _ in range(3))
        yield (f"%%KOVRIN-META v=0.1\n%% id: q{i:07d}\n%% type: 解答题\n"
               f"%% subject: {rnd.choice(bench_library.SUBJECTS)}\n%%END-META\n"
               f"\\begin{{question}}\n{body}\n\\end{{question}}\n")


def main():
    host_program = sys.argv[1]
    work = tempfile.mkdtemp(prefix="rest-bench-")
    try:
        run(host_program, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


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
    own = [command(f"token reader{i} read")["token"] for i in range(CLIENTS)]
    shared = [command("token shared read")["token"]] * CLIENTS
    target = "/api/v1/libraries/bench"
    made = 0
    # Spread over addresses of their own, under each one's limit; a refused request is sent again.
    makers = [Connection(port, f"127.0.0.{200 + i}") for i in range(32)]
    for i, text in enumerate(sources()):
        while True:
            status, _ = makers[i % len(makers)].request("POST", target + "/questions", writer,
                                                        json.dumps({"source": text}))
            if status != 429:
                break
            time.sleep(0.05)
        made += status == 200
    for m in makers:
        m.sock.close()
    print(f"library: {made} questions created through the API; {CLIENTS} connections, "
          f"{SECONDS:g} s closed loop per run, {ROUNDS} rounds")

    rss = [("start", command("rss"))]
    rounds = []
    for r in range(ROUNDS):
        load = float(open("/proc/loadavg").read().split()[0])
        own_r = rest_round(port, target + "/search", own)
        shared_r = rest_round(port, target + "/search", shared)
        tool = command(f"parallel {CLIENTS} {SECONDS}")
        if "error" in tool:
            sys.exit(f"the tool in process: {tool}")
        tool_r = {"per_s": tool["calls"] / SECONDS, "p50": tool["p50_us"], "p99": tool["p99_us"]}
        rounds.append({"load": load, "own": own_r, "shared": shared_r, "tool": tool_r})
        print(f"  round {r + 1} (load {load:5.1f}): own tokens {own_r['per_s']:7.0f}/s "
              f"(p50 {own_r['p50'] / 1000:6.2f} ms, p99 {own_r['p99'] / 1000:7.2f} ms, 429s {own_r['limited']})"
              f"  shared token {shared_r['per_s']:7.0f}/s (p50 {shared_r['p50'] / 1000:6.2f} ms, "
              f"p99 {shared_r['p99'] / 1000:7.2f} ms, 429s {shared_r['limited']})"
              f"  the tool {tool_r['per_s']:7.0f}/s (p50 {tool_r['p50'] / 1000:6.2f} ms)")
        if r == ROUNDS // 2:
            rss.append(("middle", command("rss")))
    rss.append(("end", command("rss")))
    host.stdin.close()
    host.wait(timeout=60)

    def med(key, field):
        return statistics.median(x[key][field] for x in rounds)

    load = statistics.median(x["load"] for x in rounds)
    print(f"medians of {ROUNDS} rounds (load {load:.1f}):")
    for key, name in (("own", "own tokens"), ("shared", "shared token"), ("tool", "the tool in process")):
        print(f"  {name:20s} {med(key, 'per_s'):7.0f}/s  p50 {med(key, 'p50') / 1000:6.2f} ms  "
              f"p99 {med(key, 'p99') / 1000:7.2f} ms")
    print(f"  own tokens / shared token: {med('own', 'per_s') / med('shared', 'per_s'):.2f}x (target >= 0.8x)")
    print(f"  REST (own tokens) / the tool under the same concurrency: "
          f"{med('own', 'per_s') / med('tool', 'per_s'):.2f}x")
    print("server resident memory: " + ", ".join(f"{k} {v} KiB" for k, v in rss))


if __name__ == "__main__":
    main()
