#!/usr/bin/env python3
"""Sums up one CTest run (scripts/run-tests.sh): what ran, how many real-peer
tests ran, and every skip, from CTest's JUnit report and the GoogleTest
reports of the test binaries.

A test can skip in two ways that both leave CTest's exit status at 0: the
test exits with its SKIP_RETURN_CODE (the end-to-end harness without root or
a tool), or a GoogleTest binary whose cases call GTEST_SKIP (CTest sees the
binary pass). With --strict (CI=true) either one fails the run.

Exit status: 0, or 1 with --strict when anything skipped or a report is
missing."""

import argparse
import json
import os
import sys
import xml.etree.ElementTree as ET

PEER_LABEL = "e2e"


def ctest_results(path):
    """[(name, status, skip reason)] from CTest's JUnit file; status is
    "run", "fail" or "notrun" (skipped, or its program was not found)."""
    root = ET.parse(path).getroot()
    out = []
    for case in root.iter("testcase"):
        status = case.get("status", "run")
        reason = ""
        if status == "notrun":
            skipped = case.find("skipped")
            reason = skipped.get("message", "") if skipped is not None else ""
            text = (case.findtext("system-out") or "").strip()
            # The harness says why in its last "SKIPPED: ..." line.
            said = [line for line in text.splitlines() if line.startswith("SKIPPED")]
            if said:
                reason = said[-1]
            elif text:
                reason = text.splitlines()[-1]
        out.append((case.get("name", "?"), status, reason))
    return out


def test_labels(path):
    """{test name: [labels]} from `ctest --show-only=json-v1`."""
    with open(path) as f:
        info = json.load(f)
    labels = {}
    for test in info.get("tests", []):
        for prop in test.get("properties", []):
            if prop.get("name") == "LABELS":
                labels[test.get("name")] = list(prop.get("value") or [])
    return labels


def gtest_skips(folder):
    """[(binary, case, message)] for every skipped case in the GoogleTest
    reports of a folder, and the number of cases reported."""
    skips, cases = [], 0
    for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
        if not name.endswith(".xml"):
            continue
        binary = name[:-4]
        try:
            root = ET.parse(os.path.join(folder, name)).getroot()
        except ET.ParseError as e:
            skips.append((binary, "(report)", "unreadable report: %s" % e))
            continue
        for case in root.iter("testcase"):
            cases += 1
            skipped = case.find("skipped")
            if case.get("result") == "skipped" or skipped is not None:
                message = skipped.get("message", "") if skipped is not None else ""
                # GoogleTest puts the source position first; keep the reason.
                message = message.strip().splitlines()[-1] if message.strip() else ""
                skips.append((binary, "%s.%s" % (case.get("classname", "?"), case.get("name", "?")), message))
    return skips, cases


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--junit", required=True, help="CTest's --output-junit file")
    p.add_argument("--tests", required=True, help="ctest --show-only=json-v1 output")
    p.add_argument("--gtest", required=True, help="folder of GoogleTest XML reports")
    p.add_argument("--strict", action="store_true", help="skips fail the run (CI)")
    args = p.parse_args(argv)

    if not os.path.exists(args.junit):
        print("test summary: no CTest report (%s): CTest did not run" % args.junit)
        return 1 if args.strict else 0

    results = ctest_results(args.junit)
    labels = test_labels(args.tests) if os.path.exists(args.tests) else {}
    ran = [r for r in results if r[1] != "notrun"]
    failed = [r for r in results if r[1] == "fail"]
    skipped = [r for r in results if r[1] == "notrun"]
    peers = [r for r in results if PEER_LABEL in labels.get(r[0], [])]
    peers_ran = [r for r in peers if r[1] != "notrun"]
    case_skips, cases = gtest_skips(args.gtest)

    print("test summary: %d tests, %d ran, %d failed, %d skipped"
          % (len(results), len(ran), len(failed), len(skipped)))
    print("real-peer tests run: %d of %d (CTest label %s)" % (len(peers_ran), len(peers), PEER_LABEL))
    print("GoogleTest cases: %d reported, %d skipped" % (cases, len(case_skips)))
    for name, _, reason in skipped:
        print("  skipped test: %s: %s" % (name, reason or "(no reason given)"))
    for binary, case, message in case_skips:
        print("  skipped case: %s: %s: %s" % (binary, case, message or "(no reason given)"))

    if skipped or case_skips:
        if args.strict:
            print("CI: %d skipped test(s) and %d skipped case(s): the run fails; every test must run here"
                  % (len(skipped), len(case_skips)))
            return 1
        print("note: skipped tests do not fail this run; under CI=true they do")
    return 0


if __name__ == "__main__":
    sys.exit(main())
