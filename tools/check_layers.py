#!/usr/bin/env python3
"""Fails when a folder of src/ includes one of a higher rank, when two folders of one
rank include each other, when a folder of src/ has no rank, or when the order drawn in
ARCHITECTURE.md is not ORDER."""
import pathlib
import re
import sys

# Bottom-up; the folders of one level share a rank.
ORDER = ["platform", "core", "identity availability", "job_runtime", "deps", "capability",
         "gpu_bench", "worker", "updater", "commands context", "shell", "main"]
RANK = {name: i for i, level in enumerate(ORDER) for name in level.split()}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/([^"]+)"', re.M)


def drawn_order(architecture):
    """The levels of the indented arrow diagram: "a → b, c → d" gives a, b c, d."""
    lines = [line.strip() for line in architecture.splitlines() if line.startswith("    ") and "→" in line]
    levels = " ".join(lines).split("→")
    return [" ".join(name.strip() for name in level.split(",")) for level in levels]


def includes(src):
    """(folder, file, target folder, included path) for every include of a src/ folder."""
    for path in sorted(src.glob("*/*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        for target, name in INCLUDE.findall(path.read_text(errors="replace")):
            yield path.parent.name, path.name, target, f"{target}/{name}"


def faults_of(root):
    faults = []
    drawn = drawn_order((root / "ARCHITECTURE.md").read_text())
    if drawn != ORDER:
        faults.append(f"ARCHITECTURE.md draws {' → '.join(drawn)}; tools/check_layers.py has {' → '.join(ORDER)}")
    same_rank = {}
    unranked = set()
    for folder, file, target, included in includes(root / "src"):
        if folder not in RANK:
            unranked.add(folder)
        elif target in RANK and RANK[target] > RANK[folder]:
            faults.append(f"{folder}/{file} includes {included}: {target}/ sits above {folder}/")
        elif target in RANK and RANK[target] == RANK[folder] and target != folder:
            same_rank.setdefault((folder, target), f"{folder}/{file} includes {included}")
    faults += [f"src/{folder}/ is in no level of the order" for folder in sorted(unranked)]
    for (folder, target), example in sorted(same_rank.items()):
        if folder < target and (target, folder) in same_rank:
            faults.append(f"{folder}/ and {target}/ include each other: {example}, "
                          f"{same_rank[(target, folder)]}")
    return faults


def main():
    faults = faults_of(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "."))
    for fault in faults:
        print(fault)
    print(f"layers: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
