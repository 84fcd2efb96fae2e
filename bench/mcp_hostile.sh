#!/usr/bin/env bash
# kestrova-mcp --listen under hostile clients: 300 idle and 70 trickling connections held open,
# eight chunked bodies of 256 MiB without the secret, two at once with it (over the 8 MiB cap), and an
# ordinary client (initialize, then get_item against kestrova-sandbox) before and after the
# uploads. Prints each phase with the server's peak memory (VmHWM) and a Markdown summary; the
# goal is a peak under 64 MiB and the ordinary client served. Then each case of
# bench/hostile_layer.h against fresh servers of its own: 700 clients pipelining tools/list and
# never reading, with and without the secret; 100 clients idle after two answers; 256 open event
# streams; four 8 MiB bodies of 1e999 numbers; a 6 MB argument list of one repeated name. Goal
# per case: peak under 64 MiB and a newcomer's ping answered within 1 s. It measures and reports:
# a missed goal is printed as MISS, and the script still exits 0.
#
# Environment: BENCH_BUILD (build folder, shared with bench/run.sh); BENCH_PROGRAMS (a folder
# holding kestrova-mcp and kestrova-sandbox to measure instead of building, e.g. an older build);
# MCP_HOSTILE_CASES_ONLY=1 (the hostile cases alone); MCP_HOSTILE_CASES (which of them to play).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench-release}
idle=300 trickle=70
tools=$build/bench-tools

for tool in jq cc; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make bench installs it)" >&2; exit 1; }
done
ulimit -n 4096 2>/dev/null || true

if [[ -n ${BENCH_PROGRAMS:-} ]]; then
  mcp_program=$BENCH_PROGRAMS/kestrova-mcp sandbox_program=$BENCH_PROGRAMS/kestrova-sandbox
else
  echo "building the release programs in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target kestrova-mcp kestrova-sandbox >&2
  mcp_program=$build/mcp/kestrova-mcp sandbox_program=$build/sandbox/kestrova-sandbox
fi
mkdir -p "$tools"
cc -O2 -pthread -o "$tools/mcp_hostile" "$root/bench/mcp_hostile.c"

sandbox_pid="" listener_pid=""
cleanup() {
  local pid
  for pid in "$sandbox_pid" "$listener_pid"; do [ -z "$pid" ] || kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
source "$root/bench/mcp_listen_start.sh"
stop_servers() {
  cleanup
  wait "$sandbox_pid" "$listener_pid" 2>/dev/null || true
  sandbox_pid="" listener_pid=""
}
if [[ ${MCP_HOSTILE_CASES_ONLY:-0} != 1 ]]; then
start_mcp_listen "$sandbox_program" "$mcp_program"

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

stop_servers
fi
declare -a case_lines
for case in ${MCP_HOSTILE_CASES:-pipeline-secret pipeline-no-secret idle-after streams big-numbers repeated-names}; do
  start_mcp_listen "$sandbox_program" "$mcp_program"
  while IFS= read -r line; do
    echo "$line" >&2
    verdict=$(awk -v l="$line" 'BEGIN { match(l, /peak_rss_kib=[0-9]+/); p = substr(l, RSTART + 13, RLENGTH - 13) + 0
                                       print (p < 64 * 1024 && l ~ /served_within_1s=yes/) ? "met" : "MISS" }')
    case_lines+=("| $(sed -E 's/case=([^ ]+) .*/\1/' <<<"$line") | $(sed -E 's/case=[^ ]+ //; s/([a-z_0-9]+)=/\1 /g' <<<"$line") | $verdict |")
  done < <("$tools/mcp_hostile" case "$case" "$mcp_port" "$secret" "$listener_pid")
  stop_servers
done
echo
echo "## kestrova-mcp --listen, one fresh server per hostile case"
echo
echo "| Case | Figures | Goal (peak < 64 MiB, newcomer within 1 s) |"
echo "|---|---|---|"
printf '%s\n' "${case_lines[@]}"
