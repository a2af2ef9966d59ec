#!/usr/bin/env python3
"""A state write whose Status is dropped does not compile: tests/compile/dropped_write.cpp
compiled with the build's own flags fails on a bare write_json_atomic and on a bare
write_text_atomic, naming the dropped value, and compiles when each drop says (void).

    dropped_write_test.py COMPILER SOURCE_DIR [FLAG...]"""
import pathlib
import subprocess
import sys
import unittest

COMPILER = sys.argv[1] if len(sys.argv) > 1 else "c++"
ROOT = pathlib.Path(sys.argv[2] if len(sys.argv) > 2 else pathlib.Path(__file__).resolve().parents[2])
FLAGS = sys.argv[3:] if len(sys.argv) > 3 else ["-std=c++23", "-Wall", "-Wextra", "-Werror=unused-result"]
SNIPPET = ROOT / "tests" / "compile" / "dropped_write.cpp"


def compile_snippet(*defines):
    command = [COMPILER, *FLAGS, "-fsyntax-only", "-I", str(ROOT / "src"), *defines, str(SNIPPET)]
    return subprocess.run(command, capture_output=True, text=True, timeout=300)


class DroppedWrite(unittest.TestCase):
    def test_each_drop_said_compiles(self):
        done = compile_snippet()
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_a_bare_write_is_refused(self):
        for case, writer in (("1", "write_json_atomic"), ("2", "write_text_atomic")):
            with self.subTest(writer=writer):
                done = compile_snippet(f"-DDROP_WRITE={case}")
                self.assertNotEqual(done.returncode, 0, f"a dropped {writer} compiled")
                self.assertIn("unused-result", done.stderr)
                self.assertIn(writer, done.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
