#!/usr/bin/env bash
# Runs every benchmark of an optimised build. Usage: bench/run.sh BUILD_DIR
# (QFH_BENCH_QUICK=1: the harnesses that know it use small sizes and few rounds.)
# A harness whose target is not met exits non-zero; the rest still run, and the
# failed ones are listed at the end.
set -uo pipefail
build=${1:?build folder}
here=$(cd "$(dirname "$0")" && pwd)
failed=()
# The window harnesses start the node, whose single-instance port is machine-wide:
# they run in a network namespace of their own where one can be made.
own_network() {
  if unshare -n true 2>/dev/null; then
    unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  case "$(basename "$b")" in
    bench_command_roundtrip | bench_idle_pss) own_network "$b" || failed+=("$(basename "$b")") ;;
    *) "$b" || failed+=("$(basename "$b")") ;;
  esac
done
echo "== ui_bench"
node "$here/ui_bench.mjs" "$build/ui/dist" || failed+=(ui_bench)
if ((${#failed[@]})); then
  echo "targets not met or runs failed: ${failed[*]}"
  exit 1
fi
