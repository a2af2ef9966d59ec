#!/usr/bin/env bash
# Blender Benchmark V6: ./run-benchmark.sh [output folder] [profile]
set -euo pipefail
KIT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
OUT="${1:-$KIT/work}"
PROFILE="${2:-single_gpu_primary}"
BLENDER_BIN="${BLENDER_BIN:-$KIT/runtime/blender-4.1.1-linux-x64/blender}"
BLENDER_ARCHIVE="${BLENDER_ARCHIVE:-$KIT/runtime/blender-4.1.1-linux-x64.tar.xz}"
OUT_REAL="$(readlink -m -- "$OUT")"
case "$OUT_REAL" in
  "$KIT" | "$KIT"/*) ;;
  *) echo "FAIL:OUTPUT_OUTSIDE_KIT" >&2; exit 1 ;;
esac
echo "NOTICE: benchmark execution performs no network calls; do not run other network-enabled hooks."
exec python3 "$KIT/tools/run_v6.py" --kit "$KIT" --output "$OUT" --profile "$PROFILE" \
  --blender "$BLENDER_BIN" --archive "$BLENDER_ARCHIVE"
