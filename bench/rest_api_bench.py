#!/usr/bin/env python3
"""The REST API under many clients at once, beside one shared token and the search tool.

A library of 2,000 generated questions (bench/bench_library.py's sentences, created through the
API itself). Keep-alive connections, each from its own loopback source address (127.0.0.2,
127.0.0.3, ...: the per-client limit is by address), send their requests in a closed loop (each
request as soon as the answer to the one before has come) for KOVRIN_REST_BENCH_SECONDS (5)
seconds. With the token store holding each count of KOVRIN_REST_BENCH_STORED
(1000,10000,50000) tokens in turn (tokens nobody presents, made by the host at once), ROUNDS (5)
rounds of five set-ups, each round in a rotating order (it starts with the next set-up):
  - own tokens: KOVRIN_REST_BENCH_CLIENTS (64) connections sending POST .../search, each with a
    read token of its own;
  - shared token: as many connections with the same read token;
  - the tool: the search tool in the server's process (as the server runs it, on the index
    handles it keeps), called by as many threads as there are connections, each call after the
    one before: the work the requests ask for, without HTTP, authentication, limits or records;
  - the list route with own tokens: KOVRIN_REST_BENCH_LIST_CLIENTS (120) connections sending
    GET .../questions, each with a token of its own;
  - the list route with one shared token, as many connections.
Prints per round the answered requests per second (200s; 429s of the per-client limit apart),
the median and p99 latency and the load average, and that round's ratios (own tokens / shared
token, REST / the tool, the list route's own tokens / shared token); then per count of stored
tokens the medians of the rounds and the medians and ranges of the per-round ratios. The server's
memory is read after every closed-loop phase and printed as a series (the resident set, its
anonymous and file-backed parts, what malloc's arenas hold in use and keep free, the threads),
with the resident set's growth over each quarter of the phases, so that it shows whether and
where it levels off.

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
LIST_CLIENTS = int(os.environ.get("KOVRIN_REST_BENCH_LIST_CLIENTS", "120"))
STORED = [int(n) for n in os.environ.get("KOVRIN_REST_BENCH_STORED", "1000,10000,50000").split(",")]
SECONDS = float(os.environ.get("KOVRIN_REST_BENCH_SECONDS", "5"))
ROUNDS = int(os.environ.get("ROUNDS", "5"))
QUESTIONS = int(os.environ.get("KOVRIN_REST_BENCH_QUESTIONS", "2000"))
# Client processes: Python threads of one process share one interpreter lock, so the clients
# are spread over several processes that the machine can run side by side.
PROCESSES = int(os.environ.get("KOVRIN_REST_BENCH_PROCESSES", "8"))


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


def client_process(port, method, target, clients, tokens, start, seconds, out):
    """Closed-loop clients (index, token) of one process; puts (statuses, latencies) on `out`."""
    conns = [(i, Connection(port, f"127.0.0.{2 + i}")) for i in clients]
    statuses, latencies, lock = {}, [], threading.Lock()

    def run(i, conn):
        mine_s, mine_l = {}, []
        while time.time() < start:
            time.sleep(0.001)
        n = 0
        while time.time() < start + seconds:
            body = (json.dumps({"query": QUERIES[(i + n) % len(QUERIES)]}, ensure_ascii=False)
                    if method == "POST" else "")
            t = time.perf_counter()
            status, _ = conn.request(method, target, tokens[i], body)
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
    for _, conn in conns:
        conn.sock.close()
    out.put((statuses, latencies))


def rest_round(port, method, target, tokens):
    """One closed-loop run of a connection per token; (200s per second, 429s, p50, p99)."""
    out = multiprocessing.Queue()
    start = time.time() + 1.0
    clients = len(tokens)
    groups = [list(range(p, clients, PROCESSES)) for p in range(min(PROCESSES, clients))]
    procs = [multiprocessing.Process(target=client_process,
                                     args=(port, method, target, g, tokens, start, SECONDS, out))
             for g in groups]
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
    own = [command(f"token reader{i} read")["token"] for i in range(max(CLIENTS, LIST_CLIENTS))]
    shared = command("token shared read")["token"]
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
    print(f"library: {made} questions created through the API; search: {CLIENTS} connections, "
          f"the list route: {LIST_CLIENTS} connections; {SECONDS:g} s closed loop per run, "
          f"{ROUNDS} rounds per count of stored tokens")

    def tool_phase():
        tool = command(f"parallel {CLIENTS} {SECONDS}")
        if "error" in tool:
            sys.exit(f"the tool in process: {tool}")
        return {"per_s": tool["calls"] / SECONDS, "limited": 0, "p50": tool["p50_us"],
                "p99": tool["p99_us"]}

    setups = {
        "own": lambda: rest_round(port, "POST", target + "/search", own[:CLIENTS]),
        "shared": lambda: rest_round(port, "POST", target + "/search", [shared] * CLIENTS),
        "tool": tool_phase,
        "list own": lambda: rest_round(port, "GET", target + "/questions", own[:LIST_CLIENTS]),
        "list shared": lambda: rest_round(port, "GET", target + "/questions", [shared] * LIST_CLIENTS),
    }
    names = list(setups)
    ratios = {"own/shared": ("own", "shared"), "own/the tool": ("own", "tool"),
              "list own/list shared": ("list own", "list shared")}
    memory = [("start", command("memory"))]
    blocks = []
    for stored in STORED:
        held = command(f"store {stored}")
        if "error" in held:
            sys.exit(f"storing tokens: {held}")
        print(f"{held['stored']} tokens stored:")
        rounds = []
        for r in range(ROUNDS):
            load = float(open("/proc/loadavg").read().split()[0])
            order = names[r % len(names):] + names[:r % len(names)]
            got = {}
            for name in order:
                got[name] = setups[name]()
                memory.append((f"{held['stored']}/{r + 1}/{name}", command("memory")))
            got["ratios"] = {k: got[a]["per_s"] / got[b]["per_s"] for k, (a, b) in ratios.items()}
            got["load"] = load
            rounds.append(got)
            print(f"  round {r + 1} (load {load:5.1f}; order {', '.join(order)}):")
            for name in names:
                x = got[name]
                print(f"    {name:12s} {x['per_s']:7.0f}/s (p50 {x['p50'] / 1000:6.2f} ms, "
                      f"p99 {x['p99'] / 1000:7.2f} ms, 429s {x['limited']})")
            print("    " + "  ".join(f"{k} {v:.2f}x" for k, v in got["ratios"].items()))
        blocks.append((held["stored"], rounds))
    host.stdin.close()
    host.wait(timeout=60)

    print("medians of the rounds:")
    for stored, rounds in blocks:
        load = statistics.median(x["load"] for x in rounds)
        print(f"  {stored} tokens stored (load {load:.1f}):")
        for name in names:
            def med(field):
                return statistics.median(x[name][field] for x in rounds)
            print(f"    {name:12s} {med('per_s'):7.0f}/s  p50 {med('p50') / 1000:6.2f} ms  "
                  f"p99 {med('p99') / 1000:7.2f} ms")
        for k in ratios:
            values = [x["ratios"][k] for x in rounds]
            target = " (target >= 0.8x)" if k in ("own/shared", "list own/list shared") else ""
            print(f"    {k}: {statistics.median(values):.2f}x per round "
                  f"({min(values):.2f}-{max(values):.2f}){target}")

    print(f"server memory after each of {len(memory) - 1} closed-loop phases, MiB: resident (anonymous +"
          f" file-backed), malloc's arenas in use / kept free, threads:")
    for i, (name, m) in enumerate(memory):
        print(f"  {i:3d} {name:24s} {m['resident'] / 1024:7.1f} ({m['anonymous'] / 1024:6.1f} +"
              f" {m['file'] / 1024:6.1f})  {m['heap_in_use'] / 1024:6.1f} / {m['heap_free'] / 1024:6.1f}"
              f"  {m['threads']:4d}")
    # The growth over each quarter of the phases: a bound shows as growth that falls to nothing.
    kib = [m["resident"] for _, m in memory]
    quarter = max(1, (len(kib) - 1) // 4)
    for q in range(4):
        a = q * quarter
        b = len(kib) - 1 if q == 3 else (q + 1) * quarter
        print(f"  phases {a + 1}-{b}: resident {kib[a] / 1024:.1f} -> {kib[b] / 1024:.1f} MiB "
              f"(highest {max(kib[a:b + 1]) / 1024:.1f})")


if __name__ == "__main__":
    main()
