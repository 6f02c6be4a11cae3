#!/usr/bin/env python3
"""Files dropped onto the real desktop window go to the right import, against the real back end.

  import_files_test.py <program> <artefact folder> [unittest names...]

The files are dragged from a small GTK window (KOVRIN_DRAG_SOURCE) onto the program's window
with the X pointer, as a user drags them from a file manager; the page hears the shell's
"kovrin://drag-drop" events. The fixtures are made at test time by LibreOffice (a workbook from
a CSV file, Word documents, a PDF). The OCR service and the AI provider are the fakes of the
import tests on 127.0.0.1. The commands the page sends are read where they pass, as the
messages the page posts to the shell's relay.
"""
import hashlib
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.webdriver.support.ui import Select

from browser_list_test import RECORD_CALLS
from desktop_start_test import start_keyring
from desktop_test import FakeChat, FakeMineru, exercise_pages, libreoffice_pdf, mineru_archive
from frame_test import FrameWindowTest
from window_test import DRAG_SOURCE, drag_source_shown, run, wait_for, x_window

# The columns a teacher's workbook has, and four rows; one cell holds a comma.
WORKBOOK_ROWS = [
    ["题干", "选项A", "选项B", "选项C", "选项D", "答案", "解析"],
    ["1+1 等于几？", "1", "2", "3", "4", "B", "一加一等于二"],
    ["2+2 等于几？", "3", "4", "5", "6", "B", "略"],
    ["含,逗号的题", "甲", "乙", "丙", "丁", "C", ""],
    ["最后一行的题", "a", "b", "c", "d", "D", "解析四"],
]
GUESSED = ["stem", "choice-a", "choice-b", "choice-c", "choice-d", "answer", "solution"]

# Word documents whose text already holds one question block each: staged without AI.
DOCUMENTS = {
    "第一份.docx": "\\begin{question}\n勾股定理：两直角边为 3 和 4，斜边是多少？\n\\end{question}\n",
    "第二份.docx": "\\begin{question}\n等差数列 1, 3, 5 的第 10 项是多少？\n\\end{question}\n",
}

# Every toast shown, in order, kept in window.kvToasts (a toast goes after a few seconds).
RECORD_TOASTS = """
if (!window.kvToasts) {
  window.kvToasts = [];
  const seen = new WeakSet();
  const look = () => document.querySelectorAll('.kv-toast-text').forEach((e) => {
    if (!seen.has(e)) { seen.add(e); window.kvToasts.push(e.textContent); }
  });
  new MutationObserver(look).observe(document.body, {childList: true, subtree: true});
}
"""

# The page's OCR batch is answered here instead of by the back end (its provider would be a
# service outside this machine): every file failed with the text given; the call is kept in
# window.kvHeldOcr. Installed after RECORD_CALLS, so the call is still recorded.
ANSWER_OCR_BATCH = """
window.kvOcrFailure = arguments[0];
if (!window.kvAnsweringOcr) {
  window.kvAnsweringOcr = true;
  window.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || m.kovrinIpc !== 1 || m.type !== 'invoke' || m.cmd !== 'ocr_import_batch') return;
    e.stopImmediatePropagation();
    const args = typeof m.args === 'string' ? JSON.parse(m.args) : m.args;
    window.kvHeldOcr = args;
    const files = args.input.filePaths.map((filePath) => ({filePath, status: 'failed',
      candidateCount: 0, failedPageCount: 0, error: window.kvOcrFailure}));
    window.postMessage({kovrinIpc: 1, type: 'reply', id: m.id, ok: true,
                        value: JSON.stringify({batchId: 'held', files, candidates: []})}, '*');
  }, true);
}
"""

IMPORT_COMMANDS = {"ai_get_settings", "import_estimate_windows", "import_word_extract",
                   "import_stage_files", "ocr_list_presets", "ocr_settings_get", "ocr_custom_list",
                   "ocr_key_get_masked", "ocr_import_batch", "import_excel_preview",
                   "import_excel_commit"}


def soffice(folder, source, target, infilter):
    subprocess.run(["soffice", "-env:UserInstallation=file://" + os.path.join(folder, "lo"),
                    "--headless", "--infilter=" + infilter, "--convert-to", target,
                    "--outdir", folder, source], capture_output=True, timeout=180, check=True)


def make_workbook(folder, name="题库"):
    import csv
    source = os.path.join(folder, name + ".csv")
    with open(source, "w", encoding="utf-8", newline="") as f:
        csv.writer(f).writerows(WORKBOOK_ROWS)
    soffice(folder, source, "xlsx", "CSV:44,34,76,1")
    path = os.path.join(folder, name + ".xlsx")
    assert os.path.exists(path), path
    return path


def make_document(folder, name, text):
    stem = os.path.splitext(name)[0]
    source = os.path.join(folder, stem + ".txt")
    with open(source, "w", encoding="utf-8") as f:
        f.write(text)
    soffice(folder, source, "docx", "Text (encoded):UTF8,LF,,,")
    path = os.path.join(folder, name)
    assert os.path.exists(path), path
    return path


class ImportFilesWindowTest(FrameWindowTest):
    def setUp(self):
        # The OCR provider's key goes to an unlocked keyring of this session, started before
        # the program looks for one.
        start_keyring()
        super().setUp()
        self.work = tempfile.mkdtemp(dir=os.environ["HOME"])

    # ---- set-up ------------------------------------------------------------------------------

    def library_with_services(self, pdf_pages=None):
        """A library whose AI is the chat fake and whose active OCR provider is the MinerU fake
        with a stored key (the archive answered is that of `pdf_pages` for the PDF made from
        them)."""
        root = self.make_library()
        archives = {}
        pdf = None
        if pdf_pages:
            pdf = libreoffice_pdf(self.work, "扫描件", pdf_pages)
            with open(pdf, "rb") as f:
                archives[hashlib.sha256(f.read()).hexdigest()] = mineru_archive(pdf_pages)
        mineru = FakeMineru(archives)
        self.addCleanup(mineru.stop)
        chat = FakeChat(self.work, "A")
        self.addCleanup(chat.stop)
        provider = {"kind": "custom", "name": "本机"}
        for cmd, args in [
            ("ocr_custom_upsert", {"libPath": root, "config": {
                "name": "本机", "ident": "", "base_url": mineru.url,
                "api_format": "mineru_compatible"}}),
            ("ocr_settings_set_active_provider", {"libPath": root, "provider": provider}),
            ("ocr_key_set", {"provider": provider, "key": "tok"}),
            ("ai_set_consent", {"libPath": root, "consented": True}),
            ("ai_update_settings", {"libPath": root, "defaultProvider": {"kind": "lm_studio"},
                                    "ollamaEndpoint": None, "lmstudioEndpoint": chat.url + "/v1",
                                    "selectedModel": "local"}),
        ]:
            done = self.call(cmd, args)
            self.assertTrue(done["ok"], (cmd, done))
        return root, pdf

    def open_and_record(self, root):
        self.open_with_history([root])
        wait_for("the sidebar counts", lambda: self.text("[data-entry=all] .kv-count")
                 is not None, timeout=40)
        self.w.js(RECORD_CALLS)
        self.w.js(RECORD_TOASTS)

    # ---- the drag ----------------------------------------------------------------------------

    def drop(self, files):
        """Drags `files` from the drag source onto the middle of the window and drops them;
        the page's overlay must show while they are over the window and go at the drop."""
        source = subprocess.Popen([DRAG_SOURCE, *files])
        try:
            wid = x_window()[0]
            run("xdotool", "windowmove", "--sync", wid, "300", "100")
            # Shown where the drag begins, however long the machine takes to show it.
            wait_for("the drag source", drag_source_shown)
            run("xdotool", "mousemove", "--sync", "60", "60")
            run("xdotool", "mousedown", "1")
            for x, y in ((80, 80), (150, 150), (500, 300), (880, 500), (900, 500)):
                run("xdotool", "mousemove", "--sync", str(x), str(y))
                time.sleep(0.15)
            try:
                wait_for("the drop overlay", lambda: self.w.js(
                    "return document.querySelector('.kv-drop-overlay')?.textContent"), timeout=10)
                self.assertEqual(self.text(".kv-drop-overlay strong"), "拖入文件以导入题目")
            finally:
                run("xdotool", "mousemove", "--sync", "905", "505")
                run("xdotool", "mouseup", "1")
            wait_for("the overlay gone", lambda: self.w.js(
                "return document.querySelector('.kv-drop-overlay') === null"), timeout=10)
        finally:
            source.terminate()
            source.wait(10)

    # ---- reading the page and the back end ----------------------------------------------------

    def calls(self, cmd=None):
        got = self.w.js("return window.kvCalls") or []
        return [c for c in got if cmd is None or c["cmd"] == cmd]

    def toasts(self):
        """Every toast shown since the recording began."""
        return self.w.js("return window.kvToasts")

    def inbox(self, root):
        listed = self.call("inbox_list", {"libPath": root})
        self.assertTrue(listed["ok"], listed)
        return [i["candidate"] for i in listed["value"] if i.get("candidate")]

    # ---- the tests ---------------------------------------------------------------------------

    def test_a_workbook_two_documents_and_a_pdf_dropped_at_once(self):
        self.w.driver.set_script_timeout(180)
        pages = exercise_pages(2, "A")
        root, pdf = self.library_with_services(pages)
        workbook = make_workbook(self.work)
        docs = [make_document(self.work, n, t) for n, t in DOCUMENTS.items()]
        self.open_and_record(root)

        self.drop([workbook, *docs, pdf])
        # The workbook opens its wizard.
        wait_for("the wizard", lambda: self.text(".kv-excel-wizard .kv-excel-file") == "题库.xlsx",
                 timeout=30)
        # The documents are staged, the PDF recognised: one OCR batch with the PDF alone.
        wait_for("the OCR batch's candidates", lambda: len([
            c for c in self.inbox(root) if c["source_type"].startswith("ocr")]) >= 2, timeout=150)
        words = self.calls("import_word_extract")
        self.assertEqual(sorted(c["args"]["path"] for c in words), sorted(docs))
        self.assertEqual([c["args"]["aiProvider"] for c in words], [{"kind": "lm_studio"}] * 2)
        batches = self.calls("ocr_import_batch")
        self.assertEqual(len(batches), 1, batches)
        self.assertEqual(batches[0]["args"]["input"]["filePaths"], [pdf])
        self.assertEqual(batches[0]["args"]["input"]["ocrProvider"],
                         {"kind": "custom", "name": "本机"})
        self.assertEqual(self.calls("import_stage_files"), [])
        estimates = self.calls("import_estimate_windows")
        self.assertEqual([sorted(c["args"]["paths"]) for c in estimates], [sorted(docs)])
        # The documents' questions wait in the inbox, one per document.
        staged = [c for c in self.inbox(root) if c["source_type"] == "word"]
        self.assertEqual(len(staged), 2, staged)
        self.assertTrue(any("勾股定理" in c["tex"] for c in staged), staged)
        self.assertTrue(any("等差数列" in c["tex"] for c in staged), staged)
        # Each route that staged says so once.
        wait_for("the staged toasts", lambda: self.toasts().count(
            "已暂存 2 道题目，请在收件箱审核") == 2, timeout=20)
        # The wizard did not commit anything by itself.
        self.assertEqual(self.calls("import_excel_commit"), [])
        self.assertEqual(len(self.calls("import_excel_preview")), 1)
        self.shot("dropped")

    def test_an_unknown_extension_alone_gives_only_the_unsupported_types_toast(self):
        root = self.make_library()
        archive = os.path.join(self.work, "资料.zip")
        with open(archive, "wb") as f:
            f.write(b"PK\x05\x06" + b"\0" * 18)
        self.open_and_record(root)
        self.drop([archive])
        wait_for("the toast", lambda: self.toasts(), timeout=10)
        time.sleep(1.5)
        self.assertEqual(self.toasts(), ["不支持的文件类型：.zip"])
        self.assertEqual([c["cmd"] for c in self.calls() if c["cmd"] in IMPORT_COMMANDS], [])
        self.assertIsNone(self.text(".kv-excel-wizard"))
        self.assertEqual(self.inbox(root), [])

    def test_many_windows_ask_first_and_declining_stops_only_the_texts(self):
        self.w.driver.set_script_timeout(180)
        pages = exercise_pages(1, "A")
        root, pdf = self.library_with_services(pages)
        # A long text without question blocks: many AI windows of 8000 characters.
        big = os.path.join(self.work, "讲义.txt")
        paragraph = "这一段是讲义正文，讨论函数的单调性与导数之间的关系，并给出若干例子。" * 20
        with open(big, "w", encoding="utf-8") as f:
            f.write("\n\n".join([paragraph] * 160))
        estimate = self.call("import_estimate_windows", {
            "paths": [big], "aiProvider": {"kind": "lm_studio"}, "aiModel": "local"})
        self.assertTrue(estimate["ok"], estimate)
        windows = sum(r["window_count"] for r in estimate["value"])
        tokens = sum(r["estimated_tokens"] for r in estimate["value"])
        self.assertGreater(windows, 10)
        self.open_and_record(root)

        self.drop([big, pdf])
        wait_for("the question", lambda: self.text(".kv-window-confirm"), timeout=20)
        self.assertEqual(self.text(".kv-window-estimate"),
                         f"预计 {windows} 个 AI 窗口，约 {tokens} 个 token")
        self.shot("window-question")
        self.q(".kv-window-cancel").click()
        # The PDF goes on; the text is not staged.
        wait_for("the OCR candidate", lambda: [
            c for c in self.inbox(root) if c["source_type"].startswith("ocr")], timeout=150)
        self.assertEqual(len(self.calls("ocr_import_batch")), 1)
        self.assertIsNone(self.text(".kv-window-confirm"))
        self.assertEqual(self.calls("import_stage_files"), [])

        # Agreeing stages the text with the AI choice.
        self.drop([big])
        wait_for("the question again", lambda: self.text(".kv-window-confirm"), timeout=20)
        self.q(".kv-window-go").click()
        staged = wait_for("the staging call", lambda: self.calls("import_stage_files"), timeout=20)
        self.assertEqual(staged[0]["args"]["paths"], [big])
        self.assertEqual(staged[0]["args"]["aiProvider"], {"kind": "lm_studio"})
        self.assertEqual(len(self.calls("ocr_import_batch")), 1)

    def test_scans_need_ai_and_fall_back_to_the_default_preset_when_the_provider_is_gone(self):
        pages = exercise_pages(1, "A")
        root, pdf = self.library_with_services(pages)
        self.assertTrue(self.call("ai_set_consent", {"libPath": root, "consented": False})["ok"])
        self.open_and_record(root)
        self.drop([pdf])
        wait_for("the refusal", lambda: self.toasts(), timeout=20)
        self.assertEqual(self.toasts(), ["识别图片需要开启 AI 功能"])
        self.assertEqual(self.calls("ocr_import_batch"), [])

        # AI on, the active custom provider removed: the default preset is used, with a notice.
        self.assertTrue(self.call("ai_set_consent", {"libPath": root, "consented": True})["ok"])
        listed = self.call("ocr_custom_list", {"libPath": root})
        removed = self.call("ocr_custom_delete", {"libPath": root,
                                                  "ident": listed["value"][0]["ident"]})
        self.assertTrue(removed["ok"], removed)
        self.w.js(ANSWER_OCR_BATCH, "E-CMD-OCR-FAILED: E-CMD-OCR-TIMEOUT: 等待识别结果超时")
        self.w.js("window.kvToasts.length = 0")
        self.drop([pdf])
        held = wait_for("the batch call", lambda: self.w.js("return window.kvHeldOcr"),
                        timeout=20)
        self.assertEqual(held["input"]["ocrProvider"], {"kind": "mineru_saas"})
        self.assertEqual(held["input"]["filePaths"], [pdf])
        self.assertEqual(held["input"]["aiProvider"], {"kind": "lm_studio"})
        failure = "扫描件.pdf 导入失败：识别超时。请稍后重试，或拆分较大的文件"
        wait_for("the failure", lambda: failure in self.toasts(), timeout=20)
        self.assertEqual(self.toasts(), ["当前识别服务不可用，已改用 MinerU SaaS", failure])
        self.assertEqual(len(self.calls("ocr_import_batch")), 1)
        # The call never reached the back end: no import batch was created.
        batches = os.path.join(root, ".index", "import-batches.sqlite3")
        if os.path.exists(batches):
            with sqlite3.connect(batches) as db:
                self.assertEqual(db.execute("SELECT COUNT(*) FROM import_batches").fetchone(), (0,))
        # The failure stays longer than the notice: once the notice has gone, it is still shown.
        def shown():
            return self.w.js("return [...document.querySelectorAll('.kv-toast-text')]"
                             ".map((e) => e.textContent)")
        wait_for("the notice to go", lambda: "当前识别服务不可用，已改用 MinerU SaaS" not in shown(),
                 timeout=30)
        self.assertEqual(shown(), [failure])

    def test_a_scan_dropped_again_says_that_nothing_new_was_found_and_why(self):
        self.w.driver.set_script_timeout(180)
        root, pdf = self.library_with_services(exercise_pages(1, "A"))
        self.open_and_record(root)
        self.drop([pdf])
        wait_for("the staged toast", lambda: "已暂存 1 道题目，请在收件箱审核" in self.toasts(),
                 timeout=150)
        staged = self.inbox(root)
        self.assertEqual(len(staged), 1, staged)

        # The same file again: the back end recognises its bytes and stages nothing; the window
        # says so and why, instead of ending the import without a word.
        self.w.js("window.kvToasts.length = 0")
        self.drop([pdf])
        said = "扫描件.pdf 没有新的题目：此文件之前已导入过，题目已在收件箱或题库中"
        wait_for("the nothing-new toast", lambda: said in self.toasts(), timeout=150)
        batches = self.calls("ocr_import_batch")
        self.assertEqual(len(batches), 2, batches)
        self.assertEqual(self.toasts(), [said])
        self.assertEqual(len(self.inbox(root)), 1)
        self.shot("scan-again")

    def test_the_wizard_previews_refuses_without_a_stem_and_commits_one_candidate_per_row(self):
        root = self.make_library()
        workbook = make_workbook(self.work, "期中")
        self.open_and_record(root)
        self.drop([workbook])
        wait_for("the wizard's columns", lambda: self.w.js(
            "return document.querySelectorAll('.kv-excel-roles select').length") == 7, timeout=30)
        roles = "return [...document.querySelectorAll('.kv-excel-roles select')].map((s) => s.value)"
        self.assertEqual(self.w.js(roles), GUESSED)
        self.assertEqual(self.w.js("return [...document.querySelectorAll('.kv-excel-grid th')]"
                                   ".map((e) => e.textContent)"), WORKBOOK_ROWS[0])
        sample = self.w.js("return [...document.querySelectorAll('.kv-excel-sample tr')]"
                           ".map((tr) => [...tr.cells].map((c) => c.textContent))")
        self.assertEqual(sample, WORKBOOK_ROWS[1:4])
        self.shot("wizard")

        stem = Select(self.q(".kv-excel-roles select[data-column='0']"))
        stem.select_by_value("ignore")
        self.q(".kv-excel-next").click()
        self.assertEqual(self.text(".kv-excel-refused"), "请至少指定一列题干或整题原文")
        self.assertIsNone(self.text(".kv-excel-commit"))
        stem.select_by_value("stem")
        self.q(".kv-excel-next").click()
        self.assertEqual(self.text(".kv-excel-confirm-text"), "导入 4 行")
        self.q(".kv-excel-commit").click()
        wait_for("the toast", lambda: "已暂存 4 道题目" in self.toasts(), timeout=30)
        wait_for("the wizard closed", lambda: self.text(".kv-excel-wizard") is None, timeout=10)
        commits = self.calls("import_excel_commit")
        self.assertEqual([c["args"]["mapping"] for c in commits],
                         [{"sheet": commits[0]["args"]["mapping"]["sheet"], "roles": GUESSED}])

        staged = sorted(self.inbox(root), key=lambda c: c["source_ref"])
        self.assertEqual([c["source_type"] for c in staged], ["excel"] * 4)
        self.assertEqual([c["source_ref"].rsplit("!", 1)[1] for c in staged],
                         ["R1", "R2", "R3", "R4"])
        for candidate, row in zip(staged, WORKBOOK_ROWS[1:]):
            self.assertIn(row[0], candidate["tex"])
            self.assertIn(f"\\item* {row[1 + 'ABCD'.index(row[5])]}", candidate["tex"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
