#!/usr/bin/env python3
"""scripts/list-skips on the results a test run leaves: ctest's JUnit file and the log of a
binary run whole."""

import os
import subprocess
import sys
import tempfile
import unittest

LIST = os.path.join(os.path.dirname(os.path.abspath(__file__)), "list-skips")

# As ctest 3.25 writes it: a GoogleTest skip, a test that exits with its skip code, a pass.
JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="3" failures="0" disabled="0" skipped="2">
  <testcase name="RtcGst.Carries" classname="RtcGst.Carries" status="notrun">
    <skipped message="SKIP_REGULAR_EXPRESSION_MATCHED"/>
    <system-out>Running main() from gtest_main.cc
[ RUN      ] RtcGst.Carries
../../src/rtc/peer_connection_gst_test.cpp:70: Skipped
needs root for its network namespace
[  SKIPPED ] RtcGst.Carries (0 ms)
[  SKIPPED ] 1 test, listed below:
[  SKIPPED ] RtcGst.Carries
</system-out>
  </testcase>
  <testcase name="SessionE2E.HostedSession" classname="SessionE2E.HostedSession" status="notrun">
    <skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>SKIP: the hosted-session test needs root for its network namespaces
</system-out>
  </testcase>
  <testcase name="Json.Reads" classname="Json.Reads" status="run">
    <system-out>[ RUN      ] Json.Reads
[       OK ] Json.Reads (0 ms)
</system-out>
  </testcase>
</testsuite>
"""

# A binary run whole: a skip with a reason of two lines among passing tests, one without.
WHOLE_LOG = """[ RUN      ] Clipboard.Reads
[       OK ] Clipboard.Reads (1 ms)
[ RUN      ] Clipboard.WithXclip
../../src/platform/clipboard/clipboard_linux_test.cpp:172: Skipped
xclip is not installed
on this machine
[  SKIPPED ] Clipboard.WithXclip (0 ms)
[ RUN      ] Clipboard.Bare
../../src/platform/clipboard/clipboard_linux_test.cpp:180: Skipped

[  SKIPPED ] Clipboard.Bare (0 ms)
[ RUN      ] Clipboard.Writes
[       OK ] Clipboard.Writes (1 ms)
"""


class ListSkips(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.junit = os.path.join(self.dir.name, "debug-ctest.xml")
        self.log = os.path.join(self.dir.name, "tsan-kav_platform_tests.log")
        with open(self.junit, "w", encoding="utf-8") as f:
            f.write(JUNIT)
        with open(self.log, "w", encoding="utf-8") as f:
            f.write(WHOLE_LOG)

    def tearDown(self):
        self.dir.cleanup()

    def run_list(self, *allow):
        args = [LIST]
        for pattern in allow:
            args += ["--allow", pattern]
        result = subprocess.run(args + [self.junit, self.log], capture_output=True, text=True)
        return result.returncode, result.stdout.splitlines()

    def test_every_skip_is_listed_with_its_run_and_reason(self):
        code, lines = self.run_list()
        self.assertEqual(code, 3)
        self.assertEqual(lines, [
            "skipped (debug) RtcGst.Carries: needs root for its network namespace",
            "skipped (debug) SessionE2E.HostedSession: "
            "the hosted-session test needs root for its network namespaces",
            "skipped (tsan) Clipboard.Bare: no reason given",
            "skipped (tsan) Clipboard.WithXclip: xclip is not installed on this machine",
        ])

    def test_only_allowed_reasons_pass(self):
        code, lines = self.run_list("needs root", "not installed")
        self.assertEqual(code, 3)  # the skip without a reason is on no list
        self.assertEqual(sum(line.endswith("(allowed)") for line in lines), 3)
        code, _ = self.run_list("needs root", "not installed", "^no reason given$")
        self.assertEqual(code, 0)


if __name__ == "__main__":
    sys.exit(unittest.main())
