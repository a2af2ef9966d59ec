#!/usr/bin/env python3
"""Validator of a Blender Benchmark V6 result or submission manifest, recomputing
every figure from the evidence on disk (disclosure rules: v6-precision-v1).

    validate_submission.py result|manifest <file> <kit folder>

Prints "PASS" and exits 0, or "FAIL:<code>" and exits 1.
"""

import json
import math
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_v6  # noqa: E402  (shared evidence readers)

DISCLOSURE_REVISION = "v6-precision-v1"
RESULT_SCHEMA = "quibb.benchmark.result.v6"
MANIFEST_SCHEMA = "quibb.external-benchmark.submission.v1"
CONTRACT_ID = "QUIBB-BLENDER-BENCHMARK-V6"
TOLERANCE = 0.001
PERCENT_TOLERANCE = 0.000001
UUID_RE = re.compile(r"^GPU-[A-Za-z0-9-]{16,}$")
PCI_RE = re.compile(r"^[0-9A-Fa-f]{4}:[0-9A-Fa-f]{2}:[0-9A-Fa-f]{2}\.[0-7]$")
HEX64_RE = re.compile(r"^[0-9a-f]{64}$")
FORBIDDEN_KEYS = {"hostname", "username", "ip", "ip_address", "mac", "mac_address", "node_id", "operator_id",
                  "physical_location", "private_network", "environment"}
FORBIDDEN_TEXT = [
    re.compile(r"(?:^|[\s\"'=])/(?:opt|var|etc|root|home|srv|tmp)/", re.IGNORECASE),
    re.compile(r"file://", re.IGNORECASE),
    re.compile(r"\blocalhost\b", re.IGNORECASE),
    re.compile(r"(?<![\d.])127\.0\.0\.1(?![\d.])"),
    re.compile(r"(?<![\d.])10\.\d{1,3}\.\d{1,3}\.\d{1,3}(?![\d.])"),
    re.compile(r"(?<![\d.])192\.168\.\d{1,3}\.\d{1,3}(?![\d.])"),
    re.compile(r"(?<![\d.])172\.(?:1[6-9]|2\d|3[01])\.\d{1,3}\.\d{1,3}(?![\d.])"),
]


class Refusal(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def require(condition, code):
    if not condition:
        raise Refusal(code)


def load_json(path):
    try:
        with open(path, "r", encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        raise Refusal("MALFORMED_RUNTIME_DATA") from None


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and math.isfinite(value)


def is_pattern(pattern, value):
    """The whole text matches ("$" alone would let a final line feed through)."""
    return isinstance(value, str) and re.fullmatch(pattern, value) is not None


# ---- result ----------------------------------------------------------------------

def validate_result(result_path, kit):
    result = load_json(result_path)
    contract = load_json(os.path.join(kit, "contract", "contract.json"))
    schema = load_json(os.path.join(kit, "result.schema.json"))
    require(isinstance(result, dict) and all(k in result for k in schema.get("required", [])),
            "INCOMPLETE_PROVENANCE")

    require(result["schema"] == RESULT_SCHEMA and result["contract_id"] == CONTRACT_ID
            and result["benchmark_version"] == "6.0.0"
            and is_pattern(contract["result_id_pattern"], result["benchmark_id"]), "CONTRACT_HASH_MISMATCH")
    require(run_v6.is_linux_x86_64(), "UNSUPPORTED_PLATFORM")

    runtime, pinned = result["runtime"], contract["runtime"]
    require(isinstance(runtime, dict) and runtime.get("version") == "Blender 4.1.1"
            and runtime.get("archive_sha256") == pinned["archive_sha256"]
            and runtime.get("binary_sha256") == pinned["binary_sha256"], "BINARY_HASH_MISMATCH")

    profiles = contract["configuration_profiles"]
    configuration = result["configuration"]
    profile = configuration.get("profile") if isinstance(configuration, dict) else None
    gpus = result["physical_gpus"]
    require(result["engine"] == "CYCLES" and result["backend"] == "CUDA" and profile in profiles
            and isinstance(gpus, list) and len(gpus) == profiles[profile]["physical_gpu_count"], "UNSUPPORTED_GPU")
    for gpu in gpus:
        require(isinstance(gpu, dict) and is_pattern(UUID_RE, gpu.get("uuid"))
                and is_pattern(PCI_RE, gpu.get("pci_address")), "INCOMPLETE_PROVENANCE")

    isolation = result["application_isolation"]
    require(isinstance(isolation, dict) and isolation.get("backend") == "CUDA"
            and isolation.get("visible_device_count") == profiles[profile]["physical_gpu_count"]
            and is_pattern(HEX64_RE, isolation.get("probe_output_sha256"))
            and isinstance(isolation.get("visible_devices"), list), "INCOMPLETE_PROVENANCE")

    def pairs(devices):
        try:
            return sorted((d["uuid"], str(d["pci_address"]).lower()) for d in devices)
        except (TypeError, KeyError):
            raise Refusal("INCOMPLETE_PROVENANCE") from None

    require(pairs(isolation["visible_devices"]) == pairs(gpus), "INCOMPLETE_PROVENANCE")

    expected_hashes = {e["path"]: e["sha256"] for e in contract["workload"]["files"]}
    require(result["workload_hashes"] == expected_hashes, "CONTRACT_HASH_MISMATCH")

    measured, warmup = result["measured_passes"], result["warmup_pass"]
    require(isinstance(measured, list) and len(measured) == 3 and isinstance(warmup, dict)
            and warmup.get("pass_index") == 0 and warmup.get("scored") is False, "INCOMPLETE_PROVENANCE")

    folder = os.path.realpath(os.path.dirname(os.path.abspath(result_path)))
    images = []
    for i, record in enumerate(measured, start=1):
        require(isinstance(record, dict) and record.get("pass_index") == i and record.get("scored") is True
                and is_number(record.get("render_seconds")) and record["render_seconds"] > 0,
                "MALFORMED_RUNTIME_DATA")
        output_file = record.get("output_file")
        require(isinstance(output_file, str) and output_file != "" and not os.path.isabs(output_file)
                and ".." not in re.split(r"[\\/]", output_file), "DISCLOSURE_VIOLATION")
        # Links are resolved first: a link may not lead out of the result's folder.
        image = os.path.realpath(os.path.join(folder, output_file))
        require(os.path.commonpath([folder, image]) == folder and image != folder and os.path.isfile(image),
                "MISSING_ARTIFACT")
        require(run_v6.sha256_file(image) == record.get("output_sha256"), "OUTPUT_MISMATCH")
        images.append(image)

    median, cv, score = run_v6.run_statistics([r["render_seconds"] for r in measured])
    require(is_number(result["cv_percent"]) and abs(result["cv_percent"] - cv) <= TOLERANCE
            and is_number(result["median_render_seconds"])
            and abs(result["median_render_seconds"] - median) <= TOLERANCE, "MALFORMED_RUNTIME_DATA")
    require(result["score"] == score and not isinstance(result["score"], bool)
            and result["repeatability_gate_cv_percent"] == 3.0, "SCORE_VALIDATION_FAILED")

    try:
        recomputed = run_v6.pixel_equivalence([run_v6.decode_png_rgba8(p) for p in images])
    except run_v6.KitFailure as failure:
        raise Refusal(failure.code) from None
    claimed = result["pixel_equivalence"]
    require(isinstance(claimed, dict)
            and is_number(claimed.get("max_changed_pixel_percent"))
            and abs(claimed["max_changed_pixel_percent"] - recomputed["max_changed_pixel_percent"])
            <= PERCENT_TOLERANCE
            and claimed.get("max_channel_delta") == recomputed["max_channel_delta"]
            and claimed.get("gate_changed_pixel_percent") == 0.05 and claimed.get("gate_max_channel_delta") == 1
            and claimed.get("passed") is recomputed["passed"], "OUTPUT_MISMATCH")
    require(recomputed["passed"], "OUTPUT_VARIANCE_EXCEEDED")
    require(cv <= 3.0, "RUNTIME_VARIANCE_EXCEEDED")
    require(result["verification_status"] == "PASS", "SCORE_VALIDATION_FAILED")


# ---- manifest --------------------------------------------------------------------

def disclosure_scan(value):
    if isinstance(value, dict):
        for key, item in value.items():
            require(str(key).lower() not in FORBIDDEN_KEYS, "DISCLOSURE_VIOLATION")
            disclosure_scan(key)
            disclosure_scan(item)
    elif isinstance(value, list):
        for item in value:
            disclosure_scan(item)
    elif isinstance(value, str):
        require(not any(p.search(value) for p in FORBIDDEN_TEXT), "DISCLOSURE_VIOLATION")


def validate_manifest(manifest_path, kit):
    manifest = load_json(manifest_path)
    schema = load_json(os.path.join(kit, "submission-manifest.schema.json"))
    contract = load_json(os.path.join(kit, "contract", "contract.json"))
    require(isinstance(manifest, dict) and sorted(manifest) == sorted(schema.get("required", [])),
            "INCOMPLETE_PROVENANCE")
    disclosure_scan(manifest)
    require(manifest["schema"] == MANIFEST_SCHEMA and manifest["kit_version"] == "1.0.0"
            and is_pattern(contract["result_id_pattern"], manifest["benchmark_id"]), "INCOMPLETE_PROVENANCE")
    require(manifest["operating_system"] == "linux" and manifest["architecture"] == "x86_64",
            "UNSUPPORTED_PLATFORM")
    require(manifest["runtime_version"] == "Blender 4.1.1"
            and manifest["runtime_binary_sha256"] == contract["runtime"]["binary_sha256"], "BINARY_HASH_MISMATCH")
    contract_sha256 = run_v6.sha256_file(os.path.join(kit, "contract", "contract.json"))
    require(manifest["contract_sha256"] == contract_sha256, "CONTRACT_HASH_MISMATCH")
    require(manifest["participant_disclosure_consent"] is True
            and all(is_pattern(HEX64_RE, manifest[k])
                    for k in ("contract_sha256", "runtime_binary_sha256", "bundle_sha256")),
            "INCOMPLETE_PROVENANCE")
    runtimes = manifest["measured_runtimes"]
    require(isinstance(runtimes, list) and len(runtimes) == 3 and all(is_number(r) and r > 0 for r in runtimes),
            "MALFORMED_RUNTIME_DATA")
    require(is_number(manifest["calculated_cv"]) and manifest["calculated_cv"] <= 3.0, "RUNTIME_VARIANCE_EXCEEDED")


def main(argv):
    if len(argv) != 4:
        print("usage: validate_submission.py result|manifest <file> <kit folder>", file=sys.stderr)
        return 2
    mode, path, kit = argv[1], argv[2], argv[3]
    try:
        if mode == "result":
            validate_result(path, kit)
        else:
            validate_manifest(path, kit)
    except Refusal as refusal:
        print(f"FAIL:{refusal.code}")
        return 1
    except Exception as error:  # noqa: BLE001  (any other fault is a refusal too)
        print(f"FAIL:{error}")
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
