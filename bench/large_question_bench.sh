#!/usr/bin/env bash
# Peak memory and time of `kovrin import` of a pack of large questions (60 of 0.9 MiB by default)
# into an empty library, and of `kovrin scan` of a library of such questions (30 by default) into
# an empty index. The peak is the program's own (ru_maxrss of the child, as wait4 reports it).
# The questions are of three shapes a teacher's long question takes, each cheap or dear in
# another step:
#   prose     reading material, sub-question by sub-question, in Chinese with inline formulas
#   formulas  display formulas line by line (TeX commands, braces, few Chinese characters)
#   notes     a worked solution under the teacher's comment lines and analysis blocks
# Run on demand (not in CI):  bench/large_question_bench.sh [shape...]   (default: all three)
# KOVRIN_BIN overrides the program (default: build/bin/kovrin of this checkout); RUNS the number
# of rounds (default 3; the medians count); PACK and SCAN the question counts (default 60 and
# 30); SIZE_MIB the size of one question (default 0.9); MAX_PEAK_MIB, when set, makes the bench
# fail when a median peak exceeds it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KOVRIN_BIN:-$root/build/bin/kovrin}"
shapes=("$@")
[[ ${#shapes[@]} -gt 0 ]] || shapes=(prose formulas notes)

if [[ ! -x "$bin" ]]; then
  echo "no program at $bin; build first" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-large-question-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

KOVRIN_BENCH_DIR="$root/bench" python3 - "$bin" "$work" "${RUNS:-3}" "${PACK:-60}" \
  "${SCAN:-30}" "${SIZE_MIB:-0.9}" "${MAX_PEAK_MIB:-0}" "${shapes[@]}" <<'PY'
import os, random, shutil, statistics, subprocess, sys, time

sys.path.insert(0, os.environ["KOVRIN_BENCH_DIR"])
from bench_library import SENTENCES

bin_path, work = sys.argv[1], sys.argv[2]
runs, pack_n, scan_n = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
size = int(float(sys.argv[6]) * 1024 * 1024)
max_peak = float(sys.argv[7])
shapes = sys.argv[8:]

LIBRARY = ('{"schema":"0.2","id":"lib_bench","name":"bench","subject":"数学",'
           '"stage":"高中","createdAt":"2025-01-01T00:00:00Z",'
           '"uuid":"0f4e5a1c-7b2d-4c3e-9a8b-112233445566","legacyId":null}\n')


def meta(qid):
    return ("%%KOVRIN-META v=0.1\n%% id: " + qid + "\n%% type: 解答题\n%% subject: 数学\n"
            "%% chapter: 第3章/综合\n%% tags: [综合, 长题]\n%% difficulty: 70\n%%END-META\n")


def prose(rnd, k):
    return rnd.choice(SENTENCES) + f"（第{k}问）请写出推理过程，并说明 $x_{{{k}}}$ 的取值范围。\n"


def formula(rnd, k):
    a, b = rnd.randrange(2, 99), rnd.randrange(2, 99)
    return (f"\\[ \\int_{{0}}^{{{a}}} \\frac{{x^{{{b}}} + \\sqrt{{x+{k}}}}}{{1+x^2}}\\,"
            f"\\mathrm{{d}}x = \\sum_{{n=1}}^{{{a}}} \\left( \\frac{{{b}}}{{n^2}} - "
            f"\\ln {k} \\right) \\]\n")


def note(rnd, k):
    return (f"% 教师备注 {k}：此步易错，讲评时强调。{rnd.choice(SENTENCES)}\n"
            f"第{k}步：由 $a_{{{k}}} = {rnd.randrange(100)}$ 得下式成立。\n"
            + (f"%%ANALYSIS: text\n%% 第{k}步的分析：{rnd.choice(SENTENCES)}\n"
               if k % 8 == 0 else ""))


def fill(rnd, piece, target):
    out, n, k = [], 0, 0
    while n < target:
        s = piece(rnd, k)
        k += 1
        out.append(s)
        n += len(s.encode())
    return "".join(out)


def question(shape, qid, rnd):
    q = "\\begin{question}\n"
    if shape == "prose":
        return meta(qid) + q + "阅读下面的材料，完成各问。\n" + fill(rnd, prose, size) + "\\end{question}\n"
    if shape == "formulas":
        return meta(qid) + q + "求下列各式的值。\n" + fill(rnd, formula, size) + "\\end{question}\n"
    if shape == "notes":
        return (meta(qid) + q + "证明数列的通项公式。\n\\end{question}\n\\begin{solution}\n"
                + fill(rnd, note, size) + "\\end{solution}\n")
    sys.exit(f"unknown shape {shape}")


def library(lib, n, shape):
    rnd = random.Random(7)
    os.makedirs(lib)
    with open(os.path.join(lib, ".kovrinlib"), "w", encoding="utf-8") as f:
        f.write(LIBRARY)
    for i in range(n):
        qid = f"big{i:05d}"
        d = os.path.join(lib, "items", f"{qid}.q")
        os.makedirs(d)
        with open(os.path.join(d, "source.kvq"), "w", encoding="utf-8") as f:
            f.write(question(shape, qid, rnd))


def run(args):
    """Wall time, peak resident memory (MiB) and output of one run of the program. The child is
    reaped by wait4, which gives its own usage (communicate would reap it without)."""
    with open(os.path.join(work, "stderr"), "w+b") as err:
        start = time.perf_counter()
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=err)
        out = p.stdout.read()
        _, status, usage = os.wait4(p.pid, 0)
        elapsed = time.perf_counter() - start
        p.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
        if p.returncode != 0:
            err.seek(0)
            sys.exit(f"{' '.join(args)} failed: {err.read().decode()[:500]}")
    return elapsed, usage.ru_maxrss / 1024, out.decode()


failed = False
print(f"{bin_path}: pack of {pack_n}, scan of {scan_n} questions of {size / 1048576:.2f} MiB, "
      f"medians of {runs} rounds (load {os.getloadavg()[0]:.1f})")
for shape in shapes:
    pack_lib = os.path.join(work, f"pack-{shape}")
    library(pack_lib, pack_n, shape)
    pack = os.path.join(work, f"{shape}.kvpack")
    run([bin_path, "export", "--lib", pack_lib, "--out", pack])
    shutil.rmtree(pack_lib)
    scan_lib = os.path.join(work, f"scan-{shape}")
    library(scan_lib, scan_n, shape)

    figures = {"import": [], "scan": []}
    for _ in range(runs):
        dst = os.path.join(work, "dst")
        shutil.rmtree(dst, ignore_errors=True)
        os.makedirs(dst)
        shutil.copy(os.path.join(scan_lib, ".kovrinlib"), dst)
        t, peak, out = run([bin_path, "import", "--lib", dst, pack])
        if out != f"导入完成：新增 {pack_n} / 跳过重复 0 / 重分配 id 0 / 失败 0\n":
            sys.exit(f"import printed {out[:300]!r}")
        figures["import"].append((t, peak))
        shutil.rmtree(dst)
        shutil.rmtree(os.path.join(scan_lib, ".index"), ignore_errors=True)
        t, peak, out = run([bin_path, "scan", scan_lib, "--json"])
        if f'"count":{scan_n},' not in out:
            sys.exit(f"scan printed {out!r}")
        figures["scan"].append((t, peak))
    print(f"  {shape} (pack {os.path.getsize(pack) / 1e6:.1f} MB)")
    for step, rows in figures.items():
        t = statistics.median(r[0] for r in rows)
        peak = statistics.median(r[1] for r in rows)
        n = pack_n if step == "import" else scan_n
        print(f"    {step:<6} peak {peak:7.0f} MiB   {t:7.2f} s   {t / n:6.3f} s per question   "
              f"(peaks {', '.join(f'{r[1]:.0f}' for r in rows)}; "
              f"times {', '.join(f'{r[0]:.2f}' for r in rows)})")
        if max_peak and peak > max_peak:
            print(f"    {step}: the peak {peak:.0f} MiB exceeds {max_peak:.0f} MiB")
            failed = True
    shutil.rmtree(scan_lib)
    os.remove(pack)
sys.exit(1 if failed else 0)
PY
