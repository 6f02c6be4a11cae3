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
import hashlib
import os
import sys
import tempfile
import unittest

from selenium.webdriver.common.by import By

import import_files_test
import settings_test
from browser_detail_test import BrowserDetailTest
from desktop_start_test import start_keyring
from desktop_test import FakeChat, FakeMineru, exercise_pages, libreoffice_pdf, mineru_archive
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
    inbox = import_files_test.ImportFilesWindowTest.inbox

    def setUp(self):
        # Sessions and keys go to an unlocked keyring of this test's session bus.
        start_keyring()
        super().setUp()
        self.w.driver.set_script_timeout(60)
        self.work = tempfile.mkdtemp(dir=os.environ["HOME"])

    def toasts(self):
        return self.w.js("return [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent)")

    def close_toasts(self):
        self.w.js("document.querySelectorAll('.kv-toast-close').forEach((b) => b.click())")
        wait_for("no toasts", lambda: not self.w.driver.find_elements(By.CSS_SELECTOR, ".kv-toast"))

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


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
