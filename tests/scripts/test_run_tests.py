#!/usr/bin/env python3
"""scripts/run-tests.sh on a small CTest project of its own: its summary
counts the real-peer tests that ran, and with CI=true every skip fails the
run - an end-to-end test that exits 77 (the real harness, told to skip as it
does without root) and a GoogleTest case that calls GTEST_SKIP inside a
binary that CTest counts as passed. Without CI the same skips are listed
and the run passes; a failing test fails it either way. Two CTest entries of
one GoogleTest binary each leave a report of their own. A test that leaves a
process running fails the run, and the process is ended."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RUN_TESTS = os.path.join(ROOT, "scripts", "run-tests.sh")
HARNESS_TEST = os.path.join(ROOT, "tests", "e2e", "test_kvrctl_probe.py")
SKIP_REASON = "no namespaces on this runner"

PROJECT = """cmake_minimum_required(VERSION 3.20)
project(runner_fixture NONE)
enable_testing()
add_test(NAME peer_passes COMMAND {python} -c "pass")
set_tests_properties(peer_passes PROPERTIES LABELS e2e)
add_test(NAME peer_skips COMMAND {python} {harness_test})
set_tests_properties(peer_skips PROPERTIES LABELS e2e SKIP_RETURN_CODE 77
  ENVIRONMENT "SKYVANE_E2E_SKIP={reason};PYTHONDONTWRITEBYTECODE=1")
include("{root}/cmake/Skyvane.cmake")
skyvane_test_entry(NAME cases_pass COMMAND {fixture} --gtest_filter=Fixture.Passes)
skyvane_test_entry(NAME cases_skip COMMAND {fixture})
add_test(NAME unit_fails COMMAND {python} -c "raise SystemExit(1)")
add_test(NAME leaves_a_server COMMAND sh -c "sleep 300 {marker} >/dev/null 2>&1 & exit 0")
add_test(NAME child_ends_soon COMMAND sh -c "sleep 1 >/dev/null 2>&1 & exit 0")
"""
# Tells the fixture's left-behind process from any other on this machine.
MARKER = "%d" % os.getpid()


class RunTestsGate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        fixture = os.environ.get("SKYVANE_CI_GTEST_FIXTURE")
        if not fixture or not os.path.exists(fixture):
            raise RuntimeError("SKYVANE_CI_GTEST_FIXTURE does not name the fixture binary: %r" % fixture)
        cls.dir = tempfile.mkdtemp(prefix="skyv-runner-")
        src = os.path.join(cls.dir, "src")
        cls.build = os.path.join(cls.dir, "build")
        os.makedirs(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT.format(python=sys.executable, harness_test=HARNESS_TEST, reason=SKIP_REASON,
                                   fixture=fixture, root=ROOT, marker=MARKER))
        subprocess.run(["cmake", "-S", src, "-B", cls.build], check=True, stdout=subprocess.DEVNULL,
                       env=cls.clean_env())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @staticmethod
    def clean_env():
        env = dict(os.environ)
        # This run's own report settings must not leak into the fixture's.
        for name in ("CI", "GTEST_OUTPUT", "SKYVANE_TEST_REPORT_NAME", "SKYVANE_E2E_SKIP", "SKYVANE_BUILD_DIR"):
            env.pop(name, None)
        return env

    def run_tests(self, regex, ci):
        env = self.clean_env()
        env["SKYVANE_BUILD_DIR"] = self.build
        if ci:
            env["CI"] = "true"
        p = subprocess.run([RUN_TESTS, "-R", regex], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           text=True, timeout=90)
        return p.returncode, p.stdout

    def test_passing_run_counts_its_real_peer_tests(self):
        code, out = self.run_tests("^(peer_passes|cases_pass)$", ci=True)
        self.assertEqual(code, 0, out)
        self.assertIn("real-peer tests run: 1 of 1 (CTest label e2e)", out)
        self.assertIn("GoogleTest cases: 1 reported, 0 skipped", out)

    def test_skips_fail_only_under_ci(self):
        cases = [
            ("end-to-end harness skip (exit 77)", "^peer_skips$",
             "skipped test: peer_skips: SKIPPED: SKYVANE_E2E_SKIP: " + SKIP_REASON,
             "real-peer tests run: 0 of 1"),
            ("GTEST_SKIP in a binary CTest sees pass", "^cases_skip$",
             "skipped case: cases_skip: Fixture.Skips: no network namespace here",
             "GoogleTest cases: 2 reported, 1 skipped"),
        ]
        for name, regex, listed, counted in cases:
            with self.subTest(name):
                code, out = self.run_tests(regex, ci=True)
                self.assertEqual(code, 1, out)
                self.assertIn(listed, out)
                self.assertIn(counted, out)
                self.assertIn("CI: ", out)
                code, out = self.run_tests(regex, ci=False)
                self.assertEqual(code, 0, out)
                self.assertIn(listed, out)
                self.assertIn("note: skipped tests do not fail this run", out)

    def test_entries_of_one_binary_write_a_report_each(self):
        # Both entries run at once. Named after the binary, both reports
        # could go to one file (GoogleTest numbers a second name only when
        # the first file exists already), which then ended unreadable.
        code, out = self.run_tests("^cases_(pass|skip)$", ci=False)
        self.assertEqual(code, 0, out)
        self.assertIn("GoogleTest cases: 3 reported, 1 skipped", out)
        self.assertNotIn("unreadable report", out)
        reports = sorted(os.listdir(os.path.join(self.build, "test-reports", "gtest")))
        self.assertEqual(reports, ["cases_pass.xml", "cases_skip.xml"])

    def test_a_failure_fails_with_or_without_ci(self):
        for ci in (False, True):
            with self.subTest(ci=ci):
                code, out = self.run_tests("^unit_fails$", ci=ci)
                self.assertNotEqual(code, 0, out)
                self.assertIn("1 failed", out)

    def test_a_process_left_behind_fails_the_run_and_is_ended(self):
        code, out = self.run_tests("^leaves_a_server$", ci=False)
        self.assertEqual(code, 3, out)
        self.assertIn("1 process(es) left behind by the tests (ended now):", out)
        self.assertIn("sleep 300 " + MARKER, out)
        left = subprocess.run(["pgrep", "-f", "^sleep 300 %s$" % MARKER], stdout=subprocess.PIPE, text=True)
        self.assertEqual(left.stdout.strip(), "", "the process still runs")

    def test_a_child_that_ends_soon_after_its_test_is_no_leftover(self):
        code, out = self.run_tests("^child_ends_soon$", ci=True)
        self.assertEqual(code, 0, out)
        self.assertNotIn("left behind", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
