#!/usr/bin/env bash
# What keeping connections open is worth: N sequential get_item calls through one kestrova-mcp
# over HTTPS, against the same N calls made by N kestrova processes, beside the cost of one
# request on an already open connection (curl fetching N URLs over one connection). The three run
# in interleaved rounds (A B C A B C ...) against one keep-alive TLS server on 127.0.0.1; the
# medians per call are printed as a Markdown table.
#
# Then what MCP over HTTP costs: N sequential get_item calls to kestrova-mcp --listen over one
# kept-alive connection (curl), beside the same call made straight to kestrova-sandbox on a
# kept-alive connection (curl) and through kestrova-mcp on standard input, in interleaved rounds
# against one sandbox; the goal is HTTP within 2x of the direct call. It measures and reports; it
# never fails on a figure (a missed goal is printed as MISS).
#
# Environment: BENCH_REUSE_CALLS (calls per round, default 200), BENCH_REUSE_ROUNDS (default 5),
# BENCH_BUILD (build folder, default build/bench-release: release settings with tests on, where
# the programs that also trust the test CA exist).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench-release}
calls=${BENCH_REUSE_CALLS:-200}
rounds=${BENCH_REUSE_ROUNDS:-5}
tools=$build/bench-tools
tls=$root/tests/support/tls

for tool in curl cc jq; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make bench installs it)" >&2; exit 1; }
done

echo "building the release programs in $build" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target kestrova-testca kestrova-mcp-testca kestrova-sandbox >&2
kestrova=$build/cli/kestrova-testca
mcp=$build/mcp/kestrova-mcp-testca
sandbox=$build/sandbox/kestrova-sandbox
mkdir -p "$tools"
cc -O2 -pthread -o "$tools/keepalive_server" "$root/bench/keepalive_server.c" -lssl -lcrypto

server_pid="" sandbox_pid="" listener_pid=""
cleanup() {
  local pid
  for pid in "$server_pid" "$sandbox_pid" "$listener_pid"; do
    [ -z "$pid" ] || kill "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT
exec {server_out}< <(exec "$tools/keepalive_server" --tls "$tls/server.crt" "$tls/server.key")
server_pid=$!
IFS= read -r -t 30 -u "$server_out" port || { echo "bench: the server did not start" >&2; exit 1; }
base_url="https://127.0.0.1:$port/api"

now_ns() { date +%s%N; }
# CPU time (user + system, in nanoseconds) of this shell's finished children so far. The shared
# machines these run on are often loaded, which stretches wall-clock times; CPU time is the
# steadier measure of the work done.
# Sets cpu_ns; `times` must run in the shell whose children are counted, not in a subshell.
children_cpu_ns() {
  local self children
  times >"$tools/times"
  { read -r self; read -r children; } <"$tools/times"
  cpu_ns=$(awk -v t="$children" 'BEGIN { n = split(t, p, " "); s = 0
    for (i = 1; i <= n; i++) { split(p[i], q, "m"); sub("s", "", q[2]); s += q[1] * 60 + q[2] }
    printf "%.0f", s * 1e9 }')
}

# N calls through one kestrova-mcp (program, base URL, token) on standard input, after its
# handshake: the nanoseconds of the calls alone.
mcp_round() {
  local program=$1 url=$2 agent_token=$3 start end i answer cpu_before
  children_cpu_ns
  cpu_before=$cpu_ns
  coproc MCP { exec "$program" --base-url "$url" --token "$agent_token"; }
  printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' >&"${MCP[1]}"
  IFS= read -r answer <&"${MCP[0]}"
  printf '%s\n' '{"jsonrpc":"2.0","method":"notifications/initialized"}' >&"${MCP[1]}"
  start=$(now_ns)
  for ((i = 1; i <= calls; i++)); do
    printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"get_item","arguments":{"item_id":1}}}\n' "$i" >&"${MCP[1]}"
    IFS= read -r answer <&"${MCP[0]}"
    [[ $answer == *'"isError":false'* ]] || { echo "bench: a call failed: $answer" >&2; exit 1; }
  done
  end=$(now_ns)
  exec {MCP[1]}>&-
  wait "$MCP_PID"
  children_cpu_ns
  echo $((end - start)) $((cpu_ns - cpu_before))
}

# N kestrova processes, one call each.
process_round() {
  local start end i cpu_before
  children_cpu_ns
  cpu_before=$cpu_ns
  start=$(now_ns)
  for ((i = 1; i <= calls; i++)); do
    "$kestrova" get-item --item-id 1 --base-url "$base_url" --token bench >/dev/null
  done
  end=$(now_ns)
  children_cpu_ns
  echo $((end - start)) $((cpu_ns - cpu_before))
}

# The sum of curl's own transfer times 2..N (lines "seconds status" on standard input): what N-1
# requests on an open connection cost, without the process start or the handshake. Fails when a
# transfer was not answered 200.
transfers_2_to_n_ns() {
  awk 'NR > 1 { s += $1 } $2 != 200 { bad = 1 } END { if (bad) exit 1; printf "%.0f\n", s * 1e9 }'
}

# One curl process fetching an item N times over one connection: URL, then curl's options.
open_connection_round() {
  local url=$1 args=() i
  shift
  for ((i = 1; i <= calls; i++)); do args+=(-o /dev/null "$url"); done
  curl -s "$@" -w '%{time_total} %{http_code}\n' "${args[@]}" | transfers_2_to_n_ns
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

mcp_ns=() mcp_cpu=() process_ns=() process_cpu=() open_ns=()
for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds" >&2
  read -r wall cpu < <(mcp_round "$mcp" "$base_url" bench)
  mcp_ns+=("$wall") mcp_cpu+=("$cpu")
  read -r wall cpu < <(process_round)
  process_ns+=("$wall") process_cpu+=("$cpu")
  open_ns+=("$(open_connection_round "$base_url/v1/items/1" --cacert "$tls/ca.crt" -H 'authorization: Agent bench')")
done

per_call_ms() { awk -v ns="$(printf '%s\n' "${@:2}" | median)" -v n="$1" 'BEGIN { printf "%.3f", ns / n / 1e6 }'; }
mcp_ms=$(per_call_ms "$calls" "${mcp_ns[@]}")
mcp_cpu_ms=$(per_call_ms "$calls" "${mcp_cpu[@]}")
process_ms=$(per_call_ms "$calls" "${process_ns[@]}")
process_cpu_ms=$(per_call_ms "$calls" "${process_cpu[@]}")
open_ms=$(per_call_ms "$((calls - 1))" "${open_ns[@]}")
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo
echo "## Connection reuse: $calls sequential get_item calls over HTTPS (median of $rounds interleaved rounds)"
echo
echo "| Case | Wall per call (ms) | CPU per call (ms) | Wall against kestrova-mcp |"
echo "|---|---:|---:|---:|"
echo "| one kestrova-mcp, connection kept open | $mcp_ms | $mcp_cpu_ms | 1.0x |"
echo "| $calls kestrova processes | $process_ms | $process_cpu_ms | $(ratio "$process_ms" "$mcp_ms")x |"
echo "| one request on an open connection (curl) | $open_ms | | $(ratio "$open_ms" "$mcp_ms")x |"
echo
echo "Processes / kestrova-mcp: $(ratio "$process_ms" "$mcp_ms")x wall, $(ratio "$process_cpu_ms" "$mcp_cpu_ms")x CPU;" \
  "kestrova-mcp per call / one request on an open connection: $(ratio "$mcp_ms" "$open_ms")x." \
  "Load average: $(cut -d' ' -f1-3 /proc/loadavg)."

# MCP over HTTP --------------------------------------------------------------------------------

source "$root/bench/mcp_listen_start.sh"
start_mcp_listen "$sandbox" "$build/mcp/kestrova-mcp-testca"
mcp_headers=(-H "authorization: Bearer $secret" -H 'content-type: application/json' -H 'accept: application/json')

# N calls in one session over one kept-alive connection (curl, one POST per call).
http_round() {
  local session args=() i
  session=$(curl -s -D - -o /dev/null "${mcp_headers[@]}" --data-binary \
    '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
    "$mcp_url" | tr -d '\r' | awk -F': ' 'tolower($1) == "mcp-session-id" { print $2 }')
  [ -n "$session" ] || { echo "bench: no session" >&2; exit 1; }
  for ((i = 1; i <= calls; i++)); do
    ((i == 1)) || args+=(--next)
    args+=(-s -o /dev/null -w '%{time_total} %{http_code}\n' "${mcp_headers[@]}" -H "mcp-session-id: $session"
      -H 'mcp-protocol-version: 2025-11-25' --data-binary
      "{\"jsonrpc\":\"2.0\",\"id\":$i,\"method\":\"tools/call\",\"params\":{\"name\":\"get_item\",\"arguments\":{\"item_id\":1}}}"
      "$mcp_url")
  done
  curl "${args[@]}" | transfers_2_to_n_ns
  curl -s -o /dev/null -X DELETE "${mcp_headers[@]}" -H "mcp-session-id: $session" "$mcp_url"
}

# One answer checked whole, so that the rounds time real answers.
probe=$(curl -s "${mcp_headers[@]}" -H 'mcp-protocol-version: 2026-07-28' -H 'mcp-method: tools/call' \
  -H 'mcp-name: get_item' --data-binary \
  '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_item","arguments":{"item_id":1},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}}' \
  "$mcp_url")
[[ $probe == *'"isError":false'* ]] || { echo "bench: get_item over HTTP failed: $probe" >&2; exit 1; }

http_ns=() direct_ns=() stdio_ns=()
for ((round = 1; round <= rounds; round++)); do
  echo "MCP over HTTP: round $round of $rounds" >&2
  http_ns+=("$(http_round)")
  direct_ns+=("$(open_connection_round "$sandbox_url/v1/items/1" -H "authorization: Agent $reader")")
  read -r wall cpu < <(mcp_round "$mcp" "$sandbox_url" "$reader")
  stdio_ns+=("$wall")
done
http_ms=$(per_call_ms "$((calls - 1))" "${http_ns[@]}")
direct_ms=$(per_call_ms "$((calls - 1))" "${direct_ns[@]}")
stdio_ms=$(per_call_ms "$calls" "${stdio_ns[@]}")
goal=$(awk -v a="$http_ms" -v b="$direct_ms" 'BEGIN { print (a <= 2 * b) ? "met" : "MISS" }')

echo
echo "## MCP over HTTP: $calls sequential get_item calls against kestrova-sandbox (median of $rounds interleaved rounds)"
echo
echo "| Case | Wall per call (ms) | Against the direct call |"
echo "|---|---:|---:|"
echo "| kestrova-mcp --listen, one session on one kept-alive connection (curl) | $http_ms | $(ratio "$http_ms" "$direct_ms")x |"
echo "| the same item straight from the sandbox, one kept-alive connection (curl) | $direct_ms | 1.0x |"
echo "| kestrova-mcp on standard input | $stdio_ms | $(ratio "$stdio_ms" "$direct_ms")x |"
echo
echo "Goal: HTTP within 2x of the direct call: $goal. Load average: $(cut -d' ' -f1-3 /proc/loadavg)."
