"""What hostile or heavy input costs the MCP servers, measured on the programs as users start them:
 - http: 128 clients without the token, each declaring and sending a 4 MiB body at once, against
   the MCP server over HTTP (kovrin_mcp_http_host): the server's resident memory before, at its
   peak and after, and how long a request with the token waits meanwhile;
 - calls: 10,000 search calls piped at once into `kovrin_local --mcp` on a generated library of
   1,000 questions: the most threads and the peak memory of the process, the time to the last
   answer, and how many answers were errors;
 - line: one 256 MiB line followed by a ping, into `kovrin_local --mcp`: the time to the ping's
   answer, the answer given to the line, and the peak memory.
Run by bench/mcp_server_limits_bench.sh; prints one JSON object per part."""
import json
import os
import socket
import subprocess
import sys
import threading
import time

BUILD = sys.argv[1]
WORK = sys.argv[2]
PARTS = sys.argv[3:] or ["http", "calls", "line"]
TOKEN = "c" * 64
INIT = ('{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",'
        '"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Sampler:
    """The most threads and the peak memory of a process, sampled every 5 ms."""

    def __init__(self, pid):
        self.pid, self.threads, self.hwm, self.stop = pid, 0, 0, False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while not self.stop:
            try:
                self.threads = max(self.threads, status_kb(self.pid, "Threads"))
                self.hwm = max(self.hwm, status_kb(self.pid, "VmHWM"))
            except (FileNotFoundError, ProcessLookupError):
                return
            time.sleep(0.005)

    def finish(self):
        self.stop = True
        self.t.join()


def http_part(lib):
    host = subprocess.Popen([f"{BUILD}/bin/kovrin_mcp_http_host", lib, TOKEN],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            text=True)
    addr = host.stdout.readline().strip()
    port = int(addr.rsplit(":", 1)[1])
    time.sleep(0.3)
    before = status_kb(host.pid, "VmRSS")
    sampler = Sampler(host.pid)
    body = b" " * (4 << 20)
    head = (b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
            b"Content-Type: application/json\r\nAuthorization: Bearer nope\r\n"
            b"Content-Length: 4194304\r\n\r\n")
    answers = []

    def hostile():
        s = socket.create_connection(("127.0.0.1", port))
        try:
            s.sendall(head)
            s.sendall(body)
        except OSError:
            pass
        try:
            answers.append(s.recv(64).split(b"\r\n", 1)[0].decode())
        except OSError as e:
            answers.append(type(e).__name__)
        s.close()

    clients = [threading.Thread(target=hostile) for _ in range(128)]
    for c in clients:
        c.start()
    time.sleep(0.05)
    # A request with the token among them.
    init = INIT.strip().encode()
    started = time.monotonic()
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, text/event-stream\r\n"
              b"Content-Type: application/json\r\nAuthorization: Bearer " + TOKEN.encode() +
              b"\r\nContent-Length: " + str(len(init)).encode() + b"\r\n\r\n" + init)
    first = s.recv(64).split(b"\r\n", 1)[0].decode()
    waited = time.monotonic() - started
    s.close()
    for c in clients:
        c.join()
    time.sleep(1.5)
    sampler.finish()
    after = status_kb(host.pid, "VmRSS")
    host.stdin.close()
    host.wait()
    tally = {a: answers.count(a) for a in set(answers)}
    return {"part": "http", "rss_before_kb": before, "rss_peak_kb": sampler.hwm,
            "rss_after_kb": after, "answers": tally, "real_request": first,
            "real_request_wait_s": round(waited, 3)}


def local_mcp(lib):
    env = dict(os.environ, KOVRIN_LIBRARY=lib, HOME=WORK, XDG_CONFIG_HOME=f"{WORK}/config")
    return subprocess.Popen([f"{BUILD}/bin/kovrin_local", "--mcp"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)


def calls_part(lib):
    n = 10000
    proc = local_mcp(lib)
    sampler = Sampler(proc.pid)
    lines = [INIT, '{"jsonrpc":"2.0","method":"notifications/initialized"}\n']
    for i in range(1, n + 1):
        lines.append(json.dumps({"jsonrpc": "2.0", "id": i, "method": "tools/call",
                                 "params": {"name": "search", "arguments": {"query": "函数", "limit": 5}}},
                                ensure_ascii=False) + "\n")
    data = "".join(lines).encode()
    started = time.monotonic()
    errors, answered = 0, 0
    kinds = {}

    def feed():
        proc.stdin.write(data)
        proc.stdin.flush()

    writer = threading.Thread(target=feed)
    writer.start()
    for raw in proc.stdout:
        msg = json.loads(raw)
        if msg.get("id") == 0:
            continue
        answered += 1
        result = msg.get("result", {})
        if "error" in msg or result.get("isError"):
            errors += 1
            text = (result.get("content") or [{}])[0].get("text", "") if result else str(msg)
            kinds[text[:60]] = kinds.get(text[:60], 0) + 1
        if answered == n:
            break
    took = time.monotonic() - started
    writer.join()
    proc.stdin.close()
    proc.wait()
    sampler.finish()
    return {"part": "calls", "calls": n, "input_bytes": len(data), "answered": answered,
            "errors": errors, "error_kinds": kinds, "most_threads": sampler.threads,
            "peak_rss_kb": sampler.hwm, "seconds": round(took, 2)}


def line_part(lib):
    proc = local_mcp(lib)
    sampler = Sampler(proc.pid)
    size = 256 << 20
    out = []

    def read():
        for raw in proc.stdout:
            out.append(raw.decode().strip())
            if len(out) == 3:
                return

    reader = threading.Thread(target=read)
    reader.start()
    started = time.monotonic()
    proc.stdin.write(INIT.encode())
    block = b"x" * (1 << 20)
    proc.stdin.write(b'{"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":"')
    for _ in range(size >> 20):
        proc.stdin.write(block)
    proc.stdin.write(b'"}}\n{"jsonrpc":"2.0","id":2,"method":"ping"}\n')
    proc.stdin.flush()
    reader.join()
    took = time.monotonic() - started
    proc.stdin.close()
    proc.wait()
    sampler.finish()
    return {"part": "line", "line_bytes": size, "answer_to_line": out[1] if len(out) > 1 else None,
            "answer_after": out[2] if len(out) > 2 else None, "seconds": round(took, 2),
            "peak_rss_kb": sampler.hwm}


lib = os.path.join(WORK, "lib-1000")
for part in PARTS:
    print(json.dumps({"http": http_part, "calls": calls_part, "line": line_part}[part](lib),
                     ensure_ascii=False), flush=True)
