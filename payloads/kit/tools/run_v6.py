#!/usr/bin/env python3
"""Blender Benchmark V6 runner: one warm-up and three measured Cycles renders on
CUDA with the pinned Blender 4.1.1 build, the pixel comparison of the measured
images, and the score, written to result.json.

Also the shared reading of the evidence (PNG decoding, render times, statistics),
which the validator recomputes in the same way.
"""

import argparse
import datetime
import hashlib
import json
import math
import os
import platform
import re
import secrets
import statistics
import subprocess
import sys
import time
import zlib

PROFILE_POSITIONS = {"single_gpu_primary": [0], "single_gpu_secondary": [1], "dual_gpu": [0, 1]}
PASS_LABELS = ["warmup", "measured-1", "measured-2", "measured-3"]
GATE_CHANGED_PERCENT = 0.05
GATE_CHANNEL_DELTA = 1
CV_GATE = 3.0
BASELINE_SECONDS = 120.0
BASELINE_SCORE = 10000
TIME_RE = re.compile(r"Time:\s+((?:\d+:)?\d+:\d+(?:\.\d+)?)")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
BLENDER_FLAGS = ["--background", "--factory-startup", "--disable-autoexec", "--python"]
PROBE_MARKER = "QUIBB_CUDA_DEVICES="
PROBE_SCRIPT = """import json
import bpy

prefs = bpy.context.preferences.addons["cycles"].preferences
prefs.compute_device_type = "CUDA"
prefs.refresh_devices()
devices = [{"name": d.name, "type": d.type} for d in prefs.devices if d.type == "CUDA"]
print("QUIBB_CUDA_DEVICES=" + json.dumps(devices, sort_keys=True))
"""


class KitFailure(Exception):
    """A refusal with one of the kit's codes."""

    def __init__(self, code):
        super().__init__(code)
        self.code = code


# ---- evidence readers shared with the validator -------------------------------------

def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def parse_render_seconds(log_text):
    """The last "Time:" + blanks + [hours:]minutes:seconds[.fraction] of a log, in
    seconds; None when there is none."""
    found = None
    for match in TIME_RE.finditer(log_text):
        found = match.group(1)
    if found is None:
        return None
    parts = [float(p) for p in found.split(":")]
    if len(parts) == 2:
        return parts[0] * 60 + parts[1]
    return parts[0] * 3600 + parts[1] * 60 + parts[2]


def run_statistics(render_seconds):
    """(median, CV in percent with divisor n-1, score) of the measured times."""
    median = statistics.median(render_seconds)
    mean = statistics.fmean(render_seconds)
    cv = statistics.stdev(render_seconds) / mean * 100 if mean > 0 else math.inf
    score = round(BASELINE_SECONDS / median * BASELINE_SCORE)  # halves to even
    return median, cv, score


_PAETH_TABLE = []


def _paeth_table():
    """Paeth's choice as an offset from the upper-left byte c, indexed by
    (a - c) * 511 + (b - c) + 255 * 512 for the left byte a and the upper byte b."""
    if not _PAETH_TABLE:
        table = [0] * (511 * 511)
        for u in range(-255, 256):
            pb = abs(u)
            base = (u + 255) * 511 + 255
            for v in range(-255, 256):
                pa, pc = abs(v), abs(u + v)
                table[base + v] = u if pa <= pb and pa <= pc else (v if pb <= pc else 0)
        _PAETH_TABLE.extend(table)
    return _PAETH_TABLE


def _unfilter_paeth(raw, prev, bpp):
    # Each channel is its own chain (a is the same channel's previous byte). With
    # c the upper-left and b the upper byte, the table index is
    # a * 511 + (b - 512 * c + 255 * 512) and the byte is (raw + c + choice) & 255;
    # everything but a is computed ahead for the whole chain.
    table = _paeth_table()
    out = bytearray(len(raw))
    for ch in range(bpp):
        ups, upper_lefts = prev[ch + bpp::bpp], prev[ch::bpp]
        sums = map(int.__add__, raw[ch + bpp::bpp], upper_lefts)
        keys = map((255 * 512).__add__, map(int.__sub__, ups, map((512).__mul__, upper_lefts)))
        a = (raw[ch] + prev[ch]) & 255  # no left or upper-left byte: Paeth picks the upper one
        chain = [a]
        append = chain.append
        for s, k in zip(sums, keys):
            a = (s + table[a * 511 + k]) & 255
            append(a)
        out[ch::bpp] = bytes(chain)
    return out


def _unfilter_average(raw, prev, bpp):
    out = bytearray(raw)
    for i in range(bpp):
        out[i] = (raw[i] + (prev[i] >> 1)) & 255
    for i in range(bpp, len(raw)):
        out[i] = (raw[i] + ((out[i - bpp] + prev[i]) >> 1)) & 255
    return out


def _unfilter_sub(raw, bpp):
    out = bytearray(len(raw))
    for channel in range(bpp):
        total = 0
        for i in range(channel, len(raw), bpp):
            total = (total + raw[i]) & 255
            out[i] = total
    return out


def decode_png_rgba8(path):
    """(width, height, rows) of an 8-bit RGBA PNG, rows as bytes objects; KitFailure
    "MALFORMED_RUNTIME_DATA" for any other file. Chunk checksums are not checked."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(PNG_SIGNATURE):
        raise KitFailure("MALFORMED_RUNTIME_DATA")
    pos, header, idat = len(PNG_SIGNATURE), None, []
    while True:
        if pos + 8 > len(data):
            raise KitFailure("MALFORMED_RUNTIME_DATA")
        length = int.from_bytes(data[pos:pos + 4], "big")
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length:
            raise KitFailure("MALFORMED_RUNTIME_DATA")
        pos += 12 + length
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    if header is None or len(header) < 13:
        raise KitFailure("MALFORMED_RUNTIME_DATA")
    width = int.from_bytes(header[0:4], "big")
    height = int.from_bytes(header[4:8], "big")
    depth, colour, interlace = header[8], header[9], header[12]
    if depth != 8 or colour != 6 or interlace != 0 or width == 0 or height == 0:
        raise KitFailure("MALFORMED_RUNTIME_DATA")
    try:
        pixels = zlib.decompress(b"".join(idat))
    except zlib.error:
        raise KitFailure("MALFORMED_RUNTIME_DATA") from None
    stride = width * 4
    if len(pixels) < (stride + 1) * height:
        raise KitFailure("MALFORMED_RUNTIME_DATA")
    rows, prev = [], bytes(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind = pixels[start]
        raw = pixels[start + 1:start + 1 + stride]
        if kind == 0:
            row = raw
        elif kind == 1:
            row = _unfilter_sub(raw, 4)
        elif kind == 2:
            row = bytes(map((255).__and__, map(int.__add__, raw, prev)))
        elif kind == 3:
            row = _unfilter_average(raw, prev, 4)
        elif kind == 4:
            row = _unfilter_paeth(raw, prev, 4)
        else:
            raise KitFailure("MALFORMED_RUNTIME_DATA")
        row = bytes(row)
        rows.append(row)
        prev = row
    return width, height, rows


def compare_pair(first, second):
    """(changed pixels, largest channel difference among them) of two decoded images
    of the same size."""
    changed, delta = 0, 0
    for row_a, row_b in zip(first[2], second[2]):
        if row_a == row_b:
            continue
        diffs = list(map(int.__sub__, row_a, row_b))
        for x in range(0, len(diffs), 4):
            d = max(abs(diffs[x]), abs(diffs[x + 1]), abs(diffs[x + 2]), abs(diffs[x + 3]))
            if d:
                changed += 1
                if d > delta:
                    delta = d
    return changed, delta


def pixel_equivalence(images):
    """The pixel-equivalence record over the pairs (1,2), (1,3), (2,3) of decoded
    images; KitFailure "OUTPUT_MISMATCH" when their sizes differ."""
    sizes = {(w, h) for w, h, _ in images}
    if len(sizes) != 1:
        raise KitFailure("OUTPUT_MISMATCH")
    width, height = sizes.pop()
    worst_percent, worst_delta = 0.0, 0
    for i, j in ((0, 1), (0, 2), (1, 2)):
        changed, delta = compare_pair(images[i], images[j])
        worst_percent = max(worst_percent, changed / (width * height) * 100)
        worst_delta = max(worst_delta, delta)
    return {
        "max_changed_pixel_percent": round(worst_percent, 6),
        "max_channel_delta": worst_delta,
        "gate_changed_pixel_percent": GATE_CHANGED_PERCENT,
        "gate_max_channel_delta": GATE_CHANNEL_DELTA,
        "passed": worst_percent <= GATE_CHANGED_PERCENT and worst_delta <= GATE_CHANNEL_DELTA,
    }


def is_linux_x86_64():
    return platform.system() == "Linux" and platform.machine() == "x86_64"


def utc_created_at():
    return datetime.datetime.now(datetime.timezone.utc).isoformat().replace("+00:00", "Z")


# ---- the run -----------------------------------------------------------------------

def is_proper_ancestor(ancestor, path):
    ancestor, path = os.path.realpath(ancestor), os.path.realpath(path)
    return path != ancestor and os.path.commonpath([ancestor, path]) == ancestor


def run_blender(binary, args, env, cwd, log_path):
    with open(log_path, "wb") as log:
        started = time.monotonic()
        try:
            code = subprocess.run([binary] + args, stdin=subprocess.DEVNULL, stdout=log,
                                  stderr=subprocess.STDOUT, env=env, cwd=cwd).returncode
        except OSError:
            code = -1
        return code, time.monotonic() - started


def result_id():
    stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")
    return f"FHBENCH-V6-{stamp}-{secrets.token_hex(3)}"


def run(kit, output, profile, blender, archive):
    if not is_proper_ancestor(kit, output):
        raise KitFailure("OUTPUT_OUTSIDE_KIT")
    if not is_linux_x86_64():
        raise KitFailure("UNSUPPORTED_PLATFORM")
    with open(os.path.join(kit, "contract", "contract.json"), "r", encoding="utf-8") as f:
        contract = json.load(f)
    runtime = contract["runtime"]
    if not os.path.isfile(archive) or sha256_file(archive) != runtime["archive_sha256"]:
        raise KitFailure("CONTRACT_HASH_MISMATCH")
    if not os.path.isfile(blender) or sha256_file(blender) != runtime["binary_sha256"]:
        raise KitFailure("BINARY_HASH_MISMATCH")
    try:
        version = subprocess.run([blender, "--version"], stdin=subprocess.DEVNULL, capture_output=True,
                                 text=True, errors="replace")
    except OSError:
        raise KitFailure("BINARY_HASH_MISMATCH") from None
    lines = version.stdout.splitlines()
    if version.returncode != 0 or not lines or lines[0].strip() != "Blender 4.1.1":
        raise KitFailure("BINARY_HASH_MISMATCH")

    environment_file = os.path.join(output, "environment.json")
    collected = subprocess.run(["bash", os.path.join(kit, "collect-environment.sh"), environment_file],
                               stdin=subprocess.DEVNULL)
    if collected.returncode != 0:
        sys.exit(1)  # the collector printed its own FAIL line
    with open(environment_file, "r", encoding="utf-8") as f:
        environment = json.load(f)

    if profile not in contract["configuration_profiles"]:
        raise KitFailure("UNSUPPORTED_GPU")
    positions = PROFILE_POSITIONS[profile]
    gpus = environment.get("gpus", [])
    if len(gpus) <= max(positions):
        raise KitFailure("UNSUPPORTED_GPU")
    selected = [gpus[p] for p in positions]
    passes_dir = os.path.join(output, "passes")
    os.makedirs(passes_dir, exist_ok=True)

    env = dict(os.environ)
    env["CUDA_VISIBLE_DEVICES"] = ",".join(str(g["index"]) for g in selected)
    probe = os.path.join(output, "isolation-probe.py")
    probe_log = os.path.join(output, "isolation-probe.log")
    with open(probe, "w", encoding="utf-8") as f:
        f.write(PROBE_SCRIPT)
    code, _ = run_blender(blender, BLENDER_FLAGS + [probe], env, output, probe_log)
    with open(probe_log, "r", encoding="utf-8", errors="replace") as f:
        if code != 0 or PROBE_MARKER not in f.read():
            raise KitFailure("APP_ISOLATION_PROOF")

    benchmark_id = result_id()

    files = contract["workload"]["files"]
    scene = os.path.join(kit, "contract", "benchmark_v4_scene.py")
    settings = os.path.join(kit, "contract", "benchmark_v4_settings.json")
    score_rule = os.path.join(kit, "contract", "score_v4.json")
    score_pin = next((e["sha256"] for e in files if e["path"] == "score_v4.json"), None)
    if (sha256_file(scene) != files[0]["sha256"] or sha256_file(settings) != files[1]["sha256"]
            or sha256_file(score_rule) != score_pin):
        raise KitFailure("CONTRACT_HASH_MISMATCH")

    records = []
    for index, label in enumerate(PASS_LABELS):
        log_rel, image_rel = f"passes/{label}.log", f"passes/{label}.png"
        code, wall = run_blender(blender, BLENDER_FLAGS + [scene, "-o", f"passes/{label}", "-f", "1"], env,
                                 output, os.path.join(output, log_rel))
        rendered = os.path.join(passes_dir, f"{label}0001.png")
        if code != 0 or not os.path.isfile(rendered):
            raise KitFailure("MISSING_ARTIFACT")
        os.replace(rendered, os.path.join(output, image_rel))
        with open(os.path.join(output, log_rel), "r", encoding="utf-8", errors="replace") as f:
            seconds = parse_render_seconds(f.read())
        if seconds is None:
            raise KitFailure("INCOMPLETE_PROVENANCE")
        records.append({
            "pass_index": index,
            "scored": index > 0,
            "render_seconds": seconds,
            "wall_seconds": round(wall, 3),
            "output_file": image_rel,
            "output_sha256": sha256_file(os.path.join(output, image_rel)),
            "log_file": log_rel,
            "log_sha256": sha256_file(os.path.join(output, log_rel)),
        })

    measured = records[1:]
    median, cv, score = run_statistics([r["render_seconds"] for r in measured])
    images = [decode_png_rgba8(os.path.join(output, r["output_file"])) for r in measured]
    equivalence = pixel_equivalence(images)

    result = {
        "schema": "quibb.benchmark.result.v6",
        "contract_id": contract["contract_id"],
        "benchmark_id": benchmark_id,
        "benchmark_version": "6.0.0",
        "runtime": {"version": "Blender 4.1.1", "archive_sha256": runtime["archive_sha256"],
                    "binary_sha256": runtime["binary_sha256"]},
        "engine": "CYCLES",
        "backend": "CUDA",
        "configuration": {"configuration_id": "EXTERNAL-CANDIDATE-" + benchmark_id, "profile": profile},
        "physical_gpus": [{k: g[k] for k in ("model", "vram_mb", "driver_version", "uuid", "pci_address")}
                          for g in selected],
        "application_isolation": {
            "backend": "CUDA",
            "visible_device_count": contract["configuration_profiles"][profile]["physical_gpu_count"],
            "visible_devices": [{"uuid": g["uuid"], "pci_address": g["pci_address"]} for g in selected],
            "probe_output_sha256": sha256_file(probe_log),
        },
        "workload_hashes": {e["path"]: e["sha256"] for e in files},
        "warmup_pass": records[0],
        "measured_passes": measured,
        "median_render_seconds": round(median, 3),
        "cv_percent": round(cv, 6),
        "repeatability_gate_cv_percent": CV_GATE,
        "score": score,
        "pixel_equivalence": equivalence,
        "verification_status": "PASS" if cv <= CV_GATE and equivalence["passed"] else "FAIL",
        "created_at": utc_created_at(),
    }
    result_path = os.path.join(output, "result.json")
    with open(result_path, "w", encoding="utf-8") as f:
        f.write(json.dumps(result, indent=2, sort_keys=True) + "\n")
    print(f"PASS:{result_path}")


def main(argv):
    parser = argparse.ArgumentParser(description="Blender Benchmark V6 runner")
    for option in ("--kit", "--output", "--profile", "--blender", "--archive"):
        parser.add_argument(option, required=True)
    args = parser.parse_args(argv)
    try:
        run(args.kit, args.output, args.profile, args.blender, args.archive)
    except KitFailure as failure:
        print(f"FAIL:{failure.code}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
