#!/usr/bin/env python3
"""The stack analysis on the real images and on a test image: what it reads
from the interrupt table, and what it must refuse."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "stack_analysis.py")
KESTREL = os.environ.get("KESTREL_ELF", os.path.join(ROOT, "build/kestrel/kestrel.elf"))
WAGTAIL = os.environ.get("WAGTAIL_ELF", os.path.join(ROOT, "build/wagtail/wagtail.elf"))
FIXTURE = os.environ.get("STACK_FIXTURE_ELF",
                         os.path.join(ROOT, "build/kestrel/tests/images/stack_fixture/stack_fixture.elf"))
FIXTURE_DIR = os.path.join(ROOT, "tests/images/stack_fixture")
TABLE_DIRS = [os.path.join(ROOT, d) for d in ("User", "BSP", "Utility", "Platform")]


def analyse(*args):
    r = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)
    return r.returncode, r.stdout, r.stderr


def table_entries():
    entries = []
    for root in TABLE_DIRS:
        for folder, _, names in os.walk(root):
            for name in names:
                with open(os.path.join(folder, name), errors="replace") as f:
                    entries += [line.strip() for line in f if "indirect-calls:" in line]
    return entries


class RealImages(unittest.TestCase):
    def test_levels_are_the_lines_each_image_enables(self):
        cases = [(KESTREL, {1, 2, 3, 4, 5, 15}), (WAGTAIL, {2, 3, 4, 5, 15})]
        for image, levels in cases:
            with self.subTest(image=os.path.basename(image)):
                status, out, err = analyse(image)
                self.assertEqual(status, 0, err)
                rows = re.findall(r"^  (thread|\d+) ", out, re.M)
                self.assertEqual(rows, (["thread"] + [str(p) for p in sorted(levels, reverse=True)]) * 2)
                m = re.search(r"^worst-case (\d+) B of (\d+) B stack$", out.splitlines()[-1])
                self.assertIsNotNone(m, out)

    def test_the_worst_case_counts_a_failed_check_at_every_level(self):
        status, out, err = analyse(KESTREL)
        totals = [int(t) for t in re.findall(r"^  \S+ .*?\s(\d+)  \S", out, re.M)]
        normal, failed = totals[:len(totals) // 2], totals[len(totals) // 2:]
        worst = int(re.search(r"worst-case (\d+)", out).group(1))
        self.assertEqual(worst, max(failed))
        self.assertGreater(max(failed), max(normal))

    def test_a_level_cannot_enter_where_the_rtt_lock_holds(self):
        status, out, err = analyse(KESTREL, "--chain", "DebugRecvTask>SEGGER_RTT_Read>memcpy",
                                   "--chain", "USART1_IRQHandler")
        self.assertEqual(status, 1)
        self.assertIn("under the RTT lock", err)
        status, out, err = analyse(KESTREL, "--chain", "DebugRecvTask>SEGGER_RTT_Read",
                                   "--chain", "USART1_IRQHandler")
        self.assertEqual(status, 0, err)
        self.assertRegex(out, r"^chain .*: \d+ B$")

    def test_a_chain_must_nest_by_priority(self):
        status, out, err = analyse(KESTREL, "--chain", "DebugRecvTask", "--chain", "USB_LP_CAN1_RX0_IRQHandler",
                                   "--chain", "USART1_IRQHandler")
        self.assertEqual(status, 1)
        self.assertIn("cannot pre-empt", err)


class Tables(unittest.TestCase):
    """The real kestrel image with an edited copy of the indirect-calls entries."""

    def analyse_with(self, entries):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "entries.h"), "w") as f:
                f.write("\n".join(entries) + "\n")
            return analyse(KESTREL, "--tables", folder)

    def test_the_sources_entries_cover_the_image(self):
        status, out, err = self.analyse_with(table_entries())
        self.assertEqual(status, 0, err)

    def test_an_uncovered_indirect_call_fails(self):
        cases = [
            ("SoftTimerUpdate ->", "in SoftTimerUpdate"),
            ("OnLineIdle via USART2_IRQHandler", "USART2_IRQHandler"),
        ]
        for dropped, expected in cases:
            with self.subTest(dropped=dropped):
                entries = [e for e in table_entries() if dropped not in e]
                self.assertLess(len(entries), len(table_entries()))
                status, out, err = self.analyse_with(entries)
                self.assertEqual(status, 1)
                self.assertIn("covered by no indirect-calls entry", err)
                self.assertIn(expected, err)

    def test_an_entry_the_image_contradicts_fails(self):
        cases = [
            ("// indirect-calls: main -> DebugInit", "main makes no indirect call"),
            ("// indirect-calls: BlinkTask -> NoSuchFunction", "the image has no NoSuchFunction"),
            ("// indirect-calls: OnLineIdle via NoSuchHandler -> Usart1RecvFinishCallback",
             "the image has no NoSuchHandler"),
        ]
        for extra, expected in cases:
            with self.subTest(extra=extra):
                status, out, err = self.analyse_with(table_entries() + [extra])
                self.assertEqual(status, 1)
                self.assertIn(expected, err)


class Refusals(unittest.TestCase):
    """The test image: each case enables one handler below which lies what
    the analysis cannot bound."""

    def test_unboundable_code_fails(self):
        cases = [("recursion", "recursion: countdown > countdown"), ("dynamic", "dynamic, not static")]
        for board, expected in cases:
            with self.subTest(board=board):
                status, out, err = analyse(FIXTURE, "--board", board,
                                           "--board-header", os.path.join(FIXTURE_DIR, "board.h"),
                                           "--tables", FIXTURE_DIR, os.path.join(ROOT, "Platform"))
                self.assertEqual(status, 1)
                self.assertIn(expected, err)


if __name__ == "__main__":
    unittest.main()
