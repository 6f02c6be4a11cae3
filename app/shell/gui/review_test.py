#!/usr/bin/env python3
"""The review run over the import inbox in the real desktop window, against the real back end:
candidates staged from question files, approved, discarded, skipped and edited with the run's
keys.

  review_test.py <program> <artefact folder> [unittest names...]

run_gui.sh gives a display, a session bus and a fresh HOME.
"""
import glob
import json
import os
import struct
import sys
import tempfile
import time
import unittest
import zlib

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from frame_test import FrameWindowTest  # noqa: E402
from window_test import wait_for  # noqa: E402


def kvq(qid, stem, answer="A", before="", after=""):
    return (f"%%KOVRIN-META v=0.1\n%% id: {qid}\n%% type: 单选题\n%% subject: 数学\n"
            f"%% answer: [{answer}]\n%%END-META\n{before}\\begin{{question}}\n{stem}\n"
            "\\begin{choices}\n\\item* 甲\n\\item 乙\n\\end{choices}\n\\end{question}\n"
            f"{after}")


def png(width, height):
    """A grey picture of the given size in PNG form."""
    chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                + struct.pack(">I", zlib.crc32(kind + data)))
    rows = (b"\0" + b"\x80\x80\x80" * width) * height
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


class ReviewWindowTest(FrameWindowTest):
    def stage(self, files):
        """A new library with the files staged into its inbox; the library's root."""
        location = tempfile.mkdtemp(dir=os.environ["HOME"])
        made = self.call("create_library", {"location": location, "name": "审核题库",
                                            "subject": "数学", "stage": "高中", "force": False})
        self.assertTrue(made["ok"], made)
        root = made["value"]["path"]
        self.open_with_history([root])
        folder = tempfile.mkdtemp()
        paths = []
        for name, text in files:
            paths.append(os.path.join(folder, name))
            with open(paths[-1], "w", encoding="utf-8") as f:
                f.write(text)
        staged = self.call("import_stage_files", {"libPath": root, "paths": paths,
                                                  "aiProvider": None, "aiModel": None,
                                                  "aiApiKey": None})
        self.assertTrue(staged["ok"], staged)
        self.assertEqual(len(self.candidates(root)), len(files), self.candidates(root))
        return root

    def candidates(self, root):
        """The staged candidates on disk, oldest first: item id to its record."""
        out = {}
        for path in glob.glob(os.path.join(root, ".pending-import", "*", "candidate.json")):
            with open(path, encoding="utf-8") as f:
                c = json.load(f)
            out[c["item_id"]] = c
        return dict(sorted(out.items(), key=lambda kv: kv[1]["created_at"]))

    def tex_of(self, root, item_id):
        path = os.path.join(root, ".pending-import", item_id, "candidate.json")
        with open(path, encoding="utf-8") as f:
            return json.load(f)["tex"]

    def inbox_ids(self, root):
        listed = self.call("inbox_list", {"libPath": root})
        self.assertTrue(listed["ok"], listed)
        return [row["id"] for row in listed["value"]]

    def approved_file(self, root, qid):
        return os.path.join(root, "items", f"{qid}.q", "source.kvq")

    def start_run(self):
        self.q(".kv-sidebar [data-entry=inbox]").click()
        start = wait_for("the start-review button", lambda: self.w.js(
            "return [...document.querySelectorAll('button')].find((b) =>"
            " b.textContent.startsWith('开始审核') && !b.disabled) || null"), timeout=30)
        start.click()
        wait_for("the review run", lambda: self.w.js(
            "return document.querySelector('.kv-review-run .kv-review-pane') !== null"), timeout=20)

    def current(self):
        return self.w.js("const p = document.querySelector('.kv-review-run .kv-review-pane');"
                         " return p ? p.dataset.itemId : null")

    def press(self, *keys):
        ActionChains(self.w.driver).send_keys(*keys).perform()

    def approve_key(self):
        ActionChains(self.w.driver).key_down(Keys.CONTROL).send_keys(Keys.ENTER) \
            .key_up(Keys.CONTROL).perform()

    def blur(self):
        self.w.js("document.activeElement && document.activeElement.blur()")

    def wait_current(self, item_id):
        wait_for(f"the run on {item_id}", lambda: self.current() == item_id, timeout=20)

    def test_an_ocr_candidate_shows_its_page_image(self):
        # The scanned page lies in a folder of the user's own, outside every folder the window
        # may read from; listing the candidate lets the window show that one file.
        root = self.stage([("a.kvq", kvq("q-ocr-1", "第一题"))])
        (item_id,) = list(self.candidates(root))
        scans = tempfile.mkdtemp()
        page = os.path.join(scans, "第3页.png")
        with open(page, "wb") as f:
            f.write(png(6, 5))
        path = os.path.join(root, ".pending-import", item_id, "candidate.json")
        with open(path, encoding="utf-8") as f:
            candidate = json.load(f)
        candidate["source_type"] = "ocr"
        candidate["source_ref"] = page
        with open(path, "w", encoding="utf-8") as f:
            json.dump(candidate, f, ensure_ascii=False)
        self.start_run()
        shown = wait_for("the page image or its failure", lambda: self.w.js(
            "const p = document.querySelector('.kv-review-run .kv-review-image');"
            " if (!p) return null;"
            " if (p.querySelector('.kv-review-image-failed')) return 'failed';"
            " const img = p.querySelector('img');"
            " return img && img.complete && img.naturalWidth > 0"
            "   ? [img.naturalWidth, img.naturalHeight] : null"), timeout=30)
        self.assertEqual(shown, [6, 5])
        # Another picture of that folder stays out of reach.
        other = os.path.join(scans, "第4页.png")
        with open(other, "wb") as f:
            f.write(png(6, 5))
        refused = self.w.driver.execute_async_script(
            "const done = arguments[arguments.length - 1]; const img = new Image();"
            " img.onload = () => done('loaded'); img.onerror = () => done('refused');"
            " img.src = 'asset://localhost/' + encodeURIComponent(arguments[0]);", other)
        self.assertEqual(refused, "refused")

    def test_a_scan_whose_page_picture_is_missing_says_so_and_shows_no_path(self):
        # The candidate names the scanned document itself, a file of this computer; its page
        # picture is not there.
        root = self.stage([("a.kvq", kvq("q-ocr-2", "第二题"))])
        (item_id,) = list(self.candidates(root))
        scan = os.path.join(tempfile.mkdtemp(), "期中扫描.pdf")
        path = os.path.join(root, ".pending-import", item_id, "candidate.json")
        with open(path, encoding="utf-8") as f:
            candidate = json.load(f)
        candidate["source_type"] = "ocr"
        candidate["source_ref"] = scan
        with open(path, "w", encoding="utf-8") as f:
            json.dump(candidate, f, ensure_ascii=False)
        self.start_run()
        said = wait_for("the original's place", lambda: self.text(
            ".kv-review-run .kv-review-image-none p"), timeout=30)
        self.assertEqual(said, "这一页的页面图片不在了，无法显示原图；重新识别这一页可以再得到它")
        self.assertNotIn("期中扫描", self.text(".kv-review-run .kv-review-image"))
        self.shot("page-picture-missing")

    def test_a_text_without_a_question_environment_says_so(self):
        # Plain prose staged without AI: its candidate has no question environment at all.
        root = self.stage([("散文.txt", "这是一段没有题目环境的文字，只是一句说明。\n")])
        (item_id,) = self.candidates(root)
        self.assertNotIn("\\begin{question}", self.tex_of(root, item_id))
        self.start_run()
        self.wait_current(f"pending:{item_id}")
        reason = wait_for("the source-mode reason", lambda: self.text(
            ".kv-review-run .kv-source-reason"), timeout=20)
        self.assertEqual(reason, "源码须恰好含一个题目环境，请在源码模式编辑")

    def test_a_greyed_approval_says_why_and_a_missing_id_is_a_note(self):
        no_id = kvq("x", "没有编号的题").replace("%% id: x\n", "")
        root = self.stage([("a.kvq", kvq("q-bad-1", "答案不一致的题", answer="B")),
                           ("b.kvq", no_id)])
        # Staged in one call, the two may share a time: tell them by their text, not their order.
        staged = self.candidates(root)
        first = next(i for i, c in staged.items() if "答案不一致的题" in c["tex"])
        second = next(i for i in staged if i != first)
        self.start_run()
        pane = ".kv-review-run .kv-review-pane"

        def check_blocked():
            errors = wait_for("the lint errors", lambda: self.w.js(
                "return [...document.querySelectorAll(arguments[0] + ' .kv-review-lint.kv-issue-error')]"
                ".map((e) => e.textContent)", pane) or None, timeout=20)
            self.assertTrue(self.w.js(
                "return document.querySelector(arguments[0] + ' .kv-review-approve').disabled", pane))
            reason = self.text(f"{pane} .kv-review-blocked")
            self.assertIsNotNone(reason)
            self.assertIn("修正后才能入库", reason)
            self.assertIn(errors[0], reason)
            self.assertEqual(self.w.js(
                "return document.querySelector(arguments[0] + ' .kv-review-approve').title", pane),
                reason)

        def check_note():
            # It lacks only its id, which the approval gives: a note, and 入库 is open.
            note = wait_for("the id note", lambda: self.w.js(
                "const e = [...document.querySelectorAll(arguments[0] + ' .kv-review-lint')]"
                ".find((l) => l.dataset.rule === 'V-REQ'); return e ? [e.className, e.textContent] : null",
                pane), timeout=20)
            self.assertIn("kv-issue-info", note[0])
            self.assertNotIn("kv-issue-error", note[0])
            self.assertIn("入库时自动分配", note[1])
            # The check's line counts it as an information and is not coloured as an error.
            line = self.w.js("const e = document.querySelector(arguments[0] + "
                             "' .kv-issue[data-issue=lint]'); return e && [e.className, e.textContent]",
                             pane)
            self.assertEqual(line, ["kv-issue kv-issue-info", "检查发现 0 个错误、0 个警告、1 个提示"])
            self.assertFalse(self.w.js(
                "return document.querySelector(arguments[0] + ' .kv-review-approve').disabled", pane))
            self.assertIsNone(self.text(f"{pane} .kv-review-blocked"))

        # The run takes them in its own order; each is checked where it comes.
        shown = wait_for("the run on a candidate", lambda: self.current(), timeout=20)
        checks = {f"pending:{first}": check_blocked, f"pending:{second}": check_note}
        checks[shown]()
        self.blur()
        self.press("s")
        other = next(k for k in checks if k != shown)
        self.wait_current(other)
        checks[other]()

    def test_keys_approve_discard_skip_and_leave(self):
        root = self.stage([("a.kvq", kvq("q-run-1", "第一题")), ("b.kvq", kvq("q-run-2", "第二题")),
                           ("c.kvq", kvq("q-run-3", "第三题"))])
        ids = list(self.candidates(root))
        self.start_run()
        self.assertEqual(self.w.js("return document.querySelector('.kv-review-queue')"
                                   ".getAttribute('aria-label')"), "审核队列")
        first = self.current()
        self.assertTrue(first.startswith("pending:"), first)
        # Ctrl+Enter approves: the question's file appears in the library.
        first_item = first.split(":", 1)[1]
        qid = self.tex_of(root, first_item).split("%% id: ", 1)[1].split("\n", 1)[0]
        self.blur()
        self.approve_key()
        wait_for("the approved file", lambda: os.path.isfile(self.approved_file(root, qid)),
                 timeout=30)
        # The approval writes the question before it removes the staged candidate.
        wait_for("the candidate to go", lambda: first_item not in self.candidates(root),
                 timeout=20)
        wait_for("the next item", lambda: self.current() not in (None, first), timeout=20)
        second = self.current()
        # D arms, a second D discards: gone from the inbox, and no file.
        self.blur()
        self.press("d")
        wait_for("the armed notice", lambda: self.text(".kv-review-armed") == "再按一次 D 确认丢弃")
        self.assertIn(second, self.inbox_ids(root))
        self.press("d")
        wait_for("the discard", lambda: second not in self.inbox_ids(root), timeout=20)
        second_item = second.split(":", 1)[1]
        self.assertFalse(os.path.isdir(os.path.join(root, ".pending-import", second_item)))
        self.assertEqual(len(glob.glob(os.path.join(root, "items", "*.q"))), 1)
        wait_for("the third item", lambda: self.current() not in (None, first, second), timeout=20)
        third = self.current()
        # S skips: nothing changes in the inbox, and the round is done.
        self.blur()
        self.press("s")
        wait_for("the end of the round", lambda: self.text(".kv-review-done h2") == "本轮已处理完",
                 timeout=20)
        self.assertIn(third, self.inbox_ids(root))
        outcomes = self.w.js("return [...document.querySelectorAll('.kv-review-queue li[data-id]')]"
                             ".map((l) => [l.dataset.id, l.dataset.outcome])")
        self.assertEqual(dict(outcomes), {first: "approved", second: "discarded",
                                          third: "skipped"})
        self.assertEqual(sorted(i.split(":", 1)[1] for i in (first, second, third)), sorted(ids))
        self.shot("round-done")
        # Esc leaves the run.
        self.press(Keys.ESCAPE)
        wait_for("the run to close", lambda: self.w.js(
            "return document.querySelector('.kv-review-run') === null"), timeout=10)

    def test_the_run_shows_its_keys_and_they_do_what_it_says(self):
        root = self.stage([("a.kvq", kvq("q-hint-1", "第一题")), ("b.kvq", kvq("q-hint-2", "第二题"))])
        self.start_run()
        hint = wait_for("the keys of the run", lambda: self.text(".kv-review-run-keys"),
                        timeout=10)
        self.assertEqual(hint, "Ctrl+Enter 入库 · S 跳过 · D 丢弃 · ←/→ 切换")
        # On screen in the window, not clipped away below the pane.
        box = self.w.js("const r = document.querySelector('.kv-review-run-keys')"
                        ".getBoundingClientRect(); return [r.top, r.bottom, r.width,"
                        " window.innerHeight]")
        self.assertGreater(box[2], 0, box)
        self.assertGreaterEqual(box[0], 0, box)
        self.assertLessEqual(box[1], box[3], box)
        # Each key it names does what it names.
        first = self.current()
        self.blur()
        self.press(Keys.ARROW_RIGHT)
        wait_for("→ to move on", lambda: self.current() not in (None, first), timeout=10)
        second = self.current()
        self.press(Keys.ARROW_LEFT)
        wait_for("← to move back", lambda: self.current() == first, timeout=10)
        self.press("s")
        wait_for("S to skip", lambda: self.current() == second, timeout=20)
        self.assertIn(first, self.inbox_ids(root))
        self.press("d")
        wait_for("D to arm the discard", lambda: self.text(".kv-review-armed"), timeout=10)
        self.press("d")
        wait_for("D again to discard", lambda: second not in self.inbox_ids(root), timeout=20)
        # The round is done: only Esc counts now, and the keys are no longer offered.
        wait_for("the end of the round", lambda: self.text(".kv-review-done h2") == "本轮已处理完",
                 timeout=20)
        self.assertIsNone(self.w.js("return document.querySelector('.kv-review-run-keys')"))
        self.shot("run-keys")

    def test_a_material_candidate_is_reviewed_in_the_form(self):
        material = ("%%KOVRIN-META v=0.1\n%% id: q-mat-1\n%% type: 材料题\n%% subject: 数学\n"
                    "%%END-META\n\\begin{question}\n阅读下面的材料。\n\\begin{problem}\n第一问\n"
                    "\\begin{choices}\n\\item* 甲\n\\item 乙\n\\end{choices}\n\\end{problem}\n"
                    "\\end{question}\n")
        root = self.stage([("m.kvq", material)])
        (item,) = list(self.candidates(root))
        self.start_run()
        wait_for("the material form", lambda: self.w.js(
            "return document.querySelectorAll('.kv-review-run .kv-draft-problem').length === 1"),
            timeout=10)
        self.assertIsNone(self.w.js("return document.querySelector('.kv-review-run .cm-content')"))
        # A worked sub-question added in the form, with its solution: saved to the candidate.
        self.q(".kv-review-run .kv-draft-add-problem button[data-kind=solve]").click()
        self.q(".kv-review-run textarea[name=problem-1-stem]").send_keys("说明理由")
        self.q(".kv-review-run textarea[name=problem-1-solution]").send_keys("因为甲对")
        want = "\\begin{problem}说明理由\n\\begin{solution}因为甲对\\end{solution}\\end{problem}"
        wait_for("the saved sub-question", lambda: want in self.tex_of(root, item), timeout=10)
        self.blur()
        self.approve_key()
        wait_for("the approved file", lambda: os.path.isfile(self.approved_file(root, "q-mat-1")),
                 timeout=30)
        with open(self.approved_file(root, "q-mat-1"), encoding="utf-8") as f:
            approved = f.read()
        self.assertIn(want, approved)
        self.assertIn("\\item* 甲", approved)

    def type_stem(self, text):
        field = self.q(".kv-review-run textarea[name=draft-stem]")
        field.click()
        field.send_keys(Keys.END, text)

    def test_an_edit_is_saved_after_400_ms_and_before_an_approval(self):
        root = self.stage([("a.kvq", kvq("q-edit-a", "原题干一")), ("b.kvq", kvq("q-edit-b", "原题干二"))])
        self.start_run()
        item = self.current().split(":", 1)[1]
        before = self.tex_of(root, item)
        # When the page took the key, by the clock the file system stamps the saved file with.
        self.w.js("document.addEventListener('input', () => { window.kvLastInput = Date.now(); },"
                  " true)")
        self.type_stem("改")
        last_key = wait_for("the key in the page", lambda: self.w.js(
            "return window.kvLastInput || null")) / 1000
        # Not saved at once: while less than 400 ms have passed since the key, the file is as
        # it was (a machine too busy to look that soon sees the saved file's time below).
        looked = time.time()
        unsaved = self.tex_of(root, item)
        if looked - last_key < 0.35:
            self.assertEqual(unsaved, before)
        saved = wait_for("the saved edit", lambda: (lambda t: t if t != before else None)(
            self.tex_of(root, item)), timeout=10, step=0.02)
        written = os.stat(os.path.join(root, ".pending-import", item, "candidate.json")).st_mtime
        self.assertGreaterEqual(written - last_key, 0.39)
        stem = "原题干一" if "原题干一" in before else "原题干二"
        # The form writes the whole text anew; the stem carries the key typed.
        self.assertIn(f"\n{stem}改\n", saved)
        self.assertIn("%% id: q-edit-", saved)
        # An edit, and Ctrl+Enter at once: the approved file holds it.
        self.press(Keys.ARROW_RIGHT)  # in the text field: the caret moves, not the run
        self.assertEqual(self.current().split(":", 1)[1], item)
        self.type_stem("再改")
        qid = before.split("%% id: ", 1)[1].split("\n", 1)[0]
        self.approve_key()
        wait_for("the approved file", lambda: os.path.isfile(self.approved_file(root, qid)),
                 timeout=30)
        with open(self.approved_file(root, qid), encoding="utf-8") as f:
            approved = f.read()
        self.assertIn(f"\n{stem}改再改\n", approved)

    def test_text_before_the_question_survives_an_edit(self):
        root = self.stage([("a.kvq", kvq("q-wrap-1", "带前言的题"))])
        item = next(iter(self.candidates(root)))
        # The candidate's text gains lines the structured form cannot hold.
        wrapped = kvq("q-wrap-1", "带前言的题", before="前言：以下选自练习册。\n",
                      after="附注：请核对答案。\n")
        updated = self.call("import_update_pending", {"libPath": root, "itemId": item,
                                                       "tex": wrapped})
        self.assertTrue(updated["ok"], updated)
        self.start_run()
        wait_for("the source editor", lambda: self.w.js(
            "return document.querySelector('.kv-review-run .cm-content') !== null"), timeout=20)
        self.assertFalse(self.w.js(
            "return document.querySelector('.kv-review-run textarea[name=draft-stem]') !== null"))
        content = self.q(".kv-review-run .cm-content")
        content.click()
        content.send_keys(Keys.CONTROL, Keys.END)
        content.send_keys("%% 编辑过")
        saved = wait_for("the saved edit", lambda: (lambda t: t if t != wrapped else None)(
            self.tex_of(root, item)), timeout=10)
        self.assertEqual(saved, wrapped + "%% 编辑过")
        self.shot("wrapped")

    def side_pane_item(self):
        return self.w.js("const p = document.querySelector('.kv-inspector .kv-review-pane');"
                         " return p ? p.dataset.itemId : null")

    def test_the_side_pane_reviews_the_selected_item_and_the_arrows_move(self):
        root = self.stage([("a.kvq", kvq("q-insp-1", "检查器第一题")),
                           ("b.kvq", kvq("q-insp-2", "检查器第二题"))])
        self.q(".kv-sidebar [data-entry=inbox]").click()
        cards = wait_for("the two cards", lambda: (lambda ids: ids if len(ids) == 2 else None)(
            self.w.js("return [...document.querySelectorAll('.kv-inbox-card')]"
                      ".map((c) => c.dataset.item)")), timeout=30)
        self.w.js("document.querySelector(`.kv-inbox-card[data-item='${arguments[0]}']`).click()",
                  cards[0])
        wait_for("the pane of the first card", lambda: self.side_pane_item() == cards[0],
                 timeout=20)
        self.blur()
        self.press(Keys.ARROW_RIGHT)
        wait_for("the pane of the second card", lambda: self.side_pane_item() == cards[1],
                 timeout=10)
        self.press(Keys.ARROW_LEFT)
        wait_for("the pane of the first card again", lambda: self.side_pane_item() == cards[0],
                 timeout=10)
        # A discard from the pane: gone from the inbox, and the pane moves to the other item.
        self.q(".kv-inspector .kv-review-discard").click()
        wait_for("the discard", lambda: cards[0] not in self.inbox_ids(root), timeout=20)
        wait_for("the pane of the remaining item", lambda: self.side_pane_item() == cards[1],
                 timeout=20)
        self.assertEqual(self.inbox_ids(root), [cards[1]])
        self.shot("side-pane")

    def test_a_blank_typed_key_by_key_into_a_worked_stem_stays_in_the_candidate(self):
        # A worked question as the block import writes one: no id, no answer, a solution.
        worked = ("%%KOVRIN-META v=0.1\n%% subject: 数学\n%% type: 解答题\n%%END-META\n\n"
                  "\\begin{question}\n已知 $x+1=4$，求 $x$。\n\\end{question}\n"
                  "\\begin{solution}\n$x=3$\n\\end{solution}")
        root = self.stage([("protocol-import-1.tex", worked)])
        item = next(iter(self.candidates(root)))
        self.q(".kv-sidebar [data-entry=inbox]").click()
        card = wait_for("the card", lambda: self.w.js(
            "return document.querySelector('.kv-inbox-card')"), timeout=30)
        card.click()
        field = wait_for("the stem box", lambda: self.w.js(
            "return document.querySelector('.kv-inspector textarea[name=draft-stem]')"),
                         timeout=20)
        field.click()
        field.send_keys(Keys.CONTROL, Keys.END)
        shown = ("const p = document.querySelector('.kv-inspector .kv-review-pane');"
                 " const t = p && p.querySelector('textarea[name=draft-stem]');"
                 " if (t) return t.value;"
                 " const c = p && p.querySelector('.cm-content');"
                 " return c ? c.textContent : ''")
        typed = ""
        # Key by key, as a teacher types: each key shows in the pane before the next one.
        for key in " \\fillin[3]":
            self.press(key)
            typed += key
            wait_for(f"the key {key!r} in the pane", lambda: "求 $x$。" + typed in self.w.js(shown),
                     timeout=10)
        # The blank made the worked question a fill-in one: the form gave way to the source,
        # said why, and the source holds every key, the solution and the rest.
        self.assertTrue(self.w.js(
            "return document.querySelector('.kv-inspector .kv-review-pane .cm-content') !== null"))
        self.assertEqual(self.text(".kv-inspector .kv-review-form-error"),
                         "结构化结果与源码不一致，已切换到源码模式")
        saved = wait_for("the saved candidate", lambda: (lambda t: t if "[3]" in t else None)(
            self.tex_of(root, item)), timeout=10)
        self.assertIn("\n已知 $x+1=4$，求 $x$。 \\fillin[3]\n\\end{question}", saved)
        self.assertIn("\\begin{solution}\n$x=3$\n\\end{solution}", saved)
        self.assertIn("%% type: 解答题", saved)
        self.shot("typed-blank")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
