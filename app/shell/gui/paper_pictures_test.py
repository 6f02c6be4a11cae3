#!/usr/bin/env python3
"""The pictures of the papers in the real desktop window, with the real back end: a 16-bit PNG
with an alpha channel (as ImageMagick writes an ordinary drawing) is seen by its pixels on the
exported exam and on the handout, as pdftoppm draws their pages and as the window's viewer
shows them; a handout whose picture is missing says so in one sentence that names the question
as the handout does, the code and the log folded away behind 详情.

  paper_pictures_test.py <program> <artefact folder> [unittest names...]

Screenshots are kept in the artefact folder (frame-<test>-<label>.png).
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile
import unittest

from composer_test import ComposerWindowTest, pdftotext  # noqa: E402
from window_test import wait_for  # noqa: E402

# The picture's disc, 200 x 120 pixels, printed 5 cm wide: its area on a page at 100 dpi.
DPI = 100
DISC = 3.14159 * 40 * 40 * (5 / 2.54 * DPI / 200) ** 2

# A solve question whose picture the teacher added to its assets folder and names bare.
PICTURE_BODY = "如图，\\includegraphics[width=5cm]{圆.png}\n已知圆 O 的半径为 2，求它的周长与面积。"
MISSING_BODY = "如图\\includegraphics[width=3cm]{圆.png}，已知圆 O 的半径为 2，求它的周长与面积。"

# The red pixels of the viewer's canvas (what the window shows of the page).
CANVAS_RED = """
const c = document.querySelector(arguments[0] + ' canvas');
if (!c || c.width === 0) return null;
const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
let red = 0;
for (let i = 0; i < d.length; i += 4) if (d[i] > 180 && d[i + 1] < 90 && d[i + 2] < 90) red++;
return red;
"""

# The handout strip's text as it is drawn: what a closed details toggle holds is not.
HANDOUT_STRIP = """
const e = document.querySelector('[data-testid=handout-error]');
return e ? e.innerText.trim() : null;
"""


def red_pixels_on_page(pdf, page=1):
    """The strongly red pixels of a page as pdftoppm draws it at DPI."""
    with tempfile.TemporaryDirectory() as d:
        stem = os.path.join(d, "page")
        subprocess.run(["pdftoppm", "-f", str(page), "-l", str(page), "-r", str(DPI),
                        "-singlefile", pdf, stem], check=True, timeout=60)
        with open(stem + ".ppm", "rb") as f:
            ppm = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", ppm)
    px = ppm[m.end():]
    return sum(1 for i in range(0, len(px), 3)
               if px[i] > 180 and px[i + 1] < 90 and px[i + 2] < 90)


def producer(pdf):
    info = subprocess.run(["pdfinfo", pdf], check=True, capture_output=True, text=True,
                          timeout=60).stdout
    return re.search(r"Producer:\s*(.*)", info).group(1)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class PaperPicturesWindowTest(ComposerWindowTest):
    def test_a_16_bit_picture_with_alpha_is_on_the_exported_exam_and_the_handout(self):
        root = self.make_library(questions={"q-circle": ("圆", PICTURE_BODY)})
        self.root = root
        picture = os.path.join(root, "questions", "q-circle", "assets", "圆.png")
        os.makedirs(os.path.dirname(picture))
        # An ordinary drawing, fully opaque, as 16 bits a channel with alpha.
        subprocess.run(["convert", "-size", "200x120", "xc:white", "-fill", "red", "-draw",
                        "circle 100,60 100,20", "-depth", "16", "PNG64:" + picture], check=True,
                       timeout=60)
        original = sha256(picture)
        self.open_with_history([root])
        self.assertTrue(self.call("render_settings_set", {"engine": "xelatex"})["ok"])
        self.open_composer(root, ["q-circle"])
        self.set_value(self.tid("exam-name"), "圆的测验")

        # The exam: the disc on the exported page and in the window's viewer.
        pdf = self.export()
        self.assertIn("xdvipdfmx", producer(pdf))
        self.assertIn("求它的周长与面积", pdftotext(pdf).replace("\n", ""))
        self.assertGreaterEqual(red_pixels_on_page(pdf), 0.6 * DISC)
        wait_for("the disc in the viewer", lambda: (lambda n: n and n > 200)(
            self.w.js(CANVAS_RED, "[data-testid=pdf-viewer]")), timeout=30)
        self.shot("exam-picture-printed")

        # The handout of the same question (through XeLaTeX while Typst names pictures by
        # their assets/ path only).
        self.click("composer-handout")
        wait_for("the handout editor", lambda: self.text(self.tid("handout-editor")) is not None)
        self.click("handout-generate")
        wait_for("the handout PDF", lambda: self.text(self.tid("handout-error")) or self.w.js(
            "return document.querySelector('[data-testid=handout-pdf] canvas') !== null"),
            timeout=150)
        self.assertIsNone(self.text(self.tid("handout-error")))
        wait_for("the disc in the handout's viewer", lambda: (lambda n: n and n > 200)(
            self.w.js(CANVAS_RED, "[data-testid=handout-pdf]")), timeout=30)
        self.shot("handout-picture-printed")
        out = os.path.join(os.environ["HOME"], "讲义.pdf")
        self.answer_save_dialog("handout-save-pdf", out)
        pages = int(re.search(r"Pages:\s*(\d+)", subprocess.run(
            ["pdfinfo", out], check=True, capture_output=True, text=True,
            timeout=60).stdout).group(1))
        self.assertGreaterEqual(max(red_pixels_on_page(out, p) for p in range(1, pages + 1)),
                                0.6 * DISC)
        # The library's picture is as it was: the paper printed a copy.
        self.assertEqual(sha256(picture), original)

    def test_a_handout_whose_picture_is_missing_says_one_sentence_and_folds_the_log_away(self):
        root = self.make_library(questions={
            "q-ok": ("圆", "圆的周长公式是什么？"),
            "q-gone": ("圆", MISSING_BODY),
        })
        self.root = root
        self.open_with_history([root])
        self.open_composer(root, ["q-ok", "q-gone"])
        self.click("composer-handout")
        wait_for("the handout editor", lambda: self.text(self.tid("handout-editor")) is not None)
        self.click("handout-generate")
        # The second basket question is the example's variation: named by its label and the
        # start of its stem, with the picture and where it belongs.
        sentence = ("变式 1.1（“如图，已知圆 O 的半径为 2，求它的周…”）的图片 圆.png 找不到："
                    "请把它放进这道题的文件夹 questions/q-gone 或其中的 assets/，再重新生成讲义")
        shown = wait_for("the failure", lambda: self.w.js(HANDOUT_STRIP), timeout=150)
        self.assertEqual(shown, sentence + "\n详情")
        self.shot("handout-failure-sentence")
        details = self.q(self.tid("handout-error-details"))
        self.assertFalse(self.w.js("return arguments[0].open", details))
        self.w.js("arguments[0].querySelector('summary').click()", details)
        opened = wait_for("the details open", lambda: (lambda t: t if "--- log ---" in t else None)(
            self.w.js("return arguments[0].innerText", details)), timeout=10)
        for part in ("xelatex 编译失败", "Package kovrin Error: 图片 圆.png", "(E-CMD-RENDER)"):
            self.assertIn(part, opened)
        self.assertTrue(self.w.js(HANDOUT_STRIP).startswith(sentence))
        self.shot("handout-failure-details")
        # The picture put where the sentence says: the handout is made.
        folder = os.path.join(root, "questions", "q-gone", "assets")
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["convert", "-size", "200x120", "xc:white", "-fill", "red", "-draw",
                        "circle 100,60 100,20", "-depth", "16", "PNG64:" +
                        os.path.join(folder, "圆.png")], check=True, timeout=60)
        self.click("handout-generate")
        wait_for("the handout PDF", lambda: self.w.js(
            "return document.querySelector('[data-testid=handout-pdf] canvas') !== null"),
            timeout=150)
        self.assertIsNone(self.text(self.tid("handout-error")))

    def test_a_webp_picture_of_the_web_import_is_on_the_exported_exam(self):
        # As the web import leaves a page's picture: a WebP with alpha in the question's
        # assets/, referenced by its assets/ path.
        root = self.make_library(questions={})
        folder = os.path.join(root, "items", "q-web-1.q")
        os.makedirs(os.path.join(folder, "assets"))
        subprocess.run(["convert", "-size", "200x120", "xc:none", "-fill", "red", "-draw",
                        "circle 100,60 100,20", "-quality", "90",
                        "WEBP:" + os.path.join(folder, "assets", "web-1.webp")], check=True,
                       timeout=60)
        with open(os.path.join(folder, "source.kvq"), "w", encoding="utf-8") as f:
            f.write("%%KOVRIN-META v=0.1\n%% id: q-web-1\n%% type: 解答题\n%% subject: 数学\n"
                    "%%END-META\n\\begin{question}\n如图，"
                    "\\includegraphics[width=5cm]{assets/web-1.webp}\n求圆的面积。\n"
                    "\\end{question}\n")
        self.root = root
        self.open_with_history([root])
        self.open_composer(root, ["q-web-1"])
        self.set_value(self.tid("exam-name"), "网页导入测验")
        pdf = self.export()
        self.assertEqual(self.road()[0], "xelatex")
        self.assertIn("求圆的面积", pdftotext(pdf).replace("\n", ""))
        self.assertGreaterEqual(red_pixels_on_page(pdf), 0.6 * DISC)
        wait_for("the disc in the viewer", lambda: (lambda n: n and n > 200)(
            self.w.js(CANVAS_RED, "[data-testid=pdf-viewer]")), timeout=30)
        self.shot("webp-picture-printed")

    def test_characters_no_font_has_are_named_under_the_exported_paper(self):
        root = self.make_library(questions={
            "q-cjk": ("函数", "牌 🀄 与 $S_{阴影}=2$ 时的值。"),
        })
        self.root = root
        self.open_with_history([root])
        self.assertTrue(self.call("render_settings_set", {"engine": "xelatex"})["ok"])
        self.open_composer(root, ["q-cjk"])
        self.set_value(self.tid("exam-name"), "缺字测验")
        pdf = self.export()
        # The formula's Chinese is on the paper; the symbol no font has is named, with the
        # question by its number and stem, under the PDF.
        self.assertIn("阴影", pdftotext(pdf))
        said = wait_for("the warning", lambda: self.text(self.tid("pdf-warning")), timeout=10)
        self.assertTrue(said.startswith("导出的试卷缺字：第 1 题（“牌"), said)
        self.assertIn("里的“🀄”（U+1F004）在试卷的字体里没有，印出的试卷上没有它们", said)
        self.assertNotIn("q-cjk", said)
        self.shot("missing-characters")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
