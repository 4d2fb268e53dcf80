#!/usr/bin/env bash
# Installs what is needed, builds, and starts the player on the demo project,
# with the control-system simulator (tools/control-sim) beside it so that the
# demo's live values change.
#
# Without a display (no DISPLAY or WAYLAND_DISPLAY) the player runs on a
# virtual X server (Xvfb); once the demo's page shows, a screenshot of the
# screen is saved as build/demo-screenshot.png. `--screenshot-only` ends the
# demo right after that screenshot; otherwise it runs until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."

screenshot_only=0
player_args=()
for arg in "$@"; do
  if [ "$arg" = "--screenshot-only" ]; then screenshot_only=1; else player_args+=("$arg"); fi
done

if [ -z "${QEN_R_DEMO_IN_XVFB:-}" ]; then
  bash scripts/install-deps.sh
  build_dir=$(bash scripts/build.sh | tail -n 1)
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: starting the player on a virtual X server (Xvfb, 1920x1200)."
    QEN_R_DEMO_IN_XVFB="$build_dir" exec xvfb-run -a -s "-screen 0 1920x1200x24" bash "$0" "$@"
  fi
else
  build_dir=$QEN_R_DEMO_IN_XVFB
fi
build_dir=$(cd "$build_dir" && pwd)

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The demo's control system listens on 127.0.0.1:8765 (as the demo project says).
sim_log="$build_dir/control-sim.log"
/usr/bin/python3 tools/control-sim --value 201=65 --value 202=30 --value "20=Control system connected" --value 21=1 </dev/null >"$sim_log" 2>&1 &
pids+=($!)
sleep 0.5
if ! kill -0 "${pids[0]}" 2>/dev/null; then
  echo "control-sim did not start (is port 8765 in use?); the demo runs without live values. See $sim_log"
fi

# The demo's camera element plays rtsp://127.0.0.1:8554/test.
stream_log="$build_dir/test-stream.log"
/usr/bin/python3 tools/test-stream </dev/null >"$stream_log" 2>&1 &
stream_pid=$!
pids+=("$stream_pid")
for _ in $(seq 1 50); do
  grep -q "serving rtsp://" "$stream_log" && break
  kill -0 "$stream_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "serving rtsp://" "$stream_log"; then
  echo "test-stream did not start (is port 8554 in use?); the demo's video stays dark. See $stream_log"
fi

player=("$build_dir/qen_r_player" "$build_dir/demo.vesk" "${player_args[@]}")

if [ -z "${QEN_R_DEMO_IN_XVFB:-}" ]; then
  "${player[@]}"
  exit $?
fi

# Headless: wait for the first page, then save what the screen shows.
player_log="$build_dir/demo-player.log"
shot="$build_dir/demo-screenshot.png"
rm -f "$shot"
QEN_R_STARTUP_TIMING=1 "${player[@]}" >"$player_log" 2>&1 &
player_pid=$!
pids+=("$player_pid")
for _ in $(seq 1 600); do
  grep -q "timing: first page" "$player_log" && break
  kill -0 "$player_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "timing: first page" "$player_log"; then
  echo "The player did not show the demo's page; its log:"
  cat "$player_log"
  exit 1
fi
sleep 1  # the control system's values arrive
import -window root "$shot"
echo "The demo's page is shown. Screenshot: $shot"
echo "Player log: $player_log; control-sim log: $sim_log; test-stream log: $stream_log"
if [ "$screenshot_only" = 1 ]; then exit 0; fi
echo "The player keeps running on the virtual display; press Ctrl+C to stop it."
wait "$player_pid"
