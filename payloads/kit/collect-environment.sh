#!/usr/bin/env bash
# Writes environment.json: ./collect-environment.sh [output file]
set -euo pipefail
KIT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)"
OUT="${1:-$KIT/work/environment.json}"
OUT_REAL="$(readlink -m -- "$OUT")"
case "$OUT_REAL" in
  "$KIT" | "$KIT"/*) ;;
  *) echo "FAIL:OUTPUT_OUTSIDE_KIT" >&2; exit 1 ;;
esac
mkdir -p -- "$(dirname -- "$OUT_REAL")"
python3 "$KIT/tools/collect_environment.py" "$OUT_REAL"
echo "PASS:$OUT_REAL"
