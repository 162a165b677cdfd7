#!/usr/bin/env python3
"""Measures the tests with a random sample of small mutants.

Sites are drawn uniformly over the executable lines of library code: the
line tables of the release objects of the camera, dispatcher, detection,
docking, inference, depth and point-cloud libraries (their .cpp files; tests,
tools, stand-ins, bench, fuzz, headers and kernels left out). Sites are taken
in draw order; on each one small mutant is made (boundary by one, flipped
comparison, swapped operator, dropped statement, constant changed, ...). A
line on which no mutant compiles is replaced by the next line drawn. For each
mutant the library's test programs are rebuilt and run whole (each program
bounded by its own whole-run time-out, the one ctest gives
<program>.one_process), then the file is restored. A mutant is caught when a
program fails (or runs out of time) with it and passes without it: every
program that would decide a kill is run again without the mutant, each time.
A program that fails there too is a flake for that site (listed in the
table) and the mutant is run again without it; a program that has failed
without a mutant twice is left out from then on.

Usage (from a clean clone of its own, built once with the release settings):
  scripts/mutant-sample.py --seed 4711 --count 40 --build build [--jobs 2]
        [--timeout S] [--libs camera,depth] [--out mutants] [--list-only]
        [--all-programs] [--full-baseline] [--replay OTHER/results.jsonl]

--replay runs the mutants another sample tried, in its order, on this clone
(say, an older revision, to score its tests on the same mutants): each site
is found by its line's text (the nearest line with the same text), a site
whose line is not here is recorded "absent" and not counted. It follows the
other run while that one is still going, until the other writes its "done".

Writes <out>/results.md (the table: site, mutant, caught / survived /
no-compile, the program and test that caught it) and <out>/results.jsonl
(one record per tried line; a second run with the same arguments goes on
where the first stopped). Survivors still have to be judged by hand:
equivalent mutants are counted apart.

Time: the first mutant of a library builds all of that library's test
programs (the test objects of a new clone are not in a shared cache); later
mutants recompile one file and relink the programs. A mutant caught early is
quick (programs whose names share words with the file run first, and the run
stops at the first failing program); a survivor runs every program.
"""
import argparse
import json
import os
import random
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Library: (object targets, test program prefixes, program prefixes left out).
LIBRARIES = {
    "camera": (["Melquist_objs", "melquist_wire"], ["cam_"], []),
    "dispatcher": (["ResultDispatcher", "ov_module_log"], ["rd_"], []),
    "detection": (["Sorbanet_objs", "sam3_stubs"], ["detection_"], []),
    "docking": (["QuorlHarbent_objs"], ["docking_"], []),
    "inference": (["Pramfel_objs", "ZorvuCommon_objs", "ZorvuV2_objs", "ZorvuV3_objs", "ZorvuLite_objs"],
                  ["pramfel_", "zorvu_common_", "zorvu_v2_", "zorvu_v3_", "zorvu_lite_"], ["zorvu_lite_pack_"]),
    "depth": (["Karvond_objs"], ["karvond_"], []),
    "pointcloud": (["selvatrix_core"], ["selvatrix_"], []),
}
LEFT_OUT = re.compile(r"(^|/)(tests?|tools|fuzz|bench|opencl|stubs?|standins?|testing)(/|$)|stand_?in|_stub")


def log(*a):
    print(time.strftime("%H:%M:%S"), *a, flush=True)


# ---------------------------------------------------------------- sites

def library_objects(build):
    """(library, object path relative to build, source path relative to ROOT)."""
    out = []
    for lib, (targets, _, _) in LIBRARIES.items():
        for tdir in build.rglob("CMakeFiles/*.dir"):
            if tdir.name[:-4] not in targets:
                continue
            src_base = ROOT / tdir.parent.parent.relative_to(build)
            for obj in tdir.rglob("*.cpp.o"):
                src = (src_base / obj.relative_to(tdir)).with_suffix("")
                if not src.is_file():
                    continue
                rel = src.resolve().relative_to(ROOT).as_posix()
                if LEFT_OUT.search(rel):
                    continue
                out.append((lib, obj.relative_to(build).as_posix(), rel))
    return sorted(set(out))


def executable_lines(build, obj, src):
    """Lines of src that the object's line table lists."""
    text = subprocess.run(["objdump", "--dwarf=decodedline", str(build / obj)], capture_output=True, text=True,
                          check=True).stdout
    name = os.path.basename(src)
    lines = set()
    for row in text.splitlines():
        parts = row.split()
        if len(parts) >= 3 and parts[0] == name and parts[1].isdigit():
            lines.add(int(parts[1]))
    return lines


def all_sites(build, libs):
    sites = {}
    objects = {}
    for lib, obj, src in library_objects(build):
        if libs and lib not in libs:
            continue
        objects.setdefault(src, []).append(obj)
        for line in executable_lines(build, obj, src):
            sites[(src, line)] = lib
    return sorted((src, line, lib) for (src, line), lib in sites.items()), objects


# ---------------------------------------------------------------- mutants

def mask(line):
    """The line with string and character literals and comments blanked."""
    out, i, n = [], 0, len(line)
    while i < n:
        c = line[i]
        if c in "\"'":
            j = i + 1
            while j < n and line[j] != c:
                j += 2 if line[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
            continue
        if line.startswith("//", i):
            out.append(" " * (n - i))
            break
        out.append(c)
        i += 1
    return "".join(out)[:n].ljust(n)


SWAP = {"<": "<=", "<=": "<", ">": ">=", ">=": ">", "==": "!=", "!=": "==", "&&": "||", "||": "&&", "+": "-",
        "-": "+", "*": "/", "/": "*", "true": "false", "false": "true", "+=": "-=", "-=": "+="}
OPERATOR = re.compile(r"(?<= )(<=|>=|==|!=|&&|\|\||\+=|-=|<|>|\+|-|\*|/)(?= )")
BOOL = re.compile(r"\b(true|false)\b")
INT = re.compile(r"(?<![\w.])(\d+)([uUlL]*)(?![\w.'])")
FLOAT = re.compile(r"(?<![\w.])(\d+\.\d*(?:[eE][-+]?\d+)?)([fF]?)(?![\w.])")
NOT = re.compile(r"!(?=[\w(])")
DECL_START = re.compile(r"^(return|case|default|const|static|auto|using|typedef|template|namespace|class|struct|"
                        r"enum|public|private|protected|else|do)\b")


def candidates(lines, idx):
    """Possible mutants of lines[idx]: (kind, start, end, replacement)."""
    line = lines[idx]
    m = mask(line)
    stripped = m.strip()
    if not stripped or stripped.startswith(("#", "/*")) or re.match(r"\*(\s|/|$)", stripped):
        return []
    out = []
    for mo in OPERATOR.finditer(m):
        if mo.group(1) in ("<", ">") and re.search(r"(template|<<|>>|->)", m[max(0, mo.start() - 2):mo.end() + 2]):
            continue
        out.append(("operator", mo.start(1), mo.end(1), SWAP[mo.group(1)]))
    for mo in BOOL.finditer(m):
        out.append(("constant", mo.start(1), mo.end(1), SWAP[mo.group(1)]))
    for mo in FLOAT.finditer(m):
        v = float(mo.group(1))
        out.append(("constant", mo.start(1), mo.end(1), repr(v + 1.0 if v < 2.0 else v * 1.25)))
    for mo in INT.finditer(m):
        if FLOAT.search(m[max(0, mo.start() - 1):mo.end() + 2]):
            continue
        v = int(mo.group(1))
        out.append(("boundary", mo.start(1), mo.end(1), str(v + 1 if v < 2 else v - 1)))
    for mo in NOT.finditer(m):
        out.append(("negation", mo.start(), mo.end(), ""))
    prev = mask(lines[idx - 1]).strip() if idx > 0 else ";"
    starts = not prev or prev.endswith((";", "{", "}", ":")) or prev.startswith("//")
    if (starts and stripped.endswith(";") and stripped.count("(") == stripped.count(")")
            and not DECL_START.match(stripped)):
        lead = len(line) - len(line.lstrip())
        out.append(("drop", lead, len(line.rstrip("\n")), ";  // dropped"))
    return out


def apply(lines, idx, cand):
    _, s, e, rep = cand
    line = lines[idx]
    return lines[:idx] + [line[:s] + rep + line[e:]] + lines[idx + 1:]


def describe(line, cand):
    kind, s, e, rep = cand
    if kind == "drop":
        return "drop: " + line.strip()
    return f"{kind}: '{line[s:e]}' -> '{rep}' in `{line.strip()}`"


# ---------------------------------------------------------------- build and run

def ninja(build, targets, jobs, log_file):
    with open(log_file, "w") as f:
        return subprocess.run(["ninja", "-C", str(build), f"-j{jobs}", "-k", "1"] + targets, stdout=f,
                              stderr=subprocess.STDOUT).returncode == 0


def programs_of(build, lib):
    _, prefixes, excluded = LIBRARIES[lib]
    names = []
    for f in sorted((build / "whole").glob("*.cmd")):
        n = f.stem
        if any(n.startswith(p) for p in prefixes) and not any(n.startswith(p) for p in excluded):
            names.append(n)
    return names


def tokens(text):
    return {t for t in re.split(r"[^a-z0-9]+", text.lower()) if len(t) >= 3}


def ordered(programs, src):
    """Programs whose names share words with the source path first."""
    want = tokens(src)
    return sorted(programs, key=lambda p: -len(tokens(p) & want))


def run_programs(build, programs, timeout, jobs, logs, stop_on_fail=True):
    """Runs programs, `jobs` at once, each bounded by `timeout` or else by its
    own whole-run time-out; (failed programs {name: (rc, tests)})."""
    pending = list(programs)
    running = {}
    failed = {}
    while pending or running:
        while pending and len(running) < jobs and not (failed and stop_on_fail):
            name = pending.pop(0)
            lines = (build / "whole" / f"{name}.cmd").read_text().splitlines()
            log_file = logs / f"{name}.log"
            f = open(log_file, "w")
            p = subprocess.Popen(lines[2:] + ["--gtest_color=no"], cwd=lines[0], stdout=f, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
            running[name] = (p, f, time.time(), log_file, timeout or int(lines[1]))
        if not pending and not running:
            break
        if failed and stop_on_fail and not running:
            break
        time.sleep(0.2)
        for name, (p, f, t0, log_file, limit) in list(running.items()):
            rc = p.poll()
            if rc is None and time.time() - t0 > limit:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                rc = "timeout"
            if rc is None:
                continue
            f.close()
            del running[name]
            if rc != 0:
                tests = []
                for row in Path(log_file).read_text(errors="replace").splitlines():
                    mo = re.match(r"\[  FAILED  \] (\S+\.\S+)", row)
                    if mo and mo.group(1) not in tests:
                        tests.append(mo.group(1))
                failed[name] = (rc, tests)
    return failed


# ---------------------------------------------------------------- main

class Restorer:
    def __init__(self):
        self.path = None
        self.text = None

    def save(self, path, text):
        self.path, self.text = path, text

    def restore(self):
        if self.path is not None:
            self.path.write_text(self.text)
            self.path = None


def write_table(out, records, args, baseline_bad):
    done = [r for r in records if r["result"] not in ("no-compile", "absent")]
    caught = sum(r["result"] == "caught" for r in done)
    rows = [f"# Mutant sample: seed {args.seed}, {len(done)} sites", "",
            f"Caught {caught} of {len(done)} ({100.0 * caught / max(1, len(done)):.1f} %); "
            f"lines without a compiling mutant: {sum(r['result'] == 'no-compile' for r in records)}; "
            f"sites not in this revision: {sum(r['result'] == 'absent' for r in records)}. "
            "Survivors still need judging: equivalent mutants are counted apart.", ""]
    flaky = sorted({n for r in records for n in r.get("flakes", [])})
    if flaky:
        rows += ["Programs that failed without a mutant at some site (a flake there, not a kill): " +
                 ", ".join(flaky), ""]
    if baseline_bad:
        rows += ["Programs left out (failed twice without a mutant): " + ", ".join(sorted(baseline_bad)), ""]
    rows += ["| # | site | library | mutant | result | caught by | s |", "|---|---|---|---|---|---|---|"]
    n = 0
    for r in records:
        counts = r["result"] not in ("no-compile", "absent")
        n += counts
        num = str(n) if counts else "-"
        by = r.get("caught_by", "")
        if r.get("flakes"):
            by += ("; " if by else "") + "flaky without the mutant: " + ", ".join(r["flakes"])
        mutant = r["mutant"].replace("|", "\\|")
        rows.append(f"| {num} | {r['site']} | {r['library']} | {mutant} | {r['result']} | {by} | {r['seconds']:.0f} |")
    (out / "results.md").write_text("\n".join(rows) + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, required=True)
    ap.add_argument("--count", type=int, required=True, help="sites with a compiling mutant")
    ap.add_argument("--build", required=True, help="configured release build dir of this clone")
    ap.add_argument("--jobs", type=int, default=2, help="build jobs and programs at once")
    ap.add_argument("--timeout", type=int, default=0,
                    help="seconds one test program may run (default: its own whole-run time-out)")
    ap.add_argument("--libs", default="", help="comma list of " + ",".join(LIBRARIES))
    ap.add_argument("--out", default="mutants")
    ap.add_argument("--tries", type=int, default=3, help="mutants tried on a line before it is replaced")
    ap.add_argument("--replay", default="", help="results.jsonl of another sample: run its mutants here")
    ap.add_argument("--list-only", action="store_true", help="print the drawn lines, change nothing")
    ap.add_argument("--all-programs", action="store_true", help="run every program even after one failed")
    ap.add_argument("--full-baseline", action="store_true",
                    help="run every program once without a mutant first (else each one the first time it fails)")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    libs = set(filter(None, args.libs.split(",")))
    for lib in libs:
        if lib not in LIBRARIES:
            sys.exit(f"unknown library {lib}")
    chosen = sorted(libs or LIBRARIES)

    log("building the libraries' objects and test programs")
    targets = sorted({t for lib in chosen for t in LIBRARIES[lib][0]})
    if not ninja(build, targets, args.jobs, out / "build-objects.log"):
        sys.exit(f"the libraries do not build, see {out / 'build-objects.log'}")
    sites, objects = all_sites(build, libs)
    log(f"{len(sites)} executable lines in {len(objects)} files")
    rng = random.Random(args.seed)
    order = list(range(len(sites)))
    rng.shuffle(order)
    if args.list_only:
        for i in order[:args.count]:
            src, line, lib = sites[i]
            print(f"{src}:{line} ({lib})")
        return

    if subprocess.run(["git", "-C", str(ROOT), "diff", "--quiet"]).returncode != 0:
        sys.exit("the clone has changes: run on a clean clone of its own")

    programs = {lib: programs_of(build, lib) for lib in chosen}
    # Runs without a mutant: name -> [runs, failures]. With --full-baseline
    # every program once at the start; in any case each program that would
    # decide a kill, every time.
    base_file = out / "baseline.json"
    unmutated = json.loads(base_file.read_text()) if base_file.exists() else {}
    if any(not isinstance(v, list) for v in unmutated.values()):
        unmutated = {}  # written by an older version of this script
    (out / "baseline-logs").mkdir(exist_ok=True)

    def check_unmutated(names):
        """Builds and runs `names` without a mutant; the set that failed."""
        if not ninja(build, names, args.jobs, out / "build-programs.log"):
            sys.exit(f"the test programs do not build unchanged, see {out / 'build-programs.log'}")
        bad = run_programs(build, names, args.timeout, args.jobs, out / "baseline-logs", stop_on_fail=False)
        for n in names:
            runs = unmutated.setdefault(n, [0, 0])
            runs[0] += 1
            runs[1] += n in bad
        base_file.write_text(json.dumps(unmutated, indent=0, sort_keys=True))
        return set(bad)

    if args.full_baseline:
        log("building and running every test program once without a mutant")
        check_unmutated([p for lib in chosen for p in programs[lib] if p not in unmutated])

    def bad_programs():
        """Programs left out: failed twice without a mutant."""
        return {n for n, (_, failures) in unmutated.items() if failures >= 2}

    rec_file = out / "results.jsonl"
    records = [json.loads(x) for x in rec_file.read_text().splitlines()] if rec_file.exists() else []
    seen = {r["site"] for r in records}
    restorer = Restorer()

    def stop(signum, _frame):
        restorer.restore()
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    logs = out / "logs"
    logs.mkdir(exist_ok=True)

    def try_mutant(path, text, lines, line_no, cand, src, lib, run_logs, skip):
        """'no-compile', or the failed programs ({} when it survived)."""
        restorer.save(path, text)
        path.write_text("".join(apply(lines, line_no - 1, cand)))
        try:
            if not ninja(build, objects[src], args.jobs, logs / "compile.log"):
                return "no-compile"
            progs = [p for p in ordered(programs[lib], src) if p not in bad_programs() and p not in skip]
            if not ninja(build, progs, args.jobs, logs / "build.log"):
                return "no-compile"
            return run_programs(build, progs, args.timeout, args.jobs, run_logs, stop_on_fail=not args.all_programs)
        finally:
            restorer.restore()

    def decide(path, text, lines, line_no, cand, src, lib, run_logs):
        """(failed programs that pass without the mutant, or 'no-compile';
        programs that failed without it too, a flake at this site). Each
        program that would decide the kill runs again without the mutant (the
        file is restored by then); while only flakes failed, the mutant runs
        again without them."""
        flakes = []
        while True:
            failed = try_mutant(path, text, lines, line_no, cand, src, lib, run_logs, set(flakes))
            if not isinstance(failed, dict) or not failed:
                return failed, flakes
            log("checking without the mutant:", ", ".join(sorted(failed)))
            again = check_unmutated(sorted(failed))
            kills = {n: v for n, v in failed.items() if n not in again}
            if kills:
                return kills, flakes
            flakes += sorted(again)
            log("failing without the mutant too, run again without:", ", ".join(flakes))

    def finish(record, failed, flakes):
        if flakes:
            record["flakes"] = flakes
        if failed:
            name, (rc, tests) = next(iter(failed.items()))
            record["result"] = "caught"
            record["caught_by"] = f"{name}" + (f": {', '.join(tests[:3])}" if tests else f" (exit {rc})")
        else:
            record["result"] = "survived"

    def keep(record):
        log(f"{record['site']}: {record['result']} {record.get('caught_by', '')}")
        records.append(record)
        with open(rec_file, "a") as f:
            f.write(json.dumps(record) + "\n")
        write_table(out, records, args, bad_programs())

    if args.replay:
        replay(args, objects, records, seen, logs, decide, finish, keep)
        write_table(out, records, args, bad_programs())
        log(f"done: {out / 'results.md'}")
        return

    counted = sum(r["result"] != "no-compile" for r in records)
    for k in order:
        if counted >= args.count:
            break
        src, line_no, lib = sites[k]
        site = f"{src}:{line_no}"
        if site in seen:
            continue
        path = ROOT / src
        text = path.read_text()
        lines = text.splitlines(keepends=True)
        cands = candidates(lines, line_no - 1)
        rng_site = random.Random(f"{args.seed}:{site}")
        rng_site.shuffle(cands)
        record = {"site": site, "library": lib, "mutant": "(none applies)", "result": "no-compile", "seconds": 0.0,
                  "line": lines[line_no - 1].rstrip("\n")}
        start = time.time()
        for cand in cands[:args.tries]:
            record["mutant"] = describe(lines[line_no - 1], cand)
            record["cand"] = list(cand)
            log(f"{site}: {record['mutant']}")
            run_logs = logs / f"{len(records):03d}"
            run_logs.mkdir(exist_ok=True)
            failed, flakes = decide(path, text, lines, line_no, cand, src, lib, run_logs)
            if failed == "no-compile":
                if flakes:
                    record["flakes"] = flakes
                continue
            finish(record, failed, flakes)
            break
        record["seconds"] = time.time() - start
        keep(record)
        if record["result"] != "no-compile":
            counted += 1
    write_table(out, records, args, bad_programs())
    (out / "done").write_text("")
    log(f"done: {out / 'results.md'}")


def replay(args, objects, records, seen, logs, decide, finish, keep):
    """Runs the mutants of another sample's results, as they come."""
    source = Path(args.replay).resolve()
    taken = 0
    while True:
        rows = [json.loads(x) for x in source.read_text().splitlines()] if source.exists() else []
        rows = [r for r in rows if r["result"] in ("caught", "survived") and "cand" in r]
        if taken >= len(rows):
            if (source.parent / "done").exists():
                return
            time.sleep(20)
            continue
        other = rows[taken]
        taken += 1
        if other["site"] in seen:
            continue
        src, want = other["site"].rsplit(":", 1)
        record = {"site": other["site"], "library": other["library"], "mutant": other["mutant"],
                  "result": "absent", "seconds": 0.0, "line": other["line"], "cand": other["cand"]}
        path = ROOT / src
        lines = path.read_text().splitlines(keepends=True) if path.exists() else []
        found = [i for i, x in enumerate(lines) if x.rstrip("\n") == other["line"]]
        if not found or src not in objects:
            keep(record)
            continue
        idx = min(found, key=lambda i: abs(i + 1 - int(want)))
        record["here"] = f"{src}:{idx + 1}"
        start = time.time()
        run_logs = logs / f"{len(records):03d}"
        run_logs.mkdir(exist_ok=True)
        log(f"{record['here']}: {record['mutant']}")
        failed, flakes = decide(path, path.read_text(), lines, idx + 1, tuple(other["cand"]), src,
                                other["library"], run_logs)
        if failed == "no-compile":
            record["result"] = "no-compile"
        else:
            finish(record, failed, flakes)
        record["seconds"] = time.time() - start
        keep(record)


if __name__ == "__main__":
    main()
