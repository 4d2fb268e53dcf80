#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan) in build-fuzz
# and runs each for a fixed time on a scratch copy of its seed corpus.
# Usage: scripts/run-fuzz.sh [seconds per target] [target...]
# Any crash, leak, time-out or sanitizer report fails the run; the input that
# caused it is kept and its path printed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
source_dir=$PWD
build_dir=$source_dir/build-fuzz

bash scripts/install-deps.sh
CC=clang-14 CXX=clang++-14 cmake -S . -B "$build_dir" -DQEN_FUZZ=ON -DQEN_BUILD_TESTS=OFF -DQEN_BUILD_BENCH=OFF >&2
cmake --build "$build_dir" -j"$(nproc)" --target fuzz_targets >&2

# Largest input per target: a little above what each parser is bounded to.
declare -A max_len=(
  [bundle_loader_fuzz]=65536
  [control_link_fuzz]=16384
  [notice_lines_fuzz]=9000
  [project_server_stream_fuzz]=65536
  [ftp_commands_fuzz]=9000
  [style_readers_fuzz]=4096
  [preferences_fuzz]=16384
)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(bundle_loader_fuzz control_link_fuzz notice_lines_fuzz project_server_stream_fuzz
                                     ftp_commands_fuzz style_readers_fuzz preferences_fuzz)

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:detect_stack_use_after_return=1"
export LSAN_OPTIONS="suppressions=$source_dir/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export NO_AT_BRIDGE=1
[ -x /usr/lib/llvm-14/bin/llvm-symbolizer ] && export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qen-fuzz-run.XXXXXX")
artifacts=$build_dir/fuzz-findings
mkdir -p "$artifacts"
failed=()
for target in "${targets[@]}"; do
  corpus=$scratch/$target
  mkdir -p "$corpus"
  cp -r "$source_dir/fuzz/corpus/$target/." "$corpus/"
  log=$artifacts/$target.log
  dict=()
  [ -f "$source_dir/fuzz/$target.dict" ] && dict=(-dict="$source_dir/fuzz/$target.dict")
  echo "== $target: ${seconds}s" >&2
  # -close_fd_mask=2: the player's own log lines would drown the fuzzer's
  # output; sanitizer reports still reach the log.
  if "$build_dir/$target" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len="${max_len[$target]:-8192}" -detect_leaks=1 -print_final_stats=1 -close_fd_mask=2 \
      -artifact_prefix="$artifacts/$target-" >"$log" 2>&1; then
    grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units)" "$log" | tail -n 1 >&2 || true
  else
    failed+=("$target")
    tail -n 60 "$log" >&2
    echo "!! $target failed; log $log" >&2
    grep -oE "(Test unit written to|artifact_prefix.*; Test unit written to) .*" "$log" | sed 's/^/!! reproducer: /' >&2 || true
  fi
done
rm -rf "$scratch"

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  echo "replay one with: $build_dir/TARGET REPRODUCER" >&2
  exit 1
fi
echo "fuzzing: ${#targets[@]} targets, ${seconds}s each, nothing found" >&2
