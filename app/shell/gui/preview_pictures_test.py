#!/usr/bin/env python3
"""Questions with pictures in the live preview, the exported paper and the handout, in the real
desktop window with the real back end, on a library that keeps its questions where an older
library or another tool leaves them (questions/<id>/source.kvq, outside items/).

  preview_pictures_test.py <program> <artefact folder> [unittest names...]

A picture is added with 添加媒体 in the editor and named bare, in Chinese, as teachers name it;
the preview must draw it, the paper print it and the handout take it. Where the preview cannot
draw a question it names it by its number and the start of its stem, in words a teacher can act
on. Pictures on the pages are counted by their pixels (ImageMagick), not taken on trust.
"""
import glob
import os
import subprocess
import sys
import tempfile
import unittest

import editor_test
from composer_test import CANVAS_INKED, ComposerWindowTest, picture_sizes
from window_test import wait_for

STEM = "如图，圆的半径为 2，求阴影部分的面积。"
# A 解答题 that the save accepts; line 7 is its stem.
OLD_QUESTION = ("%%KOVRIN-META v=0.1\n%% id: q-old-1\n%% type: 解答题\n%% subject: 数学\n"
                "%%END-META\n\\begin{question}\n" + STEM + "\n\\end{question}\n")
# Three questions for a handout, and the stems by which its outline names them.
HANDOUT = {
    "q-h-1": ("函数", "已知函数 $f(x)=x^2$，求 $f(3)$ 的值。"),
    "q-h-2": ("函数", "函数 $g(x)=2x+1$ 的图像经过哪一点？"),
    "q-h-3": ("函数", "偶函数的图像关于纵轴对称吗？"),
}

# The first line of an element as drawn: what a closed details toggle holds is not.
SHOWN = """
const e = document.querySelector(arguments[0]);
return e ? e.innerText.split('\\n')[0].trim() : null;
"""


def solid_png(path, width, height, colour):
    subprocess.run(["convert", "-size", f"{width}x{height}", f"xc:{colour}", path], check=True,
                   timeout=60)


def pixels_of(png, colour):
    """How many pixels of the PNG are `colour` (within a little tolerance)."""
    out = subprocess.run(["convert", png, "-fuzz", "12%", "-fill", "black", "+opaque", colour,
                          "-fill", "white", "-opaque", colour, "-colorspace", "gray", "-format",
                          "%[fx:round(mean*w*h)]", "info:"], check=True, capture_output=True,
                         text=True, timeout=60).stdout
    return int(out or "0")


class PreviewPicturesWindowTest(ComposerWindowTest):
    def preview_state(self):
        return self.w.js("return document.querySelector('[data-testid=live-preview]').dataset.state")

    def preview_page(self):
        """The file of the preview's first page, once the window shows it drawn."""
        wait_for("the preview's pages", lambda: self.preview_state() == "ready" and self.w.js(
            "const i = document.querySelector('[data-testid=live-preview-page]');"
            " return i !== null && i.complete && i.naturalWidth > 0"), timeout=120)
        pages = glob.glob(os.path.join(self.root, ".index", "preview", "*", "page-0.png"))
        self.assertEqual(len(pages), 1, pages)
        return pages[0]

    def scroll_to(self, name):
        """Brings an element into the middle of the window, for the screenshot."""
        self.w.js("document.querySelector(arguments[0]).scrollIntoView({block: 'center'})",
                  self.tid(name))

    def add_picture(self, qid, png):
        editor = editor_test.EditorWindowTest
        editor.open_editor(self, qid)
        self.q(".kv-editor-media").click()
        editor.pick_in_file_dialog(self, "选择媒体文件", png)
        wait_for("the picture added", lambda: self.editor_status() == "已添加 1 个媒体文件",
                 timeout=30)

    def test_a_picture_added_outside_items_is_drawn_printed_and_in_the_handout(self):
        root = self.make_library(questions={})
        folder = os.path.join(root, "questions", "q-old-1")
        os.makedirs(folder)
        with open(os.path.join(folder, "source.kvq"), "w", encoding="utf-8") as f:
            f.write(OLD_QUESTION)
        self.root = root
        self.open_with_history([root])
        pictures = tempfile.mkdtemp(dir=os.environ["HOME"])
        png = os.path.join(pictures, "圆.png")
        solid_png(png, 200, 120, "#ff0000")
        # 添加媒体 puts the picture beside the question's source, not under items/.
        self.add_picture("q-old-1", png)
        self.assertTrue(os.path.isfile(os.path.join(folder, "assets", "圆.png")),
                        os.listdir(folder))
        self.assertFalse(os.path.exists(os.path.join(root, "items", "q-old-1.q")))
        # Named bare in the stem: the save finds it where it put it, and says nothing of it.
        self.stem_line_end().send_keys("\\includegraphics[width=3cm]{圆.png}")
        wait_for("the reference typed", lambda: "{圆.png}" in editor_test.EditorWindowTest
                 .editor_text(self), timeout=10)
        self.q(".kv-editor-save").click()
        wait_for("the saved status", lambda: self.editor_status() == "已保存", timeout=20)
        self.shot("added-beside-the-source")
        self.q(".kv-editor-back").click()
        wait_for("the editor to close", lambda: self.w.js(
            "return document.querySelector('.kv-editor') === null"), timeout=10)

        # The live preview draws it: 3 cm at 2 pixels a point, about 170 × 102 red pixels.
        self.open_composer(root, ["q-old-1"])
        self.set_value(self.tid("exam-name"), "图形测验")
        page = self.preview_page()
        self.assertGreater(pixels_of(page, "#ff0000"), 15000)
        self.scroll_to("live-preview-page")
        self.shot("preview-picture-drawn")

        # The paper prints it (XeLaTeX, as Typst's paper takes no picture), and the note names
        # the question by its number and stem, the translator's words behind the details.
        pdf = self.export()
        self.assertIn((200, 120), picture_sizes(pdf))
        engine, reason, _ = self.road()
        self.assertEqual((engine, reason), ("xelatex", "typstFailed"))
        said = self.w.js(SHOWN, self.tid("pdf-road"))
        self.assertEqual(said, "本卷经 XeLaTeX 排版：Typst 排不了第 1 题（“如图，圆的半径为 2，求阴影部分的面积。”）"
                               "里的图片")
        self.assertIn("题目 q-old-1", self.text(self.tid("pdf-road-details")))
        # The page drawn first: it moves the note down when it arrives.
        wait_for("the drawn PDF page", lambda: (lambda v: v and v[0] > 20 and v)(
            self.w.js(CANVAS_INKED)), timeout=30)
        self.scroll_to("pdf-road")
        self.shot("road-names-the-question")

        # The handout takes it from the same folder.
        self.click("composer-handout")
        wait_for("the handout editor", lambda: self.text(self.tid("handout-editor")) is not None)
        self.click("handout-generate")
        wait_for("the handout PDF", lambda: self.text(self.tid("handout-error")) or self.w.js(
            "return document.querySelector('[data-testid=handout-pdf] canvas') !== null"),
            timeout=200)
        self.assertIsNone(self.text(self.tid("handout-error")))
        handouts = glob.glob(os.path.join(root, ".index", "build", "handout-*", "handout-*.pdf"))
        self.assertEqual(len(handouts), 1, handouts)
        self.assertIn((200, 120), picture_sizes(handouts[0]))
        self.shot("handout-with-the-picture")

    def test_a_picture_the_paper_would_not_find_is_named_and_then_drawn(self):
        root = self.paper_library({
            "q-ok-1": ("函数", "已知函数 $f(x)=x^2$，求 $f(3)$ 的值。"),
            "q-miss-1": ("几何", "如图\\includegraphics{三角形.png}，求三角形的面积。"),
        })
        self.open_composer(root, ["q-ok-1", "q-miss-1"])
        self.set_value(self.tid("exam-name"), "图形测验")
        wait_for("the preview's error", lambda: self.preview_state() == "error", timeout=120)
        said = self.w.js(SHOWN, self.tid("live-preview-error"))
        self.assertEqual(said, "预览找不到第 2 题（“如图，求三角形的面积。”）中的图片 三角形.png："
                               "这道题的文件夹和其中的 assets/ 里都没有它，导出试卷时同样会缺这张图；"
                               "请在编辑题目中用「添加媒体」加上它")
        # Not the question's id, not the translator's English word: those are behind the details.
        self.assertNotIn("q-miss-1", said)
        self.assertNotIn("missing", said)
        self.assertIn("题目 q-miss-1 无法转换为 Typst：图形资源引用不合法：missing",
                      self.text(self.tid("live-preview-error-details")))
        self.shot("preview-picture-missing")

        # Done as the sentence says (the picture put where it names), the next preview draws it.
        assets = os.path.join(root, "questions", "q-miss-1", "assets")
        os.makedirs(assets)
        solid_png(os.path.join(assets, "三角形.png"), 60, 40, "#0000ff")
        self.set_value(self.tid("exam-name"), "图形测验二")
        page = self.preview_page()
        self.assertGreater(pixels_of(page, "#0000ff"), 8000)
        self.scroll_to("live-preview-page")
        self.shot("preview-picture-then-drawn")

    def test_the_handout_s_blocks_name_their_questions_by_label_and_stem(self):
        root = self.paper_library(HANDOUT)
        self.open_composer(root, list(HANDOUT))
        self.click("composer-handout")
        wait_for("the handout editor", lambda: self.text(self.tid("handout-editor")) is not None)
        lines = ("return [...document.querySelectorAll('[data-testid=handout-structure] > li')]"
                 ".map((l) => l.textContent)")
        named = ["例题 1（“已知函数 f(x)=x^2，求…”）；变式 1.1（“函数 g(x)=2x+1 的图像经过…”）",
                 "练习 1（“偶函数的图像关于纵轴对称吗？”）"]
        wait_for("the blocks named", lambda: self.w.js(lines)[-2:] == named, timeout=30)
        # A question the library lacks is said to be missing, with the id the teacher typed.
        self.set_value("[data-testid=handout-blocks] input[aria-label='练习题 ID']",
                       "q-h-3, q-old-9")
        wait_for("the missing question named", lambda: self.w.js(lines)[-1] ==
                 "练习 1（“偶函数的图像关于纵轴对称吗？”）；练习 2（题库中没有这道题：q-old-9）",
                 timeout=30)
        for line in self.w.js(lines):
            for qid in ("q-h-1", "q-h-2", "q-h-3"):
                self.assertNotIn(qid, line)
        self.shot("handout-blocks-named")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
