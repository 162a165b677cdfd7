#!/usr/bin/env python3
"""Runs the walkthrough of docs/dispatcher.md ("Trying every kind of
endpoint") as its reader would, from the folder it makes to the stop, and
holds each command's output to the "# ->" lines the docs show under it: the
same lines in the same order ("in the order answered": in any), "..." standing
for any text. The listeners'
output is held to the lines the docs show for them. HOME is the folder given,
prepared as the install the walkthrough starts from.
  walkthrough_check.py <docs> <home>"""
import itertools
import os
import re
import signal
import subprocess
import sys

docs, home = sys.argv[1], sys.argv[2]
lines = open(docs, encoding="utf-8").read().split("\n")
start = lines.index("## Trying every kind of endpoint")
end = next(i for i in range(start + 1, len(lines)) if lines[i].startswith("## "))

# Code blocks of the section: runs of indented lines (blank lines inside kept).
blocks, current = [], []
for line in lines[start:end]:
    if line.startswith("    "):
        current.append(line[4:])
    elif line.strip() == "" and current:
        current.append("")
    elif current:
        blocks.append(current)
        current = []
if current:
    blocks.append(current)
blocks = [[l for l in b if l != ""] for b in blocks]
first = next(i for i, b in enumerate(blocks) if any(l.startswith("mkdir -p ~/try-dispatcher") for l in b))

EXPECT = "# -> "
steps, listener_lines = [], []  # steps: (command lines, expected lines)
for block in blocks[first:]:
    if all(l.startswith(EXPECT) for l in block):
        listener_lines += [l[len(EXPECT):] for l in block]
        continue
    commands, expected = [], []
    for l in block:
        if l.startswith(EXPECT):
            expected.append(l[len(EXPECT):])
            continue
        if expected:
            steps.append((commands, expected))
            commands, expected = [], []
        # a listener's output goes to a file of its own, held to the lines shown for it
        m = re.match(r"^(nc -dlk \S+ (\d+)) &(.*)$", l)
        commands.append(f"{m.group(1)} > listener_{m.group(2)}.out &{m.group(3)}" if m else l)
    steps.append((commands, expected))
if len(steps) < 5 or not listener_lines:
    sys.exit("the walkthrough was not found in the docs")

script = []
for n, (commands, _) in enumerate(steps):
    script.append(f"echo '@@@ {n}'")
    script += commands
env = dict(os.environ, HOME=home)
# A group of its own: whatever the walkthrough leaves running ends with it.
proc = subprocess.Popen(["bash", "-c", "\n".join(script) + "\n"], env=env, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True, cwd=home, start_new_session=True)
try:
    stdout, stderr = proc.communicate(timeout=300)
finally:
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
run = subprocess.CompletedProcess(proc.args, proc.returncode, stdout, stderr)
outputs, n = {}, None
for line in run.stdout.split("\n"):
    m = re.match(r"^@@@ (\d+)$", line)
    if m:
        n = int(m.group(1))
        outputs[n] = []
    elif n is not None and line != "":
        outputs[n].append(line)


def matches(pattern, line):
    return re.fullmatch(".*".join(re.escape(p) for p in pattern.split("...")), line) is not None


def same(expected, got, any_order):
    if len(got) != len(expected):
        return False
    orders = itertools.permutations(got) if any_order else [got]
    return any(all(matches(e, g) for e, g in zip(expected, order)) for order in orders)


failed = False
for n, (commands, expected) in enumerate(steps):
    got = outputs.get(n)
    # replies shown "in the order answered" may come in another order than shown
    if got is None or not same(expected, got, any("in the order answered" in c for c in commands)):
        failed = True
        print("step:\n  " + "\n  ".join(commands))
        print("docs show:\n  " + "\n  ".join(expected))
        print("printed:\n  " + "\n  ".join(got or ["(nothing)"]))
heard = []
folder = os.path.join(home, "try-dispatcher")
for name in sorted(os.listdir(folder)):
    if name.startswith("listener_"):
        heard += open(os.path.join(folder, name), encoding="utf-8", errors="replace").read().split("\n")
for e in listener_lines:
    if not any(matches(e, h) for h in heard):
        failed = True
        print(f"no listener printed: {e}\nthey printed:\n  " + "\n  ".join(heard))
if run.returncode != 0 or failed:
    print(f"exit status {run.returncode}; standard error:\n{run.stderr}")
    sys.exit(1)
print(f"walkthrough: {len(steps)} steps as the docs show them")
