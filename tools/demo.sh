#!/usr/bin/env bash
# The node's road with the real binary against local stand-ins: pairing with the
# stateful service double, then the render-environment report.
set -euo pipefail
build=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
tools=$(cd "$(dirname "$0")" && pwd)
exe="$build/src/quibb-framehopper"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
data="$work/data"

"$tools/demo_pairing.sh" "$build" "$data"

echo
echo "== render environment (no WSL on this machine: the report says what to repair)"
QUIBB_FH_DATA_DIR="$data" "$exe" --dependency-preflight "$work/preflight.json"
cat "$work/preflight.json"; echo
