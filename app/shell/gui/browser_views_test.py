#!/usr/bin/env python3
"""The browser's smaller views in the real desktop window, against the real back end: the
analysis tabs and the knowledge graph, the tag list, the whiteboard and the library chat.

  browser_views_test.py <program> <artefact folder> [unittest names...]

The analysis figures on the page must be those the statistics commands answer for the same
fixture (asked directly through the dispatcher); the chat's provider is a fake
OpenAI-compatible server on 127.0.0.1.
"""
import json
import os
import sys
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.keys import Keys

from ai_test import FakeProvider
from frame_test import FrameWindowTest
from window_test import ARTIFACTS, sample, wait_for

SUBJECT = "数学"


def kvq(qid, chapter="", subject=SUBJECT, stats=None, points=(), tags=(), text=None):
    lines = [f"%% id: {qid}", f"%% subject: {subject}"]
    if chapter:
        lines.append(f"%% chapter: {chapter}")
    for key, value in (stats or {}).items():
        lines.append(f"%% {key}: {value}")
    if points:
        lines.append(f"%% points: [{', '.join(points)}]")
    if tags:
        lines.append(f"%% tags: [{', '.join(tags)}]")
    body = text or f"题目 {qid} 的题干：求 $x_{{{len(qid)}}}$ 的值。"
    return ("%%KOVRIN-META v=0.1\n" + "\n".join(lines) + "\n%%END-META\n"
            f"\\begin{{question}}\n{body}\n\\end{{question}}\n")


def stat(p=None, attempts=None, d=None, date=None):
    out = {}
    if p is not None:
        out["p_value"] = p
    if attempts is not None:
        out["attempts"] = attempts
    if d is not None:
        out["discrimination"] = d
    if date is not None:
        out["last_assessed"] = date
    return out


# Averages are chosen away from the halves at which rounding rules differ.
ANALYSED = {
    "q-a1": dict(chapter="函数", stats=stat(0.35, 40, 0.42, "2024-03-01"), points=("函数单调性", "导数")),
    "q-a2": dict(chapter="函数", stats=stat(0.81, 12, 0.15, "2024-03-01"), points=("导数",)),
    "q-a3": dict(chapter="函数/导数", stats=stat(0.61, 55, 0.38, "2024-05-10"), points=("导数", "极值")),
    "q-a4": dict(chapter="几何", stats=stat(0.05, 33, -0.1, "2024-05-10"), points=("三角形",)),
    "q-a5": dict(chapter="几何", stats=stat(1, 31, None, "2024-06-01"), points=("三角形",)),
    "q-a6": dict(chapter="函数", points=("函数单调性",)),
    "q-a7": dict(chapter="高一/集合/子集"),
    # Another subject: in the library's quality matrix, not in the subject's figures.
    "q-p1": dict(subject="物理", chapter="力学", stats=stat(0.5, 40, 0.3, "2024-03-01")),
}

READ_BUCKETS = """
return [...document.querySelectorAll('.kv-acc-bucket')].map((g) => ({
  lo: Number(g.dataset.lo), hi: Number(g.dataset.hi), count: Number(g.dataset.count),
  low: Number(g.dataset.lowConfidence),
  countText: g.querySelector('.kv-acc-count').textContent,
  rangeText: g.querySelector('.kv-acc-range').textContent,
  lowText: g.querySelector('.kv-acc-low-count')?.textContent ?? null}))
"""
READ_POINTS = """
return [...document.querySelectorAll('.kv-kp-row')].map((r) => [
  r.dataset.point, r.dataset.avg === '' ? null : Number(r.dataset.avg),
  ...[...r.querySelectorAll('td')].map((td) => td.textContent)])
"""
READ_TREND = """
return [...document.querySelectorAll('.kv-trend-point')].map((g) => [
  g.dataset.date, g.dataset.value === '' ? null : Number(g.dataset.value), Number(g.dataset.count),
  Number(g.dataset.lowConfidence), g.querySelector('.kv-trend-value')?.textContent ?? null,
  g.querySelector('.kv-point')?.classList.contains('kv-point-low') ?? null])
"""
READ_QUALITY = """
const num = (v) => v === '' ? null : Number(v);
return {rows: [...document.querySelectorAll('.kv-qm-row')].map((r) => [
  r.dataset.qid, num(r.dataset.p), num(r.dataset.d), num(r.dataset.attempts),
  r.querySelector('.kv-qm-p').textContent, r.querySelector('.kv-qm-d').textContent]),
  points: [...document.querySelectorAll('.kv-qm-point')].map((c) => c.dataset.qid)}
"""
READ_GRAPH = """
const svg = document.querySelector('.kv-graph-canvas');
if (!svg) return null;
const view = svg.getBoundingClientRect();
return {
  k: Number(document.querySelector('.kv-graph-view').dataset.k),
  view: [view.left, view.top, view.right, view.bottom],
  nodes: [...svg.querySelectorAll('.kv-graph-node')].map((g) => {
    const r = g.querySelector('circle').getBoundingClientRect();
    return {path: g.dataset.path, match: g.classList.contains('kv-graph-match'),
            centre: [(r.left + r.right) / 2, (r.top + r.bottom) / 2]};
  }),
  relations: [...svg.querySelectorAll('.kv-graph-relation')].map((p) => [p.dataset.from, p.dataset.to]),
}
"""


def percent(x):
    return f"{round(x * 100)}%"


def figure(x):
    return "—" if x is None else f"{x:.2f}"


def chinese_date(day):
    """A day "2024-03-01" as the window writes it: 2024年3月1日."""
    y, m, d = (int(part) for part in day.split("-"))
    return f"{y}年{m}月{d}日"


def chapter_tree(chapters):
    """Every chapter path and every parent path it names; each parent to each sub-chapter."""
    nodes = set()
    for c in chapters:
        parts = [p for p in c["path"].split("/") if p]
        for i in range(1, len(parts) + 1):
            nodes.add("/".join(parts[:i]))
    relations = {(n.rsplit("/", 1)[0], n) for n in nodes if "/" in n}
    return nodes, relations


class BrowserViewsTest(FrameWindowTest):
    def ok(self, cmd, args=None):
        r = self.call(cmd, args)
        self.assertTrue(r["ok"], (cmd, r))
        return r["value"]

    def library(self, files):
        root = self.make_library(questions={})
        for qid, text in files.items():
            os.makedirs(os.path.join(root, "questions", qid))
            with open(os.path.join(root, "questions", qid, "source.kvq"), "w",
                      encoding="utf-8") as f:
                f.write(text)
        return root

    def tab(self, name):
        self.q(f".kv-analysis-tabs [data-tab={name}]").click()
        wait_for(f"the {name} tab", lambda: self.w.js(
            "const p = document.querySelector('.kv-analysis-panel');"
            " return p && p.dataset.tab === arguments[0] && !p.hasAttribute('aria-busy')", name))

    def choose_chapter(self, value):
        self.w.js("const s = document.querySelector('.kv-analysis-chapter select'); s.value = arguments[0];"
                  " s.dispatchEvent(new Event('change', {bubbles: true}))", value)

    def selected_in_bottom_bar(self):
        return self.w.js("return [...document.querySelectorAll('.kv-bottombar span')]"
                         ".map((s) => s.textContent).find((t) => t.startsWith('已选题目')) ?? null")

    def test_analysis_tabs_show_the_commands_figures(self):
        root = self.library({qid: kvq(qid, **spec) for qid, spec in ANALYSED.items()})
        self.open_with_history([root])
        wait_for("the counts", lambda: self.text("[data-entry=all] .kv-count") == "8", timeout=30)
        self.q("[data-entry=analysis]").click()
        wait_for("the analysis view", lambda: self.text(".kv-analysis-subject") == SUBJECT)

        # Accuracy distribution: the ten bands with their counts, and the totals.
        self.tab("accuracy")
        dist = self.ok("accuracy_distribution", {"subject": SUBJECT, "chapter": None})
        self.assertEqual((dist["total"], dist["withStats"]), (7, 5))
        buckets = wait_for("the bands", lambda: (lambda b: b if len(b) == 10 else None)(
            self.w.js(READ_BUCKETS)))
        want = [{"lo": b["lo"], "hi": b["hi"], "count": b["count"], "low": b["lowConfidence"],
                 "countText": f"{b['count']} 题",
                 "rangeText": f"{percent(b['lo'])}–{percent(b['hi'])}",
                 "lowText": f"其中 {b['lowConfidence']} 题低置信度" if b["lowConfidence"] else None}
                for b in dist["buckets"]]
        self.assertEqual(buckets, want)
        self.assertEqual([b["count"] for b in buckets], [1, 0, 0, 1, 0, 0, 1, 0, 1, 1])
        low = sum(b["lowConfidence"] for b in dist["buckets"])
        self.assertEqual([self.text(s) for s in (".kv-acc-total", ".kv-acc-with-stats", ".kv-acc-low")],
                         [str(dist["total"]), str(dist["withStats"]), str(low)])
        self.shot("accuracy")

        # Knowledge-point aggregation, for the subject and then for one chapter.
        def points_want(chapter):
            rows = self.ok("knowledge_point_aggregation", {"subject": SUBJECT, "chapter": chapter})
            return [[r["point"], r["avgPValue"], r["point"], str(r["count"]), str(r["withStats"]),
                     figure(r["avgPValue"]), str(r["lowConfidence"]),
                     chinese_date(r["lastAssessed"]) if r["lastAssessed"] else "—"]
                    for r in rows]

        self.tab("points")
        want = points_want(None)
        self.assertEqual([r[0] for r in want], ["导数", "三角形", "函数单调性", "极值"])
        got = wait_for("the points", lambda: (lambda r: r if r == want else None)(
            self.w.js(READ_POINTS)), timeout=15)
        self.assertEqual(got, want)
        self.shot("points")
        self.choose_chapter("函数")
        want = points_want("函数")
        self.assertNotEqual(want, points_want(None))
        wait_for("the chapter's points", lambda: self.w.js(READ_POINTS) == want, timeout=15)

        # Trend: the chapter chosen stays for this tab too.
        def trend_want(chapter):
            rows = self.ok("knowledge_point_trend", {"subject": SUBJECT, "chapter": chapter})
            return [[r["date"], r["avgPValue"], r["count"], r["lowConfidence"],
                     percent(r["avgPValue"]), r["lowConfidence"] > 0] for r in rows]

        self.tab("trend")
        self.assertEqual(self.w.js("return document.querySelector('.kv-analysis-chapter select').value"),
                         "函数")
        want = trend_want("函数")
        self.assertEqual([r[0] for r in want], ["2024-03-01"])
        wait_for("the chapter's trend", lambda: self.w.js(READ_TREND) == want, timeout=15)
        self.choose_chapter("")
        want = trend_want(None)
        self.assertEqual([r[0] for r in want], ["2024-03-01", "2024-05-10", "2024-06-01"])
        got = wait_for("the trend", lambda: (lambda r: r if r == want else None)(
            self.w.js(READ_TREND)), timeout=15)
        self.assertEqual(got, want)
        self.assertEqual(self.w.js("return document.querySelector('.kv-trend-chart')"
                                   ".getAttribute('aria-label')"), "正确率趋势，共 3 个数据点")
        self.shot("trend")

        # Quality matrix: every cell of the library; a point opens its question.
        self.tab("quality")
        cells = self.ok("quality_matrix")
        want = [[c["id"], c["pValue"], c["discrimination"], c["attempts"], figure(c["pValue"]),
                 figure(c["discrimination"])] for c in cells]
        self.assertIn("q-p1", [c["id"] for c in cells])
        got = wait_for("the matrix", lambda: (lambda r: r if r["rows"] == want else None)(
            self.w.js(READ_QUALITY)), timeout=15)
        placed = [c["id"] for c in cells if c["pValue"] is not None and c["discrimination"] is not None]
        self.assertEqual(got["points"], placed)
        self.assertNotIn("q-a5", placed)
        self.shot("quality")
        self.q(".kv-qm-point[data-qid='q-a3']").click()
        wait_for("the chosen question", lambda: self.selected_in_bottom_bar() == "已选题目：q-a3")
        self.assertIn("q-a3", self.text(".kv-inspector"))
        # Opening it leaves the analysis view where it was.
        self.assertEqual(self.w.js("return document.querySelector('.kv-analysis-panel').dataset.tab"),
                         "quality")
        self.q(".kv-qm-row[data-qid='q-a1'] .kv-qm-open").click()
        wait_for("the other question", lambda: self.selected_in_bottom_bar() == "已选题目：q-a1")

    def test_knowledge_graph_zoom_fit_and_search(self):
        root = self.library({qid: kvq(qid, **spec) for qid, spec in ANALYSED.items()})
        self.open_with_history([root])
        wait_for("the counts", lambda: self.text("[data-entry=all] .kv-count") == "8", timeout=30)
        self.q("[data-entry=analysis]").click()
        self.tab("graph")
        facets = self.ok("facets", {"subject": SUBJECT, "excludeIds": []})
        nodes, relations = chapter_tree(facets["chapters"])
        self.assertIn("高一/集合", nodes)
        self.assertNotIn("力学", nodes)
        graph = wait_for("the graph", lambda: (lambda g: g if g and g["nodes"] else None)(
            self.w.js(READ_GRAPH)), timeout=15)
        self.assertEqual({n["path"] for n in graph["nodes"]}, nodes)
        self.assertEqual(len(graph["nodes"]), len(nodes))
        self.assertEqual({tuple(r) for r in graph["relations"]}, relations)
        self.assertEqual(len(graph["relations"]), len(relations))

        def inside(g):
            left, top, right, bottom = g["view"]
            return all(left <= n["centre"][0] <= right and top <= n["centre"][1] <= bottom
                       for n in g["nodes"])

        # A new graph starts fitted: every node in view.
        self.assertTrue(inside(graph), graph)
        self.shot("graph")
        fitted = graph["k"]
        self.q(".kv-graph-zoom-in").click()
        self.q(".kv-graph-zoom-in").click()
        self.assertAlmostEqual(self.w.js(READ_GRAPH)["k"], fitted * 1.25 * 1.25, places=6)
        self.q(".kv-graph-zoom-out").click()
        self.assertAlmostEqual(self.w.js(READ_GRAPH)["k"], fitted * 1.25, places=6)
        # The mouse wheel zooms too.
        before = self.w.js(READ_GRAPH)["k"]
        self.w.js("const s = document.querySelector('.kv-graph-canvas'); const r = s.getBoundingClientRect();"
                  " s.dispatchEvent(new WheelEvent('wheel', {deltaY: -240, clientX: r.left + 50,"
                  " clientY: r.top + 50, bubbles: true, cancelable: true}))")
        wait_for("the wheel's zoom", lambda: self.w.js(READ_GRAPH)["k"] > before * 1.05)
        self.q(".kv-graph-fit").click()
        graph = self.w.js(READ_GRAPH)
        self.assertAlmostEqual(graph["k"], fitted, places=6)
        self.assertTrue(inside(graph), graph)

        # A search marks the chapters it names and brings the first into the centre.
        self.q(".kv-graph-zoom-in").click()
        self.q(".kv-graph-search").send_keys("导数")
        graph = wait_for("the matches", lambda: (lambda g: g if any(n["match"] for n in g["nodes"])
                                                 else None)(self.w.js(READ_GRAPH)))
        marked = sorted(n["path"] for n in graph["nodes"] if n["match"])
        self.assertEqual(marked, sorted(n for n in nodes if "导数" in n))
        first = next(n for n in graph["nodes"] if n["path"] == "函数/导数")
        left, top, right, bottom = graph["view"]
        self.assertAlmostEqual(first["centre"][0], (left + right) / 2, delta=2)
        self.assertAlmostEqual(first["centre"][1], (top + bottom) / 2, delta=2)
        self.shot("graph-search")
        self.q(".kv-graph-node[data-path='函数/导数'] circle").click()
        self.assertEqual(self.text(".kv-graph-chosen"), "已选：函数/导数")

    def test_tag_list_selects_each_tag_exactly(self):
        # Tags with spaces, slashes, quotes and signs: each chosen tag lists what the search
        # with that tag lists.
        tags = {"q-t1": ("函数 图像", "易错"), "q-t2": ("A/B",), "q-t3": ("It's", "50%"),
                "q-t4": ("易错",), "q-t5": ()}
        root = self.library({qid: kvq(qid, chapter="函数", tags=t) for qid, t in tags.items()})
        self.open_with_history([root])
        wait_for("the counts", lambda: self.text("[data-entry=all] .kv-count") == "5", timeout=30)
        self.q("[data-entry=tags]").click()
        read = ("return [...document.querySelectorAll('.kv-tag-list button')].map((b) =>"
                " [b.dataset.tag, b.querySelector('span').textContent,"
                "  Number(b.querySelector('.kv-count').textContent)])")
        rows = wait_for("the tags", lambda: self.w.js(read))
        facets = self.ok("facets", {"excludeIds": []})
        self.assertEqual(rows, [[t["name"], t["name"], t["count"]] for t in facets["tags"]])
        self.assertEqual(sorted(r[0] for r in rows), sorted({"函数 图像", "易错", "A/B", "It's", "50%"}))
        self.assertEqual(self.text(".kv-banner-untagged"), "有 1 道题目没有标签")
        for name in [r[0] for r in rows]:
            self.q("[data-entry=tags]").click()
            wait_for("the tags", lambda: self.w.js(read) == rows)
            self.w.js("[...document.querySelectorAll('.kv-tag-list button')]"
                      ".find((b) => b.dataset.tag === arguments[0]).click()", name)
            want = sorted(self.ok("search", {"query": {"selKind": "tag", "selValue": name, "query": ""}}))
            self.assertEqual(want, sorted(q for q, t in tags.items() if name in t))
            wait_for(f"the questions of {name}", lambda: self.stems() == want, timeout=15)

    def test_whiteboard_draws_and_notes_and_keeps_nothing(self):
        long_stem = ("已知函数 $f(x)=\\frac{1}{x}$，讨论其单调性。" * 12) + "末尾的句子不在摘要里。"
        root = self.library({"q-w1": kvq("q-w1", chapter="函数", text=long_stem)})
        self.open_with_history([root])
        wait_for("the list", lambda: self.stems() == ["q-w1"], timeout=30)
        storage_before = self.w.js("return Object.keys(localStorage).sort()")
        # What a card's menu or the basket drawer does to open it (openWhiteboard).
        open_board = ("window.dispatchEvent(new CustomEvent('kv-whiteboard-open',"
                      " {detail: {qid: arguments[0]}}))")
        self.w.js(open_board, "q-w1")
        summary = wait_for("the stem's summary", lambda: (lambda t: t if t and "已知函数" in t else None)(
            self.text(".kv-whiteboard-stem")), timeout=15)
        self.assertTrue(summary.rstrip().endswith("…"), summary)
        self.assertNotIn("末尾的句子", summary)
        # Formulas of the summary are typeset whole.
        self.assertGreater(self.w.js("return document.querySelectorAll('.kv-whiteboard-stem .katex').length"), 0)
        self.assertEqual(self.w.js("return document.querySelectorAll('.kv-whiteboard-stem .katex-error').length"), 0)
        box = self.w.js("const r = document.querySelector('.kv-whiteboard').getBoundingClientRect();"
                        " return [r.width, r.height, innerWidth, innerHeight]")
        self.assertEqual(box[:2], box[2:])

        # A red stroke across the lower half of the board.
        self.q(".kv-whiteboard-colour[data-colour='#d93025']").click()
        surface = self.q(".kv-whiteboard-surface")
        size = surface.size
        start = (-size["width"] // 4, size["height"] // 4)
        chain = ActionChains(self.w.driver).move_to_element_with_offset(surface, *start).click_and_hold()
        for step in range(1, 11):
            chain = chain.move_by_offset(30, 3)
        chain.release().perform()
        strokes = self.w.js("return [...document.querySelectorAll('.kv-whiteboard-stroke')].map((p) =>"
                            " [p.getAttribute('stroke'), p.getAttribute('d')])")
        self.assertEqual(len(strokes), 1, strokes)
        self.assertEqual(strokes[0][0], "#d93025")
        self.assertGreaterEqual(strokes[0][1].count("L"), 5, strokes)
        rect = self.w.js("const r = document.querySelector('.kv-whiteboard-surface').getBoundingClientRect();"
                         " return [r.left, r.top]")
        # The stroke's middle is painted red on the screen.
        mid_x = round(rect[0] + size["width"] / 2 + start[0] + 150)
        mid_y = round(rect[1] + size["height"] / 2 + start[1] + 15)
        shot = os.path.join(ARTIFACTS, "views-whiteboard.png")
        self.w.driver.save_screenshot(shot)
        r, g, b = sample(shot, mid_x, mid_y)
        self.assertTrue(r > 150 and g < 110 and b < 110, (r, g, b, mid_x, mid_y))

        # A text note: Enter confirms it where it was placed, in the colour chosen.
        self.q(".kv-whiteboard-tool-text").click()
        ActionChains(self.w.driver).move_to_element_with_offset(surface, 0, size["height"] // 3).click().perform()
        draft = wait_for("the note's field", lambda: self.w.js(
            "return document.activeElement?.classList.contains('kv-whiteboard-draft')"))
        self.assertTrue(draft)
        ActionChains(self.w.driver).send_keys("注意定义域").send_keys(Keys.ENTER).perform()
        notes = wait_for("the note", lambda: self.w.js(
            "return [...document.querySelectorAll('.kv-whiteboard-note')].map((n) =>"
            " [n.textContent, getComputedStyle(n).color])"))
        self.assertEqual(notes, [["注意定义域", "rgb(217, 48, 37)"]])
        self.assertIsNone(self.w.js("return document.querySelector('.kv-whiteboard-draft')"))
        # Escape drops a note being written, and only the note.
        ActionChains(self.w.driver).move_to_element_with_offset(surface, 100, size["height"] // 3 + 60).click().perform()
        wait_for("another note's field", lambda: self.w.js(
            "return document.activeElement?.classList.contains('kv-whiteboard-draft')"))
        ActionChains(self.w.driver).send_keys("草稿").send_keys(Keys.ESCAPE).perform()
        wait_for("the field gone", lambda: self.w.js("return document.querySelector('.kv-whiteboard-draft') === null"))
        self.assertEqual(len(self.w.js("return [...document.querySelectorAll('.kv-whiteboard-note')]")), 1)
        self.assertIsNotNone(self.w.js("return document.querySelector('.kv-whiteboard')"))
        self.shot("whiteboard")
        # The next Escape closes the board; opened again it is blank, and nothing was stored.
        ActionChains(self.w.driver).send_keys(Keys.ESCAPE).perform()
        wait_for("the board closed", lambda: self.w.js("return document.querySelector('.kv-whiteboard') === null"))
        self.w.js(open_board, "q-w1")
        wait_for("the board again", lambda: self.w.js("return document.querySelector('.kv-whiteboard') !== null"))
        self.assertEqual(self.w.js("return document.querySelectorAll('.kv-whiteboard-stroke, .kv-whiteboard-note').length"), 0)
        self.q(".kv-whiteboard-close").click()
        self.assertEqual(self.w.js("return Object.keys(localStorage).sort()"), storage_before)

    def test_library_chat_cites_and_opens_questions(self):
        self.fake = FakeProvider(["导数题见 [Q:q-c1]，另见 [Q:q-nope]。"])
        try:
            files = {"q-c1": kvq("q-c1", chapter="函数", text="利用导数求 $y=x^3-3x$ 的极值。"),
                     "q-c2": kvq("q-c2", chapter="几何", text="三角形的内角和是多少？")}
            root = self.library(files)
            self.ok("ai_set_consent", {"libPath": root, "consented": True})
            self.ok("ai_update_settings", {"libPath": root, "defaultProvider": {"kind": "lm_studio"},
                                           "ollamaEndpoint": None, "lmstudioEndpoint": self.fake.url,
                                           "selectedModel": "local-14b"})
            self.open_with_history([root])
            wait_for("the counts", lambda: self.text("[data-entry=all] .kv-count") == "2", timeout=30)
            self.q("[data-entry=analysis]").click()
            wait_for("the analysis view", lambda: self.text(".kv-analysis-subject") == SUBJECT)

            self.q(".kv-bottombar .rag-trigger").click()
            self.q(".rag-panel textarea").send_keys("导数")
            self.q(".rag-panel button[type=submit]").click()
            answer = wait_for("the answer", lambda: self.text(".rag-answer"), timeout=60)
            self.assertIn("导数题见", answer)
            # The material the provider got is the question the library's search found.
            sent = self.fake.requests()
            self.assertEqual(len(sent), 1)
            prompt = sent[0]["body"]["messages"][-1]["content"]
            self.assertIn("<<<题目 qid=q-c1>>>", prompt)
            self.assertIn("利用导数求", prompt)
            self.assertNotIn("q-c2", prompt)
            self.assertEqual(self.w.js("return [...document.querySelectorAll('.rag-citation')]"
                                       ".map((b) => b.textContent)"), ["[q-c1]"])
            self.assertEqual(self.text(".rag-citation-invalid"), "[q-nope]")
            self.shot("chat")

            # Pinned, a click elsewhere keeps the panel open.
            self.q(".rag-panel-bar button").click()
            self.q(".kv-toolbar h1").click()
            self.assertIsNotNone(self.w.js("return document.querySelector('.rag-panel')"))
            # The cited question opens in the detail, the analysis view left for all.
            self.q(".rag-citation").click()
            wait_for("the chosen question", lambda: self.selected_in_bottom_bar() == "已选题目：q-c1")
            wait_for("the list", lambda: self.stems() == ["q-c1", "q-c2"], timeout=15)
            self.assertEqual(self.w.js("return document.querySelector('[data-entry=all]')"
                                       ".getAttribute('aria-current')"), "true")
            self.assertIsNone(self.w.js("return document.querySelector('.kv-analysis')"))
            # Unpinned, a click elsewhere closes it and keeps the conversation.
            self.q(".rag-panel-bar button").click()
            self.q(".kv-toolbar h1").click()
            wait_for("the panel closed", lambda: self.w.js("return document.querySelector('.rag-panel') === null"))
            self.q(".kv-bottombar .rag-trigger").click()
            self.assertIn("导数题见", self.text(".rag-answer"))
        finally:
            self.fake.stop()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
