#!/usr/bin/env python3
"""Words of the real window that must say what is true, against the real back end: a scan that
failed, the new REST token's box, the cloud conflict dialog's buttons, and the editor's figure
buttons and the line of an environment left open.

  texts_round5_test.py <program> <artefact folder> [unittest names...]

The OCR service and the AI provider are the fakes of the import tests on 127.0.0.1, the cloud
the fake cloud of the settings tests; the scan is dragged onto the window from a small GTK
window as a user drags it from a file manager.
"""
import hashlib
import os
import re
import sqlite3
import sys
import tempfile
import unittest

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from browser_detail_test import kvq
from browser_list_test import RECORD_CALLS
from desktop_test import FakeChat, FakeMineru, exercise_pages, libreoffice_pdf, mineru_archive
from editor_test import EditorWindowTest
from import_files_test import RECORD_TOASTS, ImportFilesWindowTest
from texts_test import TextsWindowTest
from window_test import read_clipboard, set_clipboard, wait_for

# The replies the page receives, by the id of the call they answer, in window.kvReplies.
RECORD_REPLIES = """
if (!window.kvReplies) {
  window.kvReplies = new Set();
  window.addEventListener('message', (e) => {
    const m = e.data;
    if (m && m.kovrinIpc === 1 && m.type === 'reply') window.kvReplies.add(m.id);
  }, true);
}
"""

# Resolves once the page has drawn twice more: what a reply just received changes is on screen.
TWO_FRAMES = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""


class TextsRound5Test(TextsWindowTest, EditorWindowTest):
    # The drag onto the window and the records of the page's calls and toasts, as the file
    # imports use them.
    drop = ImportFilesWindowTest.drop
    calls = ImportFilesWindowTest.calls
    toasts = ImportFilesWindowTest.toasts

    def test_a_scan_that_failed_is_told_in_the_inbox_words_and_brings_back_no_strip(self):
        self.w.driver.set_script_timeout(180)
        work = tempfile.mkdtemp(dir=os.environ["HOME"])
        root = self.make_library()
        # The service's content list leaves out the scan's last page: the scan fails whole.
        pages = exercise_pages(2, "B")
        pdf = libreoffice_pdf(work, "扫描件", pages)
        with open(pdf, "rb") as f:
            mineru = FakeMineru({hashlib.sha256(f.read()).hexdigest():
                                 mineru_archive(pages, listed=-1)})
        self.addCleanup(mineru.stop)
        chat = FakeChat(work, "B")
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
        self.open_with_history([root])
        wait_for("the sidebar counts", lambda: self.text("[data-entry=all] .kv-count")
                 is not None, timeout=40)
        self.w.js(RECORD_CALLS)
        self.w.js(RECORD_TOASTS)
        self.w.js(RECORD_REPLIES)

        self.drop([pdf])
        said = wait_for("the failure's toast", lambda: next(
            (t for t in self.toasts() if t.startswith("扫描件.pdf 导入失败：")), None), timeout=150)
        self.assertEqual(said, "扫描件.pdf 导入失败：识别结果与原文件对不上，请重试或换一个识别服务"
                               "（原因：OCR content-list 页面覆盖不完整：期望 3 页连续覆盖，实际索引 "
                               "[0, 1]）")
        self.assertIsNone(re.search(r"E[-_][A-Z]", said), said)

        # The batch is kept, ended with its file failed, and the back end lists it...
        listed = self.call("import_batch_list_unfinished", {"libPath": root})
        self.assertTrue(listed["ok"], listed)
        self.assertEqual([b["status"] for b in listed["value"]], ["completed_with_errors"])
        with sqlite3.connect(os.path.join(root, ".index", "import-batches.sqlite3")) as db:
            self.assertEqual(db.execute("SELECT status FROM import_batch_files").fetchall(),
                             [("failed",)])
        # ...but the window, which asked for the list again when the batch ended and has drawn
        # what it heard, shows no strip of an unfinished import for it.
        batch = self.calls("ocr_import_batch")[0]
        asked = wait_for("the list asked for after the batch", lambda: [
            c["id"] for c in self.calls("import_batch_list_unfinished")
            if c["at"] > batch["at"]] or None, timeout=30)
        wait_for("its answer", lambda: self.w.js(
            "return arguments[0].every((id) => window.kvReplies.has(id))", asked), timeout=30)
        self.assertTrue(self.w.driver.execute_async_script(TWO_FRAMES))
        self.assertIsNone(self.text(".kv-banner-unfinished"))

        # The inbox tells the failure of the scan's pages in the same words.
        self.q(".kv-sidebar [data-entry=inbox]").click()
        sentence = wait_for("the failed pages", lambda: self.text(
            ".kv-inbox-failed-group .kv-inbox-failed-error"), timeout=30)
        self.assertEqual(said, "扫描件.pdf 导入失败：" + sentence)
        self.shot("failed-scan")

    def test_the_new_rest_token_box_says_copied_only_once_it_was(self):
        self.developer_mode_on()
        self.library()
        self.open_settings()
        self.tab("developer")
        self.q(".kv-dev-sections [data-section=rest]").click()
        wait_for("the REST switch", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-rest-enabled"))[0].click()
        wait_for("the consent dialog", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-rest-consent-confirm"))[0].click()
        wait_for("the address", lambda: self.text(".kv-rest-addr"), timeout=30)
        self.q(".kv-rest-token-name").send_keys("教务系统")
        self.q(".kv-rest-create").click()
        token = wait_for("the new token", lambda: self.text(".kv-rest-created-token"), timeout=30)
        # Nothing was copied yet: the box does not say it was.
        self.assertEqual(self.text(".kv-rest-created-close"), "关闭")
        set_clipboard("something else")
        self.q(".kv-rest-copy").click()
        wait_for("the copied close", lambda: self.text(".kv-rest-created-close") == "已复制，关闭",
                 timeout=20)
        self.assertEqual(read_clipboard(), token)
        self.shot("rest-token-copied")
        self.q(".kv-rest-created-close").click()
        wait_for("the box closed", lambda: self.text(".kv-rest-created") is None)

    def test_the_cloud_conflict_dialog_tells_one_place_of_the_merge_from_the_whole_question(self):
        cloud = self.signed_in_at_the_fake_cloud()
        body = "已知 $a=1$。\n求 $a+1$ 的值。"
        original = kvq("q-1", {"type": "解答题"}, body)
        mine = original.replace("求 $a+1$ 的值。", "求 $a+2$ 的值。")
        theirs = original.replace("求 $a+1$ 的值。", "求 $a+3$ 的值。")
        root, library_id = self.registered_library(cloud, {"q-1": body})
        path = os.path.join(root, "items", "q-1.q", "source.kvq")
        self.sync_now("上传 1 项，下载 0 项，跳过 0 项")
        self.leave_cloud_conflict(cloud, library_id, path, mine, theirs)
        self.q(".kv-sync-conflicts").click()
        wait_for("the conflict region", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-cloud-conflict .kv-cloud-region"), timeout=20)

        labels = lambda selector: self.w.js(  # noqa: E731
            "return [...document.querySelectorAll(arguments[0])].map((b) => b.textContent)",
            selector)
        self.assertEqual(labels(".kv-cloud-region button"), ["合并结果此处用本地", "合并结果此处用云端"])
        self.assertEqual(labels(".kv-cloud-conflict .kv-modal-actions button"),
                         ["整题保留本地版本", "整题改用云端版本", "使用合并结果", "关闭"])
        self.shot("cloud-conflict-buttons")
        # A region's button changes the merge there and settles nothing.
        self.q(".kv-cloud-region-theirs").click()
        wait_for("the cloud's line in the merge", lambda: "求 $a+3$ 的值。" in self.w.js(
            "return document.querySelector('.kv-cloud-merged').value"), timeout=10)
        self.assertEqual(labels(".kv-cloud-region button"), [])
        self.assertIsNotNone(self.text(".kv-cloud-conflict"))
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), mine)
        # The whole question's button settles it.
        self.q(".kv-cloud-keep-mine").click()
        wait_for("no conflict left", lambda: self.text(".kv-sync-conflicts") is None, timeout=30)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), mine)

    def test_the_editor_names_its_figure_buttons_and_the_line_of_a_sub_question_left_open(self):
        material = ("%%KOVRIN-META v=0.1\n%% id: q-mat-1\n%% type: 材料题\n%% subject: 数学\n"
                    "%%END-META\n\\begin{question}\n阅读下面的材料。\n\\begin{problem}\n第一问\n"
                    "\\end{problem}\n\\begin{problem}\n第二问\n\\end{problem}\n\\end{question}\n")
        self.open_library({"q-mat-1": material})
        self.open_editor("q-mat-1")
        wait_for("the preview of the problems", lambda: "第二问" in (self.text(
            ".kv-editor-preview") or ""), timeout=20)
        buttons = self.w.js("return ['.kv-editor-tikz', '.kv-editor-typst']"
                            ".map((s) => document.querySelector(s).textContent)")
        self.assertEqual(buttons, ["生成 TikZ 图形", "生成 Typst 图形"])

        # The second sub-question (line 11) without its closing line: the preview and the
        # diagnostics name the same line.
        broken = material.replace("第二问\n\\end{problem}\n", "第二问\n")
        set_clipboard(broken)
        content = self.q(".kv-editor .cm-content")
        content.click()
        content.send_keys(Keys.CONTROL, "a")
        content.send_keys(Keys.CONTROL, "v")
        wait_for("the text without the closing line", lambda: self.editor_text() == broken,
                 timeout=10)
        wait_for("the preview's line", lambda: self.text(".kv-editor-preview .kv-preview-failed")
                 == "解析失败：第 11 行：\\begin{problem} 没有对应的 \\end{problem}", timeout=20)
        found = wait_for("the environment findings", lambda: self.w.js(
            "return [...document.querySelectorAll('.kv-lint-list li[data-rule=V-ENV]')]"
            ".map((l) => l.textContent)") or None, timeout=20)
        self.assertEqual(found, ["✕ L11 V-ENV \\begin 与 \\end 数量不匹配：3 vs 2",
                                 "✕ L11 V-ENV \\begin{problem} 与 \\end{problem} 数量不匹配：2 vs 1"])
        self.shot("editor-open-problem")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
