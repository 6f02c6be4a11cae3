#!/usr/bin/env python3
"""A fake OpenAI-compatible chat server on 127.0.0.1 for the AI split tests.

usage: fake_openai_server.py SCRIPT LOG PORTFILE

SCRIPT is a JSON list of replies, used in the order requests arrive (the last one again when
the list runs out). Each reply is {"content": str, "finish_reason": str} (default "stop") or
{"status": int, "body": str} for a raw answer, either with an optional "delay" in seconds. Every request is appended to LOG as one JSON
line: its arrival index, arrival and end times (seconds, monotonic), path and parsed body.
The chosen port is written to PORTFILE once the server listens.
"""
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

script_path, log_path, port_path = sys.argv[1:4]
with open(script_path, encoding="utf-8") as f:
    script = json.load(f)
lock = threading.Lock()
arrivals = [0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        arrived = time.monotonic()
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        with lock:
            index = arrivals[0]
            arrivals[0] += 1
        step = script[min(index, len(script) - 1)]
        delay = step.get("delay", 0)
        if delay:
            time.sleep(delay)
        if "status" in step:
            status, body = step["status"], step.get("body", "{}")
        else:
            status = 200
            body = json.dumps({
                "choices": [{
                    "message": {"role": "assistant", "content": step["content"]},
                    "finish_reason": step.get("finish_reason", "stop"),
                }],
                "usage": {"prompt_tokens": 10 + index, "completion_tokens": 20 + index},
            }, ensure_ascii=False)
        data = body.encode("utf-8")
        # Taken before the answer leaves, so the client cannot see it before the server's
        # interval of this request has closed.
        ended = time.monotonic()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        try:
            parsed = json.loads(raw.decode("utf-8"))
        except ValueError:
            parsed = None
        record = {"index": index, "arrived": arrived, "ended": ended,
                  "path": self.path, "body": parsed}
        with lock, open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(record, ensure_ascii=False) + "\n")


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_path + ".tmp", port_path)
server.serve_forever()
