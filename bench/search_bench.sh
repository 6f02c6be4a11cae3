#!/usr/bin/env bash
# Search latency on generated libraries of 10,000 and 100,000 questions. In process (Google
# Benchmark): per query the indexed search, the single statement it replaced and the raw
# full-text lookup of the same words (one SELECT per word, joined by INTERSECT). Whole process:
# `kovrin search` beside the bare sqlite3 program making the same lookups in the same index as
# one statement (the rows of each word from the full-text indexes, type and
# subject from the row table, the subjects in the search's order), both timed as whole
# processes, start included. For every query the script first checks that the sqlite3 lookup
# prints exactly the ids `kovrin search` prints, in the same order, and fails when one differs.
# Run on demand (not in CI):
#   bench/search_bench.sh [extra Google Benchmark flags]
# Builds kovrin_app_bench and kovrin in build/ first. KOVRIN_BIN_BEFORE names a second program
# to time beside this one (an older build). The generated libraries take minutes to index; set
# KOVRIN_SEARCH_BENCH_DIR to a folder to keep them between runs (default: a temporary folder
# removed at the end). Last, the longest queries the search takes, on a copy of the
# 100,000-question library with a question of 2 MB added (the kept library is not changed).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
cmake -S . -B build -G Ninja -Wno-dev >/dev/null
cmake --build build -j4 --target kovrin_app_bench kovrin
command -v sqlite3 >/dev/null || {
  echo "search_bench: the sqlite3 program is missing (Debian package sqlite3)" >&2
  exit 1
}

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-search-bench-scratch.XXXXXX")"
if [[ -z "${KOVRIN_SEARCH_BENCH_DIR:-}" ]]; then
  KOVRIN_SEARCH_BENCH_DIR="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-search-bench.XXXXXX")"
  trap 'rm -rf "$KOVRIN_SEARCH_BENCH_DIR" "$scratch"' EXIT
else
  trap 'rm -rf "$scratch"' EXIT
fi
export KOVRIN_SEARCH_BENCH_DIR
build/bin/kovrin_app_bench --benchmark_filter='BM_Search' "$@"

python3 - "$KOVRIN_SEARCH_BENCH_DIR" "$scratch" build/bin/kovrin "${KOVRIN_BIN_BEFORE:-}" <<'PY'
import os, statistics, subprocess, sys, time

bench_dir, scratch, programs = sys.argv[1], sys.argv[2], [p for p in sys.argv[3:] if p]
# The query words of the in-process cases, as CLI runs: alone, with a type, with a subject.
WORDS = ["函数", "三角函数", "焦点", "求", "值", "函数 单调递增", "函数 周期", "导数 斜率",
         "函数，", "量子", "周期", "数列"]
CASES = [[w] for w in WORDS] + [[w, "--type", "单选题"] for w in WORDS] + \
        [[w, "--subject", "数学"] for w in WORDS[:11]]
RUNS = 7
LIVE = "src_file NOT IN (SELECT path FROM files WHERE tombstoned=1)"
# The question types the search reads by kind; any other name is matched in the type text.
KIND_TYPES = {
    "单选题": "kind='choice' AND choice_arity='single'",
    "多选题": "kind='choice' AND choice_arity='multi'",
    "选择题": "kind='choice'",
}


def quote(text):
    return "'" + text.replace("'", "''") + "'"


def escape_like(text):
    return "".join("\\" + c if c in "%_\\" else c for c in text)


def word_rows(word):
    """The rows whose text or search line holds `word`, from the indexes alone: the trigram
    phrase for three or more characters; for shorter words the trigrams that begin with it and
    the index of each text's last two characters (where no trigram begins). Exact for words of
    characters that the trigram table folds to themselves alone, as the queries here are; the
    id check below would tell otherwise."""
    if len(word) >= 3:
        return "SELECT rowid FROM questions WHERE questions MATCH " + quote(
            '"' + word.replace('"', '""') + '"')
    w = quote(word)
    starts = f"SELECT doc FROM temp.terms WHERE term >= {w} AND term < {w} || char(1114111)"
    if len(word) == 2:
        tails = (f"SELECT rid FROM question_rowids WHERE tbl=0 AND (tail={w} COLLATE NOCASE OR "
                 f"meta_tail={w} COLLATE NOCASE)")
    else:
        p = quote("%" + escape_like(word) + "%")
        tails = (f"SELECT rid FROM question_rowids WHERE tbl=0 AND (tail LIKE {p} ESCAPE '\\' OR "
                 f"meta_tail LIKE {p} ESCAPE '\\')")
    return starts + " UNION " + tails


def type_clause(name):
    if name == "全部":
        return None
    rest = name.replace("题", "")
    qtype = f"qtype LIKE {quote('%' + escape_like(rest) + '%')} ESCAPE '\\'" if rest else None
    if name in KIND_TYPES:
        return "(" + KIND_TYPES[name] + ")"
    if name == "填空题":
        return "(kind='fill'" + (" AND " + qtype if qtype else "") + ")"
    if name == "计算题":
        return "(kind NOT IN ('choice','material')" + (" AND " + qtype if qtype else "") + ")"
    return "(" + qtype + ")" if qtype else None


def anchor_sql(case):
    """The lookup `kovrin search` makes for `case`, as one statement for the sqlite3 program:
    the rows of every word intersected, the type and subject read from the row table, live
    files only, the subjects in the search's order (most questions first, ties by name), each
    subject's rows in row order."""
    query, type_name, subject = case[0], None, None
    for i in range(1, len(case), 2):
        if case[i] == "--type":
            type_name = case[i + 1]
        elif case[i] == "--subject":
            subject = case[i + 1]
    words = query.split()
    where = [LIVE]
    if subject is not None:
        where.append("subject=" + quote(subject))
    if type_name is not None and type_clause(type_name):
        where.append(type_clause(type_name))
    where += ["rid IN (" + word_rows(w) + ")" for w in words]
    sql = "SELECT qid FROM question_rows WHERE " + " AND ".join(where)
    if subject is not None:
        sql += " ORDER BY rid;"
    else:
        sql = ("WITH counts(subject, n) AS (SELECT subject, count(*) FROM question_rows WHERE "
               + LIVE + " GROUP BY subject) " + sql
               + " ORDER BY (SELECT n FROM counts WHERE counts.subject=question_rows.subject) "
               "DESC, subject, rid;")
    if any(len(w) < 3 for w in words):
        sql = "CREATE VIRTUAL TABLE temp.terms USING fts5vocab(main, questions, instance); " + sql
    return sql


def sqlite_cmd(db, sql):
    return ["sqlite3", "-init", "/dev/null", "-batch", "-readonly", db, sql]


def ids_of(cmd):
    r = subprocess.run(cmd, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"search_bench: {cmd[0]} failed: {r.stderr.strip()}")
    return r.stdout.split("\n")[:-1] if r.stdout else []


def timed_together(cmds):
    """Median whole-process time of each command, the runs interleaved so that all of them
    meet the same page cache."""
    times = [[] for _ in cmds]
    for _ in range(RUNS):
        for i, cmd in enumerate(cmds):
            t = time.perf_counter()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            times[i].append(time.perf_counter() - t)
    return [statistics.median(t) for t in times]


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def ms(v):
    return f"{1000 * v:7.1f}"


empty = os.path.join(scratch, "empty")
os.makedirs(empty)
failed = False
for size in (10000, 100000):
    lib = os.path.join(bench_dir, f"lib-{size}")
    if not os.path.isdir(lib):
        continue
    db = os.path.join(lib, ".index", "lib.db")
    searches = {prog: [[prog, "search", c[0], "--lib", lib, *c[1:]] for c in CASES]
                for prog in programs}
    anchors = [sqlite_cmd(db, anchor_sql(c)) for c in CASES]
    # The bare lookup is a measure of the search only if it does the same work: the same ids,
    # in the same order.
    for prog in programs:
        differ = 0
        for case, search, anchor in zip(CASES, searches[prog], anchors):
            got, want = ids_of(search), ids_of(anchor)
            if got != want:
                differ += 1
                print(f"  ids differ: {' '.join(case)}: {prog} {len(got)}, sqlite3 {len(want)}")
        if differ:
            print(f"{size} questions: {prog} and the sqlite3 lookup differ in {differ} of "
                  f"{len(CASES)} queries")
            failed = failed or prog == programs[0]
    if failed:
        break
    starts = timed_together([sqlite_cmd(db, "SELECT 1;")] +
                            [[p, "search", "x", "--lib", empty] for p in programs])
    per_query = [timed_together([a] + [searches[p][i] for p in programs])
                 for i, a in enumerate(anchors)]
    bare = [t[0] for t in per_query]
    print(f"{size} questions, {len(CASES)} queries (ids checked equal), whole process with its "
          f"start, median of {RUNS} runs per query, ms:")
    print(f"  sqlite3, the same lookup median {ms(statistics.median(bare))}  p95 {ms(pct(bare, 0.95))}"
          f"  (start alone {1000 * starts[0]:.1f})")
    for k, prog in enumerate(programs, start=1):
        ts = [t[k] for t in per_query]
        ratio = [t / r for t, r in zip(ts, bare)]
        print(f"  {prog}: median {ms(statistics.median(ts))}  p95 {ms(pct(ts, 0.95))}"
              f"  (start alone {1000 * starts[k]:.1f}); per query over sqlite3: median "
              f"{statistics.median(ratio):.2f}x, p95 {pct(ratio, 0.95):.2f}x, "
              f"max {max(ratio):.2f}x")
        for c, t, r, q in sorted(zip(CASES, ts, bare, ratio), key=lambda x: -x[3])[:5]:
            print(f"    {' '.join(c):24s} {ms(t)} ms against {ms(r)}  ({q:.2f}x)")
sys.exit(1 if failed else 0)
PY

# The longest queries the search takes (2,000 characters, 200 words), whole process, on a
# copy of the 100,000-question library with a question of 2 MB added (one file, then a scan).
# The copy is made in the scratch folder and removed at the end; the kept library is unchanged.
python3 - "$KOVRIN_SEARCH_BENCH_DIR/lib-100000" "$scratch" build/bin/kovrin <<'PY'
import hashlib, os, random, shutil, subprocess, sys, time

kept, scratch, prog = sys.argv[1], sys.argv[2], sys.argv[3]
if not os.path.isdir(kept):
    sys.exit(0)


def index_digest(lib):
    h = hashlib.sha256()
    for name in sorted(os.listdir(os.path.join(lib, ".index"))):
        h.update(name.encode())
        with open(os.path.join(lib, ".index", name), "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
    return h.hexdigest(), sorted(os.listdir(lib))


kept_before = index_digest(kept)
lib = os.path.join(scratch, "lib-100000-big")
t = time.perf_counter()
subprocess.run(["cp", "-a", kept, lib], check=True)
print(f"(copied the 100,000-question library in {time.perf_counter() - t:.1f} s)")
SENTENCES = ["已知函数在区间上单调递增，求参数的取值范围。", "三角函数的图像与性质，求其周期。",
             "等差数列的前若干项和为定值，求通项公式。", "抛物线的焦点在坐标轴上，求其标准方程。",
             "牛顿第二定律指出物体加速度与合外力成正比。", "光合作用的场所是叶绿体。"]
cycle = "".join(SENTENCES)
big_dir = os.path.join(lib, "big.q")
os.makedirs(big_dir)
body = cycle * (2 * 1024 * 1024 // len(cycle.encode()) + 1)
with open(os.path.join(big_dir, "source.kvq"), "w", encoding="utf-8") as f:
    f.write("%%KOVRIN-META v=0.1\n%% id: big2mb\n%% type: 解答题\n%% subject: 数学\n"
            "%%END-META\n\\begin{question}\n" + body + "\n\\end{question}\n")
subprocess.run([prog, "scan", lib, "--json"], check=True, stdout=subprocess.DEVNULL)

rnd = random.Random(3)
chars = sorted(set(cycle) - set("，。"))
pairs = []
while len(pairs) < 200:
    w = rnd.choice(chars) + rnd.choice(chars)
    if w not in pairs:
        pairs.append(w)
text = cycle * 20
CASES = {
    "one word of 2000 characters the 2 MB question holds": [text[:2000]],
    "one word of 2000 characters (函数 x1000)": ["函数" * 1000],
    "200 distinct two-character words": [" ".join(pairs)],
    "200 one-character words": [" ".join(text[:200])],
    "200 words of nine characters": [" ".join(text[i * 7:i * 7 + 9] for i in range(200))],
    "函数 (the 2 MB question holds it 100,000 times)": ["函数"],
}
print("100000 questions and one of 2 MB, the longest queries, whole process, best of 3, ms:")
for name, args in CASES.items():
    best = None
    for _ in range(3):
        t = time.perf_counter()
        r = subprocess.run([prog, "search", args[0], "--lib", lib], capture_output=True)
        el = time.perf_counter() - t
        best = el if best is None else min(best, el)
    print(f"  {1000 * best:8.1f}  exit {r.returncode}, {len(r.stdout.split())} ids  {name}")
shutil.rmtree(lib)
if index_digest(kept) != kept_before:
    sys.exit("search_bench: the kept 100,000-question library changed")
PY
