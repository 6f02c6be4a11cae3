#!/usr/bin/env python3
"""The dark theme in the real desktop window: the question editor, the new-question dialog and
the exam composer, each read from the colours the web view computed, with every text held to
the WCAG contrast ratio against what it is drawn on, and the composer's check boxes measured on
a screenshot.

  theme_test.py <program> <artefact folder> [unittest names...]

run_gui.sh gives a display, a session bus and a fresh HOME.
"""
import os
import subprocess
import sys
import unittest

from selenium.webdriver.common.keys import Keys

HERE = os.path.dirname(os.path.abspath(__file__))
from composer_test import BASKET, ComposerWindowTest  # noqa: E402
from editor_test import CLEAN, EditorWindowTest  # noqa: E402
from window_test import ARTIFACTS, wait_for  # noqa: E402

# Every visible text under the roots, every field's typed text and its placeholder, with the
# contrast ratio against the colour beneath it: the element's background layers up the tree
# until an opaque one (a page that stays translucent to the top is taken over white and over
# black, whichever reads worse), the text faded by the opacity of its ancestors.
CONTRASTS = r"""
const roots = [...document.querySelectorAll(arguments[0])];
const rgba = (s) => {
  const m = /rgba?\(([^)]*)\)/.exec(s || '');
  if (!m) return null;
  const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(parseFloat);
  return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
};
const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
const lum = (c) => {
  const f = (v) => { v /= 255; return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
};
const ratio = (a, b) => {
  const x = lum(a), y = lum(b);
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
};
const fade = (el) => {
  let a = 1;
  for (let e = el; e; e = e.parentElement) a *= parseFloat(getComputedStyle(e).opacity);
  return a;
};
const beneath = (el) => {
  const layers = [];
  for (let e = el; e; e = e.parentElement) {
    const c = rgba(getComputedStyle(e).backgroundColor);
    if (c && c[3] > 0) { layers.push(c); if (c[3] >= 1) break; }
  }
  const opaque = layers.length && layers[layers.length - 1][3] >= 1;
  return (opaque ? [[0, 0, 0, 1]] : [[255, 255, 255, 1], [0, 0, 0, 1]]).map((base) => {
    let c = base;
    for (let i = layers.length - 1; i >= 0; i--) c = over(layers[i], c);
    return c;
  });
};
const measure = (el, colour) => {
  const fg = rgba(colour);
  const a = fade(el);
  let worst = null;
  for (const bg of beneath(el)) {
    const r = ratio(over([fg[0], fg[1], fg[2], fg[3] * a], bg), bg);
    if (!worst || r < worst.ratio) worst = {ratio: r, fg: colour, bg: `rgb(${bg.slice(0, 3).map(Math.round)})`};
  }
  return worst;
};
const shown = (el) => {
  const r = el.getBoundingClientRect();
  return r.width >= 1 && r.height >= 1 && getComputedStyle(el).visibility !== 'hidden';
};
const where = (el) => {
  const parts = [];
  for (let e = el; e && parts.length < 3; e = e.parentElement)
    parts.unshift(e.tagName.toLowerCase() + (e.classList.length ? '.' + [...e.classList].join('.') : ''));
  return parts.join(' > ');
};
// The web view gives no computed style of ::placeholder: the colour (and slant) the page's own
// rules give a field's placeholder, resolved as the field resolves it; its own when none does.
const placeholderStyle = (el) => {
  let colour = null, slant = null;
  for (const sheet of document.styleSheets) {
    let rules;
    try { rules = sheet.cssRules; } catch (e) { continue; }
    for (const r of rules) {
      if (!r.selectorText || !r.style) continue;
      for (const part of r.selectorText.split(',')) {
        const sel = part.trim();
        if (!sel.endsWith('::placeholder')) continue;
        const base = sel.slice(0, -'::placeholder'.length).trim() || '*';
        let hit = false;
        try { hit = el.matches(base); } catch (e) { hit = false; }
        if (!hit) continue;
        if (r.style.color) colour = r.style.color;
        if (r.style.fontStyle) slant = r.style.fontStyle;
      }
    }
  }
  const probe = document.createElement('span');
  if (colour) probe.style.color = colour;
  el.parentElement.appendChild(probe);
  const c = colour ? getComputedStyle(probe).color : getComputedStyle(el).color;
  probe.remove();
  return {color: c, fontStyle: slant || getComputedStyle(el).fontStyle};
};
const FIELD = 'input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=hidden]), textarea, select';
const out = {texts: [], fields: [], placeholders: [], checks: []};
const seen = new Set();
for (const root of roots) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || seen.has(el) || !shown(el)) continue;
    if (el.closest('option, select, script, style, .katex-mathml')) continue;
    seen.add(el);
    out.texts.push({text: n.textContent.trim().slice(0, 30), where: where(el),
                    ...measure(el, getComputedStyle(el).color)});
  }
  for (const el of root.querySelectorAll(FIELD)) {
    if (!shown(el)) continue;
    out.fields.push({text: el.value.slice(0, 30), where: where(el), ...measure(el, getComputedStyle(el).color)});
    if (el.placeholder) {
      const p = placeholderStyle(el);
      out.placeholders.push({text: el.placeholder, where: where(el), fontStyle: p.fontStyle,
                             valueColour: getComputedStyle(el).color, valueStyle: getComputedStyle(el).fontStyle,
                             ...measure(el, p.color)});
    }
  }
  for (const el of root.querySelectorAll('input[type=checkbox], input[type=radio]')) {
    if (!shown(el)) continue;
    const r = el.getBoundingClientRect();
    out.checks.push({where: where(el), box: [r.x, r.y, r.width, r.height].map(Math.round),
                     bg: beneath(el.parentElement).reduce((w, c) => (lum(c) > lum(w) ? c : w))});
  }
}
return out;
"""


def luminance(rgb):
    def f(v):
        v /= 255
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    return 0.2126 * f(rgb[0]) + 0.7152 * f(rgb[1]) + 0.0722 * f(rgb[2])


def ratio(a, b):
    x, y = luminance(a), luminance(b)
    return (max(x, y) + 0.05) / (min(x, y) + 0.05)


class ThemeWindowTest(EditorWindowTest, ComposerWindowTest):
    def go_dark(self):
        # The stored theme is read when the page starts: set before the library opens.
        self.w.js("localStorage.setItem('kv-theme', JSON.stringify('dark'))")

    def screen_png(self, label):
        path = os.path.join(ARTIFACTS, f"theme-{label}.png")
        self.w.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame("
            "() => done()))")
        self.w.driver.save_screenshot(path)
        return path

    def assert_readable(self, roots, label, at_least=1):
        """Every text under `roots` at 4.5:1 or more; field values too; placeholders legible at
        3:1 yet drawn unlike a value; every check box standing out 3:1 from its page."""
        wait_for("the dark document", lambda: self.w.js(
            "return document.documentElement.classList.contains('dark')"))
        found = self.w.js(CONTRASTS, roots)
        self.assertGreaterEqual(len(found["texts"]), at_least, found)
        shot = self.screen_png(label)
        faint = [t for t in found["texts"] + found["fields"] if t["ratio"] < 4.5]
        self.assertEqual(faint, [], f"{label}: text below 4.5:1 (screenshot {shot})")
        for p in found["placeholders"]:
            self.assertGreaterEqual(p["ratio"], 3, p)
            self.assertTrue(p["fg"] != p["valueColour"] or p["fontStyle"] != p["valueStyle"],
                            f"{label}: the placeholder is drawn as a value: {p}")
        # A check box is drawn by the web view: its pixels on the screenshot, against the page
        # beneath it.
        for c in found["checks"]:
            x, y, w, h = c["box"]
            raw = subprocess.run(["convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage",
                                  "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout
            page = [round(v) for v in c["bg"][:3]]
            best = max(ratio(raw[i:i + 3], page) for i in range(0, len(raw) - 2, 3))
            self.assertGreaterEqual(best, 3, f"{label}: check box {c['where']} on {page}")
        return found

    def test_the_editor_the_new_question_dialog_and_the_composer_read_in_the_dark(self):
        root = self.make_library(questions=BASKET)
        self.root = root
        self.go_dark()
        self.open_with_history([root])

        # The editor: toolbar, structured form, source, preview and lint findings.
        self.open_editor("q-choice-1")
        wait_for("the preview", lambda: self.w.js(
            "return document.querySelector('.kv-editor-preview .kv-content') !== null"), timeout=20)
        found = self.assert_readable(".kv-editor", "editor", at_least=10)
        self.assertTrue(any("函数甲乙" in t["text"] for t in found["texts"]), found["texts"])
        self.q(".kv-editor-back").click()
        wait_for("the editor closed", lambda: self.w.js(
            "return document.querySelector('.kv-editor') === null"), timeout=20)

        # The new-question dialog, empty (its placeholders) and with typed text.
        self.new_question_dialog()
        found = self.assert_readable(".kv-new-question", "new-question", at_least=5)
        self.assertGreater(len(found["placeholders"]), 0, found)
        self.q(".kv-new-question textarea[name=draft-stem]").send_keys("三角形内角和是多少度")
        found = self.assert_readable(".kv-new-question", "new-question-typed", at_least=5)
        self.assertIn("三角形内角和是多少度", [f["text"] for f in found["fields"]])
        self.q(".kv-new-question textarea[name=draft-stem]").send_keys(Keys.ESCAPE)
        wait_for("the discard question", lambda: self.w.js(
            "const b = document.querySelector('.kv-new-question .kv-guard-discard');"
            " if (b) b.click(); return document.querySelector('.kv-new-question') === null"),
            timeout=20)

        # The composer with the seal line on: its form, groups, strips and the paper canvas,
        # which stays a white sheet with black ink.
        self.open_composer(root, list(BASKET))
        self.w.js("const b = [...document.querySelectorAll('.kv-composer input[type=checkbox]')]"
                  ".find((e) => e.parentElement.textContent.includes('装订线'));"
                  " if (!b.checked) b.click()")
        wait_for("the sealed paper", lambda: self.w.js(
            "return document.querySelector('.kv-paper-sealed') !== null"))
        found = self.assert_readable(".kv-composer", "composer", at_least=10)
        self.assertTrue(any(c["where"].startswith("label") or "label" in c["where"]
                            for c in found["checks"]), found["checks"])
        page = self.w.js("const s = getComputedStyle(document.querySelector('.kv-composer'));"
                         " return s.backgroundColor")
        self.assertNotIn(page.replace(" ", ""), ("rgb(255,255,255)", "rgba(255,255,255,1)"))
        paper = self.w.js("const s = getComputedStyle(document.querySelector('.kv-paper-page'));"
                          " return [s.backgroundColor, s.color]")
        self.assertEqual(paper[0].replace(" ", ""), "rgb(255,255,255)")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
