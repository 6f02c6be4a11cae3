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
   Each frame's time is split: the scroll handlers' script (the list's renders), the style and
   layout of what they changed (forced in the frame callback), and the rest (painting).
3. The floor (BENCH_PARTS=floor): the same scroll of a plain page laid over the list, the same
   size and number of rows, in the same window: every row in the page ("static"), and a few
   rows moved and refilled by a plain script ("recycled").

BENCH_PARTS (typing,scroll,floor,answers) picks the parts; BENCH_ROUNDS sets the typing rounds
(3); BENCH_FLOOR_ROWS and BENCH_FLOOR_MODES set the floor's rows (the library's size by default)
and pages; BENCH_PLAIN=1 writes the stems without formulas; BENCH_SCROLL_ROUNDS scrolls the
whole list that many times (memory: does it settle?).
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
SCROLL_ROUNDS = int(os.environ.get("BENCH_SCROLL_ROUNDS", "1"))
PLAIN = os.environ.get("BENCH_PLAIN", "") == "1"
# The floor's rows (by default as many as the library's questions).
FLOOR_ROWS = int(os.environ.get("BENCH_FLOOR_ROWS", str(QUESTIONS)))
FLOOR_MODES = os.environ.get("BENCH_FLOOR_MODES", "recycled,static").split(",")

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
const [frames, upTo, selector, rowSel, done] = arguments;
const s = document.querySelector(selector);
s.scrollTop = 0;
const whole = s.scrollHeight - s.clientHeight;
const step = whole / frames;
const total = upTo > 0 ? Math.min(whole, upTo) : whole;
const stamps = [], rows = [], js = [], layout = [];
// The scroll handlers' time: a capturing listener of the window runs before the list's own, a
// listener of the list added now after them.
let jsFrame = 0, jsStart = 0;
const before = () => { jsStart = performance.now(); };
const after = () => { jsFrame += performance.now() - jsStart; };
window.addEventListener('scroll', before, {capture: true, passive: true});
s.addEventListener('scroll', after, {passive: true});
const renders = () => performance.getEntriesByName('kv-stems-rendered').length;
const arrivals = () => performance.getEntriesByName('kv-stems-data').length;
const [renders0, arrivals0] = [renders(), arrivals()];
const longTasks = [];
let observer = null;
if (window.PerformanceObserver && (PerformanceObserver.supportedEntryTypes || []).includes('longtask')) {
  observer = new PerformanceObserver((l) => { for (const e of l.getEntries()) longTasks.push(e.duration); });
  observer.observe({entryTypes: ['longtask']});
}
let n = 0;
const tick = (t) => {
  stamps.push(t);
  js.push(jsFrame);
  jsFrame = 0;
  // What the handlers changed is laid out now rather than later in this frame.
  const l0 = performance.now();
  void s.firstElementChild.getBoundingClientRect().height;
  layout.push(performance.now() - l0);
  rows.push(s.querySelectorAll(rowSel).length);
  // Rows measured shorter than estimated shorten the list: its end is where it stops now.
  const end = Math.min(total, s.scrollHeight - s.clientHeight);
  if (s.scrollTop >= end - 1 || n > frames * 3) {
    window.removeEventListener('scroll', before, {capture: true});
    s.removeEventListener('scroll', after);
    if (observer) observer.disconnect();
    done({stamps, rows, js, layout, total, end: s.scrollTop, renders: renders() - renders0,
          arrivals: arrivals() - arrivals0, longTasks: observer ? longTasks : null,
          nodes: document.getElementsByTagName('*').length,
          busy: s.querySelectorAll(rowSel + '[aria-busy=true]').length});
    return;
  }
  n++;
  s.scrollTop = Math.min(end, Math.round(n * step));
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""

# `get_questions` answers alone, as many and as large as a scroll of the list asks for: the
# batches one after the other, nothing drawn.
ANSWERS = """
const [ids, batches, size, done] = arguments;
let n = 0;
const next = () => {
  if (n >= batches) { done(n); return; }
  const at = (n * size) % Math.max(1, ids.length - size);
  const id = 2e9 + n;
  window.addEventListener('message', function answer(e) {
    const m = e.data;
    if (!m || m.kovrinIpc !== 1 || m.type !== 'reply' || m.id !== id) return;
    window.removeEventListener('message', answer);
    n++;
    next();
  });
  window.postMessage({kovrinIpc: 1, type: 'invoke', id, cmd: 'get_questions',
                      args: JSON.stringify({ids: ids.slice(at, at + size)})}, '*');
};
next();
"""

# A plain page over the list: the same place and size, `count` rows of the list row's height,
# each with a stem's text as the list shows it.
FLOOR = """
const [count, mode, height] = arguments;
document.querySelector('.kv-floor')?.remove();
const r = document.querySelector('.kv-results').getBoundingClientRect();
const texts = [...document.querySelectorAll('.kv-results .kv-stem')].map((e) => e.textContent);
const s = document.createElement('div');
s.className = 'kv-floor';
Object.assign(s.style, {position: 'fixed', left: r.left + 'px', top: r.top + 'px',
  width: r.width + 'px', height: r.height + 'px', overflow: 'auto', background: '#fff',
  zIndex: 100000});
const inner = document.createElement('div');
inner.style.position = 'relative';
inner.style.height = count * height + 'px';
s.append(inner);
const row = (i) => {
  const d = document.createElement('div');
  d.className = 'kv-floor-row';
  Object.assign(d.style, {position: 'absolute', left: 0, right: 0, top: 0, height: height + 'px',
    boxSizing: 'border-box', padding: '12px 16px', borderBottom: '1px solid #ddd',
    overflow: 'hidden'});
  d.style.transform = `translateY(${i * height}px)`;
  d.textContent = texts[i % texts.length] + ' ' + i;
  return d;
};
if (mode === 'static') {
  const f = document.createDocumentFragment();
  // In the page's flow, one after the other.
  for (let i = 0; i < count; i++) {
    const d = row(i);
    d.style.position = 'static';
    d.style.transform = '';
    f.append(d);
  }
  inner.append(f);
} else {
  // A few rows, moved and refilled as the view moves.
  const pool = [];
  const place = () => {
    const first = Math.max(0, Math.floor(s.scrollTop / height) - 2);
    const need = Math.ceil(s.clientHeight / height) + 4;
    while (pool.length < need) { const d = row(0); pool.push(d); inner.append(d); }
    pool.forEach((d, k) => {
      const i = first + k;
      d.style.transform = `translateY(${i * height}px)`;
      d.textContent = texts[i % texts.length] + ' ' + i;
    });
  };
  s.addEventListener('scroll', place, {passive: true});
  document.body.append(s);
  place();
}
document.body.append(s);
return s.querySelectorAll('.kv-floor-row').length;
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

    def scroll(self, selector, rows):
        """Scrolls the whole list (SCROLL_ROUNDS times); the frames, the calls, the memory."""
        web = self.web_process()
        self.w.js("window.kvCalls.length = 0")
        before = rss_kib(web)
        samples = []
        import threading
        stop = threading.Event()

        def sample():
            while not stop.is_set():
                samples.append(rss_kib(web))
                time.sleep(0.5)

        sampler = threading.Thread(target=sample)
        sampler.start()
        rounds = []
        try:
            for _ in range(SCROLL_ROUNDS):
                got = self.page(SCROLL, SCROLL_FRAMES, SCROLL_PX, selector, rows)
                got["rssAfterKiB"] = rss_kib(web)
                rounds.append(got)
            # A collector that runs late shows here.
            time.sleep(10)
        finally:
            stop.set()
            sampler.join()
        settled = rss_kib(web)
        batches = [len(c["args"]["ids"]) for c in self.w.js("return window.kvCalls")
                   if c["cmd"] == "get_questions"]
        out = []
        for scroll in rounds:
            stamps = scroll["stamps"]
            deltas = [b - a for a, b in zip(stamps, stamps[1:])]
            seconds = (stamps[-1] - stamps[0]) / 1000
            dropped = sum(max(0, round(d / (1000 / 60)) - 1)
                          for d in deltas if d > 1.5 * 1000 / 60)
            med = lambda xs: round(statistics.median(xs), 2) if xs else None  # noqa: E731
            out.append({
                "pixels": scroll["total"], "reached": scroll["end"], "frames": len(stamps),
                "seconds": round(seconds, 1),
                "fps": round((len(stamps) - 1) / seconds, 1) if seconds else None,
                "medianFrameMs": med(deltas), "droppedFrames": dropped,
                "longestFrameMs": round(max(deltas), 1),
                "p90FrameMs": round(sorted(deltas)[int(len(deltas) * 0.9)], 1),
                "medianScriptMs": med(scroll["js"][1:]), "medianLayoutMs": med(scroll["layout"][1:]),
                "medianRestMs": med([d - j - lay for d, j, lay in
                                     zip(deltas, scroll["js"][1:], scroll["layout"][1:])]),
                "listRenders": scroll["renders"], "recordArrivals": scroll["arrivals"],
                "longTasks": (None if scroll["longTasks"] is None else
                              {"count": len(scroll["longTasks"]),
                               "ms": round(sum(scroll["longTasks"]))}),
                "nodesInPage": scroll["nodes"],
                "rowsInPageMax": max(scroll["rows"]), "rowsInPageMin": min(scroll["rows"]),
                "webProcessRssAfterKiB": scroll["rssAfterKiB"]})
        return {"rounds": out, "getQuestionsBatches": len(batches),
                "recordsFetched": sum(batches), "largestBatch": max(batches) if batches else 0,
                "webProcessRssKiB": {"before": before, "settled": settled,
                                     "max": max([x for x in samples if x] or [0])},
                "load": os.getloadavg()}

    def test_bench(self):
        root = os.path.join(os.environ["HOME"], "基准题库.library")
        t = time.monotonic()
        bench_library.generate(root, QUESTIONS, formulas=not PLAIN)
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
        self.w.driver.set_script_timeout(900)
        self.w.js(RECORD_CALLS)
        self.w.js(PHASES)
        frame_clock = browser_keystroke.frame_clock(self.page, self.w.js)
        print("BROWSER-SPEED-FRAME-CLOCK " + json.dumps(frame_clock), flush=True)
        base = {"selKind": "all", "typeFilter": "全部", "excludeIds": [], "sort": ""}
        report = {"questions": QUESTIONS, "plain": PLAIN, "generateSeconds": round(generated, 1),
                  "openToFirstRowsSeconds": round(opened, 1),
                  "env": {k: v for k, v in os.environ.items() if k.startswith("WEBKIT_")}}

        typing = []
        for r in range(ROUNDS if "typing" in PARTS else 0):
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
        if typing:
            # Printed at once: the scroll below may take long on a large library.
            print("BROWSER-SPEED-TYPING " + json.dumps(typing, ensure_ascii=False), flush=True)
            report["frameClock"] = frame_clock
            report["typing"] = summarise(typing)
            report["typingRounds"] = typing
            print("BROWSER-SPEED-SUMMARY " + json.dumps(report["typing"], ensure_ascii=False),
                  flush=True)

        if "scroll" in PARTS or "floor" in PARTS:
            # The whole library for the scroll.
            self.page(KEYSTROKE, "", self.page(
                BACKEND_SEARCH, {**base, "query": ""})["ids"][0])
            time.sleep(1)
        if "answers" in PARTS:
            web = self.web_process()
            every = self.page(BACKEND_SEARCH.replace("ids.slice(0, 5)", "ids.slice(0, 20000)"),
                              {**base, "query": ""})["ids"]
            before = rss_kib(web)
            t = time.monotonic()
            got = self.page(ANSWERS, every, 1500, 13)
            seconds = time.monotonic() - t
            after = rss_kib(web)
            time.sleep(10)
            report["answers"] = {"batches": got, "seconds": round(seconds, 1),
                                 "webProcessRssKiB": {"before": before, "after": after,
                                                      "settled": rss_kib(web)},
                                 "load": os.getloadavg()}
            print("BROWSER-SPEED-ANSWERS " + json.dumps(report["answers"]), flush=True)
        if "scroll" in PARTS:
            report["scroll"] = self.scroll(".kv-results", ".kv-stem")
            print("BROWSER-SPEED-SCROLL " + json.dumps(report["scroll"]), flush=True)
        if "floor" in PARTS:
            height = 188
            report["floor"] = {}
            for mode in FLOOR_MODES:
                self.w.js(FLOOR, FLOOR_ROWS, mode, height)
                report["floor"][mode] = self.scroll(".kv-floor", ".kv-floor-row")
                print(f"BROWSER-SPEED-FLOOR-{mode} " + json.dumps(report["floor"][mode]),
                      flush=True)
            self.w.js("document.querySelector('.kv-floor').remove()")
        print("BROWSER-SPEED " + json.dumps(report, ensure_ascii=False), flush=True)
        with open(os.path.join(frame_test.ARTIFACTS, "browser_speed.json"), "w") as f:
            json.dump(report, f, indent=1, ensure_ascii=False)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "BrowserSpeedBench.test_bench"], verbosity=2)
