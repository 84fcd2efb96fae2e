#!/usr/bin/env bash
# The sandbox under hostile connections: first 8 requests with 30 MiB of headers each, with the
# fresh sandbox's peak memory; then 40 agents trade through the real kestrova binary while 300
# idle and 8 trickling connections are held open (rounds A without them, B with them,
# interleaved A B A B); then each hostile client of `sandbox_load hostile` against a fresh
# sandbox of its own, with that sandbox's peak memory. A probe's plain requests during each round give the sandbox's own answer
# time apart from process start-up. Prints the figures and a Markdown summary (also bench/results/sandbox-latest.md). It
# measures and reports: a missed goal is printed as MISS, and the script still exits 0.
#
# Last, each case of `sandbox_load layer` (bench/hostile_layer.h) against a fresh sandbox: 700
# clients pipelining request logs of about 4 MB and never reading, 800 pipelining openapi.json
# without a token, 100 idle after two request logs; goal per case: peak under 64 MiB and a
# newcomer answered within 1 s.
#
# Environment: SANDBOX_BENCH_ROUNDS (A B pairs, default 2), SANDBOX_BENCH_CALLS (calls per agent
# per round, default 20), BENCH_BUILD (build folder, shared with bench/run.sh), BENCH_PROGRAMS (a
# folder holding kestrova-sandbox to measure instead of building), SANDBOX_BENCH_LAYER_ONLY=1 (the
# layer cases alone).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench-release}
rounds=${SANDBOX_BENCH_ROUNDS:-2}
calls=${SANDBOX_BENCH_CALLS:-20}
agents=40 idle=300 trickle=8 flood_connections=8 flood_mib=30
tools=$build/bench-tools
results=$root/bench/results

for tool in jq curl cc; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make bench installs it)" >&2; exit 1; }
done
# 40 agents and 308 held connections need more descriptors than some shells allow by default.
ulimit -n 4096 2>/dev/null || true

layer_only=${SANDBOX_BENCH_LAYER_ONLY:-0}
if [[ -n ${BENCH_PROGRAMS:-} ]]; then
  sandbox=$BENCH_PROGRAMS/kestrova-sandbox
  layer_only=1
else
  echo "building the release programs in $build" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=ON >/dev/null
  cmake --build "$build" --target kestrova kestrova-sandbox >&2
  sandbox=$build/sandbox/kestrova-sandbox
fi
kestrova=$build/cli/kestrova
mkdir -p "$tools" "$results"
cc -O2 -pthread -o "$tools/sandbox_load" "$root/bench/sandbox_load.c"

# A buyer with money for every round and no agent limits, so that only the sandbox is measured.
seed=$tools/load_seed.json
jq -n '{
  users: [{id: 1, username: "buyer", wallet_cents: 1000000000}, {id: 2, username: "seller", wallet_cents: 0}],
  agents: [{name: "buyer", token: "load-buyer-token", user_id: 1, limits: {},
            scopes: ["items:read", "orders:read", "orders:create", "payment:spend"]}],
  categories: [{id: 1, name: "Codes", attribute_schema: null}],
  items: [range(1; 21) | {id: ., seller_id: 2, category_id: 1, title: "Code \(.)", description: "d",
                          price_cents: 100, trust_score: null, created_at: "2025-01-01T00:00:00Z"}]
}' >"$seed"

sandbox_pid=""
cleanup() { [[ -n $sandbox_pid ]] && kill "$sandbox_pid" 2>/dev/null || true; }
trap cleanup EXIT
# Starts a fresh sandbox; sets sandbox_pid, port and admin.
start_sandbox() {
  exec {ready_fd}< <(exec "$sandbox" --seed "$seed" --rate-limit 0)
  sandbox_pid=$!
  IFS= read -r -t 30 -u "$ready_fd" ready || { echo "bench: the sandbox did not start" >&2; exit 1; }
  port=$(jq -r .base_url <<<"$ready" | sed -E 's#.*:([0-9]+)/api#\1#')
  admin=$(jq -r .admin_token <<<"$ready")
}
stop_sandbox() {
  kill "$sandbox_pid" 2>/dev/null || true
  wait "$sandbox_pid" 2>/dev/null || true
  sandbox_pid=""
}
token=load-buyer-token

# Each case of the layer against a sandbox of its own, so that each peak is that case's.
declare -a layer_lines
layer_cases() {
  local case line verdict
  for case in pipeline-admin pipeline-open idle-after; do
    start_sandbox
    line=$("$tools/sandbox_load" layer "$port" "$sandbox_pid" "$token" "$admin" "$case")
    stop_sandbox
    echo "layer $line" >&2
    verdict=$(awk -v l="$line" 'BEGIN { match(l, /peak_rss_kib=[0-9]+/); p = substr(l, RSTART + 13, RLENGTH - 13) + 0
                                       print (p < 64 * 1024 && l ~ /served_within_1s=yes/) ? "met" : "MISS" }')
    layer_lines+=("| $case | $(sed -E 's/case=[^ ]+ //; s/([a-z_0-9]+)=/\1 /g' <<<"$line") | $verdict |")
  done
}
print_layer_cases() {
  echo "## kestrova-sandbox, one fresh sandbox per hostile case of the layer"
  echo
  echo "| Case | Figures | Goal (peak < 64 MiB, newcomer within 1 s) |"
  echo "|---|---|---|"
  printf '%s\n' "${layer_lines[@]}"
}
if ((layer_only)); then
  layer_cases
  print_layer_cases
  exit 0
fi
start_sandbox

# The header flood comes first, so the peak is the flood's and not the trading rounds'.
flood=$("$tools/sandbox_load" headers "$port" "$sandbox_pid" "$flood_connections" "$flood_mib")
echo "header flood: $flood" >&2

declare -a lines
p95_b_worst=0
for ((round = 1; round <= rounds; round++)); do
  for mode in A B; do
    if [[ $mode == A ]]; then held=(0 0); else held=("$idle" "$trickle"); fi
    line=$("$tools/sandbox_load" trade "$port" "$kestrova" "$token" "$agents" "$calls" "${held[@]}")
    echo "round $round $mode: $line" >&2
    lines+=("| $round | $mode | ${held[0]} idle, ${held[1]} trickling | $(sed -E 's/([a-z_0-9]+)=/\1 /g' <<<"$line") |")
    if [[ $mode == B ]]; then
      p95=$(sed -E 's/.* p95_ms=([0-9.]+).*/\1/' <<<"$line")
      p95_b_worst=$(awk -v a="$p95_b_worst" -v b="$p95" 'BEGIN { print (b > a ? b : a) }')
    fi
  done
done

ledger=$(curl -s -H "Authorization: Bearer $admin" "http://127.0.0.1:$port/__sandbox/ledger")
balanced=$(jq -r .balanced <<<"$ledger")
peak_kib=$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$flood")
stop_sandbox

# Each hostile client against a sandbox of its own, so that each peak is that client's.
declare -a hostile_lines
hostile_worst=0
for case in bare-lf slow-bodies held members parts chunked; do
  start_sandbox
  line=$("$tools/sandbox_load" hostile "$port" "$sandbox_pid" "$token" "$case")
  log_bytes=$(curl -s -H "Authorization: Bearer $admin" "http://127.0.0.1:$port/__sandbox/requests?limit=200" | wc -c)
  stop_sandbox
  echo "hostile $case: $line log_bytes=$log_bytes" >&2
  hostile_lines+=("| $case | $(sed -E 's/case=[^ ]+ //; s/([a-z_0-9]+)=/\1 /g' <<<"$line") | $log_bytes |")
  case_peak=$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$line")
  ((case_peak > hostile_worst)) && hostile_worst=$case_peak
done

verdict() { if awk -v v="$1" -v g="$2" 'BEGIN { exit !(v <= g) }'; then echo met; else echo MISS; fi; }
{
  echo "## kestrova-sandbox under held connections ($agents agents through kestrova, $calls calls each per round)"
  echo
  echo "| Round | Mode | Held connections | Figures |"
  echo "|---|---|---|---|"
  printf '%s\n' "${lines[@]}"
  echo
  echo "Goal: p95 under 1000 ms with the connections held (B): worst B p95 $p95_b_worst ms, $(verdict "$p95_b_worst" 1000)."
  echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores."
  echo
  echo "Header flood ($flood_connections requests with $flood_mib MiB of headers each, no token): $flood"
  echo "Peak resident memory: $((peak_kib / 1024)) MiB; goal under 64 MiB: $(verdict "$peak_kib" 65536)."
  echo
  echo "Hostile clients, each against a fresh sandbox while a probe asks for the wallet every 0.1 s:"
  echo
  echo "| Case | Figures | Request log bytes after |"
  echo "|---|---|---|"
  printf '%s\n' "${hostile_lines[@]}"
  echo
  echo "Worst peak resident memory: $((hostile_worst / 1024)) MiB; goal under 64 MiB: $(verdict "$hostile_worst" 65536)."
  echo
  echo "Ledger balanced after all rounds: $balanced"
  echo
  layer_cases
  print_layer_cases
} | tee "$results/sandbox-latest.md"
