#!/usr/bin/env bash
# Times `kovrin scan` over generated libraries (10,000 and 100,000 questions by default): the
# first scan into an empty index and the second scan of the unchanged library, beside the
# floor, a bare insert of the very rows the first scan wrote (read back from its lib.db)
# into a fresh database with the same schema and settings, through one SQLite connection in
# one transaction; and a scan after a tenth of the files were edited (a comment appended, or
# only their difficulty changed), beside the first scan.
# Run on demand (not in CI):  bench/scan_bench.sh [question-count...]
# KOVRIN_BIN overrides the program (default: build/bin/kovrin of this checkout); RUNS the
# number of timed runs per figure (default 3; the best run counts).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KOVRIN_BIN:-$root/build/bin/kovrin}"
runs="${RUNS:-3}"
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(10000 100000)

if [[ ! -x "$bin" ]]; then
  echo "no program at $bin; build first" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-scan-bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT

KOVRIN_BENCH_DIR="$root/bench" python3 - "$bin" "$work" "$runs" "${counts[@]}" <<'PY'
import os, random, re, shutil, sqlite3, subprocess, sys, time

sys.path.insert(0, os.environ["KOVRIN_BENCH_DIR"])
from bench_library import generate

bin_path, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
counts = [int(c) for c in sys.argv[4:]]

def scan(lib):
    start = time.perf_counter()
    out = subprocess.run([bin_path, "scan", lib, "--json"], check=True,
                         capture_output=True, text=True).stdout
    return time.perf_counter() - start, out.strip()


SHADOW = ("_data", "_idx", "_content", "_docsize", "_config")


def floor(db_path, scratch):
    """Best time of inserting the rows of db_path into a fresh copy of its schema."""
    src = sqlite3.connect(db_path)
    objects = src.execute(
        "SELECT type, name, sql FROM sqlite_master WHERE sql IS NOT NULL "
        "ORDER BY type='index'").fetchall()
    schema = [sql for _, name, sql in objects if not name.endswith(SHADOW)]
    # Virtual tables are listed as tables too; their shadow tables fill themselves.
    tables = [name for kind, name, _ in objects
              if kind == "table" and not name.endswith(SHADOW)
              and not name.startswith("sqlite_") and name != "schema_meta"]
    data = {}
    for t in tables:
        cols = [r[1] for r in src.execute("SELECT * FROM pragma_table_info(?1)", (t,))]
        data[t] = (cols, src.execute(f"SELECT {','.join(cols)} FROM {t}").fetchall())
    src.close()
    best = None
    for r in range(runs):
        path = os.path.join(scratch, f"floor{r}.db")
        for leftover in (path, path + "-wal", path + "-shm"):
            if os.path.exists(leftover):
                os.remove(leftover)  # a floor of an earlier size
        conn = sqlite3.connect(path, isolation_level=None)
        for pragma in ("journal_mode=WAL", "synchronous=NORMAL", "busy_timeout=5000",
                       "cache_size=-65536", "mmap_size=268435456"):
            conn.execute("PRAGMA " + pragma)
        for sql in schema:
            conn.execute(sql)
        start = time.perf_counter()
        conn.execute("BEGIN")
        for t, (cols, rows) in data.items():
            marks = ",".join(f"?{i + 1}" for i in range(len(cols)))
            conn.executemany(f"INSERT INTO {t}({','.join(cols)}) VALUES ({marks})", rows)
        conn.execute("COMMIT")
        elapsed = time.perf_counter() - start
        conn.close()
        best = elapsed if best is None else min(best, elapsed)
    return best, {t: len(rows) for t, (_, rows) in data.items()}


for n in counts:
    lib = os.path.join(work, f"lib{n}")
    generate(lib, n)
    first = second = None
    for r in range(runs):
        shutil.rmtree(os.path.join(lib, ".index"), ignore_errors=True)
        t, out = scan(lib)
        first = t if first is None else min(first, t)
        t2, out2 = scan(lib)
        second = t2 if second is None else min(second, t2)
        if out2 != out:
            sys.exit(f"second scan reported {out2}, first {out}")
    # A tenth of the files edited (another tenth each run), then scanned again.
    changed = None
    paths = sorted(os.path.join(dp, f) for dp, _, fs in os.walk(os.path.join(lib, "items"))
                   for f in fs)
    edit_rnd = random.Random(7)
    for r in range(runs):
        for path in edit_rnd.sample(paths, len(paths) // 10):
            with open(path, "a", encoding="utf-8") as f:
                f.write(f"% 修改 {r}\n")
        t, _ = scan(lib)
        changed = t if changed is None else min(changed, t)
    # A tenth of the files with only a filter value edited (their searched texts unchanged).
    meta_changed = None
    for r in range(runs):
        for path in edit_rnd.sample(paths, len(paths) // 10):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            text = re.sub(r"^%% difficulty: (\d+)$",
                          lambda m: f"%% difficulty: {(int(m.group(1)) + 1) % 101}", text,
                          count=1, flags=re.M)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        t, _ = scan(lib)
        meta_changed = t if meta_changed is None else min(meta_changed, t)
    floor_s, rows = floor(os.path.join(lib, ".index", "lib.db"), work)
    print(f"{n} questions: {out}")
    print(f"  rows inserted by the floor: {rows}")
    print(f"  first scan   {first:8.2f} s  {n / first:10.0f} questions/s")
    print(f"  second scan  {second:8.2f} s  {n / second:10.0f} questions/s")
    print(f"  re-scan, 10 % of the files changed  {changed:8.2f} s  "
          f"({changed / first:.2f} of the first scan, target <= 0.25)")
    print(f"  re-scan, difficulty of 10 % of the files changed  {meta_changed:8.2f} s  "
          f"({meta_changed / first:.2f} of the first scan)")
    print(f"  bare insert  {floor_s:8.2f} s  {n / floor_s:10.0f} questions/s")
    print(f"  first scan / bare insert: {first / floor_s:.2f}x (target <= 2x)")
    shutil.rmtree(lib)
PY
