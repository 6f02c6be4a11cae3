"""The keystroke-to-rows part of browser_speed.py: the page scripts that time one keystroke and
say where its time went, the frame clock of the page, and the summaries of the figures."""
import statistics

# Stamps of the page's calls and answers as they pass the page's own window (capture phase,
# before the interface's listener), and of the list's commit of new rows (a mutation observer:
# it runs right after React wrote them, before the frame that draws them).
PHASES = """
if (!window.kvPhases) {
  window.kvPhases = [];
  window.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || m.kovrinIpc !== 1) return;
    if (m.type === 'invoke') window.kvPhases.push({t: performance.now(), k: 'invoke', id: m.id, cmd: m.cmd});
    else if (m.type === 'reply')
      window.kvPhases.push({t: performance.now(), k: 'reply', id: m.id,
                            size: typeof m.value === 'string' ? m.value.length : 0});
  }, true);
}
"""

KEYSTROKE = """
const [text, first, done] = [arguments[0], arguments[1], arguments[arguments.length - 1]];
const field = document.querySelector('.kv-toolbar input[type=search]');
const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
// Only rows drawn after this keystroke's search was answered count (an earlier list may begin
// with the same question).
const replied = () => {
  const sent = new Set(window.kvPhases.filter((p) => p.k === 'invoke' && p.cmd === 'search')
                                      .map((p) => p.id));
  return window.kvPhases.some((p) => p.k === 'reply' && sent.has(p.id));
};
const shown = () => {
  const row = document.querySelector('.kv-results [data-index="0"] .kv-stem');
  return replied() && row && row.dataset.qid === first && row.querySelector('.kv-content') !== null;
};
let committed = null, idsShown = null;
const list = document.querySelector('.kv-centre') || document.body;
const seen = new MutationObserver(() => {
  const row = document.querySelector('.kv-results [data-index="0"] .kv-stem');
  if (idsShown === null && replied() && row && row.dataset.qid === first) idsShown = performance.now();
  if (committed === null && shown()) committed = performance.now();
});
seen.observe(list, {childList: true, subtree: true, attributes: true});
window.kvPhases.length = 0;
const t0 = performance.now();
set.call(field, text);
field.dispatchEvent(new Event('input', {bubbles: true}));
let framed = null;
const check = () => {
  if (performance.now() - t0 > 30000) { seen.disconnect(); done(null); return; }
  if (!shown()) { requestAnimationFrame(check); return; }
  framed = performance.now();
  // The frame after the one whose rendering showed them: they are on the screen.
  requestAnimationFrame(() => {
    const end = performance.now();
    seen.disconnect();
    const phases = (window.kvPhases || []).map((p) => ({...p, t: p.t - t0}));
    // The interface's own marks after the keystroke, in order.
    const marks = performance.getEntriesByType('mark').filter((m) => m.startTime >= t0)
      .slice(0, 60).map((m) => [m.name, Math.round((m.startTime - t0) * 10) / 10]);
    performance.clearMarks();
    done({ms: end - t0, idsShown: idsShown && idsShown - t0, committed: committed && committed - t0,
          framed: framed - t0, phases, marks});
  });
};
requestAnimationFrame(check);
"""

# The frame clock of this page when idle: a change of one element's text, then the start of the
# next frame (its rendering update) and the one after (the changed frame is then on the screen).
FRAME_CLOCK = """
const [n, done] = [arguments[0], arguments[arguments.length - 1]];
const el = document.createElement('div');
el.style.cssText = 'position:fixed;right:0;bottom:0;font-size:10px;z-index:9';
document.body.appendChild(el);
const out = [];
const one = (i) => {
  if (i === n) { el.remove(); done(out); return; }
  setTimeout(() => {
    const t0 = performance.now();
    el.textContent = String(i);
    requestAnimationFrame((a) => {
      const t1 = performance.now();
      requestAnimationFrame(() => { out.push([t1 - t0, performance.now() - t0]); one(i + 1); });
    });
  }, 200 + Math.random() * 50);
};
one(0);
"""

# The page's background blurs off, and on again, to tell what they cost a frame.
BLURS_OFF = """
const s = document.createElement('style');
s.id = 'kv-bench-no-blur';
s.textContent = '* { backdrop-filter: none !important; }';
document.head.appendChild(s);
"""
BLURS_ON = "document.getElementById('kv-bench-no-blur').remove()"


def frame_clock(page, js, n=20):
    """The page's frame clock when idle, with its blurs and without them."""
    def clock():
        got = page(FRAME_CLOCK, n)
        return {"toNextFrameMs": round(statistics.median(c[0] for c in got), 1),
                "toFrameAfterMs": round(statistics.median(c[1] for c in got), 1),
                "worstFrameAfterMs": round(max(c[1] for c in got), 1)}
    out = clock()
    js(BLURS_OFF)
    try:
        out["withoutBlurs"] = clock()
    finally:
        js(BLURS_ON)
    out["window"] = js("return [window.innerWidth, window.innerHeight]")
    return out


def phases_of(got):
    """Where one keystroke's time went, in milliseconds from the keystroke."""
    phases = got["phases"]
    sent = next((p for p in phases if p["k"] == "invoke" and p["cmd"] == "search"), None)
    if sent is None:
        return {}
    reply = next((p for p in phases if p["k"] == "reply" and p["id"] == sent["id"]), None)
    records = [p for p in phases if p["k"] == "invoke" and p["cmd"] == "get_questions"
               and p["t"] >= sent["t"]]
    record_ids = {p["id"] for p in records}
    records_back = [p for p in phases if p["k"] == "reply" and p["id"] in record_ids]
    out = {"searchSentMs": round(sent["t"], 1)}
    if reply:
        out["searchReplyMs"] = round(reply["t"], 1)
        out["searchReplyChars"] = reply["size"]
    if records:
        out["recordsSentMs"] = round(records[0]["t"], 1)
        out["recordBatches"] = len(records)
    if records_back:
        out["recordsBackMs"] = round(records_back[0]["t"], 1)
    for k in ("idsShown", "committed", "framed"):
        if got.get(k) is not None:
            out[k + "Ms"] = round(got[k], 1)
    if got.get("marks"):
        out["marks"] = got["marks"]
    # Every call in flight meanwhile: [ms, ">" sent or "<" answered, command].
    names = {p["id"]: p["cmd"] for p in phases if p["k"] == "invoke"}
    out["calls"] = [[round(p["t"]), ">" if p["k"] == "invoke" else "<", names.get(p["id"], "?")]
                    for p in phases]
    return out


def summarise(typing):
    """Medians per query: the whole time, the floor beside it, and where the time went."""
    per_query = {}
    for row in typing:
        per_query.setdefault(row["query"], []).append(row)
    keys = ["keystrokeToRowsMs", "backendSearchMs", "cliSearchMs", "searchSentMs",
            "searchReplyMs", "searchReplyChars", "recordsSentMs", "recordsBackMs",
            "idsShownMs", "committedMs", "framedMs"]
    summary = {}
    for q, rows in per_query.items():
        v = {"results": rows[0]["results"]}
        for k in keys:
            got = [x[k] for x in rows if x.get(k) is not None]
            if got:
                v[k] = round(statistics.median(got), 1)
        if "keystrokeToRowsMs" in v:
            v["overFloorMs"] = round(v["keystrokeToRowsMs"] - v["backendSearchMs"], 1)
            # The pause is the field's own, as the search is sent after it.
            v["overFloorAfterSendMs"] = round(
                v["keystrokeToRowsMs"] - v.get("searchSentMs", 160) - v["backendSearchMs"], 1)
        summary[q] = v
    # Over every keystroke, split by whether the first rows' records had to be fetched (a new
    # list) or were cached (a list seen in an earlier round).
    def over(rows):
        rows = [x for x in rows if x.get("keystrokeToRowsMs") and x.get("searchSentMs")]
        if not rows:
            return None
        med = lambda k: round(statistics.median(x[k] for x in rows), 1)  # noqa: E731
        return {"keystrokes": len(rows), "keystrokeToRowsMs": med("keystrokeToRowsMs"),
                "backendSearchMs": med("backendSearchMs"), "searchSentMs": med("searchSentMs"),
                "overFloorAfterSendMs": round(statistics.median(
                    x["keystrokeToRowsMs"] - x["searchSentMs"] - x["backendSearchMs"]
                    for x in rows), 1),
                "sentToCommittedMs": round(statistics.median(
                    x["committedMs"] - x["searchSentMs"] for x in rows if x.get("committedMs")
                ), 1),
                "committedToPaintedMs": round(statistics.median(
                    x["keystrokeToRowsMs"] - x["committedMs"] for x in rows
                    if x.get("committedMs")), 1)}
    summary["all"] = {"fetched": over([x for x in typing if x.get("recordBatches")]),
                      "cached": over([x for x in typing if not x.get("recordBatches")])}
    return summary
