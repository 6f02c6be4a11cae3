#!/usr/bin/env python3
"""The question detail, the basket, card pictures and a question's AI menu in the real window.

  browser_detail_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program. The fixture libraries hold their questions in
items/<id>.q/ with real media files beside them; the save dialogs are the shell's own GTK
dialogs, answered with the keyboard through xdotool; the clipboard is read with xclip; the
AI provider is a fake OpenAI-compatible server on 127.0.0.1.
"""
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from frame_test import FrameWindowTest
import window_test
from window_test import ARTIFACTS, paste_into_dialog, run, wait_for
import ai_test

CLI = os.environ.get("KOVRIN_CLI", "")
HERE = os.path.dirname(os.path.abspath(__file__))


def kvq(qid, meta, body, after=""):
    lines = "".join(f"%% {k}: {v}\n" for k, v in meta.items())
    return (f"%%KOVRIN-META v=0.1\n%% id: {qid}\n%% subject: 数学\n{lines}%%END-META\n"
            f"\\begin{{question}}\n{body}\n\\end{{question}}\n{after}")


def write_item(root, qid, text, assets=None):
    folder = os.path.join(root, "items", f"{qid}.q")
    os.makedirs(os.path.join(folder, "assets"), exist_ok=True)
    with open(os.path.join(folder, "source.kvq"), "w", encoding="utf-8") as f:
        f.write(text)
    for name, make in (assets or {}).items():
        make(os.path.join(folder, "assets", name))
    return os.path.join(folder, "source.kvq")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def picture(width, height, colour):
    return lambda path: run("convert", "-size", f"{width}x{height}", f"xc:{colour}", path)


def pixels(png):
    """The picture's RGB pixels (alpha dropped), its size and a digest of them."""
    size = run("identify", "-format", "%w %h", png).split()
    raw = subprocess.run(["convert", png, "-alpha", "off", "rgb:-"], check=True,
                         capture_output=True).stdout
    return (int(size[0]), int(size[1])), raw, hashlib.sha256(raw).hexdigest()


def text_pixels(png):
    """The places of the picture's dark pixels (its text)."""
    (width, _), raw, _ = pixels(png)
    return {(i // 3 % width, i // 3 // width) for i in range(0, len(raw), 3)
            if max(raw[i], raw[i + 1], raw[i + 2]) < 96}


def near_share(these, those):
    """The share of `these` with one of `those` at most a pixel away."""
    if not these:
        return 0.0
    return sum(1 for (x, y) in these if any((x + dx, y + dy) in those for dx in (-1, 0, 1)
                                            for dy in (-1, 0, 1))) / len(these)


def answer_save_dialog(path):
    """Gives `path` to the shell's save dialog (titled 保存) and accepts it."""
    wid = wait_for("the save dialog", lambda: subprocess.run(
        ["xdotool", "search", "--onlyvisible", "--name", "^保存$"], capture_output=True,
        text=True).stdout.split(), timeout=20)[0]
    # The name field has the focus; a whole path there names the folder too.
    paste_into_dialog(wid, path)


MEDIA_QUESTION = kvq(
    "q-media",
    {"type": "单选题", "chapter": "高一/函数", "difficulty": "35", "score": "5",
     "source": "2024 期中", "year": "2024", "points": "[单调性, 定义域]", "tags": "[易错]",
     "answer_alt": "[b]", "answer_sources_name": "[教材]", "answer_sources_answer": "[B]",
     "media": "[table.png]", "status": "reviewed"},
    "函数图像如下：\\includegraphics{fig.png}\n缺失的图：\\includegraphics{gone.png}\n"
    "\\begin{choices}\n\\item 递减\n\\item* 递增\n\\end{choices}",
    "\\iffalse %%ANALYSIS:text\n看斜率的符号。\n\\fi\n"
    "\\iffalse %%ANALYSIS:text:方法二\n求导后判断 $f'(x)>0$。\n\\fi\n")


class BrowserDetailTest(FrameWindowTest):
    def setUp(self):
        super().setUp()
        self.w.driver.set_script_timeout(60)
        self.fake = None

    def tearDown(self):
        if self.fake:
            self.fake.stop()
        super().tearDown()

    def item_library(self, items, name="高一数学"):
        root = self.make_library(name=name, questions={})
        for qid, (text, assets) in items.items():
            write_item(root, qid, text, assets)
        return root

    def stems(self):
        return self.w.js("return [...document.querySelectorAll('.kv-results .kv-stem')]"
                         ".map((e) => e.dataset.qid)")

    def open_library(self, root, ids):
        self.open_with_history([root])
        wait_for("the list", lambda: sorted(self.stems()) == sorted(ids), timeout=40)

    def select(self, qid, showing=""):
        """Selects `qid` and waits for its detail; with `showing`, until that text is in it too
        (the pane may name the new question a moment before its content is drawn)."""
        # Something drawn over the row a moment after the list (a toast, a pane still settling)
        # takes the click; the click is tried again until the row itself takes it.
        wait_for(f"{qid}'s row to take a click",
                 lambda: self.q(f".kv-results .kv-stem[data-qid='{qid}']").click() or True)
        return wait_for("the detail", lambda: self.w.js(
            "const d = document.querySelector('.kv-detail');"
            " return d && d.dataset.qid === arguments[0] && !d.ariaBusy"
            " && d.querySelector('.kv-detail-content')"
            " && d.textContent.includes(arguments[1]) ? d.textContent : null", qid, showing),
            timeout=20)

    def menu(self, qid, action):
        card = self.q(f".kv-results .kv-stem[data-qid='{qid}']")
        ActionChains(self.w.driver).context_click(card).perform()
        item = wait_for("the question's menu", lambda: self.w.driver.find_elements(
            By.CSS_SELECTOR, f".kv-question-menu[data-qid='{qid}'] {action}"))[0]
        item.click()
        wait_for("the menu closed", lambda: self.text(".kv-question-menu") is None)

    def toast(self, text, timeout=20):
        return wait_for(f"the toast {text}", lambda: any(
            text in t for t in self.w.js(
                "return [...document.querySelectorAll('.kv-toast')].map((t) => t.textContent)")),
            timeout=timeout)

    def stored_baskets(self):
        return json.loads(self.w.js("return localStorage.getItem('kv-basket-by-library')")
                          or "{}")

    def test_detail_shows_the_question_with_its_media(self):
        root = self.item_library({
            "q-media": (MEDIA_QUESTION, {"fig.png": picture(40, 30, "red"),
                                         "table.png": picture(24, 16, "blue")}),
            "q-plain": (kvq("q-plain", {}, "三角形内角和是多少？",
                            "\\begin{solution}\n$180^\\circ$\n\\end{solution}\n"), None),
        })
        self.open_library(root, ["q-media", "q-plain"])
        text = self.select("q-media")
        for shown in ("函数图像如下：", "递减", "递增",
                      # the answer, the analyses with their headings
                      "答案B", "文字解析看斜率的符号。", "解析 方法二求导后判断",
                      # the fields with their labels
                      "学科数学", "章节高一/函数", "难度35", "分值5 分", "来源2024 期中", "年份2024",
                      "知识点单调性、定义域", "标签易错", "模式单选题", "选项数2",
                      "其他可接受答案b", "答案来源教材", "来源答案B", "IDq-media", "状态reviewed"):
            self.assertIn(shown, text)
        # Media: resolved by the back end, loaded through the asset scheme, drawn at their size.
        images = wait_for("the pictures loaded", lambda: (lambda r: r if len(r) == 2 and all(
            i[1] > 0 for i in r) else None)(self.w.js(
                "return [...document.querySelectorAll('.kv-detail img')]"
                ".map((i) => [i.getAttribute('src'), i.naturalWidth, i.naturalHeight])")), 20)
        for (src, width, height), name, size in zip(images, ("fig.png", "table.png"),
                                                    ((40, 30), (24, 16))):
            resolved = self.call("resolve_media", {"library": root, "questionId": "q-media",
                                                   "filename": name})
            self.assertTrue(resolved["ok"], resolved)
            self.assertTrue(src.startswith("asset://localhost/"), src)
            self.assertEqual(urllib.parse.unquote(src[len("asset://localhost/"):]),
                             resolved["value"])
            self.assertEqual((width, height), size)
        # The missing one shows its placeholder, and no broken picture stands in the page.
        self.assertEqual(self.w.js(
            "return [...document.querySelectorAll('.kv-detail .kv-media-unavailable')]"
            ".map((e) => e.textContent)"), ["媒体不可用：gone.png"])
        missing = self.call("resolve_media", {"library": root, "questionId": "q-media",
                                              "filename": "gone.png"})
        self.assertFalse(missing["ok"])
        self.shot("detail-media")

        # Another question: its own content; a reference solution is a solution, not an answer.
        self.select("q-plain", "三角形内角和是多少？")
        # The detail is drawn piece by piece: wait for the solution's formula, not for a time.
        text = wait_for("the reference solution", lambda: (lambda d: d if d and "参考答案180" in
                        d.replace("∘", "") else None)(self.text(".kv-detail")), timeout=20)
        self.assertIn("参考答案180", text.replace("∘", ""))
        self.assertIn("答案有参考答案", text)
        self.assertNotIn("函数图像", text)
        # Close.
        self.q(".kv-detail-close").click()
        wait_for("the empty inspector", lambda: self.text(".kv-inspector") and "未选择题目" in
                 self.text(".kv-inspector"))

    def test_detail_typesets_answers_and_shows_each_parts_solution(self):
        root = self.item_library({
            "q-fill": (kvq("q-fill", {"type": "填空题"}, "函数的值域是\\fillin[$(1,+\\infty)$]。"),
                       None),
            "q-parts": (kvq("q-parts", {"type": "解答题"}, "已知数列的首项为 1。\n"
                            "\\begin{problem}\n求第二项。\n\\begin{solution}\n第二项是 2。\n"
                            "\\end{solution}\n\\end{problem}\n"
                            "\\begin{problem}\n求前三项和。\n\\begin{solution}\n和为 6。\n"
                            "\\end{solution}\n\\end{problem}"), None),
        })
        self.open_library(root, ["q-fill", "q-parts"])
        self.select("q-fill", "函数的值域是")
        answer = ".kv-detail .kv-detail-answer"
        wait_for("the typeset answer", lambda: self.w.js(
            "return document.querySelector(arguments[0] + ' .katex') !== null", answer), timeout=20)
        self.assertNotIn("$", self.text(answer))
        self.select("q-parts", "求前三项和。")
        solutions = wait_for("both parts' solutions", lambda: (lambda r: r if len(r) == 2 else None)(
            self.w.js("return [...document.querySelectorAll('.kv-detail-problems li')]"
                      ".map((li) => li.querySelector('.kv-detail-solution')?.textContent ?? '')")),
            timeout=20)
        self.assertIn("第二项是 2。", solutions[0])
        self.assertIn("和为 6。", solutions[1])
        self.assertTrue(all(s.startswith("参考答案") for s in solutions), solutions)

    def test_basket_keeps_its_order_survives_a_restart_and_exports_a_pack(self):
        ids = ["q-1", "q-2", "q-3", "q-4"]
        root = self.item_library({q: (kvq(q, {"type": "解答题"}, f"第 {q[-1]} 题：计算 ${q[-1]}+1$。"), None)
                                  for q in ids})
        other = "/nowhere/另一个题库.library"
        self.w.js("localStorage.setItem('kv-basket-by-library', JSON.stringify(arguments[0]))",
                  {other: ["x-1"]})
        self.open_library(root, ids)
        # Into the basket from the detail and from the question's menu, in this order.
        self.select("q-3")
        self.q(".kv-detail-basket").click()
        self.menu("q-1", "[data-action=basket]")
        self.menu("q-4", "[data-action=basket]")
        self.select("q-2")
        self.q(".kv-detail-basket").click()
        self.q(".kv-detail-basket").click()  # and out again
        wait_for("the stored basket", lambda: self.stored_baskets().get(root)
                 == ["q-3", "q-1", "q-4"])
        self.assertEqual(self.stored_baskets()[other], ["x-1"])
        self.assertEqual(self.text(".kv-basket-badge"), "3")

        # The drawer lists them in order; one is removed there.
        basket_button = ("[...document.querySelectorAll('.kv-toolbar button')]"
                         ".find((b) => b.textContent.startsWith('试题篮')).click()")
        self.w.js(basket_button)
        drawer = ("return [...document.querySelectorAll('.kv-basket-list li')]"
                  ".map((li) => li.dataset.qid)")
        wait_for("the drawer", lambda: self.w.js(drawer) == ["q-3", "q-1", "q-4"])
        self.q(".kv-basket-list li[data-qid='q-1'] .kv-basket-remove").click()
        wait_for("one fewer", lambda: self.w.js(drawer) == ["q-3", "q-4"])
        wait_for("the stored basket", lambda: self.stored_baskets().get(root) == ["q-3", "q-4"])
        window_test.wait_stored_on_disk(self.w, "kv-basket-by-library")

        # After a restart the same basket, in the same order; mod+b opens the drawer.
        self.restart("again")
        self.open_library(root, ids)
        self.q("body").click()
        ActionChains(self.w.driver).key_down(Keys.CONTROL).send_keys("b").key_up(Keys.CONTROL) \
            .perform()
        wait_for("the drawer after the restart", lambda: self.w.js(drawer) == ["q-3", "q-4"])
        # Its rows show the stems once the questions have been read.
        wait_for("the drawer's stems", lambda: "第 3 题" in (self.text(".kv-basket-list") or ""))
        # The drawer's whiteboard opens on its question's stem.
        self.q(".kv-basket-list li[data-qid='q-4'] .kv-basket-whiteboard").click()
        wait_for("the whiteboard", lambda: "第 4 题" in (self.text(".kv-whiteboard-stem") or ""))
        self.q("body").send_keys(Keys.ESCAPE)
        wait_for("the whiteboard closed", lambda: self.text(".kv-whiteboard") is None)
        compose = self.q(".kv-basket-compose")
        self.assertEqual((compose.text, compose.is_enabled()), ("导出组卷", True))
        self.shot("basket")

        # 导出选中: a pack of exactly the basket's questions, through the save dialog.
        out = os.path.join(tempfile.mkdtemp(dir=os.environ["HOME"]), "篮子.kvpack")
        self.assertEqual(self.q(".kv-basket-export").text, "导出选中")
        self.q(".kv-basket-export").click()
        answer_save_dialog(out)
        self.toast(f"已导出到 {out}")
        listing = run("unzip", "-l", out)
        sources = sorted(line.split()[-1] for line in listing.splitlines()
                         if line.strip().endswith("/source.kvq"))
        self.assertEqual(sources, ["items/q-3.q/source.kvq", "items/q-4.q/source.kvq"])
        # The back end's pack reader takes exactly these questions into an empty library.
        target = self.make_library(name="导入目标", questions={})
        imported = self.call("import_pack", {"libPath": target, "packPath": out})
        self.assertTrue(imported["ok"], imported)
        self.assertEqual(sorted(imported["value"]["imported"]), ["q-3", "q-4"])
        self.assertEqual(imported["value"]["failed"], [])

        # 导出组卷 opens the exam composer on the basket's questions, and the drawer closes.
        if not self.w.js("return !!document.querySelector('.kv-basket-compose')"):
            self.w.js(basket_button)
        self.q(".kv-basket-compose").click()
        wait_for("the composer with the basket's two questions", lambda: self.w.js(
            "return document.querySelectorAll('[data-testid=item-score]').length") == 2,
            timeout=30)
        self.assertFalse(self.w.js("return !!document.querySelector('.kv-basket-list')"))

    def test_question_menu_sets_its_folders(self):
        root = self.item_library({q: (kvq(q, {"type": "解答题"}, f"{q} 的题干"), None)
                                  for q in ("q-1", "q-2")})
        ids = {}
        for name in ("期中复习", "期末复习"):
            made = self.call("folder_create", {"library": root, "name": name})
            self.assertTrue(made["ok"], made)
            ids[name] = [f["id"] for f in made["value"]["folders"] if f["name"] == name][0]
        self.assertTrue(self.call("folder_add_question", {
            "library": root, "folderId": ids["期中复习"], "qid": "q-1"})["ok"])
        self.open_library(root, ["q-1", "q-2"])

        def ticked():
            return self.w.js("return [...document.querySelectorAll('.kv-folder-picker input')]"
                             ".filter((i) => i.checked).map((i) => i.dataset.folderId)")

        # The picker shows the folders that hold the question; saving sets exactly the ticked.
        self.menu("q-1", "[data-action=add-to-folder]")
        wait_for("the folders of q-1", lambda: ticked() == [ids["期中复习"]], timeout=20)
        self.shot("folder-picker")
        self.q(f".kv-folder-picker input[data-folder-id='{ids['期中复习']}']").click()
        self.q(f".kv-folder-picker input[data-folder-id='{ids['期末复习']}']").click()
        self.q(".kv-folder-picker-save").click()
        self.toast("已更新题目所属文件夹")
        self.assertIsNone(self.text(".kv-folder-picker"))
        held = self.call("folders_of_question", {"library": root, "qid": "q-1"})
        self.assertEqual(held, {"ok": True, "value": [ids["期末复习"]]})
        # The sidebar's counts follow.
        wait_for("the counts", lambda: [self.text(f"[data-folder-id='{ids[n]}'] .kv-count")
                                        for n in ("期中复习", "期末复习")] == ["0", "1"])
        self.assertEqual(self.call("folders_of_question", {"library": root, "qid": "q-2"}),
                         {"ok": True, "value": []})
        # The same menu opens the whiteboard on the question.
        self.menu("q-2", "[data-action=whiteboard]")
        wait_for("the whiteboard", lambda: "q-2 的题干" in (self.text(".kv-whiteboard-stem") or ""))

    def card_pixels(self, png):
        (width, height), raw, digest = pixels(png)
        dark = sum(1 for i in range(0, len(raw), 3) if max(raw[i], raw[i + 1], raw[i + 2]) < 96)
        red = sum(1 for i in range(0, len(raw), 3)
                  if raw[i] > 200 and raw[i + 1] < 60 and raw[i + 2] < 60)
        return (width, height), dark, red, digest

    def test_card_picture_on_the_clipboard_and_saved(self):
        stem = "已知函数 $f(x)=x^2$，图中红色部分的面积是多少？\\includegraphics{area.png}"
        root = self.item_library({"q-card": (kvq("q-card", {"type": "解答题"}, stem),
                                             {"area.png": picture(60, 20, "red")})})
        self.open_library(root, ["q-card"])
        wait_for("the card's picture", lambda: self.w.js(
            "const i = document.querySelector('.kv-results .kv-stem img');"
            " return i && i.complete && i.naturalWidth === 60"), timeout=20)
        # The card as the window shows it: the page's screenshot cut to the card's box. The
        # picture does not draw the row's own controls (its trash button), so they are hidden here.
        self.w.js("document.querySelectorAll(\".kv-results .kv-stem[data-qid='q-card'] "
                  "[data-card-control]\").forEach((b) => { b.style.visibility = 'hidden'; })")
        page_png = os.path.join(ARTIFACTS, "card-page.png")
        # The view's snapshot may lag the page by a frame or two.
        self.w.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame("
            "() => setTimeout(done, 300)))")
        self.w.driver.save_screenshot(page_png)
        box = self.w.js("const r = document.querySelector(\".kv-results .kv-stem[data-qid='q-card']\")"
                        ".getBoundingClientRect(); return [r.left, r.top, r.width, r.height,"
                        " window.devicePixelRatio || 1]")
        ratio = box[4]

        self.menu("q-card", "[data-action=copy-image]")
        self.toast("已复制题目图片")
        clip = os.path.join(ARTIFACTS, "card-clipboard.png")
        with open(clip, "wb") as f:
            f.write(subprocess.run(["xclip", "-selection", "clipboard", "-t", "image/png", "-o"],
                                   check=True, capture_output=True, timeout=10).stdout)
        with open(clip, "rb") as f:
            kind = subprocess.run(["file", "-"], input=f.read(), capture_output=True,
                                  check=True).stdout.decode()
        self.assertIn("PNG image data", kind)
        size, dark, red, digest = self.card_pixels(clip)
        # The card at its size, its text drawn (dark pixels), its picture drawn (a tainted
        # canvas would have refused the whole copy).
        self.assertLessEqual(abs(size[0] - box[2] * ratio), 1, (size, box))
        self.assertLessEqual(abs(size[1] - box[3] * ratio), 1, (size, box))
        self.assertGreater(dark, 200, "the stem's text")
        self.assertGreater(red, 500, "the stem's picture")
        # What it shows is what the window shows there: the stem's text in its place.
        card_png = os.path.join(ARTIFACTS, "card-element.png")
        run("convert", page_png, "-crop", f"{size[0]}x{size[1]}+{round(box[0] * ratio)}+"
            f"{round(box[1] * ratio)}", "+repage", card_png)
        diff = subprocess.run(["compare", "-metric", "RMSE", clip, card_png, "null:"],
                              capture_output=True, text=True)
        rmse = float(diff.stderr.split("(")[1].split(")")[0])
        # Its text where the window has text, to a pixel (antialiasing differs a little).
        picture_text, window_text = text_pixels(clip), text_pixels(card_png)
        both = (near_share(picture_text, window_text), near_share(window_text, picture_text))
        print(f"card picture against the window: RMSE {rmse:.4f}, text pixels matched "
              f"{both[0]:.3f} / {both[1]:.3f}", file=sys.stderr)
        self.assertLess(rmse, 0.1, diff.stderr)
        self.assertGreater(min(both), 0.9, both)
        self.shot("card-copied")

        saved = os.path.join(tempfile.mkdtemp(dir=os.environ["HOME"]), "题目卡片.png")
        self.menu("q-card", "[data-action=download-png]")
        try:
            answer_save_dialog(saved)
        except AssertionError:
            self.shot("no-save-dialog")
            raise
        self.toast("已保存 PNG 图片")
        self.assertEqual(self.card_pixels(saved), (size, dark, red, digest))
        with open(saved, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def use_fake_provider(self, root):
        """AI consented and the fake provider, as LM Studio with the model local-14b, chosen."""
        for cmd, args in (("ai_set_consent", {"libPath": root, "consented": True}),
                          ("ai_update_settings", {"libPath": root,
                                                  "defaultProvider": {"kind": "lm_studio"},
                                                  "ollamaEndpoint": None,
                                                  "lmstudioEndpoint": self.fake.url,
                                                  "selectedModel": "local-14b"})):
            done = self.call(cmd, args)
            self.assertTrue(done["ok"], (cmd, done))

    def test_ai_menu_runs_actions_against_the_provider(self):
        self.fake = ai_test.FakeProvider([ai_test.REPLIES["difficulty"],
                                          ai_test.REPLIES["extract"]])
        with open(ai_test.FIXTURE, encoding="utf-8") as f:
            fixture = f.read()
        root = self.item_library({"q-ai-1": (fixture, None)})
        path = os.path.join(root, "items", "q-ai-1.q", "source.kvq")
        self.use_fake_provider(root)
        self.open_library(root, ["q-ai-1"])

        # From the detail's menu: the model named, 评估难度 run, its result applied.
        self.select("q-ai-1")
        self.q(".kv-ai-menu-button").click()
        items = wait_for("the menu with its model", lambda: (lambda r: r if r and r[0].endswith(
            "local-14b") else None)(self.w.js(
                "return [...document.querySelectorAll('.kv-ai-menu-list li')]"
                ".map((li) => li.textContent)")))
        self.assertEqual(items, ["AI 助手LM Studio 本地 · local-14b", "生成解析", "生成变式题", "评估难度",
                                 "润色题干", "知识点总结", "自动分类", "AI 解题"])
        self.q(".kv-ai-menu-list [data-ai=difficulty]").click()
        dialog = wait_for("the result", lambda: self.text(".ai-result-dialog"), timeout=60)
        self.assertIn("难度35", dialog)
        self.assertIn("概念直接", dialog)
        self.shot("ai-result")
        self.w.js("[...document.querySelectorAll('.ai-result-dialog button')]"
                  ".find((b) => b.textContent === '应用').click()")
        wait_for("the saved difficulty", lambda: "%% difficulty: 35" in read(path), timeout=30)
        # The detail reads the question again.
        wait_for("the detail's difficulty", lambda: "难度35" in self.text(".kv-detail-basic"))
        self.assertIsNone(self.text(".ai-result-dialog"))

        # From the question's context menu in the list: 知识点总结.
        self.menu("q-ai-1", "[data-ai=extract]")
        wait_for("the second result", lambda: self.text(".ai-result-dialog"), timeout=60)
        self.w.js("[...document.querySelectorAll('.ai-result-dialog button')]"
                  ".find((b) => b.textContent === '应用').click()")
        wait_for("the saved points", lambda: "%% points: [元素与集合的关系, 集合的表示]" in read(path),
                 timeout=30)
        lint = subprocess.run([CLI, "lint", "--json", os.path.dirname(path)],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(json.loads(lint.stdout), [])
        # One request per action, each carrying the question's stem to the chosen model.
        sent = self.fake.requests()
        self.assertEqual(len(sent), 2)
        for row, instruction in zip(sent, (ai_test.INSTRUCTIONS["difficulty"],
                                           ai_test.INSTRUCTIONS["extract"])):
            self.assertEqual(row["body"]["model"], "local-14b")
            prompt = row["body"]["messages"][-1]["content"]
            self.assertIn(ai_test.STEM, prompt)
            self.assertIn(instruction, prompt)

    def test_an_ai_result_asks_before_replacing_the_teachers_analysis(self):
        self.fake = ai_test.FakeProvider([ai_test.REPLIES["explain"]])
        with open(ai_test.FIXTURE, encoding="utf-8") as f:
            fixture = f.read()
        own = "老师自己写的解析：先看元素。"
        fixture = fixture.rstrip("\n") + f"\n\n\\iffalse %%ANALYSIS:text\n{own}\n\\fi\n"
        root = self.item_library({"q-ai-1": (fixture, None)})
        path = os.path.join(root, "items", "q-ai-1.q", "source.kvq")
        self.use_fake_provider(root)
        self.open_library(root, ["q-ai-1"])
        self.select("q-ai-1", own)
        self.q(".kv-ai-menu-button").click()
        wait_for("the menu", lambda: self.w.js(
            "return document.querySelector('.kv-ai-menu-list [data-ai=explain]') !== null"))
        self.q(".kv-ai-menu-list [data-ai=explain]").click()
        wait_for("the result", lambda: self.text(".ai-result-dialog"), timeout=60)
        click = ("[...document.querySelectorAll('.ai-result-dialog button')]"
                 ".find((b) => b.textContent === arguments[0]).click()")
        self.w.js(click, "应用")
        notice = wait_for("the question before replacing", lambda: self.text(".ai-result-replaces"))
        self.assertIn(own, notice)
        self.assertEqual(read(path), fixture)
        self.w.js(click, "保留原解析")
        wait_for("the notice gone", lambda: self.text(".ai-result-replaces") is None)
        self.assertEqual(read(path), fixture)
        self.w.js(click, "应用")
        wait_for("the question again", lambda: self.text(".ai-result-replaces"))
        self.w.js(click, "替换现有解析")
        wait_for("the replaced analysis", lambda: ai_test.REPLIES["explain"] in read(path),
                 timeout=30)
        self.assertNotIn(own, read(path))
        wait_for("the dialog closed", lambda: self.text(".ai-result-dialog") is None)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
