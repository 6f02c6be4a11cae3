#!/usr/bin/env python3
"""On demand: the browser's speed on a generated library of 100,000 questions in the real window.

  run_gui.sh python3 app/shell/bench/browser_speed.py <kovrin_local_test_app> <artefact folder>

KOVRIN_CLI names the command-line program. BENCH_QUESTIONS changes the library's size.

1. Keystroke to first rows: the search field gets a new text as a keystroke gives it; timed from
   then to the frame painted after the list's first rows show the new reply's questions with
   their records. Beside it, the back end's own search time for the same query, called from the
   same page (the floor), and the command line's. The field's 160 ms pause is part of the
   interface's time; the figure after the search was sent is printed too, with where the time
   went (browser_keystroke.py) and the page's frame clock with and without its blurs. The bare
   floor of the same steps without the interface: browser_floor.py.
2. Scrolling: the whole list, top to bottom, at one steady speed (the same distance each frame);
   the frames longer than one and a half display frames are counted as dropped ones, with the
   rows in the page, the `get_questions` batches and the web process's memory along the way.

BENCH_PARTS=typing runs the first part only; BENCH_ROUNDS sets its rounds (3).
"""
import json
import os
import statistics
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gui"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "bench"))
import bench_library  # noqa: E402
import browser_keystroke  # noqa: E402
import frame_test  # noqa: E402
from browser_keystroke import KEYSTROKE, PHASES, phases_of, summarise  # noqa: E402
from browser_list_test import RECORD_CALLS  # noqa: E402
from frame_test import CLI, FrameWindowTest, wait_for  # noqa: E402
from window_test import children_of  # noqa: E402

QUESTIONS = int(os.environ.get("BENCH_QUESTIONS", "100000"))
QUERIES = ["函数", "三角形", "牛顿 定律", "等差数列", "细胞", "硫酸铜 溶液", "第12题", "汽车 功率"]
ROUNDS = 3
# The whole list in this many frames (BENCH_SCROLL_PX: only that far, at the same speed).
SCROLL_FRAMES = int(os.environ.get("BENCH_SCROLL_FRAMES", "1800"))
SCROLL_PX = int(os.environ.get("BENCH_SCROLL_PX", "0"))
PARTS = os.environ.get("BENCH_PARTS", "typing,scroll").split(",")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", str(ROUNDS)))

BACKEND_SEARCH = """
const [query, done] = [arguments[0], arguments[arguments.length - 1]];
const id = 1e9 + Math.floor(Math.random() * 1e9);
const t0 = performance.now();
window.addEventListener('message', function answer(e) {
  const m = e.data;
  if (!m || m.kovrinIpc !== 1 || m.type !== 'reply' || m.id !== id) return;
  window.removeEventListener('message', answer);
  const ms = performance.now() - t0;
  // Only the first ids cross back: WebDriver refuses very long answers.
  const ids = JSON.parse(m.value);
  done({ms, count: ids.length, ids: ids.slice(0, 5)});
});
window.postMessage({kovrinIpc: 1, type: 'invoke', id, cmd: 'search',
                    args: JSON.stringify({query})}, '*');
"""

SCROLL = """
const [frames, upTo, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const s = document.querySelector('.kv-results');
s.scrollTop = 0;
const whole = s.scrollHeight - s.clientHeight;
const step = whole / frames;
const total = upTo > 0 ? Math.min(whole, upTo) : whole;
const stamps = [], rows = [];
let n = 0;
const tick = (t) => {
  stamps.push(t);
  rows.push(s.querySelectorAll('.kv-stem').length);
  // Rows measured shorter than estimated shorten the list: its end is where it stops now.
  const end = Math.min(total, s.scrollHeight - s.clientHeight);
  if (s.scrollTop >= end - 1 || n > frames * 3) {
    done({stamps, rows, total, end: s.scrollTop, busy: s.querySelectorAll('.kv-stem[aria-busy=true]').length});
    return;
  }
  n++;
  s.scrollTop = Math.min(end, Math.round(n * step));
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


class BrowserSpeedBench(FrameWindowTest):
    def page(self, script, *args):
        # The web view's driver now and then fails a script while the page is busy; once more.
        for attempt in range(5):
            try:
                return self.w.driver.execute_async_script(script, *args)
            except Exception as e:  # noqa: BLE001 - retried, then raised
                print("script failed, again:", repr(e)[:200], flush=True)
                if attempt == 4:
                    raise
                time.sleep(1)
        return None

    def web_process(self):
        for p in children_of(self.w.pid):
            try:
                with open(f"/proc/{p}/cmdline", "rb") as f:
                    if b"WebKitWebProcess" in f.read():
                        return p
            except OSError:
                continue
        return None

    def test_bench(self):
        root = os.path.join(os.environ["HOME"], "基准题库.library")
        t = time.monotonic()
        bench_library.generate(root, QUESTIONS)
        generated = time.monotonic() - t
        t = time.monotonic()
        # The scan of a large library takes longer than the tests' usual wait.
        self.w.js("localStorage.setItem('kv-libpath-history', JSON.stringify(arguments[0]))",
                  [root])
        self.w.open("/")
        wait_for("the first rows", lambda: self.w.js(
            "return document.querySelectorAll('.kv-stem .kv-content').length > 2"), timeout=600)
        opened = time.monotonic() - t
        # The opening's own calls (counts, facets, inbox) finish first.
        time.sleep(15)
        self.w.driver.set_script_timeout(600)
        self.w.js(RECORD_CALLS)
        self.w.js(PHASES)
        frame_clock = browser_keystroke.frame_clock(self.page, self.w.js)
        print("BROWSER-SPEED-FRAME-CLOCK " + json.dumps(frame_clock), flush=True)
        base = {"selKind": "all", "typeFilter": "全部", "excludeIds": [], "sort": ""}

        typing = []
        for r in range(ROUNDS):
            for text in QUERIES:
                floor = self.page(BACKEND_SEARCH, {**base, "query": text})
                if not floor["ids"]:
                    continue
                # A different text first, so that every measured keystroke changes the list:
                # one whose list begins with another question.
                at = QUERIES.index(text)
                for k in range(1, len(QUERIES)):
                    other = QUERIES[(at + k) % len(QUERIES)]
                    first_other = self.page(
                        BACKEND_SEARCH, {**base, "query": other})["ids"][:1]
                    if first_other and first_other[0] != floor["ids"][0]:
                        break
                if first_other:
                    self.page(KEYSTROKE, other, first_other[0])
                got = self.page(KEYSTROKE, text, floor["ids"][0])
                ms = got and got["ms"]
                cli_t = time.monotonic()
                subprocess.run([CLI, "search", text, "--lib", root, "--json"], check=True,
                               capture_output=True, timeout=120)
                cli_ms = (time.monotonic() - cli_t) * 1000
                typing.append({"query": text, "round": r, "results": floor["count"],
                               "keystrokeToRowsMs": round(ms, 1) if ms else None,
                               "backendSearchMs": round(floor["ms"], 1),
                               "cliSearchMs": round(cli_ms, 1),
                               **(phases_of(got) if got else {})})

        # Printed at once: the scroll below may take long on a large library.
        print("BROWSER-SPEED-TYPING " + json.dumps(typing, ensure_ascii=False), flush=True)
        report = {"questions": QUESTIONS, "generateSeconds": round(generated, 1),
                  "openToFirstRowsSeconds": round(opened, 1), "frameClock": frame_clock,
                  "typing": summarise(typing), "rounds": typing}
        print("BROWSER-SPEED-SUMMARY " + json.dumps(report["typing"], ensure_ascii=False),
              flush=True)
        if "scroll" not in PARTS:
            with open(os.path.join(frame_test.ARTIFACTS, "browser_speed.json"), "w") as f:
                json.dump(report, f, indent=1, ensure_ascii=False)
            return
        # The whole library for the scroll.
        self.page(KEYSTROKE, "", self.page(
            BACKEND_SEARCH, {**base, "query": ""})["ids"][0])
        time.sleep(1)
        web = self.web_process()
        self.w.js("window.kvCalls.length = 0")
        before = rss_kib(web)
        samples = []
        scroll = {}

        import threading
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(rss_kib(web))
                time.sleep(0.5)

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            scroll = self.page(SCROLL, SCROLL_FRAMES, SCROLL_PX)
        finally:
            stop.set()
            sampler.join()
        after = rss_kib(web)
        batches = [len(c["args"]["ids"]) for c in self.w.js("return window.kvCalls")
                   if c["cmd"] == "get_questions"]
        stamps = scroll["stamps"]
        deltas = [b - a for a, b in zip(stamps, stamps[1:])]
        frame = statistics.median(deltas)
        dropped = sum(max(0, round(d / (1000 / 60)) - 1) for d in deltas if d > 1.5 * 1000 / 60)
        seconds = (stamps[-1] - stamps[0]) / 1000

        report = {
            "questions": QUESTIONS, "generateSeconds": round(generated, 1),
            "openToFirstRowsSeconds": round(opened, 1), "frameClock": frame_clock,
            "typing": report["typing"],
            "scroll": {"pixels": scroll["total"], "reached": scroll["end"], "frames": len(stamps),
                       "seconds": round(seconds, 1),
                       "fps": round((len(stamps) - 1) / seconds, 1) if seconds else None,
                       "medianFrameMs": round(frame, 1), "droppedFrames": dropped,
                       "longestFrameMs": round(max(deltas), 1),
                       "rowsInPageMax": max(scroll["rows"]), "rowsInPageMin": min(scroll["rows"]),
                       "getQuestionsBatches": len(batches),
                       "recordsFetched": sum(batches),
                       "largestBatch": max(batches) if batches else 0,
                       "webProcessRssKiB": {"before": before, "after": after,
                                            "max": max([s for s in samples if s] or [0])}},
            "rounds": typing,
        }
        print("BROWSER-SPEED " + json.dumps(report, ensure_ascii=False), flush=True)
        with open(os.path.join(frame_test.ARTIFACTS, "browser_speed.json"), "w") as f:
            json.dump(report, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "BrowserSpeedBench.test_bench"], verbosity=2)
