#!/usr/bin/env bash
# Times the import road of pasted structured text (no AI): staging N texts of one question each
# into a library of M questions (`import_stage_texts`, duplicate marks included) and approving
# every staged candidate (`import_approve`, one call each), beside their floors: the durable
# write of the same candidate files, and copying the approved question files into a copy of the
# library followed by `kovrin scan` of it. Goals: staging <= 3x its floor, approval <= 3x its.
# One text in ten is the body of a library question (a content-hash duplicate) and one in ten
# that body with a word added (a full-text duplicate), so the duplicate marks have work to do.
# Run on demand (not in CI):  bench/import_road_bench.sh [candidate-count...]
# LIBRARIES the library sizes (default "0 10000"); counts default to 100 1000 10000.
# KOVRIN_BIN and KOVRIN_ROAD_BIN override the programs (default: build/bin of this checkout);
# RUNS the number of timed runs per figure (default 1; the best run counts);
# PERF=1 records a profile of each run (perf record -g) beside the figures and prints its top;
# REVIEW=1 approves the staged candidates as OCR ones in one batch approval for review
# (`inbox_batch_approve_for_review`) instead of one `import_approve` each.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KOVRIN_BIN:-$root/build/bin/kovrin}"
road="${KOVRIN_ROAD_BIN:-$root/build/bin/kovrin_import_road_bench}"
runs="${RUNS:-1}"
libraries="${LIBRARIES:-0 10000}"
counts=("$@")
[[ ${#counts[@]} -gt 0 ]] || counts=(100 1000 10000)

for p in "$bin" "$road"; do
  if [[ ! -x "$p" ]]; then
    echo "no program at $p; build first" >&2
    exit 1
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kovrin-import-road.XXXXXX")"
trap 'rm -rf "$work"' EXIT

KOVRIN_BENCH_REVIEW="${REVIEW:-0}" KOVRIN_BENCH_DIR="$root/bench" python3 - "$bin" "$road" "$work" "$runs" "$libraries" \
  "${counts[@]}" <<'PY'
import json, os, random, shutil, subprocess, sys, time

sys.path.insert(0, os.environ["KOVRIN_BENCH_DIR"])
from bench_library import SENTENCES, generate

bin_path, road, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
libraries = [int(m) for m in sys.argv[5].split()]
counts = [int(c) for c in sys.argv[6:]]
perf = os.environ.get("PERF") == "1"


def scan(lib):
    subprocess.run([bin_path, "scan", lib, "--json"], check=True, capture_output=True)


def library_bodies(lib, m):
    """The part after the META block of up to 200 library questions of the library's subject
    (a pasted text takes that subject, and the full-text check looks only within it)."""
    bodies = []
    for i in range(m):
        path = os.path.join(lib, "items", f"q{i:07d}.q", "source.kvq")
        with open(path, encoding="utf-8") as f:
            meta, body = f.read().split("%%END-META\n", 1)
        if "\n%% subject: 数学\n" in meta:
            bodies.append(body)
        if len(bodies) == 200:
            break
    return bodies


def texts(n, bodies):
    rnd = random.Random(9)
    out = []
    for i in range(n):
        if bodies and i % 10 == 0:
            content = bodies[(i // 10) % len(bodies)]
        elif bodies and i % 10 == 5:
            content = bodies[(i // 10) % len(bodies)].replace("\\begin{choices}", "（新增一句）\\begin{choices}", 1)
        else:
            body = "".join(rnd.choice(SENTENCES) for _ in range(3))
            content = ("\\begin{question}\n" + body + f"粘贴第{i}题。\n"
                       "\\begin{choices}\n\\item 甲\n\\item* 乙\n\\item 丙\n\\item 丁\n"
                       "\\end{choices}\n\\end{question}\n")
        out.append({"fileName": f"粘贴{i}.txt", "content": content})
    return out


def items(lib):
    d = os.path.join(lib, "items")
    return set(os.listdir(d)) if os.path.isdir(d) else set()


def one_run(m, n, r):
    base = os.path.join(work, f"lib{m}")
    lib = os.path.join(work, f"run{m}-{n}-{r}")
    floor_lib = lib + "-floor"
    shutil.copytree(base, lib, symlinks=True)
    shutil.copytree(base, floor_lib, symlinks=True)
    inputs = os.path.join(work, f"texts{m}-{n}.json")
    scratch = lib + "-scratch"
    os.makedirs(scratch)
    cmd = [road, lib, inputs, scratch]
    if perf:
        data = os.path.join(work, f"perf{m}-{n}.data")
        cmd = ["perf", "record", "-g", "-q", "-o", data, "--"] + cmd
    got = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
    if got["candidates"] != n or got["approved"] != n:
        sys.exit(f"staged {got['candidates']} and approved {got['approved']} of {n}")
    # The approval's floor: the new question folders copied into the library's copy, then a
    # scan of it (its index already holds the M questions, as the approving library's did).
    new = sorted(items(lib) - items(floor_lib))
    if len(new) != n:
        sys.exit(f"{len(new)} new question folders, {n} approved")
    start = time.perf_counter()
    os.makedirs(os.path.join(floor_lib, "items"), exist_ok=True)
    for name in new:
        shutil.copytree(os.path.join(lib, "items", name), os.path.join(floor_lib, "items", name))
    scan(floor_lib)
    got["copy_scan_s"] = time.perf_counter() - start
    for d in (lib, floor_lib, scratch):
        shutil.rmtree(d)
    if perf:
        report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                                 "--percent-limit", "1.5", "-g", "none"],
                                capture_output=True, text=True).stdout
        print(f"--- profile, {n} candidates into {m} questions ---")
        print("\n".join(l for l in report.splitlines() if l and not l.startswith("#")))
    return got


rows = []
for m in libraries:
    base = os.path.join(work, f"lib{m}")
    generate(base, m)
    scan(base)
    bodies = library_bodies(base, m) if m else []
    for n in counts:
        with open(os.path.join(work, f"texts{m}-{n}.json"), "w", encoding="utf-8") as f:
            json.dump(texts(n, bodies), f, ensure_ascii=False)
        best = None
        for r in range(runs):
            got = one_run(m, n, r)
            if best is None:
                best = got
            else:
                for k in ("stage_s", "stage_cpu_s", "floor_s", "approve_s", "approve_cpu_s",
                          "copy_scan_s"):
                    best[k] = min(best[k], got[k])
        rows.append((m, n, best))
    shutil.rmtree(base)

print("library  candidates  dups | stage s (cpu)   write floor  ratio | approve s (cpu)  "
      "copy+scan  ratio")
for m, n, g in rows:
    print(f"{m:7d}  {n:10d}  {g['duplicates']:4d} | {g['stage_s']:7.2f} ({g['stage_cpu_s']:5.2f})"
          f"  {g['floor_s']:11.2f}  {g['stage_s'] / g['floor_s']:5.2f} | "
          f"{g['approve_s']:7.2f} ({g['approve_cpu_s']:5.2f})  {g['copy_scan_s']:9.2f}  "
          f"{g['approve_s'] / g['copy_scan_s']:5.2f}")
print("goals: staging <= 3x the write floor, approval <= 3x copy + scan")
PY
