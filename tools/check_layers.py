#!/usr/bin/env python3
"""Fails when a low folder of src/ includes a higher one against the layer rules:
nothing in core/ or platform/ includes a subsystem folder, nothing outside main/
includes main/, and every other upward include is one listed in ARCHITECTURE.md."""
import pathlib
import re
import sys

ORDER = ["platform", "core", "identity availability", "deps job_runtime", "capability",
         "gpu_bench", "worker", "updater", "commands context", "shell", "main"]
RANK = {name: i for i, level in enumerate(ORDER) for name in level.split()}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"', re.M)


def upward_includes(src):
    for path in sorted(src.glob("*/*")):
        folder = path.parent.name
        if folder not in RANK or path.suffix not in (".h", ".cpp"):
            continue
        for target, name in INCLUDE.findall(path.read_text(errors="replace")):
            if target in RANK and RANK[target] > RANK[folder]:
                yield f"{folder}/{path.name}", f"{target}/{name}"


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
    listed = set(re.findall(r"`([a-z_]+/[a-z_]+\.(?:h|cpp))` -> `([a-z_]+/[a-z_]+\.h)`",
                            (root / "ARCHITECTURE.md").read_text()))
    faults = []
    for source, target in upward_includes(root / "src"):
        folder, upper = source.split("/")[0], target.split("/")[0]
        if folder in ("core", "platform"):
            faults.append(f"{source} includes {target}: core and platform include no subsystem")
        elif upper == "main":
            faults.append(f"{source} includes {target}: only main/ includes main/")
        elif (source, target) not in listed:
            faults.append(f"{source} includes {target}: an upward include not listed in ARCHITECTURE.md")
    for fault in faults:
        print(fault)
    print(f"layers: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
