#!/usr/bin/env bash
# Runs the node's command-line road against local stand-ins and prints what it answers.
set -euo pipefail
build=${1:?build folder}
exe="$build/src/quibb-framehopper"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export QUIBB_FH_DATA_DIR="$work/data"
echo "data directory: $QUIBB_FH_DATA_DIR"
"$exe" --dependency-preflight "$work/preflight.json" || true
echo "--dependency-preflight:"
cat "$work/preflight.json"; echo
