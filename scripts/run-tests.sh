#!/usr/bin/env bash
# Installs what is needed, builds and runs every test.
# Usage: scripts/run-tests.sh [--sanitize]   (AddressSanitizer + UBSan build)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=$(bash scripts/build.sh "$@" | tail -n 1)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp:print_suppressions=0"
# No accessibility bus under the virtual display.
export NO_AT_BRIDGE=1
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Tests that open windows need a display; all run under one virtual X server.
xvfb-run -a -s '-screen 0 1920x1200x24' \
  ctest --test-dir "$build_dir" --output-on-failure -j"$(nproc)"
