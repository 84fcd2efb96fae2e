#!/usr/bin/env bash
# Measures kestrova's whole-process time and peak memory beside curl and minimal clients, and
# prints a Markdown table (also written to bench/results/latest.md). Commands compared with each
# other run in interleaved rounds (A B A B ...; bench/pairs.c), reported as medians and minimums.
# It measures and reports: a missed goal is printed as MISS, and the figures still exit 0. It
# fails only when Debian offers a newer libcurl than the one the programs carry: a newer curl
# source than the static one was built from, or, where the configure step could not fetch the
# source and linked Debian's shared libcurl, a newer libcurl4-openssl-dev than the installed one.
#
# Environment: BENCH_RUNS (timed rounds, default 40), BENCH_WARMUP (default 5),
# BENCH_WALK_CALLS (sandbox walk length, default 200), BENCH_BUILD (build folder),
# BENCH_STATIC (1, the default: also build and time the fully static variant; 0: skip it).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench-release}
build_static=$build-static
with_static=${BENCH_STATIC:-1}
runs=${BENCH_RUNS:-40}
warmup=${BENCH_WARMUP:-5}
walk_calls=${BENCH_WALK_CALLS:-200}
tools=$build/bench-tools
results=$root/bench/results
tls=$root/tests/support/tls
system_bundle=/etc/ssl/certs/ca-certificates.crt

for tool in jq curl cc; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make bench installs it)" >&2; exit 1; }
done

# --- build -------------------------------------------------------------------------------------
# The release settings, with tests on: kestrova-testca (the same program that also trusts the
# test CA) exists only in builds with tests. Only the three programs are built.
echo "building the release programs in $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target kestrova kestrova-testca kestrova-mcp kestrova-sandbox >&2
kestrova=$build/cli/kestrova
kestrova_testca=$build/cli/kestrova-testca
sandbox=$build/sandbox/kestrova-sandbox
if [ "$with_static" = 1 ]; then
  echo "building the fully static variant in $build_static" >&2
  cmake -S "$root" -B "$build_static" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=ON \
    -DKESTROVA_FULLY_STATIC=ON >/dev/null
  cmake --build "$build_static" --target kestrova kestrova-testca kestrova-mcp >&2
fi

# The libcurl measured, as the programs name it (kestrova-mcp --version), must be the newest
# Debian offers.
curl_in_use=$("$build/mcp/kestrova-mcp" --version | sed -n 's/^kestrova-mcp [^ ]* (\(.*\))$/\1/p')
case $curl_in_use in
  *", static, "*)
    curl_check=$("$root/cmake/lean-curl.sh" check "$(sed -n 's/^KESTROVA_CURL_DIR:PATH=//p' "$build/CMakeCache.txt")") || exit 1 ;;
  *) curl_check=$("$root/cmake/lean-curl.sh" check-shared) || exit 1 ;;
esac

mkdir -p "$tools" "$results"
cc -O2 -o "$tools/pairs" "$root/bench/pairs.c"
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
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# measure -- LABEL PROGRAM ARG... [-- LABEL PROGRAM ARG...]...: interleaved rounds of the commands
# (a label starting with '!' may fail); each label gets its wall-clock median, minimum and maximum
# and its median CPU time (user + system) in milliseconds, and its largest peak RSS in KiB.
measure() {
  local out=$tools/pairs.out label m lo hi c r
  "$tools/pairs" "$runs" "$warmup" "$@" >"$out" || { echo "bench: a command failed (above)" >&2; exit 1; }
  while read -r label m lo hi c r; do
    median[$label]=$m low[$label]=$lo high[$label]=$hi cpu[$label]=$c rss[$label]=$r
  done <"$out"
}

curl_program=$(command -v curl)
cat_program=$(command -v cat)
static_http=() static_https=()
if [ "$with_static" = 1 ]; then
  static_http=(-- kestrova_static_http "$build_static/cli/kestrova" get-item --item-id 1 --base-url "$http_url" --token bench)
  static_https=(-- kestrova_static_https "$build_static/cli/kestrova-testca" get-item --item-id 1 --base-url "$https_url"
    --token bench)
fi
echo "timing HTTP" >&2
measure \
  -- kestrova_http "$kestrova" get-item --item-id 1 --base-url "$http_url" --token bench \
  "${static_http[@]}" \
  -- curl_http "$curl_program" -s -H "authorization: Agent bench" "$http_url/v1/items/1" \
  -- floor_http "$tools/floor_http" "$http_port" /api/v1/items/1
echo "timing HTTPS" >&2
measure \
  -- kestrova_https "$kestrova_testca" get-item --item-id 1 --base-url "$https_url" --token bench \
  "${static_https[@]}" \
  -- curl_https "$curl_program" -s --cacert "$tools/bundle.pem" -H "authorization: Agent bench" "$https_url/v1/items/1" \
  -- floor_tls "$tools/floor_tls" "$https_port" /api/v1/items/1 "$tls/ca.crt"
echo "timing local commands" >&2
measure \
  -- catalog "$kestrova" catalog \
  -- cat_catalog "$cat_program" "$tools/catalog.json" \
  -- help "$kestrova" --help \
  -- '!usage_error' "$kestrova" get-item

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
  echo "load average at the start $load_start, at the end $(cut -d' ' -f1-3 /proc/loadavg). Commands compared"
  echo "with each other run in $runs interleaved rounds (A B A B ...) after $warmup warm-up rounds, without a"
  echo "shell; CPU is the median user + system time; peak RSS is the largest of the rounds. Ratios compare"
  echo "wall-clock medians. The programs' libcurl: $curl_in_use (${curl_check#-- lean libcurl: })."
  echo
  echo "| Command | Median ms | Min–max ms | CPU ms | Peak RSS MiB | Ratio of medians |"
  echo "|---|---|---|---|---|---|"
  row kestrova_http "kestrova get-item, HTTP" curl_http floor_http
  [ "$with_static" = 1 ] && row kestrova_static_http "the same, fully static" curl_http kestrova_http
  row curl_http "curl -s, HTTP"
  row floor_http "floor_http: raw socket, static C, HTTP"
  row kestrova_https "kestrova-testca get-item, HTTPS" curl_https floor_tls
  [ "$with_static" = 1 ] && row kestrova_static_https "the same, fully static" floor_tls kestrova_https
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
  goal "HTTPS get-item <= 1.2x the OpenSSL floor" kestrova_https floor_tls 1.2
  goal "HTTP get-item <= 0.7x curl" kestrova_http curl_http 0.7
  goal "HTTPS get-item <= 0.55x curl with the full bundle" kestrova_https curl_https 0.55
  goal "kestrova catalog <= 1.5x cat of the same bytes" catalog cat_catalog 1.5
  echo "| Peak RSS of one call (HTTPS) <= 9 MiB | $rss_https MiB | | $(verdict "$rss_https" 9) |"
  if [ "$with_static" = 1 ]; then
    goal "fully static: HTTPS get-item <= 1.2x the OpenSSL floor" kestrova_static_https floor_tls 1.2
    goal "fully static: HTTP get-item <= 0.7x curl" kestrova_static_http curl_http 0.7
    echo "| fully static: peak RSS (HTTPS) <= 9 MiB | $(mib "${rss[kestrova_static_https]}") MiB | | $(verdict "$(mib "${rss[kestrova_static_https]}")" 9) |"
  fi
  echo
  echo "| Binary (stripped size) | Size KiB | Dynamic libraries |"
  echo "|---|---|---|"
  local program programs=("$build/cli/kestrova" "$build/mcp/kestrova-mcp" "$build/sandbox/kestrova-sandbox")
  [ "$with_static" = 1 ] && programs+=("$build_static/cli/kestrova" "$build_static/mcp/kestrova-mcp")
  for program in "${programs[@]}"; do
    echo "| ${program#"$root"/} | $(stripped_kib "$program") | $(needed "$program") |"
  done
}

# The size a program has once stripped, as the package ships it, in KiB.
stripped_kib() {
  strip -o "$tools/stripped" "$1"
  echo $(($(stat -c %s "$tools/stripped") / 1024))
}
# The shared libraries a program names, or "none (static)".
needed() {
  local libs
  libs=$(readelf -d "$1" 2>/dev/null | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' ')
  echo "${libs:-none (static)}"
}

report | tee "$results/latest.md"
