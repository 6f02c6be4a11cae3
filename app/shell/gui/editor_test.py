#!/usr/bin/env python3
"""The question editor and the new-question dialog in the real desktop window, on fixture
libraries, against the real back end.

  editor_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program whose lint findings and search the window must
agree with. run_gui.sh gives a display, a session bus and a fresh HOME.
"""
import glob
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.keys import Keys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.realpath(os.path.join(HERE, "..", "..", ".."))
from ai_test import FakeProvider  # noqa: E402
from frame_test import CLI, FrameWindowTest  # noqa: E402
from window_test import paste_into_dialog, set_clipboard, wait_for  # noqa: E402

# A choice question whose META answer disagrees with its body: one lint error on a known line.
WRONG_ANSWER = ("%%KOVRIN-META v=0.1\n%% id: q-edit-1\n%% type: 单选题\n%% subject: 数学\n"
                "%% answer: [B]\n%% custom_key: 保留\n%%END-META\n\\begin{question}\n"
                "$1+1=$\n\\begin{choices}\n\\item* 2\n\\item 3\n\\end{choices}\n\\end{question}\n")
CLEAN = WRONG_ANSWER.replace("%% answer: [B]", "%% answer: [A]")

REWRITE_REFUSAL = ("保存被拒：插件 你好（hello） 在保存前改写了内容，改写后的内容无法保存。"
                   "请在设置的插件页停用它，或请插件作者修正后再保存")

# For each selector, whether its text is wholly on screen: nothing cut inside the element (its
# content no wider or taller than its box, which an ellipsis or a hidden overflow makes it), the
# element not cut by an ancestor that clips, and the end of its text inside the viewport; with
# the figures.
WHOLE_ON_SCREEN = """
const out = {};
for (const selector of arguments[0]) {
  const e = document.querySelector(selector);
  if (!e) { out[selector] = {whole: false, missing: true}; continue; }
  const box = e.getBoundingClientRect();
  const range = document.createRange();
  range.selectNodeContents(e);
  const rects = [...range.getClientRects()].filter((r) => r.width > 0);
  const last = rects[rects.length - 1];
  let clipped = false;
  for (let a = e.parentElement; a; a = a.parentElement) {
    const s = getComputedStyle(a);
    if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
    const r = a.getBoundingClientRect();
    if (box.left < r.left - 1 || box.right > r.right + 1 || box.top < r.top - 1
        || box.bottom > r.bottom + 1) clipped = true;
  }
  const inView = !!last && last.right <= innerWidth + 1 && last.bottom <= innerHeight + 1
    && last.left >= -1 && last.top >= -1;
  const fits = e.scrollWidth <= e.clientWidth + 1 && e.scrollHeight <= e.clientHeight + 1;
  out[selector] = {whole: fits && inView && !clipped,
                   scroll: [e.scrollWidth, e.clientWidth, e.scrollHeight, e.clientHeight],
                   box: [box.left, box.top, box.width, box.height], lines: rects.length,
                   end: last ? [last.right, last.bottom] : null, clipped,
                   view: [innerWidth, innerHeight]};
}
return out;
"""


def cli_lint(text):
    folder = tempfile.mkdtemp()
    os.makedirs(os.path.join(folder, "q"))
    with open(os.path.join(folder, "q", "source.kvq"), "w", encoding="utf-8") as f:
        f.write(text)
    done = subprocess.run([CLI, "lint", "--json", folder], capture_output=True, text=True,
                          timeout=60)
    return sorted((r["rule"], r["line"]) for r in json.loads(done.stdout))


class EditorWindowTest(FrameWindowTest):
    def open_library(self, files):
        location = tempfile.mkdtemp(dir=os.environ["HOME"])
        made = self.call("create_library", {"location": location, "name": "高一数学",
                                            "subject": "数学", "stage": "高中", "force": False})
        self.assertTrue(made["ok"], made)
        root = made["value"]["path"]
        paths = {}
        for qid, text in files.items():
            folder = os.path.join(root, "questions", qid)
            os.makedirs(folder)
            paths[qid] = os.path.join(folder, "source.kvq")
            with open(paths[qid], "w", encoding="utf-8") as f:
                f.write(text)
        self.open_with_history([root])
        return root, paths

    def open_editor(self, qid):
        wait_for("the question in the list", lambda: self.w.js(
            "const e = document.querySelector(`.kv-stem[data-qid='${arguments[0]}']`);"
            " if (e) e.click(); return e !== null", qid), timeout=40)
        wait_for("the edit button", lambda: self.w.js(
            "const b = document.querySelector('.kv-detail-edit');"
            " if (b) b.click(); return b !== null"), timeout=20)
        wait_for("the editor", lambda: self.w.js(
            "return document.querySelector('.kv-editor .cm-content') !== null"), timeout=20)

    def editor_text(self):
        return self.w.js("return [...document.querySelectorAll('.kv-editor .cm-line')]"
                         ".map((l) => l.textContent).join('\\n')")

    def type_at_end(self, keys):
        content = self.q(".kv-editor .cm-content")
        content.click()
        content.send_keys(Keys.CONTROL, Keys.END)
        content.send_keys(keys)

    def findings(self):
        return self.w.js("return [...document.querySelectorAll('.kv-lint-list li')]"
                         ".map((e) => [e.dataset.rule, Number(e.dataset.line || 0)])")

    def status(self):
        return self.text(".kv-editor-status")

    def test_lint_findings_follow_the_text_and_saving_writes_a_backup(self):
        root, paths = self.open_library({"q-edit-1": WRONG_ANSWER})
        self.open_editor("q-edit-1")
        want = cli_lint(WRONG_ANSWER)
        self.assertIn("V-ANS", [r for r, _ in want])
        got = wait_for("the first findings", lambda: (lambda f: f and sorted(map(tuple, f)))(
            self.findings()), timeout=20)
        self.assertEqual(got, want)
        # The findings are marked in the source too.
        self.assertGreater(self.w.js(
            "return document.querySelectorAll('.kv-editor .cm-lintRange, .kv-editor"
            " .cm-lint-marker').length"), 0)
        # One more line: the findings are those of the new text, after the debounce.
        self.type_at_end("\n\\begin{solution}因为 $1+1=2$\\end{solution}")
        typed = self.editor_text()
        self.assertNotEqual(typed, WRONG_ANSWER)
        want2 = cli_lint(typed)
        wait_for("the findings of the typed text", lambda: sorted(map(tuple, self.findings()))
                 == want2, timeout=20)
        self.shot("findings")
        # Saving is refused by the back end's lint while the answer is wrong, and the text stays.
        self.q(".kv-editor-save").click()
        wait_for("the refusal", lambda: (self.status() or "").startswith("保存被拒："), timeout=20)
        self.assertEqual(self.editor_text(), typed)
        with open(paths["q-edit-1"], encoding="utf-8") as f:
            self.assertEqual(f.read(), WRONG_ANSWER)
        # The META form mends the answer; only the META block changes.
        field = self.q(".kv-editor input[name=meta-answer]")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("[A]")
        mended = self.editor_text()
        self.assertEqual(mended, typed.replace("%% answer: [B]\n%% custom_key: 保留",
                                               "%% answer: [A]\n%% custom_key: 保留"))
        self.q(".kv-editor-save").click()
        wait_for("the saved status", lambda: self.status() == "已保存", timeout=20)
        with open(paths["q-edit-1"], encoding="utf-8") as f:
            self.assertEqual(f.read(), mended)
        backups = glob.glob(os.path.join(root, ".index", "backup", "q-edit-1", "*.kvq"))
        self.assertEqual(len(backups), 1)
        with open(backups[0], encoding="utf-8") as f:
            self.assertEqual(f.read(), WRONG_ANSWER)
        # Saved: the back button closes at once.
        self.q(".kv-editor-back").click()
        wait_for("the editor to close", lambda: self.w.js(
            "return document.querySelector('.kv-editor') === null"), timeout=10)

    def test_a_save_that_keeps_no_previous_version_says_so(self):
        root, paths = self.open_library({"q-edit-1": CLEAN})
        # A file where the question's backup folder goes: the text a save replaces cannot be
        # kept, and the save goes through all the same.
        blocked = os.path.join(root, ".index", "backup", "q-edit-1")
        os.makedirs(os.path.dirname(blocked), exist_ok=True)
        with open(blocked, "w", encoding="utf-8") as f:
            f.write("不是文件夹")
        self.open_editor("q-edit-1")
        self.type_at_end("x")
        typed = self.editor_text()
        self.q(".kv-editor-save").click()
        said = wait_for("the note of the version not kept", lambda: (
            lambda s: s if s and s.startswith("已保存，但未能保留上一版本：") else None)(
                self.status()), timeout=20)
        # The reason names the step and the folder, with the system's words after it.
        reason = said[len("已保存，但未能保留上一版本："):]
        self.assertTrue(reason.startswith("建备份文件夹 "), said)
        self.assertIn(os.path.join(".index", "backup", "q-edit-1") + " 失败：", reason)
        self.assertNotEqual(reason.split("失败：", 1)[1], "")
        self.assertIn("kv-status-warn", self.q(".kv-editor-status").get_attribute("class"))
        self.shot("saved-without-backup")
        with open(paths["q-edit-1"], encoding="utf-8") as f:
            self.assertEqual(f.read(), typed)
        with open(blocked, encoding="utf-8") as f:
            self.assertEqual(f.read(), "不是文件夹")
        # Saved: the back button closes at once.
        self.q(".kv-editor-back").click()
        wait_for("the editor to close", lambda: self.w.js(
            "return document.querySelector('.kv-editor') === null"), timeout=10)

    def test_failed_saves_keep_the_text_and_leaving_asks(self):
        root, paths = self.open_library({"q-edit-1": CLEAN})
        self.open_editor("q-edit-1")
        # A folder the program cannot write to. The tests run as root, whom permission bits do
        # not stop, so the folder is made immutable where the file system allows it.
        folder = os.path.dirname(paths["q-edit-1"])
        os.chmod(folder, stat.S_IRUSR | stat.S_IXUSR)
        immutable = subprocess.run(["chattr", "+i", folder], capture_output=True).returncode == 0
        try:
            if os.geteuid() != 0 or immutable:
                self.type_at_end("x")
                typed = self.editor_text()
                self.q(".kv-editor-save").click()
                wait_for("the failure", lambda: self.status() not in (None, "", "保存中…"),
                         timeout=20)
                failure = self.status()
                self.assertIn(failure, ("文件被占用或权限不足。", "写入失败，请检查磁盘与权限。"))
                self.assertEqual(self.editor_text(), typed)
                # Still dirty: leaving asks, and a failed save-and-close keeps the dialog.
                self.q(".kv-editor-back").click()
                wait_for("the unsaved-changes dialog", lambda: self.w.js(
                    "return document.querySelector('.kv-dirty-guard') !== null"), timeout=10)
                self.q(".kv-guard-save").click()
                wait_for("the save-failed note", lambda: self.text(".kv-guard-error"), timeout=20)
                self.assertEqual(self.text(".kv-guard-error"), f"保存失败：{failure}")
                self.q(".kv-guard-keep").click()
                self.assertEqual(self.editor_text(), typed)
                self.shot("save-failed")
            else:
                print("read-only folder: not forced (root without chattr)", file=sys.stderr)
        finally:
            if immutable:
                subprocess.run(["chattr", "-i", folder], check=True)
            os.chmod(folder, stat.S_IRWXU)
        # Invalid UTF-8 in the file on disk.
        with open(paths["q-edit-1"], "wb") as f:
            f.write(CLEAN.encode("utf-8") + b"\n% \xc0\xaf\n")
        self.type_at_end("y")
        self.q(".kv-editor-save").click()
        wait_for("the encoding refusal", lambda: self.status() == (
            "文件含非 UTF-8 字节（可能是 GBK 或冲突标记），请先用文本编辑器转码为 UTF-8 再保存。"),
            timeout=20)
        # Discarding closes without writing.
        self.q(".kv-editor-back").click()
        self.q(".kv-guard-discard").click()
        wait_for("the editor to close", lambda: self.w.js(
            "return document.querySelector('.kv-editor') === null"), timeout=10)
        with open(paths["q-edit-1"], "rb") as f:
            self.assertIn(b"\xc0\xaf", f.read())

    def test_a_duplicate_is_noted_and_a_source_without_id_is_refused(self):
        twin = CLEAN.replace("%% id: q-edit-1", "%% id: q-edit-2")
        root, paths = self.open_library({"q-edit-1": CLEAN, "q-edit-2": twin})
        self.open_editor("q-edit-1")
        # Saved as it is: the body is the same as q-edit-2's.
        self.q(".kv-editor-save").click()
        wait_for("the saved note", lambda: self.status() == "已保存：内容与 q-edit-2 完全重复",
                 timeout=20)
        with open(paths["q-edit-1"], encoding="utf-8") as f:
            saved = f.read()
        self.assertIn("%% id: q-edit-1", saved)
        # The id line taken out of the source.
        content = self.q(".kv-editor .cm-content")
        content.click()
        content.send_keys(Keys.CONTROL, Keys.HOME)
        content.send_keys(Keys.DOWN)
        content.send_keys(Keys.SHIFT, Keys.DOWN)
        content.send_keys(Keys.DELETE)
        typed = self.editor_text()
        self.assertNotIn("%% id:", typed)
        self.assertIn("%% type: 单选题", typed)
        self.q(".kv-editor-save").click()
        wait_for("the refusal", lambda: (self.status() or "").startswith(
            "保存被拒：新内容缺 META id"), timeout=20)
        self.assertIn("id=q-edit-1", self.status())
        self.assertEqual(self.editor_text(), typed)
        with open(paths["q-edit-1"], encoding="utf-8") as f:
            self.assertEqual(f.read(), saved)

    def test_a_plugin_hook_that_breaks_the_text_is_named_in_the_refusal(self):
        root, paths = self.open_library({"q-edit-1": CLEAN})
        # The hello plug-in's back end upper-cases the whole source before it is saved, its
        # META keys too, so every save loses the id line.
        src = os.path.join(os.environ["HOME"], "hello-src")
        shutil.copytree(os.path.join(SOURCE, "app/plugin_commands/testdata/hello"), src)
        subprocess.run(["clang-14", "--target=wasm32-wasi", "-O2", "-mexec-model=reactor",
                        os.path.join(SOURCE, "app/plugin/testdata/upper_plugin.c"), "-o",
                        os.path.join(src, "backend.wasm")], check=True, timeout=120)
        on = self.call("dev_mode_set", {"enabled": True})
        self.assertTrue(on["ok"], on)
        installed = self.call("plugin_install_from_dir", {
            "sourceDir": src, "authorizedPermissions": ["kv.readwrite", "question.read"]})
        self.assertTrue(installed["ok"], installed)
        self.open_editor("q-edit-1")
        self.type_at_end("x")
        typed = self.editor_text()
        self.q(".kv-editor-save").click()
        status = wait_for("the refusal", lambda: (lambda s: s if s and s.startswith("保存被拒：")
                                                  else None)(self.status()), timeout=30)
        # The plug-in that made the text first, by its name and id, with what to do; the save's
        # own words on the details line, said to be about the text the plug-in produced (the
        # teacher's own, on screen, has its id); the hook's internal name nowhere.
        self.assertEqual(status, REWRITE_REFUSAL)
        self.assertEqual(self.text(".kv-editor-status-details"),
                         "插件改写后的内容有这些问题："
                         "新内容缺 META id（`%% id:`），无法保存为 id=q-edit-1；请补 id 后重试")
        self.assertNotIn("question.beforeSave", self.w.js("return document.body.innerText"))
        self.assertEqual(self.editor_text(), typed)
        # The whole sentence is on screen, wrapped, what to do included, at both window sizes.
        for width, height in ((1280, 820), (900, 600)):
            with self.subTest(size=f"{width}×{height}"):
                self.size(width, height)
                seen = []
                try:
                    wait_for("the whole refusal on screen", lambda: (lambda m: seen.append(m) or (
                        m if all(p["whole"] for p in m.values()) else None))(
                            self.w.js(WHOLE_ON_SCREEN, [".kv-editor-status",
                                                        ".kv-editor-status-details"])),
                             timeout=10)
                finally:
                    self.shot(f"plugin-refusal-{width}x{height}")
                    print(f"refusal at {width}×{height}: {seen[-1] if seen else None}",
                          file=sys.stderr)
        with open(paths["q-edit-1"], encoding="utf-8") as f:
            self.assertEqual(f.read(), CLEAN)

    def test_one_keystroke_and_its_undo_close_at_once(self):
        self.open_library({"q-edit-1": CLEAN})
        self.open_editor("q-edit-1")
        # The lines as drawn (the last, empty line has no text to read).
        opened = self.editor_text()
        self.assertEqual(opened, CLEAN.rstrip("\n"))
        self.type_at_end("x")
        wait_for("the keystroke", lambda: len(self.editor_text()) == len(opened) + 1, timeout=10)
        self.q(".kv-editor .cm-content").send_keys(Keys.CONTROL, "z")
        wait_for("the undo", lambda: (lambda t: t if t == opened else None)(self.editor_text()),
                 timeout=10)
        self.q(".kv-editor-back").click()
        wait_for("the editor to close", lambda: self.w.js(
            "return document.querySelector('.kv-editor') === null"), timeout=10)
        self.assertFalse(self.w.js("return document.querySelector('.kv-dirty-guard') !== null"))

    def preview_failure(self):
        return self.text(".kv-editor-preview .kv-preview-failed")

    def test_the_preview_names_the_parse_error_and_its_line(self):
        self.open_library({"q-edit-1": CLEAN})
        self.open_editor("q-edit-1")
        wait_for("the preview", lambda: self.w.js(
            "return document.querySelector('.kv-editor-preview .kv-preview-choices') !== null"),
            timeout=20)
        self.assertIsNone(self.preview_failure())
        # Without its closing line, the question environment opened on line 8 is left open.
        content = self.q(".kv-editor .cm-content")
        content.click()
        content.send_keys(Keys.CONTROL, Keys.END)
        content.send_keys(Keys.BACKSPACE * len("\\end{question}\n"))
        wait_for("the text without its closing line",
                 lambda: not self.editor_text().endswith("\\end{question}"), timeout=10)
        self.assertNotIn("\\end{question}", self.editor_text())
        wait_for("the open environment named with its line", lambda: self.preview_failure()
                 == "解析失败：第 8 行：\\begin{question} 没有对应的 \\end{question}", timeout=20)
        self.shot("preview-open-question")
        # Without any question environment, the preview says that one is missing.
        content.send_keys(Keys.CONTROL, "a")
        content.send_keys("只有一行说明文字")
        wait_for("the missing environment named", lambda: self.preview_failure()
                 == "解析失败：缺少 \\begin{question}", timeout=20)
        self.shot("preview-no-question")

    def test_the_preview_names_a_problem_left_open_and_its_line(self):
        material = ("%%KOVRIN-META v=0.1\n%% id: q-mat-1\n%% type: 材料题\n%% subject: 数学\n"
                    "%%END-META\n\\begin{question}\n阅读下面的材料。\n\\begin{problem}\n第一问\n"
                    "\\end{problem}\n\\end{question}\n")
        self.open_library({"q-mat-1": material})
        self.open_editor("q-mat-1")
        wait_for("the preview of the problem", lambda: "第一问" in (self.text(
            ".kv-editor-preview") or ""), timeout=20)
        self.assertIsNone(self.preview_failure())
        # The text pasted again without the problem's closing line (line 10): the problem
        # opened on line 8 is left open.
        broken = material.replace("\\end{problem}\n", "")
        set_clipboard(broken)
        content = self.q(".kv-editor .cm-content")
        content.click()
        content.send_keys(Keys.CONTROL, "a")
        content.send_keys(Keys.CONTROL, "v")
        wait_for("the text without the problem's closing line",
                 lambda: self.editor_text() == broken, timeout=10)
        wait_for("the open problem named with its line", lambda: self.preview_failure()
                 == "解析失败：第 8 行：\\begin{problem} 没有对应的 \\end{problem}", timeout=20)
        # Nothing of the half-read question is typeset beside the message, the raw
        # environment line least of all.
        self.assertNotIn("第一问", self.text(".kv-editor-preview"))
        self.shot("preview-open-problem")

    def test_a_tikz_figure_is_generated_previewed_and_inserted_unsaved(self):
        triangle = ("\\begin{tikzpicture}\\draw (0,0) -- (3,0) -- (0,2) -- cycle;"
                    "\\end{tikzpicture}")
        fake = FakeProvider([json.dumps({"tikz": triangle, "explanation": "图"})])
        try:
            root, paths = self.open_library({"q-edit-1": CLEAN})
            self.ok_call("ai_set_consent", {"libPath": root, "consented": True})
            self.ok_call("ai_update_settings", {"libPath": root,
                                                "defaultProvider": {"kind": "lm_studio"},
                                                "ollamaEndpoint": None, "lmstudioEndpoint": fake.url,
                                                "selectedModel": "local-14b"})
            self.w.js("localStorage.setItem('kv-tex-template', arguments[0]);"
                      " localStorage.setItem('kv-tex-cache', arguments[1])",
                      tempfile.mkdtemp(dir=os.environ["HOME"]),
                      os.path.join(os.environ["HOME"], "figure-cache"))
            self.open_editor("q-edit-1")
            self.q(".kv-editor-tikz").click()
            self.assertEqual(self.w.js("return document.querySelector("
                                       "'.kv-figure-dialog textarea').value"), "$1+1=$")
            self.q(".kv-figure-generate").click()
            outcome = wait_for("the outcome", lambda: self.w.js(
                "const d = document.querySelector('.kv-figure-dialog');"
                " return d.querySelector('.figure-preview, .figure-failed, .kv-figure-error')"
                " ? d.textContent : null"), timeout=120)
            self.assertIsNotNone(self.w.js("return document.querySelector('.figure-preview')"),
                                 outcome)
            # The preview shows the compiled picture from the figure cache.
            src = self.w.js("return document.querySelector('.figure-preview img').src")
            self.assertIn("figure-cache", src)
            # The picture itself loads: the window may read that file of the render cache.
            width = wait_for("the picture loaded", lambda: self.w.js(
                "const i = document.querySelector('.figure-preview img');"
                " return i.complete && i.naturalWidth > 0 ? i.naturalWidth : null"), timeout=20)
            self.assertGreater(width, 0)
            self.assertEqual(self.text(".figure-preview p"), "图形已生成（尝试 1 次）")
            self.shot("figure")
            self.q(".figure-preview button").click()
            wait_for("the inserted status", lambda: self.status() == "已插入图形", timeout=10)
            self.assertIn("$1+1=$\n" + triangle + "\n\\begin{choices}", self.editor_text())
            with open(paths["q-edit-1"], encoding="utf-8") as f:
                self.assertEqual(f.read(), CLEAN)
            prompt = fake.requests()[0]["body"]["messages"][-1]["content"]
            self.assertIn("当前题干：\n$1+1=$", prompt)
        finally:
            fake.stop()

    def ok_call(self, cmd, args):
        r = self.call(cmd, args)
        self.assertTrue(r["ok"], (cmd, r))
        return r["value"]

    def pick_in_file_dialog(self, title, path):
        """Chooses `path` in the window shell's own file dialog, given in its location field."""
        wid = wait_for(f"the dialog {title}", lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True,
            text=True).stdout.split(), timeout=20)[0]
        paste_into_dialog(wid, path, ("alt+Home", "ctrl+l"))

    def test_added_media_is_ingested_and_noted_in_the_text(self):
        root, paths = self.open_library({"q-edit-1": CLEAN})
        pictures = tempfile.mkdtemp(dir=os.environ["HOME"])
        png = bytes([137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82, 0, 0, 0, 1, 0,
                     0, 0, 1, 8, 6, 0, 0, 0, 31, 21, 196, 137, 0, 0, 0, 13, 73, 68, 65, 84, 120,
                     156, 99, 248, 207, 192, 240, 31, 0, 5, 0, 1, 255, 137, 153, 61, 29, 0, 0, 0,
                     0, 73, 69, 78, 68, 174, 66, 96, 130])
        with open(os.path.join(pictures, "fig-a.png"), "wb") as f:
            f.write(png)
        # Videos go to the shared store, which keeps one object per content.
        with open(os.path.join(pictures, "clip.mp4"), "wb") as f:
            f.write(b"\x00\x00\x00\x18ftypmp42" + bytes(range(256)) * 8)
        self.open_editor("q-edit-1")
        lines = []
        # A picture kept with the question, a video in the shared store, the video again: the
        # store reuses its object. The line says where each went in words, not in the store's.
        for name, dedup, where in (("fig-a.png", False, "存于本题附件"),
                                   ("clip.mp4", False, "存于题库共享媒体"),
                                   ("clip.mp4", True, "存于题库共享媒体")):
            before = self.editor_text()
            self.q(".kv-editor-media").click()
            self.pick_in_file_dialog("选择媒体文件", os.path.join(pictures, name))
            wait_for(f"{name} ingested", lambda: self.status() == "已添加 1 个媒体文件", timeout=30)
            line = wait_for(f"the line of {name}", lambda: (lambda t: t != before and [
                x for x in t.split("\n") if x.strip()][-1])(self.editor_text()), timeout=10)
            self.assertEqual(line, f"% TODO 待补充：{name} · {where}" + (" · dedup" if dedup else ""))
            lines.append(line)
            wait_for("the status to clear", lambda: self.status() == "", timeout=10)
        self.assertEqual([x for x in self.editor_text().split("\n") if x.strip()][-3:], lines)
        # Ingested into the library's media store; the question file is unchanged until saved.
        with open(paths["q-edit-1"], encoding="utf-8") as f:
            self.assertEqual(f.read(), CLEAN)
        stored = [p for p in glob.glob(os.path.join(root, "**", "*"), recursive=True)
                  if os.path.isfile(p) and open(p, "rb").read() == png]
        self.assertTrue(stored, "the picture's bytes are in the library")
        self.shot("media")

    @unittest.skipUnless(os.environ.get("KOVRIN_EDITOR_BENCH"), "benchmark, on demand")
    def bench_keystroke_to_lint_marks(self):
        """Keystroke to lint marks on a 2,000-line source, beside `kovrin lint` of the text."""
        body = "\n".join(f"第 {i} 行材料文字，含公式 $x_{{{i}}}=x_{{{i - 1}}}+1$。"
                         for i in range(1, 2001))
        big = CLEAN.replace("$1+1=$", body)
        self.open_library({"q-edit-1": big})
        self.open_editor("q-edit-1")
        wait_for("the first lint", lambda: self.text(".kv-lint-none"), timeout=30)
        self.w.js("""
          window.kvBench = {lastKey: 0, marks: 0, sent: [], replies: []};
          const post = window.postMessage.bind(window);
          window.postMessage = (m, ...rest) => {
            if (m && m.kovrinIpc === 1 && m.cmd === 'lint_text') kvBench.sent.push(performance.now());
            return post(m, ...rest);
          };
          window.addEventListener('message', (e) => {
            if (e.data && e.data.kovrinIpc === 1 && e.data.type === 'reply') kvBench.replies.push(performance.now());
          });
          document.addEventListener('keydown', () => { kvBench.lastKey = performance.now(); }, true);
          new MutationObserver(() => {
            if (kvBench.marks === 0 && kvBench.lastKey > 0 &&
                document.querySelector('.kv-lint-list li[data-rule=V-STRUCT]') &&
                document.querySelector('.kv-editor .cm-lintRange'))
              kvBench.marks = performance.now();
          }).observe(document.querySelector('.kv-editor'), {subtree: true, childList: true,
                                                            attributes: true});
        """)
        self.type_at_end("\\begin{question}")
        latency = wait_for("the marks", lambda: (lambda b: b["marks"] and b["marks"] - b["lastKey"])(
            self.w.js("return window.kvBench")), timeout=60)
        b = self.w.js("return window.kvBench")
        print("editor lint bench: lint sent at " + ", ".join(
            f"{t - b['lastKey']:.0f}" for t in b["sent"] if t > b["lastKey"] - 2000) +
              " ms after the last key; replies at " + ", ".join(
            f"{t - b['lastKey']:.0f}" for t in b["replies"] if t > b["lastKey"] - 2000),
              file=sys.stderr)
        folder = tempfile.mkdtemp()
        os.makedirs(os.path.join(folder, "q"))
        with open(os.path.join(folder, "q", "source.kvq"), "w", encoding="utf-8") as f:
            f.write(big + "\\begin{question}")
        runs = []
        for _ in range(5):
            start = time.perf_counter()
            subprocess.run([CLI, "lint", "--json", folder], capture_output=True, timeout=60)
            runs.append((time.perf_counter() - start) * 1000)
        cli_ms = sorted(runs)[len(runs) // 2]
        target = 200 + 2 * cli_ms
        start = time.perf_counter()
        self.call("lint_text", {"text": big + "\\begin{question}"})
        call_ms = (time.perf_counter() - start) * 1000
        print(f"editor lint bench: lint_text through the window {call_ms:.0f} ms", file=sys.stderr)
        print(f"editor lint bench: keystroke to marks {latency:.0f} ms; kovrin lint {cli_ms:.1f} ms"
              f" (median of 5); target {target:.0f} ms", file=sys.stderr)
        self.assertLessEqual(latency, target)

    def new_question_dialog(self):
        self.q(".kv-import-trigger").click()
        self.q(".kv-import-menu [data-import=new-question]").click()
        wait_for("the dialog", lambda: self.w.js(
            "return document.querySelector('.kv-new-question') !== null"), timeout=10)

    def pending(self, root):
        folder = os.path.join(root, ".pending-import")
        # Staged candidates only: the store keeps its own snapshots in a dot folder beside them.
        names = os.listdir(folder) if os.path.isdir(folder) else []
        return sorted(n for n in names if not n.startswith("."))

    def test_new_question_is_staged_approved_and_found(self):
        root, _ = self.open_library({"q-edit-1": CLEAN})
        self.new_question_dialog()
        self.assertEqual(self.w.js("return document.querySelector('.kv-new-question"
                                   " input[name=meta-subject]').value"), "数学")
        self.assertTrue(self.w.js("return document.querySelector('.kv-create-save').disabled"))
        self.q(".kv-new-question textarea[name=draft-stem]").send_keys("三角形内角和是多少度")
        choices = self.w.driver.find_elements("css selector", ".kv-draft-choice input:not([type])")
        choices[0].send_keys("180°")
        choices[1].send_keys("360°")
        self.shot("new-question")
        self.q(".kv-create-save").click()
        wait_for("the dialog to close", lambda: self.w.js(
            "return document.querySelector('.kv-new-question') === null"), timeout=30)
        found = subprocess.run([CLI, "search", "三角形内角和", "--lib", root, "--json"],
                               check=True, capture_output=True, text=True, timeout=60)
        rows = json.loads(found.stdout)
        ids = [r if isinstance(r, str) else (r.get("qid") or r.get("id")) for r in rows]
        self.assertEqual(len(ids), 1, ids)
        files = glob.glob(os.path.join(root, "items", "**", "*.kvq"), recursive=True)
        texts = [open(p, encoding="utf-8").read() for p in files]
        self.assertTrue(any("三角形内角和是多少度" in t and "\\item* 180°" in t for t in texts),
                        files)
        self.assertEqual(self.pending(root), [])
        wait_for("the new question selected", lambda: ids[0] in (self.text(".kv-inspector") or ""),
                 timeout=20)

    def staged_texts(self, root):
        out = []
        for name in self.pending(root):
            for path in glob.glob(os.path.join(root, ".pending-import", name, "**", "*"),
                                  recursive=True):
                if os.path.isfile(path):
                    with open(path, encoding="utf-8", errors="replace") as f:
                        out.append(f.read())
        return ["".join(out)] if out else []

    def test_cancelling_after_two_saves_leaves_no_staged_candidate(self):
        root, _ = self.open_library({"q-edit-1": CLEAN})
        self.new_question_dialog()
        self.q(".kv-new-question textarea[name=draft-stem]").send_keys("一道题")
        # An answer that disagrees with the body: the approval's lint refuses it and the
        # candidate stays staged.
        field = self.q(".kv-new-question input[name=meta-answer]")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("[B]")
        for attempt, stem in ((1, "一道题"), (2, "一道题二")):
            if attempt == 2:
                self.q(".kv-new-question textarea[name=draft-stem]").send_keys("二")
                field = self.q(".kv-new-question input[name=meta-answer]")
                field.send_keys(Keys.CONTROL, "a")
                field.send_keys("[B]")
            self.q(".kv-create-save").click()
            # The refusal, and the one staged candidate holds the text of this save.
            wait_for(f"the refusal of save {attempt}", lambda: self.text(".kv-create-error") and
                     self.staged_texts(root) and
                     any(stem + nl in self.staged_texts(root)[0] for nl in ("\n", "\\n")) and
                     not self.w.js("return document.querySelector('.kv-create-save').disabled"),
                     timeout=30)
            self.assertEqual(len(self.pending(root)), 1, self.pending(root))
        self.q(".kv-create-cancel").click()
        wait_for("the dialog to close", lambda: self.w.js(
            "return document.querySelector('.kv-new-question') === null"), timeout=20)
        self.assertEqual(self.pending(root), [])
        listed = self.call("import_list_pending", {"libPath": root})
        self.assertTrue(listed["ok"], listed)
        self.assertEqual(listed["value"], [])

    def test_the_structured_form_names_its_kind_in_chinese(self):
        self.open_library({"q-edit-1": CLEAN})
        self.new_question_dialog()
        kind = wait_for("the form's kind", lambda: self.w.js(
            "const p = document.querySelector('.kv-new-question .kv-draft-form > p');"
            " return p ? p.textContent : null"), timeout=10)
        self.assertEqual(kind, "题型：选择题")

    def test_a_material_question_opens_in_the_form_and_takes_sub_questions_of_each_kind(self):
        root, _ = self.open_library({"q-edit-1": CLEAN})
        self.new_question_dialog()
        # The form starts as a choice question; the material question is written in the source.
        self.write_source(("%%KOVRIN-META v=0.1", "%% type: 材料题", "%% subject: 数学",
                           "%%END-META", "\\begin{question}", "阅读材料。", "\\begin{problem}",
                           "第一问", "\\begin{choices}", "\\item* 甲", "\\item 乙",
                           "\\end{choices}", "\\end{problem}", "\\end{question}"))
        wait_for("the material form", lambda: self.w.js(
            "return document.querySelectorAll('.kv-new-question .kv-draft-problem').length === 1"),
            timeout=10)
        self.assertEqual(self.text(".kv-new-question .kv-draft-form > p"), "题型：材料题")
        # A judgement and a fill-in added in the form, each with what makes it its kind.
        self.q(".kv-new-question .kv-draft-add-problem button[data-kind=judge]").click()
        self.q(".kv-new-question textarea[name=problem-1-stem]").send_keys("甲是对的")
        self.q(".kv-new-question input[name=problem-1-judge]").click()
        self.q(".kv-new-question .kv-draft-add-problem button[data-kind=fill]").click()
        self.q(".kv-new-question textarea[name=problem-2-segment-0]").send_keys("一共有")
        self.q(".kv-new-question textarea[name=problem-2-blank-0]").send_keys("3")
        self.q(".kv-new-question textarea[name=problem-2-segment-1]").send_keys("个")
        kinds = self.w.js("return [...document.querySelectorAll('.kv-new-question"
                          " .kv-draft-problem')].map((p) => p.dataset.kind)")
        self.assertEqual(kinds, ["choice", "judge", "fill"])
        self.shot("material-form")
        self.q(".kv-create-save").click()
        wait_for("the dialog to close", lambda: self.w.js(
            "return document.querySelector('.kv-new-question') === null"), timeout=30)
        files = glob.glob(os.path.join(root, "items", "**", "*.kvq"), recursive=True)
        texts = [open(p, encoding="utf-8").read() for p in files]
        made = [t for t in texts if "阅读材料。" in t]
        self.assertEqual(len(made), 1, texts)
        self.assertIn("\\begin{problem}甲是对的\\paren[\\true]\\end{problem}", made[0])
        self.assertIn("\\begin{problem}一共有\\fillin[3]个\\end{problem}", made[0])
        self.assertIn("\\item* 甲", made[0])

    def write_source(self, lines):
        """Writes `lines` as the new question's whole source in its source editor."""
        self.q(".kv-new-question .kv-advanced-toggle input").click()
        content = wait_for("the source editor", lambda: self.q(".kv-new-question .cm-content"),
                           timeout=10)
        content.click()
        content.send_keys(Keys.CONTROL, "a")
        content.send_keys(Keys.DELETE)
        # Line by line with the Enter key: the editor takes a typed line break only as a key.
        for line in lines:
            content.send_keys(line, Keys.ENTER)
        self.q(".kv-new-question .kv-advanced-toggle input").click()

    def test_the_fill_in_form_shows_each_piece_whole_under_a_label_at_every_size(self):
        self.open_library({"q-edit-1": CLEAN})
        self.new_question_dialog()
        self.write_source(("%%KOVRIN-META v=0.1", "%% type: 填空题", "%% subject: 数学",
                           "%%END-META", "\\begin{question}",
                           "函数 $f(x)=\\sqrt{x-1}$ 的定义域是 \\fillin[$[1,+\\infty)$]，"
                           "值域是 \\fillin[$[0,+\\infty)$]。", "\\end{question}"))
        boxes = ".kv-new-question .kv-draft-segment :is(input, textarea)"
        wait_for("the fill-in form", lambda: self.w.js(
            "return document.querySelectorAll(arguments[0]).length", boxes) == 5, timeout=10)
        # Each box: its visible label's words and size, and whether its text is cut.
        measure = """
            return [...document.querySelectorAll(arguments[0])].map((box) => {
              const label = box.closest('label');
              const words = label && label.querySelector('.kv-draft-field-label');
              const w = words ? words.getBoundingClientRect() : null;
              const b = box.getBoundingClientRect();
              return {value: box.value, label: words ? words.textContent : null,
                      shown: !!w && w.width > 8 && w.height > 8 && w.bottom <= b.top + 1,
                      cut: box.scrollHeight > box.clientHeight + 1
                           || box.scrollWidth > box.clientWidth + 1,
                      width: b.width};
            });"""
        for width, height in ((1280, 820), (900, 600)):
            with self.subTest(size=f"{width}×{height}"):
                self.size(width, height)
                # The boxes refit to the new width in the frame after it.
                seen = []
                try:
                    shown = wait_for("every box whole", lambda: (lambda m: seen.append(m) or (
                        m if not any(b["cut"] for b in m) else None))(self.w.js(measure, boxes)),
                        timeout=10)
                except AssertionError:
                    self.shot(f"fill-form-{width}x{height}")
                    self.fail(f"a box cuts its text: {seen[-1]}")
                self.w.js("document.querySelector(arguments[0]).scrollIntoView({block: 'start'})",
                          boxes)
                self.shot(f"fill-form-{width}x{height}")
                self.assertEqual([(b["label"], b["value"].strip()) for b in shown], [
                    ("题干片段", "函数 $f(x)=\\sqrt{x-1}$ 的定义域是"), ("第 1 空", "$[1,+\\infty)$"),
                    ("题干片段", "，值域是"), ("第 2 空", "$[0,+\\infty)$"), ("题干片段", "。")])
                for box in shown:
                    self.assertTrue(box["shown"], box)
                    self.assertGreater(box["width"], 200, box)

    def test_the_bottom_bar_counts_a_new_question(self):
        root, _ = self.open_library({"q-edit-1": CLEAN})
        stats = lambda: self.text(".kv-bottom-stats")  # noqa: E731
        wait_for("the bottom bar", lambda: stats() == "共 1 题，当前显示 1 题", timeout=30)
        self.new_question_dialog()
        self.q(".kv-new-question textarea[name=draft-stem]").send_keys("新加的一道题")
        choices = self.w.driver.find_elements("css selector", ".kv-draft-choice input:not([type])")
        choices[0].send_keys("甲")
        choices[1].send_keys("乙")
        self.q(".kv-create-save").click()
        wait_for("the dialog to close", lambda: self.w.js(
            "return document.querySelector('.kv-new-question') === null"), timeout=30)
        wait_for("the new total", lambda: stats() == "共 2 题，当前显示 2 题", timeout=30)

    def test_commas_and_blanks_typed_into_meta_fields_are_kept(self):
        root, _ = self.open_library({"q-edit-1": CLEAN})
        self.new_question_dialog()
        self.q(".kv-new-question textarea[name=draft-stem]").send_keys("集合运算的基础题")
        choices = self.w.driver.find_elements("css selector", ".kv-draft-choice input:not([type])")
        choices[0].send_keys("甲")
        choices[1].send_keys("乙")
        # Typed key by key, as a teacher types: the comma and the blank after it come before
        # the next item exists.
        for name, typed in (("meta-tags", "基础, 集合运算"), ("meta-source", "2024 北京卷")):
            field = self.q(f".kv-new-question input[name={name}]")
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(Keys.DELETE)
            for ch in typed:
                field.send_keys(ch)
            self.assertEqual(field.get_attribute("value"), typed)
        self.q(".kv-create-save").click()
        wait_for("the dialog to close", lambda: self.w.js(
            "return document.querySelector('.kv-new-question') === null"), timeout=30)
        files = glob.glob(os.path.join(root, "items", "**", "*.kvq"), recursive=True)
        texts = [open(p, encoding="utf-8").read() for p in files]
        saved = [t for t in texts if "集合运算的基础题" in t]
        self.assertEqual(len(saved), 1, files)
        self.assertIn("%% tags: [基础, 集合运算]", saved[0])
        self.assertIn("%% source: 2024 北京卷", saved[0])

    def test_escape_asks_before_throwing_a_typed_question_away(self):
        root, _ = self.open_library({"q-edit-1": CLEAN})
        self.new_question_dialog()
        stem = self.q(".kv-new-question textarea[name=draft-stem]")
        stem.send_keys("一道还没保存的题")
        stem.send_keys(Keys.ESCAPE)
        wait_for("the unsaved-changes question", lambda: self.w.js(
            "return document.querySelector('.kv-new-question .kv-dirty-guard') !== null"),
            timeout=10)
        self.q(".kv-new-question .kv-guard-keep").click()
        wait_for("the question gone", lambda: self.w.js(
            "return document.querySelector('.kv-new-question .kv-dirty-guard') === null"),
            timeout=10)
        self.assertEqual(self.q(".kv-new-question textarea[name=draft-stem]")
                         .get_attribute("value"), "一道还没保存的题")
        self.q(".kv-new-question textarea[name=draft-stem]").send_keys(Keys.ESCAPE)
        wait_for("the unsaved-changes question again", lambda: self.w.js(
            "return document.querySelector('.kv-new-question .kv-dirty-guard') !== null"),
            timeout=10)
        self.q(".kv-new-question .kv-guard-discard").click()
        wait_for("the dialog to close", lambda: self.w.js(
            "return document.querySelector('.kv-new-question') === null"), timeout=20)
        self.assertEqual(self.pending(root), [])
        # Nothing typed: Escape closes at once.
        self.new_question_dialog()
        self.q(".kv-new-question textarea[name=draft-stem]").send_keys(Keys.ESCAPE)
        wait_for("the untouched dialog to close", lambda: self.w.js(
            "return document.querySelector('.kv-new-question') === null"), timeout=20)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
