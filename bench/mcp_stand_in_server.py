#!/usr/bin/env python3
"""A stand-in MCP server over standard input and output for bench/mcp_stdio_bench.sh: it answers
each search call with the reply the real server gave for that query (recorded by
app/mcp/sdk_test/search_bench.mjs), exactly DELAY_US microseconds after the call's line was read,
and does nothing else. The SDK client's time against it is what a server that spends exactly the
tool's own time per call, and not a microsecond on anything around it, would measure: the floor
of the transport and the client.
    DELAY_US=<us> mcp_stand_in_server.py <recorded replies.json>
"""
import json
import os
import sys
import time

delay = float(os.environ.get("DELAY_US", "0")) / 1e6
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
        left = read_at + delay - time.perf_counter()
        if left > 0:
            time.sleep(left)
    else:
        result = b"{}"
    out.write(b'{"jsonrpc":"2.0","id":' + request_id + b',"result":' + result + b"}\n")
    out.flush()
