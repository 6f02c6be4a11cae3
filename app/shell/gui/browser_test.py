#!/usr/bin/env python3
"""The question bank browser's result list in the real desktop window.

  browser_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program whose search the list must equal. The list draws
only the rows in view, so the tests scroll through it to read it whole.
"""
import json
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
from frame_test import CLI, FrameWindowTest, write_question  # noqa: E402
from window_test import wait_for  # noqa: E402

# Words of the search are spread so that some questions hold both, some one, some none.
SEARCHED = {
    "q-01": ("函数", "已知函数 $f(x)=x^3$，求其导数 $f'(x)$。"),
    "q-02": ("函数", "函数 $g(x)=\\ln x$ 的导数是什么？函数的定义域是什么？"),
    "q-03": ("函数", "函数 $h(x)=2x+1$ 的图像经过哪一点？"),
    "q-04": ("导数", "用导数判断 $y=x^2$ 的单调区间。"),
    "q-05": ("", "中文题干：计算 $\\frac{1}{2}+\\frac{1}{3}$。"),
    "q-06": ("导数", "导数的几何意义与函数 $y=e^x$ 的切线。"),
    "q-07": ("", "三角形内角和是多少？"),
    "q-08": ("函数", "复合函数 $\\sin(2x)$ 求导数，并写出函数的周期。"),
    "q-09": ("", "数列 $a_n=2n$ 的前 $n$ 项和。"),
    "q-10": ("导数", "导数为零的点一定是函数的极值点吗？"),
}

# The rows in the page, by their index in the list, while scrolling from top to bottom.
READ_WHOLE_LIST = """
const done = arguments[arguments.length - 1];
const s = document.querySelector('.kv-results');
if (!s) { done(null); return; }
const seen = {}, counts = [];
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
(async () => {
  s.scrollTop = 0;
  for (let step = 0; step < 100000; step++) {
    await frame();
    for (const e of s.querySelectorAll('[data-index]'))
      for (const q of e.querySelectorAll('.kv-stem'))
        seen[Number(e.dataset.index) * 1000 + [...e.querySelectorAll('.kv-stem')].indexOf(q)] = q.dataset.qid;
    counts.push(s.querySelectorAll('.kv-stem').length);
    if (s.scrollTop + s.clientHeight >= s.scrollHeight - 1) break;
    s.scrollTop += Math.max(1, Math.floor(s.clientHeight * arguments[0]));
  }
  const keys = Object.keys(seen).map(Number).sort((a, b) => a - b);
  done({ids: keys.map((k) => seen[k]), maxRows: Math.max(...counts), steps: counts.length});
})();
"""


def cli_search(root, text):
    out = subprocess.run([CLI, "search", text, "--lib", root, "--json"], check=True,
                         capture_output=True, text=True, timeout=120)
    rows = json.loads(out.stdout)
    return [r if isinstance(r, str) else (r.get("qid") or r.get("id")) for r in rows]


class BrowserWindowTest(FrameWindowTest):
    def read_list(self, step=0.5):
        return self.w.driver.execute_async_script(READ_WHOLE_LIST, step)

    def type_search(self, text):
        field = self.q(".kv-toolbar input[type=search]")
        field.clear()
        field.send_keys(text)

    def test_list_equals_the_cli_search(self):
        root = self.make_library(questions=SEARCHED)
        self.open_with_history([root])
        everything = cli_search(root, "")
        self.assertEqual(sorted(everything), sorted(SEARCHED))
        wait_for("the whole library", lambda: (self.read_list() or {}).get("ids") == everything,
                 timeout=40)
        self.type_search("函数 导数")
        want = cli_search(root, "函数 导数")
        # Both words, some questions but not all: the query narrows.
        self.assertTrue(0 < len(want) < len(SEARCHED), want)
        got = wait_for("the searched list", lambda: (lambda r: r and r["ids"] == want and r)(
            self.read_list()), timeout=30)
        self.assertEqual(got["ids"], want)
        self.shot("searched")
        # Each of the four views shows the same questions in the same order.
        for label in ("紧凑视图", "卡片视图", "瀑布流视图", "列表视图"):
            self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                      ".find((b) => b.textContent === arguments[0]).click()", label)
            wait_for(f"the {label} view", lambda: (self.read_list() or {}).get("ids") == want,
                     timeout=20)
            # Nothing sticks out sideways; cards stand (width − 16) / 280 to a row.
            fit = self.w.js("const s = document.querySelector('.kv-results');"
                            " return [s.scrollWidth, s.clientWidth]")
            self.assertLessEqual(fit[0], fit[1], label)
            if label == "卡片视图":
                per_row = self.w.js("return document.querySelector('.kv-card-row')"
                                    ".querySelectorAll('.kv-stem').length")
                self.assertEqual(per_row, min(len(want), max(1, (fit[1] - 16) // 280)))
            self.shot(f"view-{label}")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
