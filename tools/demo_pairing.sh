#!/usr/bin/env bash
# The pairing road with the real binary: starts the stateful service double, runs
# --pair-tick (the service hands out a code), approves the code in the double as the
# owner would, runs --pair-tick again and prints the paired account.
#
#   tools/demo_pairing.sh BUILD_DIR [DATA_DIR [ORIGIN [RESULTS]]]
#
# DATA_DIR (default: a temporary folder) is where the node keeps its state, so a
# caller can go on along the road with the paired identity. ORIGIN names a
# running double to pair with instead of starting one; RESULTS is the folder
# that keeps the two replies (default: a temporary one).
set -euo pipefail
build=$(cd "${1:?usage: demo_pairing.sh BUILD_DIR [DATA_DIR [ORIGIN [RESULTS]]]}" && pwd)
source_dir=$(cd "$(dirname "$0")/.." && pwd)
exe="$build/src/quibb-framehopper"
double="$build/tests/worker-double"
for program in "$exe" "$double"; do
  [ -x "$program" ] || { echo "demo_pairing: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d)
double_pid=""
cleanup() {
  if [ -n "$double_pid" ]; then
    kill "$double_pid" 2>/dev/null || true
    wait "$double_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

data_dir=${2:-$work/data}
results=${4:-$work}
mkdir -p "$data_dir" "$work/win-bin" "$results"
# The Windows-side nvidia-smi stand-in answers with one NVIDIA GPU.
ln -s "$source_dir/tests/standins/nvidia-smi" "$work/win-bin/nvidia-smi"

origin=${3:-}
if [ -z "$origin" ]; then
  "$double" --port-file "$work/port" --record "$work/requests.jsonl" >"$work/double.out" 2>&1 &
  double_pid=$!
  for _ in $(seq 600); do
    [ -s "$work/port" ] && break
    sleep 0.1
  done
  [ -s "$work/port" ] || { echo "demo_pairing: the double did not start" >&2; cat "$work/double.out" >&2; exit 1; }
  origin="http://127.0.0.1:$(tr -d '[:space:]' <"$work/port")"
fi

export QUIBB_API_BASE="$origin" QUIBB_FH_DATA_DIR="$data_dir" PATH="$work/win-bin:$PATH"
unset QUIBB_WORKER_TICK_OUT

# The system python starts fast; a version manager's shim may not.
py=$(command -v /usr/bin/python3 || command -v python3)
field() { "$py" -c 'import json, sys; v = json.load(open(sys.argv[1])).get(sys.argv[2]); print("" if v is None else v)' "$1" "$2"; }

echo "== pairing: service double at $origin"
"$exe" --pair-tick "$results/pair-tick-1.json"
code=$(field "$results/pair-tick-1.json" pairing_code)
[ -n "$code" ] || { echo "demo_pairing: no pairing code in the reply" >&2; exit 1; }
echo "pairing code: $code ($(field "$results/pair-tick-1.json" status))"

echo "owner approves $code in the service double"
"$double" --control "$origin" approve "$code" --display "Demo Owner" >/dev/null

"$exe" --pair-tick "$results/pair-tick-2.json"
status=$(field "$results/pair-tick-2.json" status)
[ "$status" = "paired" ] || { echo "demo_pairing: pairing did not complete ($status)" >&2; exit 1; }
echo "paired account: $(field "$results/pair-tick-2.json" account_display)" \
  "(worker $(field "$results/pair-tick-2.json" worker_id), GPU $(field "$data_dir/worker-identity.json" gpu_uuid))"
