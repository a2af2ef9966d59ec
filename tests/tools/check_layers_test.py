#!/usr/bin/env python3
"""The layer check run on small trees: a clean tree passes; an upward include (base/
into core/ or above among them), two folders of one level that include each other, a
folder without a rank, a relative "../" include, a header named through a macro, a source
file at src/'s root and a drawn order that differs from the check's each fail, naming what
they found; files in sub-folders, of any source suffix, and the angle-bracket form are read
too."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "tools" / "check_layers.py"

# Every include goes down or sideways one way (identity -> availability).
CLEAN = {
    "src/platform/platform.h": "#pragma once\n",
    "src/base/text.h": '#pragma once\n#include "platform/platform.h"\n',
    "src/base/files.h": '#pragma once\n#include "base/text.h"\n',
    "src/core/files.h": '#pragma once\n#include "platform/platform.h"\n#include "base/files.h"\n',
    "src/availability/availability.h": '#pragma once\n#include "core/files.h"\n',
    "src/identity/lifecycle.cpp": '#include "availability/availability.h"\n#include "identity/lifecycle.h"\n',
    "src/identity/lifecycle.h": "#pragma once\n",
    "src/job_runtime/runtime.h": '#pragma once\n#include "core/files.h"\n',
    "src/deps/plan.cpp": '#include "job_runtime/runtime.h"\n',
    "src/worker/tick.cpp": '#include <string>\n#include "core/files.h"\n#include "payloads/payloads.h"\n',
    "src/main/app_main.cpp": '#include "worker/tick.h"\n  #  include "identity/lifecycle.h"\n',
    "src/worker/tick.h": '#pragma once\n#include "tick_replies.h"\n',
    "src/worker/tick_replies.h": "#pragma once\n",
    "src/worker/jobs/run.cpp": '#include "worker/tick.h"\n#include <core/files.h>\n#include <vector>\n',
    # Comments and literals hold no directive; a macro that is no include is no fault.
    "src/core/notes.cpp": ('#define LIMIT 4\n// #include "worker/tick.h"\n/* text\n#include "main/app_main.h"\n*/\n'
                           'const char* glob = "core/*.h";\n#include "core/files.h"\n'
                           'const char* page = R"(\n#include "worker/tick.h"\n)";\n'),
    "src/CMakeLists.txt": "# include the folders below\nadd_subdirectory(core)\n",
}


def run_check(extra=None, architecture=None):
    """The check's exit code and output over CLEAN plus `extra` files."""
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        for name, text in {**CLEAN, **(extra or {})}.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        real = (ROOT / "ARCHITECTURE.md").read_text()
        (root / "ARCHITECTURE.md").write_text(architecture(real) if architecture else real)
        done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout


class CheckLayers(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, out = run_check()
        self.assertEqual(code, 0, out)
        self.assertIn("layers: 0 fault(s)", out)

    def test_each_fault_fails_and_is_named(self):
        cases = [
            ("core includes a subsystem", {"src/core/state.cpp": '#include "worker/tick.h"\n'},
             "core/state.cpp includes worker/tick.h"),
            ("a file below includes main", {"src/shell/shell.cpp": '#include "main/app_main.h"\n'},
             "shell/shell.cpp includes main/app_main.h"),
            ("the runtime asks the prerequisites", {"src/job_runtime/install.cpp": '#include "deps/plan.h"\n'},
             "job_runtime/install.cpp includes deps/plan.h"),
            ("an indented include goes up", {"src/identity/pairing.cpp": ' # include "capability/binding.h"\n'},
             "identity/pairing.cpp includes capability/binding.h"),
            ("one level, both ways", {"src/availability/switch.cpp": '#include "identity/lifecycle.h"\n'},
             "availability/ and identity/ include each other: availability/switch.cpp includes "
             "identity/lifecycle.h, identity/lifecycle.cpp includes availability/availability.h"),
            ("base includes core", {"src/base/json.cpp": '#include "core/files.h"\n'},
             "base/json.cpp includes core/files.h: core/ sits above base/"),
            ("base includes a subsystem", {"src/base/digest.cpp": '#include "worker/tick.h"\n'},
             "base/digest.cpp includes worker/tick.h: worker/ sits above base/"),
            ("the seam includes base", {"src/platform/posix.cpp": '#include "base/text.h"\n'},
             "platform/posix.cpp includes base/text.h: base/ sits above platform/"),
            ("a folder without a rank", {"src/extras/extra.cpp": '#include "core/files.h"\n'},
             "src/extras/ is in no level of the order"),
            ("a sub-folder's file goes up", {"src/core/net/wire.cpp": '#include "worker/tick.h"\n'},
             "core/net/wire.cpp includes worker/tick.h: worker/ sits above core/"),
            ("the angle-bracket form goes up", {"src/platform/posix.cpp": '#include <core/files.h>\n'},
             "platform/posix.cpp includes core/files.h: core/ sits above platform/"),
            ("a .hpp goes up", {"src/core/probe.hpp": '#pragma once\n#include "worker/tick.h"\n'},
             "core/probe.hpp includes worker/tick.h: worker/ sits above core/"),
            ("a file of no C++ suffix goes up", {"src/core/tables.inc": '#include "worker/tick.h"\n'},
             "core/tables.inc includes worker/tick.h: worker/ sits above core/"),
            ("a macro names the header", {"src/core/probe.cpp": '#define H "worker/tick.h"\n#include H\n'},
             "core/probe.cpp includes H: a macro names the header"),
            ("a macro names the header after a comment",
             {"src/core/probe.cpp": '#define H <worker/tick.h>\n#  include /* here */ H\n'},
             "core/probe.cpp includes H: a macro names the header"),
            ("an include split over two lines", {"src/core/probe.cpp": '#include \\\n  "worker/tick.h"\n'},
             "core/probe.cpp includes worker/tick.h: worker/ sits above core/"),
            ("a header at src/'s root carries an upward include",
             {"src/probe_root.h": '#pragma once\n#include "worker/tick.h"\n',
              "src/core/probe.cpp": '#include "probe_root.h"\n'},
             "src/probe_root.h sits at src/'s root, in no folder of the order"),
        ]
        for name, extra, fault in cases:
            with self.subTest(name):
                code, out = run_check(extra)
                self.assertEqual(code, 1, out)
                self.assertIn(fault, out)
                self.assertIn("layers: 1 fault(s)", out)

    def test_relative_includes_fail(self):
        # Upward, and downward too: a "../" include names its folder from wherever it stands.
        cases = [
            ("up", {"src/core/state.cpp": '#include "../worker/tick.h"\n'},
             ["core/state.cpp includes ../worker/tick.h: name it from src/, without ../",
              "core/state.cpp includes ../worker/tick.h: worker/ sits above core/"], 2),
            ("down", {"src/worker/claim.cpp": '#include "../core/files.h"\n'},
             ["worker/claim.cpp includes ../core/files.h: name it from src/, without ../"], 1),
            ("from a sub-folder", {"src/worker/jobs/lease.cpp": '#include "../../main/app_main.h"\n'},
             ["worker/jobs/lease.cpp includes ../../main/app_main.h: name it from src/, without ../"], 1),
        ]
        for name, extra, faults, count in cases:
            with self.subTest(name):
                code, out = run_check(extra)
                self.assertEqual(code, 1, out)
                for fault in faults:
                    self.assertIn(fault, out)
                self.assertIn(f"layers: {count} fault(s)", out)

    def test_order_drawn_otherwise_fails(self):
        def swapped(text):
            drawn = "job_runtime → deps →"
            self.assertIn(drawn, text)
            return text.replace(drawn, "deps → job_runtime →")

        code, out = run_check(architecture=swapped)
        self.assertEqual(code, 1, out)
        self.assertIn("ARCHITECTURE.md draws platform → base → core → identity availability → deps → job_runtime", out)


if __name__ == "__main__":
    unittest.main()
