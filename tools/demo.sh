#!/usr/bin/env bash
# The node's whole road with the real binary against local stand-ins: pairing with
# the stateful service double, the render environment and its Blender runtime,
# the benchmark and qualification, one job, the update check and the window.
#
#   tools/demo.sh BUILD_DIR [--results DIR] [--no-window | --by-hand]
#
# Each step prints one or two sentences; the full replies go to the results
# folder (default BUILD_DIR/demo), named at the end. The stand-ins are those of the
# tests (tests/standins/, the command-bridge and worker-double programs). The run
# takes a private network namespace where it can (unshare), so the runtime's
# download origin of a dev build (127.0.0.1:9) can be served and the window's
# single-instance port is its own. With --by-hand the window opens on the
# caller's display instead of for a screenshot, and stays until it is closed;
# that run keeps the machine's network, so that the service double can be told
# from another terminal to approve a pairing code.
set -euo pipefail
usage="usage: demo.sh BUILD_DIR [--results DIR] [--no-window | --by-hand]"
build=$(cd "${1:?$usage}" && pwd)
shift
results="$build/demo"
window=1
by_hand=0
while (($#)); do
  case "$1" in
    --results) results=$2; shift 2 ;;
    --no-window) window=0; shift ;;
    --by-hand) by_hand=1; shift ;;
    *) echo "demo: unknown argument $1" >&2; exit 2 ;;
  esac
done
tools=$(cd "$(dirname "$0")" && pwd)

if ((!by_hand)) && [ -z "${QFH_DEMO_NETNS:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(-r)
  if unshare "${userns[@]}" -n true 2>/dev/null; then
    args=("$build" --results "$results")
    ((window)) || args+=(--no-window)
    exec unshare "${userns[@]}" -n env QFH_DEMO_NETNS=1 bash -c 'ip link set lo up && exec "$0" "$@"' \
      "$0" "${args[@]}"
  fi
fi

exe="$build/src/quibb-framehopper"
for program in "$exe" "$build/tests/worker-double" "$build/tests/command-bridge"; do
  [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }
done
# The window's shell is a module the program loads from beside itself.
[ -f "$build/src/qfh-desktop.so" ] || { echo "demo: $build/src/qfh-desktop.so is not built" >&2; exit 1; }
archive="$build/tests/standins/blender/good/blender-4.1.1-linux-x64.tar.xz"
[ -f "$archive" ] || { echo "demo: the fixture runtime $archive is not built" >&2; exit 1; }

rm -rf "$results"
mkdir -p "$results"
results=$(cd "$results" && pwd)
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

py=$(command -v /usr/bin/python3 || command -v python3)
# val FILE EXPR: a Python expression over the JSON reply `r`.
val() { "$py" -c 'import json, sys; r = json.load(open(sys.argv[1])); v = eval(sys.argv[2]); print("" if v is None else v)' "$1" "$2"; }
# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
node() { "$exe" "$@"; }
# must FILE EXPR TEXT: stops the demo when the reply does not show what the step is for.
must() {
  [ "$(val "$1" "$2")" = True ] || { echo "demo: $3 (see $1)" >&2; exit 1; }
}

# ---- the service double and the stand-ins ----------------------------------------
"$build/tests/worker-double" --port-file "$work/double.port" --record "$work/service-requests.jsonl" \
  >"$work/double.out" 2>&1 &
pids+=($!)
wait_for 60 test -s "$work/double.port" || { echo "demo: the service double did not start" >&2; exit 1; }
origin="http://127.0.0.1:$(tr -d '[:space:]' <"$work/double.port")"

# The command-bridge answers the window's commands with the node's own handler. It
# makes the stand-ins' sandbox (a healthy machine); every step runs in it. The
# per-user folder must lie inside it (the stand-in WSL sees nothing else): a link
# made once the sandbox is known.
QUIBB_API_BASE="$origin" LOCALAPPDATA="$work/local" "$build/tests/command-bridge" >"$work/bridge.out" 2>"$work/bridge.err" &
pids+=($!)
two_lines() { [ "$(wc -l <"$1")" -ge 2 ]; }
wait_for 60 two_lines "$work/bridge.out" || { echo "demo: command-bridge did not start" >&2; exit 1; }
bridge="http://127.0.0.1:$(sed -n 1p "$work/bridge.out")"
data=$(sed -n 2p "$work/bridge.out")
sandbox=$(dirname "$data")
mkdir -p "$sandbox/local"
ln -s "$sandbox/local" "$work/local"
export QUIBB_FH_DATA_DIR="$data" QUIBB_API_BASE="$origin" LOCALAPPDATA="$work/local" \
  SYSTEMROOT="$sandbox/SystemRoot" PATH="$sandbox/win-bin:$PATH" \
  QFH_STANDIN_SCENARIO="$sandbox/scenario" QFH_STANDIN_SANDBOX="$sandbox" QFH_STANDIN_LOG="$sandbox/standin-argv.log" \
  QFH_STANDIN_PYCACHE="$sandbox/pycache"
unset QUIBB_BENCH_WSL_DISTRO QUIBB_WORKER_TICK_OUT APPDATA
invoke() { curl -sS --max-time 900 -X POST --data-binary "$1" "$bridge/__invoke"; }

# Debian's Blender, where it is installed, renders the job's frame on the CPU.
host_blender=$(command -v blender || true)
if [ -n "$host_blender" ]; then
  "$py" - "$sandbox/scenario/scenario.json" "$host_blender" <<'EOF'
import json, sys
path, blender = sys.argv[1], sys.argv[2]
scenario = json.load(open(path))
scenario.setdefault("blender", {})["host_blender"] = blender
json.dump(scenario, open(path, "w"), indent=2)
EOF
fi

# say PYTHON_EXPR ARGS...: prints the text the expression makes of the JSON files
# named by ARGS (as `r`, `r2`, ... in order; a missing or unreadable file is {}).
say() {
  "$py" - "$@" <<'EOF'
import json, sys
expr, files = sys.argv[1], sys.argv[2:]
def load(path):
    try:
        value = json.load(open(path))
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}
names = {("r" if i == 0 else f"r{i + 1}"): load(path) for i, path in enumerate(files)}
def words(items):
    items = list(items)
    if len(items) < 2:
        return "".join(items)
    return ", ".join(items[:-1]) + " and " + items[-1]
print(eval(expr, {"words": words, "json": json, **names}))
EOF
}

# ---- 1. pairing ---------------------------------------------------------------------
echo "== 1. pairing"
if ! "$tools/demo_pairing.sh" "$build" "$data" "$origin" "$results" >"$results/pairing.log" 2>&1; then
  cat "$results/pairing.log" >&2
  exit 1
fi
say '"The node asked the service double for a pairing code and got %s, which the owner then approved there." % r["pairing_code"]' \
  "$results/pair-tick-1.json"
say '"The next pairing step took the credential: this PC is paired to %s as worker %s." % (r["account_display"], r["worker_id"])' \
  "$results/pair-tick-2.json"

# ---- 2. render environment -----------------------------------------------------------
echo
echo "== 2. render environment (stand-in WSL with Ubuntu and the GPU)"
node --dependency-preflight "$results/dependency-before.json"
# The check's rows in words: which parts are ready and which are not yet.
rows_said='(lambda named, rows: "%s ready%s" % (words([named.get(k, k) for k, v in rows.items() if v == "ready"]) or "nothing", "".join(", and %s %s" % (words([named.get(k, k) for k in rows if rows[k] == state]), state.replace("_", " ")) for state in sorted({v for v in rows.values() if v != "ready"}))))({"wsl": "WSL", "ubuntu": "Ubuntu", "python": "Python", "nvidia": "the GPU", "blender_runtime": "the Blender runtime"}, r["rows"])'
say '"The render environment check found " + '"$rows_said"' + "; its next step is \"%s\"." % r["repair"]["label"]' \
  "$results/dependency-before.json"
if [ -n "${QFH_DEMO_NETNS:-}" ]; then
  # The dev build's download origin, served here from the fixture archive.
  "$py" "$tools/demo_archive_server.py" 127.0.0.1 9 /release/Blender4.1/blender-4.1.1-linux-x64.tar.xz \
    "$archive" >"$work/archive.out" 2>&1 &
  pids+=($!)
  wait_for 30 grep -q ready "$work/archive.out" || { echo "demo: the archive server did not start" >&2; exit 1; }
else
  # No private network: the archive is taken from the per-user cache instead.
  cache="$work/local/Quibb/FrameHopper/bench-cache"
  mkdir -p "$cache"
  cp "$archive" "$cache/blender-4.1.1-linux-x64-$(sha256sum "$archive" | cut -c1-16).tar.xz"
fi
invoke '{"cmd":"dependency_repair_native","args":{"action":"materialize_runtime"}}' >"$work/repair.json" &
repair=$!
# The progress: one line that updates on a terminal; elsewhere only its first and
# last reading go into the sentence below.
first=""
last=""
while kill -0 "$repair" 2>/dev/null; do
  invoke '{"cmd":"runtime_setup_status_native"}' >"$work/status.json" || true
  line=$(val "$work/status.json" 'r["value"]["phase"] + ("" if r["value"].get("percent") is None else " %d%%" % r["value"]["percent"])' 2>/dev/null || true)
  if [ -n "$line" ] && [ "$line" != "$last" ] && [ "$line" != idle ]; then
    [ -n "$first" ] || first=$line
    last=$line
    if [ -t 1 ]; then printf '\r\033[KSetting up the Blender runtime: %s' "$line"; fi
  fi
  sleep 0.1
done
if [ -t 1 ]; then printf '\r\033[K'; fi
wait "$repair"
val "$work/repair.json" 'json.dumps(r.get("value", r), indent=2)' >"$results/runtime-repair.json"
node --dependency-preflight "$results/dependency-after.json"
progress=""
if [ -n "$first" ]; then
  progress=" (from ${first} to ${last})"
  [ "$first" != "$last" ] || progress=" ($first)"
fi
say '"The node downloaded and installed the fixture Blender runtime'"$progress"', and the check now finds " + '"$rows_said"' + "."' \
  "$results/dependency-after.json"
must "$results/dependency-after.json" 'r["status"] == "ready"' "the render environment is not ready"

# ---- 3. qualification ---------------------------------------------------------------
echo
echo "== 3. qualification (Quibb Bench v6 against the service double)"
node --bench-preflight "$results/bench-preflight.json"
must "$results/bench-preflight.json" 'r.get("ok") is True' "the benchmark preflight failed"
node --bench-v6 "$results/bench-v6.json"
must "$results/bench-v6.json" 'r.get("state") == "VERIFIED" and r.get("capability_published") is True' "the benchmark was not verified"
node --connect-gpu "$results/connect-gpu.json"
must "$results/connect-gpu.json" 'r.get("onboarding_status", "").startswith("qualified")' "the GPU is not qualified"
say '"The benchmark preflight passed and Quibb Bench v6 ran its passes, which the service double verified as qualification %s; the node published its capability report." % r["qualification_id"]' \
  "$results/bench-v6.json"
say '"The connect-GPU status now reads %s: this GPU is qualified, and availability is still off." % r["onboarding_status"]' \
  "$results/connect-gpu.json"

# ---- 4. work ------------------------------------------------------------------------
echo
echo "== 4. work (one job from the service double)"
node --availability on "$results/availability.json"
must "$results/availability.json" 'r.get("available") is True' "availability did not turn on"
gpu=$(val "$data/worker-identity.json" 'r["gpu_uuid"]')
curl -sS -X POST --data-binary "{\"job\":{\"job_id\":\"job-demo-0001\",\"selected_gpu_uuid\":\"$gpu\"},\"input\":\"demo scene\"}" \
  "$origin/__control/jobs" >/dev/null
set +e
node --worker-tick "$results/worker-tick.json"
tick_code=$?
set -e
tick="$results/worker-tick.json"
node --connect-gpu "$results/connect-gpu-after-job.json"
after="$results/connect-gpu-after-job.json"
# The artifact as the service received it, and the frame inside it.
frame=$("$py" - "$work/service-requests.jsonl" "$results" <<'EOF'
import base64, io, json, sys, zipfile
record, results = sys.argv[1], sys.argv[2]
for line in open(record):
    request = json.loads(line)
    if request.get("method") == "POST" and request.get("path", "").endswith("/complete"):
        body = base64.b64decode(request.get("body_base64", ""))
        open(f"{results}/uploaded-artifact.zip", "wb").write(body)
        with zipfile.ZipFile(io.BytesIO(body)) as artifact:
            for name in artifact.namelist():
                if name.startswith("output/"):
                    path = artifact.extract(name, f"{results}/artifact")
                    head = open(path, "rb").read(24)
                    size = ""
                    if head.startswith(b"\x89PNG"):
                        size = f" ({int.from_bytes(head[16:20], 'big')}x{int.from_bytes(head[20:24], 'big')} PNG)"
                    print(f"{path}{size}")
EOF
)
if [ -n "$host_blender" ]; then
  made="a CPU render of the default scene by Debian's Blender"
else
  made="the stand-in's 1x1 placeholder image (Debian's blender is not installed)"
fi
say '"With availability on, the node claimed job %s from the service double, rendered frame 1 and uploaded its artifact (%s bytes) under lease %s; the frame is in '"${frame:-no upload}"'." % ((r.get("job") or {}).get("job_id"), (r.get("result") or {}).get("artifact_bytes"), (r.get("job") or {}).get("lease_id"))' \
  "$tick"
say '"The frame is '"$made"', accepted through the stand-in'"'"'s device probe, which reports %s; the service double returned receipt %s (%s) and the node recorded $%s earned." % ((r.get("result") or {}).get("backend"), r2.get("receipt_id"), "verified" if r2.get("receipt_verified") else "not verified", r2.get("usd_earned"))' \
  "$tick" "$after"
((tick_code == 0)) || { echo "demo: the worker tick failed" >&2; exit 1; }
must "$tick" 'r.get("status") == "complete"' "the job was not completed"
must "$after" 'r.get("receipt_verified") is True and r.get("usd_earned") is not None' "no verified receipt or earnings"

# ---- 5. update ----------------------------------------------------------------------
echo
echo "== 5. update"
set +e
node --release-check "$results/release-check.json"
release_code=$?
set -e
# What the check found, in words.
say '(lambda action: "The update check failed (%s)." % r["error"] if r.get("ok") is False else "This build carries no maker'"'"'s signature, so the update check fetched no release manifest: it reports the private channel, up to date." if r.get("public_manifest_checked") is False else "The release manifest offers no newer version than this one (%s): the node is up to date." % r.get("version") if action == "current" else "The release manifest offers version %s, which the node staged for download." % r.get("version") if action == "available" else "Version %s is out, but this device'"'"'s place in the staged rollout has not come yet." % r.get("version") if action == "rollout_hold" else "This version is below the minimum the release manifest supports (%s): work waits for the update." % r.get("minimum_supported_version") if action == "minimum_version" else "The release manifest could not be fetched; the node stays on its version." if action == "manifest_unavailable" else "The update check answered %s." % (action or "nothing"))(r.get("action"))' \
  "$results/release-check.json"
((release_code == 0)) || echo "Its exit code $release_code says the manifest names an older version."

# ---- 6. the window --------------------------------------------------------------------
echo
echo "== 6. the window"
if ((by_hand)); then
  echo "The service double is at $origin; to approve a pairing code the window shows, run"
  echo "  $build/tests/worker-double --control $origin approve CODE"
  "$tools/demo_window.sh" "$build" --by-hand
elif ((window)) && "$tools/demo_window.sh" "$build" "$results/window.png"; then
  echo "The desktop node's window showed the page and its switch turned availability on; the screenshot is $results/window.png."
elif ((window)); then
  echo "The window could not be shown: there is no display and no Xvfb."
else
  echo "The window was left out (--no-window)."
fi

echo
echo "The replies of every step are in $results."
