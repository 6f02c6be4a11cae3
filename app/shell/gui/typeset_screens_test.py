#!/usr/bin/env python3
"""Question text as a teacher reads it on the screens beyond the stem and the detail, in the real
window against the real back end: a choice question's options, answer and solution on the card,
in the composer, in the inbox's pending list and in 最近删除, both versions of a question in the
cloud conflict dialog after a sync with the fake cloud (tests/fakes/cloud/server.mjs), and the
solution written after a question's sub-questions on every screen that shows solutions.

  typeset_screens_test.py <program> <artefact folder> [unittest names...]

Screenshots are kept in the artefact folder (frame-<test>-<label>.png).
"""
import os
import sys
import tempfile
import unittest

from selenium.webdriver.common.by import By

from browser_detail_test import kvq, write_item
from settings_test import SHOWN, SettingsWindowTest
from window_test import wait_for

# Source that must never reach a teacher's screen as text.
SOURCE = ("$", "\\{", "\\item", "\\begin", "\\end", "%%", "KOVRIN")

STEM = "设集合 $A=\\{1,2\\}$，则 $A$ 的子集是"
CHOICES = ("\\begin{choices}\n\\item $\\{1\\}$\n\\item $\\{2\\}$\n\\item* $\\{1,2\\}$\n"
           "\\item $\\varnothing$\n\\end{choices}")
SOLUTION = "\\begin{solution}\n由 $x^2-3x+2=0$ 得 $x=1$ 或 $x=2$。\n\\end{solution}\n"


def choice_question(qid):
    return kvq(qid, {"type": "单选题", "answer": "[C]"}, f"{STEM}\n{CHOICES}", SOLUTION)


class TypesetScreensTest(SettingsWindowTest):
    def shown(self, selector, timeout=20):
        return wait_for(f"the text of {selector}", lambda: self.w.js(SHOWN, selector),
                        timeout=timeout)

    def assert_typeset(self, selector, formulas):
        """The part under `selector` shows no source and typesets at least these formulas."""
        shown = wait_for(f"the formulas of {selector}", lambda: (lambda s: s if s and all(
            f in s["formulas"] for f in formulas) else None)(self.w.js(SHOWN, selector)),
            timeout=20)
        for raw in SOURCE:
            self.assertNotIn(raw, shown["text"], f"{selector}: {shown['text']}")
        return shown

    def open_inbox(self):
        wait_for("the inbox entry", lambda: self.w.js(
            "const b = document.querySelector('[data-entry=inbox]');"
            " if (b) b.click(); return b !== null"), timeout=30)

    def test_a_choice_question_reads_typeset_on_the_card_composer_inbox_and_recently_deleted(self):
        root = self.make_library(questions={})
        path = write_item(root, "q-set", choice_question("q-set"))
        self.open_with_history([root])
        wait_for("the question", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-stem[data-qid=q-set]"), timeout=40)

        # The card: stem, choices, answer and solution typeset, no source left as text.
        self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                  ".find((b) => b.textContent === '卡片视图').click()")
        card = ".kv-view-card .kv-card[data-qid=q-set]"
        self.assert_typeset(f"{card} [data-field=choices]",
                            ["\\{1\\}", "\\{2\\}", "\\{1,2\\}", "\\varnothing"])
        self.assertEqual(self.shown(f"{card} [data-field=choices]")["text"], "A.   B.   C.   D. ")
        self.assert_typeset(f"{card} [data-field=solution]", ["x^2-3x+2=0", "x=1", "x=2"])
        self.assertEqual(self.shown(f"{card} [data-field=answer]")["text"], "C")
        self.assert_typeset(card, ["A=\\{1,2\\}", "A"])
        self.shot("card")

        # The composer, opened from the basket: the row and the paper canvas.
        self.q(f"{card}").click()
        wait_for("the detail", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-detail[data-qid=q-set] .kv-detail-basket"), timeout=20)[0].click()
        wait_for("the basket", lambda: self.text(".kv-basket-badge") == "1", timeout=20)
        self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                  ".find((b) => b.textContent.startsWith('试题篮')).click()")
        wait_for("the drawer", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-basket-compose"), timeout=20)[0].click()
        self.assert_typeset("[data-testid=group-item] .kv-composer-stem", ["A=\\{1,2\\}"])
        canvas = self.assert_typeset("[data-testid=paper-canvas]",
                                     ["A=\\{1,2\\}", "\\{1\\}", "\\{1,2\\}", "x^2-3x+2=0"])
        self.assertIn("答案：C", canvas["text"])
        self.shot("composer")
        self.q("[data-testid=composer-close]").click()
        wait_for("the composer closed", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, "[data-testid=exam-composer]"), timeout=20)

        # The inbox: the same question staged from a file, on its card and in the batch list.
        work = tempfile.mkdtemp(dir=os.environ["HOME"])
        staged_file = os.path.join(work, "集合.kvq")
        with open(staged_file, "w", encoding="utf-8") as f:
            f.write(choice_question("q-set-new"))
        staged = self.call("import_stage_files", {"libPath": root, "paths": [staged_file],
                                                  "aiProvider": None, "aiModel": None,
                                                  "aiApiKey": None})
        self.assertTrue(staged["ok"], staged)
        self.open_inbox()
        self.assert_typeset(".kv-inbox-card .kv-inbox-card-stem", ["A=\\{1,2\\}"])
        self.assert_typeset(".kv-batch-row .kv-batch-stem", ["A=\\{1,2\\}"])
        self.shot("inbox")

        # 最近删除: the deleted question with its choices, as the card shows them.
        os.remove(path)
        self.q(".kv-recently-deleted-trigger").click()
        self.assert_typeset(".kv-recently-deleted li .kv-deleted-preview",
                            ["A=\\{1,2\\}", "\\{1\\}", "\\{2\\}", "\\{1,2\\}"])
        self.assertEqual(self.w.js("return document.querySelectorAll("
                                   "'.kv-recently-deleted li .kv-q-choices > li').length"), 4)
        self.shot("recently-deleted")

    def test_a_conflict_in_the_second_problem_shows_in_both_columns(self):
        cloud = self.signed_in_at_the_fake_cloud()
        stem = "已知函数 $f(x)=\\dfrac{2x+1}{x-1}$。"
        second = "求 $f(x)$ 的单调区间。"
        body = (f"{stem}\n\\begin{{problem}}\n求 $f(2)$ 的值。\n\\end{{problem}}\n"
                f"\\begin{{problem}}\n{second}\n\\end{{problem}}")
        original = kvq("q-1", {"type": "解答题"}, body)
        mine = original.replace(second, "求 $f(x)$ 在 $(1,+\\infty)$ 上的单调性。")
        theirs = original.replace(second, "求 $f(x)$ 的值域。")
        root, library_id = self.registered_library(cloud, {"q-1": body})
        path = os.path.join(root, "items", "q-1.q", "source.kvq")
        self.sync_now("上传 1 项，下载 0 项，跳过 0 项")

        # Both devices change the second sub-question; the sync cannot merge them.
        self.leave_cloud_conflict(cloud, library_id, path, mine, theirs)
        self.q(".kv-sync-conflicts").click()
        wait_for("the cloud conflict", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-cloud-conflict .kv-cloud-theirs"), timeout=20)

        # The title: the stem typeset.
        title = self.assert_typeset(".kv-cloud-conflict h3", ["f(x)=\\dfrac{2x+1}{x-1}"])
        self.assertEqual(title["text"], "云端冲突：已知函数 。")
        # Each column holds the whole version; the second sub-question is marked in both and
        # shows that version's text, the first is not marked.
        for side, formulas in (("mine", ["f(x)", "(1,+\\infty)"]), ("theirs", ["f(x)"])):
            column = f".kv-cloud-{side}"
            self.assert_typeset(column, ["f(x)=\\dfrac{2x+1}{x-1}", "f(2)"])
            self.assertEqual(self.w.js(
                "return [...document.querySelectorAll(arguments[0] + ' [data-changed]')]"
                ".map((p) => p.dataset.part)", column), ["problem.1.stem"])
            changed = self.assert_typeset(f"{column} [data-part='problem.1.stem']", formulas)
            self.assertEqual(changed["formulas"], formulas)
            self.assertEqual(changed["text"], {"mine": "求  在  上的单调性。",
                                               "theirs": "求  的值域。"}[side])
        self.shot("cloud-conflict")

        # Keeping the local version writes it and settles the conflict.
        self.q(".kv-cloud-keep-mine").click()
        wait_for("no conflict left", lambda: self.text(".kv-sync-conflicts") is None, timeout=30)
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), mine)

    def test_the_solution_after_two_sub_questions_shows_on_every_screen(self):
        cloud = self.signed_in_at_the_fake_cloud()
        body = ("已知函数 $f(x)=x^2+1$。\n\\begin{problem}\n求 $f(1)$ 的值。\n\\end{problem}\n"
                "\\begin{problem}\n求 $f(2)$ 的值。\n\\end{problem}")
        solution = "由 $f(1)=2$，$f(2)=5$ 得两问的值。"
        original = kvq("q-1", {"type": "解答题"}, body,
                       f"\\begin{{solution}}\n{solution}\n\\end{{solution}}\n")
        root, library_id = self.registered_library(cloud, {"q-1": body})
        path = os.path.join(root, "items", "q-1.q", "source.kvq")
        with open(path, "w", encoding="utf-8") as f:
            f.write(original)
        self.sync_now("上传 1 项")

        # The card.
        self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                  ".find((b) => b.textContent === '卡片视图').click()")
        card = ".kv-view-card .kv-card[data-qid='q-1']"
        shown = self.assert_typeset(f"{card} [data-field=solution]", ["f(1)=2", "f(2)=5"])
        self.assertEqual(shown["text"], "由 ， 得两问的值。")
        self.shot("solution-card")

        # The detail: the reference solution under its heading, after the sub-questions.
        self.q(card).click()
        detail = ".kv-detail[data-qid='q-1'] > section.kv-detail-solution"
        shown = self.assert_typeset(detail, ["f(1)=2", "f(2)=5"])
        self.assertEqual(shown["text"], "参考答案由 ， 得两问的值。")
        self.assertEqual(self.w.js("return document.querySelectorAll("
                                   "'.kv-detail[data-qid=\\'q-1\\'] .kv-detail-problems > li')"
                                   ".length"), 2)
        self.shot("solution-detail")

        # The composer's paper canvas.
        self.q(".kv-detail[data-qid='q-1'] .kv-detail-basket").click()
        wait_for("the basket", lambda: self.text(".kv-basket-badge") == "1", timeout=20)
        self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                  ".find((b) => b.textContent.startsWith('试题篮')).click()")
        wait_for("the drawer", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-basket-compose"), timeout=20)[0].click()
        self.assert_typeset("[data-testid=paper-canvas] [data-part=solution]",
                            ["f(1)=2", "f(2)=5"])
        self.shot("solution-composer")
        self.q("[data-testid=composer-close]").click()
        wait_for("the composer closed", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, "[data-testid=exam-composer]"), timeout=20)

        # The editor's preview.
        wait_for("the edit button", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-detail[data-qid='q-1'] .kv-detail-edit"), timeout=20)[0].click()
        self.assert_typeset(".kv-editor .kv-editor-preview", ["f(1)", "f(2)", "f(1)=2", "f(2)=5"])
        self.shot("solution-editor")
        self.q(".kv-editor-back").click()
        wait_for("the editor closed", lambda: not self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-editor"), timeout=20)

        # Both devices change the solution; the conflict dialog shows each version's, marked.
        mine = original.replace("得两问的值", "即得")
        theirs = original.replace("$f(2)=5$", "$f(2)=4+1$")
        self.leave_cloud_conflict(cloud, library_id, path, mine, theirs)
        self.q(".kv-sync-conflicts").click()
        wait_for("the cloud conflict", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-cloud-conflict .kv-cloud-theirs"), timeout=20)
        for side, formulas, text in (("mine", ["f(1)=2", "f(2)=5"], "参考答案由 ， 即得。"),
                                     ("theirs", ["f(1)=2", "f(2)=4+1"], "参考答案由 ， 得两问的值。")):
            column = f".kv-cloud-{side}"
            self.assertEqual(self.w.js(
                "return [...document.querySelectorAll(arguments[0] + ' [data-changed]')]"
                ".map((p) => p.dataset.part)", column), ["solution"])
            changed = self.assert_typeset(f"{column} [data-part=solution]", formulas)
            self.assertEqual((changed["formulas"], changed["text"]), (formulas, text))
        self.shot("solution-conflict")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
