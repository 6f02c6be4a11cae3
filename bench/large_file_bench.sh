#!/usr/bin/env bash
# Times `kovrin lint` and `kovrin migrate` on single large question files of the shapes that
# once took quadratic time, beside reading the same file and beside a plain file of the same
# size, the floor of what linting that many bytes costs:
#   plain            one long question of ordinary lines, no finding
#   nested-choices   choices environments nested thousands deep
#   many-envs        tens of thousands of environments at the top level, one finding each
#   nested-enumerate enumerate lists nested thousands deep, each with a judge bracket
# Run on demand (not in CI):  bench/large_file_bench.sh [size-in-MB...]   (default: 1 10)
# KOVRIN_BIN overrides the program (default: build/bin/kovrin of this checkout); RUNS the
# number of timed runs per figure (default 3; the best run counts); TIMEOUT the seconds after
# which one run is given up (default 600).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KOVRIN_BIN:-$root/build/bin/kovrin}"
runs="${RUNS:-3}"
timeout="${TIMEOUT:-600}"
sizes=("$@")
[[ ${#sizes[@]} -gt 0 ]] || sizes=(1 10)

if [[ ! -x "$bin" ]]; then
  echo "no program at $bin; build first" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-large-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

python3 - "$bin" "$work" "$runs" "$timeout" "${sizes[@]}" <<'PY'
import os, shutil, subprocess, sys, threading, time

bin_path, work, runs, timeout = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
sizes = [float(s) for s in sys.argv[5:]]

META = ("%%KOVRIN-META v=0.1\n%% id: big-{}\n%% type: {}\n%% subject: 数学\n"
        "%% answer: {}\n%%END-META\n")

def plain(target):
    line = "已知函数 $f(x)=x^2+\\frac{1}{x}$，求 $f(2)$ 的值。\n"
    count = max(1, target // len(line.encode("utf-8")))
    return META.format("plain", "解答题", "略") + \
        "\\begin{question}\n" + line * count + "\\end{question}\n"

def nested_choices(target):
    opening = "\\begin{choices}\n\\item* 选项\n"
    closing = "\\end{choices}\n"
    depth = max(1, target // (len(opening) + len(closing)))
    body = opening * depth + closing * depth
    return META.format("choices", "单选题", "[A]") + \
        "\\begin{question}\n题干\n" + body + "\\end{question}\n"

def many_envs(target):
    env = "\\begin{x}\\end{x}\n"
    count = max(1, target // len(env))
    return META.format("envs", "解答题", "略") + \
        "\\begin{question}\n题干\n\\end{question}\n" + env * count

def nested_enumerate(target):
    opening = "\\begin{enumerate}\n\\item 判断 \\paren\n"
    closing = "\\end{enumerate}\n"
    depth = max(1, target // (len(opening) + len(closing)))
    return META.format("enum", "材料题", "略") + \
        "\\begin{question}\n题干\n" + opening * depth + closing * depth + "\\end{question}\n"

SHAPES = [("plain", plain), ("nested-choices", nested_choices), ("many-envs", many_envs),
          ("nested-enumerate", nested_enumerate)]

def best_of(cmd):
    best = None
    for _ in range(runs):
        # A blocking wait for the child's end: a wait with a time-out polls in growing steps
        # of up to 50 ms and would add up to that much to every figure. The time-out is a
        # timer that kills the child instead.
        gave_up = threading.Event()
        start = time.perf_counter()
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        timer = threading.Timer(timeout, lambda: (gave_up.set(), p.kill()))
        timer.start()
        p.wait()
        elapsed = time.perf_counter() - start
        timer.cancel()
        if gave_up.is_set():
            return None
        best = elapsed if best is None else min(best, elapsed)
    return best

def shown(seconds):
    return f">{timeout:.0f} s" if seconds is None else f"{seconds*1000:9.1f} ms"

print(f"{'shape':<18}{'size':>9}  {'read':>12}  {'lint':>12}  {'migrate':>12}")
for mb in sizes:
    for name, make in SHAPES:
        folder = os.path.join(work, f"{name}-{mb}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "big.kvq")
        text = make(int(mb * 1024 * 1024))
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        size = os.path.getsize(path)
        read_s = best_of(["cat", path])
        lint_s = best_of([bin_path, "lint", path])
        # The dry run computes the whole migration and writes nothing, so every run sees the
        # same file.
        migrate_s = best_of([bin_path, "migrate", path])
        print(f"{name:<18}{size/1048576:7.2f} MB  {shown(read_s)}  {shown(lint_s)}  "
              f"{shown(migrate_s)}", flush=True)
        shutil.rmtree(folder)
PY
