#!/usr/bin/env python3
"""The AI screens as a teacher meets them in the real window: a long call's wait, a result's
layout, the model the menu names, what is said while AI is off, and a school's own service
chosen, given its key and used from the settings dialog's AI tab.

  ai_screens_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program. The provider is a fake OpenAI-compatible server on
127.0.0.1, chosen as LM Studio or as a user-defined service; the held one keeps each reply until
the test releases it, so a call that would wait minutes is a state the test controls, not a time
it sleeps through.
"""
import json
import os
import sqlite3
import sys
import threading
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from selenium.webdriver.common.action_chains import ActionChains

from selenium.webdriver.common.by import By
from selenium.webdriver.support.select import Select

from browser_detail_test import BrowserDetailTest, kvq, read
from desktop_start_test import start_keyring
from settings_test import WHERE_IT_IS, SettingsWindowTest, ai_secret
from window_test import wait_for
import ai_test

# The catalogue's texts for AI switched off (the menu's line and the assistant's answer).
AI_OFF = "AI 已在设置中关闭，请先到「设置 → AI 集成」开启"


class HeldProvider:
    """An OpenAI-compatible chat server whose n-th reply waits until release(n)."""

    def __init__(self, replies):
        self.replies = replies
        self.bodies = []
        self.released = [threading.Event() for _ in replies]
        self.sent = [threading.Event() for _ in replies]
        self.lock = threading.Lock()
        owner = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                data = json.dumps({"data": [{"id": "qwen-local-7b", "object": "model"}]}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self):
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                with owner.lock:
                    n = len(owner.bodies)
                    owner.bodies.append(body)
                owner.released[n].wait(timeout=110)
                data = json.dumps({
                    "choices": [{"index": 0, "finish_reason": "stop",
                                 "message": {"role": "assistant", "content": owner.replies[n]}}],
                    "usage": {"prompt_tokens": 10, "completion_tokens": 5}}).encode("utf-8")
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                self.wfile.flush()
                owner.sent[n].set()

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def arrived(self):
        with self.lock:
            return len(self.bodies)

    def release(self, n):
        self.released[n].set()

    def stop(self):
        for e in self.released:
            e.set()
        self.server.shutdown()
        self.server.server_close()


class AiScreensTest(BrowserDetailTest):
    # The settings dialog as its own tests open it.
    open_settings = SettingsWindowTest.open_settings
    tab = SettingsWindowTest.tab
    toast_text = SettingsWindowTest.toast_text

    def setUp(self):
        # The back end looks for a saved LM Studio token: an unlocked keyring of this session
        # answers at once, where a locked one would ask for a password no one types.
        start_keyring()
        super().setUp()

    def fixture_library(self):
        with open(ai_test.FIXTURE, encoding="utf-8") as f:
            fixture = f.read()
        root = self.item_library({"q-ai-1": (fixture, None)})
        return root, os.path.join(root, "items", "q-ai-1.q", "source.kvq"), fixture

    def model_named(self):
        """The menu's model line once the menu has read the choice (blank while it loads)."""
        line = self.text(".kv-ai-model-name")
        return line if line and line.strip() else None

    def run_action(self, purpose):
        self.q(".kv-ai-menu-button").click()
        wait_for("the menu with its model", self.model_named)
        self.q(f".kv-ai-menu-list [data-ai={purpose}]").click()

    def toasts(self):
        return self.w.js("return [...document.querySelectorAll('.kv-toast')].map((t) => ({"
                         " text: t.querySelector('.kv-toast-text').textContent,"
                         " buttons: [...t.querySelectorAll('button:not(.kv-toast-close)')]"
                         ".map((b) => b.textContent)}))")

    def test_a_long_ai_call_keeps_its_toast_and_can_be_given_up(self):
        self.fake = HeldProvider([ai_test.REPLIES["difficulty"], ai_test.REPLIES["extract"]])
        root, path, fixture = self.fixture_library()
        self.use_fake_provider(root)
        self.open_library(root, ["q-ai-1"])
        self.select("q-ai-1")

        # While the provider holds its reply the loading toast offers to give the call up.
        self.run_action("difficulty")
        wait_for("the request at the provider", lambda: self.fake.arrived() == 1, timeout=30)
        loading = wait_for("the loading toast", lambda: [
            t for t in self.toasts() if t["text"] == "AI 处理中…"])
        self.assertEqual(loading[0]["buttons"], ["取消"])
        self.w.js("[...document.querySelectorAll('.kv-toast')].find((t) => t.textContent"
                  ".includes('AI 处理中…')).querySelector('button:not(.kv-toast-close)').click()")
        wait_for("the loading toast gone", lambda: not any(
            t["text"] == "AI 处理中…" for t in self.toasts()))

        # Given up, the next action starts at once instead of being refused as busy.
        self.run_action("extract")
        wait_for("the second request at the provider", lambda: self.fake.arrived() == 2,
                 timeout=30)
        self.assertFalse(any("AI 正在处理其他任务" in t["text"] for t in self.toasts()))

        # The given-up call's reply comes back (logged by the back end) and is dropped.
        self.fake.release(0)
        self.fake.sent[0].wait(timeout=30)
        log = os.path.join(root, ".index", "ai-log.db")

        def logged():
            if not os.path.exists(log):
                return 0
            with sqlite3.connect(log) as db:
                return db.execute("SELECT COUNT(*) FROM ai_log").fetchone()[0]
        wait_for("the first call logged", lambda: logged() >= 1, timeout=30)
        self.call("search", {"query": {"query": ""}})  # one round trip behind that reply
        self.assertIsNone(self.text(".ai-result-dialog"))

        # The second one's result is the one shown and applied.
        self.fake.release(1)
        dialog = wait_for("the result", lambda: self.text(".ai-result-dialog"), timeout=60)
        self.assertIn("元素与集合的关系", dialog)
        self.assertNotIn("概念直接", dialog)
        self.w.js("[...document.querySelectorAll('.ai-result-dialog button')]"
                  ".find((b) => b.textContent === '应用').click()")
        wait_for("the saved points", lambda: "%% points: [元素与集合的关系, 集合的表示]" in read(path),
                 timeout=30)
        self.assertNotIn("%% difficulty: 35", read(path))
        self.assertEqual(self.fake.arrived(), 2)

    def test_an_ai_explanation_is_laid_out_from_its_markdown(self):
        reply = ("## 解题思路\n\n**因为** $1 \\in A$，所以成立。\n\n"
                 "- 第一步：看元素\n- 第二步：下结论\n\n$$A=\\{1,2\\}$$\n<b>原样</b>")
        self.fake = ai_test.FakeProvider([reply])
        root, path, fixture = self.fixture_library()
        self.use_fake_provider(root)
        self.open_library(root, ["q-ai-1"])
        self.select("q-ai-1")
        self.run_action("explain")
        try:
            wait_for("the result", lambda: self.text(".ai-result-dialog"), timeout=60)
        except AssertionError:
            print("DIAG toasts", self.toasts(), "requests", len(self.fake.requests()),
                  "menu", self.text(".kv-ai-menu-list"), file=sys.stderr)
            self.shot("ai-markdown-timeout")
            raise
        shown = self.w.js(
            "const d = document.querySelector('.ai-result-dialog');"
            " const text = d.querySelector('.ai-result-text');"
            " return { heading: [...d.querySelectorAll('.ai-md-heading')].map((h) => h.textContent),"
            " bold: [...d.querySelectorAll('.ai-result-text strong')].map((b) => b.textContent),"
            " items: [...d.querySelectorAll('.ai-result-text li')].map((l) => l.textContent),"
            " formulas: d.querySelectorAll('.ai-result-text .katex').length,"
            " display: d.querySelectorAll('.ai-result-text .katex-display').length,"
            " tags: d.querySelectorAll('.ai-result-text b').length,"
            " pre: d.querySelectorAll('pre').length,"
            " font: text && text.querySelector('p')"
            " ? getComputedStyle(text.querySelector('p')).fontFamily : null,"
            " text: text ? text.textContent : null }")
        self.shot("ai-markdown")
        self.assertEqual(shown["heading"], ["解题思路"])
        self.assertEqual(shown["bold"], ["因为"])
        self.assertEqual(shown["items"], ["第一步：看元素", "第二步：下结论"])
        self.assertEqual((shown["formulas"], shown["display"]), (2, 1))
        self.assertEqual(shown["pre"], 0)
        self.assertNotIn("mono", (shown["font"] or "monospace").lower())
        for mark in ("**", "##", "- 第一步", "$"):
            self.assertNotIn(mark, shown["text"])
        # The reply's HTML stays text.
        self.assertEqual(shown["tags"], 0)
        self.assertIn("<b>原样</b>", shown["text"])
        # Applied, the analysis keeps the reply as it was written.
        self.w.js("[...document.querySelectorAll('.ai-result-dialog button')]"
                  ".find((b) => b.textContent === '应用').click()")
        wait_for("the saved analysis", lambda: reply in read(path), timeout=30)

    def test_the_ai_menu_names_the_provider_and_no_missing_screen(self):
        root, path, fixture = self.fixture_library()
        self.open_library(root, ["q-ai-1"])
        self.select("q-ai-1")

        def model_line():
            self.q(".kv-ai-menu-button").click()
            line = wait_for("the menu's model", lambda: self.model_named())
            self.q(".kv-ai-menu-button").click()
            wait_for("the menu closed", lambda: self.text(".kv-ai-menu-list") is None)
            return line

        # AI off: the menu and the assistant say so and name the settings tab that switches it on.
        self.assertEqual(model_line(), AI_OFF)
        self.q(".kv-bottombar .rag-trigger").click()
        self.assertEqual(wait_for("the assistant's provider", lambda: self.text(".rag-provider")),
                         AI_OFF)
        self.q(".rag-panel textarea").send_keys("哪些题考查了集合？")
        self.q(".rag-panel button[type=submit]").click()
        answer = wait_for("the answer", lambda: self.text(".rag-answer"), timeout=30)
        self.assertEqual(answer, AI_OFF)
        self.q(".rag-panel-bar button:last-child").click()

        # AI on with LM Studio: the provider by its name in the catalogue, not its identifier.
        self.fake = ai_test.FakeProvider(["好"])
        for cmd, args in (("ai_set_consent", {"libPath": root, "consented": True}),
                          ("ai_update_settings", {"libPath": root,
                                                  "defaultProvider": {"kind": "lm_studio"},
                                                  "ollamaEndpoint": None,
                                                  "lmstudioEndpoint": self.fake.url,
                                                  "selectedModel": "qwen-local-7b"})):
            self.assertTrue(self.call(cmd, args)["ok"], cmd)
        self.assertEqual(model_line(), "LM Studio 本地 · qwen-local-7b")
        # The assistant, opened, names the same once it has read the choice: its line changes
        # from the one it showed while AI was off.
        self.q(".kv-bottombar .rag-trigger").click()
        on = "LM Studio 本地 · qwen-local-7b"
        wait_for(f"the assistant's provider to read {on!r}",
                 lambda: self.text(".rag-provider") == on)
        self.q(".rag-panel-bar button:last-child").click()
        wait_for("the panel closed", lambda: self.text(".rag-panel") is None)
        # A custom provider by the name the teacher gave it.
        self.assertTrue(self.call("ai_update_settings", {
            "libPath": root, "defaultProvider": {"kind": "custom", "name": "学校 LLM"},
            "ollamaEndpoint": None, "selectedModel": "m-1"})["ok"])
        self.assertEqual(model_line(), "学校 LLM · m-1")

        # The items stand where they stood when the menu opened, before the model was read:
        # a press aimed at one while the line fills in must not land on its neighbour.
        opened_at = self.w.js(
            "document.querySelector('.kv-ai-menu-button').click();"
            " return document.querySelector('.kv-ai-menu-list [data-ai=extract]')"
            ".getBoundingClientRect().top")
        wait_for("the menu with its model", self.model_named)
        self.assertEqual(self.w.js(
            "return document.querySelector('.kv-ai-menu-list [data-ai=extract]')"
            ".getBoundingClientRect().top"), opened_at)

    def test_a_school_service_is_chosen_given_its_key_used_and_deleted_in_the_ai_tab(self):
        answer = "**思路**：学校模型给出的解析。"
        self.fake = ai_test.FakeProvider([answer])
        root, path, fixture = self.fixture_library()
        self.open_library(root, ["q-ai-1"])
        self.open_settings()
        self.tab("ai")
        settings = lambda: self.call("ai_get_settings", {"libPath": root})["value"]  # noqa: E731
        wait_for("the AI switch", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-ai-consent"), timeout=20)[0].click()
        wait_for("AI on", lambda: settings()["settings"]["consented"] is True, timeout=20)

        # The school's service, pointing at the chat fake, is added in the tab ...
        address = self.fake.url + "/v1"
        self.q(".kv-ai-custom-new-name").send_keys("学校模型")
        self.q(".kv-ai-custom-new-url").send_keys(address)
        self.q(".kv-ai-custom-new-model").send_keys("custom-m")
        self.q(".kv-ai-custom-add").click()
        wait_for("the service listed", lambda: self.text(".kv-ai-custom-name") == "学校模型",
                 timeout=20)
        # ... and 默认服务 offers it under its name, among the user-defined services.
        offered = lambda: self.w.js(  # noqa: E731
            "return [...document.querySelectorAll('.kv-ai-provider option')].map((o) =>"
            " [o.value, o.textContent, o.parentElement.tagName === 'OPTGROUP'"
            " ? o.parentElement.label : ''])")
        wait_for("the service offered", lambda: ["custom:unnamed", "学校模型", "自定义服务"]
                 in offered(), timeout=20)
        Select(self.q(".kv-ai-provider")).select_by_value("custom:unnamed")
        wait_for("the service the default", lambda: settings()["settings"]["default_provider"]
                 == {"kind": "custom", "name": "学校模型"}, timeout=20)
        self.assertEqual(self.w.js("const s = document.querySelector('.kv-ai-provider');"
                                   " return s.selectedOptions[0].textContent"), "学校模型")

        # Its key has a field of its own, which names where the key goes, and is kept masked.
        row = ".kv-ai-keys [data-provider='custom:unnamed']"
        wait_for("the service's key row", lambda: self.text(row + " .kv-ai-key-status")
                 == "未配置密钥", timeout=20)
        self.assertEqual(self.text(row + " strong"), "学校模型")
        self.assertEqual(self.text(row + " .kv-ai-key-endpoint"), f"密钥只发往 {address}")
        self.q(row + " .kv-ai-key-input").send_keys("sk-school-1")
        try:
            wait_for("the save button to take a click",
                     lambda: self.q(row + " .kv-ai-key-save").click() or True, timeout=30)
        except AssertionError as e:
            raise AssertionError(f"{e}; {self.w.js(WHERE_IT_IS, row + ' .kv-ai-key-save')}")
        wait_for("the key stored", lambda: self.text(row + " .kv-ai-key-status") == "已保存密钥",
                 timeout=20)
        self.assertIn("sk-school-1", ai_secret("custom:unnamed.pool.v1"))
        self.assertEqual(self.q(row + " .kv-ai-key-input").get_attribute("value"), "")
        self.assertNotIn("sk-school-1", self.w.js("return document.body.innerHTML"))
        self.shot("ai-tab-school-service")
        self.q(".kv-settings-close").click()
        wait_for("the dialog closed", lambda: self.text(".kv-settings-dialog") is None)

        # 生成解析 goes to the school's service with its key and model; its answer comes back.
        self.select("q-ai-1")
        self.q(".kv-ai-menu-button").click()
        self.assertEqual(wait_for("the menu with its model", self.model_named),
                         "学校模型 · custom-m")
        self.assertEqual(self.text(".kv-ai-menu-list [data-ai=explain]"), "生成解析")
        self.q(".kv-ai-menu-list [data-ai=explain]").click()
        dialog = wait_for("the result", lambda: self.text(".ai-result-dialog"), timeout=60)
        self.assertIn("学校模型给出的解析", dialog)
        sent = self.fake.requests()
        self.assertEqual([(r["path"], r["body"]["model"], r["authorization"]) for r in sent],
                         [("/v1/chat/completions", "custom-m", "Bearer sk-school-1")])
        self.w.js("[...document.querySelectorAll('.ai-result-dialog button')]"
                  ".find((b) => b.textContent === '放弃').click()")
        wait_for("the result given up", lambda: self.text(".ai-result-dialog") is None)

        # Deleted, the service takes its key with it and 默认服务 falls back, saying so.
        self.open_settings()
        self.tab("ai")
        wait_for("the service listed", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-ai-custom [data-ident='custom:unnamed'] .kv-ai-custom-delete"),
                 timeout=20)[0].click()
        notice = wait_for("the word on the fall-back",
                          lambda: self.text(".kv-ai-provider-notice"), timeout=20)
        self.assertEqual(notice, "自定义服务「学校模型」已删除，默认服务改回 OpenAI")
        self.assertEqual(settings()["settings"]["default_provider"], {"kind": "open_ai"})
        self.assertEqual(self.w.js("return document.querySelector('.kv-ai-provider').value"),
                         "openai")
        self.assertNotIn("custom:unnamed", [o[0] for o in offered()])
        wait_for("the key row gone", lambda: self.text(row) is None, timeout=20)
        self.assertEqual(ai_secret("custom:unnamed.pool.v1"), "")
        self.shot("ai-tab-service-deleted")

        # A second service whose name is Chinese only would share the first one's keys: refused
        # in Chinese, naming the other service and what to change.
        for name in ("学校模型", "校内模型"):
            for field, text in ((".kv-ai-custom-new-name", name),
                                (".kv-ai-custom-new-url", address),
                                (".kv-ai-custom-new-model", "custom-m")):
                self.q(field).clear()
                self.q(field).send_keys(text)
            self.q(".kv-ai-custom-add").click()
            if name == "学校模型":
                wait_for("the service listed again", lambda: self.text(".kv-ai-custom-name")
                         == "学校模型", timeout=20)
        self.toast_text("保存失败：已有自定义服务「学校模型」，名称只含汉字的服务会共用同一组密钥："
                        "请给这个服务的名称加上字母或数字")
        self.assertEqual([c["name"] for c in self.call("ai_custom_list", {"libPath": root})[
            "value"]], ["学校模型"])

    def test_a_text_staged_without_ai_sends_the_teacher_to_the_ai_settings(self):
        root, path, fixture = self.fixture_library()
        self.open_library(root, ["q-ai-1"])
        staged = self.call("import_stage_text", {"libPath": root, "fileName": "说明.txt",
                                                 "content": "一段没有题目环境的文字。"})
        self.assertTrue(staged["ok"], staged)
        self.q(".kv-sidebar [data-entry=inbox]").click()
        start = wait_for("the start-review button", lambda: self.w.js(
            "return [...document.querySelectorAll('button')].find((b) =>"
            " b.textContent.startsWith('开始审核') && !b.disabled) || null"), timeout=30)
        start.click()
        note = wait_for("the candidate's note", lambda: self.text(
            ".kv-review-run .kv-review-pane .kv-issue[data-issue=note]"), timeout=20)
        self.assertIn("未开启 AI 或未配置 provider，请到「设置 → AI」配置后，"
                      "在收件箱选中此题点击「重新整理结构」按钮", note)
        self.assertNotIn("本版本", note)
        # The button the note names is beside it.
        self.assertEqual(self.text(".kv-review-run .kv-review-pane .kv-review-resplit"),
                         "重新整理结构")
    def test_the_assistant_finds_questions_for_words_with_chinese_punctuation(self):
        self.fake = ai_test.FakeProvider(["见 [Q:q-s1]"])
        sets = {"q-s1": "已知集合 $A=\\{1,2\\}$，$B=\\{2,3\\}$，求 $A\\cap B$。",
                "q-s2": "设全集 $U=\\mathbb{R}$，集合 $A=\\{x\\mid x>1\\}$，求其补集。",
                "q-s3": "集合 $M$ 与集合 $N$ 的并集运算。",
                "q-f1": "求函数 $f(x)=x^2$ 的最小值。"}
        root = self.item_library({qid: (kvq(qid, {"type": "解答题"}, text), None)
                                  for qid, text in sets.items()})
        self.use_fake_provider(root)
        self.open_library(root, list(sets))
        self.q(".kv-bottombar .rag-trigger").click()

        def ask(question, answers):
            self.q(".rag-panel textarea").send_keys(question)
            self.q(".rag-panel button[type=submit]").click()
            return wait_for("the answer", lambda: (lambda a: a[-1] if len(a) == answers else None)(
                self.w.js("return [...document.querySelectorAll('.rag-answer .rag-answer-text')]"
                          ".map((a) => a.textContent)")), timeout=60)

        # A whole sentence needs every one of its words in one question: none holds 哪些 and
        # 考查, so nothing is found and the model is not asked.
        self.assertEqual(ask("哪些题考查了集合的运算？", 1), "题库里没有找到相关内容。")
        self.assertEqual(self.fake.requests(), [])
        # A word ending in a question mark finds the questions that hold it.
        self.assertEqual(ask("集合？", 2), "见 [q-s1]")
        sent = self.fake.requests()
        self.assertEqual(len(sent), 1)
        prompt = sent[0]["body"]["messages"][-1]["content"]
        for qid in ("q-s1", "q-s2", "q-s3"):
            self.assertIn(f"<<<题目 qid={qid}>>>", prompt)
        self.assertNotIn("q-f1", prompt)

    def test_the_assistants_trigger_pressed_with_the_mouse_closes_it_and_clears_it(self):
        root, path, fixture = self.fixture_library()
        self.open_library(root, ["q-ai-1"])
        trigger = self.q(".kv-bottombar .rag-trigger")

        def press_trigger():
            # The press, the release and the click a real mouse makes, not a bare click.
            ActionChains(self.w.driver).move_to_element(trigger).click_and_hold().release() \
                .perform()

        def conversation():
            return self.w.js("return [...document.querySelectorAll("
                             "'.rag-panel .rag-question, .rag-panel .rag-answer')]"
                             ".map((m) => m.textContent)")

        press_trigger()
        wait_for("the panel open", lambda: self.text(".rag-panel") is not None, timeout=20)
        self.q(".rag-panel textarea").send_keys("哪些题考查了集合？")
        self.q(".rag-panel button[type=submit]").click()
        wait_for("the answer", lambda: len(conversation()) == 2, timeout=30)

        # The trigger closes the open panel ...
        press_trigger()
        wait_for("the panel closed", lambda: self.text(".rag-panel") is None, timeout=20)
        self.shot("assistant-closed")
        # ... and its conversation is gone: opened again, it holds none.
        press_trigger()
        wait_for("the panel open again", lambda: self.text(".rag-provider") == AI_OFF,
                 timeout=20)
        self.assertEqual(conversation(), [])
        self.assertEqual(self.w.js("return document.querySelector('.rag-panel textarea').value"),
                         "")


# Only this file's own cases run here.
for _name in [n for n in dir(BrowserDetailTest) if n.startswith("test_")]:
    setattr(AiScreensTest, _name, None)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
