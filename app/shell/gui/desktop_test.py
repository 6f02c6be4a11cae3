#!/usr/bin/env python3
"""The desktop application in the real window: the interface's page reaches the real commands.

  desktop_test.py <program> <artefact folder> [unittest names...]

<program> is the desktop program built with WebDriver automation; KOVRIN_CLI names the
command-line program, whose answers the window's must equal. run_gui.sh gives a display, a
session bus and a fresh HOME. Calls go the way the interface's own layer sends them: messages to
the relay of the top frame, answers back as messages.
"""
import datetime
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

import window_test
from window_test import alive, wait_for

window_test.BROWSER_NAME = "kovrin-local-test"
CLI = os.environ.get("KOVRIN_CLI", "")

# One call as the interface's layer makes it; the answer as {ok, value}.
CALL = """
const [cmd, args, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const id = 1e9 + Math.floor(Math.random() * 1e9);
window.addEventListener('message', function answer(e) {
  const m = e.data;
  if (!m || m.kovrinIpc !== 1 || m.type !== 'reply' || m.id !== id) return;
  window.removeEventListener('message', answer);
  done({ok: m.ok, value: JSON.parse(m.value)});
});
window.postMessage({kovrinIpc: 1, type: 'invoke', id, cmd, args: JSON.stringify(args)}, '*');
"""

# The same with the arguments' JSON text given as it is.
RAW_CALL = CALL.replace("args: JSON.stringify(args)", "args")

# The same with the reply's JSON text as it arrived (the page's objects lose their key order on
# the way back to the test).
TEXT_REPLY_CALL = CALL.replace("value: JSON.parse(m.value)", "value: m.value")

# Collects every delivery of the named events in window.kvSeen.
LISTEN = """
const [names, done] = [arguments[0], arguments[arguments.length - 1]];
window.kvSeen = window.kvSeen || [];
if (!window.kvCollecting) {
  window.kvCollecting = true;
  window.addEventListener('message', (e) => {
    const m = e.data;
    if (m && m.kovrinIpc === 1 && m.type === 'event')
      window.kvSeen.push({event: m.event, payload: JSON.parse(m.payload)});
  });
}
let left = names.length;
for (const [i, event] of names.entries()) {
  window.postMessage({kovrinIpc: 1, type: 'invoke', id: 2e9 + i, cmd: 'plugin:event|listen',
                      args: JSON.stringify({event})}, '*');
}
window.addEventListener('message', function listening(e) {
  const m = e.data;
  if (m && m.kovrinIpc === 1 && m.type === 'reply' && m.id >= 2e9 && --left === 0) {
    window.removeEventListener('message', listening);
    done(true);
  }
});
"""

QUESTIONS = {
    "q-func-1": ("函数", "已知函数 $f(x)=x^2$，求 $f(3)$ 的值。"),
    "q-func-2": ("函数", "函数 $g(x)=2x+1$ 的图像经过哪一点？"),
    "q-geo-1": ("几何", "三角形内角和是多少度？"),
}


def log_lines(containing):
    """The lines of the program's log files (under this test's HOME) that hold the text."""
    found = []
    for folder, _, files in os.walk(os.environ["HOME"]):
        for name in files:
            if not name.endswith((".log", ".jsonl", ".json")) and "log" not in name:
                continue
            try:
                with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
                    found += [line for line in f if containing in line]
            except OSError:
                pass
    return found


def tiny_png():
    """A 4×4 picture in PNG form."""
    row = b"\0" + bytes((0, 128, 255)) * 4
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data)))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(row * 4)) + chunk(b"IEND", b""))


def question_file(qid, chapter, text):
    return (f"%%KOVRIN-META v=0.1\n%% id: {qid}\n%% subject: 数学\n%% chapter: {chapter}\n"
            f"%%END-META\n\\begin{{question}}\n{text}\n\\end{{question}}\n")


SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


def exercise_pages(n, letter):
    """n pages of one numbered choice question each, then the printed answer section."""
    pages = [("习题1\n一、选择题\n" if i == 1 else "") +
             f"{i}. 第{i}页的题目：下列关于数列第{i * 7}项的说法正确的是哪一项"
             for i in range(1, n + 1)]
    pages.append("参考答案\n一、选择题\n" + "".join(f"{i}. {letter}\n" for i in range(1, n + 1)))
    return pages


def libreoffice_pdf(folder, name, pages):
    """A PDF of one page per text, written by LibreOffice headless."""
    html = "<html><head><meta charset=\"utf-8\"></head><body>"
    for i, page in enumerate(pages):
        html += ("<p style=\"page-break-before: always\">" if i else "<p>")
        html += page.replace("\n", "<br>") + "</p>"
    html += "</body></html>"
    with open(os.path.join(folder, name + ".html"), "w", encoding="utf-8") as f:
        f.write(html)
    subprocess.run(["soffice", "-env:UserInstallation=file://" + os.path.join(folder, "lo"),
                    "--headless", "--convert-to", "pdf:writer_pdf_Export", "--outdir", folder,
                    os.path.join(folder, name + ".html")], capture_output=True, timeout=120,
                   check=True)
    return os.path.join(folder, name + ".pdf")


def mineru_archive(pages, listed=None):
    """The MinerU result archive of the same pages: full.md and a flat content list of
    `pages[:listed]` (all of them when None)."""
    import io
    import zipfile
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("full.md", "\n\n".join(pages))
        z.writestr("auto/content_list.json", json.dumps(
            [{"type": "text", "page_idx": i, "text": p} for i, p in enumerate(pages[:listed])],
            ensure_ascii=False))
    return out.getvalue()


class FakeMineru:
    """The MinerU batch service on 127.0.0.1: the archive answered is the one of the uploaded
    document's bytes. With `refusal` (its code and words) it refuses every upload instead."""

    def __init__(self, archives, refusal=None):
        import hashlib
        import http.server
        import threading
        state = {"uploaded": b""}

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def reply(self, body, kind="application/json"):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(200)
                self.send_header("Content-Type", kind)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if refusal is not None:
                    return self.reply({"code": refusal[0], "msg": refusal[1]})
                self.reply({"code": 0, "data": {"batch_id": "b-1",
                                                "file_urls": [base + "/upload"]}})

            def do_PUT(self):
                state["uploaded"] = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.reply(b"", "text/plain")

            def do_GET(self):
                if self.path == "/zip":
                    digest = hashlib.sha256(state["uploaded"]).hexdigest()
                    return self.reply(archives.get(digest, b""), "application/zip")
                self.reply({"code": 0, "data": {"extract_result": [
                    {"state": "done", "full_zip_url": base + "/zip"}]}})

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.url = base
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()


class FakeChat:
    """The OpenAI-compatible chat fake of the import tests: splits echo the window's numbered
    lines as choice questions, answer checks answer the key's letter."""

    def __init__(self, folder, letter):
        script = {"rules": [{"contains": "你是一位学科解题专家",
                             "content": json.dumps({"answer": letter, "reason": "r"})}],
                  "split_echo": {"type": "单选题", "confidence": 0.95, "stop": "参考答案",
                                 "choices": [{"label": c, "content": c, "isCorrect": False}
                                             for c in "ABCD"]},
                  "replies": [{"content": "[]"}]}
        with open(os.path.join(folder, "script.json"), "w", encoding="utf-8") as f:
            json.dump(script, f, ensure_ascii=False)
        port_file = os.path.join(folder, "port")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "app", "import_extract", "testdata",
                                          "fake_openai_server.py"),
             os.path.join(folder, "script.json"), os.path.join(folder, "requests.jsonl"),
             port_file])
        wait_for("the chat fake", lambda: os.path.exists(port_file), timeout=20)
        with open(port_file) as f:
            self.url = "http://127.0.0.1:" + f.read().strip()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


class DesktopWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        window_test.ShellWindowTest.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        window_test.ShellWindowTest.tearDownClass.__func__(cls)

    def setUp(self):
        self.w = window_test.Window(self.id().rsplit(".", 1)[1])

    def tearDown(self):
        self.w.quit()
        wait_for("the program to end", lambda: not alive(self.w.pid), timeout=10)

    def call(self, cmd, args=None):
        return self.w.driver.execute_async_script(CALL, cmd, args or {})

    def make_library(self, name="高一数学"):
        location = tempfile.mkdtemp(dir=os.environ["HOME"])
        made = self.call("create_library", {"location": location, "name": name, "subject": "数学",
                                            "stage": "高中", "force": False})
        self.assertTrue(made["ok"], made)
        root = made["value"]["path"]
        for qid, (chapter, text) in QUESTIONS.items():
            folder = os.path.join(root, "questions", qid)
            os.makedirs(folder)
            with open(os.path.join(folder, "source.kvq"), "w", encoding="utf-8") as f:
                f.write(question_file(qid, chapter, text))
        return root

    def scan(self, root):
        self.w.driver.execute_async_script(LISTEN, ["library://scan-result"])
        started = self.call("scan_library", {"path": root})
        self.assertTrue(started["ok"], started)
        request = started["value"]
        return wait_for("the scan result", lambda: [
            e["payload"] for e in self.w.js("return window.kvSeen")
            if e["event"] == "library://scan-result" and e["payload"].get("requestId") == request
        ], timeout=30)[0]

    def test_commands_answer_as_the_dispatcher_says(self):
        self.assertEqual(self.call("save_question", {"id": "q-1", "content": "x"}), {
            "ok": False, "value": "invalid args `libPath` for command `save_question`: command"
            " save_question missing required key libPath"})
        for name in ["no_such_command", "x" * 33, "Save_question"]:
            self.assertEqual(self.call(name), {"ok": False, "value": f"Command {name} not found"})
        # Arguments that repeat a key are refused before any command reads them.
        self.assertEqual(self.w.driver.execute_async_script(RAW_CALL, "save_question",
                                                            '{"libPath":"a","libPath":"b"}'), {
            "ok": False, "value": "invalid args for command save_question: duplicate field"
            " `libPath` at line 1 column 24"})
        # An asynchronous command's argument error arrives through the same road.
        self.assertEqual(self.call("render_settings_set", {}), {
            "ok": False, "value": "invalid args `engine` for command `render_settings_set`:"
            " command render_settings_set missing required key engine"})
        # Before any scan the search commands have no index.
        searched = self.call("search", {"query": {"query": "函数"}})
        self.assertFalse(searched["ok"])
        self.assertEqual((searched["value"]["code"], searched["value"]["detail"]),
                         ("E-CMD-IO", "题库尚未加载"))
        # An optional argument sent as null counts as absent: the meta keeps its values.
        root = self.make_library()
        changed = self.call("update_library_meta", {"path": root, "name": "高一数学（新）",
                                                    "subject": None, "stage": None})
        self.assertTrue(changed["ok"], changed)
        self.assertEqual((changed["value"]["name"], changed["value"]["subject"],
                          changed["value"]["stage"]), ("高一数学（新）", "数学", "高中"))
        self.assertEqual(self.call("render_concurrency_limit"), {"ok": True, "value": 3})
        # The shell's own commands pass the access tables.
        self.assertEqual(self.call("plugin:window|close"), {
            "ok": False, "value": "Command plugin:window|close not allowed by ACL"})
        self.assertEqual(self.call("plugin:opener|open_url", {"url": "https://example.com"}), {
            "ok": False, "value": "Not allowed to open url https://example.com"})

    def test_second_table_rows_answer_through_the_window(self):
        # No media server runs until one is started.
        self.assertEqual(self.call("media_server_status"), {"ok": True, "value": None})
        root = self.make_library()
        plan = {"documentKind": "handout", "documentId": "h-gui", "title": "函数讲义",
                "subject": "数学", "answerDisplay": "appendix", "showSource": True,
                "showDifficulty": False,
                "blocks": [{"kind": "cover"}, {"kind": "heading", "text": "一、函数", "level": 1}]}
        saved = self.call("compose_handout", {"libraryRoot": root, "plan": plan})
        self.assertTrue(saved["ok"], saved)
        self.assertEqual(saved["value"]["documentPath"], "handouts/h-gui.json")
        loaded = self.call("load_handout", {"libraryRoot": root, "documentId": "h-gui"})
        self.assertEqual(loaded, {"ok": True, "value": {
            **plan, "blocks": [{"kind": "cover", "subtitle": None},
                               {"kind": "heading", "text": "一、函数", "level": 1}]}})
        history = self.call("import_history", {"libPath": root, "limit": None})
        self.assertEqual(history, {"ok": True, "value": []})
        # The inbox answers from the blocking pool; a library whose index is not loaded has none.
        inbox = self.call("inbox_list", {"libPath": root})
        self.assertFalse(inbox["ok"], inbox)
        self.assertEqual((inbox["value"]["code"], inbox["value"]["detail"]),
                         ("E-CMD-IO", "题库尚未加载"))
        # The web import row has the shell's extraction views: it fails on the address, not
        # on a state the program did not register.
        refused = self.call("import_web_fetch", {"libPath": root, "url": "ftp://x",
                                                 "aiProvider": None, "aiModel": None,
                                                 "aiApiKey": None})
        self.assertFalse(refused["ok"], refused)
        self.assertEqual(refused["value"]["code"], "E-CMD-IMPORT-WEB_FETCH", refused)
        self.assertEqual(self.call("import_estimate_windows",
                                   {"paths": [os.path.join(root, "无此文件.docx")],
                                    "aiProvider": None, "aiModel": None}),
                         {"ok": True, "value": []})
        # The OCR imports answer from the blocking pool. A file that does not exist fails in
        # the runner, after the progress events that the window receives in order.
        self.w.driver.execute_async_script(LISTEN, ["import://progress",
                                                    "import://batch-progress"])
        missing = os.path.join(root, "无此扫描件.pdf")
        common = {"libPath": root, "ocrProvider": {"kind": "mineru_saas"}, "ocrApiKey": "tok",
                  "aiProvider": {"kind": "deep_seek"}, "aiModel": "deepseek-chat",
                  "aiApiKey": None, "maxAiWindows": None}
        failed = self.call("ocr_import", {"input": dict(common, filePath=missing)})
        self.assertFalse(failed["ok"], failed)
        self.assertEqual(failed["value"]["code"], "E-CMD-OCR-FAILED", failed)
        self.assertIn("读文件失败：", failed["value"]["detail"])
        progress = wait_for("the failed event", lambda: (lambda seen: seen if any(
            p["status"] == "failed" for p in seen) else None)([
                e["payload"] for e in self.w.js("return window.kvSeen")
                if e["event"] == "import://progress" and e["payload"]["sourceType"] == "ocr"]),
            timeout=30)
        self.assertEqual([(p["stage"], p["status"], p["candidateCount"]) for p in progress],
                         [("collecting", "started", 0), ("extracting", "progress", 0),
                          ("staging", "failed", 0)])
        self.assertEqual({p["intent"] for p in progress}, {"import_review"})
        # A batch whose only file is missing: the batch exists, its file fails, the command
        # itself succeeds; an empty batch is refused before it exists.
        batch = self.call("ocr_import_batch", {"input": dict(common, filePaths=[missing])})
        self.assertTrue(batch["ok"], batch)
        self.assertEqual([(f["status"], f["candidateCount"]) for f in batch["value"]["files"]],
                         [("failed", 0)])
        self.assertEqual(batch["value"]["candidates"], [])
        per_file = wait_for("the batch events", lambda: (lambda seen: seen if any(
            p["status"] == "failed" for p in seen) else None)([
                e["payload"] for e in self.w.js("return window.kvSeen")
                if e["event"] == "import://batch-progress"]), timeout=30)
        self.assertEqual([(p["batchId"], p["fileIndex"], p["totalFiles"], p["status"], p["stage"])
                          for p in per_file],
                         [(batch["value"]["batchId"], 0, 1, "processing", None),
                          (batch["value"]["batchId"], 0, 1, "processing", "extracting"),
                          (batch["value"]["batchId"], 0, 1, "failed", None)])
        empty = self.call("ocr_import_batch", {"input": dict(common, filePaths=[])})
        self.assertFalse(empty["ok"], empty)
        self.assertEqual((empty["value"]["code"], empty["value"]["detail"]),
                         ("E-CMD-IO", "批量 OCR 导入至少需要一个文件，filePaths 为空"))

    def test_ocr_import_runs_through_the_window(self):
        import hashlib
        import sqlite3
        self.w.driver.set_script_timeout(180)
        root = self.make_library()
        work = tempfile.mkdtemp(dir=os.environ["HOME"])
        docs = {name: exercise_pages(n, "A") for name, n in (("one", 2), ("two", 1), ("three", 3))}
        pdfs = {name: libreoffice_pdf(work, name, pages) for name, pages in docs.items()}
        archives = {}
        for name, pdf in pdfs.items():
            with open(pdf, "rb") as f:
                archives[hashlib.sha256(f.read()).hexdigest()] = mineru_archive(docs[name])
        mineru = FakeMineru(archives)
        chat = FakeChat(work, "A")
        self.addCleanup(mineru.stop)
        self.addCleanup(chat.stop)
        saved = self.call("ocr_custom_upsert", {"libPath": root, "config": {
            "name": "本机", "ident": "", "base_url": mineru.url,
            "api_format": "mineru_compatible"}})
        self.assertTrue(saved["ok"], saved)
        self.assertTrue(self.call("ai_set_consent", {"libPath": root, "consented": True})["ok"])
        self.assertTrue(self.call("ai_update_settings", {
            "libPath": root, "defaultProvider": {"kind": "lm_studio"}, "ollamaEndpoint": None,
            "lmstudioEndpoint": chat.url + "/v1", "selectedModel": "local"})["ok"])
        common = {"libPath": root, "ocrProvider": {"kind": "custom", "name": "本机"},
                  "ocrApiKey": "", "aiProvider": {"kind": "lm_studio"}, "aiModel": "local",
                  "aiApiKey": "", "maxAiWindows": None}
        self.w.driver.execute_async_script(LISTEN, ["import://progress",
                                                    "import://batch-progress"])

        done = self.call("ocr_import", {"input": dict(common, filePath=pdfs["one"])})
        self.assertTrue(done["ok"], done)
        summary = done["value"]
        self.assertEqual(len(summary["candidates"]), 2, summary)
        self.assertEqual((summary["ocrPages"], summary["sourcePageCount"],
                          summary["failedPageCount"]), (3, 3, 0))
        progress = wait_for("the completed event", lambda: (lambda seen: seen if any(
            p["status"] == "completed" for p in seen) else None)([
                e["payload"] for e in self.w.js("return window.kvSeen")
                if e["event"] == "import://progress" and e["payload"]["sourceType"] == "ocr"]),
            timeout=30)
        self.assertEqual([(p["stage"], p["status"], p["candidateCount"]) for p in progress],
                         [("collecting", "started", 0), ("extracting", "progress", 0),
                          ("recognizing", "progress", 0), ("cleaning", "progress", 0),
                          ("structuring", "progress", 0), ("staging", "completed", 2)])
        # The reply's candidates are the inbox's new rows.
        pending = self.call("import_list_pending", {"libPath": root})
        self.assertTrue(pending["ok"], pending)
        self.assertEqual(sorted(c["item_id"] for c in pending["value"]),
                         sorted(c["item_id"] for c in summary["candidates"]))

        missing = os.path.join(work, "缺失.pdf")
        paths = [pdfs["two"], missing, pdfs["three"]]
        batch = self.call("ocr_import_batch", {"input": dict(common, filePaths=paths)})
        self.assertTrue(batch["ok"], batch)
        files = batch["value"]["files"]
        self.assertEqual([(f["filePath"], f["status"], f["candidateCount"]) for f in files],
                         [(paths[0], "done", 1), (missing, "failed", 0), (paths[2], "done", 3)])
        self.assertIsNone(files[0]["error"])
        self.assertTrue(files[1]["error"].startswith("E-CMD-OCR-FAILED: "), files[1])
        self.assertEqual(len(batch["value"]["candidates"]), 4)
        per_file = wait_for("the batch events", lambda: (lambda seen: seen if sum(
            p["status"] == "done" for p in seen) == 2 else None)([
                e["payload"] for e in self.w.js("return window.kvSeen")
                if e["event"] == "import://batch-progress"]), timeout=30)
        self.assertEqual({p["batchId"] for p in per_file}, {batch["value"]["batchId"]})
        self.assertEqual([(p["fileIndex"], p["status"]) for p in per_file
                          if p["stage"] is None],
                         [(0, "processing"), (0, "done"), (1, "processing"), (1, "failed"),
                          (2, "processing"), (2, "done")])
        self.assertEqual([p["stage"] for p in per_file if p["fileIndex"] == 2 and p["stage"]],
                         ["extracting", "recognizing", "cleaning", "structuring"])
        with sqlite3.connect(os.path.join(root, ".index", "import-batches.sqlite3")) as db:
            self.assertEqual(db.execute("SELECT status FROM import_batches").fetchall(),
                             [("completed_with_errors",)])

    def test_a_word_document_becomes_a_question_the_program_finds(self):
        # A .docx written by LibreOffice from a document that pandoc made with Office Math: one
        # question block with a formula and a picture.
        work = tempfile.mkdtemp(dir=os.environ["HOME"])
        with open(os.path.join(work, "pic.png"), "wb") as f:
            f.write(tiny_png())
        with open(os.path.join(work, "q.md"), "w", encoding="utf-8") as f:
            f.write("\\begin{question}\n\n勾股定理：直角三角形的三边满足 $a^2+b^2=c^2$ 。\n\n"
                    "![](pic.png)\n\n\\end{question}\n")
        subprocess.run(["pandoc", "-f", "markdown-raw_tex", "q.md", "-o", "pandoc.docx"],
                       cwd=work, check=True, timeout=120)
        subprocess.run(["soffice", "--headless", "--norestore",
                        f"-env:UserInstallation=file://{work}/profile", "--convert-to", "docx",
                        "--outdir", "lo", "pandoc.docx"], cwd=work, check=True, timeout=180,
                       capture_output=True)
        docx = os.path.join(work, "lo", "pandoc.docx")
        self.assertTrue(os.path.exists(docx))

        root = self.make_library()
        self.assertEqual(self.scan(root)["status"], "success")
        # The desktop program's rows, as the import and inbox screens call them.
        staged = self.call("import_word_extract", {"libPath": root, "path": docx,
                                                   "aiProvider": None, "aiModel": None,
                                                   "aiApiKey": None})
        self.assertTrue(staged["ok"], staged)
        self.assertEqual(len(staged["value"]), 1, staged)
        item_id = staged["value"][0]["item_id"]
        inbox = self.call("inbox_list", {"libPath": root})
        self.assertTrue(inbox["ok"], inbox)
        self.assertEqual([(r["id"], r["status"]) for r in inbox["value"]],
                         [("pending:" + item_id, "ready_to_import")])
        approved = self.call("import_approve", {"libPath": root, "itemId": item_id,
                                                "reassignId": False, "markReview": False})
        self.assertTrue(approved["ok"], approved)
        qid, file = approved["value"]["qid"], approved["value"]["file"]
        self.assertEqual(file, f"items/{qid}.q/source.kvq")
        self.assertEqual(self.call("inbox_list", {"libPath": root}), {"ok": True, "value": []})

        with open(os.path.join(root, file), encoding="utf-8") as f:
            source = f.read()
        self.assertIn("$a^{2}+b^{2}=c^{2}$", source)
        # The picture is the question's own, under the name its source uses.
        assets = os.path.join(root, "items", f"{qid}.q", "assets")
        pictures = os.listdir(assets)
        self.assertEqual(len(pictures), 1, pictures)
        self.assertIn(pictures[0], source)
        with open(os.path.join(assets, pictures[0]), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

        found = subprocess.run([CLI, "search", "勾股定理", "--lib", root], capture_output=True,
                               text=True, timeout=60)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertIn(qid, found.stdout)
        got = subprocess.run([CLI, "get", qid, "--lib", root], capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertIn("勾股定理", got.stdout)
        self.assertIn("a^{2}+b^{2}=c^{2}", got.stdout)
        # The window's own search finds it too, in the index the approval wrote.
        searched = self.call("search", {"query": {"query": "勾股定理", "subject": "数学",
                                                  "selKind": "all", "typeFilter": "全部"}})
        self.assertEqual(searched, {"ok": True, "value": [qid]})

    def test_plugin_rows_answer_through_the_window(self):
        # A plug-in folder as a teacher gets it: manifest, panel page and a WebAssembly module.
        src = os.path.join(tempfile.mkdtemp(dir=os.environ["HOME"]), "hello")
        shutil.copytree(os.path.join(SOURCE_DIR, "app", "plugin_commands", "testdata", "hello"), src)
        subprocess.run(["clang-14", "--target=wasm32-wasi", "-O2", "-mexec-model=reactor",
                        os.path.join(SOURCE_DIR, "app", "plugin", "testdata", "upper_plugin.c"),
                        "-o", os.path.join(src, "backend.wasm")], check=True, timeout=120)
        plugins = os.path.join(os.environ["XDG_DATA_HOME"], "com.kovrin.local", "plugins")
        library = tempfile.mkdtemp(dir=os.environ["HOME"])

        preview = self.call("plugin_preview_manifest", {"sourceDir": src})
        self.assertTrue(preview["ok"], preview)
        self.assertEqual(preview["value"]["permissions"], ["kv.readwrite", "question.read"])
        self.assertFalse(os.path.exists(plugins))
        installed = self.call("plugin_install_from_dir",
                              {"sourceDir": src, "authorizedPermissions": ["kv.readwrite"]})
        self.assertEqual(installed, {"ok": True, "value": {
            "id": "hello", "name": "你好", "version": "1.0.0", "author": "测试组",
            "enabled": True, "hasPanel": True, "broken": None,
            "declaredPermissions": ["kv.readwrite", "question.read"],
            "authorizedPermissions": ["kv.readwrite"]}})
        with open(os.path.join(plugins, "registry.json"), encoding="utf-8") as f:
            entries = json.load(f)["entries"]
        self.assertEqual([(e["install_dir"], e["enabled"], e["source"]) for e in entries],
                         [(os.path.join(plugins, "hello"), True, "user")])
        self.assertTrue(os.path.isfile(os.path.join(plugins, "hello", "ui", "index.html")))
        listed = self.call("plugin_list", {"libPath": library})
        self.assertEqual([(p["id"], p["broken"]) for p in listed["value"]], [("hello", None)])

        # The panel rows wait for developer mode; nothing is looked up before it.
        kv = {"libPath": library, "pluginId": "hello", "method": "kv.set",
              "params": {"key": "opened", "value": "1"}}
        off = self.call("plugin_panel_invoke", kv)
        self.assertEqual((off["value"]["code"], off["value"]["detail"]),
                         ("E-PLUGIN-NOT-FOUND", "开发者模式未开启，插件面板不可用"))
        self.assertTrue(self.call("dev_mode_set", {"enabled": True})["ok"])
        self.assertEqual(self.call("plugin_panel_entry_path", {"pluginId": "hello"}),
                         {"ok": True, "value": "plugin-panel://localhost/hello/ui/index.html"})
        self.assertEqual(self.call("plugin_panel_invoke", kv), {"ok": True, "value": {}})
        got = self.call("plugin_panel_invoke", dict(kv, method="kv.get", params={"key": "opened"}))
        self.assertEqual(got, {"ok": True, "value": {"value": "1"}})
        denied = self.call("plugin_panel_invoke", dict(kv, method="question.read",
                                                        params={"qid": "q-1"}))
        self.assertEqual(denied["value"]["detail"], "插件 hello 未获得 question.read 所需权限")
        # No built-in set ships beside the test program.
        self.assertEqual(self.call("plugin_list_builtin"), {"ok": True, "value": []})

        self.assertEqual(self.call("plugin_disable", {"pluginId": "hello"}),
                         {"ok": True, "value": None})
        listed = self.call("plugin_list", {"libPath": library})
        self.assertEqual([(p["id"], p["enabled"]) for p in listed["value"]], [("hello", False)])
        self.assertEqual(self.call("plugin_uninstall", {"pluginId": "hello"}),
                         {"ok": True, "value": None})
        self.assertFalse(os.path.exists(os.path.join(plugins, "hello")))
        self.assertEqual(self.call("plugin_list", {"libPath": library}), {"ok": True, "value": []})

    def test_ocr_settings_rows_answer_through_the_window(self):
        # The catalogue as typed from its table, members in their order.
        fixture = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                               "ocr_settings", "testdata", "presets.json")
        with open(fixture, encoding="utf-8") as f:
            presets = json.load(f)
        listed = self.w.driver.execute_async_script(TEXT_REPLY_CALL, "ocr_list_presets", {})
        with open(fixture, encoding="utf-8") as f:
            self.assertEqual(listed, {"ok": True, "value": f.read()})
        self.assertEqual([p["is_default"] for p in presets], [True, False, False])

        root = self.make_library()
        config = {"name": "  My OCR ", "ident": "ignored", "base_url": " http://127.0.0.1:9000// ",
                  "api_format": "mineru_compatible"}
        saved = self.w.driver.execute_async_script(TEXT_REPLY_CALL, "ocr_custom_upsert",
                                                   {"libPath": root, "config": config})
        self.assertEqual(saved, {"ok": True, "value":
                                 '{"name":"My OCR","ident":"custom:my-ocr",'
                                 '"base_url":"http://127.0.0.1:9000","api_format":"mineru_compatible"}'})
        stored = json.loads(saved["value"])
        with open(os.path.join(root, ".index", "ocr-custom-providers.json"), "rb") as f:
            written = f.read().decode("utf-8")
        self.assertEqual(json.loads(written), [stored])
        # A public http:// address would send the key in clear: refused, nothing written.
        public = dict(config, name="Other", base_url="http://8.8.8.8:9000")
        refused = self.call("ocr_custom_upsert", {"libPath": root, "config": public})
        self.assertFalse(refused["ok"], refused)
        self.assertEqual(refused["value"]["code"], "E-CMD-IO")
        self.assertEqual(self.call("ocr_custom_list", {"libPath": root}),
                         {"ok": True, "value": [stored]})

    def test_scan_search_and_preview_on_a_library(self):
        root = self.make_library()
        nonce = self.call("event_nonce")["value"]
        result = self.scan(root)
        # The scan's own thread sent it; the back end stamped the process's nonce.
        self.assertEqual(result["__nonce"], nonce)
        self.assertEqual((result["status"], result["report"]["count"]), ("success", 3), result)

        for word in ["函数", "三角形", "f(3)", "不存在的词"]:
            page = self.call("search", {"query": {"query": word, "subject": "数学",
                                                  "selKind": "all", "typeFilter": "全部"}})
            self.assertTrue(page["ok"], page)
            cli = subprocess.run([CLI, "search", word, "--lib", root, "--json"], check=True,
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(page["value"], json.loads(cli.stdout), word)
            if word == "函数":
                self.assertEqual(sorted(page["value"]), ["q-func-1", "q-func-2"])
        self.assertEqual(self.call("get_questions", {"ids": ["q-geo-1"]})["value"][0]["qid"],
                         "q-geo-1")
        tree = self.call("folder_tree", {"library": root})
        self.assertTrue(tree["ok"], tree)

        plan = {"examId": "gui-1", "name": "期中测验", "subject": "数学", "totalScore": 10,
                "examDate": None, "durationMin": None, "notice": None, "variant": "student",
                "template": None, "groups": [{"title": "一", "instruction": None, "items": [
                    {"qid": "q-func-1", "score": 5}, {"qid": "q-geo-1", "score": 5}]}]}
        self.w.driver.set_script_timeout(120)
        preview = self.call("render_exam_preview", {"libraryRoot": root, "sessionId": "s-gui",
                                                    "plan": plan})
        self.assertTrue(preview["ok"], preview)
        pages = preview["value"]["pagePaths"]
        self.assertGreaterEqual(preview["value"]["pageCount"], 1)
        # The page images load in the web view through the asset scheme.
        loaded = self.w.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const img = new Image();"
            " img.onload = () => done([img.naturalWidth, img.naturalHeight]);"
            " img.onerror = () => done(null);"
            " img.src = 'asset://localhost/' + encodeURIComponent(arguments[0]);", pages[0])
        self.assertIsNotNone(loaded, pages[0])
        self.assertGreater(loaded[0], 100)
        # A file outside every allowed folder does not load.
        outside = os.path.join(os.environ["HOME"], "outside.png")
        with open(pages[0], "rb") as src, open(outside, "wb") as dst:
            dst.write(src.read())
        refused = self.w.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const img = new Image();"
            " img.onload = () => done('loaded'); img.onerror = () => done('refused');"
            " img.src = 'asset://localhost/' + encodeURIComponent(arguments[0]);", outside)
        self.assertEqual(refused, "refused")

    def test_start_without_account_or_update_endpoints(self):
        # Nobody is signed in and this build names no update endpoint: the start reads the
        # session (null from an empty keyring) without a failure shown, and checks for updates,
        # which the updater answers itself: no endpoint and key are configured.
        subprocess.run("printf %s kovrin-test | gnome-keyring-daemon --unlock --components=secrets",
                       shell=True, check=True, capture_output=True, timeout=30)
        root = self.make_library()
        self.w.js("localStorage.setItem('kv-libpath-history', JSON.stringify([arguments[0]]))",
                  root)
        console = os.path.join(window_test.ARTIFACTS, f"{self.w.name}-webdriver.log")
        start = os.path.getsize(console)
        self.w.open("/")

        def console_since_start():
            with open(console, encoding="utf-8", errors="replace") as f:
                f.seek(start)
                return f.read()

        # Every toast shown in the first six seconds (a toast stays five).
        seen = set()
        end = time.monotonic() + 6
        while time.monotonic() < end:
            seen.update(self.w.js(
                "return [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent)"))
            time.sleep(0.1)
        self.assertTrue(self.w.js("return document.querySelector('.kv-theme-toggle') !== null"),
                        "the library did not open")
        self.assertEqual([t for t in seen if "读取登录状态失败" in t or "not found" in t], [])
        # The check reached the updater, which said what is missing: no absent facility.
        updater = wait_for("the updater's verdict", lambda: [
            line for line in console_since_start().splitlines() if "[updater]" in line],
            timeout=20)
        self.assertTrue(any("[updater] check failed" in line for line in updater), updater)
        self.assertFalse(any("updater unavailable" in line for line in updater), updater)
        self.assertEqual(self.call("plugin:updater|check"),
                         {"ok": False, "value": "未配置更新地址和公钥"})

    def test_interface_opens_a_library_and_drops_forged_events(self):
        root = self.make_library()
        # The library a previous version of the interface remembered, under its older key.
        self.w.js("localStorage.setItem('kv-libpath', JSON.stringify(arguments[0]))", root)
        self.w.open("/")
        toggle = wait_for("the opened library's theme switch", lambda: self.w.js(
            "return document.querySelector('.kv-theme-toggle') !== null"), timeout=30)
        self.assertTrue(toggle)
        # The older single-path key was taken over into the history once, and removed.
        self.assertIsNone(self.w.js("return localStorage.getItem('kv-libpath')"))
        self.assertEqual(json.loads(self.w.js("return localStorage.getItem('kv-libpath-history')")),
                         [root])
        # Events without the process's nonce never reach the interface's listeners: two forged
        # migration results, one warning in the program's log.
        for _ in range(2):
            sent = self.call("plugin:event|emit", {"event": "library://migrate-progress",
                                                   "payload": {"status": "completed"}})
            self.assertTrue(sent["ok"], sent)
        time.sleep(1.5)

        def warnings():
            found = []
            for folder, _, files in os.walk(os.environ["HOME"]):
                for name in files:
                    if not name.endswith((".log", ".jsonl", ".json")) and "log" not in name:
                        continue
                    try:
                        with open(os.path.join(folder, name), encoding="utf-8",
                                  errors="replace") as f:
                            found += [line for line in f
                                      if "[event-auth] dropped unauthenticated event" in line]
                    except OSError:
                        pass
            return found

        lines = wait_for("the warning in the log", warnings, timeout=10)
        time.sleep(1)
        lines = warnings()
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("library://migrate-progress", lines[0])
        # The page's theme switch reaches the window: toggled twice, the page follows.
        states = []
        theme = "return document.documentElement.dataset.theme"
        for _ in range(2):
            before = self.w.js(theme)
            self.w.js("document.querySelector('.kv-theme-toggle').click()")
            states.append(wait_for("the theme to change", lambda: (
                lambda now: now if now != before else None)(self.w.js(theme))))
        self.assertEqual(sorted(states), ["dark", "light"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
