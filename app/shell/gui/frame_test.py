#!/usr/bin/env python3
"""The workspace's frame in the real desktop window, on fixture libraries.

  frame_test.py <program> <artefact folder> [unittest names...]

<program> is the desktop program built with WebDriver automation; KOVRIN_CLI names the
command-line program whose answers the sidebar's counts must equal. run_gui.sh gives a display,
a session bus and a fresh HOME. Screenshots are kept in the artefact folder.
"""
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

import window_test
from desktop_test import CALL, question_file
from window_test import ARTIFACTS, alive, run, wait_for, x_window

window_test.BROWSER_NAME = "kovrin-local-test"
CLI = os.environ.get("KOVRIN_CLI", "")

QUESTIONS = {
    "q-func-1": ("函数", "已知函数 $f(x)=x^2$，求 $f(3)$ 的值。"),
    "q-func-2": ("函数", "函数 $g(x)=2x+1$ 的图像经过哪一点？"),
    "q-free-1": ("", "中文题干：计算 $\\frac{1}{2}+\\frac{1}{3}$。"),
}


def write_question(root, qid, chapter, text, name="source.kvq"):
    folder = os.path.join(root, "questions", qid)
    os.makedirs(folder, exist_ok=True)
    body = question_file(qid, chapter, text)
    if not chapter:
        body = body.replace("%% chapter: \n", "")
    with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
        f.write(body)


def folder_members(root):
    with sqlite3.connect(os.path.join(root, ".index", "lib.db")) as db:
        return sorted(db.execute("SELECT folder_id, qid FROM folder_members").fetchall())


def folders_json(root):
    with open(os.path.join(root, "folders.json"), encoding="utf-8") as f:
        return json.load(f)["folders"]


class FrameWindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        window_test.ShellWindowTest.setUpClass.__func__(cls)

    @classmethod
    def tearDownClass(cls):
        window_test.ShellWindowTest.tearDownClass.__func__(cls)

    def setUp(self):
        self.name = self.id().rsplit(".", 1)[1]
        self.w = window_test.Window(self.name)

    def tearDown(self):
        self.close()

    def close(self):
        if self.w is None:
            return
        self.w.quit()
        wait_for("the program to end", lambda: not alive(self.w.pid), timeout=10)
        self.w = None

    def restart(self, suffix):
        self.close()
        self.w = window_test.Window(f"{self.name}-{suffix}")

    def call(self, cmd, args=None):
        return self.w.driver.execute_async_script(CALL, cmd, args or {})

    def q(self, selector):
        return self.w.driver.find_element(By.CSS_SELECTOR, selector)

    def text(self, selector):
        return self.w.js("const e = document.querySelector(arguments[0]);"
                         " return e ? e.textContent : null", selector)

    def size(self, width, height):
        """Resizes the window and waits until the page is laid out at that size."""
        run("xdotool", "windowsize", x_window()[0], str(width), str(height))
        wait_for(f"{width}×{height}", lambda: self.w.js(
            "return [innerWidth, innerHeight]") == [width, height], timeout=10)

    def shot(self, label):
        # The view's snapshot may lag a change by a frame or two.
        self.w.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame("
            "() => setTimeout(done, 100)))")
        self.w.driver.save_screenshot(os.path.join(ARTIFACTS, f"frame-{self.name}-{label}.png"))

    def make_library(self, name="高一数学", questions=QUESTIONS):
        location = tempfile.mkdtemp(dir=os.environ["HOME"])
        made = self.call("create_library", {"location": location, "name": name, "subject": "数学",
                                            "stage": "高中", "force": False})
        self.assertTrue(made["ok"], made)
        root = made["value"]["path"]
        for qid, (chapter, text) in questions.items():
            write_question(root, qid, chapter, text)
        return root

    def open_with_history(self, history):
        self.w.js("localStorage.setItem('kv-libpath-history', JSON.stringify(arguments[0]))",
                  history)
        self.w.open("/")
        wait_for("the workspace", lambda: self.w.js(
            "return document.querySelector('.kv-workspace') !== null"), timeout=40)

    def start_screen(self):
        self.w.open("/")
        wait_for("the start screen", lambda: self.w.js(
            "return document.querySelector('.kv-start') !== null"), timeout=30)

    def test_start_screen_and_creating_in_a_non_empty_folder(self):
        self.start_screen()
        self.assertEqual(self.w.js("return [...document.querySelectorAll('.kv-start-actions"
                                   " button')].map((b) => b.textContent)"),
                         ["打开题库", "创建新题库"])
        self.shot("start")
        location = tempfile.mkdtemp(dir=os.environ["HOME"])
        # The back end names the library's folder "<name>.library".
        target = os.path.join(location, "期中题库.library")
        os.makedirs(target)
        with open(os.path.join(target, "笔记.txt"), "w", encoding="utf-8") as f:
            f.write("已有的文件")
        self.q(".kv-start-create").click()
        self.q(".kv-create-dialog input[name=name]").send_keys("期中题库")
        self.q(".kv-create-dialog input[name=location]").send_keys(location)
        self.q(".kv-create-submit").click()
        asked = wait_for("the merge question", lambda: self.text("[role=alertdialog]"))
        self.assertIn("所选文件夹中已有文件，确定在此创建题库吗？", asked)
        self.shot("merge-confirm")
        # Nothing was created before the answer.
        self.assertEqual(os.listdir(target), ["笔记.txt"])
        self.q(".kv-confirm-yes").click()
        wait_for("the new library loaded", lambda: self.w.js(
            "return document.querySelector('.kv-workspace') !== null"), timeout=40)
        self.assertTrue(os.path.exists(os.path.join(target, "笔记.txt")))
        meta = self.call("read_library", {"path": target})
        self.assertTrue(meta["ok"], meta)
        self.assertEqual((meta["value"]["name"], meta["value"]["subject"],
                          meta["value"]["stage"]), ("期中题库", "其他", "其他"))
        self.assertEqual(json.loads(self.w.js(
            "return localStorage.getItem('kv-libpath-history')"))[0], target)
        self.shot("created")

    def test_switcher_lists_the_history_and_marks_a_removed_library(self):
        current = self.make_library("当前题库")
        other = self.make_library("另一个题库")
        removed = self.make_library("已删除的题库")
        shutil.rmtree(removed)
        self.open_with_history([current, other, removed])
        self.q(".kv-switcher-trigger").click()
        history = ("return [...document.querySelectorAll('.kv-switcher-history li')].map((li) =>"
                   " [li.dataset.path, li.querySelector('button').textContent,"
                   "  li.querySelector('.kv-gone-mark')?.textContent ?? null])")
        # The marks follow list_libraries's answer.
        rows = wait_for("the history with its marks", lambda: (
            lambda r: r if any(x[2] for x in r) else None)(self.w.js(history)))
        self.assertEqual(rows, [[other, "另一个题库", None], [removed, "已删除的题库", "已失效"]])
        self.shot("switcher")
        # A removed library can be taken out of the history.
        self.q(f".kv-switcher-history li[data-path='{removed}'] .kv-forget").click()
        wait_for("the history without it", lambda: json.loads(self.w.js(
            "return localStorage.getItem('kv-libpath-history')")) == [current, other])

    def test_sidebar_counts_and_folder_commands(self):
        root = self.make_library()
        self.open_with_history([root])

        def count(entry):
            return self.text(f"[data-entry={entry}] .kv-count")

        wait_for("the counts", lambda: count("all") is not None and count("tags") is not None,
                 timeout=20)
        cli = subprocess.run([CLI, "search", "", "--lib", root, "--json"], check=True,
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(int(count("all")), len(json.loads(cli.stdout)))
        self.assertEqual(int(count("all")), 3)
        unchaptered = self.call("search", {"query": {"selKind": "unchaptered", "query": ""}})
        self.assertEqual(int(count("unchaptered")), len(unchaptered["value"]))
        self.assertEqual(int(count("unchaptered")), 1)
        self.assertEqual(count("trash"), "0")
        # The inbox count is the number of rows the inbox lists.
        inbox = self.call("inbox_list", {"libPath": root})
        self.assertTrue(inbox["ok"], inbox)
        self.assertEqual(count("inbox"), str(len(inbox["value"])))

        # Create a folder in the sidebar (the library may already hold others).
        before = [f["name"] for f in folders_json(root)]
        members = folder_members(root)
        self.q(".kv-folder-create-root").click()
        field = self.q(".kv-folder-name-form input")
        field.send_keys("期中复习", Keys.ENTER)
        folder_id = wait_for("the new folder", lambda: [
            f["id"] for f in folders_json(root) if f["name"] == "期中复习"])[0]
        wait_for("its row", lambda: self.text(f"[data-folder-id='{folder_id}'] .kv-folder-name")
                 == "期中复习")
        tree = self.call("folder_tree", {"library": root})
        self.assertEqual([f["name"] for f in tree["value"]["folders"]], before + ["期中复习"])
        # A member, added by the command, is mirrored into lib.db.
        added = self.call("folder_add_question", {"library": root, "folderId": folder_id,
                                                  "qid": "q-func-1"})
        self.assertTrue(added["ok"], added)
        self.assertEqual(folder_members(root), sorted(members + [(folder_id, "q-func-1")]))

        # Rename: the name changes, the membership in lib.db stays.
        self.w.open("/")
        row = wait_for("the folder row", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, f"[data-folder-id='{folder_id}'] .kv-folder-rename"), timeout=30)[0]
        self.w.js("arguments[0].click()", row)
        field = self.q(".kv-folder-name-form input")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("期末复习", Keys.ENTER)
        wait_for("the renamed folder", lambda: [f["name"] for f in folders_json(root)]
                 == before + ["期末复习"])
        self.assertEqual(folder_members(root), sorted(members + [(folder_id, "q-func-1")]))
        self.assertEqual(self.text(f"[data-folder-id='{folder_id}'] .kv-count"), "1")

        # Delete: asked first; then the folder and its membership are gone, the question stays.
        self.w.js("arguments[0].click()",
                  self.q(f"[data-folder-id='{folder_id}'] .kv-folder-delete"))
        self.assertIn("确定删除文件夹“期末复习”？题目不会被删除。", self.text("[role=alertdialog]"))
        self.q(".kv-confirm-yes").click()
        wait_for("the folder removed", lambda: [f["name"] for f in folders_json(root)] == before)
        # folders.json is written first and its mirror in lib.db follows.
        wait_for("its membership removed from lib.db", lambda: folder_members(root) == members)
        self.assertTrue(os.path.exists(os.path.join(root, "questions", "q-func-1", "source.kvq")))
        wait_for("the row removed", lambda: self.text(f"[data-folder-id='{folder_id}']") is None)
        self.shot("folders")

    def drag(self, source, target):
        # WebDriver's pointer actions do not start the web view's own drag and drop; the page's
        # events, with one transfer object carried through them, do what a drag with the mouse does.
        self.w.js("""
            const [from, to] = [document.querySelector(arguments[0]), document.querySelector(arguments[1])];
            const dataTransfer = new DataTransfer();
            const fire = (el, type) => el.dispatchEvent(
              new DragEvent(type, {bubbles: true, cancelable: true, dataTransfer}));
            fire(from, 'dragstart'); fire(to, 'dragenter'); fire(to, 'dragover'); fire(to, 'drop');
            fire(from, 'dragend');""", source, target)

    def test_dragging_questions_and_folders_changes_the_folders(self):
        root = self.make_library()
        ids = {}
        for name in ("期中复习", "期末复习"):
            made = self.call("folder_create", {"library": root, "name": name})
            self.assertTrue(made["ok"], made)
            ids[name] = [f["id"] for f in made["value"]["folders"] if f["name"] == name][0]
        members = folder_members(root)
        self.open_with_history([root])
        mid, final = ids["期中复习"], ids["期末复习"]
        wait_for("the list and the folders", lambda: self.w.js(
            "return document.querySelector('[data-qid=q-func-2]') !== null &&"
            " document.querySelector(arguments[0]) !== null", f"[data-folder-id='{mid}']"),
            timeout=30)

        self.drag("[data-qid=q-func-2]", f"[data-folder-id='{mid}']")
        wait_for("the member in lib.db", lambda: folder_members(root)
                 == sorted(members + [(mid, "q-func-2")]))
        wait_for("the toast", lambda: "已添加到 期中复习" in self.text("body"))
        wait_for("the folder's count", lambda: self.text(f"[data-folder-id='{mid}'] .kv-count")
                 == "1")

        self.drag(f"[data-folder-id='{final}']", f"[data-folder-id='{mid}']")
        wait_for("the folder moved", lambda: [
            (f["name"], [c["name"] for c in f["children"]]) for f in folders_json(root)
            if f["id"] in (mid, final)] == [("期中复习", ["期末复习"])])
        # A folder dropped into its own branch stays where it is.
        self.drag(f"[data-folder-id='{mid}']", f"[data-folder-id='{final}']")
        time.sleep(1)
        self.assertEqual([f["id"] for f in folders_json(root) if f["id"] in (mid, final)], [mid])
        self.assertEqual(folder_members(root), sorted(members + [(mid, "q-func-2")]))
        self.shot("dragged")

    def test_library_info_renames_the_library(self):
        root = self.make_library("高一数学")
        self.open_with_history([root])
        self.q(".kv-switcher-trigger").click()
        self.q(".kv-edit-info").click()
        field = self.q(".kv-meta-dialog input[name=name]")
        self.assertEqual(field.get_attribute("value"), "高一数学")
        self.assertEqual(self.text(".kv-meta-path"), root)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("高一数学（下）")
        self.q(".kv-meta-save").click()
        wait_for("the descriptor renamed", lambda: self.call(
            "read_library", {"path": root})["value"]["name"] == "高一数学（下）")
        wait_for("the switcher's name", lambda: self.text(".kv-switcher-trigger")
                 == "高一数学（下）")
        self.assertIsNone(self.text(".kv-meta-dialog"))
        self.shot("renamed")

    def pane_sizes(self):
        """The panes' shares in per cent, as the pane group holds them (its flex weights)."""
        return self.w.js(
            "return ['sidebar', 'centre', 'inspector'].map((id) => Math.round(100 * parseFloat("
            "document.querySelector(`[data-panel][id='${id}']`).style.flexGrow)))")

    def test_panes_follow_the_width_and_sizes_survive_a_restart(self):
        root = self.make_library()
        wid = x_window()[0]
        # The manifest's smallest window is 900 pixels wide: the medium class (no inspector).
        run("xdotool", "windowsize", wid, "900", "700")
        wait_for("900 pixels", lambda: self.w.js("return window.innerWidth") == 900)
        self.open_with_history([root])
        wait_for("medium sizes", lambda: self.pane_sizes() == [18, 82, 0])
        self.assertEqual(self.w.js(
            "return document.querySelector('.kv-toggle-inspector').ariaExpanded"), "false")

        run("xdotool", "windowsize", wid, "1280", "820")
        wait_for("1280 pixels", lambda: self.w.js("return window.innerWidth") == 1280)
        self.w.open("/")
        wait_for("the workspace", lambda: self.w.js(
            "return document.querySelector('.kv-workspace') !== null"), timeout=40)
        wait_for("the default sizes", lambda: self.pane_sizes() == [18, 52, 30])
        self.shot("1280")
        # Drag the sidebar's separator to the right by a tenth of the window.
        separator = self.q(".kv-separator")
        ActionChains(self.w.driver).click_and_hold(separator).move_by_offset(128, 0) \
            .release().perform()
        moved = wait_for("the dragged size", lambda: (lambda s: s if s[0] >= 25 else None)(
            self.pane_sizes()))
        saved = wait_for("the saved sizes", lambda: self.w.js(
            "return localStorage.getItem('kv-panes')"))
        self.assertAlmostEqual(json.loads(saved)["sidebar"], moved[0], delta=1)
        window_test.wait_stored_on_disk(self.w, "kv-panes")

        self.restart("again")
        self.open_with_history([root])
        wait_for("the sizes after the restart", lambda: self.pane_sizes() == moved)

    def test_context_menu_on_empty_space(self):
        root = self.make_library()
        self.open_with_history([root])
        centre = self.q(".kv-centre")
        ActionChains(self.w.driver).move_to_element_with_offset(centre, 0, 200).context_click() \
            .perform()
        items = wait_for("the workspace's menu", lambda: self.w.js(
            "return [...document.querySelectorAll('.kv-context-menu [role=menuitem]')]"
            ".map((li) => li.textContent)"))
        self.assertEqual(items, ["刷新", "排列方式", "显示左栏", "显示右栏", "切换深浅色"])
        self.shot("context-menu")
        # 切换深浅色 acts and closes the menu.
        before = self.w.js("return document.documentElement.dataset.theme")
        self.q(".kv-context-menu [data-action=toggle-theme]").click()
        wait_for("the other theme", lambda: self.w.js(
            "return document.documentElement.dataset.theme") != before)
        self.assertIsNone(self.text(".kv-context-menu"))
        # On a field the page leaves the web view its own menu.
        search = self.q("input[type=search]")
        prevented = self.w.js(
            "const e = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});"
            " arguments[0].dispatchEvent(e); return e.defaultPrevented", search)
        self.assertFalse(prevented)
        self.assertIsNone(self.text(".kv-context-menu"))

    def test_scan_with_skipped_files_shows_the_amber_banner(self):
        root = self.make_library()
        # Two files without a META id, two files sharing one id.
        for i in range(2):
            folder = os.path.join(root, "questions", f"no-id-{i}")
            os.makedirs(folder)
            with open(os.path.join(folder, "source.kvq"), "w", encoding="utf-8") as f:
                f.write(f"%%KOVRIN-META v=0.1\n%% subject: 数学\n%%END-META\n"
                        f"\\begin{{question}}\n没有 id 的题 {i}\n\\end{{question}}\n")
        write_question(root, "q-func-1", "函数", "重复 id 的题", name="copy.kvq")
        self.open_with_history([root])
        banner = wait_for("the banner", lambda: self.w.js(
            "const b = document.querySelector('.kv-banner-skip'); return b && [b.querySelector("
            "'.kv-skip-missing').textContent, b.querySelector('.kv-skip-duplicate').textContent,"
            " getComputedStyle(b).backgroundColor, b.textContent]"), timeout=30)
        self.assertEqual(banner[:3], ["2", "1", "rgb(251, 191, 36)"])
        self.assertIn("kovrin-lint", banner[3])
        self.shot("skip-banner")

    def stems(self):
        return self.w.js("return [...document.querySelectorAll('.kv-stem')]"
                         ".map((li) => li.dataset.qid).sort()")

    def box(self, selector):
        return self.w.js("const e = document.querySelector(arguments[0]); if (!e) return null;"
                         " const r = e.getBoundingClientRect();"
                         " return [r.left, r.width, window.innerWidth].map(Math.round)", selector)

    def test_sheets_outside_the_wide_class(self):
        root = self.make_library()
        wid = x_window()[0]
        # The smallest window (900 pixels) is of the medium class: the sidebar has its pane,
        # the question detail none.
        run("xdotool", "windowsize", wid, "900", "700")
        wait_for("900 pixels", lambda: self.w.js("return window.innerWidth") == 900)
        self.open_with_history([root])
        wait_for("medium sizes", lambda: self.pane_sizes() == [18, 82, 0])
        wait_for("the list", lambda: self.text("[data-qid=q-func-2]"), timeout=30)
        self.assertIsNone(self.text(".kv-sheet"))

        # Selecting a question opens the detail as the right sheet.
        self.q("[data-qid=q-func-2]").click()
        self.assertEqual(wait_for("the right sheet", lambda: self.box(".kv-sheet-right")),
                         [900 - 420, 420, 900])
        self.assertIn("q-func-2", self.text(".kv-sheet-right"))
        self.shot("right-sheet")
        self.q("body").send_keys(Keys.ESCAPE)
        wait_for("the right sheet closed", lambda: self.text(".kv-sheet-right") is None)

        # The sidebar's toggle first collapses its pane; then the sidebar opens as a sheet.
        self.q(".kv-toggle-sidebar").click()
        wait_for("the sidebar collapsed", lambda: self.pane_sizes() == [0, 100, 0])
        self.assertIsNone(self.text(".kv-sheet"))
        self.q(".kv-toggle-sidebar").click()
        self.assertEqual(wait_for("the left sheet", lambda: self.box(".kv-sheet-left")),
                         [0, 280, 900])
        self.assertEqual(self.w.js("return [...document.querySelectorAll('.kv-sheet-left"
                                   " [data-entry]')].length > 0"), True)
        self.shot("left-sheet")
        # The sheet's sidebar selects as the pane's does.
        self.q(".kv-sheet-left [data-entry=unchaptered]").click()
        wait_for("the unchaptered list", lambda: self.stems() == ["q-free-1"])

        # In the wide class both sheets are closed. (The left sheet's backdrop takes a real
        # click on the list; the page's own click selects behind it.)
        self.w.js("document.querySelector('[data-qid=q-free-1]').click()")
        wait_for("both sheets", lambda: self.text(".kv-sheet-right") and self.text(".kv-sheet-left"))
        run("xdotool", "windowsize", wid, "1280", "820")
        wait_for("1280 pixels", lambda: self.w.js("return window.innerWidth") == 1280)
        wait_for("the sheets closed", lambda: self.text(".kv-sheet") is None
                 and self.text(".kv-sheet-backdrop") is None)

    def test_filter_panel_tag_list_and_import_menu(self):
        def kvq(qid, chapter, year, tags, text):
            tag_line = f"%% tags: [{', '.join(tags)}]\n" if tags else ""
            return (f"%%KOVRIN-META v=0.1\n%% id: {qid}\n%% subject: 数学\n%% chapter: {chapter}\n"
                    f"%% year: {year}\n{tag_line}%%END-META\n\\begin{{question}}\n{text}\n"
                    "\\end{question}\n")
        root = self.make_library(questions={})
        fixture = {
            "q-a": ("函数", 2021, ["易错", "图像"], "函数 $f(x)=x^2$ 的图像。"),
            "q-b": ("函数", 2023, ["易错"], "函数 $g(x)=2x+1$ 过哪一点？"),
            "q-c": ("几何", 2023, [], "三角形内角和是多少？"),
        }
        for qid, (chapter, year, tags, text) in fixture.items():
            os.makedirs(os.path.join(root, "questions", qid))
            with open(os.path.join(root, "questions", qid, "source.kvq"), "w",
                      encoding="utf-8") as f:
                f.write(kvq(qid, chapter, year, tags, text))
        self.open_with_history([root])
        wait_for("the list", lambda: self.stems() == ["q-a", "q-b", "q-c"], timeout=30)

        # The filter panel: a chapter, then a year from which on.
        self.q(".kv-filter-toggle").click()
        wait_for("the chapters", lambda: sorted(self.w.js(
            "return [...document.querySelectorAll('.kv-filter-panel select[name=chapter] option')]"
            ".map((o) => o.value)")) == sorted(["", "几何", "函数"]))
        self.w.js("const s = document.querySelector('.kv-filter-panel select[name=chapter]');"
                  " s.value = '函数'; s.dispatchEvent(new Event('change', {bubbles: true}))")
        wait_for("the chapter's questions", lambda: self.stems() == ["q-a", "q-b"])
        self.q(".kv-filter-panel input[name=yearMin]").send_keys("2022")
        wait_for("from 2022 on", lambda: self.stems() == ["q-b"])
        self.assertEqual(self.text(".kv-filter-toggle"), "筛选（2）")
        # The same query through the command gives the same questions.
        same = self.call("search", {"query": {"selKind": "all", "query": "", "chapter": "函数",
                                              "yearMin": 2022}})
        self.assertEqual(sorted(same["value"]), ["q-b"])
        self.shot("filters")
        self.q(".kv-filter-clear").click()
        wait_for("all again", lambda: self.stems() == ["q-a", "q-b", "q-c"])

        # The tag list: counts as the facets give them, and the untagged banner.
        self.q("[data-entry=tags]").click()
        rows = wait_for("the tags", lambda: self.w.js(
            "return [...document.querySelectorAll('.kv-tag-list button')].map((b) =>"
            " [b.dataset.tag, Number(b.querySelector('.kv-count').textContent)]).sort()"))
        facets = self.call("facets", {"excludeIds": []})["value"]
        self.assertEqual(rows, sorted([t["name"], t["count"]] for t in facets["tags"]))
        self.assertEqual(rows, [["图像", 1], ["易错", 2]])
        self.assertEqual(self.text(".kv-banner-untagged"), "有 1 道题目没有标签")
        self.assertTrue(self.w.js("return document.querySelector('.kv-filter-toggle').disabled"))
        self.shot("tags")
        self.q(".kv-tag-list [data-tag='易错']").click()
        wait_for("the tag's questions", lambda: self.stems() == ["q-a", "q-b"])

        # The import menu: every entry's screen exists, so all five are enabled.
        self.q(".kv-import-trigger").click()
        items = self.w.js("return [...document.querySelectorAll('.kv-import-menu [role=menuitem]')]"
                          ".map((b) => [b.textContent, b.disabled, b.title])")
        self.assertEqual(items, [[label, False, ""] for label in
                                 ("新建题目", "选择文件", "粘贴网址", "协议代码录题", "导入题目包")])
        self.shot("import-menu")

    def test_dragging_a_folder_back_to_the_top_level(self):
        root = self.make_library()
        made = self.call("folder_create", {"library": root, "name": "期中复习"})
        self.assertTrue(made["ok"], made)
        parent = [f["id"] for f in made["value"]["folders"] if f["name"] == "期中复习"][0]
        made = self.call("folder_create", {"library": root, "name": "函数", "parentId": parent})
        self.assertTrue(made["ok"], made)
        child = [c["id"] for f in made["value"]["folders"] if f["id"] == parent
                 for c in f["children"]][0]
        self.assertTrue(self.call("folder_add_question", {"library": root, "folderId": child,
                                                          "qid": "q-func-1"})["ok"])
        members = folder_members(root)
        self.open_with_history([root])
        wait_for("the child's row", lambda: self.text(f"[data-folder-id='{child}']"), timeout=30)

        self.drag(f"[data-folder-id='{child}']", ".kv-folder-top")
        wait_for("the folder at the top level", lambda: [
            (f["id"], len(f["children"])) for f in folders_json(root)
            if f["id"] in (parent, child)] == [(parent, 0), (child, 0)])
        # Its questions go with it.
        self.assertEqual(folder_members(root), members)
        wait_for("the row at the top", lambda: self.w.js(
            "return document.querySelector(arguments[0]).style.paddingLeft",
            f"[data-folder-id='{child}']") == "0px")
        # A top-level folder dropped there stays where it is.
        self.drag(f"[data-folder-id='{parent}']", ".kv-folder-top")
        time.sleep(1)
        self.assertEqual([f["id"] for f in folders_json(root) if f["id"] in (parent, child)],
                         [parent, child])
        self.shot("top-level")

    def test_chinese_and_mathematics_are_drawn_with_real_glyphs(self):
        root = self.make_library(questions={
            "q-cjk": ("", "中文 $\\frac{1}{2}$ 文中"),
        })
        self.open_with_history([root])
        wait_for("the stem's formula", lambda: self.w.js(
            "return document.querySelector('.kv-stem .katex .mfrac') !== null"), timeout=30)
        wait_for("the fonts", lambda: self.w.js("return document.fonts.status") == "loaded")
        measure = """
            const stem = document.querySelector('.kv-stem .kv-content');
            const walker = document.createTreeWalker(stem, NodeFilter.SHOW_TEXT);
            const out = {};
            for (let n = walker.nextNode(); n; n = walker.nextNode()) {
              if (n.parentElement.closest('.katex')) continue;
              for (const ch of ['中', '文']) {
                const i = n.textContent.indexOf(ch);
                if (i < 0 || out[ch]) continue;
                const r = document.createRange(); r.setStart(n, i); r.setEnd(n, i + 1);
                out[ch] = r.getBoundingClientRect();
              }
            }
            out.frac = document.querySelector('.kv-stem .katex .mfrac').getBoundingClientRect();
            const px = (r) => [r.x, r.y, r.width, r.height].map(Math.round);
            return {zh: px(out['中']), wen: px(out['文']), frac: px(out.frac),
                    dpr: window.devicePixelRatio};"""
        # Rows are laid out at the rendering update after they enter the view.
        def laid_out():
            b = self.w.js(measure)
            return b if all(b[k][2] > 0 for k in ("zh", "wen", "frac")) else None

        boxes = wait_for("the laid-out glyphs", laid_out)

        shot = os.path.join(ARTIFACTS, "frame-cjk.png")

        def dark_fraction(box):
            x, y, w, h = box
            return float(run("convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                             "-colorspace", "gray", "-threshold", "60%", "-negate",
                             "-format", "%[fx:mean]", "info:"))

        def pixels(box):
            x, y, w, h = box
            return run("convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-colorspace",
                       "gray", "-threshold", "60%", "-compress", "none", "pbm:-")

        def fraction_parts(box):
            x, y, w, h = box
            return (dark_fraction([x, y, w, h // 3]),
                    dark_fraction([x, y + 2 * h // 3, w, h - 2 * h // 3]))

        def inks():
            self.w.driver.save_screenshot(shot)
            return {name: dark_fraction(boxes[name]) for name in ("zh", "wen", "frac")}

        def painted():
            # The layout may still move while the fonts come in (a late reflow shifts the
            # fraction), so the boxes are measured again beside each screenshot and the state
            # counts only when the boxes held still across it.
            nonlocal boxes
            before = laid_out()
            if before is None:
                return None
            boxes = before
            found = inks()
            if laid_out() != before:
                return None
            top, bottom = fraction_parts(boxes["frac"])
            if all(v > 0.03 for v in found.values()) and top > 0.02 and bottom > 0.02:
                return found
            return None

        # The glyphs are painted shortly after their layout; then they have ink, and are not a
        # solid block either.
        try:
            found = wait_for("ink in every glyph", painted, timeout=10)
        except AssertionError:
            found = inks()
        for name, ink in found.items():
            self.assertTrue(0.03 < ink < 0.7, (name, boxes[name], ink))
        # A missing glyph draws the same box for every character: 中 and 文 must differ.
        self.assertEqual(boxes["zh"][2:], boxes["wen"][2:])
        self.assertNotEqual(pixels(boxes["zh"]), pixels(boxes["wen"]))
        # The fraction has a bar with a digit above and below it.
        top, bottom = fraction_parts(boxes["frac"])
        self.assertGreater(top, 0.02)
        self.assertGreater(bottom, 0.02)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
