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
# RUNS the number of rounds per figure (default 3). Each round times the staging, the approval
# and their two floors, as separate processes in one run; every other round runs the floors
# first. A figure is the median over the rounds, a ratio the median of the rounds' ratios. The
# floors write what an untimed first round staged and approved.
# PERF=1 records a profile of the first round's staging and approval (perf record -g) and
# prints its top;
# REVIEW=1 approves the staged candidates as OCR ones in one batch approval for review
# (`inbox_batch_approve_for_review`) instead of one `import_approve` each.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${KOVRIN_BIN:-$root/build/bin/kovrin}"
road="${KOVRIN_ROAD_BIN:-$root/build/bin/kovrin_import_road_bench}"
runs="${RUNS:-3}"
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
import json, os, random, shutil, statistics, subprocess, sys, time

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


def program(lib, inputs, scratch, phase, profile=None):
    cmd = [road, lib, inputs, scratch]
    if profile:
        cmd = ["perf", "record", "-g", "-q", "-o", profile, "--"] + cmd
    env = dict(os.environ, KOVRIN_BENCH_PHASES=phase)
    return json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True,
                                     env=env).stdout)


def profile_report(data, what):
    report = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                             "--percent-limit", "1.5", "-g", "none"],
                            capture_output=True, text=True).stdout
    print(f"--- profile, {what} ---")
    print("\n".join(l for l in report.splitlines() if l and not l.startswith("#")))


def seed(m, n):
    """An untimed round that leaves what the floors write: the candidate files a staging of the
    texts makes (for the staging floor) and the question folders their approval makes (for
    copy + scan), so that every timed round can run its floors before or after its own steps."""
    base = os.path.join(work, f"lib{m}")
    lib = os.path.join(work, f"seed{m}-{n}")
    shutil.copytree(base, lib, symlinks=True)
    inputs = os.path.join(work, f"texts{m}-{n}.json")
    scratch = lib + "-scratch"
    os.makedirs(scratch)
    program(lib, inputs, scratch, "stage")
    staged = os.path.join(work, f"seed-staged{m}-{n}")
    shutil.copytree(os.path.join(lib, ".pending-import"), os.path.join(staged, ".pending-import"))
    before = items(lib)
    got = program(lib, inputs, scratch, "approve")
    if got["approved"] != n:
        sys.exit(f"the seed round approved {got['approved']} of {n}")
    approved = os.path.join(work, f"seed-items{m}-{n}")
    os.makedirs(approved)
    for name in sorted(items(lib) - before):
        shutil.copytree(os.path.join(lib, "items", name), os.path.join(approved, name))
    for d in (lib, scratch):
        shutil.rmtree(d)
    return staged, approved


def one_round(m, n, r, staged, approved):
    """One round: staging and approval of the texts in a copy of the library, and their floors
    (the seed's candidate files written durably; the seed's question folders copied into another
    copy of the library, then `kovrin scan` of it). Even rounds run the steps first and the floors
    after, odd rounds the floors first."""
    base = os.path.join(work, f"lib{m}")
    lib = os.path.join(work, f"run{m}-{n}-{r}")
    floor_lib = lib + "-floor"
    shutil.copytree(base, lib, symlinks=True)
    shutil.copytree(base, floor_lib, symlinks=True)
    inputs = os.path.join(work, f"texts{m}-{n}.json")
    scratch = lib + "-scratch"
    os.makedirs(scratch)
    got = {}
    profile = os.path.join(work, f"perf{m}-{n}.data") if perf and r == 0 else None
    before = items(lib)

    def stage():
        out = program(lib, inputs, scratch, "stage", profile and profile + ".stage")
        if out["candidates"] != n:
            sys.exit(f"staged {out['candidates']} of {n}")
        got.update(stage_s=out["stage_s"], stage_cpu_s=out["stage_cpu_s"],
                   duplicates=out["duplicates"])

    def approve():
        out = program(lib, inputs, scratch, "approve", profile and profile + ".approve")
        if out["approved"] != n or len(items(lib) - before) != n:
            sys.exit(f"approved {out['approved']} of {n}")
        got.update(approve_s=out["approve_s"], approve_cpu_s=out["approve_cpu_s"])

    def stage_floor():
        got["floor_s"] = program(staged, inputs, scratch, "floor")["floor_s"]

    def copy_scan():
        # The approval's floor: the new question folders copied into the library's copy, then
        # a scan of it (its index already holds the M questions, as the approving library's did).
        start = time.perf_counter()
        os.makedirs(os.path.join(floor_lib, "items"), exist_ok=True)
        for name in sorted(os.listdir(approved)):
            shutil.copytree(os.path.join(approved, name), os.path.join(floor_lib, "items", name))
        scan(floor_lib)
        got["copy_scan_s"] = time.perf_counter() - start

    steps = [stage, approve, stage_floor, copy_scan]
    if r % 2:
        steps = [stage_floor, copy_scan, stage, approve]
    for step in steps:
        step()
    for d in (lib, floor_lib, scratch):
        shutil.rmtree(d)
    if profile:
        profile_report(profile + ".stage", f"staging {n} candidates into {m} questions")
        profile_report(profile + ".approve", f"approving {n} candidates into {m} questions")
    return got


rows = []
load_before = os.getloadavg()
for m in libraries:
    base = os.path.join(work, f"lib{m}")
    generate(base, m)
    scan(base)
    bodies = library_bodies(base, m) if m else []
    for n in counts:
        with open(os.path.join(work, f"texts{m}-{n}.json"), "w", encoding="utf-8") as f:
            json.dump(texts(n, bodies), f, ensure_ascii=False)
        staged, approved = seed(m, n)
        rounds = [one_round(m, n, r, staged, approved) for r in range(runs)]
        shutil.rmtree(staged)
        shutil.rmtree(approved)
        med = {k: statistics.median(g[k] for g in rounds)
               for k in ("stage_s", "stage_cpu_s", "floor_s", "approve_s", "approve_cpu_s",
                         "copy_scan_s")}
        med["stage_ratio"] = statistics.median(g["stage_s"] / g["floor_s"] for g in rounds)
        med["approve_ratio"] = statistics.median(g["approve_s"] / g["copy_scan_s"]
                                                 for g in rounds)
        med["duplicates"] = rounds[0]["duplicates"]
        rows.append((m, n, med))
    shutil.rmtree(base)
load_after = os.getloadavg()

print(f"{runs} rounds each, floors before the steps in every other round; medians, the ratios "
      f"per round. Load average {load_before[0]:.1f} before, {load_after[0]:.1f} after, "
      f"{os.cpu_count()} processors")
print("library  candidates  dups | stage s (cpu)   write floor  ratio | approve s (cpu)  "
      "copy+scan  ratio")
for m, n, g in rows:
    print(f"{m:7d}  {n:10d}  {g['duplicates']:4d} | {g['stage_s']:7.2f} ({g['stage_cpu_s']:5.2f})"
          f"  {g['floor_s']:11.2f}  {g['stage_ratio']:5.2f} | "
          f"{g['approve_s']:7.2f} ({g['approve_cpu_s']:5.2f})  {g['copy_scan_s']:9.2f}  "
          f"{g['approve_ratio']:5.2f}")
print("goals: staging <= 3x the write floor, approval <= 3x copy + scan")
PY
