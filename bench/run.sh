#!/usr/bin/env bash
# Runs every benchmark of an optimised build. Usage: bench/run.sh BUILD_DIR
# (QFH_BENCH_QUICK=1: the harnesses that know it use small sizes and few rounds.)
# A harness whose target is not met exits non-zero; the rest still run, and the
# failed ones are listed at the end.
set -uo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
failed=()
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" || failed+=("$(basename "$b")")
done
echo "== ui_bench"
node "$here/ui_bench.mjs" "$build/ui/dist" || failed+=(ui_bench)
if ((${#failed[@]})); then
  echo "targets not met or runs failed: ${failed[*]}"
  exit 1
fi
