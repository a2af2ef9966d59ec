#!/usr/bin/env python3
"""The fixture archives are the same bytes on every build and hold only their members.

    fixture_pack_test.py TOOLS_DIR TAR XZ BUILT_ARCHIVE MEMBER...

Packs a stage twice, the second time with other times, modes and a stray file in it,
and wants the same bytes; then checks the built archive's members, their order and
their fixed owner, group, time and modes.
"""
import os
import subprocess
import sys
import tarfile
import tempfile

FIXED_MTIME = 1713225600


def pack(tools, tar, xz, stage, out, members):
    subprocess.run([sys.executable, os.path.join(tools, "fixture_pack.py"), "--tar", tar, "--xz", xz,
                    "--stage", stage, "--out", out, "--"] + members, check=True)
    with open(out, "rb") as f:
        return f.read()


def check_members(path, expected):
    with tarfile.open(path, "r:xz") as archive:
        infos = archive.getmembers()
    names = [i.name.rstrip("/") for i in infos]
    assert names == expected, f"{path}: members {names}, wanted {expected}"
    for info in infos:
        assert (info.uid, info.gid) == (0, 0), f"{info.name}: owner {info.uid}:{info.gid}"
        assert info.mtime == FIXED_MTIME, f"{info.name}: time {info.mtime}"
        want = 0o755 if info.isdir() or info.mode & 0o100 else 0o644
        assert info.mode == want, f"{info.name}: mode {oct(info.mode)}"


def main():
    tools, tar, xz, built = sys.argv[1:5]
    built_members = sys.argv[5:]
    with tempfile.TemporaryDirectory() as work:
        stage = os.path.join(work, "stage")
        top = os.path.join(stage, "runtime")
        os.makedirs(os.path.join(top, "lib"))
        os.makedirs(os.path.join(top, "data"))
        for name, text, mode in (("tool", "#!/bin/sh\n", 0o700), ("data/b.txt", "b", 0o600), ("data/a.txt", "a", 0o664)):
            path = os.path.join(top, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
        members = ["runtime/tool", "runtime/lib", "runtime/data/b.txt", "runtime/data/a.txt"]
        first = pack(tools, tar, xz, stage, os.path.join(work, "first.tar.xz"), members)

        # Another build: other times and modes, and a file the run of a fixture left behind.
        for name in ("tool", "data/a.txt", "data/b.txt"):
            os.utime(os.path.join(top, name), (1, 1))
        os.chmod(os.path.join(top, "data/a.txt"), 0o640)
        with open(os.path.join(top, "stray.log"), "w") as f:
            f.write("left by a run\n")
        second = pack(tools, tar, xz, stage, os.path.join(work, "second.tar.xz"), members)
        assert first == second, "packing the same members twice gave other bytes"
        check_members(os.path.join(work, "second.tar.xz"),
                      ["runtime", "runtime/data", "runtime/data/a.txt", "runtime/data/b.txt", "runtime/lib",
                       "runtime/tool"])

    check_members(built, built_members)
    print("fixture archives: reproducible, exactly their members")


if __name__ == "__main__":
    main()
