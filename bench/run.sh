#!/usr/bin/env bash
# Runs every benchmark of an optimised build. Usage: bench/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build folder}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
