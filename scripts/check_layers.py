#!/usr/bin/env python3
"""Checks that the includes under src/ run one way.

Every folder of src/ has a layer below. A file may include headers of its own folder and of folders
in lower layers only; folders in one layer are peers and do not include each other. Nothing under
src/ includes the test tree. Prints each include against the order (file, line, the include, why)
and any cycle among folders, and fails when there is one.
"""
import collections
import os
import re
import sys

# Bottom first. A row's folders may include the folders of the rows above them.
LAYERS = [
    ["common"],
    ["platform"],  # the interfaces
    ["platform/pixbuf", "config"],  # pixbuf: the backends' bounded picture decoder
    ["platform/posix", "platform/xdg", "platform/gtk", "app"],
    ["workspace", "tool_env"],
    ["tool_packages"],
    ["engine"],
    ["update", "elevated", "app_windows", "assist"],
    ["desktop"],
    ["commands"],
    ["page_services"],
    ["."],  # main.cpp, the composition root, and the shell's handlers it installs
]
BACKENDS = {"platform/posix", "platform/xdg", "platform/gtk"}
# The backends see only common code, the interfaces and their picture decoder, whatever their row;
# the core sees none of these three.
BACKEND_MAY_INCLUDE = {"common", "platform", "platform/pixbuf"}
BACKEND_ONLY = BACKENDS | {"platform/pixbuf"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def folder_of(rel):
    parts = rel.split("/")
    if len(parts) == 1:
        return "."
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    tests = os.path.join(root, "tests")
    rank = {f: i for i, row in enumerate(LAYERS) for f in row}
    problems = []
    edges = collections.defaultdict(set)
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src)
            here = folder_of(rel)
            if here not in rank:
                problems.append(f"src/{rel}: the folder {here} has no layer in scripts/check_layers.py")
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    where = f"src/{rel}:{number}: #include \"{inc}\""
                    local = os.path.normpath(os.path.join(dirpath, inc))
                    if os.path.exists(os.path.join(src, inc)):
                        target = folder_of(inc)
                    elif os.path.exists(local) and local.startswith(src + os.sep):
                        target = folder_of(os.path.relpath(local, src))
                    elif os.path.exists(os.path.join(tests, inc)) or inc.startswith(("support/", "tests/")):
                        problems.append(f"{where}: the program includes the test tree")
                        continue
                    else:
                        continue  # a library's header
                    if target == here:
                        continue
                    edges[here].add(target)
                    if target not in rank:
                        problems.append(f"{where}: the folder {target} has no layer")
                    elif here in BACKENDS and target not in BACKEND_MAY_INCLUDE:
                        problems.append(f"{where}: a backend includes only common and the interfaces")
                    elif target in BACKEND_ONLY and here != "." and here not in BACKENDS:
                        problems.append(f"{where}: only main.cpp knows a backend")
                    elif rank[target] >= rank[here]:
                        kind = "a peer" if rank[target] == rank[here] else "a higher layer"
                        problems.append(f"{where}: {here} includes {kind} ({target})")
    # Cycles among folders, named by their folders.
    state = {}
    stack = []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in sorted(edges.get(node, ())):
            if state.get(nxt) == 1:
                cycle = stack[stack.index(nxt):] + [nxt]
                problems.append("include cycle: " + " -> ".join(cycle))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check_layers: {len(problems)} include(s) against the order", file=sys.stderr)
        return 1
    print("check_layers: the includes under src/ run one way")
    return 0


if __name__ == "__main__":
    sys.exit(main())
