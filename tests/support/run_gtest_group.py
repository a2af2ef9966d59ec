#!/usr/bin/env python3
"""Runs a group of gtest cases in one process, for CTest.

    run_gtest_group.py BINARY FILTER

Prints the binary's output as it comes (every case's name with its result). A case
that fails, or ends the process, is run again alone afterwards so its own log
stands by itself; the cases after a case that ended the process are run on in a
new process. A case that runs past its own limit (QFH_CASE_TIMEOUT seconds, 300 unless
set) fails by its name: its process is ended with all it started, what left its process
group or session too, and the rest of the group runs on. The process's start before its
first case and its end after its last have the same limit: past it the group fails,
naming where the process hung. A failure at the binary's exit, outside any case (a leak
report), names the cases of that process as the suspects. Exit code 0 when every case passed or some were skipped,
77 (CTest's "skipped") when every case was skipped, else 1.
"""
import ctypes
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
PR_SET_CHILD_SUBREAPER = 36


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
        self.hung_outside = None  # where the process hung outside any case


def adopt_orphans():
    """Makes this runner the subreaper of what the binary starts: a child that left its
    process group and session, and lost its parent, is still below this process."""
    try:
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    except (OSError, AttributeError):
        pass


def descendants():
    """Every live process below this runner."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        if fields and fields[0] != "Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [os.getpid()]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def end_all(proc):
    """Kills the binary's process group, then whatever it started elsewhere, until nothing is left."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    for _ in range(50):
        left = descendants()
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)


def reap_orphans():
    """Reaps the adopted processes that have ended."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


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
        # The start before the first case and the end after the last are bounded too.
        wait = max(0.0, started + limit - time.monotonic())
        try:
            line = lines.get(timeout=wait)
        except queue.Empty:
            result.timed_out = True
            if result.running is not None:
                print(f"\nrun_gtest_group: {result.running} ran past its limit of {limit:g} s; "
                      "it fails and the rest of the group runs on")
            else:
                result.hung_outside = (f"after its last case, {result.ended[-1]}," if result.ended
                                       else "before its first case")
                print(f"\nrun_gtest_group: the process hung {result.hung_outside} past the limit of "
                      f"{limit:g} s; it is ended")
            end_all(proc)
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
            started = time.monotonic()
    sys.stdout.flush()
    result.code = proc.wait()
    reap_orphans()
    reader.join(timeout=10)
    return result


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    binary, pattern = sys.argv[1], sys.argv[2]
    limit = case_limit()
    adopt_orphans()
    done, failed, skipped, timed_out = [], [], [], []
    current = pattern
    while True:
        result = run(binary, current, limit)
        done += result.ended
        failed += result.failed
        skipped += result.skipped
        if result.running is None:
            if result.hung_outside:
                suspects = " ".join(result.ended) or "none (no case ran)"
                print(f"run_gtest_group: the binary hung {result.hung_outside} outside any case; "
                      f"the cases of that process are the suspects: {suspects}")
                return 1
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
