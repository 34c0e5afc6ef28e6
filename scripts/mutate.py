#!/usr/bin/env python3
"""Plants small faults in C++ code and lists the ones that no test notices.

    python3 scripts/mutate.py --base main                # the lines `git diff main` touches under src/
    python3 scripts/mutate.py src/common/minisign.cpp src/page_services/
    python3 scripts/mutate.py --base HEAD~1 --budget 9 --list

Faults (mutants): comparison and boundary flips (< <=, > >=, == !=), integer constants +1 and -1,
times and divided by 1024, && against ||, a dropped !, a removed call statement, two neighbouring
arguments of the same type swapped, an early return of success (true, nothing, an ok status), and a
file mode open to group and others (or closed to them).

How it runs:
- The checkout's files are copied into build-mutate/tree/ and the developer's build/ beside them
  (only what changed since the last run). As root, a private mount namespace shows that copy at the
  checkout's own path, so the copied build is incremental: only the files with faults compile and
  the test programs link again. Elsewhere the copy builds on its own (slowly, the first time).
- Every fault is compiled in at once, behind a switch (mutant schemata): an expression `a < b` becomes
  `(norvu_mutant(17) ? a <= b : a < b)`. norvu_mutant() reads NORVU_MUTANT from the environment, or,
  in a child started with an environment of its own, from the nearest parent process that has it.
  Line numbers stay those of the original. A fault that does not compile in this form is left out,
  with the compiler's reason.
- Which tests can catch a fault: a baseline run of the candidate tests with NORVU_MUTANT_TRACE set
  records, per test, every fault its processes reach (a fault outside any function, evaluated once
  at start-up, counts as reached by the tests that run one of its file's functions). Candidates are
  every test labelled `unit` (or unlabelled), plus the other tests whose file the test tree's layout
  ties to the faulty file (named after its folder or file, or including its header), plus the tests
  that reached that file in an earlier run (build-mutate/tree/.mutate/coverage-map.json).
- Each fault then runs the tests that reached it until one fails (killed): those the layout ties to
  its file first, then the quickest, at most --max-tests of them and --max-test-time seconds of
  others. The `unit` tests of one program run together first, and a failure there counts once the
  failing test fails alone. A test that outlives its time limit counts as failed (the fault made it
  hang). Faults no test reaches are survivors too.
- --budget bounds the whole run (copy and build included): the baseline is cut to a third of what
  is left, then faults are sampled to fit, and whatever runs at the deadline is stopped.

It does not fail for survivors: exit code 0 with survivors, 1 when the tool itself cannot run (the
unfaulted build does not compile, for example), 2 for bad arguments.
"""

from __future__ import annotations

import argparse
import json
import os
import random
import re
import shlex
import shutil
import signal
import subprocess
import sys
import threading
import time
from dataclasses import dataclass, field

SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".h", ".hpp")
WORK_DIR = "build-mutate"
STATE_DIR = ".mutate"  # inside the copied tree


class ToolError(Exception):
    pass


def log(msg: str) -> None:
    print(f"mutate: {msg}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------------
# A small C++ lexer: enough to find operators, numbers, comments and preprocessor lines by byte offset.

PUNCTUATORS = sorted(
    "<=> <<= >>= ->* ... :: -> ++ -- << >> <= >= == != && || += -= *= /= %= &= |= ^= .* ##".split(),
    key=len,
    reverse=True,
)
STRING_PREFIXES = {b"u8", b"u", b"U", b"L"}
RAW_PREFIXES = {b"R", b"u8R", b"uR", b"UR", b"LR"}


@dataclass
class Token:
    kind: str  # id, num, str, op
    s: int
    e: int
    text: bytes


def _is_id_start(c: int) -> bool:
    return c == 95 or 65 <= c <= 90 or 97 <= c <= 122


def _is_id_char(c: int) -> bool:
    return _is_id_start(c) or 48 <= c <= 57


def lex(src: bytes):
    """Tokens, comment ranges and preprocessor ranges (each (start, end) in bytes)."""
    tokens: list[Token] = []
    comments: list[tuple[int, int]] = []
    directives: list[tuple[int, int]] = []
    n = len(src)
    i = 0
    line_start = True
    while i < n:
        c = src[i]
        if c in (32, 9, 13, 12, 11):
            i += 1
            continue
        if c == 10:
            line_start = True
            i += 1
            continue
        if c == 35 and line_start:  # '#': up to the end of the line, with its continuations
            j = i
            while j < n:
                if src[j] == 10 and src[j - 1] != 92:
                    break
                if src.startswith(b"/*", j):
                    k = src.find(b"*/", j + 2)
                    j = n if k < 0 else k + 2
                    continue
                j += 1
            directives.append((i, j))
            i = j
            continue
        line_start = False
        if src.startswith(b"//", i):
            j = src.find(b"\n", i)
            j = n if j < 0 else j
            comments.append((i, j))
            i = j
            continue
        if src.startswith(b"/*", i):
            j = src.find(b"*/", i + 2)
            j = n if j < 0 else j + 2
            comments.append((i, j))
            i = j
            continue
        if _is_id_start(c):
            j = i + 1
            while j < n and _is_id_char(src[j]):
                j += 1
            word = src[i:j]
            if j < n and src[j] == 34 and word in RAW_PREFIXES:
                k = src.find(b"(", j)
                delim = src[j + 1 : k]
                end = src.find(b")" + delim + b'"', k)
                end = n if end < 0 else end + len(delim) + 2
                tokens.append(Token("str", i, end, src[i:end]))
                i = end
                continue
            if j < n and src[j] in (34, 39) and word in STRING_PREFIXES:
                end = _quoted_end(src, j)
                tokens.append(Token("str", i, end, src[i:end]))
                i = end
                continue
            tokens.append(Token("id", i, j, word))
            i = j
            continue
        if 48 <= c <= 57 or (c == 46 and i + 1 < n and 48 <= src[i + 1] <= 57):
            j = i + 1
            while j < n:
                d = src[j]
                if d in (43, 45) and src[j - 1] in b"eEpP" and not src[i:j].startswith((b"0x", b"0X")):
                    j += 1
                elif _is_id_char(d) or d == 46 or (d == 39 and j + 1 < n and _is_id_char(src[j + 1])):
                    j += 1
                else:
                    break
            tokens.append(Token("num", i, j, src[i:j]))
            i = j
            continue
        if c in (34, 39):
            end = _quoted_end(src, i)
            tokens.append(Token("str", i, end, src[i:end]))
            i = end
            continue
        for p in PUNCTUATORS:
            if src.startswith(p.encode(), i):
                tokens.append(Token("op", i, i + len(p), p.encode()))
                i += len(p)
                break
        else:
            tokens.append(Token("op", i, i + 1, src[i : i + 1]))
            i += 1
    return tokens, comments, directives


def _quoted_end(src: bytes, i: int) -> int:
    quote = src[i]
    j = i + 1
    n = len(src)
    while j < n:
        if src[j] == 92:
            j += 2
            continue
        if src[j] == quote or src[j] == 10:
            return j + 1
        j += 1
    return n


# ---------------------------------------------------------------------------------------------------
# Integer literals.

INT_RE = re.compile(rb"(0[xX][0-9a-fA-F']+|0[bB][01']+|[0-9][0-9']*)([uUlLzZ]*|_?[A-Za-z_][A-Za-z0-9_]*)")
INT_SUFFIX_RE = re.compile(rb"[uUlLzZ]*")


def parse_int(text: bytes):
    """(value, base, suffix) of an integer literal (suffix: u/l/z or a user literal such as `s`)."""
    if b"." in text or re.match(rb"^[0-9]+[eE]", text) or re.match(rb"^0[xX].*[pP]", text):
        return None
    m = INT_RE.fullmatch(text)
    if not m:
        return None
    digits = m.group(1).replace(b"'", b"").decode()
    suffix = m.group(2)
    if digits[:2] in ("0x", "0X"):
        return int(digits[2:], 16), 16, suffix
    if digits[:2] in ("0b", "0B"):
        return int(digits[2:], 2), 2, suffix
    if len(digits) > 1 and digits[0] == "0":
        return int(digits, 8), 8, suffix
    return int(digits), 10, suffix


def format_int(value: int, base: int, suffix: bytes) -> bytes:
    sign = "-" if value < 0 else ""
    v = abs(value)
    if base == 16:
        body = "0x%X" % v
    elif base == 8:
        body = "0%o" % v
    elif base == 2:
        body = "0b" + bin(v)[2:]
    else:
        body = str(v)
    return (sign + body).encode() + suffix


def is_mode_literal(value: int, base: int, text: bytes) -> bool:
    return base == 8 and len(text.replace(b"'", b"")) >= 4 and 0o400 <= value <= 0o7777


def changed_mode(value: int) -> int:
    if value & 0o077 == 0:
        return value | 0o044  # readable by group and others
    return value & ~0o077 & 0o7777  # closed to them


# ---------------------------------------------------------------------------------------------------
# Sites and variants. A site is a range of one file; each variant is one mutant with its own id.

BOUNDARY = {b"<": b"<=", b"<=": b"<", b">": b">=", b">=": b">"}
EQUALITY = {b"==": b"!=", b"!=": b"=="}
LOGIC = {b"&&": b"||", b"||": b"&&"}


@dataclass
class Variant:
    kind: str  # the fault's kind; "probe": no fault, a mark that a function ran
    desc: str
    alt: bytes = b""  # wrap: the alternative expression; insert: the statement
    id: int = 0
    line: int = 0
    disabled: str = ""
    static: bool = False  # evaluated once at start-up, outside any function


FUNCTION_KINDS = (
    "FUNCTION_DECL",
    "CXX_METHOD",
    "CONSTRUCTOR",
    "DESTRUCTOR",
    "CONVERSION_FUNCTION",
    "FUNCTION_TEMPLATE",
    "LAMBDA_EXPR",
)


@dataclass
class Site:
    s: int
    e: int
    form: str  # wrap, guard, insert, demote
    variants: list = field(default_factory=list)
    children: list = field(default_factory=list)
    demote_to: bytes = b""  # demote: the keyword's replacement
    demote_key: int = -1  # wrap sites inside a demoted declaration: its site index
    deps: list = field(default_factory=list)  # demote: the variants that need it


def short(text: bytes, limit: int = 60) -> str:
    t = " ".join(text.decode("utf-8", "replace").split())
    return t if len(t) <= limit else t[: limit - 3] + "..."


class FileMutator:
    """Finds the mutants of one file from its libclang cursors and tokens, and renders the schema."""

    def __init__(self, path: str, src: bytes, lines: set | None):
        self.path = path
        self.src = src
        self.lines = lines  # the lines to mutate; None: all
        self.tokens, self.comments, self.directives = lex(src)
        self.tok_at = {t.s: k for k, t in enumerate(self.tokens)}
        self.tok_end = {t.e: k for k, t in enumerate(self.tokens)}
        self.line_starts = [0] + [m.end() for m in re.finditer(rb"\n", src)]
        self.sites: list[Site] = []

    # Positions.
    def line_of(self, off: int) -> int:
        lo, hi = 0, len(self.line_starts) - 1
        while lo < hi:
            mid = (lo + hi + 1) // 2
            if self.line_starts[mid] <= off:
                lo = mid
            else:
                hi = mid - 1
        return lo + 1

    def wanted(self, off: int) -> bool:
        return self.lines is None or self.line_of(off) in self.lines

    def in_directive(self, s: int, e: int) -> bool:
        return any(a < e and s < b for a, b in self.directives)

    def flat(self, s: int, e: int, overlays=()) -> bytes | None:
        """The text of [s, e) on one line, comments dropped, with overlays [(a, b, text)] applied."""
        if self.in_directive(s, e):
            return None
        out = bytearray()
        pos = s
        cuts = sorted(list(overlays) + [(a, b, b" ") for a, b in self.comments if s <= a and b <= e])
        for a, b, text in cuts:
            out += self.src[pos:a]
            out += text
            pos = b
        out += self.src[pos:e]
        for t in self.tokens:
            if t.kind == "str" and s <= t.s < e and b"\n" in t.text:
                return None
        return bytes(out).replace(b"\\\n", b"").replace(b"\n", b" ")

    # Discovery.
    def collect(self, tu) -> None:
        path = self.path
        exprs: set = set()
        starts: dict = {}
        ends: dict = {}
        calls = []
        functions = []
        runtime: list = []
        constexpr_decls = []
        forbidden: list = []
        stmt_parents = {"COMPOUND_STMT", "IF_STMT", "CASE_STMT", "DEFAULT_STMT", "LABEL_STMT"}
        declared_names = set()

        def in_file(c) -> bool:
            f = c.location.file
            return f is not None and f.name == path

        def walk(c, parent_kind):
            kids = list(c.get_children())
            body = None
            if parent_kind in ("WHILE_STMT", "FOR_STMT", "CXX_FOR_RANGE_STMT") and kids:
                body = kids[-1]
            elif parent_kind == "DO_STMT" and kids:
                body = kids[0]
            for ch in kids:
                is_loop_body = body is not None and ch == body
                if not in_file(ch):
                    continue
                kind = ch.kind.name
                s, e = ch.extent.start.offset, ch.extent.end.offset
                if e <= s or e > len(self.src):
                    walk(ch, kind)
                    continue
                if kind in ("ENUM_DECL", "STATIC_ASSERT", "TEMPLATE_NON_TYPE_PARAMETER"):
                    forbidden.append((s, e))
                    continue
                if kind == "CASE_STMT":
                    kids = list(ch.get_children())
                    if kids:
                        forbidden.append((s, kids[0].extent.end.offset))
                if kind == "IF_STMT" and re.match(rb"if\s+constexpr\b", self.src[s:e]):
                    kids = list(ch.get_children())
                    if kids:
                        forbidden.append((s, kids[0].extent.end.offset))
                if kind in ("VAR_DECL", "FIELD_DECL"):
                    declared_names.add(ch.location.offset)
                    if kind == "VAR_DECL":
                        head = self.src[s : ch.location.offset]
                        m = re.search(rb"\bconstexpr\b", head)
                        if m:
                            parent = ch.semantic_parent
                            in_class = parent is not None and parent.kind.name in (
                                "STRUCT_DECL",
                                "CLASS_DECL",
                                "CLASS_TEMPLATE",
                                "UNION_DECL",
                            )
                            has_inline = re.search(rb"\binline\b", head) is not None
                            repl = b"inline const" if in_class and not has_inline else b"const"
                            constexpr_decls.append((s, e, s + m.start(), s + m.end(), repl))
                if ch.kind.is_expression():
                    exprs.add((s, e))
                    starts.setdefault(s, set()).add(e)
                    ends.setdefault(e, set()).add(s)
                    if kind == "CALL_EXPR":
                        calls.append(ch)
                    if parent_kind in stmt_parents or is_loop_body:
                        self._maybe_call_statement(ch, s, e)
                if kind in FUNCTION_KINDS or kind == "FIELD_DECL":
                    runtime.append((s, e))  # code that runs when called (or constructed)
                if kind in FUNCTION_KINDS and ch.is_definition():
                    functions.append(ch)
                walk(ch, kind)

        walk(tu.cursor, "TRANSLATION_UNIT")
        self.forbidden = forbidden

        def allowed(s: int, e: int) -> bool:
            return not any(a <= s and e <= b for a, b in forbidden) and not self.in_directive(s, e)

        # Operators: a token that splits an expression into two expressions.
        toks = self.tokens
        operators = set()  # offsets of the tokens that are comparisons, not template brackets
        for k, t in enumerate(toks):
            if t.kind != "op" or k == 0 or k + 1 >= len(toks):
                continue
            op = t.text
            if op in BOUNDARY or op in EQUALITY or op in LOGIC:
                if not self.wanted(t.s):
                    continue
                left_end, right_start = toks[k - 1].e, toks[k + 1].s
                best = None
                for ls in ends.get(left_end, ()):
                    for re_ in starts.get(right_start, ()):
                        if (ls, re_) in exprs and (best is None or re_ - ls < best[1] - best[0]):
                            best = (ls, re_)
                if best is None:
                    continue
                operators.add(t.s)
                if not allowed(*best):
                    continue
                new = BOUNDARY.get(op) or EQUALITY.get(op) or LOGIC.get(op)
                kind = "boundary" if op in BOUNDARY else "equality" if op in EQUALITY else "logic"
                alt = self.flat(best[0], best[1], [(t.s, t.e, b" " + new + b" ")])
                if alt is None:
                    continue
                expr = self.src[best[0] : best[1]]
                mutated = self.src[best[0] : t.s] + new + self.src[t.e : best[1]]
                self.add_wrap(best[0], best[1], Variant(kind, f"'{short(expr)}' -> '{short(mutated)}'", alt))
            elif op == b"!":
                if not self.wanted(t.s):
                    continue
                nxt = toks[k + 1].s
                best = None
                for re_ in starts.get(nxt, ()):
                    if (t.s, re_) in exprs and (best is None or re_ < best):
                        best = re_
                if best is None or not allowed(t.s, best):
                    continue
                inner = self.flat(nxt, best)
                if inner is None:
                    continue
                self.add_wrap(
                    t.s,
                    best,
                    Variant(
                        "negation",
                        f"'{short(self.src[t.s:best])}' -> '{short(self.src[nxt:best])}'",
                        b"static_cast<bool>(" + inner + b")",
                    ),
                )

        # Integer constants and file modes.
        for k, t in enumerate(toks):
            if t.kind != "num" or not self.wanted(t.s) or (t.s, t.e) not in exprs or not allowed(t.s, t.e):
                continue
            prev = toks[k - 1] if k > 0 else None
            nxt = toks[k + 1] if k + 1 < len(toks) else None
            if (prev and prev.text == b"<" and prev.s not in operators) or (
                nxt and nxt.text in (b">", b">>") and nxt.s not in operators
            ):
                continue  # a template argument
            prev = prev.text if prev else b""
            if prev == b"[" and k >= 2 and toks[k - 2].s in declared_names:
                continue  # an array's size
            parsed = parse_int(t.text)
            if parsed is None:
                continue
            value, base, suffix = parsed
            user_literal = suffix and not INT_SUFFIX_RE.fullmatch(suffix)
            variants = []
            if is_mode_literal(value, base, t.text) and not user_literal:
                variants.append(("mode", changed_mode(value)))
            else:
                variants.append(("constant", value + 1))
                if value > 0:
                    variants.append(("constant", value - 1))
                if value >= 1024 and not user_literal:
                    variants.append(("constant", value * 1024))
                    variants.append(("constant", value // 1024))
            for kind, v in variants:
                new = format_int(v, base, suffix)
                site = self.add_wrap(t.s, t.e, Variant(kind, f"{t.text.decode()} -> {new.decode()}", new))
                for d in constexpr_decls:
                    if d[0] <= t.s and t.e <= d[1]:
                        site.demote_key = d[2]
                        self._demotion(d)

        # Two neighbouring arguments of the same type, swapped.
        for c in calls:
            name = c.spelling or ""
            if name.startswith("operator") or not name:
                continue
            s, e = c.extent.start.offset, c.extent.end.offset
            if not allowed(s, e):
                continue
            args = list(c.get_arguments())
            for a, b in zip(args, args[1:]):
                if a is None or b is None or not in_file(a) or not in_file(b):
                    continue
                a_s, a_e, b_s, b_e = (a.extent.start.offset, a.extent.end.offset, b.extent.start.offset, b.extent.end.offset)
                if not (s <= a_s < a_e <= b_s < b_e <= e) or not self.wanted(a_s):
                    continue
                ta, tb = _plain_type(a), _plain_type(b)
                if not ta or ta != tb or self.src[a_s:a_e] == self.src[b_s:b_e]:
                    continue
                if (a_s, a_e) not in exprs or (b_s, b_e) not in exprs:
                    continue
                alt = self.flat(s, e, [(a_s, a_e, self.src[b_s:b_e]), (b_s, b_e, self.src[a_s:a_e])])
                if alt is None:
                    continue
                self.add_wrap(
                    s,
                    e,
                    Variant(
                        "arguments",
                        f"{name}({short(self.src[a_s:a_e], 25)}, {short(self.src[b_s:b_e], 25)}) swapped",
                        alt,
                    ),
                )

        # Faults outside any function run once, when the program starts: every test reaches them.
        # The tests that run this file's functions are the ones that can tell (probes at each
        # function's start, which are no faults, record them).
        static = False
        for site in self.sites:
            if not any(a <= site.s and site.e <= b for a, b in runtime):
                static = True
                for v in site.variants:
                    v.static = True

        # An early return of success.
        for f in functions:
            body = next((ch for ch in f.get_children() if ch.kind.name == "COMPOUND_STMT"), None)
            if body is None or not in_file(body) or f.kind.name == "LAMBDA_EXPR":
                continue
            brace = body.extent.start.offset
            s, e = f.extent.start.offset, f.extent.end.offset
            if self.src[brace : brace + 1] != b"{" or not allowed(brace, brace + 1):
                continue
            if re.search(rb"\b(constexpr|consteval)\b", self.src[s:brace]):
                continue  # may run at compile time, where no switch can be read
            if static:
                self.sites.append(Site(brace + 1, brace + 1, "insert", [Variant("probe", f.spelling, b"(void)0;")]))
            if f.spelling == "main" or f.kind.name not in ("FUNCTION_DECL", "CXX_METHOD") or (
                self.lines is not None
                and not any(ln in self.lines for ln in range(self.line_of(s), self.line_of(e) + 1))
            ):
                continue
            value = _success_value(f.result_type.spelling)
            if value is None:
                continue
            stmt = b"return" + (b" " + value if value else b"") + b";"
            what = f" {value.decode()}" if value else ""
            self.sites.append(
                Site(brace + 1, brace + 1, "insert", [Variant("return", f"{f.spelling}() returns{what} at once", stmt)])
            )

    def _maybe_call_statement(self, c, s: int, e: int) -> None:
        core = c
        while core.kind.name == "UNEXPOSED_EXPR":
            kids = [k for k in core.get_children()]
            if len(kids) != 1 or (kids[0].extent.start.offset, kids[0].extent.end.offset) != (s, e):
                break
            core = kids[0]
        if core.kind.name != "CALL_EXPR" or not core.spelling or core.spelling.startswith("operator="):
            return
        k = self.tok_end.get(e)
        if k is None or k + 1 >= len(self.tokens) or self.tokens[k + 1].text != b";":
            return
        if not self.wanted(s) or self.in_directive(s, e):
            return
        end = self.tokens[k + 1].e
        text = self.src[s:e]
        self.sites.append(Site(s, end, "guard", [Variant("call", f"'{short(text)};' removed")]))

    def _demotion(self, decl) -> None:
        kw_s, kw_e, repl = decl[2], decl[3], decl[4]
        for site in self.sites:
            if site.form == "demote" and site.s == kw_s:
                return
        self.sites.append(Site(kw_s, kw_e, "demote", demote_to=repl))

    def add_wrap(self, s: int, e: int, variant: Variant) -> Site:
        for site in self.sites:
            if site.form == "wrap" and site.s == s and site.e == e:
                site.variants.append(variant)
                return site
        site = Site(s, e, "wrap", [variant])
        self.sites.append(site)
        return site

    # Ids, nesting and rendering.
    def finish(self, next_id: int) -> int:
        """Numbers the variants from next_id and nests the sites; gives the next free id."""
        demotes = {s.s: s for s in self.sites if s.form == "demote"}
        ordered = sorted(self.sites, key=lambda x: (x.s, -x.e, x.form != "insert"))
        for site in ordered:
            for v in site.variants:
                v.id = next_id
                v.line = self.line_of(site.s)
                next_id += 1
            if site.demote_key >= 0 and site.demote_key in demotes:
                demotes[site.demote_key].deps.extend(site.variants)
        roots: list[Site] = []
        stack: list[Site] = []
        for site in ordered:
            while stack and not _contains(stack[-1], site):
                stack.pop()
            siblings = stack[-1].children if stack else roots
            if siblings and siblings[-1].e > site.s:
                continue  # overlaps a neighbour: left out
            siblings.append(site)
            if site.e > site.s:
                stack.append(site)
        self.roots = roots
        return next_id

    def variants(self):
        out = []

        def visit(sites):
            for s in sites:
                out.extend(s.variants)
                visit(s.children)

        visit(self.roots)
        return sorted(out, key=lambda v: v.id)

    def render(self) -> bytes:
        return self._render(self.roots, 0, len(self.src))

    def _render(self, sites, s: int, e: int) -> bytes:
        out = bytearray()
        pos = s
        for site in sites:
            out += self.src[pos : site.s]
            out += self._render_site(site)
            pos = site.e
        out += self.src[pos:e]
        return bytes(out)

    def _render_site(self, site: Site) -> bytes:
        inner = self._render(site.children, site.s, site.e)
        live = [v for v in site.variants if not v.disabled]
        if site.form == "demote":
            if any(not v.disabled for v in site.deps):
                return site.demote_to
            return inner
        if not live:
            return inner
        if site.form == "wrap":
            head = b"".join(b"norvu_mutant(%d) ? %s : " % (v.id, v.alt) for v in live)
            return b"(" + head + inner + b")"
        if site.form == "guard":
            v = live[0]
            return b"{ if (!norvu_mutant(%d)) { " % v.id + inner + b" } }"
        v = live[0]
        return b"if (norvu_mutant(%d)) %s " % (v.id, v.alt)


def _contains(outer: Site, inner: Site) -> bool:
    if inner.s == inner.e:
        return outer.s < inner.s < outer.e
    return outer.s <= inner.s and inner.e <= outer.e and (outer.s, outer.e) != (inner.s, inner.e)


def _plain_type(c) -> str:
    core = c
    while core.kind.name == "UNEXPOSED_EXPR":
        kids = list(core.get_children())
        if len(kids) != 1 or kids[0].extent.start.offset != c.extent.start.offset:
            break
        core = kids[0]
    t = core.type.get_canonical().spelling
    t = re.sub(r"\b(const|volatile)\b|&", "", t)
    return " ".join(t.split())


def _success_value(result: str):
    r = " ".join(result.split())
    if r == "bool":
        return b"true"
    if r == "void":
        return b""
    m = re.fullmatch(r"(?:[\w:]*::)?(Status|Result<void>)", r)
    if m:
        return b"{}"
    m = re.fullmatch(r"(?:[\w:]*::)?Result<(.+)>", r)
    if m:
        return m.group(1).encode() + b"{}"
    return None


# ---------------------------------------------------------------------------------------------------
# The switch every mutated file includes first; line numbers stay those of the original file.


def prelude(total: int, warnings: list) -> bytes:
    lines = [
        "#ifndef NORVU_MUTANT_SCHEMA_",
        "#define NORVU_MUTANT_SCHEMA_",
        "#include <atomic>",
        "#include <cstdio>",
        "#include <cstdlib>",
        "#include <cstring>",
        "namespace norvu_mutant_schema {",
        f"constexpr int kCount = {total};",
        "struct State {",
        "  int active = 0;",
        "  char trace[4096] = {};",
        "  std::atomic<unsigned char> seen[kCount] = {};",
        "};",
        "inline bool take(const char* env, std::size_t size, State& s) noexcept {",
        "  bool found = false;",
        "  for (std::size_t i = 0; i < size; i += std::strlen(env + i) + 1) {",
        "    const char* e = env + i;",
        '    if (std::strncmp(e, "NORVU_MUTANT=", 13) == 0) { s.active = std::atoi(e + 13); found = true; }',
        '    if (std::strncmp(e, "NORVU_MUTANT_TRACE=", 19) == 0) {',
        "      std::snprintf(s.trace, sizeof s.trace, \"%s\", e + 19); found = true; }",
        "  }",
        "  return found;",
        "}",
        "// The parent of a process (0: of this one), from its stat line.",
        "inline long parent_of(long pid) noexcept {",
        "  char path[64];",
        "  if (pid > 0) {",
        '    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);',
        "  } else {",
        '    std::snprintf(path, sizeof path, "/proc/self/stat");',
        "  }",
        '  std::FILE* f = std::fopen(path, "re");',
        "  if (!f) return 0;",
        "  char buf[1024];",
        "  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);",
        "  std::fclose(f);",
        "  buf[n] = 0;",
        "  const char* close = std::strrchr(buf, ')');",
        "  char state = 0;",
        "  long ppid = 0;",
        '  if (!close || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) return 0;',
        "  return ppid;",
        "}",
        "inline State* load() noexcept {",
        "  State* s = new State();",
        '  const char* active = std::getenv("NORVU_MUTANT");',
        '  const char* trace = std::getenv("NORVU_MUTANT_TRACE");',
        "  if (active || trace) {",
        "    s->active = active ? std::atoi(active) : 0;",
        '    if (trace) std::snprintf(s->trace, sizeof s->trace, "%s", trace);',
        "    return s;",
        "  }",
        "  // A child started with an environment of its own: the nearest parent that has the switch.",
        "  for (long pid = parent_of(0), depth = 0; depth < 32 && pid > 0; ++depth, pid = parent_of(pid)) {",
        "    char path[64];",
        '    std::snprintf(path, sizeof path, "/proc/%ld/environ", pid);',
        '    std::FILE* f = std::fopen(path, "re");',
        "    if (!f) continue;",
        "    std::size_t cap = 1 << 16, size = 0;",
        "    char* env = static_cast<char*>(std::malloc(cap + 1));",
        "    while (env) {",
        "      std::size_t n = std::fread(env + size, 1, cap - size, f);",
        "      size += n;",
        "      if (size < cap) break;",
        "      cap *= 2;",
        "      char* grown = static_cast<char*>(std::realloc(env, cap + 1));",
        "      if (!grown) { std::free(env); env = nullptr; break; }",
        "      env = grown;",
        "    }",
        "    std::fclose(f);",
        "    if (!env) continue;",
        "    env[size] = 0;",
        "    bool found = take(env, size, *s);",
        "    std::free(env);",
        "    if (found) break;",
        "  }",
        "  return s;",
        "}",
        "inline State& state() noexcept {",
        "  static State* s = load();",
        "  return *s;",
        "}",
        "}  // namespace norvu_mutant_schema",
        "inline bool norvu_mutant(int id) noexcept {",
        "  norvu_mutant_schema::State& s = norvu_mutant_schema::state();",
        "  if (s.trace[0] != 0 && id > 0 && id < norvu_mutant_schema::kCount &&",
        "      s.seen[id].exchange(1, std::memory_order_relaxed) == 0) {",
        '    if (std::FILE* f = std::fopen(s.trace, "ae")) {',
        '      std::fprintf(f, "%d\\n", id);',
        "      std::fclose(f);",
        "    }",
        "  }",
        "  return id == s.active;",
        "}",
        "#endif",
    ]
    lines.append('#pragma GCC diagnostic ignored "-Wpragmas"')
    lines += [f'#pragma GCC diagnostic ignored "{w}"' for w in warnings]
    lines.append("#line 1")
    return ("\n".join(lines) + "\n").encode()



def compiler_warnings(compiler: str) -> list:
    """The warning options this compiler turns on with -Wall -Wextra (to quiet them in the schema)."""
    try:
        out = subprocess.run(
            [compiler, "-Q", "--help=warnings", "-Wall", "-Wextra"],
            capture_output=True,
            text=True,
            timeout=60,
        ).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    found = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 2 and parts[0].startswith("-W") and parts[-1] == "[enabled]" and "=" not in parts[0]:
            found.append(parts[0])
    found += ["-Wunused-result", "-Wunused-value", "-Wtype-limits", "-Woverflow", "-Wdeprecated-declarations"]
    return sorted(set(found))


# ---------------------------------------------------------------------------------------------------
# libclang.


def load_clang():
    try:
        import clang.cindex as ci  # noqa: F401
    except ImportError:
        for extra in ("/usr/lib/python3/dist-packages",):
            if extra not in sys.path and os.path.isdir(extra):
                sys.path.append(extra)
        try:
            import clang.cindex as ci  # noqa: F401
        except ImportError:
            raise ToolError("the Python bindings of libclang are missing (Debian: python3-clang-14)")
    import clang.cindex as ci

    return ci


def compile_args(entry: dict) -> list:
    args = entry.get("arguments") or shlex.split(entry["command"])
    out = []
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if a in ("-MD", "-MMD") or a.startswith("-W") or a == entry["file"]:
            continue
        out.append(a)
    return out


def parse_file(job):
    """Worker: (path, lines, args) -> (path, sites as FileMutator) with libclang."""
    path, lines, args = job
    ci = load_clang()
    index = ci.Index.create()
    with open(path, "rb") as f:
        src = f.read()
    fm = FileMutator(path, src, set(lines) if lines is not None else None)
    opts = ci.TranslationUnit.PARSE_INCOMPLETE if path.endswith((".h", ".hpp")) else 0
    tu = index.parse(path, args=args, options=opts)
    errors = [d for d in tu.diagnostics if d.severity >= 3]
    fm.collect(tu)
    fm.parse_errors = [str(d) for d in errors[:3]]
    fm.tokens = fm.tok_at = fm.tok_end = None  # not needed any more, and not picklable cheaply
    return fm


# ---------------------------------------------------------------------------------------------------
# What to mutate.


def git(root: str, *args: str) -> str:
    return subprocess.run(["git", "-C", root, *args], check=True, capture_output=True, text=True).stdout


def targets_from_base(root: str, base: str) -> dict:
    try:
        git(root, "rev-parse", "--verify", base + "^{commit}")
    except subprocess.CalledProcessError:
        raise ToolError(f"no such commit: {base}")
    out = git(root, "diff", "-U0", "--no-color", "--no-ext-diff", base, "--", "src/")
    targets: dict = {}
    current = None
    for line in out.splitlines():
        if line.startswith("+++ "):
            name = line[4:]
            current = None if name == "/dev/null" else name[2:]
            if current and current.endswith(SOURCE_SUFFIXES):
                targets.setdefault(current, set())
            else:
                current = None
        elif line.startswith("@@") and current:
            m = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
            start, count = int(m.group(1)), int(m.group(2) or "1")
            targets[current].update(range(start, start + count))
    for name in git(root, "ls-files", "--others", "--exclude-standard", "--", "src/").splitlines():
        if name.endswith(SOURCE_SUFFIXES):
            targets[name] = None  # a new file: every line
    return {k: v for k, v in targets.items() if v is None or v}


def targets_from_paths(root: str, paths: list) -> dict:
    targets: dict = {}
    for p in paths:
        full = os.path.abspath(p)
        if not os.path.exists(full):
            raise ToolError(f"no such file or folder: {p}")
        rel = os.path.relpath(full, root)
        if rel.startswith(".."):
            raise ToolError(f"{p} is outside the checkout {root}")
        if os.path.isdir(full):
            for d, _, files in os.walk(full):
                for f in sorted(files):
                    if f.endswith(SOURCE_SUFFIXES):
                        targets[os.path.relpath(os.path.join(d, f), root)] = None
        elif rel.endswith(SOURCE_SUFFIXES):
            targets[rel] = None
    return targets


# ---------------------------------------------------------------------------------------------------
# The copy of the checkout (and of its build) that the faults are built in.


def tracked_files(root: str) -> list:
    try:
        out = subprocess.run(
            ["git", "-C", root, "ls-files", "-z", "-co", "--exclude-standard"],
            check=True,
            capture_output=True,
        ).stdout
        return [f.decode() for f in out.split(b"\0") if f]
    except (OSError, subprocess.CalledProcessError):
        files = []
        for d, dirs, names in os.walk(root):
            dirs[:] = [x for x in dirs if x not in (".git", "build", WORK_DIR) and not x.startswith("build-")]
            files += [os.path.relpath(os.path.join(d, n), root) for n in names]
        return files


def sync_file(src: str, dst: str) -> bool:
    try:
        st = os.lstat(src)
    except FileNotFoundError:
        return False
    try:
        dt = os.lstat(dst)
        if os.path.islink(src):
            if os.path.islink(dst) and os.readlink(dst) == os.readlink(src):
                return False
        elif dt.st_size == st.st_size and int(dt.st_mtime) == int(st.st_mtime) and not os.path.islink(dst):
            return False
        if os.path.isdir(dst) and not os.path.islink(dst):
            shutil.rmtree(dst)
        else:
            os.unlink(dst)
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(dst), exist_ok=True)
    if os.path.islink(src):
        os.symlink(os.readlink(src), dst)
    else:
        shutil.copy2(src, dst)
    return True


def sync_tree(root: str, tree: str, seed_build: bool) -> None:
    files = set(tracked_files(root))
    for rel in files:
        sync_file(os.path.join(root, rel), os.path.join(tree, rel))
    keep_top = {STATE_DIR, "build"}
    for d, dirs, names in os.walk(tree, topdown=True):
        rel_d = os.path.relpath(d, tree)
        if rel_d == ".":
            dirs[:] = [x for x in dirs if x not in keep_top]
            names = [x for x in names if x not in keep_top]
        for n in names:
            rel = os.path.normpath(os.path.join(rel_d, n))
            if rel not in files:
                os.unlink(os.path.join(d, n))
        for x in list(dirs):
            full = os.path.join(d, x)
            if os.path.islink(full):
                rel = os.path.normpath(os.path.join(rel_d, x))
                if rel not in files:
                    os.unlink(full)
                dirs.remove(x)
    if seed_build:
        src_build = os.path.join(root, "build")
        dst_build = os.path.join(tree, "build")
        seen = set()
        for d, dirs, names in os.walk(src_build):
            for n in names + [x for x in dirs if os.path.islink(os.path.join(d, x))]:
                full = os.path.join(d, n)
                rel = os.path.relpath(full, src_build)
                seen.add(rel)
                sync_file(full, os.path.join(dst_build, rel))
            dirs[:] = [x for x in dirs if not os.path.islink(os.path.join(d, x))]
        for d, dirs, names in os.walk(dst_build):
            for n in names:
                rel = os.path.relpath(os.path.join(d, n), dst_build)
                if rel not in seen:
                    os.unlink(os.path.join(d, n))


def can_use_namespace() -> bool:
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


# ---------------------------------------------------------------------------------------------------
# Building the schema.

ERROR_REF_RE = re.compile(r"^(?:In file included from |\s*from )?([^\s:][^:]*):(\d+)(?::(\d+))?[:,]")


class OutOfTime(Exception):
    pass


def build(build_dir: str, jobs: int, timeout: float | None, targets: list):
    cmd = ["cmake", "--build", build_dir, "-j", str(jobs), "--", "-k", "0", *targets]
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, errors="replace")
    except subprocess.TimeoutExpired:
        raise OutOfTime()
    return p.returncode, p.stdout + p.stderr


def test_programs(tests: list, build_dir: str) -> list:
    """The build's own programs that the tests start (the build need not make anything else)."""
    real = os.path.realpath(build_dir)
    out = set()
    for t in tests:
        for a in t.command:
            if os.path.isabs(a) and os.path.isfile(a) and os.access(a, os.X_OK):
                r = os.path.realpath(a)
                if r.startswith(real + os.sep):
                    out.add(os.path.relpath(r, real))
    return sorted(out)


def error_refs(output: str, build_dir: str) -> set:
    refs = set()
    for line in output.splitlines():
        m = ERROR_REF_RE.match(line)
        if m:
            path = m.group(1)
            if not os.path.isabs(path):
                path = os.path.normpath(os.path.join(build_dir, path))
            refs.add((os.path.realpath(path), int(m.group(2))))
    return refs


def failed_sources(output: str, build_dir: str) -> set:
    files = set()
    for line in output.splitlines():
        m = re.match(r"^([^\s:][^:]*):\d+:\d+: (?:fatal )?error:", line)
        if m:
            path = m.group(1)
            if not os.path.isabs(path):
                path = os.path.normpath(os.path.join(build_dir, path))
            files.add(os.path.realpath(path))
    return files


# ---------------------------------------------------------------------------------------------------
# Tests.


@dataclass
class Test:
    name: str
    command: list
    cwd: str
    env: dict
    labels: list
    timeout: float | None
    lock: list
    source: str = ""
    duration: float = 0.0
    passed: bool = False
    reached: set = field(default_factory=set)


def list_tests(build_dir: str) -> list:
    p = subprocess.run(
        ["ctest", "--show-only=json-v1"], cwd=build_dir, capture_output=True, text=True, errors="replace"
    )
    if p.returncode != 0:
        raise ToolError("ctest cannot list the tests: " + p.stderr.strip()[:300])
    data = json.loads(p.stdout)
    tests = []
    for t in data.get("tests", []):
        if not t.get("command"):
            continue
        props = {x["name"]: x["value"] for x in t.get("properties", [])}
        if props.get("DISABLED"):
            continue
        env = {}
        for kv in props.get("ENVIRONMENT", []):
            k, _, v = kv.partition("=")
            env[k] = v
        tests.append(
            Test(
                name=t["name"],
                command=t["command"],
                cwd=props.get("WORKING_DIRECTORY", build_dir),
                env=env,
                labels=props.get("LABELS", []),
                timeout=float(props["TIMEOUT"]) if props.get("TIMEOUT") else None,
                lock=props.get("RESOURCE_LOCK", []),
            )
        )
    return tests


TEST_RE = re.compile(r"\b(?:TEST|TEST_F|TEST_P|TYPED_TEST)\s*\(\s*(\w+)\s*,\s*(\w+)\s*\)")


def test_sources(root: str) -> tuple:
    """(suite.name -> test file, test file -> its includes) for the test tree's C++ files."""
    by_name: dict = {}
    includes: dict = {}
    tests_dir = os.path.join(root, "tests")
    for d, _, names in os.walk(tests_dir):
        for n in names:
            if not n.endswith((".cpp", ".h", ".cc")):
                continue
            full = os.path.join(d, n)
            rel = os.path.relpath(full, root)
            try:
                text = open(full, encoding="utf-8", errors="replace").read()
            except OSError:
                continue
            includes[rel] = re.findall(r'#include\s+"([^"]+)"', text)
            for suite, name in TEST_RE.findall(text):
                by_name[f"{suite}.{name}"] = rel
    return by_name, includes


def test_file_of(test: Test, by_name: dict) -> str:
    name = test.name
    if "." in name:
        suite, _, rest = name.partition(".")
        suite = suite.split("/")[-1]
        rest = rest.split("/")[0]
        return by_name.get(f"{suite}.{rest}", "")
    return ""


def layout_matches(src_rel: str, test_file: str, includes: dict) -> bool:
    """Whether the test tree's layout ties the test file to the source file."""
    if not test_file:
        return False
    parts = src_rel.split("/")
    if parts[0] == "src":
        parts = parts[1:]
    stem = os.path.splitext(parts[-1])[0]
    dirs = parts[:-1]
    tname = os.path.basename(test_file)
    tname = re.sub(r"(_test)?\.(cpp|cc|h)$", "", tname)
    if not dirs:
        return True  # the program's own wiring: every test that starts it
    if len(stem) >= 4 and stem in tname:
        return True
    area = "_".join(dirs[:2]) if dirs[0] == "platform" and len(dirs) > 1 else dirs[0]
    if tname == area or tname.startswith(area + "_"):
        return True
    header = "/".join(dirs + [stem]) + ".h"
    seen = set()

    def includes_header(f: str, depth: int) -> bool:
        if f in seen or depth > 2:
            return False
        seen.add(f)
        for inc in includes.get(f, []):
            if inc == header:
                return True
            for cand in ("tests/" + inc, os.path.join(os.path.dirname(f), inc)):
                cand = os.path.normpath(cand)
                if cand in includes and includes_header(cand, depth + 1):
                    return True
                cpp = os.path.splitext(cand)[0] + ".cpp"
                if cpp in includes and includes_header(cpp, depth + 1):
                    return True
        return False

    return includes_header(test_file, 0)


class Runner:
    """Runs test commands in parallel, each in a process group of its own, with a time limit."""

    def __init__(self, jobs: int, deadline: float | None, serial_locks: bool):
        self.jobs = jobs
        self.deadline = deadline
        self.serial_locks = serial_locks
        self.locks: dict = {}
        self.lock_guard = threading.Lock()
        self.live: set = set()
        self.live_guard = threading.Lock()
        self.stopping = False

    def _resource_locks(self, test: Test):
        if not self.serial_locks:
            return []
        with self.lock_guard:
            return [self.locks.setdefault(name, threading.Lock()) for name in sorted(test.lock)]

    def run(self, test: Test, extra_env: dict, limit: float, output: str | None = None) -> tuple:
        """(status, seconds): status 'pass', 'fail', 'timeout' or 'stopped'."""
        if self.stopping:
            return "stopped", 0.0
        if self.deadline is not None:
            limit = min(limit, max(1.0, self.deadline - time.time()))
        env = dict(os.environ)
        env.pop("NORVU_MUTANT", None)
        env.pop("NORVU_MUTANT_TRACE", None)
        env.update(test.env)
        env.update(extra_env)
        held = self._resource_locks(test)
        for lk in held:
            lk.acquire()
        start = time.time()
        try:
            out = open(output, "wb") if output else subprocess.DEVNULL
            try:
                p = subprocess.Popen(
                    test.command, cwd=test.cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=subprocess.STDOUT, start_new_session=True,
                )
            finally:
                if output:
                    out.close()
            with self.live_guard:
                self.live.add(p)
            try:
                rc = p.wait(timeout=limit)
                status = "pass" if rc == 0 else "fail"
            except subprocess.TimeoutExpired:
                status = "timeout"
                _kill_group(p)
            with self.live_guard:
                self.live.discard(p)
            if self.stopping and status != "pass":
                status = "stopped"
            elif self.deadline is not None and time.time() >= self.deadline and status == "timeout":
                status = "stopped"
            return status, time.time() - start
        finally:
            for lk in held:
                lk.release()

    def stop(self) -> None:
        self.stopping = True
        with self.live_guard:
            for p in list(self.live):
                _kill_group(p)


def _kill_group(p) -> None:
    try:
        os.killpg(p.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        pass


def parallel(items, jobs: int, fn) -> None:
    """Calls fn(item) for every item on `jobs` threads."""
    queue = list(items)
    guard = threading.Lock()
    errors = []

    def worker():
        while True:
            with guard:
                if not queue or errors:
                    return
                item = queue.pop(0)
            try:
                fn(item)
            except BaseException as exc:  # noqa: BLE001
                with guard:
                    errors.append(exc)
                return

    threads = [threading.Thread(target=worker, daemon=True) for _ in range(max(1, jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


def load_cost_data(build_dir: str) -> dict:
    costs = {}
    path = os.path.join(build_dir, "Testing", "Temporary", "CTestCostData.txt")
    try:
        for line in open(path, encoding="utf-8", errors="replace"):
            parts = line.split()
            if len(parts) == 3 and parts[0] != "---":
                try:
                    costs[parts[0]] = float(parts[2])
                except ValueError:
                    pass
    except OSError:
        pass
    return costs


# ---------------------------------------------------------------------------------------------------
# The run inside the copy.


def inner(request_path: str) -> int:
    req = json.load(open(request_path))
    root = req["root"]
    jobs = req["jobs"]
    started = req["started"]
    deadline = started + req["budget"] * 60 if req.get("budget") else None
    build_dir = os.path.join(root, "build")
    state = os.path.join(root, STATE_DIR)
    os.makedirs(state, exist_ok=True)

    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        log("configuring build/ of the copy")
        subprocess.run(["cmake", "-S", root, "-B", build_dir, "-G", "Ninja"], check=True, capture_output=True)
    cc_path = os.path.join(build_dir, "compile_commands.json")
    if not os.path.exists(cc_path):
        raise ToolError("build/compile_commands.json is missing (CMAKE_EXPORT_COMPILE_COMMANDS)")
    entries = {os.path.realpath(os.path.join(e["directory"], e["file"])): e for e in json.load(open(cc_path))}

    # Parse.
    jobs_list = []
    for rel, lines in sorted(req["targets"].items()):
        path = os.path.join(root, rel)
        entry = entries.get(os.path.realpath(path))
        if entry is None:
            sibling = [e for p, e in entries.items() if os.path.dirname(p) == os.path.dirname(os.path.realpath(path))]
            any_entry = sibling[0] if sibling else (next(iter(entries.values())) if entries else None)
            if any_entry is None or not rel.endswith((".h", ".hpp")):
                log(f"{rel}: not compiled by the build, left out")
                continue
            args = compile_args(any_entry) + ["-x", "c++"]
            entry = any_entry
        else:
            args = compile_args(entry)
        args = [a if not a.startswith("-I") or os.path.isabs(a[2:]) else "-I" + os.path.join(entry["directory"], a[2:]) for a in args]
        jobs_list.append((path, lines, args))
    log(f"reading {len(jobs_list)} files")
    mutators = []
    if jobs_list:
        from multiprocessing import Pool

        with Pool(min(jobs, len(jobs_list))) as pool:
            mutators = pool.map(parse_file, jobs_list)
    next_id = 1
    for fm in mutators:
        next_id = fm.finish(next_id)
        if fm.parse_errors:
            log(f"{os.path.relpath(fm.path, root)}: libclang: {fm.parse_errors[0]}")
    total = next_id
    variants = {}
    probes = {}
    for fm in mutators:
        rel = os.path.relpath(fm.path, root)
        for v in fm.variants():
            v.file = rel
            (probes if v.kind == "probe" else variants)[v.id] = v
    log(f"{len(variants)} faults in {len(mutators)} files")
    if req.get("list"):
        for v in sorted(variants.values(), key=lambda v: v.id):
            print(f"{v.file}:{v.line}: #{v.id} {v.kind}: {v.desc}")
        return 0
    if not variants:
        print("mutate: no faults to plant in these lines")
        write_result(state, [], {}, req)
        return 0

    # Sampling by the number of faults before anything is built.
    rng = random.Random(req.get("seed", 0))

    # Write the schema and build; faults that do not compile are left out, one round at a time.
    compiler = next(iter(entries.values()))["command"].split()[0] if entries else "c++"
    if next(iter(entries.values()), {}).get("arguments"):
        compiler = next(iter(entries.values()))["arguments"][0]
    warnings = compiler_warnings(compiler)
    head = prelude(total, warnings)
    schema_files = os.path.join(state, "schema-files")
    with open(schema_files, "w") as f:
        f.write("\n".join(os.path.relpath(fm.path, root) for fm in mutators))
    rendered = {}

    def write_schema():
        for fm in mutators:
            text = head + fm.render()
            if rendered.get(fm.path) != text:
                with open(fm.path, "wb") as f:
                    f.write(text)
                rendered[fm.path] = text

    write_schema()
    by_line: dict = {}
    for fm in mutators:
        real = os.path.realpath(fm.path)
        for v in fm.variants():
            by_line.setdefault((real, v.line), []).append(v)

        def demotes(sites):
            for s in sites:
                if s.form == "demote":
                    ln = fm.line_of(s.s)
                    by_line.setdefault((real, ln), []).extend(s.deps)
                demotes(s.children)

        demotes(fm.roots)
    mutated_paths = {os.path.realpath(fm.path): fm for fm in mutators}
    targets = test_programs([t for t in list_tests(build_dir) if "mutate-tool" not in t.labels], build_dir)
    for attempt in range(12):
        t0 = time.time()
        log("building the faults in" if attempt == 0 else f"building again without {n_off} faults")
        remaining = None if deadline is None else deadline - time.time()
        try:
            if remaining is not None and remaining <= 0:
                raise OutOfTime()
            rc, out = build(build_dir, jobs, remaining, targets)
        except OutOfTime:
            print("mutate: the budget ran out while building; no fault was run")
            write_result(state, [], {}, req)
            return 0
        log(f"build: {time.time() - t0:.0f} s")
        if rc == 0:
            break
        refs = error_refs(out, build_dir)
        n_off = 0
        reason = _first_error(out)
        for ref in refs:
            for v in by_line.get(ref, []):
                if not v.disabled:
                    v.disabled = "does not compile in the schema: " + reason
                    n_off += 1
        if n_off == 0:
            for path in failed_sources(out, build_dir) | {r[0] for r in refs}:
                fm = mutated_paths.get(path)
                if fm is None:
                    continue
                for v in fm.variants():
                    if not v.disabled:
                        v.disabled = "its file does not compile in the schema: " + reason
                        n_off += 1
        if n_off == 0:
            print(out[-4000:], file=sys.stderr)
            raise ToolError("the build fails, and not because of a planted fault")
        write_schema()
    else:
        raise ToolError("the schema still does not compile after many rounds")

    live = [v for v in variants.values() if not v.disabled]
    skipped = [v for v in variants.values() if v.disabled]
    log(f"{len(live)} faults built in, {len(skipped)} left out")

    # Tests: the candidates, their baseline run with traces.
    tests = [t for t in list_tests(build_dir) if "mutate-tool" not in t.labels]
    by_name, includes = test_sources(root)
    for t in tests:
        t.source = test_file_of(t, by_name)
    coverage_map_path = os.path.join(state, "coverage-map.json")
    try:
        coverage_map = json.load(open(coverage_map_path))
    except (OSError, ValueError):
        coverage_map = {}
    files = sorted({v.file for v in live})

    def always(t: Test) -> bool:
        return not t.labels or "unit" in t.labels

    tied: dict = {}  # file -> names of tests tied by layout
    for f in files:
        tied[f] = {t.name for t in tests if layout_matches(f, t.source, includes)}
    candidates = []
    for t in tests:
        if (
            req.get("all_tests")
            or always(t)
            or any(t.name in tied[f] or t.name in coverage_map.get(f, []) for f in files)
        ):
            candidates.append(t)
    costs = load_cost_data(build_dir)
    runner = Runner(jobs, deadline, serial_locks=not req.get("isolated"))
    if deadline is not None:
        # The baseline may take about a third of what is left: the tests the layout ties to the
        # files first, then the cheapest (by the costs of earlier ctest runs, where known).
        allowance = (deadline - time.time()) * jobs / 3

        def cost(t: Test) -> float:
            return costs.get(t.name, 1.0 if always(t) else 10.0)

        candidates.sort(key=lambda t: (not any(t.name in tied[f] for f in files), cost(t)))
        kept, spent = [], 0.0
        for t in candidates:
            if not kept or spent + cost(t) <= allowance:
                kept.append(t)
                spent += cost(t)
        if len(kept) < len(candidates):
            log(f"baseline: {len(candidates) - len(kept)} of {len(candidates)} candidate tests left out for the budget")
        candidates = kept
    trace_dir = os.path.join(state, "trace")
    shutil.rmtree(trace_dir, ignore_errors=True)
    os.makedirs(trace_dir)
    log(f"baseline: {len(candidates)} tests")
    t0 = time.time()
    out_dir = os.path.join(state, "baseline-output")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)

    def baseline(indexed):
        i, t = indexed
        trace = os.path.join(trace_dir, str(i))
        limit = t.timeout or 1500.0
        status, secs = runner.run(
            t, {"NORVU_MUTANT_TRACE": trace}, limit, output=os.path.join(out_dir, re.sub(r"[^\w.-]", "_", t.name))
        )
        t.passed = status == "pass"
        t.duration = secs
        try:
            t.reached = {int(x) for x in open(trace).read().split() if x.isdigit()}
        except OSError:
            t.reached = set()

    parallel(list(enumerate(candidates)), jobs, baseline)
    failing = [t for t in candidates if not t.passed]
    log(f"baseline: {time.time() - t0:.0f} s, {len(failing)} tests fail without any fault")
    for t in failing[:10]:
        log(f"  fails without a fault (left out): {t.name}")
    good = [t for t in candidates if t.passed]
    for f in files:
        coverage_map.setdefault(f, [])
    live_by_id = {v.id: v for v in live}
    for t in good:
        for i in t.reached:
            v = live_by_id.get(i)
            if v is not None and t.name not in coverage_map[v.file]:
                coverage_map[v.file].append(t.name)
    with open(coverage_map_path, "w") as f:
        json.dump(coverage_map, f, indent=0, sort_keys=True)

    reach: dict = {v.id: [] for v in live}
    runs_file: dict = {}  # file -> the tests that ran one of its functions
    for t in good:
        for i in t.reached:
            if i in reach:
                reach[i].append(t)
            elif i in probes and not probes[i].disabled:
                runs_file.setdefault(probes[i].file, {})[t.name] = t
    for v in live:
        if v.static and runs_file.get(v.file):
            reach[v.id] = list(runs_file[v.file].values())
        mine = tied.get(v.file, set())
        reach[v.id].sort(key=lambda t: (t.name not in mine, t.duration))
    max_tests = req.get("max_tests") or 40
    max_time = req.get("max_test_time") or 120.0

    def first_tests(v) -> list:
        """The tests run against a fault: the ones its file's layout names, then the quickest, as
        many as --max-tests and --max-test-time allow."""
        out, spent = [], 0.0
        mine = tied.get(v.file, set())
        for t in reach[v.id]:
            if len(out) >= max_tests or (out and t.name not in mine and spent + t.duration > max_time):
                break
            out.append(t)
            spent += t.duration
        return out

    # Sampling: what fits in the time that is left.
    chosen = [v for v in live if reach[v.id]]
    unreached = [v for v in live if not reach[v.id]]
    sampled_out = []
    if deadline is not None:
        left = (deadline - time.time()) * 0.85
        rng.shuffle(chosen)
        kept, spent = [], 0.0
        for v in chosen:
            cost = sum(t.duration for t in first_tests(v)) / max(1, jobs)
            if spent + cost <= left:
                kept.append(v)
                spent += cost
            else:
                sampled_out.append(v)
        chosen = sorted(kept, key=lambda v: v.id)
        if sampled_out:
            log(f"budget: {len(chosen)} of {len(chosen) + len(sampled_out)} reached faults sampled")
    min_limit = req.get("timeout") or 20.0
    results: dict = {}
    done = [0]
    guard = threading.Lock()
    t0 = time.time()

    def limit_of(t: Test) -> float:
        limit = max(min_limit, 5 * t.duration)
        return min(limit, t.timeout) if t.timeout else limit

    def run_mutant(v):
        outcome = "survived"
        by = ""
        tests = first_tests(v)
        if len(tests) < len(reach[v.id]):
            by = f"ran {len(tests)} of the {len(reach[v.id])} tests that reach it"
        env = {"NORVU_MUTANT": str(v.id)}
        # In-process tests of one program run together first; a failure there counts once the
        # failing test, run alone, fails too (so that no test's leftovers decide).
        batches: dict = {}
        for t in tests:
            if batchable(t):
                batches.setdefault(tuple(a for a in t.command if not a.startswith("--gtest_filter=")), []).append(t)
        suspects: list = []
        for base, group in batches.items():
            if len(group) < 2:
                continue
            batch = Test(
                name="batch", command=list(base) + ["--gtest_filter=" + ":".join(t.name for t in group)],
                cwd=group[0].cwd, env=group[0].env, labels=group[0].labels, timeout=None, lock=[],
            )
            out = os.path.join(state, f"batch-{threading.get_ident()}")
            # Alone, each test paid for a process of its own: together they take less.
            status, _ = runner.run(batch, env, max(min_limit, 2 * sum(t.duration for t in group)), output=out)
            if status == "stopped":
                return record(v, "not run", "")
            group_names = {t.name for t in group}
            tests = [t for t in tests if t.name not in group_names]
            if status == "pass":
                continue
            # The tests that failed in it; after a crash or a time-out, the one that was running
            # first, then any of them.
            text = _read(out)
            failed = set(re.findall(r"^\[  FAILED  \] (\S+?)(?: \(\d+ ms\))?$", text, re.M))
            started = re.findall(r"^\[ RUN      \] (\S+)$", text, re.M)
            ended = set(re.findall(r"^\[       OK \] (\S+?)(?: \(\d+ ms\))?$", text, re.M)) | failed
            running = [t for t in group if started and t.name == started[-1] and t.name not in ended]
            suspects += [t for t in group if t.name in failed] or running + [t for t in group if t not in running]
        ordered = suspects + tests
        for t in ordered:
            status, _ = runner.run(t, env, limit_of(t))
            if status == "stopped":
                outcome, by = "not run", ""
                break
            if status in ("fail", "timeout"):
                outcome = "killed"
                by = t.name + (" (time-out)" if status == "timeout" else "")
                break
        record(v, outcome, by)

    def record(v, outcome, by):
        with guard:
            results[v.id] = (outcome, by)
            done[0] += 1
            if done[0] % 25 == 0 or done[0] == len(chosen):
                log(f"faults: {done[0]}/{len(chosen)} ({time.time() - t0:.0f} s)")

    timer = None
    if deadline is not None:
        timer = threading.Timer(max(0.0, deadline - time.time()), runner.stop)
        timer.daemon = True
        timer.start()
    parallel(chosen, jobs, run_mutant)
    if timer:
        timer.cancel()
    for v in unreached:
        results[v.id] = ("survived", "no test reaches it")
    for v in sampled_out:
        results[v.id] = ("not run", "left out by the budget")
    for v in skipped:
        results[v.id] = ("skipped", v.disabled)
    report(variants, results, failing)
    write_result(state, list(variants.values()), results, req)
    return 0


def batchable(t: Test) -> bool:
    return "unit" in t.labels and any(a.startswith("--gtest_filter=") for a in t.command)


def _read(path: str) -> str:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def _first_error(output: str) -> str:
    for line in output.splitlines():
        m = re.search(r"error: (.*)", line)
        if m:
            return m.group(1).strip()[:160]
    return "the compiler refused it"


def write_result(state: str, variants: list, results: dict, req: dict) -> None:
    rows = []
    for v in sorted(variants, key=lambda v: v.id):
        outcome, why = results.get(v.id, ("not run", ""))
        rows.append(
            {"id": v.id, "file": v.file, "line": v.line, "kind": v.kind, "fault": v.desc, "status": outcome, "detail": why}
        )
    with open(os.path.join(state, "result.json"), "w") as f:
        json.dump({"mutants": rows}, f, indent=1)


def report(variants: dict, results: dict, failing: list) -> None:
    survivors = [v for v in variants.values() if results.get(v.id, ("",))[0] == "survived"]
    survivors.sort(key=lambda v: (v.file, v.line, v.id))
    if survivors:
        print("Survivors (no test failed with the fault in):")
        for v in survivors:
            why = results[v.id][1]
            print(f"  {v.file}:{v.line}: {v.kind}: {v.desc}" + (f"  [{why}]" if why else ""))
    judged = [v for v in variants.values() if results.get(v.id, ("",))[0] in ("killed", "survived")]
    killed = [v for v in judged if results[v.id][0] == "killed"]
    skipped = [v for v in variants.values() if results.get(v.id, ("",))[0] == "skipped"]
    not_run = [v for v in variants.values() if results.get(v.id, ("",))[0] == "not run"]
    pct = f" ({100 * len(killed) / len(judged):.0f}%)" if judged else ""
    print(f"Score: {len(killed)} of {len(judged)} faults killed{pct}")
    if skipped:
        print(f"  {len(skipped)} faults did not compile in the schema and were left out")
    if not_run:
        print(f"  {len(not_run)} faults not run within the budget")
    if failing:
        print(f"  {len(failing)} tests failed without any fault and were not used: " + ", ".join(t.name for t in failing[:5]))
    kinds: dict = {}
    for v in judged:
        k = kinds.setdefault(v.kind, [0, 0])
        k[1] += 1
        k[0] += results[v.id][0] == "killed"
    if kinds:
        print("  by kind: " + ", ".join(f"{k} {a}/{b}" for k, (a, b) in sorted(kinds.items())))
    per_file: dict = {}
    for v in judged:
        k = per_file.setdefault(v.file, [0, 0])
        k[1] += 1
        k[0] += results[v.id][0] == "killed"
    for f, (a, b) in sorted(per_file.items()):
        print(f"  {f}: {a}/{b}")


# ---------------------------------------------------------------------------------------------------
# The command line.


def find_root() -> str:
    try:
        return git(os.getcwd(), "rev-parse", "--show-toplevel").strip()
    except (OSError, subprocess.CalledProcessError):
        return os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def main(argv=None) -> int:
    sys.setrecursionlimit(20000)
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("paths", nargs="*", help="files and folders to mutate (all their lines)")
    ap.add_argument("--base", help="mutate the lines that `git diff BASE` touches under src/")
    ap.add_argument("--budget", type=float, help="minutes for the whole run, build included; samples the faults")
    ap.add_argument("--list", action="store_true", help="only print the faults")
    ap.add_argument("--jobs", type=int, default=max(1, min(4, os.cpu_count() or 1)))
    ap.add_argument("--all-tests", action="store_true", help="every test is a candidate for every file")
    ap.add_argument("--timeout", type=float, help="the shortest time limit of a test with a fault in (s)")
    ap.add_argument("--seed", type=int, default=0, help="the sampling's seed")
    ap.add_argument("--max-tests", type=int, default=40, help="the most tests run against one fault")
    ap.add_argument(
        "--max-test-time", type=float, default=120.0,
        help="seconds of (unfaulted) test time run against one fault, beyond the tests named after its file",
    )
    ap.add_argument("--json", help="also write the results to this file")
    ap.add_argument("--inner", help=argparse.SUPPRESS)
    args = ap.parse_args(argv)
    try:
        if args.inner:
            return inner(args.inner)
        return outer(args)
    except ToolError as e:
        log(f"error: {e}")
        return 1


def outer(args) -> int:
    started = time.time()
    root = find_root()
    if args.base and args.paths:
        raise ToolError("give either --base or files and folders, not both")
    if args.base:
        targets = targets_from_base(root, args.base)
    elif args.paths:
        targets = targets_from_paths(root, args.paths)
    else:
        raise ToolError("give --base <commit> or files and folders to mutate")
    if not targets:
        print("mutate: the change touches no C++ lines under src/")
        return 0
    work = os.path.join(root, WORK_DIR)
    tree = os.path.join(work, "tree")
    namespace = can_use_namespace()
    seed = namespace and os.path.exists(os.path.join(root, "build", "CMakeCache.txt"))
    log("copying the checkout" + (" and its build" if seed else ""))
    os.makedirs(tree, exist_ok=True)
    previous = []
    try:
        previous = open(os.path.join(tree, STATE_DIR, "schema-files")).read().split()
    except OSError:
        pass
    if not seed:
        cache = os.path.join(tree, "build", "CMakeCache.txt")
        home = root if namespace else tree
        if os.path.exists(cache) and f"CMAKE_HOME_DIRECTORY:INTERNAL={home}\n" not in open(cache).read():
            shutil.rmtree(os.path.join(tree, "build"))
    sync_tree(root, tree, seed)
    if not seed:
        now = time.time()
        for rel in previous:  # the faulted objects are newer than the restored sources
            p = os.path.join(tree, rel)
            if os.path.exists(p):
                os.utime(p, (now, now))
    inner_root = root if namespace else tree
    state = os.path.join(tree, STATE_DIR)
    os.makedirs(state, exist_ok=True)
    result_file = os.path.join(state, "result.json")
    if os.path.exists(result_file):
        os.unlink(result_file)
    isolated = os.path.exists(os.path.join(root, "scripts", "isolated.sh"))
    request = {
        "root": inner_root,
        "targets": {k: sorted(v) if v is not None else None for k, v in targets.items()},
        "jobs": args.jobs,
        "budget": args.budget,
        "started": started,
        "list": args.list,
        "all_tests": args.all_tests,
        "timeout": args.timeout,
        "seed": args.seed,
        "max_tests": args.max_tests,
        "max_test_time": args.max_test_time,
        "isolated": False,
    }
    script = os.path.join(inner_root, "scripts", "mutate.py") if os.path.exists(
        os.path.join(tree, "scripts", "mutate.py")
    ) else os.path.abspath(__file__)
    python = sys.executable or "python3"
    cmd = [python, script, "--inner", os.path.join(inner_root, STATE_DIR, "request.json")]
    if isolated and not args.list:
        check = subprocess.run(["bash", os.path.join(tree, "scripts", "isolated.sh"), "--check"], cwd=tree)
        request["isolated"] = check.returncode == 0
        cmd = ["bash", "scripts/isolated.sh", "bash", "scripts/with-display.sh"] + cmd
    with open(os.path.join(state, "request.json"), "w") as f:
        json.dump(request, f)
    if namespace:
        cmd = [
            "unshare", "--mount", "--propagation", "private", "--", "bash", "-c",
            'mount --bind "$0" "$1" && cd "$1" && exec "${@:2}"', tree, root, *cmd,
        ]
    # The run is a process group of its own; ending this process ends it.
    child = subprocess.Popen(cmd, cwd=root if namespace else tree, start_new_session=True)

    def forward(signum, _frame):
        _kill_group(child)
        sys.exit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, forward)
    rc = child.wait()
    if rc == 0 and args.json and os.path.exists(result_file):
        shutil.copyfile(result_file, args.json)
    return rc


if __name__ == "__main__":
    sys.exit(main())
