#!/usr/bin/env bash
# The developer's test loop, timed: what `make test` costs cold (a new build folder, nothing in
# ccache) and warm (the same folder again with one source file changed, and a new folder whose
# compiles all come from ccache). Prints a Markdown table of wall-clock and CPU seconds for the
# build and for the test run, separately. It measures; it never fails on a slow figure.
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
trap 'rm -rf "$cache" "$build" "$build-2"' EXIT

command -v ccache >/dev/null || scripts/install-deps.sh ccache
rows=()
# timed LABEL COMMAND...: runs COMMAND, its output kept in $build.log; records wall and CPU seconds.
timed() {
  local label=$1
  shift
  local t
  t=$( { /usr/bin/env time -f '%e %U %S' "$@" >>"$build.log" 2>&1; } 2>&1 | tail -1) || {
    tail -30 "$build.log" >&2
    echo "test_loop: $label failed (log: $build.log)" >&2
    exit 1
  }
  read -r wall user sys <<<"$t"
  rows+=("| $label | $wall | $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.1f", u + s }') |")
  echo "test_loop: $label: ${wall} s wall" >&2
}
configure() {  # configure DIR [ccache]
  local launcher=()
  [ "${2:-}" = ccache ] && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake --preset asan -B "$1" "${launcher[@]}" >>"$build.log" 2>&1
}
run_tests() { ctest --test-dir "$1" --output-on-failure -j4 --timeout 600; }

rm -rf "$build" "$build-2" "$build.log"
command -v /usr/bin/time >/dev/null || scripts/install-deps.sh time
[ -f build/lean-curl/current ] || timed "libcurl from Debian's source (once per clone)" configure "$build-2"
export CCACHE_DIR=$cache CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$root

# Cold: nothing compiled anywhere; ccache fills as a side effect for the warm figures.
configure "$build" ccache
timed "cold build (empty ccache)" cmake --build "$build"
[ "${BENCH_SKIP_TESTS:-0}" = 1 ] || timed "test run" run_tests "$build"
# Warm: one file changed in the same folder.
touch "$touched"
timed "warm build, $touched changed" cmake --build "$build"
[ "${BENCH_SKIP_TESTS:-0}" = 1 ] || timed "test run" run_tests "$build"
# A new folder, every compile a ccache hit (a second clone, or a build folder removed).
rm -rf "$build-2"
configure "$build-2" ccache
timed "new folder, all from ccache" cmake --build "$build-2"

echo
echo "### make test's build (asan preset), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg) at the end"
echo
echo "| step | wall s | CPU s (user + system) |"
echo "|---|---:|---:|"
printf '%s\n' "${rows[@]}"
echo
ccache --show-stats 2>/dev/null | grep -E 'Hits|Misses' | head -3 | sed 's/^/    /'
