#!/usr/bin/env bash
# Measures kestrova's whole-process time and peak memory beside curl and minimal clients, and
# prints a Markdown table (also written to bench/results/latest.md). It measures and reports: a
# missed goal is printed as MISS, and the script still exits 0.
#
# Environment: BENCH_RUNS (timed runs per command, default 40), BENCH_WARMUP (default 5),
# BENCH_WALK_CALLS (sandbox walk length, default 200), BENCH_BUILD (build folder).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench-release}
runs=${BENCH_RUNS:-40}
warmup=${BENCH_WARMUP:-5}
walk_calls=${BENCH_WALK_CALLS:-200}
tools=$build/bench-tools
results=$root/bench/results
tls=$root/tests/support/tls
system_bundle=/etc/ssl/certs/ca-certificates.crt

for tool in hyperfine jq curl cc /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make bench installs it)" >&2; exit 1; }
done

# --- build -------------------------------------------------------------------------------------
# The release settings, with tests on: kestrova-testca (the same program that also trusts the
# test CA) exists only in builds with tests. Only the three programs are built.
echo "building the release programs in $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target kestrova kestrova-testca kestrova-sandbox >&2
kestrova=$build/cli/kestrova
kestrova_testca=$build/cli/kestrova-testca
sandbox=$build/sandbox/kestrova-sandbox

mkdir -p "$tools" "$results"
cc -O2 -o "$tools/fixed_server" "$root/bench/fixed_server.c" -lssl -lcrypto
cc -O2 -static -o "$tools/floor_http" "$root/bench/floor_http.c"
cc -O2 -o "$tools/floor_tls" "$root/bench/floor_tls.c" -lssl -lcrypto
cat "$system_bundle" "$tls/ca.crt" >"$tools/bundle.pem"
"$kestrova" catalog >"$tools/catalog.json"

# --- servers -----------------------------------------------------------------------------------
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# start_server <command...>: starts the command and reads its ready line into $ready.
ready=""
start_server() {
  local fd
  exec {fd}< <(exec "$@")
  pids+=("$!")
  IFS= read -r -t 30 -u "$fd" ready || { echo "bench: $1 did not start" >&2; exit 1; }
}

start_server "$tools/fixed_server"
http_port=$ready
start_server "$tools/fixed_server" --tls "$tls/server.crt" "$tls/server.key"
https_port=$ready
start_server "$sandbox" --rate-limit 1000000
sandbox_ready=$ready
http_url="http://127.0.0.1:$http_port/api"
https_url="https://127.0.0.1:$https_port/api"
sandbox_url=$(jq -r .base_url <<<"$sandbox_ready")
buyer_token=$(jq -r .tokens.buyer <<<"$sandbox_ready")

# --- measuring ---------------------------------------------------------------------------------
declare -A median low high cpu rss

# time_commands <ignore-failure: yes|no> <label>=<command> ...: hyperfine without a shell, so
# the figures are the programs' own; each label gets its wall-clock median, min and max and its
# mean CPU time (user + system), in milliseconds, and its peak resident memory in KiB.
time_commands() {
  local ignore=$1
  shift
  local json=$tools/hyperfine.json labels=() commands=() pair
  for pair in "$@"; do
    labels+=("${pair%%=*}")
    commands+=("${pair#*=}")
  done
  local flags=(-N --warmup "$warmup" --runs "$runs" --export-json "$json" --style none)
  [ "$ignore" = yes ] && flags+=(-i)
  hyperfine "${flags[@]}" "${commands[@]}" >/dev/null
  local i
  for i in "${!labels[@]}"; do
    median[${labels[$i]}]=$(jq ".results[$i].median * 1000" "$json")
    low[${labels[$i]}]=$(jq ".results[$i].min * 1000" "$json")
    high[${labels[$i]}]=$(jq ".results[$i].max * 1000" "$json")
    cpu[${labels[$i]}]=$(jq "(.results[$i].user + .results[$i].system) * 1000" "$json")
    # Peak resident memory: the largest of five runs, in KiB.
    local peak=0 kib
    for _ in 1 2 3 4 5; do
      eval "/usr/bin/time -f %M -o $tools/rss.txt ${commands[$i]}" >/dev/null 2>&1 || true
      kib=$(tail -n 1 "$tools/rss.txt")
      [ "$kib" -gt "$peak" ] && peak=$kib
    done
    rss[${labels[$i]}]=$peak
  done
}

echo "timing HTTP" >&2
time_commands no \
  "kestrova_http=$kestrova get-item --item-id 1 --base-url $http_url --token bench" \
  "curl_http=curl -s -H 'authorization: Agent bench' $http_url/v1/items/1" \
  "floor_http=$tools/floor_http $http_port /api/v1/items/1"
echo "timing HTTPS" >&2
time_commands no \
  "kestrova_https=$kestrova_testca get-item --item-id 1 --base-url $https_url --token bench" \
  "curl_https=curl -s --cacert $tools/bundle.pem -H 'authorization: Agent bench' $https_url/v1/items/1" \
  "floor_tls=$tools/floor_tls $https_port /api/v1/items/1 $tls/ca.crt"
echo "timing local commands" >&2
time_commands no \
  "catalog=$kestrova catalog" \
  "cat_catalog=cat $tools/catalog.json" \
  "help=$kestrova --help"
time_commands yes "usage_error=$kestrova get-item"

# The sandbox walk: a mixed series of tool calls as an agent would make them, one after another.
echo "walking the sandbox" >&2
walk=(
  "ping"
  "search-items --q phone"
  "get-item --item-id 1"
  "list-categories"
  "get-wallet"
  "list-conversations"
  "get-messages --conversation-id 1"
  "get-item --item-id 2"
  "search-items --category-id 1 --sort price_asc"
  "get-order --order-id 999999"
)
declare -A walk_status_counts
walk_start=$(date +%s%N)
for ((i = 0; i < walk_calls; i++)); do
  status=0
  # shellcheck disable=SC2086
  "$kestrova" ${walk[$((i % ${#walk[@]}))]} --base-url "$sandbox_url" --token "$buyer_token" >/dev/null 2>&1 || status=$?
  walk_status_counts[$status]=$((${walk_status_counts[$status]:-0} + 1))
done
walk_end=$(date +%s%N)

# --- report ------------------------------------------------------------------------------------
ms() { awk -v x="$1" 'BEGIN { printf "%.2f", x }'; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
wall_ratio() { ratio "${median[$1]}" "${median[$2]}"; }
cpu_ratio() { ratio "${cpu[$1]}" "${cpu[$2]}"; }
verdict() { awk -v v="$1" -v limit="$2" 'BEGIN { print (v <= limit) ? "PASS" : "MISS" }'; }

row() {  # row <label> <what> [<reference label>...]
  local label=$1 what=$2 ratios="" reference
  shift 2
  for reference in "$@"; do
    ratios+="${ratios:+, }$(wall_ratio "$label" "$reference")x $reference"
  done
  printf '| %s | %s | %s–%s | %s | %s | %s |\n' "$what" "$(ms "${median[$label]}")" "$(ms "${low[$label]}")" \
    "$(ms "${high[$label]}")" "$(ms "${cpu[$label]}")" "$(mib "${rss[$label]}")" "$ratios"
}

goal() {  # goal <text> <label> <reference> <limit>
  local wall
  wall=$(wall_ratio "$2" "$3")
  echo "| $1 | ${wall}x | $(cpu_ratio "$2" "$3")x | $(verdict "$wall" "$4") |"
}

report() {
  local walk_ms calls_per_second statuses code rss_https
  walk_ms=$(awk -v a="$walk_start" -v b="$walk_end" 'BEGIN { printf "%.0f", (b - a) / 1e6 }')
  calls_per_second=$(awk -v n="$walk_calls" -v t="$walk_ms" 'BEGIN { printf "%.1f", n * 1000 / t }')
  statuses=""
  for code in $(printf '%s\n' "${!walk_status_counts[@]}" | sort -n); do
    statuses+="${statuses:+, }exit $code: ${walk_status_counts[$code]}"
  done
  rss_https=$(mib "${rss[kestrova_https]}")

  echo "# kestrova benchmarks"
  echo
  echo "$(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)),"
  echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg). Per command: $runs timed runs after $warmup"
  echo "warm-up runs (hyperfine, no shell); CPU is the mean user + system time; peak RSS is the largest"
  echo "of 5 runs (/usr/bin/time %M). Ratios compare wall-clock medians."
  echo
  echo "| Command | Median ms | Min–max ms | CPU ms | Peak RSS MiB | Ratio |"
  echo "|---|---|---|---|---|---|"
  row kestrova_http "kestrova get-item, HTTP" curl_http floor_http
  row curl_http "curl -s, HTTP"
  row floor_http "floor_http: raw socket, static C, HTTP"
  row kestrova_https "kestrova-testca get-item, HTTPS" curl_https floor_tls
  row curl_https "curl -s --cacert (system bundle + test CA), HTTPS"
  row floor_tls "floor_tls: OpenSSL, one root, HTTPS"
  row catalog "kestrova catalog" cat_catalog
  row cat_catalog "cat of the same bytes"
  row help "kestrova --help"
  row usage_error "kestrova get-item (usage error, exit 64)"
  echo
  echo "Sandbox walk: $walk_calls sequential kestrova calls of ${#walk[@]} mixed tools in $walk_ms ms,"
  echo "$calls_per_second calls per second ($statuses; one call in ten asks for a missing order: exit 7)."
  echo
  echo "| Goal | Wall-clock ratio | CPU ratio | Verdict |"
  echo "|---|---|---|---|"
  goal "HTTP get-item <= 1.0x curl" kestrova_http curl_http 1.0
  goal "HTTPS get-item <= 0.55x curl with the full bundle" kestrova_https curl_https 0.55
  goal "HTTPS get-item <= 1.6x the OpenSSL floor" kestrova_https floor_tls 1.6
  echo "| Peak RSS over HTTPS <= 12 MiB | $rss_https MiB | | $(verdict "$rss_https" 12) |"
}

report | tee "$results/latest.md"
