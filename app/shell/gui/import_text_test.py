#!/usr/bin/env python3
"""The import menu's text, pack and recovery screens in the real desktop window, against the
real back end: pasted block text staged into the inbox, a question pack made by our own exporter
with its report, and the banner of an unfinished OCR batch with its recovery check.

  import_text_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program. run_gui.sh gives a display, a session bus and a
fresh HOME; the clipboard is read and written with xclip.
"""
import glob
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.keys import Keys

from editor_test import EditorWindowTest  # noqa: E402
from frame_test import FrameWindowTest  # noqa: E402
from window_test import LoopbackServer, read_clipboard, set_clipboard, wait_for  # noqa: E402

# Every command the page sends, in order, kept in window.kvInvoked.
WATCH = """
window.kvInvoked = [];
window.addEventListener('message', (e) => {
  const m = e.data;
  if (m && m.kovrinIpc === 1 && m.type === 'invoke') window.kvInvoked.push(m.cmd);
});
"""

S = "=== 题目开始 ==="
E = "=== 题目结束 ==="
# Two clean blocks, as an outside chat model would answer the copied prompt.
CLEAN_TEXT = "\n".join([
    "好的，整理如下：", S, "题干: 下列数中是无理数的是", "选项:", "A. $\\frac{1}{2}$", "B. $\\sqrt{2}$",
    "C. $0.5$", "D. $3$", "答案: B", "解析: $\\sqrt{2}$ 不能写成两个整数之比。", "难度: 30",
    "知识点: 实数、无理数", "年份: 2024", "分值: 3", "来源: 期中试卷", E, "", S,
    "题干：空集是任何集合的子集。", "答案：对", E])
# The second block's stem is given twice and the text ends inside a third block.
FAULTY_TEXT = "\n".join([S, "题干: 一", "答案: 对", E, S, "题干: 二", "题干: 三", E, S,
                         "题干: 四"])

PROMPT_LINES = 23


def item(root, qid, text, kind="解答题"):
    """A worked question in the library's own layout, items/<id>.q/source.kvq; without a kind
    it lacks the required type."""
    folder = os.path.join(root, "items", f"{qid}.q")
    os.makedirs(folder, exist_ok=True)
    meta = f"%% type: {kind}\n" if kind else ""
    with open(os.path.join(folder, "source.kvq"), "w", encoding="utf-8") as f:
        f.write(f"%%KOVRIN-META v=0.1\n%% id: {qid}\n{meta}%% subject: 数学\n%%END-META\n"
                f"\\begin{{question}}\n{text}\n\\end{{question}}\n"
                "\\begin{solution}\n略。\n\\end{solution}\n")


PACKED = {"q-func-1": "已知函数 $f(x)=x^2$，求 $f(3)$ 的值。",
          "q-func-2": "函数 $g(x)=2x+1$ 的图像经过哪一点？",
          "q-free-1": "计算 $\\frac{1}{2}+\\frac{1}{3}$。"}


def clipboard(text=None):
    if text is None:
        return read_clipboard()
    set_clipboard(text)


class ImportTextWindowTest(FrameWindowTest):
    open_library = EditorWindowTest.open_library
    pick_in_file_dialog = EditorWindowTest.pick_in_file_dialog

    def ok_call(self, cmd, args):
        r = self.call(cmd, args)
        self.assertTrue(r["ok"], (cmd, r))
        return r["value"]

    def invoked(self, cmd):
        return self.w.js("return (window.kvInvoked || []).filter((c) => c === arguments[0])"
                         ".length", cmd)

    def menu(self, entry):
        self.q(".kv-import-trigger").click()
        wait_for(f"the menu entry {entry}", lambda: self.w.js(
            "const b = document.querySelector(`.kv-import-menu [data-import='${arguments[0]}']`);"
            " return b !== null && !b.disabled", entry), timeout=10)
        self.q(f".kv-import-menu [data-import='{entry}']").click()

    def toasts(self):
        return self.w.js("return [...document.querySelectorAll('.kv-toast-text')]"
                         ".map((e) => e.textContent)")

    def paste_into(self, selector, text):
        clipboard(text)
        area = self.q(selector)
        area.click()
        area.send_keys(Keys.CONTROL, "a")
        area.send_keys(Keys.DELETE)
        area.send_keys(Keys.CONTROL, "v")
        wait_for("the pasted text", lambda: self.w.js(
            "return document.querySelector(arguments[0]).value", selector) == text, timeout=10)

    def pending(self, root):
        return [i for i in self.ok_call("inbox_list", {"libPath": root})
                if i["origin"] == "pending"]

    def test_pasted_blocks_are_staged_in_one_call_and_reach_the_inbox(self):
        root, _ = self.open_library({})
        self.w.js(WATCH)
        self.menu("protocol")
        wait_for("the dialog", lambda: self.text(".kv-protocol-import h2") == "块格式导入",
                 timeout=10)
        # The prompt for the outside model goes to the system clipboard.
        clipboard("旧内容")
        self.q(".kv-protocol-copy-prompt").click()
        wait_for("the copied note", lambda: self.text(".kv-protocol-copy [role=status]")
                 == "已复制", timeout=10)
        prompt = wait_for("the prompt on the clipboard", lambda: (
            lambda c: c if c != "旧内容" else None)(clipboard()), timeout=10)
        lines = prompt.split("\n")
        self.assertEqual(len(lines), PROMPT_LINES, prompt)
        self.assertEqual((lines[0], lines[3], lines[14], lines[22]), (
            "请把下面的题目逐题整理成固定格式，严格按照以下规则输出，不要输出格式之外的文字。",
            S, E, "待整理的题目："))

        # A faulty text: every fault listed by line, nothing sent, nothing staged.
        self.paste_into(".kv-protocol-text", FAULTY_TEXT)
        self.q(".kv-protocol-parse").click()
        wait_for("the faults", lambda: self.text(".kv-protocol-errors"), timeout=10)
        self.assertEqual(self.w.js("return [...document.querySelectorAll("
                                   "'.kv-protocol-errors li')].map((e) => e.textContent)"),
                         ["第 7 行：字段重复：题干", "第 9 行：缺少块结束标记"])
        self.shot("faults")
        self.assertEqual(self.invoked("import_stage_texts"), 0)
        self.assertEqual(self.pending(root), [])

        # The clean text: one staging call, both candidates in the inbox, the dialog closed.
        self.paste_into(".kv-protocol-text", CLEAN_TEXT)
        self.q(".kv-protocol-parse").click()
        wait_for("the dialog to close", lambda: self.w.js(
            "return document.querySelector('.kv-protocol-import') === null"), timeout=30)
        self.assertEqual(self.invoked("import_stage_texts"), 1)
        self.assertIn("已暂存 2 道题目，请在收件箱审核", self.toasts())
        staged = self.pending(root)
        self.assertEqual(len(staged), 2, staged)
        texts = sorted((i["candidate"]["tex"] for i in staged), key=len, reverse=True)
        self.assertIn("\\item* $\\sqrt{2}$", texts[0])
        self.assertIn("%% points: [实数, 无理数]", texts[0])
        self.assertIn("%% subject: 数学", texts[0])
        self.assertIn("\\paren[\\true]", texts[1])
        # Each passes the approval's lint gate as it is (the id is given there) and becomes a
        # question file.
        for item in staged:
            self.ok_call("import_approve", {"libPath": root, "itemId": item["candidate"]["item_id"],
                                            "reassignId": False, "markReview": False})
        written = [open(p, encoding="utf-8").read() for p in glob.glob(
            os.path.join(root, "items", "*.q", "source.kvq"))]
        self.assertEqual(len(written), 2, written)
        self.assertTrue(any("\\item* $\\sqrt{2}$" in t and "%% id: " in t for t in written))
        self.assertEqual(self.pending(root), [])
        self.shot("staged")

    def test_a_web_address_is_fetched_on_enter_and_its_refusal_told(self):
        # The back end fetches public pages only; a loopback page is refused with its reason,
        # which is the one answer a test here can get from the real fetch.
        page = LoopbackServer()
        self.addCleanup(page.close)
        root, _ = self.open_library({})
        self.w.js(WATCH)
        self.menu("paste-url")
        field = wait_for("the address field", lambda: self.q(".kv-web-import .kv-web-url"),
                         timeout=10)
        field.send_keys(f"{page.url}/题目.html")
        field.send_keys(Keys.ENTER)
        toast = wait_for("the failure toast", lambda: next(
            (t for t in self.toasts() if t.startswith("获取网页失败：")), None), timeout=30)
        self.assertEqual(self.invoked("import_web_fetch"), 1)
        self.assertEqual(toast, "获取网页失败：拒绝抓取本机/内网地址（127.0.0.1）——只支持公网链接")
        self.shot("web-refused")
        # The dialog stays with the address for another try; nothing was staged.
        self.assertTrue(self.w.js("return document.querySelector('.kv-web-import') !== null"))
        self.assertEqual(self.w.js("return document.querySelector('.kv-web-url').value"),
                         f"{page.url}/题目.html")
        self.assertEqual(self.pending(root), [])
        self.assertEqual(page.hits, [])
        self.q(".kv-web-cancel").click()
        wait_for("the dialog to close", lambda: self.w.js(
            "return document.querySelector('.kv-web-import') === null"), timeout=10)

    def test_a_pack_from_our_exporter_is_imported_with_its_report(self):
        # The pack: three questions of another library, written by our own exporter.
        location = tempfile.mkdtemp(dir=os.environ["HOME"])
        source = self.ok_call("create_library", {"location": location, "name": "旧题库",
                                                 "subject": "数学", "stage": "高中",
                                                 "force": False})["path"]
        for qid, text in PACKED.items():
            item(source, qid, text)
        item(source, "q-bad-1", "没有题型的题。", kind=None)
        pack = os.path.join(tempfile.mkdtemp(dir=os.environ["HOME"]), "旧题库.kvpack")
        exported = self.ok_call("export_library", {"library": source, "questionIds": None,
                                                   "outPath": pack})
        self.assertEqual(exported["question_count"], 4, exported)

        # The library it goes into: the same first question, another under the second's id.
        root, paths = self.open_library({})
        item(root, "q-func-1", PACKED["q-func-1"])
        item(root, "q-func-2", "另一道题：求 $g(0)$。")
        self.open_with_history([root])
        wait_for("the library's questions", lambda: self.w.js(
            "return document.querySelectorAll('.kv-stem[data-qid]').length") == 2, timeout=40)
        self.w.js(WATCH)
        self.menu("pack")
        self.pick_in_file_dialog("选择题目包", pack)
        wait_for("the report", lambda: self.text(".kv-pack-report h2") == "导入结果", timeout=60)
        self.assertEqual(self.invoked("import_pack"), 1)
        self.assertEqual(self.w.js("return [...document.querySelectorAll('.kv-pack-counts li')]"
                                   ".map((e) => e.textContent)"),
                         ["已导入 1 道", "跳过 1 道（已存在）", "重新分配 ID 1 道", "失败 1 道"])
        moved = self.text(".kv-pack-reassigned li")
        self.assertTrue(moved.startswith("q-func-2 → "), moved)
        new_id = moved.split(" → ", 1)[1]
        self.assertNotIn(new_id, ("", "q-func-2"))
        failed = self.text(".kv-pack-failed li")
        self.assertTrue(failed.startswith("q-bad-1：") and "缺少必填字段：`type`" in failed, failed)
        self.shot("pack-report")
        # The bank reloads: the imported and the renamed questions are listed with the others.
        self.q(".kv-pack-close").click()
        wait_for("the four questions", lambda: sorted(self.w.js(
            "return [...document.querySelectorAll('.kv-stem[data-qid]')]"
            ".map((e) => e.dataset.qid)")) == sorted(["q-func-1", "q-func-2", "q-free-1",
                                                      new_id]), timeout=30)
        found = subprocess.run([os.environ["KOVRIN_CLI"], "search", "计算", "--lib", root,
                                "--json"], check=True, capture_output=True, text=True,
                               timeout=60)
        self.assertIn("q-free-1", found.stdout)

    def test_an_unfinished_ocr_batch_shows_the_banner_and_its_recovery_dialog(self):
        root, _ = self.open_library({})
        originals = tempfile.mkdtemp(dir=os.environ["HOME"])

        def original(name, body=b"%PDF-1.4\n%%EOF\n"):
            path = os.path.join(originals, name)
            with open(path, "wb") as f:
                f.write(body)
            return path

        done = original("第一章.pdf")
        usable = original("第二章.pdf")
        picture = original("板书.png", b"\x89PNG\r\n\x1a\n")
        notes = original("说明.txt", b"text")
        missing = os.path.join(originals, "已删除.pdf")
        # The store is the program's own; the rows are those a run stopped half-way leaves.
        self.assertEqual(self.ok_call("import_batch_list_unfinished", {"libPath": root}), [])
        now = int(time.time())
        with sqlite3.connect(os.path.join(root, ".index", "import-batches.sqlite3")) as db:
            db.execute("INSERT INTO import_batches VALUES ('b-ocr-1','ocr',6,'processing',?,?,"
                       "NULL)", (now - 60, now - 30))
            for i, (path, status) in enumerate([(done, "done"), (usable, "processing"),
                                                (missing, "pending"), (notes, "pending"),
                                                (done, "pending"), (picture, "failed")]):
                db.execute("INSERT INTO import_batch_files VALUES ('b-ocr-1',?,?,?,NULL,NULL,?,?)",
                           (i, path, status, now - 60, now - 30))
        self.open_with_history([root])
        wait_for("the banner", lambda: self.text(".kv-banner-unfinished > span")
                 == "上次有未完成的导入", timeout=30)
        self.w.js(WATCH)
        self.q(".kv-unfinished-check").click()
        wait_for("the recovery dialog", lambda: self.text(".kv-recovery-dialog h2")
                 == "可恢复的导入", timeout=20)
        self.assertEqual(self.invoked("import_batch_recovery_preview"), 1)
        self.assertEqual(self.text(".kv-recovery-note"),
                         "这里只检查上次的原始文件：不会重新识别，也不会产生费用")
        self.assertEqual(self.w.js("return [...document.querySelectorAll("
                                   "'.kv-recovery-usable li')].map((e) => e.textContent)"),
                         [os.path.realpath(usable), os.path.realpath(picture)])
        skipped = self.w.js("return [...document.querySelectorAll('.kv-recovery-skipped li')]"
                            ".map((e) => [e.querySelector('.kv-recovery-path').textContent,"
                            " e.querySelector('.kv-recovery-reason').textContent])")
        self.assertEqual([p for p, _ in skipped], [missing, notes, done])
        self.assertTrue(skipped[0][1].startswith("原始文件不存在或不可访问："), skipped)
        self.assertEqual(skipped[1][1], "仅支持 PNG、JPG、JPEG 或 PDF 作为 OCR 恢复输入")
        self.assertEqual(skipped[2][1], "同一原始文件已完成，避免重复调用 OCR 或 AI")
        self.assertEqual(self.w.js("return [...document.querySelectorAll("
                                   "'.kv-recovery-dialog h3')].map((e) => e.textContent)"),
                         ["可恢复 2 项", "跳过 3 项"])
        self.shot("recovery")
        # Nothing was recognised or staged by looking.
        self.assertEqual(self.pending(root), [])
        self.q(".kv-recovery-close").click()
        # "知道了" dismisses the batch: the banner goes, and stays gone after a restart.
        self.q(".kv-unfinished-dismiss").click()
        wait_for("the banner to go", lambda: self.w.js(
            "return document.querySelector('.kv-banner-unfinished') === null"), timeout=20)
        self.assertEqual(self.invoked("import_batch_dismiss"), 1)
        with sqlite3.connect(os.path.join(root, ".index", "import-batches.sqlite3")) as db:
            self.assertIsNotNone(db.execute("SELECT dismissed_at FROM import_batches").fetchone()[0])
        self.restart("again")
        self.open_with_history([root])
        wait_for("the list asked for again", lambda: self.call(
            "import_batch_list_unfinished", {"libPath": root})["ok"], timeout=20)
        time.sleep(1)
        self.assertIsNone(self.text(".kv-banner-unfinished"))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
