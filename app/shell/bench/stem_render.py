#!/usr/bin/env python3
"""On demand: how long the workspace's list takes to render question stems with mathematics,
beside KaTeX's renderToString of the same formulas alone, in the same page of the real window.

  run_gui.sh python3 app/shell/bench/stem_render.py <kovrin_local_test_app> <artefact folder>

A library of 200 stems (Chinese text, two to four inline formulas, one in five with a display
formula) is opened; the list draws only the rows in view, so each round scrolls through all 200
a screen at a time; the page's work of drawing the rows that come into view is timed (the frames
between screens and the wait for records left out) and divided by the stems drawn. KaTeX's own
file is then run in the page and renders the formulas of the 200 stems to strings. Both are
measured several times in one page; the medians are printed, per stem.
"""
import json
import os
import random
import statistics
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
import frame_test  # noqa: E402
from frame_test import FrameWindowTest, wait_for  # noqa: E402

STEMS = 200
ROUNDS = 5
KATEX_JS = os.path.join(HERE, "..", "..", "..", "ui", "node_modules", "katex", "dist",
                        "katex.min.js")
FORMULAS = [r"\frac{1}{2}", r"x^2+2x+1=0", r"\sqrt{a^2+b^2}", r"\sum_{k=1}^{n} k^2",
            r"\int_0^1 x\,dx", r"\vec{a}\cdot\vec{b}", r"\lim_{x\to 0}\frac{\sin x}{x}",
            r"f(x)=\log_2(x+1)", r"\binom{n}{k}", r"\alpha+\beta=\frac{\pi}{2}"]


def stems():
    rnd = random.Random(35)
    out = {}
    for i in range(STEMS):
        parts = ["已知条件如下，请计算"]
        for _ in range(rnd.randint(2, 4)):
            parts.append(f"${rnd.choice(FORMULAS)}$，并说明理由")
        if i % 5 == 0:
            parts.append(f"\n$${rnd.choice(FORMULAS)}$$")
        out[f"q-bench-{i:03d}"] = ("", "".join(parts))
    return out


def formulas_of(texts):
    found = []
    for t in texts:
        rest = t
        while "$" in rest:
            display = "$$" in rest and rest.index("$$") == rest.index("$")
            mark = "$$" if display else "$"
            start = rest.index(mark) + len(mark)
            end = rest.index(mark, start)
            found.append([rest[start:end], display])
            rest = rest[end + len(mark):]
    return found


class StemRenderBench(FrameWindowTest):
    def test_bench(self):
        questions = stems()
        root = self.make_library("基准题库", questions)
        self.open_with_history([root])
        with open(KATEX_JS, encoding="utf-8") as f:
            katex_src = f.read()
        formulas = formulas_of([text for _, text in questions.values()])
        lists, drawn = [], []
        # The list draws only the rows in view: each round scrolls from the top to the end of
        # the 200 stems a screen at a time. What is timed is the page's own work for the rows
        # that come into view: from the scroll to the rows laid out (the list answers a scroll
        # within the same task), and from each batch of records arriving to the rows drawn with
        # them. The frames between screens and the wait for the back end's records are left
        # out: they are no rendering, and counting them measured the frame rate, not the stems.
        # The stems counted are those drawn with their records during the round, each drawing
        # of a row counted once.
        scroll = """
            const done = arguments[arguments.length - 1];
            const s = document.querySelector('.kv-results');
            const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
            const ready = () => s.querySelector('.kv-stem') && !s.querySelector('.kv-stem[aria-busy=true]');
            const moveTo = (top) => { s.scrollTop = top; s.dispatchEvent(new Event('scroll')); };
            (async () => {
              moveTo(0);
              await frame();
              while (!ready()) await new Promise((r) => setTimeout(r, 1));
              const counted = new WeakSet();
              const seen = new Set();
              let stems = 0;
              const count = () => {
                for (const e of s.querySelectorAll('.kv-stem')) {
                  seen.add(e.dataset.qid);
                  if (e.getAttribute('aria-busy') === 'true' || counted.has(e)) continue;
                  counted.add(e);
                  stems++;
                }
              };
              for (const e of s.querySelectorAll('.kv-stem')) {
                counted.add(e);
                seen.add(e.dataset.qid);
              }
              performance.clearMarks('kv-stems-data');
              performance.clearMarks('kv-stems-rendered');
              const t0 = performance.now();
              let busy = 0;
              for (;;) {
                if (s.scrollTop + s.clientHeight >= s.scrollHeight - 1) break;
                const a = performance.now();
                moveTo(s.scrollTop + s.clientHeight);
                void s.offsetHeight;
                busy += performance.now() - a;
                while (!ready()) await new Promise((r) => setTimeout(r, 1));
                count();
                await frame();
              }
              // Records that arrived during the round: from each arrival to the rows drawn.
              const rendered = performance.getEntriesByName('kv-stems-rendered').map((m) => m.startTime);
              for (const d of performance.getEntriesByName('kv-stems-data')) {
                const r = rendered.find((t) => t >= d.startTime);
                if (r !== undefined) busy += r - d.startTime;
              }
              done([busy, stems, seen.size, performance.now() - t0]);
            })();"""
        wait_for("the first rows", lambda: self.w.js(
            "return document.querySelector('.kv-stem .kv-content') !== null"), timeout=60)
        # A pass takes longer than the window's usual script time.
        self.w.driver.set_script_timeout(180)
        # The first pass also fetches the records and meets every formula for the first time.
        first, first_stems, first_drawn, first_wall = self.w.driver.execute_async_script(scroll)
        walls = []
        for _ in range(ROUNDS):
            ms, stems_drawn, n, wall = self.w.driver.execute_async_script(scroll)
            lists.append(ms / stems_drawn)
            drawn.append(n)
            walls.append(wall)
        alone = []
        # KaTeX's own file, once, in the page of the last list; then the same formulas alone,
        # the first run as warm-up as the list's pages had theirs at their start.
        self.w.js(katex_src + "\n;window.kvBenchKatex = globalThis.katex;")
        for _ in range(ROUNDS + 1):
            alone.append(self.w.js("""
                const k = window.kvBenchKatex, list = arguments[0];
                const t0 = performance.now();
                let n = 0;
                for (const [tex, display] of list)
                  n += k.renderToString(tex, {displayMode: display, throwOnError: false}).length;
                return n > 0 ? performance.now() - t0 : null;""", formulas))
        alone_cold, alone = alone[0], alone[1:]
        per_list = statistics.median(lists)
        per_alone = statistics.median(alone) / STEMS
        report = {"stems": STEMS, "formulas": len(formulas), "rounds": ROUNDS,
                  # Stems drawn in a pass through the list (every one of them, a screen at a time).
                  "stemsDrawn": drawn, "firstPassStemsDrawn": first_drawn,
                  "listMsPerStem": round(per_list, 3), "katexAloneMsPerStem": round(per_alone, 3),
                  "ratio": round(per_list / per_alone, 2),
                  # The page's first pass beside KaTeX's first run: nothing fetched or typeset yet.
                  "firstListMsPerStem": round(first / first_stems, 3),
                  # A round's wall time with the frames between screens, per stem of the list.
                  "wallMsPerStem": round(statistics.median(walls) / STEMS, 3),
                  "katexFirstMsPerStem": round(alone_cold / STEMS, 3),
                  "listMsPerStemRounds": [round(x, 3) for x in lists], "katexMs": alone}
        print("STEM-RENDER " + json.dumps(report), flush=True)
        with open(os.path.join(frame_test.ARTIFACTS, "stem_render.json"), "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "StemRenderBench.test_bench"], verbosity=2)
