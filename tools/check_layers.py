#!/usr/bin/env python3
"""Fails when a folder of src/ includes one of a higher rank, when two folders of one
rank include each other, when a folder of src/ has no rank, when an include climbs with
"../", when an include names its header through a macro, when a source file sits at src/'s
root, or when the order drawn in ARCHITECTURE.md is not ORDER. Every file below src/ but the
build's and the documentation's is read, whatever its suffix, sub-folders too; a file belongs
to the top folder it sits in."""
import os
import pathlib
import re
import sys

# Bottom-up; the folders of one level share a rank.
ORDER = ["platform", "base", "core", "identity availability", "job_runtime", "deps", "capability",
         "gpu_bench", "worker", "updater", "commands context", "shell", "main"]
RANK = {name: i for i, level in enumerate(ORDER) for name in level.split()}
# Every include directive, with what follows it: "name" or <name>, or anything else, which
# names its header through a macro. Which folder a name means is settled by resolve().
DIRECTIVE = re.compile(r'^[ \t]*#[ \t]*(?:include|include_next|import)\b(.*)$', re.M)
NAMED = re.compile(r'\s*(?:"([^"]+)"|<([^>]+)>)')
# A comment, or a literal whose text is no code (a "/*" in a string opens no comment).
TOKEN = re.compile(r'R"([^()\\\s]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'|/\*.*?\*/|//[^\n]*',
                   re.S)
# Files below src/ that are not C or C++ source, whose "#" lines are no directives.
NOT_SOURCE = {".txt", ".cmake", ".md"}


def drawn_order(architecture):
    """The levels of the indented arrow diagram: "a → b, c → d" gives a, b c, d."""
    lines = [line.strip() for line in architecture.splitlines() if line.startswith("    ") and "→" in line]
    levels = " ".join(lines).split("→")
    return [" ".join(name.strip() for name in level.split(",")) for level in levels]


def resolve(src, path, included):
    """The src/ folder an include names, or None for one outside src/ (the standard
    library, a dependency, a generated header): a name next to the including file first,
    then one below src/."""
    for base in (path.parent, src):
        target = pathlib.Path(os.path.normpath(base / included))
        if target.is_relative_to(src) and target != src and (target.exists() or base == src):
            parts = target.relative_to(src).parts
            return parts[0] if len(parts) > 1 and (parts[0] in RANK or (src / parts[0]).is_dir()) else None
    return None


def sources(src):
    """Every file below src/ read as C or C++ source: all but the build's and the documentation's."""
    for path in sorted(src.rglob("*")):
        if path.is_file() and path.suffix not in NOT_SOURCE and path.name != "CMakeLists.txt":
            yield path


def directives(text):
    """What follows each include directive of a source text, its comments and line joins removed."""
    def blank(token):
        text = token.group(0)
        if text.startswith("/"):
            return "\n" * text.count("\n") or " "
        return '""' if text.startswith("R") else text

    text = TOKEN.sub(blank, text.replace("\\\n", ""))
    return [rest.strip() for rest in DIRECTIVE.findall(text)]


def includes(src):
    """(folder, file, target folder or None, included path or None) for every include of a
    file in a folder below src/; the path is None where a macro names the header."""
    for path in sources(src):
        relative = path.relative_to(src)
        if len(relative.parts) < 2:
            continue
        file = "/".join(relative.parts[1:])
        for rest in directives(path.read_text(errors="replace")):
            named = NAMED.match(rest)
            if not named:
                yield relative.parts[0], file, None, None, rest
                continue
            included = named.group(1) or named.group(2)
            yield relative.parts[0], file, resolve(src, path, included), included, rest


def faults_of(root):
    faults = []
    drawn = drawn_order((root / "ARCHITECTURE.md").read_text())
    if drawn != ORDER:
        faults.append(f"ARCHITECTURE.md draws {' → '.join(drawn)}; tools/check_layers.py has {' → '.join(ORDER)}")
    same_rank = {}
    unranked = set()
    src = root / "src"
    for path in sources(src):
        if path.parent == src:
            faults.append(f"src/{path.name} sits at src/'s root, in no folder of the order")
    for folder, file, target, included, rest in includes(src):
        if included is None:
            faults.append(f"{folder}/{file} includes {rest}: a macro names the header; name it from src/")
            if folder not in RANK:
                unranked.add(folder)
            continue
        if ".." in pathlib.PurePosixPath(included).parts:
            faults.append(f"{folder}/{file} includes {included}: name it from src/, without ../")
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
