#!/usr/bin/env python3
"""What the window counts and lists after changes made elsewhere, and what the OCR tab does when
the active service of the user's own is deleted, in the real window against the real back end:
a question deleted on the other device and pulled from the fake cloud leaves the basket and is
counted by the sync's summary; the deleted service gives way to the default one, and the next
import's failure names its reason.

  counts_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program and KOVRIN_DRAG_SOURCE the small GTK window a scanned
file is dragged from. The cloud is the fake of tests/fakes/cloud, the recognition service the
MinerU fake and the AI provider the chat fake of the import tests, all on 127.0.0.1.
"""
import os
import sys
import tempfile
import unittest

import import_files_test
import settings_test
from browser_detail_test import BrowserDetailTest
from desktop_start_test import start_keyring
from desktop_test import exercise_pages
from frame_test import FrameWindowTest
from window_test import wait_for

Settings = settings_test.SettingsWindowTest


class CountsWindowTest(FrameWindowTest):
    # The helpers of the settings, sync, detail and file-drop tests, as their own tests use them.
    open_settings = Settings.open_settings
    tab = Settings.tab
    open_info = Settings.open_info
    close_info = Settings.close_info
    sync_now = Settings.sync_now
    signed_in_at_the_fake_cloud = Settings.signed_in_at_the_fake_cloud
    registered_library = Settings.registered_library
    select = BrowserDetailTest.select
    drop = import_files_test.ImportFilesWindowTest.drop
    calls = import_files_test.ImportFilesWindowTest.calls
    recorded_toasts = import_files_test.ImportFilesWindowTest.toasts
    library_with_services = import_files_test.ImportFilesWindowTest.library_with_services
    open_and_record = import_files_test.ImportFilesWindowTest.open_and_record

    def setUp(self):
        # Sessions and keys go to an unlocked keyring of this test's session bus.
        start_keyring()
        super().setUp()
        self.w.driver.set_script_timeout(60)
        self.work = tempfile.mkdtemp(dir=os.environ["HOME"])

    def ocr_row(self, ident):
        """The OCR tab's row of the provider `ident`: whether it is active and its status."""
        return self.w.js(
            "const li = document.querySelector(`.kv-settings-ocr li[data-provider='${arguments[0]}']`);"
            " return li ? {active: li.dataset.active,"
            " status: li.querySelector('.kv-ocr-status').textContent} : null", ident)

    def active_ocr(self, root):
        return self.call("ocr_settings_get", {"libPath": root})["value"]["active_provider"]

    # ---- the basket and the sync's summary ----------------------------------------------------

    def test_a_question_deleted_on_the_other_device_leaves_the_basket_and_the_summary(self):
        cloud = self.signed_in_at_the_fake_cloud()
        root, library_id = self.registered_library(cloud, {
            "q-1": "第 1 题：计算 $1+1$。", "q-2": "第 2 题：计算 $2+2$。", "q-3": "第 3 题：计算 $3+3$。"})
        self.sync_now("上传 3 项，下载 0 项，跳过 0 项，删除 0 项")
        for qid in ("q-1", "q-3"):
            self.select(qid)
            self.q(".kv-detail-basket").click()
        wait_for("two in the basket", lambda: self.text(".kv-basket-badge") == "2", timeout=20)

        # The other device deletes q-3; the next sync brings the deletion here and says so.
        cloud.control("edit", {"libraryId": library_id, "localQid": "q-3", "delete": True})
        self.sync_now("删除 1 项")
        self.assertFalse(os.path.exists(os.path.join(root, "items", "q-3.q", "source.kvq")))
        wait_for("the basket without it", lambda: self.text(".kv-basket-badge") == "1", timeout=30)
        basket_button = ("[...document.querySelectorAll('.kv-toolbar button')]"
                         ".find((b) => b.textContent.startsWith('试题篮')).click()")
        self.w.js(basket_button)
        listed = wait_for("the drawer", lambda: self.w.js(
            "const l = [...document.querySelectorAll('.kv-basket-list li')];"
            " return l.length ? l.map((li) => li.dataset.qid) : null"), timeout=20)
        self.assertEqual(listed, ["q-1"])
        stored = self.w.js("return JSON.parse(localStorage.getItem('kv-basket-by-library'))")
        self.assertEqual(stored[root], ["q-1"])


    # ---- the OCR service of the user's own -----------------------------------------------------

    def test_deleting_the_active_ocr_service_asks_first_falls_back_and_the_import_says_why(self):
        self.w.driver.set_script_timeout(180)
        root, pdf = self.library_with_services(exercise_pages(1, "A"))
        own = {"kind": "custom", "name": "本机"}
        self.assertEqual(self.active_ocr(root), own)
        ident = self.call("ocr_custom_list", {"libPath": root})["value"][0]["ident"]
        self.open_and_record(root)
        self.open_settings()
        self.tab("ocr")
        wait_for("the service active", lambda: (self.ocr_row(ident) or {}).get("status")
                 == "当前使用", timeout=20)

        def ask():
            self.q(f".kv-ocr-custom li[data-provider='{ident}'] .kv-ocr-custom-delete").click()
            return wait_for("the deletion's question", lambda: self.w.js(
                "const d = document.querySelector('.kv-ocr-delete-confirm');"
                " return d ? [...d.querySelectorAll('h3, p')].map((e) => e.textContent) : null"))
        # Asked first, with what the deletion does to the imports; cancelled, nothing changes.
        self.assertEqual(ask(), ["删除识别服务“本机”？", "它的地址与保存的密钥将一并删除，无法恢复。",
                                 "这是当前使用的服务，删除后导入将改用 MinerU SaaS。"])
        self.q(".kv-ocr-delete-confirm button:not(.kv-ocr-delete-go)").click()
        wait_for("the question gone", lambda: self.text(".kv-ocr-delete-confirm") is None)
        self.assertEqual(self.calls("ocr_custom_delete"), [])
        self.assertEqual(self.ocr_row(ident)["status"], "当前使用")
        self.assertEqual(self.active_ocr(root), own)

        # Confirmed: the service is gone, and the library's choice falls back to the default
        # preset, which the tab shows as the one in use.
        ask()
        self.q(".kv-ocr-delete-confirm .kv-ocr-delete-go").click()
        wait_for("the service gone", lambda: self.ocr_row(ident) is None, timeout=20)
        wait_for("the default preset in use", lambda: self.ocr_row("mineru_saas")
                 == {"active": "true", "status": "当前使用"}, timeout=20)
        self.assertEqual(self.active_ocr(root), {"kind": "mineru_saas"})
        wait_for("the fallback told", lambda: "已删除当前服务，改用 MinerU SaaS"
                 in self.recorded_toasts(), timeout=20)

        # The next import goes to the default preset, which has no key: its toast says so, in
        # the words the inbox has for the failure, the service's reason after them.
        self.q(".kv-settings-close").click()
        wait_for("the dialog closed", lambda: self.text(".kv-settings-dialog") is None)
        self.w.js("window.kvToasts.length = 0")
        self.drop([pdf])
        failure = ("扫描件.pdf 导入失败：识别服务出错，请在设置的 OCR 页检查服务与密钥后重试（原因："
                   "MinerU 需要 API key（Token），请在设置中配置）")
        wait_for("the failure", lambda: failure in self.recorded_toasts(), timeout=60)
        batches = self.calls("ocr_import_batch")
        self.assertEqual(len(batches), 1, batches)
        self.assertEqual(batches[0]["args"]["input"]["ocrProvider"], {"kind": "mineru_saas"})
        self.assertFalse([t for t in self.recorded_toasts() if "未知错误" in t or "不可用" in t],
                         self.recorded_toasts())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
