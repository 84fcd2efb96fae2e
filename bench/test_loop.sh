#!/usr/bin/env bash
# The developer's test loop, timed: what `make test` costs cold (a new build folder, nothing in
# ccache) and warm (the same folder again with one source file changed, and the folder removed
# and built again, its compiles all from ccache). Prints a Markdown table of wall-clock and CPU
# seconds for the builds and for the test runs. It measures; it never fails on a slow figure.
#
#   bench/test_loop.sh            the figures above, in build/bench-test-loop (removed at the end)
#
# Environment: BENCH_TOUCH (the file changed for the warm figure; default core/src/rest_client/redirect.cpp),
# BENCH_SKIP_TESTS=1 (time the builds only). The static libcurl (build/lean-curl) is reused when
# it is there: it is built once per clone, and its first build is timed on its own line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$root/build/bench-test-loop
cache=$(mktemp -d /tmp/kestrova-test-loop-ccache.XXXXXX)
touched=${BENCH_TOUCH:-core/src/rest_client/redirect.cpp}
trap 'rm -rf "$cache" "$build" "$build-2" "$build.time"' EXIT

command -v ccache >/dev/null || scripts/install-deps.sh ccache
rows=()
# timed LABEL COMMAND...: runs COMMAND, its output kept in $build.log; records wall and CPU seconds.
timed() {
  local label=$1 figures=$build.time
  shift
  if ! /usr/bin/time -o "$figures" -f '%e %U %S' "$@" >>"$build.log" 2>&1; then
    tail -30 "$build.log" >&2
    echo "test_loop: $label failed (log: $build.log)" >&2
    exit 1
  fi
  read -r wall user sys <"$figures"
  rows+=("| $label | $wall | $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }') |")
  echo "test_loop: $label: ${wall} s wall" >&2
}
configure() {  # configure DIR [ccache]
  local launcher=()
  [ "${2:-}" = ccache ] && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake --preset asan -B "$1" "${launcher[@]}" >>"$build.log" 2>&1
}

rm -rf "$build" "$build-2" "$build.log"
[ -x /usr/bin/time ] || scripts/install-deps.sh time
[ -f build/lean-curl/current ] || timed "libcurl from Debian's source (once per clone)" cmake --preset asan -B "$build-2"
export CCACHE_DIR=$cache CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$root

# Cold: nothing compiled anywhere; ccache fills as a side effect for the warm figures.
configure "$build" ccache
timed "cold build (empty ccache)" cmake --build "$build"
[ "${BENCH_SKIP_TESTS:-0}" = 1 ] || timed "test run" ctest --test-dir "$build" --output-on-failure -j4 --timeout 600
# Warm: one file changed in the same folder.
touch "$touched"
timed "warm build, $touched changed" cmake --build "$build"
[ "${BENCH_SKIP_TESTS:-0}" = 1 ] || timed "test run" ctest --test-dir "$build" --output-on-failure -j4 --timeout 600
# The same folder removed and built again: every compile a ccache hit (ccache keys objects with
# debug information by their build folder, so a folder elsewhere would miss).
rm -rf "$build"
configure "$build" ccache
timed "folder removed and built again, all from ccache" cmake --build "$build"

echo
echo "### make test's build (asan preset), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
echo "| step | wall s | CPU s (user + system) |"
echo "|---|---:|---:|"
printf '%s\n' "${rows[@]}"
echo
ccache --show-stats 2>/dev/null | grep -E 'Hits|Misses' | head -3 | sed 's/^/    /'
