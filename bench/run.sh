#!/usr/bin/env bash
# Runs every benchmark of an optimised build. Usage: bench/run.sh BUILD_DIR
set -euo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
echo "== ui_bench"
node "$here/ui_bench.mjs" "$build/ui/dist"
