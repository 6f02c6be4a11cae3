#!/usr/bin/env python3
"""Start-up of the desktop window beside a bare WebKitGTK program on the same page.

Run on demand (not in CI), after `cmake --build build --target kovrin_shell_bench`:
    bench/window_start.sh [runs]
Each run starts the program, takes the time from just before the process starts to the
interface's first-paint mark ("kv-first-paint", which the page sets on its first frame) and from
the window's first frame of the page to the interface's ready mark ("kv-ready": first screen
shown, start-up settled),
waits until the window is idle and sums the resident memory of the program and WebKit's helper
processes. The two programs alternate; the medians are printed with their ratio.
"""
import os
import statistics
import subprocess
import sys
import time

SHELL_APP, BARE_APP, DIST = sys.argv[1:4]
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 5
IDLE_SECONDS = 3


def descendants(pid):
    parents = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    parents[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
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


def one_run(cmd):
    # WebKit's web process writes the console line to standard error.
    out_path = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "window_start.out")
    out = open(out_path, "w")
    t0 = time.time()
    p = subprocess.Popen(cmd, stdout=out, stderr=out)
    marks = {}
    deadline = time.monotonic() + 30
    while len(marks) < 3 and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.005)
        with open(out_path) as f:
            for line in f:
                for tag in ("KV_WINDOW_PAINT ", "KV_FIRST_PAINT ", "KV_READY "):
                    if tag in line:
                        marks[tag] = float(line.split(tag)[1].split()[0]) - t0 * 1000
    first_paint = marks.get("KV_FIRST_PAINT ")
    window_paint = marks.get("KV_WINDOW_PAINT ")
    ready = marks.get("KV_READY ")
    time.sleep(IDLE_SECONDS)
    procs = descendants(p.pid)
    own = rss_kib(p.pid)
    total = sum(rss_kib(q) for q in procs)
    p.terminate()
    p.wait(10)
    out.close()
    time.sleep(0.5)
    if first_paint is None or ready is None or window_paint is None:
        raise SystemExit(f"{cmd[0]}: no window paint, first-paint or ready mark")
    return first_paint, own, total, ready - window_paint


def main():
    subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    programs = {"kovrin_local": [SHELL_APP], "bare WebKitGTK": [BARE_APP, DIST]}
    results = {name: [] for name in programs}
    for name, cmd in programs.items():
        one_run(cmd)  # warm the caches once
    for _ in range(RUNS):
        for name, cmd in programs.items():
            results[name].append(one_run(cmd))
    med = {}
    for name, rows in results.items():
        med[name] = [statistics.median(r[i] for r in rows) for i in range(4)]
        print(f"{name:16} first paint {med[name][0]:7.1f} ms   window paint to ready {med[name][3]:6.1f} ms"
              f"   resident {med[name][1] / 1024:6.1f} MiB"
              f" (with helpers {med[name][2] / 1024:6.1f} MiB)   runs {RUNS}")
    a, b = med["kovrin_local"], med["bare WebKitGTK"]
    print(f"ratio            first paint {a[0] / b[0]:.2f}x   resident {a[1] / b[1]:.2f}x"
          f" (with helpers {a[2] / b[2]:.2f}x)   target 1.2x")


if __name__ == "__main__":
    main()
