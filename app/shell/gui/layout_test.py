#!/usr/bin/env python3
"""What a teacher sees of the workspace's layout in the real window at 1280×800, against the
real back end: the basket's popover hides what lies beneath it, the inbox's review pane shows
its whole META grid and a stem box to write in, and the grid view's cards are as tall as what
they show.

  layout_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program. run_gui.sh gives a display, a session bus and a
fresh HOME. Screenshots are kept in the artefact folder.
"""
import collections
import os
import subprocess
import sys
import unittest

from frame_test import FrameWindowTest
from browser_detail_test import BrowserDetailTest, kvq as item_kvq
from review_test import ReviewWindowTest, kvq as candidate_kvq
from window_test import ARTIFACTS, wait_for

# The text nodes of `root` whose lines cross the box (left, top, right, bottom): their lines'
# boxes, clipped to it.
LINES_UNDER = """
const [root, box] = arguments;
const out = [];
const walk = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
for (let n = walk.nextNode(); n; n = walk.nextNode()) {
  if (!n.textContent.trim()) continue;
  const range = document.createRange();
  range.selectNodeContents(n);
  for (const r of range.getClientRects()) {
    const left = Math.max(r.left, box[0]), top = Math.max(r.top, box[1]);
    const right = Math.min(r.right, box[2]), bottom = Math.min(r.bottom, box[3]);
    if (right - left >= 4 && bottom - top >= 4) out.push([left, top, right, bottom]);
  }
}
return out;
"""

# Where `el` is not wholly seen once its scrolling ancestors were scrolled to it vertically (and
# none of them sideways): the ancestors that cut it, or what covers its centre.
HIDDEN_PARTS = """
const el = arguments[0];
el.scrollIntoView({block: 'nearest', inline: 'nearest'});
const cut = [];
for (let a = el.parentElement; a; a = a.parentElement) {
  a.scrollLeft = 0;
}
const r = el.getBoundingClientRect();
for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
  if (getComputedStyle(a).overflowX === 'visible' && getComputedStyle(a).overflowY === 'visible') continue;
  const b = a.getBoundingClientRect();
  const left = b.left + a.clientLeft, top = b.top + a.clientTop;
  const right = left + a.clientWidth, bottom = top + a.clientHeight;
  if (r.left < left - 0.5 || r.right > right + 0.5 || r.top < top - 0.5 || r.bottom > bottom + 0.5)
    cut.push(`${a.className || a.tagName} [${[left, top, right, bottom].map(Math.round)}]`
             + ` cuts [${[r.left, r.top, r.right, r.bottom].map(Math.round)}]`);
}
if (r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) cut.push('the window');
const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
if (hit !== el) cut.push(`covered by ${hit ? hit.className || hit.tagName : 'nothing'}`);
return cut;
"""


# Each control of the toolbar that shows words: its words, the number of lines they are set on
# (runs of line boxes that share a height band: a badge set higher than the words beside it is
# on their line), their height and the height of one of their lines, and its box.
TOOLBAR_LABELS = """
const out = [];
for (const el of document.querySelectorAll('.kv-toolbar button, .kv-toolbar h1, .kv-toolbar .kv-library')) {
  const words = el.textContent.trim();
  if (!words || el.getClientRects().length === 0) continue;
  const rects = [];
  const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    if (!n.textContent.trim()) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) if (r.width > 0 && r.height > 0) rects.push(r);
  }
  if (rects.length === 0) continue;
  rects.sort((a, b) => a.top - b.top);
  let lines = 1;
  let lineBottom = rects[0].bottom;
  for (const r of rects) {
    if (r.top >= lineBottom - 1) { lines++; lineBottom = r.bottom; }
    else lineBottom = Math.max(lineBottom, r.bottom);
  }
  const top = Math.min(...rects.map((r) => r.top)), bottom = Math.max(...rects.map((r) => r.bottom));
  const s = getComputedStyle(el);
  const line = s.lineHeight === 'normal' ? Math.max(...rects.map((r) => r.height)) : parseFloat(s.lineHeight);
  const box = el.getBoundingClientRect();
  out.push({words, lines, height: bottom - top, line,
            box: [box.left, box.top, box.right, box.bottom].map(Math.round)});
}
return out;
"""


def alpha(css_colour):
    """The opacity of a computed colour: rgb(…) is opaque, rgba(…, a) has its a."""
    parts = css_colour[css_colour.index("(") + 1:css_colour.rindex(")")].replace("/", ",").split(",")
    return float(parts[3]) if len(parts) == 4 else 1.0


def stray_pixels(png, box):
    """The pixels of `box` (left, top, right, bottom) in the picture that stand apart from the
    box's commonest colour by more than a faint tint."""
    left, top, right, bottom = box
    raw = subprocess.run(["convert", png, "-crop", f"{right - left}x{bottom - top}+{left}+{top}",
                          "+repage", "-alpha", "off", "rgb:-"],
                         check=True, capture_output=True).stdout
    px = [raw[i:i + 3] for i in range(0, len(raw), 3)]
    common = collections.Counter(px).most_common(1)[0][0]
    return sum(1 for p in px if max(abs(a - b) for a, b in zip(p, common)) > 12)


class LayoutWindowTest(FrameWindowTest):
    def setUp(self):
        super().setUp()
        self.w.driver.set_script_timeout(60)

    # The fixtures of the detail's and the review run's tests, without their tests.
    item_library = BrowserDetailTest.item_library
    stems = BrowserDetailTest.stems
    open_library = BrowserDetailTest.open_library
    select = BrowserDetailTest.select
    stage = ReviewWindowTest.stage
    candidates = ReviewWindowTest.candidates

    def screenshot(self, label):
        self.w.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame("
            "() => setTimeout(done, 100)))")
        path = os.path.join(ARTIFACTS, f"layout-{self.name}-{label}.png")
        self.w.driver.save_screenshot(path)
        return path

    def check_hides_the_detail(self, surface, label):
        """The popover `surface` hides the detail beneath it, for the pointer and the eye."""
        self.screenshot(label)
        box = [round(v) for v in self.w.js(
            "const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            " return [r.left, r.top, r.right, r.bottom]", surface)]
        # The detail's text runs on beneath it ...
        under = self.w.js(LINES_UNDER, self.q(".kv-detail"), box)
        self.assertTrue(under, f"no detail text beneath {box}")
        # ... is beneath it where the pointer goes ...
        x0, y0, x1, y1 = under[0]
        self.assertTrue(self.w.js(
            "return !!document.elementFromPoint(arguments[0], arguments[1])"
            ".closest(arguments[2])", (x0 + x1) / 2, (y0 + y1) / 2, surface))
        # ... and for the eye: with its own content hidden its box shows one colour, where
        # without it the detail's text shows; its background is opaque.
        inner = (box[0] + 8, box[1] + 8, box[2] - 8, box[3] - 8)
        self.w.js("const s = document.createElement('style'); s.id = 'kv-test-hide';"
                  " s.textContent = arguments[0] + ' * { visibility: hidden !important }';"
                  " document.head.append(s)", surface)
        covered = stray_pixels(self.screenshot(f"{label}-covered"), inner)
        self.w.js("document.getElementById('kv-test-hide').textContent ="
                  " arguments[0] + ' { visibility: hidden !important }'", surface)
        bare = stray_pixels(self.screenshot(f"{label}-bare"), inner)
        self.w.js("document.getElementById('kv-test-hide').remove()")
        self.assertGreater(bare, 50)
        self.assertEqual(covered, 0, f"{covered} pixels of the detail show through")
        colour = self.w.js("return getComputedStyle(document.querySelector("
                           "arguments[0])).backgroundColor", surface)
        self.assertEqual(alpha(colour), 1.0, colour)

    def test_the_basket_hides_the_detail_beneath_it(self):
        self.size(1280, 800)
        stem = "\n\n".join(f"第 {i} 段：已知函数 $f(x)=x^{i}+{i}x$，讨论它在区间 $[0,{i}]$ 上的单调性与极值。"
                           for i in range(1, 9))
        root = self.item_library({"q-1": (item_kvq("q-1", {"type": "解答题"}, stem), None),
                                  "q-2": (item_kvq("q-2", {"type": "解答题"}, "第二题。"), None)})
        self.open_library(root, ["q-1", "q-2"])
        self.select("q-1", "第 8 段")
        self.q(".kv-detail-basket").click()
        self.assertEqual(self.w.js("return window.devicePixelRatio"), 1)

        def open_basket():
            self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                      ".find((b) => b.textContent.startsWith('试题篮')).click()")
            wait_for("the basket's question", lambda: "第 1 段" in (
                self.text(".kv-basket-list li[data-qid='q-1']") or ""), timeout=20)

        basket = ".kv-basket-drawer"
        for theme in ("light", "dark"):
            if theme == "dark":
                self.q(".kv-theme-toggle").click()
                wait_for("the dark theme", lambda: self.w.js(
                    "return document.documentElement.classList.contains('dark')"))
            with self.subTest(theme=theme):
                open_basket()
                try:
                    self.check_hides_the_detail(basket, theme)
                finally:
                    if self.text(basket) is not None:
                        self.q(".kv-basket-close").click()
                    wait_for("the basket closed", lambda: self.text(basket) is None, timeout=10)

    def test_the_inbox_pane_at_1280_by_800_shows_every_meta_field_and_a_tall_stem_box(self):
        self.size(1280, 800)
        stem = "\n".join(f"第 {i} 行：已知集合 $A=\\{{x\\mid x>{i}\\}}$。" for i in range(1, 6))
        self.stage([("a.kvq", candidate_kvq("q-stem-1", stem))])
        # A click while the workspace is still settling after the open can be lost (seen after
        # another test in the same run): the entry is chosen again until the inbox shows.
        wait_for("the inbox card", lambda: self.w.js(
            "const card = document.querySelector('.kv-inbox-card');"
            " if (!card) document.querySelector('.kv-sidebar [data-entry=inbox]').click();"
            " return card"), timeout=30).click()
        stem_box = ".kv-inspector .kv-review-pane textarea[name=draft-stem]"
        wait_for("the pane's stem box", lambda: "第 5 行" in (self.w.js(
            "const t = document.querySelector(arguments[0]); return t ? t.value : ''",
            stem_box)), timeout=20)
        self.screenshot("pane")
        form = ".kv-inspector .kv-meta-form"
        names = self.w.js("return [...document.querySelectorAll(arguments[0] + ' input')]"
                          ".map((i) => i.name)", form)
        self.assertIn("meta-attempts", names)
        self.assertEqual(self.w.js(
            "const f = document.querySelector(arguments[0]); return f.scrollWidth <= f.clientWidth",
            form), True, "the META grid runs past its right edge")
        for name in names:
            with self.subTest(field=name):
                self.assertEqual(self.w.js(HIDDEN_PARTS, self.q(f"{form} input[name={name}]")), [])
        # The stem box: as wide as the pane's form and tall enough for the five lines of the stem.
        box = self.w.js(
            "const t = document.querySelector(arguments[0]); const s = getComputedStyle(t);"
            " const line = s.lineHeight === 'normal' ? 1.2 * parseFloat(s.fontSize)"
            "   : parseFloat(s.lineHeight);"
            " const pad = parseFloat(s.paddingTop) + parseFloat(s.paddingBottom);"
            " return {lines: (t.clientHeight - pad) / line, scrolls: t.scrollHeight > t.clientHeight,"
            "   width: t.getBoundingClientRect().width,"
            "   form: t.closest('.kv-review-fields').getBoundingClientRect().width}", stem_box)
        self.assertGreaterEqual(box["lines"], 6, box)
        self.assertFalse(box["scrolls"], box)
        self.assertGreaterEqual(box["width"], 0.9 * box["form"], box)
        self.w.js("document.querySelector(arguments[0]).scrollIntoView({block: 'nearest'})",
                  stem_box)
        self.screenshot("stem")

    def test_a_lone_card_on_the_last_row_is_as_tall_as_its_content(self):
        self.size(1280, 800)
        # Thirteen alike questions: in two, three, four or six columns one stands alone.
        ids = [f"q-{i:02d}" for i in range(13)]
        root = self.item_library({q: (item_kvq(q, {"type": "填空题"}, "计算 $1+1$ 的值。"), None)
                                  for q in ids})
        self.open_with_history([root])
        wait_for("the list", lambda: self.stems(), timeout=40)
        self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                  ".find((b) => b.textContent === '卡片视图').click()")
        wait_for("the grid", lambda: self.w.js(
            "return document.querySelector('.kv-view-card .kv-card .kv-content') !== null"),
            timeout=20)

        # Each card in view: its height, and the height of what it holds (a copy of it of the
        # same width left to its content's height); each row: its index and its box.
        measure = """
            const view = document.querySelector('.kv-results').getBoundingClientRect();
            const rows = [...document.querySelectorAll('.kv-card-row')]
              .filter((row) => { const r = row.getBoundingClientRect();
                                 return r.bottom > view.top && r.top < view.bottom; })
              .sort((a, b) => a.dataset.index - b.dataset.index);
            return rows.map((row) => {
              const r = row.getBoundingClientRect();
              return {index: +row.dataset.index, top: r.top, bottom: r.bottom,
                cards: [...row.querySelectorAll('.kv-card')].map((c) => {
                  const b = c.getBoundingClientRect();
                  const free = c.cloneNode(true);
                  free.style.cssText = `position: absolute; top: 0; left: 0; visibility: hidden;
                    width: ${b.width}px; height: auto; max-height: none; content-visibility: visible`;
                  document.querySelector('.kv-results').append(free);
                  const content = free.getBoundingClientRect().height;
                  free.remove();
                  return {qid: c.dataset.qid, height: b.height, content,
                          drawn: c.querySelector('.kv-content .katex') !== null};
                })};
            });"""
        def at_the_end():
            self.w.js("const s = document.querySelector('.kv-results');"
                      " s.scrollTop = s.scrollHeight")
            rows = self.w.js(measure)
            if not rows or any(not c["drawn"] for r in rows for c in r["cards"]):
                return None
            columns = max(len(r["cards"]) for r in rows)
            return (rows, columns) if rows[-1]["index"] == -(-13 // columns) - 1 else None

        rows, columns = wait_for("the last row in view", at_the_end, timeout=20)
        self.assertGreater(columns, 1)
        self.assertEqual(len(rows[-1]["cards"]), 1, rows[-1])

        def settled(rows):
            """Each card as tall as its content; each row begins where the one before ends (its
            gap included), with no empty band. A card not yet laid out in full (the page lays out
            what comes into view a frame later) is not yet either."""
            return all(abs(c["height"] - c["content"]) <= 1.5 for r in rows for c in r["cards"]) \
                and all(abs(b["top"] - a["bottom"]) <= 1.5 for a, b in zip(rows, rows[1:])
                        if b["index"] == a["index"] + 1)

        seen = []
        try:
            rows = wait_for("the cards at their content's height", lambda: (
                lambda rs: seen.append(rs) or (rs if settled(rs) else None))(self.w.js(measure)),
                timeout=10)
        except AssertionError:
            self.fail(f"the cards are not as tall as their content: {seen[-1]}")
        self.screenshot("grid")
        # The lone card is as tall as its alike cards on full rows.
        lone = rows[-1]["cards"][0]
        full = [c for row in rows[:-1] for c in row["cards"]]
        self.assertTrue(full)
        for card in full:
            self.assertAlmostEqual(lone["height"], card["height"], delta=1.5)
        self.assertLess(lone["height"], 276)

    def test_every_toolbar_label_stays_on_one_line_at_every_window_size(self):
        root = self.make_library()
        self.open_with_history([root])
        wait_for("the list", lambda: self.stems(), timeout=40)
        wait_for("the library's name in the toolbar", lambda: self.text(
            ".kv-toolbar .kv-switcher-trigger") == "高一数学", timeout=20)
        for width, height in ((900, 600), (1280, 820)):
            with self.subTest(size=f"{width}×{height}"):
                self.size(width, height)
                self.screenshot(f"toolbar-{width}x{height}")
                labels = wait_for("the toolbar's labels", lambda: self.w.js(TOOLBAR_LABELS))
                self.assertIn("最近删除", [label["words"] for label in labels])
                for label in labels:
                    self.assertEqual(label["lines"], 1, label)
                    self.assertLess(label["height"], 1.5 * label["line"], label)
                    # Every control stays within the window, where it can be reached.
                    self.assertLessEqual(label["box"][2], width, label)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
