#!/usr/bin/env bash
# The desktop node's window on the caller's data directory, under its own Xvfb
# (else the caller's display), and a PNG screenshot of it once the page has
# settled: its first poll has ended, as the next one's check of the render
# environment shows (QFH_STANDIN_LOG holds the distribution's nvidia-smi twice),
# and then the same picture came three times in a row. The owner's availability is
# turned on first with the page's switch, as a person would; the picture kept then
# is that of a poll begun after the switch, with the window made taller than the
# page so that the picture holds all of it. Exit 1 when no display can be had, no
# window shows or the switch does not turn availability on.
#
# With --by-hand the window opens on the caller's display for a person to click
# through, and the script ends when the window is closed.
#
#   tools/demo_window.sh BUILD_DIR PNG
#   tools/demo_window.sh BUILD_DIR --by-hand
set -euo pipefail
usage="usage: demo_window.sh BUILD_DIR PNG | BUILD_DIR --by-hand"
build=$(cd "${1:?$usage}" && pwd)
png=${2:?$usage}
by_hand=0
[ "$png" != --by-hand ] || by_hand=1
exe="$build/src/quibb-framehopper"
[ -f "$build/src/qfh-desktop.so" ] || { echo "demo_window: the window module $build/src/qfh-desktop.so is not built" >&2; exit 1; }
if ((by_hand)); then
  [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] || { echo "demo_window: no display to open the window on" >&2; exit 1; }
  # The node's own lock folder stays the caller's: one node per user.
  echo "The window is open on your display; closing it ends the node."
  "$exe" || true
  exit 0
fi
for tool in xdotool import convert; do
  command -v "$tool" >/dev/null || { echo "demo_window: $tool is not installed" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if command -v Xvfb >/dev/null; then
  # Tall enough for the whole page in one window (see the end).
  Xvfb -displayfd 3 -screen 0 1280x1700x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
  pids+=($!)
  for _ in $(seq 300); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || { echo "demo_window: Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$(tr -d '[:space:]' <"$work/display")"
elif [ -z "${DISPLAY:-}" ]; then
  exit 1
fi

log=${QFH_STANDIN_LOG:?demo_window: QFH_STANDIN_LOG is not set}
log_start=$(($(stat -c %s "$log") + 1))
# checked: the render environment was checked (the distribution's nvidia-smi ran)
# at least `checks` times since log_start.
checks=2
checked() { [ "$(tail -c "+$log_start" "$log" | grep -ao "distro:nvidia-smi" | wc -l)" -ge "$checks" ]; }

# One node per user: its lock lives in a runtime folder of its own here.
mkdir -m 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" "$exe" >"$work/node.out" 2>&1 &
node=$!
pids=("$node" "${pids[@]}")

window=""
for _ in $(seq 1200); do
  window=$(xdotool search --onlyvisible --pid "$node" 2>/dev/null | head -1 || true)
  [ -n "$window" ] && break
  kill -0 "$node" 2>/dev/null || { echo "demo_window: the node ended" >&2; tail -5 "$work/node.out" >&2; exit 1; }
  sleep 0.1
done
[ -n "$window" ] || { echo "demo_window: no window showed" >&2; exit 1; }

# settle: until three captures in a row are the same picture, taken after the
# render environment's check has shown the first poll ended.
settle() {
  local same=0 previous="" now
  for _ in $(seq 240); do
    sleep 1.5
    kill -0 "$node" 2>/dev/null || { echo "demo_window: the node ended" >&2; tail -5 "$work/node.out" >&2; exit 1; }
    import -window "$window" "$work/shot.png"
    now=$(convert "$work/shot.png" rgb:- | sha256sum)
    if [ "$now" = "$previous" ] && checked; then same=$((same + 1)); else same=0; fi
    previous=$now
    ((same < 2)) || return 0
  done
  return 1
}
settle || { echo "demo_window: the page did not settle" >&2; exit 1; }

# The desktop node starts with availability off; the owner turns it on with the
# page's switch. It is the first control after Settings, the header's only one:
# Tab reaches Settings, a second Tab the switch, and Space presses it.
available() { grep -Eq '"available": *true' "$QUIBB_FH_DATA_DIR/availability.json" 2>/dev/null; }
if ! available; then
  xdotool windowfocus --sync "$window"
  xdotool key --delay 100 Tab Tab space
  for _ in $(seq 300); do available && break; sleep 0.1; done
  available || { echo "demo_window: the availability switch did not turn on" >&2; exit 1; }
  # The picture to keep comes after a whole poll begun with the switch on. A poll
  # checks the render environment twice, in its worker tick and in its closing
  # preflight, and the page shows its answers only at its end; the poll under way
  # at the switch may have read the switch before it turned on and still show up
  # to two checks after it. By the fifth check a poll begun after the switch has
  # ended (the polls run one after another).
  log_start=$(($(stat -c %s "$log") + 1))
  checks=5
  settle || { echo "demo_window: the page did not settle" >&2; exit 1; }
fi

# The page fits the window to itself, but to 720 px at most: for the picture the
# window is made taller than the page, and the picture is cut where the page's
# background runs on to the bottom. A fit the page makes meanwhile (when what it
# shows changes) undoes the height; then it is made again.
tall=1600
for _ in 1 2 3; do
  eval "$(xdotool getwindowgeometry --shell "$window")"
  if [ "$HEIGHT" -ne "$tall" ]; then
    xdotool windowsize --sync "$window" "$WIDTH" "$tall"
    settle || { echo "demo_window: the page did not settle" >&2; exit 1; }
    eval "$(xdotool getwindowgeometry --shell "$window")"
  fi
  [ "$HEIGHT" -ne "$tall" ] || break
done
[ "$HEIGHT" -eq "$tall" ] || { echo "demo_window: the window did not keep the height $tall" >&2; exit 1; }
# The box of what differs from the corners' colour (the page's background): WxH+X+Y.
box=$(convert "$work/shot.png" -format '%@' info:)
[[ "$box" =~ ^[0-9]+x([0-9]+)\+[0-9]+\+([0-9]+)$ ]] || { echo "demo_window: no page in the picture ($box)" >&2; exit 1; }
bottom=$((BASH_REMATCH[1] + BASH_REMATCH[2]))
((bottom < tall - 8)) || { echo "demo_window: the page is taller than $tall px" >&2; exit 1; }
# The page's own margin below its last line.
height=$((bottom + 12))
convert "$work/shot.png" -crop "${WIDTH}x${height}+0+0" +repage "$png"
