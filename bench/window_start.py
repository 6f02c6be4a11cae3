#!/usr/bin/env python3
"""Start-up of the desktop program beside a bare WebKitGTK program on the same page.

Run on demand (not in CI), after `cmake --build build --target kovrin_shell_bench`:
    bench/window_start.sh [runs]
The desktop program is the real one: its window-test build (the same program with WebDriver
allowed to attach), started by WebKitWebDriver, with the whole set-up, command table and
services, and no script added to its page. Its start-up is read from the page itself: the
interface's first-paint mark ("kv-first-paint", set on its first frame once the main script
runs) and its ready mark ("kv-ready": first screen shown, start-up settled), as wall-clock
times (performance.timeOrigin + the mark's time), from just before the program is started.
The WebDriver server is up before the clock starts, so only the program's own start counts.
The bare program prints the same marks on its console. After the ready mark each run waits
until the window is idle and sums the resident memory of the program and WebKit's helper
processes. The two programs alternate; the medians are printed with their ratio.

Runs 0 leaves the comparison out. With a fifth argument, the program the user starts (kovrin_local), it also times the hand-over:
with one instance running and its window up, each second start with a link, from its start
until it has handed the link over and ended (target 100 ms).
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options
from selenium.webdriver.webkitgtk.service import Service

REAL_APP, BARE_APP, DIST = sys.argv[1:4]
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 5
USER_APP = sys.argv[5] if len(sys.argv) > 5 else ""
HANDOVERS = 20
IDLE_SECONDS = 3
# The browserName the window-test build of the program answers to.
REAL_BROWSER_NAME = "kovrin-local-test"

MARKS = """
const at = (name) => {
  const e = performance.getEntriesByName(name)[0];
  return e ? performance.timeOrigin + e.startTime : null;
};
return [performance.timeOrigin, at('kv-first-paint'), at('kv-ready')];
"""


def processes():
    """{pid: parent pid} of every process."""
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    return parents


def descendants(pid):
    parents = processes()
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(c for c, pp in parents.items() if pp == p)
    return found


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def memory(pid):
    return rss_kib(pid), sum(rss_kib(q) for q in descendants(pid))


def bare_run():
    # WebKit's web process writes the probe's console lines to standard error.
    out_path = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "window_start.out")
    out = open(out_path, "w")
    t0 = time.time()
    p = subprocess.Popen([BARE_APP, DIST], stdout=out, stderr=out)
    marks = {}
    deadline = time.monotonic() + 30
    while len(marks) < 3 and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.005)
        with open(out_path) as f:
            for line in f:
                for tag in ("KV_ORIGIN ", "KV_FIRST_PAINT ", "KV_READY "):
                    if tag in line:
                        marks[tag] = float(line.split(tag)[1].split()[0]) - t0 * 1000
    time.sleep(IDLE_SECONDS)
    own, total = memory(p.pid)
    p.terminate()
    p.wait(10)
    out.close()
    time.sleep(0.5)
    if len(marks) < 3:
        raise SystemExit(f"{BARE_APP}: no page start, first-paint or ready mark ({marks})")
    return marks["KV_ORIGIN "], marks["KV_FIRST_PAINT "], marks["KV_READY "], own, total


def real_run():
    service = Service(shutil.which("WebKitWebDriver"),
                      log_path=os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"),
                                            "window_start-webdriver.log"))
    service.start()
    opts = Options()
    opts.binary_location = REAL_APP
    opts.set_capability("browserName", REAL_BROWSER_NAME)
    driver = None
    try:
        t0 = time.time()
        driver = webdriver.Remote(command_executor=service.service_url, options=opts)
        marks = None
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            marks = driver.execute_script(MARKS)
            if marks[1] is not None and marks[2] is not None:
                break
            time.sleep(0.02)
        if marks is None or marks[1] is None or marks[2] is None:
            raise SystemExit(f"{REAL_APP}: no first-paint or ready mark ({marks})")
        # The front kovrin_local_test_app execs the whole program beside it, in its process.
        real_files = {os.path.realpath(REAL_APP), os.path.realpath(REAL_APP + "_full")}
        programs = [p for p in descendants(service.process.pid)
                    if os.path.realpath(f"/proc/{p}/exe") in real_files]
        if not programs:
            raise SystemExit(f"{REAL_APP}: the program's process is not there")
        time.sleep(IDLE_SECONDS)
        own, total = memory(programs[0])
        return (marks[0] - t0 * 1000, marks[1] - t0 * 1000, marks[2] - t0 * 1000, own, total)
    finally:
        if driver is not None:
            driver.quit()
        service.stop()
        time.sleep(0.5)


def handover_times():
    """Seconds of each second start's hand-over to a running first instance."""
    first = subprocess.Popen([USER_APP], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kovrin$"],
                                 capture_output=True).stdout.split():
            if time.monotonic() > deadline or first.poll() is not None:
                raise SystemExit(f"{USER_APP}: no window")
            time.sleep(0.05)
        time.sleep(IDLE_SECONDS)  # the set-up's threads settle
        times = []
        for i in range(HANDOVERS + 1):
            began = time.monotonic()
            second = subprocess.run([USER_APP, f"kovrin://bench?n={i}"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elapsed = time.monotonic() - began
            if second.returncode != 0 or first.poll() is not None:
                raise SystemExit(f"{USER_APP}: the second start ended {second.returncode}")
            if i:
                times.append(elapsed)  # the first warms the caches
            time.sleep(0.2)
        return times
    finally:
        first.terminate()
        first.wait(10)
        time.sleep(0.5)


def main():
    subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    if RUNS > 0:
        compare_starts()
    if USER_APP:
        t = sorted(handover_times())
        print(f"hand-over        median {statistics.median(t) * 1000:7.1f} ms   min {t[0] * 1000:.1f}"
              f"   max {t[-1] * 1000:.1f}   runs {len(t)}   target 100 ms")


def compare_starts():
    programs = {"kovrin_local": real_run, "bare WebKitGTK": bare_run}
    results = {name: [] for name in programs}
    for run in programs.values():
        run()  # warm the caches once
    for _ in range(RUNS):
        for name, run in programs.items():
            results[name].append(run())
    med = {}
    for name, rows in results.items():
        med[name] = [statistics.median(r[i] for r in rows) for i in range(5)]
        m = med[name]
        print(f"{name:16} page start {m[0]:7.1f} ms   first paint {m[1]:7.1f} ms"
              f"   ready {m[2]:7.1f} ms   resident {m[3] / 1024:6.1f} MiB"
              f" (with helpers {m[4] / 1024:6.1f} MiB)   runs {RUNS}")
    a, b = med["kovrin_local"], med["bare WebKitGTK"]
    print(f"ratio            first paint {a[1] / b[1]:.2f}x   ready {a[2] / b[2]:.2f}x"
          f"   resident {a[3] / b[3]:.2f}x (with helpers {a[4] / b[4]:.2f}x)   target 1.2x")


if __name__ == "__main__":
    main()
