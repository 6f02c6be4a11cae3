#!/usr/bin/env python3
"""A fake OpenAI-compatible chat server on 127.0.0.1 for the AI split tests.

usage: fake_openai_server.py SCRIPT LOG PORTFILE

SCRIPT is a JSON list of replies, used in the order requests arrive (the last one again when
the list runs out). Each reply is {"content": str, "finish_reason": str} (default "stop") or
{"status": int, "body": str} for a raw answer, either with an optional "delay" in seconds. Every request is appended to LOG as one JSON
line: its arrival index, arrival and end times (seconds, monotonic), path, Authorization header
("" when none) and parsed body; LOG + ".arrived" gets a line (index and path) the moment a
request arrives, before it is answered.
The chosen port is written to PORTFILE once the server listens.

SCRIPT may instead be an object: {"replies": [...]} is the list above; "providers" maps a name
to a reply list of its own, used for requests whose path begins with "/p/<name>/" (point each
provider's base address there to give every provider its own answers); "embeddings" answers
every path ending in "/embeddings" with {"vectors": {text: [floats]}, "default": [floats]}: one
vector per input text, the text's own when listed, else the default.

Two more keys of an object SCRIPT answer by what a request asks rather than by its arrival:
"rules" is a list of replies, each with "contains": the first whose text occurs in the request's
messages answers it (before "providers" and the reply list); "split_echo" answers every split
request (its messages hold the window between the split prompt's markers) with one question per
numbered line of the window ("12. text" or "12．text"), up to a line holding "stop" when given:
{"type": str, "confidence": float, "choices": [...], "stop": str}, each question's text being the
line without its number.

"gather": {"sizes": [4, 4, 1], "limit": 60} holds requests back until they are seen together:
in arrival order the requests fall into groups of these sizes, and a request is answered (after
its reply's own delay) only once every request of its group has arrived, or `limit` seconds
(default 60) after the group's first arrived. Requests past the listed groups are not held. Each
request's log line says whether its group came whole ("gathered": true or false), so that a test
of how many requests a client sends at once does not hang on how fast the machine schedules
them.

"hold": {"until": path, "limit": 60} holds every answer back until the file `path` exists (the
test makes it when it has seen what it waits for), or `limit` seconds (default 60); each log line
says whether the file let it go ("released": true or false).
"""
import re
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


# ---- per-provider replies and embeddings (an object SCRIPT) ----

options = script if isinstance(script, dict) else {}
if isinstance(script, dict):
    script = script.get("replies") or [{"content": ""}]
provider_arrivals = {}

# ---- gathering (an object SCRIPT's "gather") ----

gather = options.get("gather") or {}
gather_sizes = list(gather.get("sizes") or [])
gather_limit = float(gather.get("limit", 60))
gather_seen = [0] * len(gather_sizes)  # arrivals so far of each group
gather_first = [None] * len(gather_sizes)  # when each group's first request arrived
gather_cv = threading.Condition()


def gather_group(index):
    """The group of the request with this arrival index, or None past the listed groups."""
    start = 0
    for g, size in enumerate(gather_sizes):
        if index < start + size:
            return g
        start += size
    return None


hold = options.get("hold") or {}


def wait_for_release():
    """Waits for the hold's file; whether it came before the limit (true when nothing holds)."""
    path = hold.get("until")
    if not path:
        return True
    deadline = time.monotonic() + float(hold.get("limit", 60))
    while not os.path.exists(path):
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True


def wait_for_group(index):
    """Waits until the request's group has arrived whole; whether it did before the limit."""
    g = gather_group(index)
    if g is None:
        return True
    with gather_cv:
        gather_seen[g] += 1
        if gather_first[g] is None:
            gather_first[g] = time.monotonic()
        gather_cv.notify_all()
        deadline = gather_first[g] + gather_limit
        while gather_seen[g] < gather_sizes[g]:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            gather_cv.wait(left)
        return True


def provider_step(path):
    """The next reply of the provider named by a "/p/<name>/" path, or None."""
    providers = options.get("providers") or {}
    if not path.startswith("/p/"):
        return None
    name = path[3:].split("/", 1)[0]
    if name not in providers:
        return None
    with lock:
        n = provider_arrivals.get(name, 0)
        provider_arrivals[name] = n + 1
    replies = providers[name]
    return replies[min(n, len(replies) - 1)]


def messages_text(parsed):
    """The contents of a chat request's messages, joined by line feeds."""
    if not isinstance(parsed, dict):
        return ""
    return "\n".join(str(m.get("content", "")) for m in parsed.get("messages", [])
                     if isinstance(m, dict))


def rule_step(text):
    """The first rule whose "contains" text occurs in the request, or None."""
    for rule in options.get("rules") or []:
        if rule.get("contains", "") in text:
            return rule
    return None


START, END = "<<<待处理内容开始>>>", "<<<待处理内容结束>>>"
NUMBERED = re.compile(r"^\s*(\d{1,3})[.．、]\s*(\S.*)$")


def split_echo_step(text):
    """The questions of a split request's window as a reply, or None for other requests."""
    echo = options.get("split_echo")
    if not echo or START not in text or END not in text:
        return None
    window = text.split(START, 1)[1].split(END, 1)[0]
    questions = []
    for line in window.split("\n"):
        if echo.get("stop") and echo["stop"] in line:
            break
        m = NUMBERED.match(line)
        if not m:
            continue
        q = {"type": echo.get("type", "解答题"), "question": m.group(2).strip(),
             "confidence": echo.get("confidence", 0.9)}
        if "choices" in echo:
            q["choices"] = echo["choices"]
        questions.append(q)
    return {"content": json.dumps(questions, ensure_ascii=False)}


def embeddings_body(raw):
    """The embedding reply for a request body, or None when the path is not an embedding one."""
    table = options.get("embeddings") or {}
    try:
        texts = json.loads(raw.decode("utf-8")).get("input", [])
    except ValueError:
        texts = []
    vectors = table.get("vectors", {})
    default = table.get("default", [1.0, 0.0])
    data = [{"embedding": vectors.get(t, default), "index": i} for i, t in enumerate(texts)]
    return json.dumps({"data": data, "usage": {"prompt_tokens": len(texts)}})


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
            # Arrivals are noted at once, before any hold, in LOG + ".arrived".
            with open(log_path + ".arrived", "a", encoding="utf-8") as noted:
                noted.write(json.dumps({"index": index, "path": self.path}) + "\n")
        embedding = self.path.endswith("/embeddings")
        try:
            asked = messages_text(json.loads(raw.decode("utf-8")))
        except ValueError:
            asked = ""
        step = None if embedding else (rule_step(asked) or split_echo_step(asked) or
                                       provider_step(self.path))
        if step is None:
            step = {"status": 200, "body": embeddings_body(raw)} if embedding else \
                script[min(index, len(script) - 1)]
        gathered = wait_for_group(index)
        released = wait_for_release()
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
        # Taken and recorded before the answer leaves, so the client cannot see it before the
        # server's interval of this request has closed and the request is in the log.
        ended = time.monotonic()
        try:
            parsed = json.loads(raw.decode("utf-8"))
        except ValueError:
            parsed = None
        record = {"index": index, "arrived": arrived, "ended": ended,
                  "path": self.path, "authorization": self.headers.get("Authorization", ""),
                  "body": parsed, "gathered": gathered, "released": released}
        with lock, open(log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_path + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_path + ".tmp", port_path)
server.serve_forever()
