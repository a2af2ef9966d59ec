#!/usr/bin/env python3
"""Runs a group of gtest cases in one process, for CTest.

    run_gtest_group.py BINARY FILTER

Prints the binary's output as it comes (every case's name with its result). A case
that fails, or ends the process, is run again alone afterwards so its own log
stands by itself; the cases after a case that ended the process are run on in a
new process. Exit code 0 only when every case passed (or was skipped).
"""
import re
import subprocess
import sys

START = re.compile(r"^\[ RUN      \] (\S+)")
END = re.compile(r"^\[(?: {7}OK | {2}FAILED {2}| {2}SKIPPED )\] (\S+?),? (?:where .* )?\(\d+ ms\)$")
FAILED = re.compile(r"^\[ {2}FAILED {2}\] ")
ALONE_LIMIT = 10


def run(binary, pattern):
    """Runs the binary on a filter; returns (exit code, ended cases, failed cases, unfinished case)."""
    proc = subprocess.Popen([binary, "--gtest_filter=" + pattern, "--gtest_color=no"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
    ended, failed, running = [], [], None
    for line in proc.stdout:
        sys.stdout.write(line)
        text = line.rstrip("\n")
        if m := START.match(text):
            running = m.group(1)
        elif m := END.match(text):
            ended.append(m.group(1))
            if FAILED.match(text):
                failed.append(m.group(1))
            running = None
    sys.stdout.flush()
    return proc.wait(), ended, failed, running


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, pattern = sys.argv[1], sys.argv[2]
    done, failed, ended_process = [], [], []
    current = pattern
    while True:
        code, ended, group_failed, running = run(binary, current)
        done += ended
        failed += group_failed
        if running is None:
            if code != 0 and not group_failed:
                # Ended without a case running (start-up or tear-down): nothing to run alone.
                print(f"run_gtest_group: the binary ended with {code} outside any case")
                return 1
            break
        print(f"run_gtest_group: {running} ended the process ({code}); the rest of the group runs on")
        failed.append(running)
        ended_process.append(running)
        done.append(running)
        current = pattern + "-" + ":".join(done)

    for case in failed[:ALONE_LIMIT]:
        print(f"\n======== {case}, run alone ========")
        sys.stdout.flush()
        code, _, _, _ = run(binary, case)
        if code == 0:
            print(f"run_gtest_group: {case} passed when run alone (what ran before it in the group, or timing, made the difference)")
    if len(failed) > ALONE_LIMIT:
        print(f"run_gtest_group: {len(failed) - ALONE_LIMIT} more failing cases not run alone")
    if failed:
        print(f"\nrun_gtest_group: {len(failed)} of {len(done)} cases failed: " + " ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
