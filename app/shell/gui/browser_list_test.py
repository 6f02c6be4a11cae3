#!/usr/bin/env python3
"""The browser's query and list in the real desktop window, against the real back end.

  browser_list_test.py <program> <artefact folder> [unittest names...]

KOVRIN_CLI names the command-line program whose search the list must equal. The calls the page
sends to the window shell are read where they pass, as the messages the page posts to the
shell's relay (every command the dispatcher gets from the page goes that way); a test may hold
back one reply there to play a slow back end.
"""
import hashlib
import json
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "bench"))
import bench_library  # noqa: E402
from browser_test import SEARCHED, READ_WHOLE_LIST, cli_search  # noqa: E402
from frame_test import FrameWindowTest, x_window  # noqa: E402
from window_test import run, wait_for  # noqa: E402

# Records the page's invokes (id, command, arguments, time) in window.kvCalls; a reply whose
# id is in window.kvHold is kept back until kvRelease(id) posts it again, as the relay would.
# The listener is a capturing one on the window, so it runs before the page's own.
RECORD_CALLS = """
if (!window.kvCalls) {
  window.kvCalls = []; window.kvHold = new Set(); window.kvHeld = new Map();
  window.kvHoldNext = null;
  window.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || m.kovrinIpc !== 1) return;
    if (m.type === 'invoke') {
      const args = typeof m.args === 'string' ? JSON.parse(m.args) : m.args;
      window.kvCalls.push({id: m.id, cmd: m.cmd, args, at: performance.now()});
      if (window.kvHoldNext && window.kvHoldNext(m.cmd, args)) {
        window.kvHold.add(m.id); window.kvHoldNext = null;
      }
    } else if (m.type === 'reply' && window.kvHold.has(m.id)) {
      window.kvHold.delete(m.id);
      window.kvHeld.set(m.id, m);
      e.stopImmediatePropagation();
    }
  }, true);
  window.kvRelease = (id) => {
    const m = window.kvHeld.get(id); window.kvHeld.delete(id);
    window.postMessage(m, '*');
  };
}
"""

# Questions with the fields every filter of the panel reads, spread so that each filter keeps
# some and drops others.
FILTERED = {
    "f-01": ["type: 单选题", "chapter: 函数", "tags: [函数, 基础]", "difficulty: 30",
             "p_value: 0.8", "year: 2021", "score: 5", "source: 期中考试",
             "points: [单调性, 导数]", "answer: [A]"],
    "f-02": ["type: 多选题", "chapter: 函数", "tags: [三角]", "difficulty: 70", "p_value: 0.4",
             "year: 2023", "score: 6", "source: 高考真题", "points: [三角函数]"],
    "f-03": ["type: 填空题", "chapter: 数列", "tags: [数列, 基础]", "difficulty: 50",
             "year: 2022", "score: 4", "source: 月考", "points: [等差数列]", "answer: 10"],
    "f-04": ["type: 解答题", "p_value: 0.6", "year: 2020", "score: 12", "source: 月考"],
    "f-05": ["type: 单选题", "chapter: 几何", "tags: [几何]", "difficulty: 90", "p_value: 0.2",
             "year: 2023", "score: 5", "source: 期中考试", "points: [导数]"],
    "f-06": ["type: 判断题", "chapter: 数列", "tags: [基础]", "difficulty: 10", "year: 2019",
             "score: 2", "points: [单调性]"],
}
BODIES = {
    "f-01": "已知函数 $f(x)=x^2$ 单调递增。\n\\begin{choices}\n\\item* 对\n\\item 错\n"
            "\\end{choices}",
    "f-02": "三角函数的性质。\n\\begin{choices}\n\\item* 周期\n\\item* 奇偶\n\\item 单调\n"
            "\\end{choices}",
    "f-03": ("等差数列的前 n 项和为 \\fillin[10]。",
             "\\iffalse\n%%ANALYSIS:text:思路\n用求和公式。\n\\fi\n"),
    "f-04": ("证明勾股定理。", "\\begin{solution}\n略。\n\\end{solution}\n"),
    "f-05": "如图，求角的大小。\n\\begin{tabular}{cc}\n1 & 2 \\\\\n\\end{tabular}\n"
            "\\begin{choices}\n\\item* 30\n\\item 60\n\\end{choices}",
    "f-06": "等比数列一定单调。",
}


def write_meta_question(root, qid, meta, body):
    body, after = body if isinstance(body, tuple) else (body, "")
    folder = os.path.join(root, "questions", qid)
    os.makedirs(folder, exist_ok=True)
    lines = ["%%KOVRIN-META v=0.1", f"%% id: {qid}", "%% subject: 数学"]
    lines += [f"%% {m}" for m in meta] + ["%%END-META"]
    with open(os.path.join(folder, "source.kvq"), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + f"\n\\begin{{question}}\n{body}\n\\end{{question}}\n"
                + after)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


class BrowserListTest(FrameWindowTest):
    def read_list(self, step=0.5):
        return self.w.driver.execute_async_script(READ_WHOLE_LIST, step)

    def listed(self):
        # An empty result shows its hint instead of the list.
        if self.w.js("return document.querySelector('.kv-centre > .kv-empty-hint') !== null"):
            return []
        return (self.read_list() or {}).get("ids")

    def bottom_shown(self):
        text = self.text(".kv-bottom-stats") or ""
        return text

    def record(self):
        self.w.js(RECORD_CALLS)

    def calls(self, cmd):
        return [c for c in self.w.js("return window.kvCalls") if c["cmd"] == cmd]

    def search_call(self, query):
        got = self.call("search", {"query": query})
        self.assertTrue(got["ok"], got)
        return got["value"]

    def entry(self, kind):
        self.w.js("document.querySelector(`[data-entry=${arguments[0]}]`).click()", kind)

    def test_a_large_library_opens_and_answers(self):
        # 20,000 questions: the window once sat at full CPU here, its main thread waiting on
        # the search state that the inbox count held for minutes.
        root = os.path.join(os.environ["HOME"], "大题库.library")
        bench_library.generate(root, 20000)
        start = time.monotonic()
        self.open_with_history([root])
        wait_for("the first rows with their records", lambda: self.w.js(
            "return document.querySelectorAll('.kv-stem .kv-content').length > 2"), timeout=60)
        opened = time.monotonic() - start
        everything = cli_search(root, "")
        # The counts of the sidebar, the inbox's among them, arrive; the bottom bar counts the list.
        wait_for("the counts", lambda: self.text("[data-entry=all] .kv-count") is not None
                 and self.text("[data-entry=inbox] .kv-count") is not None, timeout=30)
        self.assertEqual(int(self.text("[data-entry=all] .kv-count")), len(everything))
        wait_for("the bottom bar", lambda: self.bottom_shown()
                 == f"共 20000 题，当前显示 {len(everything)} 题", timeout=20)
        # The window keeps answering: a script and a command come back at once.
        t0 = time.monotonic()
        self.assertEqual(self.w.js("return 1 + 1"), 2)
        self.assertTrue(self.call("subjects")["ok"])
        self.assertLess(time.monotonic() - t0, 2.0)
        # Scrolling far down draws those rows with their records, not the first ones again.
        drawn = ("return [...document.querySelectorAll('.kv-stem .kv-content')]"
                 ".map((e) => e.closest('.kv-stem').dataset.qid)")
        first = self.w.js(drawn)
        self.w.js("const s = document.querySelector('.kv-results');"
                  " s.scrollTop = s.scrollHeight / 2")
        middle = wait_for("rows in the middle", lambda: (
            lambda r: r if r and not set(r) & set(first) else None)(self.w.js(drawn)), timeout=30)
        self.assertTrue(set(middle) <= set(everything))
        self.assertLess(self.w.js("return document.querySelectorAll('.kv-stem').length"), 60)
        self.shot("large")
        print(f"large library: first rows {opened:.1f} s after opening", flush=True)

    def test_a_new_search_shows_its_first_rows(self):
        root = os.path.join(os.environ["HOME"], "滚动.library")
        bench_library.generate(root, 300)
        self.open_with_history([root])
        drawn = ("return [...document.querySelectorAll('.kv-stem .kv-content')]"
                 ".map((e) => e.closest('.kv-stem').dataset.qid)")
        wait_for("the first rows", lambda: len(self.w.js(drawn)) > 2, timeout=60)
        everything = cli_search(root, "")
        self.w.js("const s = document.querySelector('.kv-results'); s.scrollTop = s.scrollHeight")
        wait_for("the last rows", lambda: everything[-1] in self.w.js(drawn), timeout=30)
        for text in ("牛顿", "细胞"):
            want = cli_search(root, text)
            # Long enough that the old offset would still be inside it.
            self.assertGreater(len(want), 40, text)
            field = self.q(".kv-toolbar input[type=search]")
            field.send_keys(Keys.CONTROL, "a")
            field.send_keys(text)
            wait_for(f"the first rows of {text}", lambda: (
                lambda rows: bool(rows) and want[0] in rows and set(rows) <= set(want))(
                    self.w.js(drawn)), timeout=30)
            self.assertEqual(self.w.js("return document.querySelector('.kv-results').scrollTop"),
                             0)
            # Scrolled down again before the next search.
            self.w.js("const s = document.querySelector('.kv-results');"
                      " s.scrollTop = s.scrollHeight")
            wait_for(f"the last rows of {text}", lambda: want[-1] in self.w.js(drawn), timeout=30)

    def test_an_empty_result_does_not_say_the_bank_is_empty(self):
        root = self.make_library(questions=SEARCHED)
        self.open_with_history([root])
        everything = cli_search(root, "")
        wait_for("the whole library", lambda: self.listed() == everything, timeout=40)
        hint = lambda: self.text(".kv-centre > .kv-empty-hint")  # noqa: E731
        field = self.q(".kv-toolbar input[type=search]")
        field.send_keys("量子纠缠")
        self.assertEqual(cli_search(root, "量子纠缠"), [])
        wait_for("the no-hit hint", lambda: hint() is not None, timeout=30)
        self.assertEqual(hint(), "没有可显示的题目")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        wait_for("the whole library again", lambda: self.listed() == everything, timeout=30)
        self.entry("trash")
        wait_for("the empty trash", lambda: hint() is not None, timeout=30)
        self.assertEqual(hint(), "没有可显示的题目")

    def test_trashing_a_row_closes_its_gap(self):
        # Rows of very different heights: a long stem wraps over many lines.
        questions = {f"q-{i:02d}": ("函数", ("很长的题干，" * 60 if i % 3 == 0 else "") + f"第 {i} 题。")
                     for i in range(1, 16)}
        root = self.make_library(questions=questions)
        self.open_with_history([root])
        everything = cli_search(root, "")
        wait_for("the whole library", lambda: self.listed() == everything, timeout=40)
        # Each row's question, left edge, top and bottom; the rows of one column (a waterfall
        # lane) follow each other without a gap.
        rows = ("return [...document.querySelectorAll('.kv-results [data-index]')].map((e) => {"
                " const r = e.getBoundingClientRect();"
                " return [e.querySelector('.kv-stem')?.dataset.qid, Math.round(r.left), r.top,"
                " r.bottom]; })")

        def contiguous():
            got = self.w.js(rows)
            for left in {r[1] for r in got}:
                lane = sorted((r for r in got if r[1] == left), key=lambda r: r[2])
                if any(abs(b[2] - a[3]) > 1 for a, b in zip(lane, lane[1:])):
                    return None
            return got

        tall = [q for q in everything if "很长的题干" in questions[q][1]]
        for label, view in (("列表视图", "list"), ("紧凑视图", "compact"),
                            ("瀑布流视图", "waterfall")):
            with self.subTest(view=view):
                self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                          ".find((b) => b.textContent === arguments[0]).click()", label)
                wait_for(f"the {view} view", lambda: self.w.js(
                    "return document.querySelector('.kv-results.kv-view-' + arguments[0])"
                    " !== null && document.querySelectorAll('.kv-stem .kv-content').length > 0",
                    view), timeout=20)
                self.w.js("document.querySelector('.kv-results').scrollTop = 0")
                wait_for("rows laid out one after another", contiguous, timeout=20)
                # A tall row on screen goes to the trash.
                gone = wait_for("a tall row on screen", lambda: next(
                    (q for q in tall if self.w.js(
                        "return document.querySelector(`[data-qid=${arguments[0]}] .kv-row-trash`)"
                        " !== null", q)), None), timeout=20)
                tall.remove(gone)
                self.w.js("document.querySelector(`[data-qid=${arguments[0]}] .kv-row-trash`)"
                          ".click()", gone)
                wait_for("the trashed row gone", lambda: gone not in [r[0] for r in self.w.js(rows)],
                         timeout=20)
                laid = wait_for("no gap where it was", contiguous, timeout=20)
                self.assertNotIn(gone, [r[0] for r in laid])

    def test_typing_sends_one_search_per_pause_and_keeps_the_latest(self):
        root = self.make_library(questions=SEARCHED)
        self.open_with_history([root])
        everything = cli_search(root, "")
        wait_for("the whole library", lambda: self.listed() == everything, timeout=40)
        self.record()
        field = self.q(".kv-toolbar input[type=search]")
        # When each keystroke reached the field: on a loaded machine the typing itself can
        # pause, and a pause that long is due its search.
        self.w.js("window.kvInputs = []; arguments[0].addEventListener('input', (e) =>"
                  " window.kvInputs.push([e.target.value, performance.now()]))", field)
        # Typed quickly, one character after the other: one search once the typing pauses.
        field.send_keys("函数 导数")
        want = cli_search(root, "函数 导数")
        self.assertTrue(0 < len(want) < len(SEARCHED), want)
        wait_for("the searched list", lambda: self.listed() == want, timeout=30)
        time.sleep(0.5)
        texts = [c["args"]["query"]["query"] for c in self.calls("search")]
        inputs = self.w.js("return window.kvInputs")
        self.assertEqual([v for v, _ in inputs][-1], "函数 导数", inputs)
        gap_after = {a[0]: b[1] - a[1] for a, b in zip(inputs, inputs[1:])}
        if all(g < 160 for g in gap_after.values()):
            self.assertEqual(texts, ["函数 导数"], inputs)
        else:
            # Only the text the typing paused on may have been searched before the last.
            self.assertEqual(texts[-1], "函数 导数", inputs)
            for t in texts[:-1]:
                self.assertGreaterEqual(gap_after.get(t, 0), 100, (texts, inputs))
        self.assertEqual(self.bottom_shown(), f"共 10 题，当前显示 {len(want)} 题")

        # Two bursts with a pause longer than 160 ms between them: two searches.
        self.w.js("window.kvCalls.length = 0")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        time.sleep(0.4)
        field.send_keys("函")
        time.sleep(0.4)
        field.send_keys("数")
        wait_for("the last search", lambda: self.listed() == cli_search(root, "函数"), timeout=30)
        time.sleep(0.5)
        self.assertEqual([c["args"]["query"]["query"] for c in self.calls("search")],
                         ["", "函", "函数"])

        # A slow earlier reply: the search for "导数" is held back, "函数 导数" is typed after
        # it and answered; the held reply, delivered last, changes nothing.
        self.w.js("window.kvCalls.length = 0;"
                  " window.kvHoldNext = (cmd, args) => cmd === 'search'"
                  " && args.query.query === '导数'")
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("导数")
        held = wait_for("the held search", lambda: self.w.js(
            "return window.kvHeld.size === 1 ? [...window.kvHeld.keys()][0] : null"), timeout=10)
        time.sleep(0.3)
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("函数 导数")
        wait_for("the later list", lambda: self.listed() == want, timeout=30)
        self.w.js("window.kvRelease(arguments[0])", held)
        time.sleep(1.0)
        self.assertNotEqual(cli_search(root, "导数"), want)
        self.assertEqual(self.listed(), want)
        self.assertEqual(self.bottom_shown(), f"共 10 题，当前显示 {len(want)} 题")

    def set_filter(self, script):
        self.w.js(script)

    def test_each_filter_narrows_as_the_search_does(self):
        root = self.make_library(questions={})
        for qid, meta in FILTERED.items():
            write_meta_question(root, qid, meta, BODIES[qid])
        self.open_with_history([root])
        everything = sorted(FILTERED)
        wait_for("the whole library", lambda: sorted(self.listed() or []) == everything,
                 timeout=40)
        self.q(".kv-filter-toggle").click()
        wait_for("the facets", lambda: self.w.js(
            "return document.querySelectorAll('.kv-filter-panel select[name=chapter] option')"
            ".length > 1"), timeout=20)
        # Each row: how the panel is set (a script on the page), and the query the back end's
        # search gets for the same choice.
        check = "[...document.querySelectorAll(arguments[0])].find((e) => e.value === arguments[1])"
        tick = check + ".click()"
        choose = ("const s = document.querySelector(arguments[0]);"
                  " const set = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype,"
                  " 'value').set; set.call(s, arguments[1]);"
                  " s.dispatchEvent(new Event('change', {bubbles: true}))")
        fill = ("const s = document.querySelector(arguments[0]);"
                " const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,"
                " 'value').set; set.call(s, arguments[1]);"
                " s.dispatchEvent(new Event('input', {bubbles: true}))")
        p = ".kv-filter-panel "
        rows = [
            ("types", [(tick, p + ".kv-filter-types input", "单选题")], {"types": ["单选题"]}),
            ("two types", [(tick, p + ".kv-filter-types input", "单选题"),
                           (tick, p + ".kv-filter-types input", "填空题")],
             {"types": ["单选题", "填空题"]}),
            ("chapter", [(choose, p + "select[name=chapter]", "数列")], {"chapter": "数列"}),
            ("source", [(choose, p + "select[name=source]", "期中考试")], {"source": "期中考试"}),
            ("knowledge points, all", [(tick, p + ".kv-filter-points input", "导数"),
                                       (tick, p + ".kv-filter-points input", "单调性")],
             {"knowledgePoints": ["导数", "单调性"]}),
            ("knowledge points, any", [(tick, p + ".kv-filter-points input", "导数"),
                                       (tick, p + ".kv-filter-points input", "单调性"),
                                       (tick, p + "input[name=pointsAny]", "on")],
             {"knowledgePoints": ["导数", "单调性"], "knowledgePointMode": "any"}),
            ("tags, all", [(tick, p + ".kv-filter-tags input", "基础"),
                           (tick, p + ".kv-filter-tags input", "函数")],
             {"tags": ["基础", "函数"]}),
            ("tags, any", [(tick, p + ".kv-filter-tags input", "三角"),
                           (tick, p + ".kv-filter-tags input", "几何"),
                           (tick, p + "input[name=tagsAny]", "on")],
             {"tags": ["三角", "几何"], "tagMode": "any"}),
            ("tags left out", [(tick, p + ".kv-filter-exclude-tags input", "基础")],
             {"excludeTags": ["基础"]}),
            ("years", [(fill, p + "input[name=yearMin]", "2021"),
                       (fill, p + "input[name=yearMax]", "2022")],
             {"yearMin": 2021, "yearMax": 2022}),
            ("scores", [(fill, p + "input[name=scoreMin]", "5")], {"scoreMin": 5}),
            ("difficulty", [(fill, p + "input[name=difficultyMin]", "40"),
                            (fill, p + "input[name=difficultyMax]", "80")],
             {"difficultyMin": 40, "difficultyMax": 80}),
            ("accuracy", [(fill, p + "input[name=accuracyMax]", "50")], {"accuracyMax": 50}),
            ("a half-typed number is left out", [(fill, p + "input[name=yearMin]", "20x")], {}),
            ("with answer", [(choose, p + "select[name=hasAnswer]", "with")],
             {"hasAnswer": True}),
            ("without answer", [(choose, p + "select[name=hasAnswer]", "without")],
             {"hasAnswer": False}),
            ("with analysis", [(choose, p + "select[name=hasAnalysis]", "with")],
             {"hasAnalysis": True}),
            ("with table", [(tick, p + "input[name=hasTable]", "on")], {"hasTable": True}),
        ]
        narrowed = 0
        for label, steps, fields in rows:
            with self.subTest(label):
                self.q(".kv-filter-clear").click()
                wait_for("the cleared list", lambda: sorted(self.listed() or []) == everything,
                         timeout=20)
                for script, selector, value in steps:
                    self.w.js(script, selector, value)
                want = self.search_call({"selKind": "all", "typeFilter": "全部", "query": "",
                                         "excludeIds": [], "sort": "", **fields})
                got = wait_for(f"the list of {label}", lambda: (
                    lambda r: r if r == want else None)(self.listed()), timeout=20)
                self.assertEqual(got, want)
                # The bottom bar counts what the list shows.
                wait_for("the count", lambda: self.bottom_shown()
                         == f"共 6 题，当前显示 {len(want)} 题", timeout=10)
                if fields:
                    self.assertLess(len(want), len(everything), label)
                    narrowed += len(want) > 0
        # Most filters keep some questions: the comparison is not between empty lists.
        self.assertGreater(narrowed, len(rows) - 4)
        self.shot("filtered")

    def test_trash_is_per_library_and_leaves_files_alone(self):
        first = self.make_library("甲题库", questions=SEARCHED)
        second = self.make_library("乙题库", questions={"q-01": ("函数", "乙库的同号题目。"),
                                                       "q-77": ("", "乙库的另一题。")})
        # An older build's flat list: it becomes the list of the library open first.
        self.w.js("localStorage.setItem('kv-trash', JSON.stringify(['q-09']))")
        self.open_with_history([first, second])
        everything = cli_search(first, "")
        kept = [q for q in everything if q != "q-09"]
        wait_for("the list without the old trash", lambda: self.listed() == kept, timeout=40)
        self.assertEqual(json.loads(self.w.js("return localStorage.getItem('kv-trash')")),
                         {first: ["q-09"]})
        source = os.path.join(first, "questions", "q-01", "source.kvq")
        before = sha256(source)
        count = lambda kind: self.text(f"[data-entry={kind}] .kv-count")  # noqa: E731
        wait_for("the counts", lambda: count("all") == str(len(kept)) and count("trash") == "1",
                 timeout=20)

        self.w.js("document.querySelector('[data-qid=q-01] .kv-row-trash').click()")
        wait_for("q-01 gone from the list", lambda: self.listed() == kept[1:] if kept[0] == "q-01"
                 else "q-01" not in (self.listed() or ["q-01"]), timeout=20)
        wait_for("the counts", lambda: count("all") == str(len(kept) - 1)
                 and count("trash") == "2", timeout=20)
        # The bottom bar's total follows 全部: the trashed ones are not counted.
        wait_for("the bottom bar", lambda: self.bottom_shown()
                 == f"共 {len(kept) - 1} 题，当前显示 {len(kept) - 1} 题", timeout=10)
        self.assertEqual(sha256(source), before)
        self.assertEqual(json.loads(self.w.js("return localStorage.getItem('kv-trash')")),
                         {first: ["q-09", "q-01"]})
        # The trash lists exactly the trashed ones; restoring brings one back.
        self.entry("trash")
        wait_for("the trash", lambda: sorted(self.listed() or []) == ["q-01", "q-09"], timeout=20)
        self.shot("trash")
        self.w.js("document.querySelector('[data-qid=q-01] .kv-row-restore').click()")
        wait_for("the trash without q-01", lambda: self.listed() == ["q-09"], timeout=20)
        self.entry("all")
        wait_for("q-01 back", lambda: self.listed() == kept, timeout=20)
        wait_for("the counts", lambda: count("all") == str(len(kept)) and count("trash") == "1",
                 timeout=20)
        self.assertEqual(sha256(source), before)
        # q-01 trashed here does not hide the other library's q-01.
        self.w.js("document.querySelector('[data-qid=q-01] .kv-row-trash').click()")
        wait_for("q-01 trashed again", lambda: "q-01" not in (self.listed() or ["q-01"]),
                 timeout=20)
        self.q(".kv-switcher-trigger").click()
        self.w.js("document.querySelector(`.kv-switcher-history li[data-path='${arguments[0]}']"
                  " button`).click()", second)
        wait_for("the other library's list", lambda: self.listed() == cli_search(second, ""),
                 timeout=40)
        self.assertIn("q-01", self.listed())
        wait_for("its trash count", lambda: count("trash") == "0", timeout=20)
        self.shot("other-library")

    def test_random_selection_draws_a_new_order_each_time(self):
        questions = {f"r-{i:02d}": ("", f"第 {i} 道随机题。") for i in range(30)}
        root = self.make_library(questions=questions)
        self.open_with_history([root])
        wait_for("the list", lambda: len(self.listed() or []) == 30, timeout=40)
        self.record()
        orders = []
        # Three choosings at least, more (up to eight) while they have all drawn one order.
        while len(orders) < 3 or (len({tuple(o) for o in orders}) == 1 and len(orders) < 8):
            self.entry("all")
            wait_for("the plain order", lambda: self.listed() == cli_search(root, ""), timeout=20)
            self.entry("random")
            plain = cli_search(root, "")
            order = wait_for("a random order", lambda: (
                lambda r: r if r and len(r) == 30 and r != plain else None)(
                    (self.read_list(step=2.0) or {}).get("ids")), timeout=20)
            self.assertEqual(sorted(order), sorted(questions))
            orders.append(order)
        # The back end orders by ((rowid + seed) * 1103515245) % 2147483647: for n questions
        # that is one of n rotations of a single cycle, two of them far likelier than the rest,
        # so a few choosings can meet the same order; eight alike would be a fault.
        self.assertGreater(len({tuple(o) for o in orders}), 1, orders)
        # Each choosing sent its own seed, and the list is the back end's order for that seed.
        seeds = [c["args"]["query"]["seed"] for c in self.calls("search")
                 if c["args"]["query"].get("selKind") == "random"]
        self.assertEqual(len(set(seeds)), len(orders), seeds)
        for seed, order in zip(seeds, orders):
            self.assertEqual(self.search_call({"selKind": "random", "seed": seed, "query": "",
                                               "typeFilter": "全部", "excludeIds": [],
                                               "sort": ""}), order)

    def layout(self):
        return self.w.js("""
            const s = document.querySelector('.kv-results');
            const boxes = [...s.querySelectorAll('.kv-stem')].map((e) => e.getBoundingClientRect());
            const lefts = [...new Set(boxes.map((b) => Math.round(b.left)))].sort((a, b) => a - b);
            const first = s.querySelector('[data-index]');
            return {width: s.clientWidth, lefts, cardWidth: boxes.length ? boxes[0].width : 0,
                    rowHeight: first ? first.getBoundingClientRect().height : 0,
                    scrollWidth: s.scrollWidth, total: s.firstElementChild.offsetHeight,
                    rows: s.querySelectorAll('.kv-card-row').length};""")

    def card_rows(self):
        """The grid's rows in view, once each of their cards shows its formula and stands at
        its own height: each row's [index, top, bottom]."""
        def rows():
            got = self.w.js("""
                const v = document.querySelector('.kv-results').getBoundingClientRect();
                const rows = [...document.querySelectorAll('.kv-card-row')].filter((r) => {
                  const b = r.getBoundingClientRect(); return b.top < v.bottom && b.bottom > v.top; })
                  .sort((a, b) => a.dataset.index - b.dataset.index);
                if (!rows.length || rows.some((r) => [...r.querySelectorAll('.kv-card')]
                    .some((c) => !c.querySelector('.katex')))) return null;
                return rows.map((r) => { const b = r.getBoundingClientRect();
                                         return [+r.dataset.index, b.top, b.bottom]; });""")
            # Rows in a run, each beginning where the one before ends, all alike.
            if got and all(b[0] == a[0] + 1 and abs(b[1] - a[2]) <= 1 for a, b in zip(got, got[1:])) \
                    and len({round(r[2] - r[1]) for r in got}) == 1:
                return got
            return None
        return wait_for("the grid's rows laid out", rows, timeout=10)

    def test_views_lay_out_at_1280_and_1900_pixels(self):
        questions = {f"v-{i:02d}": ("", f"第 {i} 题：已知 $x^{i % 5 + 1}$，求值。") for i in range(40)}
        root = self.make_library(questions=questions)
        wid = x_window()[0]
        for width in (1280, 1900):
            run("xdotool", "windowsize", wid, str(width), "900")
            wait_for(f"{width} pixels", lambda: self.w.js("return window.innerWidth") == width)
            self.open_with_history([root])
            wait_for("the list", lambda: self.w.js(
                "return document.querySelectorAll('.kv-stem .kv-content').length > 2"),
                timeout=40)
            for label, view in (("列表视图", "list"), ("紧凑视图", "compact"),
                                ("卡片视图", "card"), ("瀑布流视图", "waterfall")):
                self.w.js("[...document.querySelectorAll('.kv-toolbar button')]"
                          ".find((b) => b.textContent === arguments[0]).click()", label)
                wait_for(f"the {view} view", lambda: self.w.js(
                    "return document.querySelector('.kv-results.kv-view-' + arguments[0])"
                    " !== null && document.querySelectorAll('.kv-stem .kv-content').length > 0",
                    view), timeout=20)
                time.sleep(0.3)
                got = self.layout()
                columns = max(1, (got["width"] - 16) // 280)
                with self.subTest(width=width, view=view):
                    self.assertLessEqual(got["scrollWidth"], got["width"])
                    if view in ("list", "compact"):
                        self.assertEqual(len(got["lefts"]), 1, got)
                        self.assertEqual(got["rows"], 0)
                    else:
                        # (width − 16) / 280 columns, 16 px apart, filling the width.
                        self.assertEqual(len(got["lefts"]), columns, got)
                        gaps = [b - a - got["cardWidth"] for a, b in
                                zip(got["lefts"], got["lefts"][1:])]
                        for g in gaps:
                            self.assertAlmostEqual(g, 16, delta=1.5)
                        card = (got["width"] - 16 - (columns - 1) * 16) / columns
                        self.assertAlmostEqual(got["cardWidth"], card, delta=1.5)
                        if view == "card":
                            # Rows of alike cards are alike: as tall as a card's content (at
                            # most 276 px) and a 16 px gap, one after another.
                            rows = self.card_rows()
                            self.assertGreater(len(rows), 1)
                            self.assertLessEqual(rows[0][2] - rows[0][1], 276 + 16)
                self.shot(f"{width}-{view}")
            # The wider window holds more columns than the narrower one.
            if width == 1900:
                self.assertGreater(columns, 1)


from selenium.webdriver.common.keys import Keys  # noqa: E402

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
