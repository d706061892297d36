#!/usr/bin/env python3
"""Our folder check and seal against the ASC's reference tool, step by step.

Random small trees (names from a pool of awkward ones, empty files and
folders, hidden folders, nested histories begun by either tool, histories
that list folders only) go through random steps by both tools: a
generation made by the reference tool's `create` (hash formats, ignore
patterns, repeated ones too, and patterns that leave out what an earlier
generation listed or a folder with a history of its own, rename detection)
or by our seal, a check by ours and a verify by the reference tool, and
changes in between (files added, changed, deleted, renamed, put back;
folders added and removed). After every step of either
tool, both must agree on the verdict and on the files named, and every
generation we write must pass the reference tool's `verify`, its schema
checks (`xsd`, `xsd-chain`) and its directory-hash verify.

    ascmhl_diff.py BUILD                  the short run of `make test`: fixed seeds
    ascmhl_diff.py BUILD --minutes 15     by hand: random seeds until the time is up
    ascmhl_diff.py BUILD --seed 1234      replay one seed (-v prints every step,
                                          --keep leaves its folder behind)

A disagreement prints the seed, the step and both verdicts; the run goes on
with the next seed and ends with status 1. TIRN_SHARED_DIR names the folder
that holds tools/ascmhl-ref; without it the run is skipped (a failure when
TIRN_SHARED_REQUIRED=1).

Left out, because the reference tool is the odd one out there:
- names with a line feed: its writer mangles them, so its own verify fails;
- ignore patterns that are anchored ("/x", "a/b"): it matches them against
  absolute paths, so they never match what they name;
- generations without directory hashes (`create -n`): its directory-hash
  verify stops at a generation without a root hash, so it would say nothing
  of ours after it;
- a new folder in its rename detection (`create -dr`), and a file that no
  longer matches hashed only in formats other than its first: it stops
  with a traceback, and the step is passed over (the rest of the seed when
  it wrote a nested history first); a new empty folder that it takes
  for a renamed empty file, and a file gone from one history that it takes
  for the old path of a new file in another, recording that path in the
  wrong history (the rest of the seed is passed over);
- its `create` holds a file against the first digest of a format the
  history has, even one recorded as failed: such a file is left out of
  that comparison;
- its verify of a folder without a single file it hashes exits 20 ("could
  not find single file"), which is read as the verdict its lines give;
- an inner history begun over files that no longer match the outer one: it
  takes the inner history alone for its folder, so the change vanishes;
- a folder with a history of its own that the outer history's patterns
  leave out: its verify of the outer folder looks at nothing in there,
  while our check still holds what lies there against that folder's own
  history, so what our check names in there is left out; the same for a
  file an inner history lists that the outer patterns match (an outer
  "**/render/*.exr" over "render/y.exr" listed by render's own history):
  it applies the outer patterns to the inner history too, and names no
  change of it.
Its rename detection (`create -dr`) pairs a gone file only with a new file
that the patterns do not leave out: a listed file renamed to an ignored
name is missing to it.
Left out where we differ, with the reason at the place: the directory
hashes of a check's generation when the folder holds files its record does
not list (the generation lists the record's files only).
Left out by design: the names that our scan leaves out as system entries
("._*", ".DS_Store", "Thumbs.db", ...) and our own outputs ("*_report.txt",
"*.mhl", ...), which the reference tool takes as files of the folder.
"""

import argparse
import concurrent.futures
import fnmatch
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
import traceback
import unicodedata
import xml.etree.ElementTree as ET

CAFE = "Caf\u00e9"
NAMES = [
    "A001C001.MOV", "clip 01.mov", CAFE + ".mov", unicodedata.normalize("NFD", CAFE) + ".mov",
    ".hidden", ".x y", "Icon\r", "L" * 240 + ".mov", "\u00e9" * 120, "\u00dcn\u00ef c\u00f6de & <x>.txt",
    "a'b\"c", "tab\there", "  lead", "trail ", "\u65e5\u672c\u8a9e.mxf", "emoji \U0001F3AC.wav",
    "back\\slash", "per%cent;#", "UPPER.MOV", "upper.mov", "x.tmp", "scratch 1.mov", "y.exr",
]
FOLDERS = ["CLIPS", "sub dir", "\u00dcn\u00ef", ".dotdir", "cache", "render", "Icon\r", "deep"]
FORMATS = ["md5", "sha1", "xxh64", "xxh3", "xxh128", "c4"]
# Unanchored patterns only (see above); each has names in the pools to match.
PATTERNS = ["*.tmp", "cache/", "**/render/*.exr", "scratch*"]


class Disagreement(Exception):
    pass


class PassedOver(Exception):
    """The reference tool went where it is the odd one out: the rest of the
    seed says nothing about us."""


def pattern_matches(pattern, rel):
    """Whether an unanchored gitignore pattern of PATTERNS matches a path."""
    parts = rel.split("/")
    if pattern.endswith("/"):
        return pattern[:-1] in parts[:-1]
    if pattern.startswith("**/"):
        d, f = pattern[3:].split("/")
        return any(parts[i] == d and fnmatch.fnmatchcase(parts[i + 1], f) for i in range(len(parts) - 1))
    return any(fnmatch.fnmatchcase(p, pattern) for p in parts)


class Verdict:
    """What a tool said of a folder: the files it names, by kind."""

    def __init__(self):
        self.changed, self.missing, self.new, self.other = set(), set(), set(), set()

    def key(self):
        return (sorted(self.changed), sorted(self.missing), sorted(self.new), sorted(self.other))

    def without(self, patterns, renamed=()):
        v = Verdict()
        keep = lambda p: not any(pattern_matches(x, p) for x in patterns)
        v.changed = {p for p in self.changed if keep(p)}
        v.missing = {p for p in self.missing if keep(p) and p not in renamed}
        v.new = {p for p in self.new if keep(p)}
        v.other = set(self.other)
        return v

    def __str__(self):
        parts = []
        for name, s in (("changed", self.changed), ("missing", self.missing), ("new", self.new),
                        ("other", self.other)):
            if s:
                parts.append(f"{name}: " + ", ".join(repr(p) for p in sorted(s)))
        return "; ".join(parts) or "pass"


class Run:
    def __init__(self, probe, ref, work, seed, verbose):
        self.probe, self.ref, self.seed, self.verbose = probe, ref, seed, verbose
        self.rng = random.Random(seed)
        self.work = work
        self.root = os.path.join(work, "root")
        self.stash = {}        # path -> bytes as of the last generation
        self.first_seen = {}   # path -> bytes when a generation first saw it
        self.patterns = []     # the ignore patterns the history carries
        self.has_history = False
        self.step = 0
        self.what = ""

    # --- the tools -------------------------------------------------------

    def run_ref(self, *args):
        env = dict(os.environ, LC_ALL="C.UTF-8", PYTHONIOENCODING="utf-8")
        p = subprocess.run([self.ref, *args], capture_output=True, env=env)
        text = (p.stdout + p.stderr).decode("utf-8", "surrogateescape")
        return p.returncode, text

    def run_probe(self, *args):
        p = subprocess.run([self.probe, *args], capture_output=True)
        lines = [json.loads(l) for l in p.stdout.decode("utf-8", "surrogateescape").splitlines() if l.strip()]
        if not lines or not ("result" in lines[-1] or "error" in lines[-1]):
            raise Disagreement(f"core-probe {args[0]} ended without an answer: {p.stderr.decode(errors='replace')}")
        return lines

    def ref_lines(self, text):
        # Paths may hold a carriage return: lines end at line feeds only.
        return text.split("\n")

    def ref_verify(self, root=None):
        rc, text = self.run_ref("verify", root or self.root)
        v = Verdict()
        lines = self.ref_lines(text)
        i = 0
        while i < len(lines):
            line = lines[i]
            m = re.match(r"ERROR: hash mismatch\s+for (.*) old [a-z0-9]+: .*, new [a-z0-9]+: \S*$", line)
            if line.startswith("found new file "):
                v.new.add(line[len("found new file "):])
            elif m:
                v.changed.add(m.group(1))
            elif re.match(r"ERROR: \d+ missing file\(s\):$", line):
                while i + 1 < len(lines) and lines[i + 1].startswith("  "):
                    i += 1
                    v.missing.add(lines[i][2:])
            i += 1
        want = 11 if v.changed else 21 if v.new else 10 if v.missing else 0
        # A folder without a single file ends its verify with "could not
        # find single file" (20) whatever else it found.
        if rc == 20 and want in (0, 10) and "Could not find single file" in text:
            rc = want
        if rc != want:
            raise Disagreement(f"the reference verify exited {rc} (its lines say {want}):\n{text}")
        return v

    def our_verdict(self, answer):
        v = Verdict()
        if "error" in answer:
            v.other.add("error: " + answer["error"])
            return v
        for line in answer["result"]["problems"]:
            m = re.match(r"size changed: (.*) \(\d+, was \d+\)$", line, re.S)
            if m:
                v.changed.add(m.group(1))
            elif line.startswith("hash changed: "):
                v.changed.add(line[len("hash changed: "):])
            elif line.startswith("missing: "):
                v.missing.add(line[len("missing: "):])
            elif line.startswith("not in the record: "):
                v.new.add(line[len("not in the record: "):])
            else:
                v.other.add(line)
        return v

    def our_check(self, root):
        return self.our_verdict(self.run_probe("check", root)[-1])

    def our_check_readonly(self):
        """Our check's verdict on a copy, so the history stays as it is."""
        scratch = os.path.join(self.work, "scratch")
        shutil.rmtree(scratch, ignore_errors=True)
        shutil.copytree(self.root, scratch, symlinks=True)
        try:
            return self.our_check(scratch)
        finally:
            shutil.rmtree(scratch, ignore_errors=True)

    # --- the tree --------------------------------------------------------

    def files(self):
        out = []
        for d, dirs, names in os.walk(self.root):
            dirs[:] = [x for x in dirs if x != "ascmhl"]
            for n in names:
                out.append(os.path.relpath(os.path.join(d, n), self.root))
        return sorted(out)

    def folders(self):
        out = [""]
        for d, dirs, _ in os.walk(self.root):
            dirs[:] = [x for x in dirs if x != "ascmhl"]
            out += [os.path.relpath(os.path.join(d, x), self.root) for x in dirs]
        return sorted(out)

    def content(self):
        r = self.rng.random()
        if r < 0.2:
            return b""
        return self.rng.randbytes(self.rng.choice([1, 7, 100, 4096, 70000]))

    def write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def new_path(self, ignored=False):
        for _ in range(20):
            folder = self.rng.choice(self.folders())
            if ignored:
                name = self.rng.choice(["x.tmp", "scratch 1.mov"])
                if self.rng.random() < 0.5:
                    folder = os.path.join(folder, self.rng.choice(["cache", "render"]))
                    name = "y.exr" if folder.endswith("render") else name
            else:
                name = self.rng.choice(NAMES)
            rel = os.path.normpath(os.path.join(folder, name)) if folder else name
            if len(rel.encode()) > 900 or any(len(p.encode()) > 255 for p in rel.split("/")):
                continue
            if not os.path.lexists(os.path.join(self.root, rel)):
                return rel
        return None

    def build(self):
        os.makedirs(self.root)
        for _ in range(self.rng.randint(0, 3)):
            parent = self.rng.choice(self.folders())
            os.makedirs(os.path.join(self.root, parent, self.rng.choice(FOLDERS)), exist_ok=True)
        # Now and then folders only: a history that lists no file.
        for _ in range(0 if self.rng.random() < 0.1 else self.rng.randint(1, 8)):
            rel = self.new_path()
            if rel:
                self.write(rel, self.content())

    # --- the steps -------------------------------------------------------

    def log(self, text):
        self.what = text
        if self.verbose:
            print(f"  step {self.step}: {text}", flush=True)

    def inner_folders(self):
        return [f for f in self.folders() if f and os.path.exists(os.path.join(self.root, f, "ascmhl"))]

    def home_of(self, rel):
        """The folder of the history nearest above a path ("" for the root's)."""
        parts = rel.split("/")
        for n in range(len(parts) - 1, 0, -1):
            folder = "/".join(parts[:n])
            if os.path.exists(os.path.join(self.root, folder, "ascmhl", "ascmhl_chain.xml")):
                return folder
        return ""

    def pass_over_renames_across_histories(self, moves):
        """The reference tool's rename detection (`create -dr`) pairs a file
        gone from any history with a new file of any other and records the
        gone file's path, relative to its own history, as the previous path
        in the new file's history, where it names another file (or none).
        When a rename it logs could be such a pair, the histories say
        something else than it meant, and the rest of the seed is passed
        over."""
        homes = [""] + self.inner_folders()
        for old, new in moves:
            home = self.home_of(new)
            for h in homes:
                if h == home:
                    continue
                gone = old if not h else h + "/" + old
                if gone in self.stash and not os.path.lexists(os.path.join(self.root, gone)):
                    raise PassedOver(f"reference create -dr took {gone!r} for the old path of {new!r}")

    def in_left_out_inner(self, rel):
        """Whether a path lies in a folder with a history of its own that the
        root's patterns leave out: the reference tool's verify of the root
        looks at nothing in there (see the note at the top)."""
        parts = rel.split("/")
        for n in range(1, len(parts)):
            folder = "/".join(parts[:n])
            if os.path.exists(os.path.join(self.root, folder, "ascmhl", "ascmhl_chain.xml")) and \
                    any(pattern_matches(p, folder + "/x") for p in self.patterns):
                return True
        return False

    def under_outer_pattern(self, rel):
        """Whether a path in a folder with a history of its own is matched by
        the root's patterns: the reference tool applies them to what the
        inner history lists too, so it names no change of such a file (see
        the note at the top)."""
        return self.home_of(rel) != "" and any(pattern_matches(p, rel) for p in self.patterns)

    def agree(self, what, ours, theirs):
        for v in (ours, theirs):
            for s in (v.changed, v.missing, v.new):
                s -= {p for p in s if self.in_left_out_inner(p) or self.under_outer_pattern(p)}
        if ours.key() != theirs.key():
            raise Disagreement(f"{what}\n    ours:      {ours}\n    reference: {theirs}")

    def generations(self):
        out = set()
        for d, dirs, names in os.walk(self.root):
            if os.path.basename(d) == "ascmhl":
                # Generations and the chain: what else a tool keeps in its
                # history folder (a writer's lock) is no hash list.
                out.update(os.path.join(d, n) for n in names if n.endswith(".mhl") or n == "ascmhl_chain.xml")
        return out

    def judge_our_writing(self, before, expect, whole=True):
        """The generations we just wrote pass the reference tool's checks."""
        written = sorted(self.generations() - before)
        for path in written:
            if path.endswith(".mhl"):
                rc, text = self.run_ref("xsd", path)
                if rc != 0:
                    raise Disagreement(f"our {os.path.relpath(path, self.root)} fails the schema:\n{text}")
        for chain in {os.path.join(os.path.dirname(p), "ascmhl_chain.xml") for p in written}:
            rc, text = self.run_ref("xsd-chain", chain)
            if rc != 0:
                raise Disagreement(f"our {os.path.relpath(chain, self.root)} fails the schema:\n{text}")
        self.agree("the reference verify after our generation", expect, self.ref_verify())
        ours = [p for p in written if p.endswith(".mhl") and os.path.dirname(p) == os.path.join(self.root, "ascmhl")]
        # A check's generation lists the files of its record, so when the
        # folder holds files that the record does not list, its directory
        # hashes cannot be those of the folder (whole is false then).
        # Its directory-hash verify numbers the generations of every history
        # alike, so it is judged only in a tree of one history.
        nested = any(os.path.dirname(p) != os.path.join(self.root, "ascmhl") for p in self.generations())
        if ours and whole and not nested:
            number = os.path.basename(ours[-1])[:4]
            rc, text = self.run_ref("verify", self.root, "-dh")
            bad = [l for l in text.split("\n") if "ERROR" in l and f"(generation {number})" in l]
            if bad:
                raise Disagreement("the reference directory-hash verify of our generation:\n" + "\n".join(bad))
        return written

    def generation_actions(self, path):
        """path -> list of actions in one of our generations."""
        actions = {}
        tree = ET.parse(path)
        for h in tree.iter():
            if h.tag.split("}")[-1] != "hash":
                continue
            p = next((c.text or "" for c in h if c.tag.split("}")[-1] == "path"), None)
            if p is None:
                continue
            for c in h:
                if c.tag.split("}")[-1] in FORMATS:
                    actions.setdefault(p, []).append(c.get("action", "original"))
        return actions

    def first_action(self, rel, fmt):
        """The action of the first digest in a format that the root's own
        history has for a path."""
        history = os.path.join(self.root, "ascmhl")
        for name in sorted(n for n in os.listdir(history) if n.endswith(".mhl")):
            for h in ET.parse(os.path.join(history, name)).iter():
                if h.tag.split("}")[-1] != "hash":
                    continue
                if next((c.text or "" for c in h if c.tag.split("}")[-1] == "path"), None) != rel:
                    continue
                for c in h:
                    if c.tag.split("}")[-1] == fmt:
                        return c.get("action", "original")
        return None

    def snapshot(self):
        # The last bytes every path had when a generation was written, kept
        # for paths gone since: what a restore puts back, and what tells a
        # rename that the reference tool does not name.
        for rel in self.files():
            with open(os.path.join(self.root, rel), "rb") as f:
                self.stash[rel] = f.read()
            self.first_seen.setdefault(rel, self.stash[rel])

    def step_create(self):
        args = ["create", self.root]
        formats = self.rng.sample(FORMATS, self.rng.choice([1, 1, 2]))
        for f in formats:
            args += ["-h", f]
        new_patterns = []
        if self.rng.random() < 0.3:
            # One or two patterns, now and then one the history carries
            # already (the reference tool keeps each once).
            new_patterns = self.rng.sample(PATTERNS + self.patterns, self.rng.choice([1, 1, 2]))
            for p in new_patterns:
                args += ["-i", p]
            new_patterns = list(dict.fromkeys(new_patterns))
        if self.rng.random() < 0.3:
            args.append("-dr")
        self.log("reference create " + " ".join(args[2:]))
        ours = self.our_check_readonly() if self.has_history else None
        before = self.generations()
        rc, text = self.run_ref(*args)
        if rc == 1 and "Traceback" in text and self.generations() == before:
            # It stops on some histories before it writes anything: its
            # rename detection hashes a new folder as if it were a file, and
            # a file that no longer matches, hashed only in formats other
            # than its original one, fails an assertion of its writer.
            # Nothing written, nothing to compare.
            self.log("reference create stopped without writing; passed over")
            return
        if rc == 1 and "Traceback" in text:
            # The same, in a nested history after it wrote another one.
            raise PassedOver("reference create stopped half-way")
        if re.search(r"^a renamed folder was detected", text, re.M):
            # Its rename detection takes a new empty folder for a file that
            # is gone when their digests agree (an empty file), and records
            # the folder as the file's new path.
            raise PassedOver("reference create took a folder for a renamed file")
        theirs = Verdict()
        renamed = set()
        moves = []
        lines = self.ref_lines(text)
        i = 0
        while i < len(lines):
            line = lines[i]
            m = re.match(r"ERROR: hash mismatch for {8}(.*)  [a-z0-9]+ \(old\): .*, [a-z0-9]+ \(new\): \S*$", line)
            r = re.match(r"a renamed (?:file|folder) was detected: from (.*) to (.*)$", line)
            if m:
                theirs.changed.add(m.group(1))
            elif r:
                renamed.add(r.group(1))
                moves.append((r.group(1), r.group(2)))
            elif re.match(r"ERROR: \d+ missing file\(s\):$", line):
                while i + 1 < len(lines) and lines[i + 1].startswith("  "):
                    i += 1
                    theirs.missing.add(lines[i][2:])
            i += 1
        want = 11 if theirs.changed else 10 if theirs.missing else 0
        if rc != want:
            raise Disagreement(f"the reference create exited {rc} (its lines say {want}):\n{text}")
        self.pass_over_renames_across_histories(moves)
        if ours is not None and "-dr" in args:
            # A rename that keeps the name's last component is not logged,
            # and it pairs a gone file with any file that some generation of
            # the history does not list: a missing file whose bytes a file of the folder
            # has is taken as renamed.
            history = os.path.join(self.root, "ascmhl")
            listed = [set(self.generation_actions(os.path.join(history, g)))
                      for g in sorted(os.listdir(history)) if g.endswith(".mhl")]
            # A file the patterns leave out is no new file to it, so never
            # the new path of a rename.
            patterns = self.patterns + new_patterns
            moved = set()
            for n in (f for f in self.files() if not all(f in gen for gen in listed)
                      and not any(pattern_matches(p, f) for p in patterns)):
                with open(os.path.join(self.root, n), "rb") as f:
                    moved.add(f.read())
            # It holds a gone file against its first digest: once a
            # generation recorded the file as failed, that digest is of the
            # bytes it first had, not of its last ones.
            actions = [self.generation_actions(os.path.join(history, g))
                       for g in sorted(os.listdir(history)) if g.endswith(".mhl")]

            def held(m):
                if any("failed" in gen.get(m, ()) for gen in actions):
                    return self.first_seen.get(m)
                return self.stash.get(m)
            renamed |= {m for m in ours.missing if held(m) is not None and held(m) in moved}
        if ours is not None:
            # It holds a file against the first digest of a format that the
            # history has for it, even one recorded as failed: a file that a
            # seal or check recorded as failed then matches for it.
            for path in ours.changed - theirs.changed:
                if any(self.first_action(path, f) == "failed" for f in formats):
                    ours.changed.discard(path)
            ours = ours.without(new_patterns, renamed)
            ours.new = set()
            self.agree("a generation by the reference tool", ours, theirs)
        self.patterns += [p for p in new_patterns if p not in self.patterns]
        self.has_history = True
        self.snapshot()

    def step_seal(self):
        self.log("our seal")
        expect = self.ref_verify() if self.has_history else Verdict()
        before = self.generations()
        lines = self.run_probe("seal", self.root)
        answer = lines[-1]
        if "error" in answer:
            raise Disagreement(f"our seal failed: {answer['error']}")
        # Its answer names every file that no longer matches the history,
        # one warning line each, and counts them.
        warned = [l["log"]["line"] for l in lines if "log" in l and l["log"]["style"] == "warn"]
        problems = [l[2:] for l in warned if l.startswith("  ")]
        named = self.our_verdict({"result": {"problems": problems}})
        result = answer["result"]
        if isinstance(result, dict) and result["unmatched"] != len(problems):
            raise Disagreement(f"our seal counts {result['unmatched']} files that no longer match "
                               f"but names {len(problems)}: {warned}")
        # Its generation: a file that no longer matches is "failed", a file
        # that no history lists is "original", and nothing is "original"
        # twice. A file that a history further down lists is new to this one.
        # Each file is in the generation of the history nearest above it,
        # its path relative to that history's folder.
        generation = result if isinstance(result, str) else result["generation"]
        if not os.path.exists(os.path.join(self.root, "ascmhl", generation)):
            raise Disagreement(f"our seal answered {generation}, which is not in its history")
        actions = {}
        for path in sorted(self.generations() - before):
            if path.endswith(".mhl"):
                home = os.path.relpath(os.path.dirname(os.path.dirname(path)), self.root)
                for p, a in self.generation_actions(path).items():
                    actions[p if home == "." else home + "/" + p] = a
        failed = {p for p, a in actions.items() if "failed" in a}
        if failed != named.changed:
            raise Disagreement(f"our seal names {sorted(named.changed)} as changed "
                               f"but its generations have {sorted(failed)} failed")
        named.new = {p for p, a in actions.items() if "original" in a}
        if not self.has_history:
            named.new = set()
        self.agree("our seal", named, expect)
        after = Verdict()
        after.changed, after.missing = set(expect.changed), set(expect.missing)
        self.judge_our_writing(before, after)
        self.has_history = True
        self.snapshot()

    def step_check(self):
        self.log("our check and the reference verify")
        theirs = self.ref_verify()
        before = self.generations()
        ours = self.our_check(self.root)
        self.agree("a check", ours, theirs)
        self.judge_our_writing(before, theirs, whole=not ours.new)

    def step_nested(self):
        folders = [f for f in self.folders() if f]
        if not folders:
            return
        folder = self.rng.choice(folders)
        if os.path.exists(os.path.join(self.root, folder, "ascmhl")):
            return
        if self.has_history:
            # The reference tool takes an inner history as the only record
            # of its folder: one begun over a file that no longer matches
            # the outer history makes that change vanish for it, while we
            # still hold the file against the outer history. Begun only
            # over a folder that matches.
            v = self.ref_verify()
            if any(p.startswith(folder + "/") for p in v.changed | v.missing | v.new):
                return
        if self.rng.random() < 0.5:
            self.log(f"reference create in {folder!r}")
            rc, text = self.run_ref("create", os.path.join(self.root, folder), "-h", self.rng.choice(FORMATS))
            if rc != 0:
                raise Disagreement(f"the reference create in {folder!r} exited {rc}:\n{text}")
        else:
            self.log(f"our seal of {folder!r}")
            before = self.generations()
            answer = self.run_probe("seal", os.path.join(self.root, folder))[-1]
            if "error" in answer:
                raise Disagreement(f"our seal of {folder!r} failed: {answer['error']}")
            for path in self.generations() - before:
                name = path if path.endswith(".mhl") else None
                rc, text = self.run_ref("xsd", path) if name else self.run_ref("xsd-chain", path)
                if rc != 0:
                    raise Disagreement(f"our {os.path.relpath(path, self.root)} fails the schema:\n{text}")

    def step_change(self):
        files = self.files()
        if not files:
            return
        rel = self.rng.choice(files)
        with open(os.path.join(self.root, rel), "rb") as f:
            old = f.read()
        if old and self.rng.random() < 0.5:
            data = bytearray(old)
            data[self.rng.randrange(len(data))] ^= 0x5A
            data = bytes(data)
        else:
            data = old + b"more"
        self.log(f"change {rel!r}")
        self.write(rel, data)

    def step_delete(self):
        files = self.files()
        if files:
            rel = self.rng.choice(files)
            self.log(f"delete {rel!r}")
            os.remove(os.path.join(self.root, rel))

    def step_rename(self):
        files = self.files()
        if not files:
            return
        rel = self.rng.choice(files)
        to = self.new_path()
        if to:
            self.log(f"rename {rel!r} to {to!r}")
            os.makedirs(os.path.dirname(os.path.join(self.root, to)), exist_ok=True)
            os.rename(os.path.join(self.root, rel), os.path.join(self.root, to))

    def step_restore(self):
        candidates = []
        for rel, data in sorted(self.stash.items()):
            path = os.path.join(self.root, rel)
            if not os.path.isfile(path) or open(path, "rb").read() != data:
                candidates.append(rel)
        if candidates:
            rel = self.rng.choice(candidates)
            self.log(f"restore {rel!r}")
            self.write(rel, self.stash[rel])

    def step_add(self):
        rel = self.new_path(ignored=self.rng.random() < 0.3)
        if rel:
            self.log(f"add {rel!r}")
            self.write(rel, self.content())

    def step_folder(self):
        if self.rng.random() < 0.5:
            parent = self.rng.choice(self.folders())
            rel = os.path.join(parent, self.rng.choice(FOLDERS)) if parent else self.rng.choice(FOLDERS)
            if not os.path.lexists(os.path.join(self.root, rel)):
                self.log(f"add folder {rel!r}")
                os.makedirs(os.path.join(self.root, rel))
        else:
            empty = [f for f in self.folders() if f and not os.listdir(os.path.join(self.root, f))]
            if empty:
                rel = self.rng.choice(empty)
                self.log(f"remove folder {rel!r}")
                os.rmdir(os.path.join(self.root, rel))

    def go(self, steps):
        self.build()
        self.log("start")
        if self.rng.random() < 0.4 and len(self.folders()) > 1:
            self.step_nested()
        (self.step_create if self.rng.random() < 0.5 else self.step_seal)()
        weighted = [(self.step_create, 3), (self.step_seal, 3), (self.step_check, 4), (self.step_change, 3),
                    (self.step_delete, 2), (self.step_rename, 2), (self.step_restore, 3), (self.step_add, 4),
                    (self.step_folder, 2), (self.step_nested, 1)]
        actions, weights = zip(*weighted)
        for self.step in range(1, steps + 1):
            action = self.rng.choices(actions, weights)[0]
            action()


def run_seed(args, probe, ref, seed):
    """One seed's run: None when both tools agreed all the way, else what
    to print."""
    work = tempfile.mkdtemp(prefix="mhldiff-")
    run = Run(probe, ref, work, seed, args.verbose)
    try:
        run.go(args.steps)
        return None
    except PassedOver as e:
        if args.verbose:
            print(f"  seed {seed} passed over at step {run.step}: {e}")
        return None
    except Disagreement as e:
        return (f"DISAGREEMENT: seed {seed}, step {run.step} ({run.what}): {e}\n"
                f"  replay: {sys.argv[0]} {args.build} --seed {seed} --steps {args.steps} -v --keep")
    except Exception:
        # A fault of the run itself still names the seed to replay.
        return (f"ERROR: seed {seed}, step {run.step} ({run.what}):\n{traceback.format_exc()}"
                f"  replay: {sys.argv[0]} {args.build} --seed {seed} --steps {args.steps} -v --keep")
    finally:
        if args.keep:
            print(f"  kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("build")
    ap.add_argument("--seed", type=int, help="run this seed only")
    ap.add_argument("--steps", type=int, dest="steps_given", help="steps per seed (12; 10 in the short run)")
    ap.add_argument("--minutes", type=float, help="run random seeds for this long")
    ap.add_argument("--jobs", type=int, default=2, help="seeds run side by side")
    ap.add_argument("--keep", action="store_true", help="keep the seed's folder")
    ap.add_argument("-v", "--verbose", action="store_true", help="print every step")
    args = ap.parse_args()
    args.steps = args.steps_given or 12

    probe = os.path.join(args.build, "tests", "core-probe")
    ref = os.path.join(os.environ.get("TIRN_SHARED_DIR", ""), "tools", "ascmhl-ref")
    if not os.access(ref, os.X_OK):
        if os.environ.get("TIRN_SHARED_REQUIRED", "0") != "0":
            print(f"FAIL: {ref} is missing, and TIRN_SHARED_DIR names its folder")
            return 1
        print(f"skipped: the reference-tool differential run ({ref} is missing); "
              "set TIRN_SHARED_DIR to the folder of outside reference files")
        return 0

    if args.seed is not None:
        seeds = iter([args.seed])
    elif args.minutes:
        end = time.monotonic() + args.minutes * 60
        pick = random.SystemRandom()
        seeds = (pick.randrange(1 << 31) for _ in iter(lambda: time.monotonic() < end, False))
    else:
        # The short run of `make test`: the same seeds every time, about a
        # minute beside the other tests.
        seeds = iter(range(1, 5))
        if args.steps_given is None:
            args.steps = 10

    failed = done = 0
    ran = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        running = set()
        while True:
            for seed in seeds:
                ran.append(seed)
                running.add(pool.submit(run_seed, args, probe, ref, seed))
                if len(running) >= args.jobs:
                    break
            if not running:
                break
            finished, running = concurrent.futures.wait(running, return_when="FIRST_COMPLETED")
            for f in finished:
                done += 1
                if f.result():
                    failed += 1
                    print(f.result(), flush=True)
    print(f"{done} seeds of {args.steps} steps, {failed} with a disagreement")
    if args.minutes:
        print("seeds: " + " ".join(map(str, ran)))
    print("ok: both tools agree on every step" if not failed else "FAIL: the tools disagree")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
