#!/usr/bin/env python3
"""The exam composer and the handout editor in the real desktop window, on a fixture library,
with the real back end: Typst workers for the live preview and the PDF, the save dialogs of the
window shell answered through the X display.

  composer_test.py <program> <artefact folder> [unittest names...]

The composer is opened the way the basket opens it (its page event with the basket's ids). The
page's own calls to the back end are read off the relay's messages, so the tests count them.
"""
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
import editor_test  # noqa: E402
from frame_test import FrameWindowTest, write_question  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from window_test import paste_into_dialog, wait_for  # noqa: E402

CHOICES = "\\begin{choices}\n\\item *$1$\n\\item $2$\n\\item $3$\n\\item $4$\n\\end{choices}"
BASKET = {
    "q-choice-1": ("函数", f"函数甲乙的定义域是什么？\n{CHOICES}"),
    "q-choice-2": ("函数", f"函数丙丁的零点有几个？\n{CHOICES}"),
    "q-judge-1": ("函数", "偶函数戊己的图像关于纵轴对称。\\paren[\\true]"),
}
STEMS = ["函数甲乙的定义域", "函数丙丁的零点", "偶函数戊己的图像"]

# Every command the page sends, in order, kept in window.kvInvoked.
WATCH = """
window.kvInvoked = [];
window.addEventListener('message', (e) => {
  const m = e.data;
  if (m && m.kovrinIpc === 1 && m.type === 'invoke') window.kvInvoked.push(m.cmd);
});
"""

# Whether the canvas holds both light and dark pixels (a drawn page, not a blank one).
CANVAS_INKED = """
const c = document.querySelector('[data-testid=pdf-viewer] canvas, [data-testid=handout-pdf] canvas');
if (!c || c.width === 0) return null;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let dark = 0, light = 0;
for (let i = 0; i < d.length; i += 4 * 97) {
  const v = d[i] + d[i + 1] + d[i + 2];
  if (d[i + 3] > 0 && v < 200) dark++; else if (v > 600) light++;
}
return [dark, light];
"""

# The dark pixels of the viewer's canvas inside boxes given in points of the PDF page, the
# canvas being the page at `canvas.width / page width` pixels per point.
CANVAS_DARK_IN = """
const [boxes, pageWidth] = arguments;
const c = document.querySelector('[data-testid=pdf-viewer] canvas');
if (!c || c.width === 0) return null;
const s = c.width / pageWidth;
const ctx = c.getContext('2d');
return boxes.map(([x0, y0, x1, y1]) => {
  const x = Math.floor(x0 * s), y = Math.floor(y0 * s);
  const d = ctx.getImageData(x, y, Math.ceil(x1 * s) - x, Math.ceil(y1 * s) - y).data;
  let dark = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 128 && d[i] + d[i + 1] + d[i + 2] < 384) dark++;
  return dark;
});
"""


# Whether a toast holding the text is shown and is what the window draws at its centre.
TOAST_ON_TOP = """
const t = [...document.querySelectorAll('.kv-toast')].find((e) => e.textContent.includes(arguments[0]));
if (!t) return false;
const r = t.getBoundingClientRect();
const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
return !!hit && t.contains(hit);
"""


def pdftotext(path):
    return subprocess.run(["pdftotext", path, "-"], check=True, capture_output=True,
                          text=True, timeout=60).stdout


def word_boxes(path, words):
    """The box (x0, y0, x1, y1 in points, page 1) of the first word of the PDF equal to each."""
    html = subprocess.run(["pdftotext", "-f", "1", "-l", "1", "-bbox", path, "-"], check=True,
                          capture_output=True, text=True, timeout=60).stdout
    found = {}
    for m in re.finditer(r'<word xMin="([0-9.]+)" yMin="([0-9.]+)" xMax="([0-9.]+)"'
                         r' yMax="([0-9.]+)">([^<]*)</word>', html):
        found.setdefault(m.group(5), [float(m.group(i)) for i in range(1, 5)])
    return [found[w] for w in words]


def pdf_words(path):
    """Every word of the PDF as pdftotext reads it, in reading order."""
    html = subprocess.run(["pdftotext", "-bbox", path, "-"], check=True, capture_output=True,
                          text=True, timeout=60).stdout
    return re.findall(r"<word [^>]*>([^<]*)</word>", html)


def with_score(root, qid, score):
    """Gives the question `qid` of the library the META line `score: <score>`."""
    path = os.path.join(root, "questions", qid, "source.kvq")
    with open(path, encoding="utf-8") as f:
        text = f.read()
    with open(path, "w", encoding="utf-8") as f:
        f.write(text.replace("%%END-META", f"%% score: {score}\n%%END-META", 1))


# A choice question of two choices, a judge question, a question whose formula holds \mid (a
# command outside the Typst translator's table). No Latin capital letter is printed on these
# papers but the choices' own letters.
TWO = "\\begin{choices}\n\\item 甲\n\\item 乙\n\\end{choices}"
PAPER = {
    "q-two-1": ("函数", f"两项选择：函数庚辛是奇函数吗？\n{TWO}"),
    "q-judge-2": ("函数", "判断：偶函数壬癸的图像关于纵轴对称。\\paren[\\true]"),
}
MID = {"q-mid-1": ("集合", "集合 $\\{x \\mid x>1\\}$ 中最小的整数是几？")}
# A fill-in question whose answer is a half-open interval, the META answer the same text.
INTERVAL = {"q-interval-1": ("函数", "函数辛壬的值域为 \\fillin[$[0,+\\infty)$]。")}


# A 解答题 whose picture the teacher adds in the editor; line 7 is its stem.
PICTURE_STEM = "如图，求三角形的面积。"
PICTURE_QUESTION = ("%%KOVRIN-META v=0.1\n%% id: q-pic-1\n%% type: 解答题\n%% subject: 数学\n"
                    "%%END-META\n\\begin{question}\n" + PICTURE_STEM + "\n\\end{question}\n")

# The strip's text as it is drawn: what a closed details toggle holds is not.
STRIP_SHOWN = """
const e = document.querySelector('[data-testid=composer-error]');
return e ? e.innerText.trim() : null;
"""


def picture_sizes(pdf):
    """The (width, height) of every picture pdfimages lists in the PDF."""
    listing = subprocess.run(["pdfimages", "-list", pdf], check=True, capture_output=True,
                             text=True, timeout=60).stdout
    return [(int(c[3]), int(c[4])) for c in (line.split() for line in listing.splitlines()[2:])
            if len(c) > 4]


def page_width_pt(path):
    info = subprocess.run(["pdfinfo", path], check=True, capture_output=True, text=True,
                          timeout=60).stdout
    return float(re.search(r"Page size:\s+([0-9.]+) x", info).group(1))


def pdftoppm_dark_in(path, boxes, dpi):
    """The dark pixels of page 1 as pdftoppm draws it at `dpi`, inside each box (points)."""
    with tempfile.TemporaryDirectory() as d:
        stem = os.path.join(d, "page")
        subprocess.run(["pdftoppm", "-f", "1", "-l", "1", "-r", str(dpi), "-gray", "-singlefile",
                        path, stem], check=True, timeout=60)
        with open(stem + ".pgm", "rb") as f:
            pgm = f.read()
    m = re.match(rb"P5\s+(\d+)\s+(\d+)\s+255\s", pgm)
    w, h, pixels = int(m.group(1)), int(m.group(2)), pgm[m.end():]
    s = dpi / 72
    out = []
    for x0, y0, x1, y1 in boxes:
        out.append(sum(1 for y in range(int(y0 * s), min(h, int(y1 * s) + 1))
                       for x in range(int(x0 * s), min(w, int(x1 * s) + 1))
                       if pixels[y * w + x] < 128))
    return out


class ComposerWindowTest(FrameWindowTest):
    def open_composer(self, root, ids):
        self.w.js(WATCH)
        self.w.js("window.dispatchEvent(new CustomEvent('kovrin:open-composer',"
                  " {detail: {questionIds: arguments[0], libPath: arguments[1]}}))", ids, root)
        wait_for("the composer", lambda: self.w.js(
            "return document.querySelectorAll('[data-testid=exam-group]').length") > 0,
            timeout=30)

    def library(self):
        root = self.make_library(questions=BASKET)
        self.root = root
        self.open_with_history([root])
        return root

    def invoked(self, cmd):
        return self.w.js("return (window.kvInvoked || []).filter((c) => c === arguments[0])"
                         ".length", cmd)

    def tid(self, name):
        return f"[data-testid={name}]"

    def set_value(self, selector, value, index=0):
        self.w.js("""
const el = document.querySelectorAll(arguments[0])[arguments[2]];
const proto = el.tagName === 'SELECT' ? HTMLSelectElement.prototype
  : el.tagName === 'TEXTAREA' ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, arguments[1]);
el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true}));
""", selector, value, index)

    def click(self, name):
        self.w.js("document.querySelector(arguments[0]).click()", self.tid(name))

    def total(self):
        return self.text(self.tid("composer-total"))

    def export(self):
        before = self.text(self.tid("pdf-path"))
        self.click("composer-export")
        wait_for("the exported PDF", lambda: self.text(self.tid("composer-error")) or (
            self.text(self.tid("pdf-path")) not in (None, before) and self.w.js(
                "return document.querySelector('[data-testid=composer-export]')"
                ".getAttribute('aria-busy') !== 'true'")), timeout=150)
        error = self.text(self.tid("composer-error"))
        if error:
            for tex in glob.glob(os.path.join(self.root, ".index", "**", "*.tex"), recursive=True):
                with open(tex, encoding="utf-8") as f:
                    print(f"--- {tex}\n" + "".join(f.readlines()[:30]), file=sys.stderr)
        self.assertIsNone(error)
        return self.text(self.tid("pdf-path"))

    def answer_save_dialog(self, click, path):
        """Clicks a save button and gives `path` to the dialog the shell opens."""
        before = set(subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "."],
                                    capture_output=True, text=True).stdout.split())
        self.click(click)
        wid = wait_for("the save dialog", lambda: [w for w in subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "."], capture_output=True,
            text=True).stdout.split() if w not in before], timeout=20)[0]
        paste_into_dialog(wid, path)
        wait_for(f"{path} written", lambda: os.path.exists(path) or self.text(
            self.tid("composer-error")), timeout=30)
        self.assertIsNone(self.text(self.tid("composer-error")))
        self.assertTrue(os.path.exists(path), path)

    def test_basket_opens_grouped_and_the_draft_is_saved_once(self):
        root = self.library()
        self.open_composer(root, list(BASKET))
        titles = self.w.js("return [...document.querySelectorAll('[data-testid=group-title]')]"
                           ".map((e) => e.value)")
        self.assertEqual(titles, ["一、单选题", "二、判断题"])
        self.assertEqual(self.w.js(
            "return [...document.querySelectorAll('[data-testid=exam-group]')].map((g) =>"
            " [...g.querySelectorAll('[data-testid=item-score]')].map((i) => i.value))"),
            [["5", "5"], ["5"]])
        self.assertEqual(self.total(), "15")
        self.set_value(self.tid("exam-name"), "期中测验")
        wait_for("the first draft", lambda: self.invoked("save_exam_draft") == 1, timeout=10)
        time.sleep(1.5)
        self.assertEqual(self.invoked("save_exam_draft"), 1)
        # Several quick changes: the total follows each at once; one save after the last. The
        # page makes the three changes itself, one task after the other, so that they come well
        # within the save's second of quiet however slowly the test drives the window.
        started = time.monotonic()
        totals = self.w.driver.execute_async_script("""
const [selector, scores, total, done] = arguments;
const el = document.querySelectorAll(selector)[2];
const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
(async () => {
  const seen = [];
  for (const score of scores) {
    set.call(el, score);
    el.dispatchEvent(new Event('input', {bubbles: true}));
    await new Promise((r) => setTimeout(r, 0));
    seen.push(document.querySelector(total).textContent);
  }
  done(seen);
})();""", self.tid("item-score"), ["6", "7", "8"], self.tid("composer-total"))
        self.assertEqual(totals, ["16", "17", "18"])
        wait_for("the second draft", lambda: self.invoked("save_exam_draft") == 2, timeout=10)
        # Not before a second of quiet after the last change, which came after `started`.
        self.assertGreaterEqual(time.monotonic() - started, 0.9)
        time.sleep(2)
        self.assertEqual(self.invoked("save_exam_draft"), 2)
        records = glob.glob(os.path.join(root, "exams", "*.json"))
        self.assertEqual(len(records), 1, records)
        with open(records[0], encoding="utf-8") as f:
            stored = json.load(f)["plan"]
        self.assertEqual(stored["name"], "期中测验")
        self.assertEqual(stored["totalScore"], 18)
        self.assertEqual([[i["score"] for i in g["items"]] for g in stored["groups"]], [[5, 5], [8]])
        self.shot("composer-saved")
        # Reopened, the composer lists the draft; opening it loads the plan.
        self.click("composer-close")
        self.open_composer(root, list(BASKET))
        wait_for("the draft list", lambda: self.w.js(
            "return document.querySelector('[data-testid=draft-list] button') !== null"),
            timeout=10)
        self.w.js("document.querySelector('[data-testid=draft-list] button').click()")
        wait_for("the loaded draft", lambda: self.total() == "18", timeout=10)
        self.assertEqual(self.w.js("return document.querySelector('[data-testid=exam-name]')"
                                   ".value"), "期中测验")

    def paper_library(self, questions, scores=None):
        root = self.make_library(questions=questions)
        for qid, score in (scores or {}).items():
            with_score(root, qid, score)
        self.root = root
        self.open_with_history([root])
        return root

    def scores(self):
        return self.w.js(
            "return [...document.querySelectorAll('[data-testid=exam-group]')].map((g) =>"
            " [...g.querySelectorAll('[data-testid=item-score]')].map((i) => i.value))")

    def road(self):
        return self.w.js("const r = document.querySelector('[data-testid=pdf-road]');"
                         " return r && [r.dataset.engine, r.dataset.reason, r.textContent]")

    def test_a_question_carrying_a_score_gets_it_on_the_paper(self):
        root = self.paper_library(PAPER, scores={"q-two-1": 12})
        self.open_composer(root, list(PAPER))
        # The question's own 12 points, the judge question without one 5.
        self.assertEqual(self.scores(), [["12"], ["5"]])
        self.assertEqual(self.total(), "17")
        self.assertEqual(self.w.js("return document.querySelector('[data-testid=exam-total]')"
                                   ".value"), "17")
        self.assertIn("(12 分)", self.text(self.tid("paper-canvas")))
        self.set_value(self.tid("exam-name"), "分值测验")
        text = pdftotext(self.export())
        self.assertRegex(text, r"第\s*1\s*题\s*·\s*12\s*分")
        self.assertRegex(text, r"满分\s*17\s*分")
        self.shot("question-score")

    def test_a_two_choice_question_s_card_offers_two_boxes_on_both_roads(self):
        root = self.paper_library(PAPER)
        self.open_composer(root, list(PAPER))
        self.set_value(self.tid("exam-name"), "答题卡测验")
        for engine in ("typst", "xelatex"):
            with self.subTest(engine=engine):
                self.assertTrue(self.call("render_settings_set", {"engine": engine})["ok"])
                # Another variant, so that the export makes a new PDF.
                self.set_value(self.tid("exam-variant"),
                               "student" if engine == "typst" else "teacher")
                pdf = self.export()
                self.assertEqual(self.road()[0], engine)
                text = pdftotext(pdf)
                for furniture in ("准考证号", "得分栏", "阅卷人", "选择题答题卡"):
                    self.assertIn(furniture, text)
                # The card's boxes are the only lone letters: A and B once each, no C or D.
                words = pdf_words(pdf)
                self.assertEqual([w for w in words if w in ("A", "B", "C", "D")], ["A", "B"],
                                 words)
                self.shot(f"card-{engine}")

    def test_an_interval_answer_is_exported_on_both_roads(self):
        root = self.make_library(questions=INTERVAL)
        path = os.path.join(root, "questions", "q-interval-1", "source.kvq")
        with open(path, encoding="utf-8") as f:
            text = f.read()
        with open(path, "w", encoding="utf-8") as f:
            f.write(text.replace("%%END-META", "%% type: 填空题\n%% answer: [\"$[0,+\\infty)$\"]\n"
                                 "%%END-META", 1))
        self.root = root
        self.open_with_history([root])
        self.open_composer(root, list(INTERVAL))
        self.set_value(self.tid("exam-name"), "区间测验")
        # The student's paper on Typst; the teacher's, with its answer, on XeLaTeX.
        for engine, variant in (("typst", "student"), ("xelatex", "teacher")):
            with self.subTest(engine=engine):
                self.assertTrue(self.call("render_settings_set", {"engine": engine})["ok"])
                self.set_value(self.tid("exam-variant"), variant)
                pdf = self.export()
                self.assertEqual(self.road()[0], engine)
                text = pdftotext(pdf)
                self.assertIn("函数辛壬的值域为", text)
                self.assertEqual("[0, +∞)" in text, variant == "teacher", text)
                self.shot(f"interval-{engine}")

    def test_the_preview_and_the_pdf_say_which_road_and_why(self):
        root = self.paper_library(MID)
        self.open_composer(root, list(MID))
        self.set_value(self.tid("exam-name"), "集合测验")
        # The live preview is Typst only: it stops at \mid, and says what that means, naming the
        # question by its number and stem; the translator's own words are behind the details.
        wait_for("the preview's error", lambda: self.w.js(
            "return document.querySelector('[data-testid=live-preview]').dataset.state")
            == "error", timeout=90)
        said = self.w.js("return document.querySelector(arguments[0]).innerText", self.tid(
            "live-preview-error")).split("\n")[0]
        self.assertTrue(said.startswith("预览无法排版第 1 题（“集合 "), said)
        self.assertTrue(said.endswith("中的命令 \\mid；导出的试卷不受影响"), said)
        self.assertNotIn("q-mid-1", said)
        self.assertIn("不支持的正文宏：mid", self.text(self.tid("live-preview-error-details")))
        self.assertIn("实时预览只用 Typst 排版", self.text(self.tid("live-preview-typst-only")))
        # The PDF falls back to XeLaTeX, and the composer says so and why.
        pdf = self.export()
        self.assertIn("中最小的整数是几", pdftotext(pdf))
        engine, reason, said = self.road()
        self.assertEqual((engine, reason), ("xelatex", "typstFailed"))
        # What Typst could not set, in words, in the question by its number and stem; the
        # translator's own message behind the details.
        self.assertTrue(said.startswith("本卷经 XeLaTeX 排版：Typst 排不了第 1 题（“集合 "), said)
        self.assertIn("里的命令 \\mid", said)
        self.assertIn("不支持的正文宏：mid", self.text(self.tid("pdf-road-details")))
        self.shot("road-typst-failed")
        # Typesetting chosen in the settings: the composer names the setting.
        self.assertTrue(self.call("render_settings_set", {"engine": "xelatex"})["ok"])
        self.set_value(self.tid("exam-variant"), "teacher")
        self.export()
        self.assertEqual(self.road(), ["xelatex", "setting",
                                       "本卷经 XeLaTeX 排版：设置里选的排版引擎是 XeLaTeX"])

    def picture_library(self):
        root = self.make_library(questions={})
        # Where the library keeps a question of its own, and where 添加媒体 puts its pictures.
        folder = os.path.join(root, "items", "q-pic-1.q")
        os.makedirs(folder)
        with open(os.path.join(folder, "source.kvq"), "w", encoding="utf-8") as f:
            f.write(PICTURE_QUESTION)
        self.root = root
        self.open_with_history([root])
        return root, folder

    def stem_line_end(self):
        """The source editor's cursor at the end of the stem's line (line 7)."""
        content = self.q(".kv-editor .cm-content")
        content.click()
        content.send_keys(Keys.CONTROL, Keys.HOME)
        content.send_keys(Keys.DOWN * 6, Keys.END)
        return content

    def editor_status(self):
        return self.text(".kv-editor-status")

    def test_a_picture_added_in_the_editor_and_named_bare_is_on_the_xelatex_paper(self):
        root, folder = self.picture_library()
        pictures = tempfile.mkdtemp(dir=os.environ["HOME"])
        png = os.path.join(pictures, "三角形.png")
        subprocess.run(["convert", "-size", "61x43", "xc:#3060c0", png], check=True, timeout=60)
        editor = editor_test.EditorWindowTest
        editor.open_editor(self, "q-pic-1")
        # 添加媒体 puts the picture into the question's assets folder.
        self.q(".kv-editor-media").click()
        editor.pick_in_file_dialog(self, "选择媒体文件", png)
        wait_for("the picture added", lambda: self.editor_status() == "已添加 1 个媒体文件",
                 timeout=30)
        self.assertTrue(os.path.isfile(os.path.join(folder, "assets", "三角形.png")),
                        os.listdir(folder))
        # Named bare in the stem, with a second picture that nobody added: the save says which
        # one the paper will not find, and saves all the same.
        self.stem_line_end().send_keys("\\includegraphics[width=4cm]{三角形.png}"
                                       "\\includegraphics{tri.png}")
        wait_for("the references typed", lambda: "{三角形.png}\\includegraphics{tri.png}"
                 in editor.editor_text(self), timeout=10)
        self.q(".kv-editor-save").click()
        wait_for("the saved status with the missing picture", lambda: self.editor_status()
                 == "已保存：第 7 行：\\includegraphics 引用的图片缺失：`tri.png`（应在题目目录或 "
                 "assets/ 下）", timeout=20)
        self.shot("picture-save-warning")
        self.stem_line_end().send_keys(Keys.BACKSPACE * len("\\includegraphics{tri.png}"))
        wait_for("the second reference gone", lambda: "tri.png" not in editor.editor_text(self),
                 timeout=10)
        self.q(".kv-editor-save").click()
        wait_for("the saved status", lambda: self.editor_status() == "已保存", timeout=20)
        with open(os.path.join(folder, "source.kvq"), encoding="utf-8") as f:
            self.assertIn(PICTURE_STEM + "\\includegraphics[width=4cm]{三角形.png}\n", f.read())
        self.q(".kv-editor-back").click()
        wait_for("the editor to close", lambda: self.w.js(
            "return document.querySelector('.kv-editor') === null"), timeout=10)

        self.open_composer(root, ["q-pic-1"])
        self.set_value(self.tid("exam-name"), "图形测验")
        # Typst sets no picture: the paper goes to XeLaTeX, and the note says what Typst lacked.
        pdf = self.export()
        engine, reason, said = self.road()
        self.assertEqual((engine, reason), ("xelatex", "typstFailed"))
        self.assertTrue(said.startswith(
            "本卷经 XeLaTeX 排版：Typst 排不了第 1 题（“如图，求三角形的面积。”）里的图片"), said)
        self.assertIn("不支持的正文宏：includegraphics", self.text(self.tid("pdf-road-details")))
        self.assertIn((61, 43), picture_sizes(pdf))
        self.shot("picture-typst-fallback")
        # XeLaTeX chosen: the picture is on the page.
        self.assertTrue(self.call("render_settings_set", {"engine": "xelatex"})["ok"])
        self.set_value(self.tid("exam-variant"), "teacher")
        pdf = self.export()
        self.assertEqual(self.road()[:2], ["xelatex", "setting"])
        self.assertIn((61, 43), picture_sizes(pdf))
        self.assertIn(PICTURE_STEM, pdftotext(pdf))
        wait_for("the drawn PDF page", lambda: (lambda v: v and v[0] > 20 and v)(
            self.w.js(CANVAS_INKED)), timeout=30)
        self.shot("picture-xelatex")

    def test_a_failed_export_says_one_sentence_and_folds_the_log_away(self):
        root = self.make_library(questions={
            "q-ok-1": ("函数", "函数甲乙的定义域是什么？"),
            "q-gone-1": ("函数", "如图\\includegraphics[width=3cm]{gone.png}，求面积。"),
        })
        self.root = root
        self.open_with_history([root])
        self.assertTrue(self.call("render_settings_set", {"engine": "xelatex"})["ok"])
        self.open_composer(root, ["q-ok-1", "q-gone-1"])
        self.set_value(self.tid("exam-name"), "缺图测验")
        self.click("composer-export")
        sentence = ("第 2 题（q-gone-1）的图片 gone.png 找不到：请把它放进这道题的文件夹 "
                    "questions/q-gone-1 或其中的 assets/，再重新导出")
        # One sentence, and the toggle's word.
        shown = wait_for("the failure", lambda: self.w.js(STRIP_SHOWN), timeout=150)
        self.assertEqual(shown, sentence + "\n详情")
        self.assertEqual(self.w.js("return document.querySelector('[data-testid=composer-error]')"
                                   ".dataset.code").replace("_", "-"), "E-CMD-RENDER")
        self.shot("export-failure-sentence")
        # The code and the log, folded away until asked for.
        details = self.q(self.tid("composer-error-details"))
        self.assertFalse(self.w.js("return arguments[0].open", details))
        self.w.js("arguments[0].querySelector('summary').click()", details)
        shown = wait_for("the details open", lambda: (lambda t: t if "--- log ---" in t else None)(
            self.w.js("return arguments[0].innerText", details)), timeout=10)
        self.assertTrue(self.w.js(STRIP_SHOWN).startswith(sentence))
        for part in ("xelatex 编译失败", "Package kovrin Error: 图片 gone.png", "(E-CMD-RENDER)"):
            self.assertIn(part, shown)
        self.shot("export-failure-details")
        # The next export starts without the strip; it comes back with the failure.
        self.w.js("""
          window.kvStrip = [];
          const b = document.querySelector('[data-testid=composer-export]');
          const seen = () => kvStrip.push([
            document.querySelector('[data-testid=composer-error]') !== null,
            b.getAttribute('aria-busy')]);
          window.kvStripWatch = new MutationObserver(seen);
          kvStripWatch.observe(document.body, {subtree: true, childList: true, attributes: true});
        """)
        self.click("composer-export")
        wait_for("the failure again", lambda: self.w.js(STRIP_SHOWN) == sentence + "\n详情" and self.w.js(
            "return document.querySelector('[data-testid=composer-export]')"
            ".getAttribute('aria-busy') !== 'true'"), timeout=150)
        self.assertIn([False, "true"], self.w.js("kvStripWatch.disconnect(); return kvStrip"))
        # A change of the paper takes the strip away.
        self.set_value(self.tid("exam-name"), "缺图测验二")
        wait_for("the strip gone", lambda: self.text(self.tid("composer-error")) is None,
                 timeout=10)
        # The whole failure went to the log.
        def logged():
            for path in glob.glob(os.path.join(os.environ["XDG_STATE_HOME"], "com.kovrin.local",
                                               "logs", "*")):
                with open(path, encoding="utf-8", errors="replace") as f:
                    if any("整卷 XeLaTeX 编译失败" in line and "Package kovrin Error" in line
                           for line in f):
                        return path
            return None
        wait_for("the failure in the log", logged, timeout=20)

    def test_live_preview_shows_pages_and_closing_clears_the_session(self):
        root = self.library()
        self.open_composer(root, list(BASKET))
        self.assertEqual(self.w.js("return document.querySelector('[data-testid=live-preview]')"
                                   ".dataset.state"), "waiting")
        self.set_value(self.tid("exam-name"), "预览测验")
        wait_for("the preview pages", lambda: self.w.js(
            "const i = document.querySelectorAll('[data-testid=live-preview-page]');"
            " return i.length > 0 && [...i].every((x) => x.complete && x.naturalWidth > 0)"),
            timeout=90)
        self.assertEqual(self.invoked("render_exam_preview"), 1)
        # A quick second change: the reply shown is the newest one's.
        self.set_value(self.tid("item-score"), "9", 0)
        wait_for("the refreshed preview", lambda: self.invoked("render_exam_preview") == 2 and
                 self.w.js("return document.querySelector('[data-testid=live-preview]')"
                           ".dataset.state") == "ready", timeout=60)
        self.shot("live-preview")
        self.click("composer-close")
        wait_for("the session cleared", lambda: self.invoked("clear_exam_preview_session") == 1)

    def test_export_views_saves_and_marks_the_pdf_stale(self):
        root = self.library()
        self.open_composer(root, list(BASKET))
        self.set_value(self.tid("exam-name"), "导出测验")
        pdf = self.export()
        self.assertLess(self.w.js("return window.kvInvoked.indexOf('compose_exam')"),
                        self.w.js("return window.kvInvoked.indexOf('render_exam_pdf')"))
        inks = wait_for("the drawn PDF page", lambda: (lambda v: v and v[0] > 20 and v[1] > 20
                                                       and v)(self.w.js(CANVAS_INKED)),
                        timeout=30)
        self.assertTrue(inks)
        text = pdftotext(pdf)
        for stem in STEMS + ["单选题", "判断题"]:
            self.assertIn(stem, text)
        self.shot("exported")

        # Another variant: the PDF is stale and cannot be saved until exported again.
        self.set_value(self.tid("exam-variant"), "teacher")
        self.assertIsNotNone(self.text(self.tid("composer-stale")))
        self.assertTrue(self.w.js("return document.querySelector('[data-testid=composer-save-pdf]')"
                                  ".disabled"))
        self.export()
        self.assertIsNone(self.text(self.tid("composer-stale")))
        self.assertFalse(self.w.js(
            "return document.querySelector('[data-testid=composer-save-pdf]').disabled"))

        # The XeLaTeX route gives the TeX source: the files the save dialogs name.
        self.assertTrue(self.call("render_settings_set", {"engine": "xelatex"})["ok"])
        self.set_value(self.tid("exam-variant"), "student")
        self.export()
        out = os.path.join(os.environ["HOME"], "out")
        os.makedirs(out, exist_ok=True)
        self.answer_save_dialog("composer-save-pdf", os.path.join(out, "paper-out.pdf"))
        self.assertIn("函数甲乙的定义域", pdftotext(os.path.join(out, "paper-out.pdf")))
        # A toast says it was saved and where, drawn above the composer, not hidden beneath it.
        wait_for("the saved toast on top", lambda: self.w.js(TOAST_ON_TOP, "PDF 已导出到 "
                                                             + os.path.join(out, "paper-out.pdf")),
                 timeout=20)
        self.answer_save_dialog("composer-save-tex", os.path.join(out, "paper-out.tex"))
        with open(os.path.join(out, "paper-out.tex"), encoding="utf-8") as f:
            self.assertIn("函数甲乙的定义域", f.read())
        self.answer_save_dialog("composer-save-bundle", os.path.join(out, "paper-out.zip"))
        listing = subprocess.run(["unzip", "-l", os.path.join(out, "paper-out.zip")], check=True,
                                 capture_output=True, text=True).stdout
        self.assertIn("paper.pdf", listing)

        # The edited TeX source is what 重新编译预览 typesets.
        source = self.w.js("return document.querySelector('[data-testid=tex-source]').value")
        self.assertIn("导出测验", source)
        self.set_value(self.tid("tex-source"), source.replace("导出测验", "改过的标题"))
        self.assertIsNotNone(self.text(self.tid("composer-stale")))
        before = self.text(self.tid("pdf-path"))
        self.click("tex-recompile")
        wait_for("the recompiled PDF", lambda: self.text(self.tid("composer-error")) or
                 self.w.js("return !document.querySelector('[data-testid=tex-recompile]')"
                           ".disabled") and self.invoked("render_exam_pdf_from_source") == 1,
                 timeout=150)
        self.assertIsNone(self.text(self.tid("composer-error")))
        self.assertIn("改过的标题", pdftotext(self.text(self.tid("pdf-path")) or before))

    def test_xelatex_paper_draws_its_chinese_in_the_viewer(self):
        # XeLaTeX embeds its Chinese font as a CID font without a Unicode map: the viewer draws
        # it only with the character maps it is given. Where pdftoppm inks the title and a stem,
        # the viewer's canvas is inked too.
        root = self.library()
        self.assertTrue(self.call("render_settings_set", {"engine": "xelatex"})["ok"])
        self.open_composer(root, list(BASKET))
        self.set_value(self.tid("exam-name"), "期中数学测验")
        pdf = self.export()
        fonts = subprocess.run(["pdffonts", pdf], check=True, capture_output=True, text=True,
                               timeout=60).stdout
        self.assertRegex(fonts, r"Fandol\S+\s+CID Type 0C\s+Identity-H")
        words = ["期中数学测验", "函数甲乙的定义域是什么？"]
        boxes = word_boxes(pdf, words)
        width = page_width_pt(pdf)
        wait_for("the drawn PDF page", lambda: self.w.js(
            "return document.querySelector('[data-testid=pdf-viewer]').dataset.state")
            == "ready" and self.w.js(CANVAS_INKED), timeout=30)
        canvas_width = self.w.js(
            "return document.querySelector('[data-testid=pdf-viewer] canvas').width")
        drawn = self.w.js(CANVAS_DARK_IN, boxes, width)
        reference = pdftoppm_dark_in(pdf, boxes, 72 * canvas_width / width)
        self.shot("xelatex-viewer")
        for word, got, want in zip(words, drawn, reference):
            self.assertGreater(want, 50, word)
            self.assertGreaterEqual(got, want // 2, f"{word}: {got} dark pixels, pdftoppm {want}")

    def test_refusals_and_the_missing_xelatex_hint(self):
        root = self.library()
        self.open_composer(root, list(BASKET))
        self.click("composer-export")
        # The refusal leads with its code; the strip does not say it again after it.
        self.assertEqual(self.text(self.tid("composer-error")), "[E_INPUT] 请填写试卷名称")
        self.set_value(self.tid("exam-name"), "无分测验")
        for i in range(3):
            self.set_value(self.tid("item-score"), "0", i)
        self.click("composer-export")
        self.assertEqual(self.text(self.tid("composer-error")),
                         "[E_INPUT] 试卷中没有计分的题目")
        self.assertEqual(self.invoked("compose_exam"), 0)

        # XeLaTeX chosen but not on PATH: the red strip shows the failure with its hint.
        bare = os.path.join(os.environ["HOME"], "bin-without-xelatex")
        os.makedirs(bare, exist_ok=True)
        for name in os.listdir("/usr/bin"):
            if not name.startswith("xelatex"):
                os.symlink(os.path.join("/usr/bin", name), os.path.join(bare, name))
        dirs = [d for d in os.environ["PATH"].split(os.pathsep)
                if d and not os.path.exists(os.path.join(d, "xelatex"))]
        saved_path = os.environ["PATH"]
        os.environ["PATH"] = os.pathsep.join([bare] + dirs)
        try:
            self.restart("no-xelatex")
            self.open_with_history([root])
            self.assertTrue(self.call("render_settings_set", {"engine": "xelatex"})["ok"])
            self.open_composer(root, list(BASKET))
            self.set_value(self.tid("exam-name"), "无 XeLaTeX")
            self.click("composer-export")
            wait_for("the error strip", lambda: self.text(self.tid("composer-error")), timeout=60)
            code = self.w.js(
                "return document.querySelector('[data-testid=composer-error]').dataset.code")
            self.assertEqual(code.replace("_", "-"), "E-CMD-NO-XELATEX")
            self.assertEqual(self.text(self.tid("composer-nolatex-hint")),
                             "未检测到 XeLaTeX，请安装 TeX 发行版或改用 Typst")
            self.shot("no-xelatex")
        finally:
            os.environ["PATH"] = saved_path

    def test_template_rules_and_a_saved_template_is_used(self):
        root = self.library()
        self.assertTrue(self.call("render_settings_set", {"engine": "xelatex"})["ok"])
        self.open_composer(root, list(BASKET))
        self.set_value(self.tid("exam-name"), "模板测验")
        # A raw preamble stands for the whole preamble: the built-in one with a mark of its own.
        self.export()
        source = self.w.js("return document.querySelector('[data-testid=tex-source]').value")
        start = source.index("%%END-EXAM-META") + len("%%END-EXAM-META")
        end = source.index("\\providecommand{\\true}")
        preamble = "% kovrin-template-marker\n" + source[start:end].strip() + "\n"
        self.assertIn("\\documentclass", preamble)
        self.click("template-create")
        cases = [("Con", "模板 ID 只能包含小写字母、数字和“-”"),
                 ("-x", "模板 ID 只能包含小写字母、数字和“-”"),
                 ("a" * 65, "模板 ID 只能包含小写字母、数字和“-”")]
        for tid, message in cases:
            self.set_value(self.tid("template-id"), tid)
            self.click("template-save")
            self.assertEqual(self.text(self.tid("template-error")), message, tid)
        self.set_value(self.tid("template-id"), "a_b-1")
        self.set_value(self.tid("template-zihao"), "5a")
        self.click("template-save")
        self.assertEqual(self.text(self.tid("template-error")), "字号无效")
        self.set_value(self.tid("template-zihao"), "-4")
        self.set_value(self.tid("template-name"), "我的模板")
        self.set_value(self.tid("template-preamble"), preamble)
        self.click("template-save")
        wait_for("the dialog closed", lambda: self.text(self.tid("template-dialog")) is None,
                 timeout=10)
        wait_for("the template listed", lambda: self.w.js(
            "return [...document.querySelectorAll('[data-testid=exam-template] option')]"
            ".some((o) => o.value === 'a_b-1')"), timeout=10)
        self.assertEqual(self.w.js(
            "return document.querySelector('[data-testid=exam-template]').value"), "a_b-1")
        self.export()
        self.assertIn("kovrin-template-marker", self.w.js(
            "return document.querySelector('[data-testid=tex-source]').value"))

    def test_handout_editor_blocks_and_local_pdf(self):
        root = self.library()
        self.open_composer(root, list(BASKET))
        self.click("composer-handout")
        wait_for("the handout editor", lambda: self.text(self.tid("handout-editor")) is not None)
        kinds = self.w.js("return [...document.querySelectorAll('[data-testid=handout-blocks] > li')]"
                          ".map((l) => l.dataset.kind)")
        self.assertEqual(kinds, ["cover", "heading", "knowledgeSummary", "example", "practice"])
        self.click("handout-generate")
        wait_for("the handout PDF", lambda: self.text(self.tid("handout-error")) or self.w.js(
            "return document.querySelector('[data-testid=handout-pdf] canvas') !== null"),
            timeout=150)
        self.assertIsNone(self.text(self.tid("handout-error")))
        try:
            # The first page is the cover: little ink, but not none.
            wait_for("the drawn handout page", lambda: (lambda v: v and v[0] > 0 and v[1] > 0)(
                self.w.js(CANVAS_INKED)), timeout=30)
        except AssertionError:
            self.shot("handout-not-drawn")
            print(self.text(self.tid("handout-pdf")), self.w.js(CANVAS_INKED), file=sys.stderr)
            raise
        out = os.path.join(os.environ["HOME"], "handout.pdf")
        self.answer_save_dialog("handout-save-pdf", out)
        text = pdftotext(out)
        for stem in STEMS:
            self.assertIn(stem, text)
        # A later edit drops the shown PDF.
        self.set_value(self.tid("handout-summary"), "新的摘要")
        self.assertIsNone(self.text(self.tid("handout-pdf")))

    def bench_score_change_to_painted_preview(self):
        """On demand (not a ctest case): composer_test.py <program> <artefacts>
        ComposerWindowTest.bench_score_change_to_painted_preview"""
        many = {f"q-bench-{i:02d}": ("函数", f"第 {i} 题：函数 $f(x)=x^{i}$ 的导数是什么？\n{CHOICES}")
                for i in range(20)}
        root = self.make_library(questions=many)
        self.root = root
        self.open_with_history([root])
        self.open_composer(root, list(many))
        self.set_value(self.tid("exam-name"), "基准测验")
        ready = ("const p = document.querySelector('[data-testid=live-preview]');"
                 " const i = p.querySelectorAll('[data-testid=live-preview-page]');"
                 " return p.dataset.state === 'ready' && i.length > 0 &&"
                 " [...i].every((x) => x.complete && x.naturalWidth > 0) &&"
                 " p.querySelector('[data-testid=live-preview-stats]').textContent")
        wait_for("the first preview", lambda: self.w.js(ready), timeout=120)
        samples, floors = [], []
        for n in range(5):
            before = self.w.js(ready)
            start = time.monotonic()
            self.set_value(self.tid("item-score"), str(6 + n), n)
            wait_for("the updated preview", lambda: self.w.js(
                "return document.querySelector('[data-testid=live-preview]').dataset.state"
                " !== 'ready'") or self.w.js(ready) != before, timeout=30, step=0.005)
            wait_for("the painted preview", lambda: self.w.js(ready), timeout=60, step=0.005)
            self.w.driver.execute_async_script(
                "requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
            samples.append((time.monotonic() - start) * 1000)
            # The same kind of change, called directly: the back end's own time is the floor.
            items = [{"qid": q, "score": 5} for q in many]
            items[0]["score"] = 40 + n
            plan = {"name": "基准测验", "subject": "数学", "totalScore": 95 + 40 + n,
                    "durationMin": 120, "variant": "student",
                    "layout": {"paper": "a4", "titlePreset": "standard", "sealline": False},
                    "allowMissing": False,
                    "groups": [{"title": "一、单选题", "instruction": None, "items": items}]}
            t0 = time.monotonic()
            reply = self.call("render_exam_preview", {"libraryRoot": root,
                                                      "sessionId": "preview-bench-direct",
                                                      "plan": plan})
            floors.append((time.monotonic() - t0) * 1000)
            self.assertTrue(reply["ok"], reply)
        samples.sort()
        floors.sort()
        print(f"score change → painted preview (ms): {[round(x) for x in samples]};"
              f" direct render_exam_preview (ms): {[round(x) for x in floors]};"
              f" target ≤ floor + 350", file=sys.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
