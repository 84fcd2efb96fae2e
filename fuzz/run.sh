#!/usr/bin/env bash
# Builds the libFuzzer targets (clang 19, address and undefined-behaviour sanitizers) in
# build/fuzz, replays every saved reproducer under fuzz/regressions/, then fuzzes each target for
# SECONDS, two at a time, growing fuzz/corpus-run/<target> from the seeds in fuzz/corpus/<target>.
# Usage: fuzz/run.sh SECONDS [TARGET ...]     (no targets: all of them; SECONDS 0: build and replay only)
# Exits non-zero when a reproducer still fails or a new crash is found (kept in build/fuzz/artifacts).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:?usage: fuzz/run.sh SECONDS [TARGET ...]}
shift
all_targets=(json_reader_fuzz outcome_fuzz command_line_fuzz query_encoding_fuzz multipart_fuzz)
if [ $# -gt 0 ]; then targets=("$@"); else targets=("${all_targets[@]}"); fi
jobs=${FUZZ_JOBS:-2}
build=$PWD/build/fuzz  # absolute: a target may change its working folder

scripts/install-deps.sh clang-19 libclang-rt-19-dev

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
    -DKESTROVA_SANITIZERS=address,undefined -DKESTROVA_WERROR=OFF -DKESTROVA_BUILD_TESTS=OFF \
    -DCMAKE_PROJECT_kestrova_INCLUDE="$PWD/fuzz/project_hook.cmake" >/dev/null
fi
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Every reproducer ever saved must now pass: libFuzzer runs each file given by name once.
failed=0
for target in "${targets[@]}"; do
  dir=fuzz/regressions/$target
  [ -d "$dir" ] || continue
  mapfile -t cases < <(find "$PWD/$dir" -type f ! -name '*.md' | sort)
  [ ${#cases[@]} -gt 0 ] || continue
  if "$build/fuzz/$target" "${cases[@]}" >"$build/$target.regressions.log" 2>&1; then
    echo "$target: ${#cases[@]} reproducers pass"
  else
    echo "$target: a reproducer fails; see $build/$target.regressions.log" >&2
    failed=1
  fi
done
[ "$seconds" -gt 0 ] || exit $failed

fuzz_one() {
  local target=$1
  local corpus=$PWD/fuzz/corpus-run/$target artifacts=$build/artifacts/$target/
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$artifacts")
  [ -f "fuzz/dict/$target.dict" ] && options+=(-dict="$PWD/fuzz/dict/$target.dict")
  mkdir -p "$corpus" "$artifacts"
  local status=0
  "$build/fuzz/$target" "${options[@]}" "$corpus" "$PWD/fuzz/corpus/$target" >"$build/$target.log" 2>&1 || status=$?
  echo $status >"$build/$target.status"
}

running=0
for target in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  fuzz_one "$target" &
  running=$((running + 1))
done
wait

for target in "${targets[@]}"; do
  log=$build/$target.log
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  runs=$(sed -nE 's/^stat::number_of_executed_units: ([0-9]+)/\1/p' "$log" | tail -1)
  echo "$target: ${runs:-?} runs; ${done_line#*DONE }"
  if [ "$(cat "$build/$target.status")" != 0 ]; then
    echo "$target: FAILED, reproducer in $build/artifacts/$target/ (log: $log)" >&2
    grep -E 'fuzz property broken|ERROR: |runtime error|Test unit written' "$log" | head -5 >&2 || true
    failed=1
  fi
done
exit $failed
