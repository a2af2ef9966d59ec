#!/usr/bin/env python3
"""Packs a fixture runtime archive (tar.xz) that is the same bytes on every build.

    fixture_pack.py --tar TAR --xz XZ --stage DIR --out ARCHIVE MEMBER...

Only the named members (paths under DIR; a folder stands for itself, not its
contents) and the folders above them go in, sorted by name, with the owner, group,
times and modes the kit's tar uses (tools/kit_pack.py), compressed by one xz
thread. Whatever else lies in DIR stays out.
"""

import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kit_pack import TAR_FLAGS  # noqa: E402

# The time every member carries (2024-04-16 00:00:00 UTC).
FIXTURE_MTIME = "--mtime=@1713225600"
XZ_FLAGS = ["--format=xz", "--check=crc64", "-6", "--threads=1", "-c"]


def members_with_folders(names):
    out = set()
    for name in names:
        parts = os.path.normpath(name).split(os.sep)
        if parts[0] in ("", "..") or ".." in parts:
            raise SystemExit(f"fixture_pack: {name} is not under the stage folder")
        for i in range(1, len(parts) + 1):
            out.add("/".join(parts[:i]))
    return sorted(out, key=lambda p: p.encode())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tar", required=True)
    parser.add_argument("--xz", required=True)
    parser.add_argument("--stage", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("members", nargs="+")
    args = parser.parse_args()

    members = members_with_folders(args.members)
    for name in members:
        if not os.path.lexists(os.path.join(args.stage, name)):
            raise SystemExit(f"fixture_pack: {name} is missing under {args.stage}")
    flags = [f for f in TAR_FLAGS if not f.startswith("--mtime=")] + [FIXTURE_MTIME]
    partial = args.out + ".new"
    with open(partial, "wb") as out:
        tar = subprocess.Popen([args.tar] + flags + ["-cf", "-", "-C", args.stage, "--"] + members,
                               stdout=subprocess.PIPE)
        xz = subprocess.run([args.xz] + XZ_FLAGS, stdin=tar.stdout, stdout=out)
        tar.stdout.close()
        if tar.wait() != 0 or xz.returncode != 0:
            os.unlink(partial)
            raise SystemExit("fixture_pack: packing failed")
    os.replace(partial, args.out)


if __name__ == "__main__":
    main()
