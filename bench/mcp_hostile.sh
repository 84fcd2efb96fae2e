#!/usr/bin/env bash
# kestrova-mcp --listen under hostile clients: 300 idle and 70 trickling connections held open,
# eight chunked bodies of 256 MiB without the secret, two at once with it (over the 8 MiB cap), and an
# ordinary client (initialize, then get_item against kestrova-sandbox) before and after the
# uploads. Prints each phase with the server's peak memory (VmHWM) and a Markdown summary; the
# goal is a peak under 64 MiB and the ordinary client served. It measures and reports: a missed
# goal is printed as MISS, and the script still exits 0.
#
# Environment: BENCH_BUILD (build folder, shared with bench/run.sh).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench-release}
idle=300 trickle=70
tools=$build/bench-tools

for tool in jq cc; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make bench installs it)" >&2; exit 1; }
done
ulimit -n 4096 2>/dev/null || true

echo "building the release programs in $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target kestrova-mcp kestrova-sandbox >&2
mkdir -p "$tools"
cc -O2 -pthread -o "$tools/mcp_hostile" "$root/bench/mcp_hostile.c"

sandbox_pid="" listener_pid=""
cleanup() {
  local pid
  for pid in "$sandbox_pid" "$listener_pid"; do [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
source "$root/bench/mcp_listen_start.sh"
start_mcp_listen "$build/sandbox/kestrova-sandbox" "$build/mcp/kestrova-mcp"

phases=$("$tools/mcp_hostile" "$mcp_port" "$secret" "$listener_pid" "$idle" "$trickle")
peak=$(awk -F'\t' '{ if ($3 > p) p = $3 } END { print p }' <<<"$phases")
served=$(grep -c 'with its item' <<<"$phases" || true)
goal=$(awk -v p="$peak" -v s="$served" 'BEGIN { print (p < 64 * 1024 && s == 2) ? "met" : "MISS" }')

echo
echo "## kestrova-mcp --listen under hostile clients"
echo
echo "| Phase | What happened | VmHWM (MiB) | VmRSS (MiB) |"
echo "|---|---|---:|---:|"
awk -F'\t' '{ printf "| %s | %s | %.1f | %.1f |\n", $1, $2, $3 / 1024, $4 / 1024 }' <<<"$phases"
echo
echo "Goal: peak under 64 MiB and the ordinary client served both times: $goal. Load average: $(cut -d' ' -f1-3 /proc/loadavg)."
