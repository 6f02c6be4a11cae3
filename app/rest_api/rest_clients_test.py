#!/usr/bin/env python3
"""The REST API through real clients: curl for exact statuses, headers and bodies, raw sockets for
requests no client library sends (two Authorization headers, bytes above 0x7E, absolute-form
targets, OPTIONS, a declared length with no body), Node's built-in fetch as a second client, and
sqlite3, sha256sum and jq to read what was stored.

    rest_clients_test.py build/bin/kovrin_rest_api_host
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse

HOST_PROGRAM = sys.argv[1]
FAILURES = []
SENT = [0]  # requests sent to the server


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


class Host:
    """The server program: its address, and one JSON line per command."""

    def __init__(self, library, config):
        self.errors = open(os.path.join(os.path.dirname(config), "host.stderr"), "w")
        self.proc = subprocess.Popen([HOST_PROGRAM, library, config], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.errors, text=True)
        self.addr = self.proc.stdout.readline().strip()
        self.port = int(self.addr.rsplit(":", 1)[1])

    def raw_command(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline()

    def command(self, line):
        return json.loads(self.raw_command(line))

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def curl(host, method, target, token=None, body=None, headers=()):
    """(status, {lower-case header: value}, body text) of one request through curl."""
    cmd = ["curl", "-s", "-i", "--path-as-is", "-X", method, f"http://{host.addr}{target}"]
    if token is not None:
        cmd += ["-H", f"Authorization: Bearer {token}"]
    for h in headers:
        cmd += ["-H", h]
    if body is not None:
        cmd += ["--data-binary", "@-", "-H", "Content-Type: application/json"]
    SENT[0] += 1
    out = subprocess.run(cmd, input=(body or "").encode(), capture_output=True, check=True).stdout
    text = out.decode("utf-8", "replace")
    while text.startswith("HTTP/1.1 100"):
        text = text.split("\r\n\r\n", 1)[1]
    head, _, rest = text.partition("\r\n\r\n")
    lines = head.split("\r\n")
    status = int(lines[0].split(" ")[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields.setdefault(name.lower(), value.strip())
    return status, fields, rest


def raw(host, data, read_all=True):
    """The bytes the server answers to `data` on a fresh connection."""
    SENT[0] += 1
    s = socket.create_connection(("127.0.0.1", host.port))
    s.settimeout(10)
    s.sendall(data)
    got = b""
    while True:
        head_end = got.find(b"\r\n\r\n")
        if head_end >= 0 and not read_all:
            break
        if head_end >= 0:
            length = 0
            for line in got[:head_end].split(b"\r\n")[1:]:
                if line.lower().startswith(b"content-length:"):
                    length = int(line.split(b":")[1])
            if len(got) >= head_end + 4 + length:
                break
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    s.close()
    return got


def raw_status(response):
    return int(response.split(b" ", 2)[1]) if response.startswith(b"HTTP/1.") else 0


def raw_body(response):
    return response.partition(b"\r\n\r\n")[2].decode("utf-8", "replace")


def error_of(body):
    e = json.loads(body)["error"]
    return e["code"], e["message"]


def source(qid, body="求函数的最小值"):
    return (f"%%KOVRIN-META v=0.1\n%% id: {qid}\n%% type: 解答题\n%% subject: 数学\n%%END-META\n"
            f"\\begin{{question}}\n{body}\n\\end{{question}}\n")


def wait_for(what, predicate, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    check(False, "waited in vain for " + what)
    return False


def main():
    work = tempfile.mkdtemp(prefix="rest-clients-")
    library = os.path.join(work, "数学")
    config = os.path.join(work, "config")
    os.makedirs(library)
    with open(os.path.join(library, ".kovrinlib"), "w") as f:
        json.dump({"schema": "0.2", "id": "math", "name": "数学", "subject": "数学", "stage": "高中",
                   "createdAt": "2026-01-01T00:00:00Z",
                   "uuid": "00000000-0000-4000-8000-000000000001"}, f)
    # The served root is given with a trailing slash: the routes still name it 数学.
    host = Host(library + "/", config)
    try:
        run(host, library, config)
    finally:
        host.close()
    if FAILURES:
        print(f"{len(FAILURES)} failures", file=sys.stderr)
        sys.exit(1)
    print("ok")


def run(host, library, config):
    lib = urllib.parse.quote("数学")
    read = host.command("token reader read")
    write = host.command("token writer read_write")
    r, w = read["token"], write["token"]
    check(read["scope"] == "read" and write["scope"] == "read_write", "token replies")

    # Tokens: only the SHA-256 of the token text is stored, and the text is nowhere in the file.
    db = os.path.join(config, "rest-api-tokens.db")
    digest = subprocess.run(f'printf %s "{r}" | sha256sum', shell=True, capture_output=True,
                            text=True, check=True).stdout.split()[0]
    stored = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", db, f"SELECT token_hash FROM rest_api_tokens WHERE id={read['id']}"],
                            capture_output=True, text=True, check=True).stdout.strip()
    check(digest == stored, f"stored hash {stored} is the sha256sum {digest}")
    grep = subprocess.run(["grep", "-c", r, db], capture_output=True, text=True)
    check(grep.stdout.strip() == "0", "the token text is not in the store")
    admin = host.command("token x admin")
    check(admin.get("error", {}).get("code") == "E-CMD-IFACE-BAD_SCOPE", f"admin scope: {admin}")
    count = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", db, "SELECT COUNT(*) FROM rest_api_tokens"], capture_output=True,
                           text=True, check=True).stdout.strip()
    check(count == "2", f"a refused scope stores nothing ({count} rows)")

    # Seven questions made through the API itself.
    for i in range(7):
        st, _, body = curl(host, "POST", f"/api/v1/libraries/{lib}/questions", w,
                           json.dumps({"source": source(f"q-{i}")}))
        check(st == 200 and json.loads(body)["qid"] == f"q-{i}", f"create q-{i}: {st} {body}")

    # A table of requests through the real server: status, code, message start.
    big = {"query": "x", "pad": "a" * 100}
    cases = [
        ("GET", "//api/v1/libraries//", r, None, 200, None, None),
        ("GET", "/api/v1/libr%61ries", r, None, 404, "", None),
        ("GET", "/api/v1/libraries/其他/questions".replace("其他", urllib.parse.quote("其他")), r, None,
         404, "E-CMD-IFACE-NOT_FOUND", "库不存在"),
        ("POST", f"/api/v1/libraries/{lib}/questions", r, json.dumps({"source": source("q-x")}), 403,
         "E-CMD-IFACE-SCOPE", "token scope 不足，该端点需要 read_write"),
        ("POST", f"/api/v1/libraries/{lib}/search", r, "{", 400, "E-CMD-IFACE-BAD_REQUEST",
         "请求体不是合法 JSON："),
        ("POST", f"/api/v1/libraries/{lib}/search", r, "", 400, "E-CMD-IFACE-DISPATCH",
         "E-MCP-ARGS: search 参数解析失败："),
        ("POST", f"/api/v1/libraries/{lib}/search", r, "[1,2]", 400, "E-CMD-IFACE-DISPATCH",
         "E-MCP-ARGS: search 参数解析失败："),
        ("POST", f"/api/v1/libraries/{lib}/questions", w,
         json.dumps({"source": "%%KOVRIN-META v=0.1\n%% id: bad-1\n%%END-META\n"}), 422,
         "E-CMD-IFACE-LINT_FAILED", "E-CMD-IMPORT-LINT"),
        ("POST", f"/api/v1/libraries/{lib}/questions", w, json.dumps({"source": source("q-1")}), 422,
         "E-CMD-IFACE-LINT_FAILED", "E-CMD-IMPORT-LINT: id `q-1` 已存在于题库"),
        ("GET", f"/api/v1/libraries/{lib}/questions/q-404", r, None, 404, "E-CMD-IFACE-DISPATCH",
         "E-MCP-NOTFOUND: 题目 q-404 不存在"),
        ("GET", f"/api/v1/libraries/{lib}/questions", None, None, 401, "E-CMD-IFACE-AUTH",
         "缺少 Authorization: Bearer <token> 头"),
        ("GET", f"/api/v1/libraries/{lib}/questions", "nope", None, 401, "E-CMD-IFACE-AUTH",
         "token 不匹配或已吊销"),
        ("POST", f"/api/v1/libraries/{lib}/lint", r, json.dumps({"source": "x"}), 200, None, None),
        ("POST", f"/api/v1/libraries/{lib}/search", r, json.dumps(big), 200, None, None),
    ]
    for method, target, token, body, status, code, message in cases:
        st, fields, text = curl(host, method, target, token, body)
        what = f"{method} {target}: {st} {text[:200]}"
        check(st == status, what)
        if code == "":
            check(text == "" and "content-type" not in fields, "an unmatched route has no body: " + what)
        elif code is not None:
            check(fields.get("content-type") == "application/json", "content-type: " + what)
            got_code, got_message = error_of(text)
            check(got_code == code and got_message.startswith(message), what)
    st, _, listed = curl(host, "GET", "//api/v1/libraries//", r)
    libs = json.loads(listed)
    check(len(libs) == 1 and libs[0]["path"].rstrip("/") == library, f"list_libraries: {listed}")

    # A tool text that begins with E-MCP-ARGS and holds the lint marker is a 400, not a 422.
    st, _, text = curl(host, "POST", f"/api/v1/libraries/{lib}/search", r,
                       json.dumps({"query": "x", "limit": "入库前校验未通过"}))
    check(st == 400 and error_of(text)[0] == "E-CMD-IFACE-DISPATCH" and "入库前校验未通过" in text,
          f"args with marker: {st} {text}")

    # "+" is a blank in a query; an escaped plus reaches the number.
    st, _, text = curl(host, "GET", f"/api/v1/libraries/{lib}/questions?limit=%2B5", r)
    check(st == 200 and len(json.loads(text)) == 5, f"limit=%2B5 gives 5 of 7: {text[:100]}")
    st, _, text = curl(host, "GET", f"/api/v1/libraries/{lib}/questions?limit=+5", r)
    check(st == 200 and len(json.loads(text)) == 7, f"limit=+5 is no number: {len(json.loads(text))}")

    # Raw sockets.
    auth = lambda t: f"Authorization: Bearer {t}\r\n".encode()
    get = lambda target, extra=b"": (f"GET {target} HTTP/1.1\r\nHost: x\r\n".encode() + extra +
                                     b"Connection: close\r\n\r\n")
    check(raw_status(raw(host, get("/api/v1/libraries", auth(r) + auth("nope")))) == 200,
          "the first of two Authorization headers is used")
    first_bad = raw(host, get("/api/v1/libraries", auth("nope") + auth(r)))
    check(raw_status(first_bad) == 401 and error_of(raw_body(first_bad))[1] == "token 不匹配或已吊销",
          "a bad first Authorization header refuses")
    high = raw(host, get("/api/v1/libraries", b"Authorization: Bearer " + r.encode() + b"\xe9\r\n"))
    check(raw_status(high) == 401 and error_of(raw_body(high))[1] == "缺少 Authorization: Bearer <token> 头",
          f"a byte above 0x7E makes the header missing: {high[:200]}")
    lower = raw(host, get("/api/v1/libraries", f"Authorization: bearer {r}\r\n".encode()))
    check(error_of(raw_body(lower))[1] == "缺少 Authorization: Bearer <token> 头", "lower-case bearer")
    empty = raw(host, get("/api/v1/libraries", b"Authorization: Bearer \r\n"))
    check(error_of(raw_body(empty))[1] == "token 不匹配或已吊销", f"an empty token is looked up: {empty}")
    absolute = raw(host, get(f"http://{host.addr}/api/v1/libraries?x=1", auth(r)))
    check(raw_status(absolute) == 200, f"absolute-form target: {absolute[:100]}")
    authority = raw(host, f"CONNECT {host.addr} HTTP/1.1\r\nHost: x\r\n".encode() + auth(r) + b"\r\n",
                    False)
    check(raw_status(authority) == 404, f"an authority-form target has no path: {authority[:100]}")
    options = raw(host, f"OPTIONS /api/v1/libraries HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        f"Origin: http://evil\r\nAccess-Control-Request-Method: GET\r\n\r\n".encode())
    check(raw_status(options) == 404 and raw_body(options) == "" and b"access-control" not in options.lower(),
          f"OPTIONS: {options}")
    declared = raw(host, f"POST /api/v1/libraries/{lib}/search HTTP/1.1\r\nHost: x\r\n".encode() +
                   auth(r) + b"Content-Length: 4194305\r\n\r\n")
    check(raw_status(declared) == 413 and error_of(raw_body(declared)) ==
          ("E-CMD-IFACE-PAYLOAD_TOO_LARGE", "请求体超过大小上限（4194304 字节）"),
          f"declared length: {declared[:300]}")

    # Node's fetch.
    script = ("const [addr, token, lib] = process.argv.slice(1);"
              "const h = {Authorization: 'Bearer ' + token};"
              "const a = await fetch(`http://${addr}/api/v1/libraries/${lib}/questions/q-3`, {headers: h});"
              "const b = await fetch(`http://${addr}/api/v1/libraries/${lib}/lint`, {method: 'POST', headers: h,"
              " body: JSON.stringify({source: 'x'})});"
              "console.log(JSON.stringify([a.status, a.headers.get('content-type'), await a.json(),"
              " b.status, await b.json()]));")
    SENT[0] += 2
    out = subprocess.run(["node", "--input-type=module", "-e", script, host.addr, r, lib],
                         capture_output=True, text=True)
    got = json.loads(out.stdout) if out.returncode == 0 else None
    check(got is not None and got[0] == 200 and got[1] == "application/json" and
          got[2].get("qid") == "q-3" and got[3] == 200 and isinstance(got[4], list) and got[4],
          f"node fetch: {out.stdout} {out.stderr}")

    # A revoked token is refused from the next request on, and still listed.
    host.command(f"revoke {read['id']}")
    st, _, text = curl(host, "GET", "/api/v1/libraries", r)
    check(st == 401 and error_of(text)[1] == "token 不匹配或已吊销", f"revoked: {st} {text}")
    listed = host.command("tokens")
    check([t["id"] for t in listed] == [write["id"], read["id"]], f"newest first: {listed}")
    check(listed[1]["revokedAt"] is not None and listed[0]["lastUsedAt"] is not None, f"times: {listed}")

    # Call logs: one row per recorded request; the interface log newest first, at most 100.
    # Every request but the three of no route (libr%61ries, CONNECT, OPTIONS) is recorded.
    expected = SENT[0] - 3
    interface_db = os.path.join(library, ".index", "interface-log.db")
    interface_rows = lambda: int(subprocess.run(
        ["sqlite3", "-cmd", ".timeout 5000", interface_db, "SELECT COUNT(*) FROM interface_log WHERE source='http_api'"],
        capture_output=True, text=True, check=True).stdout.strip() or 0)
    wait_for(f"{expected} recorded calls",
             lambda: host.command("count") == expected and interface_rows() == expected)
    rows = subprocess.run(["jq", "-c", "[.[] | select(.tool == \"/api/v1/libraries\")][0]"],
                          input=host.raw_command("recent 100"), capture_output=True, text=True,
                          check=True).stdout.strip()
    check(rows == json.dumps({"ts": json.loads(rows)["ts"], "source": "http_api", "identity": "unknown",
                              "tool": "/api/v1/libraries",
                              "inputSummary": "method=GET path=/api/v1/libraries",
                              "resultSummary": "status=401", "durationMs": json.loads(rows)["durationMs"],
                              "status": "401"}, ensure_ascii=False, separators=(",", ":")),
          f"the newest row of the revoked call: {rows}")
    calls = host.command("count")
    check(interface_rows() == calls == expected, f"{interface_rows()} interface rows, {calls} calls")
    # More rows than the cap: recent gives the newest 100, newest first.
    for _ in range(101 - calls):
        curl(host, "GET", "/api/v1/libraries", w)
    expected = SENT[0] - 3
    wait_for(f"{expected} recorded calls", lambda: interface_rows() == expected)
    recent = host.command("recent 1000")
    check(len(recent) == 100, f"recent is capped at 100: {len(recent)}")
    # One telemetry event per recorded call; the token events carry no token text.
    def events(name):
        with open(host.errors.name) as f:
            return [l for l in f if l.startswith(f"event {name} ")]
    wait_for("every call's event", lambda: len(events("http.api_called")) == expected)
    issued = events("http.token_issued")
    check(len(issued) == 2 and json.loads(issued[0].split(" ", 2)[2]) == {"scope": "read", "name": "reader"},
          f"issued: {issued}")
    check(events("http.token_revoked") == [f'event http.token_revoked {{"token_id":{read["id"]}}}\n'],
          f"revoked: {events('http.token_revoked')}")
    with open(host.errors.name) as f:
        check(r not in f.read(), "no token text in the host's output")
    check(all(row["identity"] == "writer" for row in recent[:101 - calls]), "newest first")


if __name__ == "__main__":
    main()
