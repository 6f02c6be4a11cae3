#!/usr/bin/env bash
# Times `kovrin export` of a generated library (10,000 questions by default) into a pack and
# `kovrin import` of that pack into an empty library, beside the anchor: `zip -r` of the same
# question files, `unzip` of that archive into an empty folder and `kovrin scan` of it, which
# is what moving the files by hand and indexing them costs. Targets: import within 1.5x of
# unzip + scan, export + import within 1.5x of zip + unzip + scan.
# Run on demand (not in CI):  bench/pack_bench.sh [question-count...]
# KOVRIN_BIN overrides the program (default: build/bin/kovrin of this checkout); RUNS the
# number of rounds (default 5). Each round runs every step once, in a rotating order (each round
# starts with the next step), so that no step always follows the same one; a step whose input
# another step makes takes the one made last (a first export, zip and unzip before the rounds make
# them). Each round's ratios are taken from that round's own times, and their medians count, shown
# with their range; the load average is shown per round.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KOVRIN_BIN:-$root/build/bin/kovrin}"
runs="${RUNS:-5}"
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(10000)

if [[ ! -x "$bin" ]]; then
  echo "no program at $bin; build first" >&2
  exit 1
fi
for tool in zip unzip; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-pack-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

KOVRIN_BENCH_DIR="$root/bench" python3 - "$bin" "$work" "$runs" "${counts[@]}" <<'PY'
import os, random, shutil, sqlite3, statistics, subprocess, sys, time

sys.path.insert(0, os.environ["KOVRIN_BENCH_DIR"])
from bench_library import SENTENCES, SUBJECTS

bin_path, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
counts = [int(c) for c in sys.argv[4:]]


def generate(lib, n):
    """n worked-solution questions, each with a body of its own, that pass the import's lint."""
    rnd = random.Random(42)
    os.makedirs(lib)
    with open(os.path.join(lib, ".kovrinlib"), "w", encoding="utf-8") as f:
        f.write('{"schema":"0.2","id":"lib_bench","name":"bench","subject":"数学",'
                '"stage":"高中","createdAt":"2025-01-01T00:00:00Z",'
                '"uuid":"0f4e5a1c-7b2d-4c3e-9a8b-112233445566","legacyId":null}\n')
    for i in range(n):
        qid = f"q{i:07d}"
        d = os.path.join(lib, "items", f"{qid}.q")
        os.makedirs(d)
        meta = ["%%KOVRIN-META v=0.1", f"%% id: {qid}", "%% type: 解答题",
                f"%% subject: {rnd.choice(SUBJECTS)}",
                f"%% chapter: 第{rnd.randrange(12)}章/第{rnd.randrange(5)}节",
                f"%% tags: [基础, 练习{rnd.randrange(30)}]", f"%% difficulty: {rnd.randrange(101)}",
                "%%END-META"]
        body = "".join(rnd.choice(SENTENCES) for _ in range(3)) + f"第{i}题。"
        with open(os.path.join(d, "source.kvq"), "w", encoding="utf-8") as f:
            f.write("\n".join(meta) + "\n\\begin{question}\n" + body + "\n\\end{question}\n")


def timed(args, cwd=None):
    start = time.perf_counter()
    out = subprocess.run(args, check=True, capture_output=True, text=True, cwd=cwd).stdout
    return time.perf_counter() - start, out


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def index_count(lib):
    conn = sqlite3.connect(os.path.join(lib, ".index", "lib.db"))
    try:
        return conn.execute("SELECT count(*) FROM docs").fetchone()[0]
    finally:
        conn.close()


STEPS = ("export", "import", "zip", "unzip", "scan")

for n in counts:
    src = os.path.join(work, f"src{n}")
    generate(src, n)
    pack = os.path.join(work, f"p{n}.kvpack")
    archive = os.path.join(work, f"a{n}.zip")
    dst = os.path.join(work, f"dst{n}")
    plain = os.path.join(work, f"plain{n}")

    def export():
        if os.path.exists(pack):
            os.remove(pack)
        t, out = timed([bin_path, "export", "--lib", src, "--out", pack])
        if out != f"导出完成：{n} 道题 → {pack}\n":
            sys.exit(f"export printed {out!r}")
        return t

    def import_():
        fresh(dst)
        t, out = timed([bin_path, "import", "--lib", dst, pack])
        if out != f"导入完成：新增 {n} / 跳过重复 0 / 重分配 id 0 / 失败 0\n":
            sys.exit(f"import printed {out[:300]!r}")
        if index_count(dst) != n:
            sys.exit(f"the imported index holds {index_count(dst)} questions, not {n}")
        return t

    def zip_():
        if os.path.exists(archive):
            os.remove(archive)
        return timed(["zip", "-q", "-r", archive, "items"], cwd=src)[0]

    def unzip():
        fresh(plain)
        return timed(["unzip", "-q", archive, "-d", plain])[0]

    def scan():
        # What a scan right after the unzip finds: the files and no index yet.
        shutil.rmtree(os.path.join(plain, ".index"), ignore_errors=True)
        t, out = timed([bin_path, "scan", plain, "--json"])
        if f'"count":{n},' not in out:
            sys.exit(f"scan printed {out!r}")
        return t

    step = {"export": export, "import": import_, "zip": zip_, "unzip": unzip, "scan": scan}
    export()
    zip_()
    unzip()
    rounds = []
    for r in range(runs):
        load = float(open("/proc/loadavg").read().split()[0])
        order = STEPS[r % len(STEPS):] + STEPS[:r % len(STEPS)]
        t = {name: step[name]() for name in order}
        rounds.append({"load": load, "order": order, "t": t,
                       "import": t["import"] / (t["unzip"] + t["scan"]),
                       "both": (t["export"] + t["import"]) / (t["zip"] + t["unzip"] + t["scan"])})

    loads = [r["load"] for r in rounds]
    print(f"{n} questions (pack {os.path.getsize(pack) / 1e6:.1f} MB, "
          f"zip {os.path.getsize(archive) / 1e6:.1f} MB), {runs} rounds "
          f"(load {statistics.median(loads):.1f}; per round {', '.join(f'{l:.1f}' for l in loads)})")
    for i, r in enumerate(rounds, 1):
        print(f"  round {i} ({' '.join(r['order'])}): "
              + "  ".join(f"{name} {r['t'][name]:.2f} s" for name in STEPS)
              + f"  import / (unzip + scan) {r['import']:.2f}x"
              f"  (export + import) / (zip + unzip + scan) {r['both']:.2f}x")
    for name in STEPS:
        print(f"  {name:<7} median {statistics.median(r['t'][name] for r in rounds):8.2f} s")
    for key, text in (("import", "import / (unzip + scan)"),
                      ("both", "(export + import) / (zip + unzip + scan)")):
        values = [r[key] for r in rounds]
        print(f"  {text}: {statistics.median(values):.2f}x per round "
              f"({min(values):.2f}-{max(values):.2f}; target <= 1.5x)")
    for path in (src, dst, plain):
        shutil.rmtree(path)
PY
