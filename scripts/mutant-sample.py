#!/usr/bin/env python3
"""Measures the tests with a random sample of small mutants.

Sites are drawn uniformly over the executable lines of library code: the
line tables of the release objects of the camera, dispatcher (with its event
loop), detection, docking, inference, depth and point-cloud libraries (their
.cpp files; tests, tools, stand-ins, bench, fuzz, headers and kernels left
out). The line tables come from the debug information of the objects: the
build folder must be configured with the release settings of the preset
(RelWithDebInfo, which compiles with -g); the script stops when an object has
no line table. Sites are taken in draw order; on each one small mutant is
made (boundary by one, flipped comparison, swapped operator, dropped
statement, constant changed, ...). A line on which no mutant compiles is
replaced by the next line drawn.

For each mutant the library's test programs are rebuilt and run whole (each
program bounded by its own whole-run time-out, the one ctest gives
<program>.one_process), with OV_CI_NO_SKIP=1 as under CI, so that a test
that skips fails. Shared libraries and programs that tests load or start at
run time (libKarvond, the camera emulator, Tollervy, ...) are rebuilt with
the mutant too when they hold the mutated object, and the test programs of
other libraries that load or start them (the camera programs for libKarvond)
run as well. Then the file is restored.

A mutant is caught when a program fails (or runs out of time) in two runs
with the mutant and passes without it: every program that fails is run a
second time with the mutant, and every program that would decide a kill is
run again without the mutant, each time. A program that fails without the
mutant is a flake for that site; one that fails in one run with the mutant
and passes in the other is unsteady there; both are listed in the table and
the mutant runs again without them. A site where only unsteady programs
failed is "flaky", not a kill. A program that has failed without a mutant
twice is left out from then on.

Usage (from a clean clone of its own, built once with the release settings):
  scripts/mutant-sample.py --seed 4711 --count 40 --build build [--jobs 2]
        [--timeout S] [--libs camera,depth] [--out mutants] [--list-only]
        [--all-programs] [--full-baseline] [--replay OTHER/results.jsonl]

--replay runs the mutants another sample tried, in its order, on this clone
(say, an older revision, to score its tests on the same mutants). Each site
is found by its line's text and the lines around it (records keep three
lines before and after): the line of that text whose neighbours match best,
at least half of them, and better than any other line of that text. A
record without neighbours (made by an older version) is placed only when one
line holds its text. A site whose line is not here is recorded "absent", one
that cannot be placed for sure "unplaced" (with the reason); neither is
counted. Replay follows the other run while it is still going: it stops when
the other writes its "done", or, with a clear message, when the other has no
"done" and no live process (an interrupted run, or one made before runs
wrote "done" and "running").

Writes <out>/results.md (the table: site, mutant, caught / survived / flaky
/ no-compile, the program and test that caught it) and <out>/results.jsonl
(one record per tried line; a second run with the same arguments goes on
where the first stopped); <out>/running holds the process id while a run
goes on, <out>/done marks a finished one. Survivors still have to be judged
by hand: equivalent mutants are counted apart.

Time: the first mutant of a library builds all of that library's test
programs (the test objects of a new clone are not in a shared cache); later
mutants recompile one file and relink the programs. A mutant caught early is
quick (programs whose names share words with the file run first, and the run
stops at the first failing program, which then runs a second time); a
survivor runs every program once.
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
    "dispatcher": (["ResultDispatcher", "ov_module_log", "ov_mongoose"], ["rd_", "mongoose_"], []),
    "detection": (["Sorbanet_objs", "sam3_stubs"], ["detection_"], []),
    "docking": (["QuorlHarbent_objs"], ["docking_"], []),
    "inference": (["Pramfel_objs", "ZorvuCommon_objs", "ZorvuV2_objs", "ZorvuV3_objs", "ZorvuLite_objs"],
                  ["pramfel_", "zorvu_common_", "zorvu_v2_", "zorvu_v3_", "zorvu_lite_"], []),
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
    """Lines of src that the object's line table lists; None when the object
    has no line table (built without debug information)."""
    text = subprocess.run(["objdump", "--dwarf=decodedline", str(build / obj)], capture_output=True, text=True,
                          check=True).stdout
    if ".debug_line" not in text:
        return None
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
    bare = []
    for lib, obj, src in library_objects(build):
        if libs and lib not in libs:
            continue
        objects.setdefault(src, []).append(obj)
        lines = executable_lines(build, obj, src)
        if lines is None:
            bare.append(obj)
            continue
        for line in lines:
            sites[(src, line)] = lib
    if bare:
        sys.exit(f"{len(bare)} objects have no line table (first: {bare[0]}): the sites come from the objects' "
                 "debug information; configure the build folder with the release preset's settings "
                 "(CMAKE_BUILD_TYPE=RelWithDebInfo, which compiles with -g) and build again")
    return sorted((src, line, lib) for (src, line), lib in sites.items()), objects


# ---------------------------------------------------------------- build graph

def ninja_tokens(text):
    """Paths of a build statement part, with $-escapes resolved."""
    out, cur, i = [], [], 0
    while i < len(text):
        c = text[i]
        if c == "$" and i + 1 < len(text):
            cur.append(text[i + 1])
            i += 2
            continue
        if c == " ":
            if cur:
                out.append("".join(cur))
                cur = []
        else:
            cur.append(c)
        i += 1
    if cur:
        out.append("".join(cur))
    return out


def split_build(line):
    """(outputs, rule, inputs, order-only inputs) of a `build` line."""
    i = 0
    while i < len(line):
        if line[i] == "$":
            i += 2
            continue
        if line[i] == ":":
            break
        i += 1
    outputs = [t for t in ninja_tokens(line[:i]) if t != "|"]
    rest = ninja_tokens(line[i + 1:])
    rule, inputs, order, part = rest[0] if rest else "", [], [], "in"
    for t in rest[1:]:
        if t in ("|", "||", "|@"):
            part = {"|": "in", "||": "order", "|@": "skip"}[t]
        elif part == "in":
            inputs.append(t)
        elif part == "order":
            order.append(t)
    return outputs, rule, inputs, order


class BuildGraph:
    """Who is built from what, read from the build folder's ninja files."""

    def __init__(self, build):
        self.users = {}  # path -> outputs built with it (explicit and implicit inputs)
        self.order_users = {}  # path -> outputs that only need it built first
        self.rule = {}  # output -> rule
        self._read(build, build / "build.ninja")

    def _read(self, build, path):
        text = re.sub(r"(?<!\$)\$\n[ ]*", "", path.read_text())
        for row in text.splitlines():
            if row.startswith("build "):
                outputs, rule, inputs, order = split_build(row[6:])
                for o in outputs:
                    self.rule[o] = rule
                for x in inputs:
                    self.users.setdefault(x, set()).update(outputs)
                for x in order:
                    self.order_users.setdefault(x, set()).update(outputs)
            elif row.startswith(("include ", "subninja ")):
                self._read(build, build / ninja_tokens(row.split(None, 1)[1])[0])

    def linked(self, path):
        rule = self.rule.get(path, "")
        return any(k in rule for k in ("_EXECUTABLE_LINKER", "_SHARED_LIBRARY_LINKER", "_MODULE_LIBRARY_LINKER"))

    def containing(self, objects):
        """Linked outputs (programs, shared libraries) that hold the objects."""
        seen, todo = set(), list(objects)
        while todo:
            x = todo.pop()
            for o in self.users.get(x, ()):
                if o not in seen:
                    seen.add(o)
                    todo.append(o)
        return {o for o in seen if self.linked(o)}

    def alias(self, path):
        """A target name or a library's symbolic link: another name for its input."""
        rule = self.rule.get(path, "")
        return rule == "phony" or rule.startswith("CMAKE_SYMLINK_")

    def runtime_users(self, artifact):
        """Linked outputs that load or start `artifact` at run time without
        linking it: they only need it built first (directly, or through its
        target names and links)."""
        names, todo = {artifact}, [artifact]
        while todo:
            x = todo.pop()
            for o in self.users.get(x, ()):
                if self.alias(o) and o not in names:
                    names.add(o)
                    todo.append(o)
        linking = {o for a in names for o in self.users.get(a, ())}
        return {o for a in names for o in self.order_users.get(a, ()) if self.linked(o) and o not in linking}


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
    """Programs whose names share words with the source path first, a word
    that few program names hold counting more."""
    want = tokens(src)
    holders = {}
    for p in programs:
        for t in tokens(p):
            holders[t] = holders.get(t, 0) + 1
    return sorted(programs, key=lambda p: -sum(1.0 / holders[t] for t in tokens(p) & want))


# As under CI: a test that would skip for a missing peer, namespace or
# permission fails instead.
RUN_ENV = dict(os.environ, OV_CI_NO_SKIP="1")


LIVE = {}  # pid -> process of a test program now running (its own process group)


def kill_live():
    for pid in list(LIVE):
        try:
            os.killpg(pid, signal.SIGKILL)
        except OSError:
            pass


def run_programs(build, programs, timeout, jobs, logs, stop_on_fail=True, ran=None):
    """Runs programs, `jobs` at once, each bounded by `timeout` or else by its
    own whole-run time-out; (failed programs {name: (rc, tests)}). `ran`, a
    set, receives the name of every program that ran to its end."""
    logs.mkdir(parents=True, exist_ok=True)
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
                                 stdin=subprocess.DEVNULL, start_new_session=True, env=RUN_ENV)
            LIVE[p.pid] = p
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
            LIVE.pop(p.pid, None)
            if ran is not None:
                ran.add(name)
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


NOT_COUNTED = ("no-compile", "absent", "unplaced")


def write_table(out, records, args, baseline_bad):
    done = [r for r in records if r["result"] not in NOT_COUNTED]
    caught = sum(r["result"] == "caught" for r in done)
    rows = [f"# Mutant sample: seed {args.seed}, {len(done)} sites", "",
            f"Caught {caught} of {len(done)} ({100.0 * caught / max(1, len(done)):.1f} %); "
            f"flaky (failed in one run with the mutant only): {sum(r['result'] == 'flaky' for r in done)}; "
            f"lines without a compiling mutant: {sum(r['result'] == 'no-compile' for r in records)}; "
            f"sites not in this revision: {sum(r['result'] == 'absent' for r in records)}; "
            f"sites not placed for sure: {sum(r['result'] == 'unplaced' for r in records)}. "
            "Survivors still need judging: equivalent mutants are counted apart.", ""]
    flaky = sorted({n for r in records for n in r.get("flakes", [])})
    if flaky:
        rows += ["Programs that failed without a mutant at some site (a flake there, not a kill): " +
                 ", ".join(flaky), ""]
    unsteady = sorted({n for r in records for n in r.get("unsteady", [])})
    if unsteady:
        rows += ["Programs that failed in only one of two runs with a mutant at some site (not a kill): " +
                 ", ".join(unsteady), ""]
    if baseline_bad:
        rows += ["Programs left out (failed twice without a mutant): " + ", ".join(sorted(baseline_bad)), ""]
    rows += ["| # | site | library | mutant | result | caught by | s |", "|---|---|---|---|---|---|---|"]
    n = 0
    for r in records:
        counts = r["result"] not in NOT_COUNTED
        n += counts
        num = str(n) if counts else "-"
        notes = [r.get("caught_by", "")]
        if r.get("flakes"):
            notes.append("flaky without the mutant: " + ", ".join(r["flakes"]))
        if r.get("unsteady"):
            notes.append("failed in one run with the mutant only: " + ", ".join(r["unsteady"]))
        if r.get("reason"):
            notes.append(r["reason"])
        if r.get("here") and r["here"] != r["site"]:
            notes.append("here " + r["here"])
        by = "; ".join(x for x in notes if x).replace("|", "\\|")
        mutant = r["mutant"].replace("|", "\\|")
        rows.append(f"| {num} | {r['site']} | {r['library']} | {mutant} | {r['result']} | {by} | {r['seconds']:.0f} |")
    (out / "results.md").write_text("\n".join(rows) + "\n")


CONTEXT = 3  # lines kept before and after a site, to find it again


def context_of(lines, idx):
    return ([x.rstrip("\n") for x in lines[max(0, idx - CONTEXT):idx]],
            [x.rstrip("\n") for x in lines[idx + 1:idx + 1 + CONTEXT]])


def place(lines, record):
    """(index of the record's line in lines, "") or (None, why not)."""
    found = [i for i, x in enumerate(lines) if x.rstrip("\n") == record["line"]]
    if not found:
        return None, "absent"
    if "before" not in record:
        if len(found) == 1:
            return found[0], ""
        return None, f"{len(found)} lines hold its text and the record keeps no lines around it"
    before, after = record["before"], record["after"]

    def score(i):
        b, a = context_of(lines, i)
        return (sum(x == y for x, y in zip(reversed(b), reversed(before))) +
                sum(x == y for x, y in zip(a, after)))

    scored = sorted(((score(i), i) for i in found), reverse=True)
    best, idx = scored[0]
    total = len(before) + len(after)
    if 2 * best < total:
        return None, f"the lines around it differ (at best {best} of {total} match, line {idx + 1})"
    if len(scored) > 1 and scored[1][0] == best:
        return None, f"lines {idx + 1} and {scored[1][1] + 1} hold its text and match the lines around it equally"
    return idx, ""


def alive(run_dir):
    """Whether the run writing run_dir is still going (its "running" file
    names a live process of this script)."""
    try:
        pid = json.loads((run_dir / "running").read_text())["pid"]
        cmdline = Path(f"/proc/{int(pid)}/cmdline").read_bytes()
    except (OSError, ValueError, KeyError, TypeError):
        return False
    return b"mutant-sample" in cmdline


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
    (out / "done").unlink(missing_ok=True)
    (out / "running").write_text(json.dumps({"pid": os.getpid(), "started": time.strftime("%Y-%m-%d %H:%M:%S")}))
    try:
        sample(args, build, out, chosen, sites, objects, order)
    finally:
        (out / "running").unlink(missing_ok=True)


def sample(args, build, out, chosen, sites, objects, order):
    programs = {lib: programs_of(build, lib) for lib in chosen}
    every_program = {p for lib in LIBRARIES for p in programs_of(build, lib)}
    paths = {}  # program path relative to the build folder -> name
    for f in (build / "whole").glob("*.cmd"):
        exe = Path(f.read_text().splitlines()[-1])
        paths[exe.relative_to(build).as_posix() if exe.is_relative_to(build) else exe.as_posix()] = f.stem
    graph = BuildGraph(build)

    def site_targets(src, lib):
        """(programs to run, shared libraries and programs loaded or started
        at run time that hold the file's code)."""
        runtime, users = [], set()
        for artifact in sorted(graph.containing(objects[src])):
            if artifact in paths:
                continue
            loaders = {paths[u] for u in graph.runtime_users(artifact) if u in paths}
            if loaders:
                runtime.append(artifact)
                users |= loaders & every_program
        own = programs[lib]
        return own + sorted(users - set(own)), runtime

    # Runs without a mutant: name -> [runs, failures]. With --full-baseline
    # every program once at the start; in any case each program that would
    # decide a kill, every time.
    base_file = out / "baseline.json"
    unmutated = json.loads(base_file.read_text()) if base_file.exists() else {}
    if any(not isinstance(v, list) for v in unmutated.values()):
        unmutated = {}  # written by an older version of this script
    (out / "baseline-logs").mkdir(exist_ok=True)

    def check_unmutated(names, runtime=()):
        """Builds and runs `names` without a mutant; the set that failed."""
        if not ninja(build, list(names) + list(runtime), args.jobs, out / "build-programs.log"):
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
        kill_live()
        restorer.restore()
        (out / "running").unlink(missing_ok=True)
        sys.exit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    logs = out / "logs"
    logs.mkdir(exist_ok=True)

    def run_mutant(path, text, lines, line_no, cand, src, progs, runtime, run_logs):
        """'no-compile', or (programs failed in the first run with the mutant,
        those of them that failed again in a second run, programs that ran)."""
        restorer.save(path, text)
        path.write_text("".join(apply(lines, line_no - 1, cand)))
        try:
            if not ninja(build, objects[src], args.jobs, logs / "compile.log"):
                return "no-compile"
            if not ninja(build, progs + runtime, args.jobs, logs / "build.log"):
                return "no-compile"
            ran = set()
            first = run_programs(build, progs, args.timeout, args.jobs, run_logs, stop_on_fail=not args.all_programs,
                                 ran=ran)
            second = {}
            if first:
                log("running again with the mutant:", ", ".join(sorted(first)))
                second = run_programs(build, sorted(first), args.timeout, args.jobs, run_logs / "again",
                                      stop_on_fail=False)
            return first, second, ran
        finally:
            restorer.restore()

    def decide(path, text, lines, line_no, cand, src, lib, run_logs):
        """(failed programs that failed in both runs with the mutant and pass
        without it, or 'no-compile'; programs that failed without the mutant
        too, a flake at this site; programs that failed in one run with the
        mutant only, unsteady at this site). While only flakes and unsteady
        programs failed, the mutant runs again without them (and without
        those that passed with it)."""
        all_progs, runtime = site_targets(src, lib)
        flakes, unsteady, skip = [], [], set()
        while True:
            progs = [p for p in ordered(all_progs, src) if p not in bad_programs() and p not in skip]
            if not progs:
                return {}, flakes, unsteady
            result = run_mutant(path, text, lines, line_no, cand, src, progs, runtime, run_logs)
            if result == "no-compile":
                return result, flakes, unsteady
            first, second, ran = result
            if not first:
                return {}, flakes, unsteady
            skip |= ran - set(first)
            steady = {n: v for n, v in first.items() if n in second}
            unsteady += sorted(set(first) - set(steady))
            skip |= set(first) - set(steady)
            if steady:
                log("checking without the mutant:", ", ".join(sorted(steady)))
                again = check_unmutated(sorted(steady), runtime)
                kills = {n: v for n, v in steady.items() if n not in again}
                if kills:
                    return kills, flakes, unsteady
                flakes += sorted(again)
                skip |= again
            log("no steady kill yet, run again without:", ", ".join(sorted(skip & (set(flakes) | set(unsteady)))))

    def finish(record, failed, flakes, unsteady):
        if flakes:
            record["flakes"] = flakes
        if unsteady:
            record["unsteady"] = unsteady
        if failed:
            name, (rc, tests) = next(iter(failed.items()))
            record["result"] = "caught"
            record["caught_by"] = f"{name}" + (f": {', '.join(tests[:3])}" if tests else f" (exit {rc})")
        else:
            record["result"] = "flaky" if unsteady else "survived"

    def keep(record):
        log(f"{record['site']}: {record['result']} {record.get('caught_by', record.get('reason', ''))}")
        records.append(record)
        with open(rec_file, "a") as f:
            f.write(json.dumps(record) + "\n")
        write_table(out, records, args, bad_programs())

    if args.replay:
        replay(args, objects, records, seen, logs, decide, finish, keep)
        write_table(out, records, args, bad_programs())
        (out / "done").write_text("")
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
        before, after = context_of(lines, line_no - 1)
        record = {"site": site, "library": lib, "mutant": "(none applies)", "result": "no-compile", "seconds": 0.0,
                  "line": lines[line_no - 1].rstrip("\n"), "before": before, "after": after}
        start = time.time()
        for cand in cands[:args.tries]:
            record["mutant"] = describe(lines[line_no - 1], cand)
            record["cand"] = list(cand)
            log(f"{site}: {record['mutant']}")
            run_logs = logs / f"{len(records):03d}"
            run_logs.mkdir(exist_ok=True)
            failed, flakes, unsteady = decide(path, text, lines, line_no, cand, src, lib, run_logs)
            if failed == "no-compile":
                if flakes:
                    record["flakes"] = flakes
                continue
            finish(record, failed, flakes, unsteady)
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
        rows = [r for r in rows if r["result"] in ("caught", "survived", "flaky") and "cand" in r]
        if taken >= len(rows):
            if (source.parent / "done").exists():
                return
            if not alive(source.parent):
                log(f"{source.parent} has no 'done' file and no live run writing it (an interrupted run, or one "
                    f"made before runs marked their end): replayed its {len(rows)} records as they are, stopping")
                return
            time.sleep(20)
            continue
        other = rows[taken]
        taken += 1
        if other["site"] in seen:
            continue
        src = other["site"].rsplit(":", 1)[0]
        record = {"site": other["site"], "library": other["library"], "mutant": other["mutant"],
                  "result": "absent", "seconds": 0.0, "line": other["line"], "cand": other["cand"]}
        for key in ("before", "after"):
            if key in other:
                record[key] = other[key]
        path = ROOT / src
        lines = path.read_text().splitlines(keepends=True) if path.exists() else []
        libs = set(filter(None, args.libs.split(",")))
        if libs and other["library"] not in libs:
            idx, why = None, f"its library ({other['library']}) is not among --libs"
        else:
            idx, why = place(lines, other) if src in objects else (None, "absent")
        if idx is None:
            if why != "absent":
                record["result"] = "unplaced"
                record["reason"] = why
            keep(record)
            continue
        record["here"] = f"{src}:{idx + 1}"
        start = time.time()
        run_logs = logs / f"{len(records):03d}"
        run_logs.mkdir(exist_ok=True)
        log(f"{record['here']}: {record['mutant']}")
        failed, flakes, unsteady = decide(path, path.read_text(), lines, idx + 1, tuple(other["cand"]), src,
                                          other["library"], run_logs)
        if failed == "no-compile":
            record["result"] = "no-compile"
        else:
            finish(record, failed, flakes, unsteady)
        record["seconds"] = time.time() - start
        keep(record)


if __name__ == "__main__":
    main()
