#!/usr/bin/env python3
"""The mutation tool (scripts/mutate.py) on a project of a few lines (mutate_fixture/)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "..", "..", "scripts", "mutate.py")
FIXTURE = os.path.join(HERE, "mutate_fixture")
GIT = ["git", "-c", "user.name=fixture", "-c", "user.email=fixture@example.invalid"]


def line_of(path: str, text: str) -> int:
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            if text in line:
                return n
    raise AssertionError(f"{text!r} is not in {path}")


class MutateTool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="mutate-test-")
        self.root = os.path.join(self.dir, "project")
        shutil.copytree(FIXTURE, self.root)
        subprocess.run(GIT + ["init", "-q"], cwd=self.root, check=True)
        subprocess.run(GIT + ["add", "-A"], cwd=self.root, check=True)
        subprocess.run(GIT + ["commit", "-qm", "fixture"], cwd=self.root, check=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def tool(self, *args):
        return subprocess.run(
            [sys.executable, TOOL, *args], cwd=self.root, capture_output=True, text=True, timeout=600
        )

    def src(self, name: str) -> str:
        return os.path.join(self.root, "src", name)

    def test_kills_planted_faults_and_names_the_survivors(self):
        # The developer's own build, which the tool copies and must leave as it is.
        subprocess.run(["cmake", "-S", ".", "-B", "build", "-G", "Ninja"], cwd=self.root, check=True,
                       capture_output=True)
        subprocess.run(["cmake", "--build", "build"], cwd=self.root, check=True, capture_output=True)
        obj = os.path.join(self.root, "build", "CMakeFiles", "fixture.dir", "src", "bounds.cpp.o")
        before = os.stat(obj).st_mtime_ns
        with open(self.src("bounds.cpp"), "rb") as f:
            source_before = f.read()

        result = os.path.join(self.dir, "result.json")
        p = self.tool("src", "--timeout", "3", "--jobs", "2", "--json", result)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        with open(result) as f:
            mutants = json.load(f)["mutants"]

        def find(file, line, kind, fault=None):
            rows = [m for m in mutants if m["file"] == f"src/{file}" and m["line"] == line and m["kind"] == kind
                    and (fault is None or fault in m["fault"])]
            self.assertTrue(rows, f"no {kind} fault at {file}:{line}: {mutants}")
            return rows

        bounds = self.src("bounds.cpp")
        # A limit tested at the limit and one past it: both the flip and the moved constant fail a test.
        fits = line_of(bounds, "entries <= kMaxEntries")
        self.assertEqual([m["status"] for m in find("bounds.cpp", fits, "boundary")], ["killed"])
        self.assertEqual({m["status"] for m in find("bounds.cpp", line_of(bounds, "kMaxEntries = 8"), "constant")},
                         {"killed"})
        # A limit tested away from it: the flip survives and the report names it.
        small = line_of(bounds, "n < 100")
        self.assertEqual([m["status"] for m in find("bounds.cpp", small, "boundary")], ["survived"])
        self.assertIn(f"src/bounds.cpp:{small}: boundary: 'n < 100' -> 'n <= 100'", p.stdout)
        # Every other kind of fault in a tested line fails the test.
        for text, kind in [
            ("n * 1024", "constant"),
            ("name[0] != '\\0' &&", "logic"),
            ("name[0] != '\\0' &&", "equality"),
            ("return 0600", "mode"),
            ("span(2, 7)", "arguments"),
            ("bool fits", "return"),
        ]:
            rows = find("bounds.cpp", line_of(bounds, text), kind)
            self.assertEqual({m["status"] for m in rows}, {"killed"}, (text, kind, rows))
        # A fault that makes the test loop for ever counts as killed once its time is up.
        removed = find("bounds.cpp", line_of(bounds, "while (n < limit) step(n)"), "call")
        self.assertEqual([(m["status"], m["detail"]) for m in removed], [("killed", "bounds (time-out)")])
        # The switch reaches a child started with an empty environment.
        twice = find("bounds.cpp", line_of(bounds, "n * 2"), "constant")
        self.assertEqual({(m["status"], m["detail"]) for m in twice}, {("killed", "child")})
        # A constant the compiler needs at compile time cannot be switched: left out with the reason.
        slots = find("bounds.h", line_of(self.src("bounds.h"), "kSlots = 4"), "constant")
        self.assertEqual({m["status"] for m in slots}, {"skipped"})
        self.assertIn("does not compile in the schema", slots[0]["detail"])
        # A file no test reaches: every fault survives, and the report says why.
        unreached = [m for m in mutants if m["file"] == "src/unreached.cpp"]
        self.assertGreaterEqual(len(unreached), 3)
        self.assertEqual({(m["status"], m["detail"]) for m in unreached}, {("survived", "no test reaches it")})
        self.assertIn(f"src/unreached.cpp:{line_of(self.src('unreached.cpp'), 'a > 3')}: boundary: 'a > 3' -> "
                      "'a >= 3'  [no test reaches it]", p.stdout)
        killed = sum(m["status"] == "killed" for m in mutants)
        judged = sum(m["status"] in ("killed", "survived") for m in mutants)
        self.assertIn(f"Score: {killed} of {judged} faults killed", p.stdout)

        # The developer's build and sources are untouched.
        self.assertEqual(os.stat(obj).st_mtime_ns, before)
        with open(self.src("bounds.cpp"), "rb") as f:
            self.assertEqual(f.read(), source_before)

    def test_base_mutates_only_the_changed_lines(self):
        p = self.tool("--base", "HEAD", "--list")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("touches no C++ lines", p.stdout)

        bounds = self.src("bounds.cpp")
        with open(bounds, encoding="utf-8") as f:
            text = f.read()
        with open(bounds, "w", encoding="utf-8") as f:
            f.write(text.replace("n < 100", "n < 200"))
        changed = line_of(bounds, "n < 200")
        p = self.tool("--base", "HEAD", "--list")
        self.assertEqual(p.returncode, 0, p.stderr)
        listed = [line for line in p.stdout.splitlines() if line.startswith("src/")]
        # The changed line's faults, and the early return of the function that holds it.
        self.assertEqual(
            [line.split(" #")[0] + " " + line.split(": ", 2)[-1] for line in listed],
            [
                f"src/bounds.cpp:{line_of(bounds, 'bool small')}: small() returns true at once",
                f"src/bounds.cpp:{changed}: 'n < 200' -> 'n <= 200'",
                f"src/bounds.cpp:{changed}: 200 -> 201",
                f"src/bounds.cpp:{changed}: 200 -> 199",
            ],
        )

    def test_refuses_bad_requests(self):
        p = self.tool("--base", "no-such-commit")
        self.assertEqual(p.returncode, 1)
        self.assertIn("no such commit: no-such-commit", p.stderr)
        p = self.tool("src/missing.cpp")
        self.assertEqual(p.returncode, 1)
        self.assertIn("no such file or folder: src/missing.cpp", p.stderr)
        p = self.tool("--base", "HEAD", "src")
        self.assertEqual(p.returncode, 1)
        self.assertIn("either --base or files and folders", p.stderr)
        p = self.tool()
        self.assertEqual(p.returncode, 1)
        p = self.tool("--budget", "soon")
        self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    unittest.main()
