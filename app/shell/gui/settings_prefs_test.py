#!/usr/bin/env python3
"""The settings dialog's OCR, card and shortcuts tabs in the real window against the real back
end: a recognition service of the user's own added, used by an import, changed and deleted; the
card fields of the question type and chapter; a shortcut rebound and reset.

  settings_prefs_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program and KOVRIN_DRAG_SOURCE the small GTK window the
scanned file is dragged from. The recognition service is the MinerU fake and the AI provider
the chat fake of the import tests, both on 127.0.0.1.
"""
import hashlib
import json
import os
import sys
import tempfile
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

import import_files_test
import settings_test
import window_test
from browser_detail_test import kvq, write_item
from browser_list_test import RECORD_CALLS
from desktop_start_test import start_keyring
from desktop_test import FakeChat, FakeMineru, exercise_pages, libreoffice_pdf, mineru_archive
from frame_test import FrameWindowTest
from window_test import wait_for

# The row of the user's own service named arguments[0], or null.
CUSTOM_ROW = """
const li = [...document.querySelectorAll('.kv-ocr-custom li[data-provider]')]
  .find((l) => l.querySelector('.kv-ocr-custom-name').textContent === arguments[0]);
return li ? {ident: li.dataset.provider, url: li.querySelector('.kv-ocr-custom-url').textContent,
             active: li.dataset.active, status: li.querySelector('.kv-ocr-status').textContent}
          : null;
"""


class SettingsPrefsWindowTest(FrameWindowTest):
    # The settings dialog's and the file drop's helpers, as their own tests use them.
    open_settings = settings_test.SettingsWindowTest.open_settings
    tab = settings_test.SettingsWindowTest.tab
    drop = import_files_test.ImportFilesWindowTest.drop
    inbox = import_files_test.ImportFilesWindowTest.inbox

    def setUp(self):
        # Keys go to an unlocked keyring of this test's session bus.
        start_keyring()
        super().setUp()
        self.w.driver.set_script_timeout(60)
        self.work = tempfile.mkdtemp(dir=os.environ["HOME"])

    def calls(self, cmd):
        return [c for c in self.w.js("return window.kvCalls") or [] if c["cmd"] == cmd]

    def custom_file(self, root):
        path = os.path.join(root, ".index", "ocr-custom-providers.json")
        return json.loads(settings_test.read_text(path)) if os.path.exists(path) else None

    def custom_row(self, name):
        return self.w.js(CUSTOM_ROW, name)

    def press(self, *keys):
        """Presses the keys together (modifiers first) where the focus is, and lets them go."""
        chain = ActionChains(self.w.driver)
        for k in keys[:-1]:
            chain.key_down(k)
        chain.send_keys(keys[-1])
        for k in reversed(keys[:-1]):
            chain.key_up(k)
        chain.perform()

    # ---- OCR ---------------------------------------------------------------------------------

    def test_a_user_defined_ocr_service_is_added_used_by_an_import_changed_and_deleted(self):
        self.w.driver.set_script_timeout(180)
        root = self.make_library()
        pages = exercise_pages(1, "A")
        pdf = libreoffice_pdf(self.work, "扫描件", pages)
        with open(pdf, "rb") as f:
            mineru = FakeMineru({hashlib.sha256(f.read()).hexdigest(): mineru_archive(pages)})
        self.addCleanup(mineru.stop)
        chat = FakeChat(self.work, "A")
        self.addCleanup(chat.stop)
        # The splitting after the recognition needs AI: the chat fake as LM Studio.
        for cmd, args in [
            ("ai_set_consent", {"libPath": root, "consented": True}),
            ("ai_update_settings", {"libPath": root, "defaultProvider": {"kind": "lm_studio"},
                                    "ollamaEndpoint": None, "lmstudioEndpoint": chat.url + "/v1",
                                    "selectedModel": "local"}),
        ]:
            done = self.call(cmd, args)
            self.assertTrue(done["ok"], (cmd, done))
        self.open_with_history([root])
        self.w.js(RECORD_CALLS)

        self.open_settings()
        self.tab("ocr")
        wait_for("the services", lambda: self.text(".kv-ocr-no-custom") == "暂无自定义服务",
                 timeout=20)
        self.q(".kv-ocr-add-custom").click()
        name = self.q(".kv-ocr-custom-form .kv-ocr-custom-name-input")
        self.assertEqual(name.get_attribute("placeholder"), "服务名称")
        name.send_keys(" 本机 ")
        url = self.q(".kv-ocr-custom-form .kv-ocr-custom-url-input")
        self.assertEqual(url.get_attribute("placeholder"), "服务地址，如 http://127.0.0.1:8000")
        url.send_keys(mineru.url + "/")
        self.q(".kv-ocr-custom-form .kv-ocr-custom-key-input").send_keys("tok")
        self.q(".kv-ocr-custom-save").click()
        row = wait_for("the new service", lambda: self.custom_row("本机"), timeout=20)
        self.assertEqual(row["url"], mineru.url)
        self.assertIsNone(self.text(".kv-ocr-no-custom"))
        # The library's file holds it as the back end normalised it; the key is in the keyring.
        saved = {"name": "本机", "ident": row["ident"], "base_url": mineru.url,
                 "api_format": "mineru_compatible"}
        self.assertEqual(self.custom_file(root), [saved])
        provider = {"kind": "custom", "name": "本机"}
        self.assertTrue(self.call("ocr_key_get_masked", {"provider": provider})["value"])

        sel = f".kv-ocr-custom li[data-provider='{row['ident']}']"
        self.q(sel + " .kv-ocr-set-active").click()
        wait_for("the service active", lambda: self.custom_row("本机")["active"] == "true",
                 timeout=20)
        self.assertEqual(self.custom_row("本机")["status"], "当前使用")
        self.assertEqual(self.call("ocr_settings_get", {"libPath": root})["value"][
            "active_provider"], provider)

        # A scan dropped on the window is recognised by the fake through that service.
        self.q(".kv-settings-close").click()
        wait_for("the dialog closed", lambda: self.text(".kv-settings-dialog") is None)
        self.drop([pdf])
        wait_for("the recognised question", lambda: [
            c for c in self.inbox(root) if c["source_type"].startswith("ocr")], timeout=150)
        batches = self.calls("ocr_import_batch")
        self.assertEqual(len(batches), 1, batches)
        self.assertEqual(batches[0]["args"]["input"]["ocrProvider"], provider)
        staged = [c for c in self.inbox(root) if c["source_type"].startswith("ocr")]
        self.assertTrue(any("第1页的题目" in c["tex"] for c in staged), staged)

        # Changed: another address and protocol, the same service.
        self.open_settings()
        self.tab("ocr")
        wait_for("the service listed", lambda: self.custom_row("本机"), timeout=20)
        self.q(sel + " .kv-ocr-custom-edit").click()
        self.assertEqual(self.q(sel + " .kv-ocr-custom-name-input").get_attribute("readonly"),
                         "true")
        url = self.q(sel + " .kv-ocr-custom-url-input")
        self.assertEqual(url.get_attribute("value"), mineru.url)
        url.send_keys(Keys.CONTROL, "a")
        url.send_keys(mineru.url + "/v2")
        Select(self.q(sel + " .kv-ocr-custom-format")).select_by_value("mathpix")
        self.q(sel + " .kv-ocr-custom-save").click()
        wait_for("the changed address", lambda: self.custom_row("本机")["url"]
                 == mineru.url + "/v2", timeout=20)
        self.assertEqual(self.custom_file(root), [
            dict(saved, base_url=mineru.url + "/v2", api_format="mathpix")])

        # A name the back end refuses is said in the toast and the form keeps what was typed.
        self.q(".kv-ocr-add-custom").click()
        self.q(".kv-ocr-custom-form .kv-ocr-custom-name-input").send_keys("Custom")
        self.q(".kv-ocr-custom-form .kv-ocr-custom-url-input").send_keys(mineru.url)
        self.q(".kv-ocr-custom-save").click()
        wait_for("the refusal", lambda: "保存失败：OCR custom provider name `Custom` 是保留名称" in
                 self.w.js("return [...document.querySelectorAll('.kv-toast-text')]"
                           ".map((t) => t.textContent)"), timeout=20)
        self.assertEqual(self.q(".kv-ocr-custom-form .kv-ocr-custom-name-input")
                         .get_attribute("value"), "Custom")
        # The toast sits over the form's buttons: the user closes it, then cancels.
        self.w.js("document.querySelectorAll('.kv-toast-close').forEach((b) => b.click())")
        wait_for("no toasts", lambda: not self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-toast"))
        self.q(".kv-ocr-custom-cancel").click()
        self.assertEqual(len(self.custom_file(root)), 1)

        # Deleted, once confirmed: gone from the file, its key from the keyring.
        self.q(sel + " .kv-ocr-custom-delete").click()
        wait_for("the deletion's question", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, ".kv-ocr-delete-confirm .kv-ocr-delete-go"))[0].click()
        wait_for("the service gone", lambda: self.custom_row("本机") is None
                 and self.text(".kv-ocr-no-custom") == "暂无自定义服务", timeout=20)
        self.assertEqual(self.custom_file(root), [])
        self.assertFalse(self.call("ocr_key_get_masked", {"provider": provider})["value"])

    # ---- card --------------------------------------------------------------------------------

    def test_card_tab_shows_the_type_and_chapter_after_the_switch(self):
        root = self.make_library(questions={})
        write_item(root, "q-card", kvq("q-card", {"type": "单选题", "chapter": "函数的单调性",
                                                  "difficulty": "60"},
                                       "函数 $f(x)=x^2$ 在哪个区间单调递增？"))
        self.w.js("localStorage.setItem('kv-card-display', arguments[0])",
                  json.dumps({"showType": False, "showChapter": False}))
        self.open_with_history([root])
        wait_for("the question", lambda: self.text(".kv-stem[data-qid=q-card]"), timeout=40)
        self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                  ".find((b) => b.textContent === '卡片视图').click()")

        def card():
            return self.w.js(
                "const c = document.querySelector('.kv-view-card .kv-card[data-qid=q-card]');"
                " if (!c) return null;"
                " const t = c.querySelector('.kv-q-type');"
                " return {type: t ? t.textContent : null, facts: [...c.querySelectorAll("
                "'.kv-card-fact')].map((f) => [f.dataset.field, f.textContent])}")
        wait_for("the card without type and chapter", lambda: card() == {
            "type": None, "facts": [["difficulty", "60"]]}, timeout=20)

        self.open_settings()
        self.tab("card")
        labels = self.w.js(
            "return Object.fromEntries([...document.querySelectorAll("
            "'input[name=kv-card-field]')].map((i) => [i.value, [i.parentElement.textContent,"
            " i.checked]]))")
        self.assertEqual((labels["showType"], labels["showChapter"]),
                         (["题型", False], ["章节", False]))
        self.q("input[name=kv-card-field][value=showType]").click()
        self.q("input[name=kv-card-field][value=showChapter]").click()
        self.q(".kv-settings-close").click()
        wait_for("the card with type and chapter", lambda: card() == {
            "type": "单选题", "facts": [["difficulty", "60"], ["chapter", "函数的单调性"]]},
            timeout=20)
        stored = json.loads(self.w.js("return localStorage.getItem('kv-card-display')"))
        self.assertEqual((stored["showType"], stored["showChapter"]), (True, True))

    # ---- shortcuts ---------------------------------------------------------------------------

    def test_a_shortcut_rebound_refuses_a_conflict_works_after_a_restart_and_resets(self):
        root = self.library_opened()

        def view():
            return self.w.js("const r = document.querySelector('.kv-results');"
                             " return r ? [...r.classList].find((c) => c.startsWith('kv-view-'))"
                             " : null")

        def binding(action):
            return self.text(f".kv-settings-shortcuts tr[data-action={action}]"
                             " .kv-shortcut-binding")

        def conflict(action):
            return self.text(f".kv-settings-shortcuts tr[data-action={action}]"
                             " .kv-shortcut-conflict")
        wait_for("the list view", lambda: view() == "kv-view-list", timeout=20)
        self.open_settings()
        self.tab("shortcuts")
        self.assertEqual(binding("viewCard"), "Ctrl+2")
        self.q(".kv-settings-shortcuts tr[data-action=viewCard] .kv-shortcut-binding").click()
        wait_for("the recording", lambda: binding("viewCard") == "请按下新的组合键…")
        # The basket's keys: refused, naming the basket's action; the basket stays shut.
        self.press(Keys.CONTROL, "b")
        wait_for("the conflict", lambda: conflict("viewCard") == "Ctrl+B 与“打开/关闭试题篮”冲突")
        self.assertIsNone(self.text(".kv-basket-drawer"))
        self.assertIsNotNone(self.text(".kv-settings-dialog"))
        # Escape ends the recording, not the dialog.
        self.press(Keys.ESCAPE)
        wait_for("the recording cancelled", lambda: binding("viewCard") == "Ctrl+2")
        self.assertIsNotNone(self.text(".kv-settings-dialog"))
        self.assertIsNone(conflict("viewCard"))

        self.q(".kv-settings-shortcuts tr[data-action=viewCard] .kv-shortcut-rebind").click()
        wait_for("the recording again", lambda: binding("viewCard") == "请按下新的组合键…")
        self.press(Keys.ALT, "k")
        wait_for("the new binding", lambda: binding("viewCard") == "Alt+K")
        self.assertEqual(json.loads(self.w.js("return localStorage.getItem('kv-keybindings')")),
                         {"viewCard": ["alt+k"]})
        self.q(".kv-settings-close").click()
        wait_for("the dialog closed", lambda: self.text(".kv-settings-dialog") is None)
        # The workspace obeys the new keys at once.
        self.q(".kv-results").click()
        self.press(Keys.ALT, "k")
        wait_for("the card view", lambda: view() == "kv-view-card")
        window_test.wait_stored_on_disk(self.w, "kv-keybindings")

        self.restart("again")
        self.open_with_history([root])
        wait_for("the results", lambda: view() is not None, timeout=40)
        self.q(".kv-results").click()
        self.press(Keys.CONTROL, "1")
        wait_for("the list view", lambda: view() == "kv-view-list")
        # The old keys do nothing now: when the basket opens (pressed after them) the view is
        # still the list.
        self.press(Keys.CONTROL, "2")
        self.press(Keys.CONTROL, "b")
        wait_for("the basket", lambda: self.text(".kv-basket-drawer") is not None)
        self.assertEqual(view(), "kv-view-list")
        self.q(".kv-basket-close").click()
        wait_for("the basket closed", lambda: self.text(".kv-basket-drawer") is None)
        self.q(".kv-results").click()
        self.press(Keys.ALT, "k")
        wait_for("the card view after the restart", lambda: view() == "kv-view-card")

        # Reset: the default keys again, nothing stored.
        self.open_settings()
        self.tab("shortcuts")
        self.assertEqual(binding("viewCard"), "Alt+K")
        self.q(".kv-settings-shortcuts tr[data-action=viewCard] .kv-shortcut-reset").click()
        wait_for("the default binding", lambda: binding("viewCard") == "Ctrl+2")
        self.assertIsNone(self.text(".kv-settings-shortcuts tr[data-action=viewCard]"
                                    " .kv-shortcut-reset"))
        self.assertEqual(json.loads(self.w.js("return localStorage.getItem('kv-keybindings')")),
                         {})
        self.q(".kv-settings-close").click()
        wait_for("the dialog closed again", lambda: self.text(".kv-settings-dialog") is None)
        self.q(".kv-results").click()
        self.press(Keys.CONTROL, "1")
        wait_for("the list view again", lambda: view() == "kv-view-list")
        self.press(Keys.CONTROL, "2")
        wait_for("the card view by its default keys", lambda: view() == "kv-view-card")

    def library_opened(self):
        root = self.make_library()
        self.open_with_history([root])
        wait_for("the questions", lambda: self.text(".kv-results .kv-stem"), timeout=40)
        return root


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
