#!/usr/bin/env python3
"""Writes environment.json: the platform and the NVIDIA GPUs as nvidia-smi lists them."""

import json
import platform
import subprocess
import sys

QUERY = "--query-gpu=index,name,memory.total,driver_version,uuid,pci.bus_id"


def fail(code):
    print(f"FAIL:{code}", file=sys.stderr)
    sys.exit(1)


def collect():
    if platform.system() != "Linux" or platform.machine() != "x86_64":
        fail("UNSUPPORTED_PLATFORM")
    try:
        run = subprocess.run(["nvidia-smi", QUERY, "--format=csv,noheader,nounits"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, errors="replace")
    except OSError:
        fail("UNSUPPORTED_GPU")
    if run.returncode != 0:
        fail("UNSUPPORTED_GPU")
    gpus = []
    for line in run.stdout.splitlines():
        if not line.strip():
            continue
        fields = [f.strip() for f in line.split(",")]
        if len(fields) != 6:
            fail("MALFORMED_GPU_DATA")
        index, model, vram, driver, uuid, bus_id = fields
        try:
            index, vram = int(index), int(vram)
        except ValueError:
            fail("MALFORMED_GPU_DATA")
        gpus.append({"index": index, "model": model, "vram_mb": vram, "driver_version": driver,
                     "uuid": uuid, "pci_address": bus_id.lower()[-12:]})
    if not gpus:
        fail("UNSUPPORTED_GPU")
    return {"schema": "quibb.external-benchmark.environment.v1", "operating_system": "linux",
            "architecture": "x86_64", "gpus": gpus}


def main(argv):
    if len(argv) != 2:
        print("usage: collect_environment.py <output file>", file=sys.stderr)
        return 2
    environment = collect()
    with open(argv[1], "w", encoding="utf-8") as f:
        f.write(json.dumps(environment, indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
