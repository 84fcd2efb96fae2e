#!/usr/bin/env bash
# CPU, peak memory and answer size of kestrova-mcp (stdio) for one hostile message each: a body of
# out-of-range numbers (1e999), whose positions the noting reader reports, and argument lists of
# repeated and unknown names, which the argument check reports. Each case runs at two sizes, so a
# rule that grows faster than the text shows as a ratio well above the ratio of the sizes. Goals:
# an 8 MiB body within 1 s of CPU, and every answer within a few KiB. It measures and reports: a
# missed goal is printed as MISS, and the script exits 0.
#
# Usage: bench/json_notes.sh [KESTROVA_MCP]   (default: $BENCH_BUILD/mcp/kestrova-mcp, built here)
# Environment: BENCH_BUILD (build folder, shared with bench/run.sh), NOTES_TIMEOUT (seconds per
# run, default 300: a run that takes longer is reported as such).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench-release}
limit=${NOTES_TIMEOUT:-300}
mcp=${1:-}
if [ -z "$mcp" ]; then
  echo "building kestrova-mcp in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target kestrova-mcp >&2
  mcp=$build/mcp/kestrova-mcp
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

meta='"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}'

# One tools/call line whose arguments are the text that `make_arguments BYTES` prints.
call_line() {
  printf '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"place_order","arguments":'
  "$@"
  printf ',%s}}\n' "$meta"
}
# `repeat BYTES FORMAT`: FORMAT (with %d for a counter) printed over and over, about BYTES in all.
repeat() {
  awk -v bytes="$1" -v format="$2" 'BEGIN { for (i = 0; n < bytes; ++i) { s = sprintf(format, i, i); printf "%s", s; n += length(s) } }'
}
# {"item_id":[1e999,1e999,...]}: every element a number beyond the range of a double.
out_of_range() { printf '{"item_id":[1e999'; repeat "$1" ',1e999'; printf ']}'; }
# {"item_id":1,"quantity":1,"quantity":1,...}: one argument given over and over.
repeated() { printf '{"item_id":1'; repeat "$1" ',"quantity":1'; printf '}'; }
# {"item_id":1,"u0":0,"u0":0,"u1":0,"u1":0,...}: unknown arguments, each given twice.
unknown_twice() { printf '{"item_id":1'; repeat "$1" ',"u%d":0,"u%d":0'; printf '}'; }

printf '| Case | Message bytes | CPU s | Peak RSS MiB | Answer bytes | Goal |\n|---|---:|---:|---:|---:|---|\n'
run_case() {
  local name=$1 maker=$2 bytes=$3 cpu_goal=$4
  call_line "$maker" "$bytes" >"$work/in"
  local size status=0
  size=$(stat -c %s "$work/in")
  timeout "$limit" /usr/bin/time -f '%U %S %M' -o "$work/time" "$mcp" <"$work/in" >"$work/out" 2>/dev/null || status=$?
  if [ "$status" = 124 ]; then
    printf '| %s | %s | over %s | - | - | MISS |\n' "$name" "$size" "$limit"
    return
  fi
  read -r user sys rss <"$work/time"
  local cpu answer goal
  cpu=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')
  answer=$(stat -c %s "$work/out")
  goal=$(awk -v c="$cpu" -v g="$cpu_goal" -v a="$answer" 'BEGIN { print (c <= g && a <= 8192) ? "met" : "MISS" }')
  printf '| %s | %s | %s | %.1f | %s | %s |\n' "$name" "$size" "$cpu" "$(awk -v k="$rss" 'BEGIN { print k / 1024 }')" \
    "$answer" "$goal"
}

run_case "1e999 elements, 1 MiB" out_of_range $((1 << 20)) 1
run_case "1e999 elements, 8 MiB" out_of_range $((8 << 20)) 1
run_case "one repeated argument, 0.75 MB" repeated 750000 1
run_case "one repeated argument, 6 MB" repeated 6000000 1
run_case "unknown arguments given twice, 0.75 MB" unknown_twice 750000 1
run_case "unknown arguments given twice, 6 MB" unknown_twice 6000000 4
