#!/usr/bin/env python3
"""Packs the benchmark kit at build time.

From the kit sources (payloads/kit) and the runtime pins it writes, under OUT:
  stage/QUIBB-EXTERNAL-BENCHMARK-SUBMISSION-KIT-V2/...  the 25 kit files
  kit-payload.tar                                        the kit as GNU tar packs it
  bootstrap.sh                                           the bootstrap script with its pins

The contract takes the digests of the workload files it names and the runtime
pins; the schemas and the provenance record take the pins; SHA256SUMS lists the
other 24 files. Usage:

  kit_pack.py --src DIR --bootstrap TEMPLATE --out DIR --tar TAR
              (--archive-sha256 HEX --binary-sha256 HEX | --archive-file F --binary-file F)
              --zstd FILE --libsm FILE --libice FILE
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

TOP = "QUIBB-EXTERNAL-BENCHMARK-SUBMISSION-KIT-V2"
HEX64 = re.compile(r"^[0-9a-f]{64}$")
EXECUTABLE = re.compile(r"\.(sh|py)$")
TAR_FLAGS = ["--format=ustar", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner",
             "--mode=u=rwX,go=rX", "--no-recursion"]
BLENDER_RELEASE = "https://download.blender.org/release/Blender4.1/"


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def substitute(value, table):
    """Replaces placeholder strings ("@NAME@" as a whole value) by table values, and
    "@NAME@" inside texts by table texts."""
    if isinstance(value, dict):
        return {k: substitute(v, table) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, table) for v in value]
    if isinstance(value, str):
        if value in table:
            return table[value]
        for name, replacement in table.items():
            if isinstance(replacement, str):
                value = value.replace(name, replacement)
        if re.search(r"@[A-Z0-9_]+@", value):
            sys.exit(f"kit_pack: unreplaced placeholder in {value!r}")
        return value
    return value


def json_text(value, sort_keys):
    return json.dumps(value, indent=2, sort_keys=sort_keys) + "\n"


def main():
    parser = argparse.ArgumentParser()
    for option in ("--src", "--bootstrap", "--out", "--tar", "--zstd", "--libsm", "--libice"):
        parser.add_argument(option, required=True)
    for option in ("--archive-sha256", "--binary-sha256", "--archive-file", "--binary-file"):
        parser.add_argument(option)
    args = parser.parse_args()
    if args.archive_file:
        args.archive_sha256 = sha256_file(args.archive_file)
    if args.binary_file:
        args.binary_sha256 = sha256_file(args.binary_file)
    if not args.archive_sha256 or not args.binary_sha256:
        sys.exit("kit_pack: the runtime pins are required")
    for pin in (args.archive_sha256, args.binary_sha256):
        if not HEX64.match(pin):
            sys.exit("kit_pack: a runtime pin is not 64 lower-case hexadecimal characters")

    stage = os.path.join(args.out, "stage")
    kit = os.path.join(stage, TOP)
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(kit)

    # Plain files as they are; templates (".in") are produced below.
    templates = []
    for folder, _, names in os.walk(args.src):
        for name in names:
            source = os.path.join(folder, name)
            relative = os.path.relpath(source, args.src)
            if relative.endswith(".in"):
                templates.append(relative)
                continue
            target = os.path.join(kit, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(source, target)

    contract_dir = os.path.join(kit, "contract")
    with open(os.path.join(contract_dir, "benchmark_v4_settings.json"), encoding="utf-8") as f:
        settings = json.load(f)
    runtime = {
        "product": "Blender",
        "version": "4.1.1",
        "version_output": "Blender 4.1.1",
        "platform": "linux",
        "architecture": "x86_64",
        "distribution": "official-standalone",
        "binary_path_in_archive": "blender-4.1.1-linux-x64/blender",
        "archive_sha256": args.archive_sha256,
        "binary_sha256": args.binary_sha256,
        "source_url": BLENDER_RELEASE + "blender-4.1.1-linux-x64.tar.xz",
        "official_checksum_url": BLENDER_RELEASE + "blender-4.1.1.sha256",
    }
    table = {
        "@RUNTIME@": runtime,
        "@SETTINGS@": settings,
        "@SCENE_SHA256@": sha256_file(os.path.join(contract_dir, "benchmark_v4_scene.py")),
        "@SETTINGS_SHA256@": sha256_file(os.path.join(contract_dir, "benchmark_v4_settings.json")),
        "@SCORE_SHA256@": sha256_file(os.path.join(contract_dir, "score_v4.json")),
        "@ARCHIVE_SHA256@": args.archive_sha256,
        "@BINARY_SHA256@": args.binary_sha256,
    }
    for relative in sorted(templates):
        with open(os.path.join(args.src, relative), encoding="utf-8") as f:
            value = substitute(json.load(f), table)
        # The contract and the manifest template keep sorted keys; schemas keep their order.
        sort_keys = not relative.endswith(".schema.json.in")
        with open(os.path.join(kit, relative[:-3]), "w", encoding="utf-8", newline="\n") as f:
            f.write(json_text(value, sort_keys))
    provenance = {"record_schema": "quibb.blender-runtime-provenance.v1", **runtime,
                  "archive_checksum_source": "Blender Foundation checksum list",
                  "version_validation": "standalone binary --version; no benchmark executed"}
    with open(os.path.join(contract_dir, "runtime-provenance.json"), "w", encoding="utf-8", newline="\n") as f:
        f.write(json_text(provenance, True))

    files = []
    for folder, _, names in os.walk(kit):
        for name in names:
            files.append(os.path.relpath(os.path.join(folder, name), kit))
    files = [f for f in files if f != "SHA256SUMS"]
    with open(os.path.join(kit, "SHA256SUMS"), "w", encoding="utf-8", newline="\n") as f:
        for relative in sorted(files, key=lambda p: (p.lower(), p)):
            f.write(f"{sha256_file(os.path.join(kit, relative))}  ./{relative}\n")
    files.append("SHA256SUMS")
    if len(files) != 25:
        sys.exit(f"kit_pack: the kit holds {len(files)} files, not 25")
    for relative in files:
        os.chmod(os.path.join(kit, relative), 0o755 if EXECUTABLE.search(relative) else 0o644)

    members = sorted((f"{TOP}/{relative}" for relative in files), key=lambda p: p.encode())
    tar_out = os.path.join(args.out, "kit-payload.tar")
    env = dict(os.environ, LC_ALL="C")
    subprocess.run([args.tar] + TAR_FLAGS + ["-cf", tar_out + ".new", "-C", stage, "--"] + members,
                   check=True, env=env)
    os.replace(tar_out + ".new", tar_out)

    pins = {
        "@ZSTD_SHA256@": sha256_file(args.zstd),
        "@CONTRACT_SHA256@": sha256_file(os.path.join(contract_dir, "contract.json")),
        "@KIT_SUMS_SHA256@": sha256_file(os.path.join(kit, "SHA256SUMS")),
        "@BLENDER_BINARY_SHA256@": args.binary_sha256,
        "@BLENDER_ARCHIVE_SHA256@": args.archive_sha256,
        "@LIBSM_SHA256@": sha256_file(args.libsm),
        "@LIBICE_SHA256@": sha256_file(args.libice),
    }
    with open(args.bootstrap, encoding="utf-8") as f:
        script = f.read().replace("\r", "")
    for name, value in pins.items():
        if name not in script:
            sys.exit(f"kit_pack: the bootstrap template lacks {name}")
        script = script.replace(name, value)
    if re.search(r"@[A-Z0-9_]+@", script):
        sys.exit("kit_pack: unreplaced placeholder in the bootstrap template")
    with open(os.path.join(args.out, "bootstrap.sh"), "w", encoding="utf-8", newline="\n") as f:
        f.write(script)


if __name__ == "__main__":
    main()
