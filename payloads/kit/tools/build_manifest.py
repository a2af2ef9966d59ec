#!/usr/bin/env python3
"""Builds submission-manifest.json from a validated result:

    build_manifest.py <kit> <result.json> <payload digest> <output file>
"""

import hashlib
import json
import os
import sys


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def build(kit, result_path, payload_sha256):
    with open(result_path, "r", encoding="utf-8") as f:
        result = json.load(f)
    gpus = result["physical_gpus"]
    measured = result["measured_passes"]
    artifacts = {}
    for record in measured:
        artifacts[record["output_file"]] = record["output_sha256"]
        artifacts[record["log_file"]] = record["log_sha256"]
    attribution = os.environ.get("OPTIONAL_PUBLIC_ATTRIBUTION") or None
    return {
        "schema": "quibb.external-benchmark.submission.v1",
        "kit_version": "1.0.0",
        "benchmark_id": result["benchmark_id"],
        "benchmark_version": "6.0.0",
        "contract_sha256": sha256_file(os.path.join(kit, "contract", "contract.json")),
        "runtime_name": "Blender",
        "runtime_version": "Blender 4.1.1",
        "runtime_binary_sha256": result["runtime"]["binary_sha256"],
        "operating_system": "linux",
        "architecture": "x86_64",
        "gpu_model": " + ".join(g["model"] for g in gpus),
        "gpu_count": len(gpus),
        "vram_gb": round(sum(g["vram_mb"] for g in gpus) / 1024, 3),
        "driver_version": ",".join(sorted({g["driver_version"] for g in gpus})),
        "render_backend": "CUDA",
        "execution_utc_timestamp": result["created_at"],
        "raw_artifact_hashes": artifacts,
        "measured_runtimes": [r["render_seconds"] for r in measured],
        "calculated_cv": result["cv_percent"],
        "score": result["score"],
        "validator_version": "1.0.0",
        "participant_disclosure_consent": True,
        "optional_public_attribution": attribution,
        "bundle_sha256": payload_sha256,
    }


def main(argv):
    if len(argv) != 5:
        print("usage: build_manifest.py <kit> <result.json> <payload digest> <output file>", file=sys.stderr)
        return 2
    manifest = build(argv[1], argv[2], argv[3])
    with open(argv[4], "w", encoding="utf-8") as f:
        f.write(json.dumps(manifest, indent=2, sort_keys=True) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
