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
exec {sandbox_out}< <(exec "$build/sandbox/kestrova-sandbox" --rate-limit 0)
sandbox_pid=$!
IFS= read -r -t 30 -u "$sandbox_out" ready || { echo "bench: the sandbox did not start" >&2; exit 1; }
sandbox_url=$(jq -r .base_url <<<"$ready")
reader=$(jq -r .tokens.reader <<<"$ready")
secret=bench-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
exec {listener_out}< <(KESTROVA_MCP_SECRET=$secret exec "$build/mcp/kestrova-mcp" --listen 127.0.0.1:0 \
  --base-url "$sandbox_url" --token "$reader")
listener_pid=$!
IFS= read -r -t 30 -u "$listener_out" ready || { echo "bench: kestrova-mcp --listen did not start" >&2; exit 1; }
port=$(jq -r .url <<<"$ready" | sed -E 's#.*:([0-9]+)/mcp$#\1#')

phases=$("$tools/mcp_hostile" "$port" "$secret" "$listener_pid" "$idle" "$trickle")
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
