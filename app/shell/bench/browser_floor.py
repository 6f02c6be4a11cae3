#!/usr/bin/env python3
"""The bare floor under the browser's keystroke-to-rows time: a bare WebKitGTK window in a
display of its own, no interface, answers through the same path as the shell's.

Run on demand (not in CI), after `cmake --build build --target kovrin_shell_bench`:
    app/shell/gui/run_gui.sh python3 app/shell/bench/browser_floor.py build/bin/kovrin_bare_webkit \
        build/ui-dist [runs] [width height]
Each run starts the program with --paint; the injected paint_floor.js prints one
KV_PAINT_FLOOR line. The runs' lines are printed, then the medians of their medians.
"""
import json
import os
import statistics
import subprocess
import sys
import time

BARE_APP, DIST = sys.argv[1:3]
RUNS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
SIZE = sys.argv[4:6] if len(sys.argv) > 5 else ["1280", "820"]


def one_run():
    out_path = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "browser_floor.out")
    with open(out_path, "w") as out:
        p = subprocess.Popen([BARE_APP, DIST, "--paint", *SIZE], stdout=out, stderr=out)
        result = None
        deadline = time.monotonic() + 180
        while result is None and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.1)
            with open(out_path) as f:
                for line in f:
                    if "KV_PAINT_FLOOR " in line:
                        result = json.loads(line.split("KV_PAINT_FLOOR ", 1)[1].strip())
        p.terminate()
        p.wait(10)
    time.sleep(0.5)
    if result is None:
        with open(out_path) as f:
            sys.stderr.write(f.read())
        raise SystemExit(f"{BARE_APP}: no KV_PAINT_FLOOR line")
    return result


def medians(results, path=()):
    """The median over the runs of every leaf "median" figure."""
    first = results[0]
    if isinstance(first, dict) and "median" in first:
        return round(statistics.median(r["median"] for r in results), 1)
    if isinstance(first, dict):
        return {k: medians([r[k] for r in results], path + (k,)) for k in first}
    return first


def main():
    wm = subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    try:
        results = []
        for _ in range(RUNS):
            results.append(one_run())
            print("run " + json.dumps(results[-1]), flush=True)
        print("BROWSER-FLOOR " + json.dumps(medians(results)), flush=True)
    finally:
        wm.terminate()
        wm.wait(10)


if __name__ == "__main__":
    main()
