#!/usr/bin/env python3
"""The review inbox in the real desktop window, against the real back end: candidates are
staged by the back end's own commands (question files, and OCR through the fake MinerU and
chat services on 127.0.0.1), then counted, filtered and approved from the screen.

  inbox_test.py <program> <artefact folder> [unittest names...]

run_gui.sh gives a display, a session bus and a fresh HOME.
"""
import glob
import hashlib
import json
import os
import re
import sys
import tempfile
import unittest

from desktop_test import (SOURCE_DIR, FakeChat, FakeMineru, exercise_pages,  # noqa: E402
                          libreoffice_pdf, mineru_archive)
from frame_test import FrameWindowTest  # noqa: E402
from window_test import wait_for  # noqa: E402


def kvq(qid, stem, answer="A", body_answer="A"):
    """A choice question file; a META answer other than the body's starred choice is a lint
    error of the approval's gate."""
    choices = "".join(("\\item* " if c == body_answer else "\\item ") + f"选项{c}\n"
                      for c in "AB")
    return (f"%%KOVRIN-META v=0.1\n%% id: {qid}\n%% type: 单选题\n%% subject: 数学\n"
            f"%% answer: [{answer}]\n%%END-META\n\\begin{{question}}\n{stem}\n"
            f"\\begin{{choices}}\n{choices}\\end{{choices}}\n\\end{{question}}\n")


class FailingChat(FakeChat):
    """The chat fake answering every request with a server error."""

    def __init__(self, folder):
        import subprocess
        with open(os.path.join(folder, "script.json"), "w", encoding="utf-8") as f:
            json.dump({"replies": [{"status": 500, "body": "{\"error\": \"overloaded\"}"}]}, f)
        port_file = os.path.join(folder, "port")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(SOURCE_DIR, "app", "import_extract", "testdata",
                                          "fake_openai_server.py"),
             os.path.join(folder, "script.json"), os.path.join(folder, "requests.jsonl"),
             port_file])
        wait_for("the chat fake", lambda: os.path.exists(port_file), timeout=20)
        with open(port_file) as f:
            self.url = "http://127.0.0.1:" + f.read().strip()


class InboxWindowTest(FrameWindowTest):
    def library(self, questions=None):
        """A new library with the given question files, opened in the window."""
        location = tempfile.mkdtemp(dir=os.environ["HOME"])
        made = self.call("create_library", {"location": location, "name": "高一数学",
                                            "subject": "数学", "stage": "高中", "force": False})
        self.assertTrue(made["ok"], made)
        root = made["value"]["path"]
        for qid, text in (questions or {}).items():
            folder = os.path.join(root, "questions", qid)
            os.makedirs(folder)
            with open(os.path.join(folder, "source.kvq"), "w", encoding="utf-8") as f:
                f.write(text)
        self.open_with_history([root])
        return root

    def stage_files(self, root, files):
        """Stages question files through the back end's file import (no AI)."""
        work = tempfile.mkdtemp(dir=os.environ["HOME"])
        paths = []
        for name, text in files.items():
            paths.append(os.path.join(work, name))
            with open(paths[-1], "w", encoding="utf-8") as f:
                f.write(text)
        staged = self.call("import_stage_files", {"libPath": root, "paths": paths,
                                                  "aiProvider": None, "aiModel": None,
                                                  "aiApiKey": None})
        self.assertTrue(staged["ok"], staged)
        return staged["value"]

    def inbox_rows(self, root):
        listed = self.call("inbox_list", {"libPath": root})
        self.assertTrue(listed["ok"], listed)
        return listed["value"]

    def open_inbox(self):
        wait_for("the inbox entry", lambda: self.w.js(
            "const b = document.querySelector('[data-entry=inbox]');"
            " if (b) b.click(); return b !== null"), timeout=30)
        wait_for("the inbox screen", lambda: self.w.js(
            "return document.querySelector('.kv-inbox-count') !== null"
            " && document.querySelector('.kv-inbox-empty, .kv-inbox-card, .kv-inbox-failed')"
            " !== null"), timeout=30)

    def select(self, selector, value):
        self.w.js("const s = document.querySelector(arguments[0]);"
                  " const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype,"
                  " 'value').set; set.call(s, arguments[1]);"
                  " s.dispatchEvent(new Event('change', {bubbles: true}))", selector, value)

    def cards(self):
        return self.w.js("return [...document.querySelectorAll('.kv-inbox-card')]"
                         ".map((c) => c.dataset.item)")

    def library_files(self, root):
        return sorted(glob.glob(os.path.join(root, "items", "*.q", "source.kvq")))

    def test_counts_and_filters_follow_the_inbox(self):
        root = self.library()
        self.stage_files(root, {"a.kvq": kvq("q-inbox-a", "第一题"),
                                "b.kvq": kvq("q-inbox-b", "第二题"),
                                "c.kvq": kvq("q-inbox-c", "第三题")})
        self.open_inbox()
        rows = self.inbox_rows(root)
        self.assertEqual(len(rows), 3)
        wait_for("the header count", lambda: self.text(".kv-inbox-count") == "3", timeout=20)
        self.assertEqual(sorted(self.cards()), sorted(r["id"] for r in rows))
        # The sidebar counts the same rows.
        wait_for("the sidebar count", lambda: self.text("[data-entry=inbox] .kv-count") == "3",
                 timeout=20)
        # Files staged without AI are text-direct candidates, ready to import.
        self.select(".kv-inbox-status-filter", "needs_review")
        wait_for("nothing left", lambda: self.text(".kv-inbox-count") == "0/3", timeout=10)
        self.assertIn("没有符合条件的项", self.text(".kv-inbox-nomatch"))
        self.shot("no-match")
        self.q(".kv-inbox-clear-filters").click()
        wait_for("all again", lambda: self.text(".kv-inbox-count") == "3", timeout=10)
        self.select(".kv-inbox-source-filter", "text")
        wait_for("the text bucket", lambda: self.text(".kv-inbox-count") == "3/3", timeout=10)
        self.select(".kv-inbox-source-filter", "excel")
        wait_for("the excel bucket", lambda: self.text(".kv-inbox-count") == "0/3", timeout=10)
        self.select(".kv-inbox-source-filter", "all")
        # Discarding one from its card: the back end's list and both counts lose it.
        first = self.cards()[0]
        self.q(f".kv-inbox-card[data-item='{first}'] .kv-inbox-discard").click()
        wait_for("two rows", lambda: self.text(".kv-inbox-count") == "2", timeout=20)
        self.assertEqual(len(self.inbox_rows(root)), 2)
        self.assertNotIn(first, [r["id"] for r in self.inbox_rows(root)])
        wait_for("the sidebar count after the discard",
                 lambda: self.text("[data-entry=inbox] .kv-count") == "2", timeout=20)
        # The history lists what was staged.
        self.q(".kv-inbox-history-toggle").click()
        wait_for("the history", lambda: self.w.js(
            "return document.querySelectorAll('.kv-inbox-history li[data-event]').length") > 0,
            timeout=20)
        self.assertIn("import.staged", self.w.js(
            "return [...document.querySelectorAll('.kv-inbox-history li')]"
            ".map((l) => l.dataset.event)"))
        self.shot("history")

    def test_batch_confirmation_imports_and_reassigns_a_taken_id(self):
        root = self.library({"q-taken-1": kvq("q-taken-1", "题库里已有的题")})
        staged = self.stage_files(root, {"clean.kvq": kvq("q-new-1", "新的一题"),
                                         "lint.kvq": kvq("q-new-2", "答案不符的题", answer="B"),
                                         "taken.kvq": kvq("q-taken-1", "与已有题同 id 的新题")})
        self.assertEqual(staged["failures"], [])
        by_name = {c["source_ref"].split("#")[0]: c["item_id"] for c in staged["candidates"]}
        clean, lint, taken = (next(v for k, v in by_name.items() if k.endswith(n))
                              for n in ("clean.kvq", "lint.kvq", "taken.kvq"))
        self.open_inbox()
        rows = "return [...document.querySelectorAll('.kv-batch-row')].map((r) =>" \
               " [r.dataset.item, r.querySelector('input').checked])"
        got = wait_for("the batch box", lambda: (lambda r: r if len(r) == 3 else None)(
            self.w.js(rows)), timeout=20)
        # All but the lint error are pre-selected.
        self.assertEqual(dict(got), {clean: True, lint: False, taken: True})
        self.assertEqual(self.text(f".kv-batch-row[data-item='{lint}'] .kv-batch-lint"),
                         "检查发现 1 个错误、0 个警告、0 个提示")
        self.shot("batch")
        before = self.library_files(root)
        self.q(".kv-batch-import").click()
        error = wait_for("the clash on the taken id", lambda: self.text(
            f".kv-batch-row[data-item='{taken}'] .kv-batch-error"), timeout=30)
        self.assertIn("重新分配", error)
        self.assertIn("q-taken-1", error)
        # The clean one is in the library under its own id, the taken one and the lint one not.
        self.assertEqual(self.library_files(root),
                         sorted(before + [os.path.join(root, "items", "q-new-1.q",
                                                       "source.kvq")]))
        wait_for("the box without the imported row", lambda: sorted(
            r[0] for r in self.w.js(rows)) == sorted([lint, taken]), timeout=20)
        self.shot("clash")
        self.q(f".kv-batch-row[data-item='{taken}'] .kv-batch-reassign").click()
        wait_for("only the lint row left", lambda: [r[0] for r in self.w.js(rows)] == [lint],
                 timeout=30)
        added = sorted(set(self.library_files(root)) - set(before))
        self.assertEqual(len(added), 2, added)
        reassigned = [p for p in added if "q-new-1.q" not in p][0]
        with open(reassigned, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("与已有题同 id 的新题", text)
        self.assertNotIn("%% id: q-taken-1\n", text)
        # The library's own question is untouched, and the inbox keeps only the lint row.
        with open(os.path.join(root, "questions", "q-taken-1", "source.kvq"),
                  encoding="utf-8") as f:
            self.assertIn("题库里已有的题", f.read())
        self.assertEqual([r["id"] for r in self.inbox_rows(root)], ["pending:" + lint])
        wait_for("the header count", lambda: self.text(".kv-inbox-count") == "1", timeout=20)

    def test_ocr_batch_takes_the_eligible_recognised_questions(self):
        self.w.driver.set_script_timeout(180)
        root = self.library()
        work = tempfile.mkdtemp(dir=os.environ["HOME"])
        # Two documents whose printed answers say A; the second is checked by a chat that
        # answers B, so its answers do not verify.
        docs = {"good": exercise_pages(2, "A"), "bad": exercise_pages(1, "A")}
        pdfs = {name: libreoffice_pdf(work, name, pages) for name, pages in docs.items()}
        archives = {}
        for name, pdf in pdfs.items():
            with open(pdf, "rb") as f:
                archives[hashlib.sha256(f.read()).hexdigest()] = mineru_archive(docs[name])
        mineru = FakeMineru(archives)
        self.addCleanup(mineru.stop)
        saved = self.call("ocr_custom_upsert", {"libPath": root, "config": {
            "name": "本机", "ident": "", "base_url": mineru.url,
            "api_format": "mineru_compatible"}})
        self.assertTrue(saved["ok"], saved)
        self.assertTrue(self.call("ai_set_consent", {"libPath": root, "consented": True})["ok"])
        item_ids = {}
        for name, letter in (("good", "A"), ("bad", "B")):
            chat_dir = tempfile.mkdtemp(dir=work)
            chat = FakeChat(chat_dir, letter)
            try:
                self.assertTrue(self.call("ai_update_settings", {
                    "libPath": root, "defaultProvider": {"kind": "lm_studio"},
                    "ollamaEndpoint": None, "lmstudioEndpoint": chat.url + "/v1",
                    "selectedModel": "local"})["ok"])
                done = self.call("ocr_import", {"input": {
                    "libPath": root, "ocrProvider": {"kind": "custom", "name": "本机"},
                    "ocrApiKey": "", "aiProvider": {"kind": "lm_studio"}, "aiModel": "local",
                    "aiApiKey": "", "maxAiWindows": None, "filePath": pdfs[name]}})
                self.assertTrue(done["ok"], done)
                item_ids[name] = [c["item_id"] for c in done["value"]["candidates"]]
            finally:
                chat.stop()
        self.assertEqual((len(item_ids["good"]), len(item_ids["bad"])), (2, 1), item_ids)
        listed = {r["candidate"]["item_id"]: r["candidate"] for r in self.inbox_rows(root)}
        self.assertEqual({listed[i]["answer_verification"]["status"] for i in item_ids["good"]},
                         {"verified"})
        self.assertEqual(listed[item_ids["bad"][0]]["answer_verification"]["status"],
                         "mismatch")

        # The embedding comparison cannot run here (no embedding model is set up), which every
        # recognised candidate carries as a review flag.
        for i in item_ids["good"]:
            self.assertEqual([(f["code"], f["severity"]) for f in listed[i]["flags"]],
                             [("SEMANTIC_DEDUP_UNAVAILABLE", "info")], listed[i])
        # The check's own note (which names its settings' internal words) stays in the file;
        # the reader is told the catalogue's words for the flag.
        self.assertIn("embedding", listed[item_ids["good"][0]]["flags"][0]["reason"])
        unavailable = "未做相似题检查，请自行核对是否重复"

        self.open_inbox()
        rows = ("return [...document.querySelectorAll('.kv-ocr-row')].map((r) => [r.dataset.item,"
                " r.dataset.eligible, r.querySelector('.kv-ocr-reason')?.textContent ?? null,"
                " r.querySelector('input').disabled])")

        def verdicts(count):
            got = wait_for("the OCR box", lambda: (lambda r: r if len(r) == count else None)(
                self.w.js(rows)), timeout=30)
            return {item: (eligible, reason, disabled) for item, eligible, reason, disabled in got}

        # The answer check comes before the flags; the verified ones stop at their flag.
        seen = verdicts(3)
        self.assertEqual(seen[item_ids["bad"][0]],
                         ("false", "需要人工审核：答案核验未通过：不一致", True))
        for item in item_ids["good"]:
            self.assertEqual(seen[item], ("false", f"需要人工审核：AI 标记了可能的问题：{unavailable}",
                                          True))
        self.assertEqual(self.text(".kv-ocr-batch h3"), "OCR 批量入库（跳过逐题校对）")
        self.assertTrue(self.w.js("return document.querySelector('.kv-ocr-import').disabled"))
        self.shot("ocr-ineligible")

        # What a comparison that found no match leaves: the same candidates without the flag.
        for item in item_ids["good"]:
            path = os.path.join(root, ".pending-import", item, "candidate.json")
            with open(path, encoding="utf-8") as f:
                stored = json.load(f)
            stored["flags"] = []
            with open(path, "w", encoding="utf-8") as f:
                json.dump(stored, f, ensure_ascii=False)
        self.q(".kv-inbox-refresh").click()
        wait_for("the verified rows eligible", lambda: all(
            verdicts(3)[i] == ("true", None, False) for i in item_ids["good"]), timeout=30)
        self.assertEqual(verdicts(3)[item_ids["bad"][0]][0], "false")
        for item in item_ids["good"]:
            self.q(f".kv-ocr-row[data-item='{item}'] input").click()
        self.shot("ocr-selected")
        before = self.library_files(root)
        self.q(".kv-ocr-import").click()
        # Both are in the library, waiting for review; the inbox lists them as library rows.
        wait_for("two new library files", lambda: len(self.library_files(root)) == len(before) + 2,
                 timeout=60)
        wait_for("the box with the unverified row only", lambda: [r[0] for r in self.w.js(rows)]
                 == [item_ids["bad"][0]], timeout=30)
        self.assertEqual(sorted((r["origin"], r["status"]) for r in self.inbox_rows(root)),
                         [("library", "needs_review"), ("library", "needs_review"),
                          ("pending", "needs_review")])
        for path in set(self.library_files(root)) - set(before):
            with open(path, encoding="utf-8") as f:
                self.assertIn("needs_review", f.read())
        wait_for("the header count", lambda: self.text(".kv-inbox-count") == "3", timeout=20)

    def toasts(self):
        return self.w.js("return [...document.querySelectorAll('.kv-toast-text')]"
                         ".map((t) => t.textContent)")

    def test_raw_text_is_restructured_with_ai(self):
        root = self.library()
        work = tempfile.mkdtemp(dir=os.environ["HOME"])
        text = "\n".join(exercise_pages(2, "A"))
        # Without AI a plain text is staged whole, waiting to be restructured.
        self.stage_files(root, {"raw.txt": text})
        rows = self.inbox_rows(root)
        self.assertEqual(len(rows), 1, rows)
        raw = rows[0]["candidate"]
        self.assertEqual((raw["confidence"], raw["type"]), (0, None))
        self.assertTrue(raw["note"])
        self.open_inbox()
        wait_for("the restructure button", lambda: self.w.js(
            "return document.querySelector('.kv-inbox-restructure') !== null"), timeout=20)
        self.q(".kv-inbox-restructure").click()
        wait_for("the AI hint", lambda: "AI 功能未开启，部分操作不可用" in self.toasts(), timeout=20)
        self.assertEqual([r["id"] for r in self.inbox_rows(root)], [rows[0]["id"]])

        chat = FakeChat(work, "A")
        self.addCleanup(chat.stop)
        self.assertTrue(self.call("ai_set_consent", {"libPath": root, "consented": True})["ok"])
        self.assertTrue(self.call("ai_update_settings", {
            "libPath": root, "defaultProvider": {"kind": "lm_studio"}, "ollamaEndpoint": None,
            "lmstudioEndpoint": chat.url + "/v1", "selectedModel": "local"})["ok"])
        self.q(".kv-inbox-restructure").click()
        wait_for("the done report", lambda: "已重新整理 1 项" in self.toasts(), timeout=60)
        after = self.inbox_rows(root)
        # The whole text became its two questions; nothing raw is left, and the button goes.
        self.assertEqual(sorted(r["candidate"]["type"] for r in after), ["单选题", "单选题"], after)
        self.assertTrue(all(r["candidate"]["confidence"] > 0 for r in after), after)
        wait_for("two cards and no restructure button", lambda: len(self.cards()) == 2 and
                 self.w.js("return document.querySelector('.kv-inbox-restructure') === null"),
                 timeout=20)
        self.shot("restructured")

    def test_failed_pages_are_listed_and_retried(self):
        self.w.driver.set_script_timeout(180)
        root = self.library()
        work = tempfile.mkdtemp(dir=os.environ["HOME"])
        pages = exercise_pages(2, "A")
        pdf = libreoffice_pdf(work, "doc", pages)
        with open(pdf, "rb") as f:
            mineru = FakeMineru({hashlib.sha256(f.read()).hexdigest(): mineru_archive(pages)})
        self.addCleanup(mineru.stop)
        chat = FailingChat(tempfile.mkdtemp(dir=work))
        self.addCleanup(chat.stop)
        self.assertTrue(self.call("ocr_custom_upsert", {"libPath": root, "config": {
            "name": "本机", "ident": "", "base_url": mineru.url,
            "api_format": "mineru_compatible"}})["ok"])
        self.assertTrue(self.call("ai_set_consent", {"libPath": root, "consented": True})["ok"])
        self.assertTrue(self.call("ai_update_settings", {
            "libPath": root, "defaultProvider": {"kind": "lm_studio"}, "ollamaEndpoint": None,
            "lmstudioEndpoint": chat.url + "/v1", "selectedModel": "local"})["ok"])
        self.call("ocr_import", {"input": {
            "libPath": root, "ocrProvider": {"kind": "custom", "name": "本机"}, "ocrApiKey": "",
            "aiProvider": {"kind": "lm_studio"}, "aiModel": "local", "aiApiKey": "",
            "maxAiWindows": None, "filePath": pdf}})
        failed = [r for r in self.inbox_rows(root) if r["origin"] == "ocr_page"]
        self.assertTrue(failed, self.inbox_rows(root))
        self.open_inbox()
        shown = ("return [...document.querySelectorAll('.kv-inbox-failed-row')].map((r) =>"
                 " [r.dataset.item, r.querySelector('span').textContent])")
        got = wait_for("the failed pages", lambda: (lambda r: r if len(r) == len(failed)
                                                    else None)(self.w.js(shown)), timeout=30)
        want = [[r["id"], f"第 {r['page_index'] + 1} 页识别失败"
                 + (f"（已重试 {r['error']['attempts']} 次）" if r["error"]["attempts"] else "")]
                for r in failed]
        self.assertEqual(sorted(got), sorted(want))
        # One group per error, headed by the catalogue's sentence for its code, with the code
        # and the back end's message on the details line below.
        groups = {(r["error"]["code"], r["error"]["message"]) for r in failed}
        self.assertEqual(self.w.js("return [...document.querySelectorAll("
                                   "'.kv-inbox-failed-group')].map((g) => g.dataset.code)"),
                         [code for code, _ in groups])
        shown_groups = self.w.js(
            "return [...document.querySelectorAll('.kv-inbox-failed-group')].map((g) =>"
            " [g.querySelector('.kv-inbox-failed-error').textContent,"
            "  g.querySelector('.kv-inbox-failed-error-details')?.textContent ?? null])")
        self.assertEqual(sorted(d for _, d in shown_groups), sorted(
            message if message.startswith(code) else f"{code}: {message}" if message else code
            for code, message in groups))
        for heading, _ in shown_groups:
            self.assertTrue(heading and not re.search(r"E[-_][A-Z]", heading), shown_groups)
        self.shot("failed-pages")
        first = failed[0]["id"]
        self.q(f".kv-inbox-failed-row[data-item='{first}'] .kv-inbox-retry").click()
        # The page is queued again: it leaves the failed rows, here and in the back end's list.
        wait_for("the retried page gone", lambda: first not in [r[0] for r in self.w.js(shown)],
                 timeout=30)
        self.assertNotIn(first, [r["id"] for r in self.inbox_rows(root)])

    def test_failed_pages_say_why_in_words_with_the_codes_folded_away(self):
        self.w.driver.set_script_timeout(180)
        root = self.library()
        work = tempfile.mkdtemp(dir=os.environ["HOME"])
        refusing = FakeMineru({}, refusal=(-60001, "令牌已过期"))
        self.addCleanup(refusing.stop)
        pages = exercise_pages(2, "B")
        short_pdf = libreoffice_pdf(work, "short", pages)
        with open(short_pdf, "rb") as f:
            # Its content list leaves out the last page.
            short = FakeMineru({hashlib.sha256(f.read()).hexdigest():
                                mineru_archive(pages, listed=-1)})
        self.addCleanup(short.stop)
        for name, fake in (("拒绝", refusing), ("缺页", short)):
            self.assertTrue(self.call("ocr_custom_upsert", {"libPath": root, "config": {
                "name": name, "ident": "", "base_url": fake.url,
                "api_format": "mineru_compatible"}})["ok"])
        other_pdf = libreoffice_pdf(work, "other", exercise_pages(1, "C"))
        for name, pdf in (("拒绝", other_pdf), ("缺页", short_pdf)):
            self.call("ocr_import", {"input": {
                "libPath": root, "ocrProvider": {"kind": "custom", "name": name},
                "ocrApiKey": "", "aiProvider": {"kind": "lm_studio"}, "aiModel": "local",
                "aiApiKey": "", "maxAiWindows": None, "filePath": pdf}})
        # Every page of each document failed with the document's failure, its own code inside.
        failed = [r for r in self.inbox_rows(root) if r["origin"] == "ocr_page"]
        messages = {r["error"]["message"] for r in failed}
        self.assertEqual(len(messages), 2, failed)
        self.assertTrue(any("E-CMD-OCR-PROVIDER: " in m for m in messages), messages)
        self.assertTrue(any("E-CMD-OCR-COVERAGE: " in m for m in messages), messages)
        self.open_inbox()
        groups = ("return [...document.querySelectorAll('.kv-inbox-failed-group')].map((g) =>"
                  " [g.querySelector('.kv-inbox-failed-error').innerText,"
                  "  g.querySelector('details.kv-error-details').open, g.innerText])")
        shown = wait_for("both failures", lambda: (lambda g: g if len(g) == 2 else None)(
            self.w.js(groups)), timeout=30)
        sentences = sorted(sentence for sentence, _, _ in shown)
        self.assertEqual(sentences[0], "识别服务出错，请在设置的 OCR 页检查服务与密钥后重试（原因："
                                       "MinerU 上传 URL 请求失败（code=-60001）：令牌已过期）")
        self.assertTrue(sentences[1].startswith("识别结果与原文件对不上，请重试或换一个识别服务（原因："
                                                "OCR content-list 页面覆盖不完整"), sentences[1])
        # No code is drawn until the details are opened; then the codes are there.
        for sentence, opened, drawn in shown:
            self.assertFalse(opened, sentence)
            self.assertIsNone(re.search(r"E[-_][A-Z]", drawn), drawn)
        self.shot("failed-pages-words")
        self.w.js("document.querySelectorAll('.kv-inbox-failed-group details summary')"
                  ".forEach((s) => s.click())")
        opened = wait_for("the details open", lambda: (lambda g: g if all(o for _, o, _ in g)
                                                       else None)(self.w.js(groups)), timeout=10)
        drawn = "\n".join(d for _, _, d in opened)
        for code in ("E-CMD-OCR-PROVIDER: ", "E-CMD-OCR-COVERAGE: "):
            self.assertIn(code, drawn)
        self.shot("failed-pages-details")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
