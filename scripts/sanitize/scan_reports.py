#!/usr/bin/env python3
"""Reads the sanitizer logs of a sanitized test run and sums them up.

    scan_reports.py LOG_DIR SOURCE_ROOT

Every process built with AddressSanitizer and UndefinedBehaviorSanitizer
writes its reports to LOG_DIR/<name>.<program>.<pid> (log_path with
log_exe_name). A report is one AddressSanitizer error, one leak
(LeakSanitizer's "Direct leak" or "Indirect leak" block) or one
UndefinedBehaviorSanitizer "runtime error". What the suppressions file
already explained never reaches a log (LeakSanitizer lists only how often
each suppression was used, which is printed here too).

Reports with the same kind and the same top frames are counted as one. Each
is printed with its kind, the programs that had it, the first frame in our
code (a source file below SOURCE_ROOT) and its top frames. Exit status 1 when
any report remains: one with a frame of ours is ours to mend; one without
any is third-party and belongs in the suppressions, narrowly, with its
reason.
"""

import collections
import os
import re
import sys

FRAME = re.compile(r"^\s*#(\d+) 0x[0-9a-f]+ in (.*?) (\S+)$")
FRAME_NO_FILE = re.compile(r"^\s*#(\d+) 0x[0-9a-f]+ +(?:in (.*?) )?\((.*)\)$")
ASAN_ERROR = re.compile(r"^==(?:[^=\s]+==)?\d+==ERROR: (AddressSanitizer|LeakSanitizer): (.*)$")
LEAK = re.compile(r"^(Direct|Indirect) leak of (\d+) byte\(s\) in (\d+) object\(s\) allocated from:")
BUILD_ID = re.compile(r" \(BuildId: [0-9a-f]+\)$")
UBSAN = re.compile(r"^(.*?):(\d+):(\d+): runtime error: (.*)$")
SUPPRESSION_USED = re.compile(r"^\s*(\d+)\s+(\d+)\s+(\S.*)$")
# Frames that say nothing about who is at fault: the allocator and the
# sanitizer runtime itself.
RUNTIME = re.compile(r"(^|/)(libasan|libclang_rt|compiler-rt|libsanitizer)|asan_|ubsan_|sanitizer_common|"
                     r"^(operator new|operator delete|malloc|calloc|realloc|free|__interceptor_)")


class Report:
    def __init__(self, kind, title):
        self.kind = kind      # "AddressSanitizer", "leak", "UndefinedBehaviorSanitizer"
        self.title = title    # what it says, without addresses
        self.frames = []      # (function, location)
        self.bytes = 0

    def add_frame(self, line):
        line = BUILD_ID.sub("", line.rstrip())
        m = FRAME.match(line)
        if m:
            self.frames.append((m.group(2), m.group(3)))
            return True
        m = FRAME_NO_FILE.match(line)
        if m:
            self.frames.append((m.group(2) or "?", m.group(3)))
            return True
        return False

    def meaningful(self):
        return [f for f in self.frames if not RUNTIME.search(f[0]) and not RUNTIME.search(f[1])]

    def signature(self):
        return (self.kind, self.title, tuple(fn for fn, _ in self.meaningful()[:4]))

    def ours(self, root):
        """(index, function, place) of the first frame in a source file of
        ours (generated ones in a build folder included), or None."""
        for i, (fn, where) in enumerate(self.frames):
            path = where.split(":")[0]
            rel = in_checkout(path, root) if os.path.isabs(path) else None
            if rel:
                return i, fn, rel + where[len(path):]
        return None


def in_checkout(path, root):
    """The path relative to our checkout, or None. Checkouts share the
    compiler cache, so debug information may name the checkout that first
    compiled a file: a path also counts as ours when its tail, from one of
    our top-level folders on, names a file of this checkout."""
    real = os.path.realpath(path)
    if real.startswith(root + os.sep):
        return os.path.relpath(real, root)
    parts = os.path.normpath(path).split(os.sep)
    for k in range(1, len(parts) - 1):
        if os.path.isdir(os.path.join(root, parts[k])):
            rel = os.path.join(*parts[k:])
            if os.path.isfile(os.path.join(root, rel)):
                return rel
    return None


def parse(text):
    reports, used = [], []
    current = None
    in_used = False
    for line in text.splitlines():
        if line.startswith("Suppressions used:"):
            current, in_used = None, True
            continue
        if in_used:
            m = SUPPRESSION_USED.match(line)
            if m:
                used.append((int(m.group(1)), int(m.group(2)), m.group(3)))
            elif line.startswith("---"):
                in_used = False
            continue
        m = ASAN_ERROR.match(line)
        if m:
            current = None
            if m.group(1) == "AddressSanitizer":
                title = re.sub(r"0x[0-9a-f]+", "ADDR", m.group(2))
                title = re.sub(r" \(pc .*$", "", title)
                current = Report("AddressSanitizer", title)
                reports.append(current)
            continue
        m = LEAK.match(line)
        if m:
            current = Report("leak", "%s leak" % m.group(1))
            current.bytes = int(m.group(2))
            reports.append(current)
            continue
        m = UBSAN.match(line)
        if m:
            current = Report("UndefinedBehaviorSanitizer", m.group(4))
            current.frames.append(("(where)", "%s:%s:%s" % (m.group(1), m.group(2), m.group(3))))
            reports.append(current)
            continue
        if current is not None and line.strip().startswith("#"):
            current.add_frame(line)
        elif current is not None and current.kind == "AddressSanitizer" and line.startswith("SUMMARY:"):
            current = None
    return reports, used


def program_of(name):
    # <prefix>.<program>.<pid>
    parts = name.split(".")
    return ".".join(parts[1:-1]) if len(parts) >= 3 else name


def print_group(g, root):
    r = g["report"]
    mine = r.ours(root)
    print("\n* %s: %s (%d time(s)%s) in %s" % (
        r.kind, r.title, g["count"], ", %d bytes" % g["bytes"] if g["bytes"] else "",
        ", ".join("%s x%d" % p for p in g["programs"].most_common())))
    if mine:
        print("  first frame of ours: #%d %s %s" % mine)
    else:
        print("  no frame of ours: third-party")
    for fn, where in r.meaningful()[:8]:
        print("    %s  %s" % (fn[:110], where))


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    logs, root = argv[0], os.path.realpath(argv[1])
    groups = collections.OrderedDict()
    indirect = collections.OrderedDict()  # first frame of ours (or top frame) -> counts
    suppressed = collections.Counter()
    files = sorted(os.listdir(logs)) if os.path.isdir(logs) else []
    for name in files:
        with open(os.path.join(logs, name), errors="replace") as f:
            reports, used = parse(f.read())
        for count, _, pattern in used:
            suppressed[pattern] += count
        for r in reports:
            if r.title == "Indirect leak":
                # Held only by other leaked objects (or a reference cycle):
                # summed up by where our code made them.
                mine = r.ours(root)
                key = "%s %s" % mine[1:] if mine else "%s %s" % (r.meaningful()[:1] or [("?", "?")])[0]
                e = indirect.setdefault(key, {"count": 0, "bytes": 0, "programs": collections.Counter(),
                                              "ours": bool(mine)})
                e["count"] += 1
                e["bytes"] += r.bytes
                e["programs"][program_of(name)] += 1
                continue
            g = groups.setdefault(r.signature(), {"report": r, "programs": collections.Counter(), "count": 0,
                                                  "bytes": 0})
            g["programs"][program_of(name)] += 1
            g["count"] += 1
            g["bytes"] += r.bytes
    print("sanitizer logs: %d file(s) in %s" % (len(files), logs))
    if suppressed:
        print("leak suppressions used (leaks matched, by pattern):")
        for pattern, count in suppressed.most_common():
            print("  %6d  %s" % (count, pattern))
    ours = [g for g in groups.values() if g["report"].ours(root)]
    theirs = [g for g in groups.values() if not g["report"].ours(root)]
    if ours:
        print("\nreports rooted in our code: %d" % len(ours))
        for g in ours:
            print_group(g, root)
    if theirs:
        print("\nthird-party reports not suppressed: %d" % len(theirs))
        for g in theirs:
            print_group(g, root)
    if indirect:
        print("\nindirect leaks (objects only leaked objects or a reference cycle hold), by the first frame of ours:")
        for key, e in sorted(indirect.items(), key=lambda kv: -kv[1]["bytes"]):
            print("  %4d object(s) %8d bytes  %s%s  [%s]" % (
                e["count"], e["bytes"], "" if e["ours"] else "(third-party) ", key[:160],
                ", ".join("%s x%d" % p for p in e["programs"].most_common())))
    if not groups and not indirect:
        print("no sanitizer report")
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
