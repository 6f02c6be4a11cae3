// The floor under the browser's keystroke-to-rows time, injected into the bare WebKitGTK
// program's blank page (bare_webkit --paint): what this window and this engine take with no
// interface at all. Prints one KV_PAINT_FLOOR line (milliseconds):
//  - frameClock: from a change of one text, when idle, to the start of the next frame and of the
//    frame after it (the changed frame is on the screen by then); frameClockBodyBlur: the same
//    with the interface's window background blur on the body;
//  - frameInterval: frames in a row with work asked for each one;
//  - roundTrip: a call with a null answer; ids: a call answered with n ids as JSON text (the
//    search reply's shape), until the text is in hand and until it is parsed;
//  - rows: n rows of question text drawn into an empty list, to the frame after;
//  - wholeKeystroke: ids (33,000), then 12 records, then 12 rows drawn, to the frame after.
window.addEventListener("load", () => setTimeout(async () => {
  const h = window.webkit.messageHandlers.bare;
  let next = 1;
  const pending = new Map();
  window.__bareAnswer = (id, value) => {
    const p = pending.get(id);
    pending.delete(id);
    p(value);
  };
  const call = (cmd, args = {}) => new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    h.postMessage(JSON.stringify({ cmd, ...args, call: id }));
  });
  const now = () => performance.now();
  const frame = () => new Promise((r) => requestAnimationFrame(() => r(now())));
  const idle = (ms) => new Promise((r) => setTimeout(r, ms));
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const round = (x) => Math.round(x * 10) / 10;
  const summary = (xs) => ({ median: round(median(xs)), min: round(Math.min(...xs)), max: round(Math.max(...xs)) });
  const rows = document.getElementById("rows");
  const STEM = "已知函数 f(x)=x^2-2x+3，求 f(x) 在区间 [0,3] 上的最大值和最小值。如图所示，在三角形 ABC 中，角 C 为直角，AC=3，BC=4，求 AB 的长。设等差数列的前 n 项和为 S_n，若 a_3=5，a_7=13，求通项公式。";
  const draw = (n, stems) => {
    rows.textContent = "";
    rows.style.height = `${n * 188}px`;
    for (let i = 0; i < n; i++) {
      const row = document.createElement("div");
      row.className = "row";
      row.style.transform = `translateY(${i * 188}px)`;
      row.textContent = stems ? stems[i % stems.length] : `${i} ${STEM}`;
      rows.appendChild(row);
    }
  };
  const out = {};

  const frameClock = async () => {
    const clock = [];
    for (let i = 0; i < 30; i++) {
      await idle(200 + Math.random() * 50);
      const t0 = now();
      rows.textContent = String(i);
      const t1 = await frame();
      const t2 = await frame();
      clock.push([t1 - t0, t2 - t0]);
    }
    return { toNextFrame: summary(clock.map((c) => c[0])), toFrameAfter: summary(clock.map((c) => c[1])) };
  };
  out.frameClock = await frameClock();
  // The same under the interface's window background: a blur of what lies behind the body.
  document.body.style.backdropFilter = "blur(20px) saturate(180%)";
  out.frameClockBodyBlur = await frameClock();
  document.body.style.backdropFilter = "";

  const stamps = [];
  for (let i = 0; i < 121; i++) {
    stamps.push(await frame());
    rows.textContent = String(i);
  }
  out.frameInterval = summary(stamps.slice(1).map((t, i) => t - stamps[i]));

  const trips = [];
  for (let i = 0; i < 50; i++) {
    const t0 = now();
    await call("bench_ping");
    trips.push(now() - t0);
  }
  out.roundTrip = summary(trips);

  out.ids = {};
  for (const n of [1000, 33000, 100000]) {
    const got = [], parsed = [];
    for (let i = 0; i < 7; i++) {
      await idle(50);
      const t0 = now();
      const text = await call("bench_ids", { n });
      const t1 = now();
      const ids = JSON.parse(text);
      if (ids.length !== n) throw new Error(`ids: ${ids.length} of ${n}`);
      got.push(t1 - t0);
      parsed.push(now() - t0);
    }
    out.ids[n] = { chars: 11 * n + 1, inHand: summary(got), parsed: summary(parsed) };
  }

  out.rows = {};
  for (const n of [12, 50]) {
    const times = [];
    for (let i = 0; i < 10; i++) {
      await idle(200);
      const t0 = now();
      draw(n);
      await frame();
      times.push((await frame()) - t0);
    }
    out.rows[n] = summary(times);
  }

  const whole = [];
  for (let i = 0; i < 10; i++) {
    await idle(200);
    const t0 = now();
    const ids = JSON.parse(await call("bench_ids", { n: 33000 }));
    const records = JSON.parse(await call("bench_records", { n: 12, chars: 600 }));
    draw(12, records.map((r, j) => `${ids[j]} ${r.text}`));
    await frame();
    whole.push((await frame()) - t0);
  }
  out.wholeKeystroke = summary(whole);
  out.window = { width: window.innerWidth, height: window.innerHeight };
  console.log("KV_PAINT_FLOOR " + JSON.stringify(out));
}, 500));
