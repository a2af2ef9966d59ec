#!/usr/bin/env python3
"""The group runner against a small stand-in binary that prints gtest's lines: a hanging
case fails by its name and the cases after it still run, a process that hangs before its
first case or after its last fails within the limit, a hung case's children that left its
session end with it, a failure at exit names the process's cases as suspects, and a group
whose every case was skipped exits as skipped."""
import os
import pathlib
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RUNNER = ROOT / "tests" / "support" / "run_gtest_group.py"

# Cases in order; each behaves as its name says. The filter is gtest's: positive
# patterns, then "-" and the cases to leave out.
BINARY = textwrap.dedent('''\
    #!/usr/bin/env python3
    import os, subprocess, sys, time
    if os.environ.get("FAKE_HANG") == "start":
        time.sleep(3600)
    CASES = os.environ["FAKE_CASES"].split()
    arg = next(a for a in sys.argv if a.startswith("--gtest_filter="))[len("--gtest_filter="):]
    keep, _, drop = arg.partition("-")
    def matches(case, patterns):
        return any(p == case or (p.endswith(".*") and case.startswith(p[:-1])) for p in patterns.split(":") if p)
    for case in CASES:
        if not matches(case, keep) or matches(case, drop):
            continue
        print(f"[ RUN      ] {case}", flush=True)
        kind = case.split(".")[1]
        if kind.startswith("HangsWithASessionChild"):
            child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)"],
                                     start_new_session=True)
            with open(os.environ["FAKE_CHILD_PID"] + ".new", "w") as out:
                out.write(str(child.pid))
            os.rename(os.environ["FAKE_CHILD_PID"] + ".new", os.environ["FAKE_CHILD_PID"])
        if kind.startswith("Hangs"):
            time.sleep(3600)
        if kind.startswith("Crashes"):
            os._exit(134)
        status = {"Fails": "  FAILED  ", "Skips": "  SKIPPED "}.get(kind.rstrip("0123456789"), "       OK ")
        print(f"[{status}] {case} (1 ms)", flush=True)
    if os.environ.get("FAKE_HANG") == "end":
        time.sleep(3600)
    sys.exit(int(os.environ.get("FAKE_EXIT", "0")))
    ''')


def run_group(cases, pattern="S.*", exit_code=0, limit="3", hang="", child_pid=""):
    with tempfile.TemporaryDirectory() as folder:
        binary = pathlib.Path(folder) / "fake_tests"
        binary.write_text(BINARY)
        binary.chmod(binary.stat().st_mode | stat.S_IXUSR)
        env = dict(os.environ, FAKE_CASES=" ".join(cases), FAKE_EXIT=str(exit_code), QFH_CASE_TIMEOUT=limit,
                   FAKE_HANG=hang, FAKE_CHILD_PID=child_pid)
        done = subprocess.run([sys.executable, str(RUNNER), str(binary), pattern], capture_output=True,
                              text=True, timeout=120, env=env)
        return done.returncode, done.stdout


def alive(pid):
    """Whether the process runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


class RunGtestGroup(unittest.TestCase):
    def test_outcomes(self):
        # (name, cases, exit code at the end, expected code, lines the log must hold)
        cases = [
            ("all pass", ["S.Passes1", "S.Passes2"], 0, 0, ["[       OK ] S.Passes2"]),
            ("a hanging case fails by name, the rest run", ["S.Passes1", "S.Hangs", "S.Passes2"], 0, 1,
             ["run_gtest_group: S.Hangs ran past its limit of 3 s", "[       OK ] S.Passes2",
              "1 of 3 cases failed: S.Hangs"]),
            ("a crash, then the rest", ["S.Crashes", "S.Passes1"], 0, 1,
             ["S.Crashes ended the process (134)", "[       OK ] S.Passes1", "======== S.Crashes, run alone"]),
            ("a failure is run alone", ["S.Fails", "S.Passes1"], 1, 1,
             ["======== S.Fails, run alone", "1 of 2 cases failed: S.Fails"]),
            ("a leak at exit names the suspects", ["S.Passes1", "S.Passes2"], 23, 1,
             ["the binary ended with 23 outside any case; the cases of that process are the suspects: "
              "S.Passes1 S.Passes2"]),
            ("every case skipped", ["S.Skips1", "S.Skips2"], 0, 77, ["2 of 2 cases skipped: S.Skips1 S.Skips2"]),
            ("some skipped", ["S.Skips1", "S.Passes1"], 0, 0, ["1 of 2 cases skipped: S.Skips1"]),
        ]
        for name, names, exit_code, expected, lines in cases:
            with self.subTest(name):
                code, out = run_group(names, exit_code=exit_code)
                self.assertEqual(code, expected, out)
                for line in lines:
                    self.assertIn(line, out)

    def test_a_hang_outside_any_case_fails_within_the_limit(self):
        cases = [
            ("start", ["S.Passes1"], "the binary hung before its first case outside any case; "
             "the cases of that process are the suspects: none (no case ran)"),
            ("end", ["S.Passes1", "S.Passes2"], "the binary hung after its last case, S.Passes2, outside any case; "
             "the cases of that process are the suspects: S.Passes1 S.Passes2"),
        ]
        for hang, names, line in cases:
            with self.subTest(hang):
                started = time.monotonic()
                code, out = run_group(names, limit="1", hang=hang)
                self.assertEqual(code, 1, out)
                self.assertIn(line, out)
                self.assertLess(time.monotonic() - started, 60, out)  # the hang lasts an hour

    def test_a_hung_cases_session_child_ends_with_it(self):
        with tempfile.TemporaryDirectory() as folder:
            pid_file = pathlib.Path(folder) / "child.pid"
            code, out = run_group(["S.HangsWithASessionChild", "S.Passes1"], limit="2", child_pid=str(pid_file))
            self.assertEqual(code, 1, out)
            self.assertIn("S.HangsWithASessionChild ran past its limit", out)
            self.assertIn("[       OK ] S.Passes1", out)
            child = int(pid_file.read_text())
            deadline = time.monotonic() + 10
            while alive(child) and time.monotonic() < deadline:
                time.sleep(0.05)
            gone = not alive(child)
            if not gone:
                os.kill(child, signal.SIGKILL)
            self.assertTrue(gone, f"the case's child {child} outlived the runner")

    def test_hung_case_is_not_run_alone(self):
        code, out = run_group(["S.Hangs", "S.Passes1"])
        self.assertEqual(code, 1, out)
        self.assertNotIn("S.Hangs, run alone", out)
        self.assertEqual(out.count("ran past its limit"), 1, out)


if __name__ == "__main__":
    unittest.main()
