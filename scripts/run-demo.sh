#!/usr/bin/env bash
# Installs what is needed, builds, and starts the player on the demo project.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build_dir=$(bash scripts/build.sh | tail -n 1)
exec "$build_dir/qen_r_player" "$build_dir/demo.vesk" "$@"
