#!/usr/bin/env bash
# Configures and builds the player. Usage: scripts/build.sh [--sanitize]
# Prints the build folder on the last line.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build
extra=()
if [ "${1:-}" = "--sanitize" ]; then
  build_dir=build-asan
  extra+=(-DQEN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQEN_BUILD_BENCH=OFF)
fi
cmake -S . -B "$build_dir" "${extra[@]}" >&2
cmake --build "$build_dir" -j"$(nproc)" >&2
echo "$build_dir"
