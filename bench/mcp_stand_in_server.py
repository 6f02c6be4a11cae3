#!/usr/bin/env python3
"""A stand-in MCP server over standard input and output for bench/mcp_stdio_bench.sh: it answers
each search call with the reply the real server gave for that query (recorded by
app/mcp/sdk_test/search_bench.mjs), exactly DELAY_US microseconds after the call's line was read,
and does nothing else. The SDK client's time against it is what a server that spends exactly the
tool's own time per call, and not a microsecond on anything around it, would measure: the floor
of the transport and the client. It spends that time computing, as a server does, rather than
asleep: a process that sleeps gives its processor up and has to be woken and scheduled again
before it answers, which a server at work never pays, so a sleeping stand-in would put the
floor above what a server could reach.
    DELAY_US=<us> [DELAY_MODE=sleep] mcp_stand_in_server.py <recorded replies.json>
DELAY_MODE=sleep spends the time asleep instead, for comparison.
"""
import json
import os
import sys
import time

delay = float(os.environ.get("DELAY_US", "0")) / 1e6
asleep = os.environ.get("DELAY_MODE") == "sleep"
replies = {q: json.dumps(r, ensure_ascii=False, separators=(",", ":")).encode()
           for q, r in json.load(open(sys.argv[1], encoding="utf-8")).items()}
out = sys.stdout.buffer
for line in sys.stdin.buffer:
    read_at = time.perf_counter()
    message = json.loads(line)
    if "id" not in message:
        continue
    request_id = json.dumps(message["id"]).encode()
    if message.get("method") == "initialize":
        result = json.dumps({"protocolVersion": message["params"]["protocolVersion"],
                             "capabilities": {"tools": {}},
                             "serverInfo": {"name": "stand-in", "version": "0"}}).encode()
    elif message.get("method") == "tools/call":
        result = replies[message["params"]["arguments"]["query"]]
        until = read_at + delay
        if asleep:
            left = until - time.perf_counter()
            if left > 0:
                time.sleep(left)
        # Busy until the tool's time has passed.
        while time.perf_counter() < until:
            pass
    else:
        result = b"{}"
    out.write(b'{"jsonrpc":"2.0","id":' + request_id + b',"result":' + result + b"}\n")
    out.flush()
