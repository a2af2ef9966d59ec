#!/usr/bin/env python3
"""Runs a group of gtest cases in one process, for CTest.

    run_gtest_group.py BINARY FILTER

Prints the binary's output as it comes (every case's name with its result). A case
that fails, or ends the process, is run again alone afterwards so its own log
stands by itself; the cases after a case that ended the process are run on in a
new process. A case that runs past its own limit (QFH_CASE_TIMEOUT seconds, 300 unless
set) fails by its name: its process group is killed and the rest of the group runs on.
A failure at the binary's exit, outside any case (a leak report), names the cases of
that process as the suspects. Exit code 0 when every case passed or some were skipped,
77 (CTest's "skipped") when every case was skipped, else 1.
"""
import os
import queue
import re
import signal
import subprocess
import sys
import threading
import time

START = re.compile(r"^\[ RUN      \] (\S+)")
END = re.compile(r"^\[(?: {7}OK | {2}FAILED {2}| {2}SKIPPED )\] (\S+?),? (?:where .* )?\(\d+ ms\)$")
FAILED = re.compile(r"^\[ {2}FAILED {2}\] ")
SKIPPED = re.compile(r"^\[ {2}SKIPPED \] ")
ALONE_LIMIT = 10
SKIP_CODE = 77


def case_limit():
    try:
        return max(1.0, float(os.environ.get("QFH_CASE_TIMEOUT", "300")))
    except ValueError:
        return 300.0


class Run:
    """One process of the binary: which cases ended, failed or were skipped, and how it ended."""

    def __init__(self):
        self.code = 0
        self.ended, self.failed, self.skipped = [], [], []
        self.running = None
        self.timed_out = False


def read_lines(stream, lines):
    for line in stream:
        lines.put(line)
    lines.put(None)


def run(binary, pattern, limit):
    proc = subprocess.Popen([binary, "--gtest_filter=" + pattern, "--gtest_color=no"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                            start_new_session=True)
    lines = queue.Queue()
    reader = threading.Thread(target=read_lines, args=(proc.stdout, lines), daemon=True)
    reader.start()
    result = Run()
    started = time.monotonic()
    while True:
        wait = None if result.running is None else max(0.0, started + limit - time.monotonic())
        try:
            line = lines.get(timeout=wait)
        except queue.Empty:
            result.timed_out = True
            print(f"\nrun_gtest_group: {result.running} ran past its limit of {limit:g} s; "
                  "it fails and the rest of the group runs on")
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            break
        if line is None:
            break
        sys.stdout.write(line)
        text = line.rstrip("\n")
        if m := START.match(text):
            result.running = m.group(1)
            started = time.monotonic()
        elif m := END.match(text):
            result.ended.append(m.group(1))
            if FAILED.match(text):
                result.failed.append(m.group(1))
            elif SKIPPED.match(text):
                result.skipped.append(m.group(1))
            result.running = None
    sys.stdout.flush()
    result.code = proc.wait()
    reader.join(timeout=10)
    return result


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, pattern = sys.argv[1], sys.argv[2]
    limit = case_limit()
    done, failed, skipped, timed_out = [], [], [], []
    current = pattern
    while True:
        result = run(binary, current, limit)
        done += result.ended
        failed += result.failed
        skipped += result.skipped
        if result.running is None:
            if result.code != 0 and not result.failed:
                # Ended outside any case (start-up or tear-down, such as a leak report).
                suspects = " ".join(result.ended) or "none (no case ran)"
                print(f"run_gtest_group: the binary ended with {result.code} outside any case; "
                      f"the cases of that process are the suspects: {suspects}")
                return 1
            break
        if result.timed_out:
            timed_out.append(result.running)
        else:
            print(f"run_gtest_group: {result.running} ended the process ({result.code}); the rest of the group runs on")
        failed.append(result.running)
        done.append(result.running)
        current = pattern + "-" + ":".join(done)

    # A case that hung would hang again alone.
    again = [case for case in failed if case not in timed_out]
    for case in again[:ALONE_LIMIT]:
        print(f"\n======== {case}, run alone ========")
        sys.stdout.flush()
        if run(binary, case, limit).code == 0:
            print(f"run_gtest_group: {case} passed when run alone (what ran before it in the group, or timing, made the difference)")
    if len(again) > ALONE_LIMIT:
        print(f"run_gtest_group: {len(again) - ALONE_LIMIT} more failing cases not run alone")
    if skipped:
        print(f"run_gtest_group: {len(skipped)} of {len(done)} cases skipped: " + " ".join(skipped))
    if failed:
        print(f"\nrun_gtest_group: {len(failed)} of {len(done)} cases failed: " + " ".join(failed))
        return 1
    if done and len(skipped) == len(done):
        return SKIP_CODE
    return 0


if __name__ == "__main__":
    sys.exit(main())
