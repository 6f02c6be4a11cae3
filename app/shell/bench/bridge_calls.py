#!/usr/bin/env python3
"""Round trip of a page's command call in the shell's window beside a bare reply handler.

Run on demand (not in CI), after `cmake --build build --target kovrin_shell_bench`:
    app/shell/bench/bridge_calls.sh [runs]
Each run starts the program on the built interface; the injected bridge_calls.js makes
1,000 sequential and 1,000 concurrent calls of a trivial main-thread command and 200 of one
answered from another thread, and prints the milliseconds per call. The programs alternate:
the shell, the bare reply handler, and the bare handler behind the protocol's two
window.postMessage hops; the medians are printed with the ratios.
"""
import json
import os
import statistics
import subprocess
import sys
import time

SHELL_APP, BARE_APP, DIST = sys.argv[1:4]
RUNS = int(sys.argv[4]) if len(sys.argv) > 4 else 5
KINDS = ("sequential", "concurrent", "async")


def one_run(cmd):
    out_path = os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "bridge_calls.out")
    with open(out_path, "w") as out:
        p = subprocess.Popen(cmd, stdout=out, stderr=out)
        result = None
        deadline = time.monotonic() + 60
        while result is None and time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.05)
            with open(out_path) as f:
                for line in f:
                    if "KV_BRIDGE_BENCH " in line:
                        result = json.loads(line.split("KV_BRIDGE_BENCH ", 1)[1].strip())
        p.terminate()
        p.wait(10)
    time.sleep(0.5)
    if result is None:
        raise SystemExit(f"{cmd[0]}: no KV_BRIDGE_BENCH line")
    return result


def main():
    subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    programs = {"shell bridge": [SHELL_APP], "bare handler": [BARE_APP, DIST, "--reply"],
                "bare + 2 hops": [BARE_APP, DIST, "--reply-hops"]}
    results = {name: [] for name in programs}
    for _ in range(RUNS):
        for name, cmd in programs.items():
            results[name].append(one_run(cmd))
    med = {name: {k: statistics.median(r[k] for r in rows) for k in KINDS}
           for name, rows in results.items()}
    for name, m in med.items():
        print(f"{name:13} " + "   ".join(f"{k} {m[k]:.3f} ms/call" for k in KINDS)
              + f"   runs {RUNS}")
    a, b, c = med["shell bridge"], med["bare handler"], med["bare + 2 hops"]
    print("ratio to bare " + "   ".join(f"{k} {a[k] / b[k]:.2f}x" for k in KINDS)
          + "   target 1.3x")
    print("ratio to hops " + "   ".join(f"{k} {a[k] / c[k]:.2f}x" for k in KINDS))


if __name__ == "__main__":
    main()
