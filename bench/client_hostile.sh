#!/usr/bin/env bash
# The client against hostile peers: the peak memory of `kestrova get-item` and `upload-image` under
# a complete chunked answer followed by trailer lines without end (goal: within 16 MiB), of
# `kestrova-mcp` running four such calls at once (goal: within 64 MiB), and how long a call takes
# when the name servers never answer, the resolver set to three tries of 30 seconds (goal: within
# the 10-second deadline). Prints a Markdown table; it measures and never fails on a figure. The
# name-server row needs root (port 53 of a loopback address, a mount namespace for the program's
# own resolv.conf); without it the row says so.
#
#   bench/client_hostile.sh [BUILD]   BUILD holds cli/kestrova and mcp/kestrova-mcp (default
#                                     build/bench-release, as bench/run.sh builds it)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench-release}
kestrova=$build/cli/kestrova
mcp=$build/mcp/kestrova-mcp
for program in "$kestrova" "$mcp"; do
  [ -x "$program" ] || { echo "bench: no $program (bench/run.sh builds it)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "bench: /usr/bin/time is missing (Debian package: time)" >&2; exit 1; }

work=$(mktemp -d)
peers=()
cleanup() {
  for pid in "${peers[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/client_hostile" "$root/bench/client_hostile.c" -lpthread
coproc TRAILERS { exec "$work/client_hostile" trailers; }
peers+=("$TRAILERS_PID")
read -r port <&"${TRAILERS[0]}"
base="http://127.0.0.1:$port/api"

mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# verdict VALUE GOAL: "ok" when VALUE <= GOAL, else "MISS".
verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g ? "ok" : "MISS") }'; }
rows=()
# row WHAT TIME_FILE OUTPUT_FILE GOAL_MIB: peak RSS against the goal, the time, the first line printed.
row() {
  local what=$1 times=$2 printed=$3 goal=$4 seconds kib
  # time's last line: it puts "Command exited with non-zero status N" before it.
  read -r seconds kib < <(tail -1 "$times")
  rows+=("| $what | $(mib "$kib") MiB | $goal MiB | $(verdict "$(mib "$kib")" "$goal") | ${seconds} s | \`$(head -c 120 "$printed" | head -1)\` |")
}

/usr/bin/time -f "%e %M" -o "$work/get.time" "$kestrova" get-item --item-id 1 --base-url "$base" --token t \
  >"$work/get.out" 2>&1 || true
row "kestrova get-item, endless trailers" "$work/get.time" "$work/get.out" 16

printf 'png' >"$work/photo.png"
/usr/bin/time -f "%e %M" -o "$work/upload.time" "$kestrova" upload-image --paths "$work/photo.png" --base-url "$base" \
  --token t >"$work/upload.out" 2>&1 || true
row "kestrova upload-image, endless trailers" "$work/upload.time" "$work/upload.out" 16

# Four calls at once, then the end of input: kestrova-mcp answers all four, then exits.
{
  printf '%s\n' '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}' \
    '{"jsonrpc":"2.0","method":"notifications/initialized"}'
  for id in 1 2 3 4; do
    printf '{"jsonrpc":"2.0","id":%d,"method":"tools/call","params":{"name":"get_item","arguments":{"item_id":1}}}\n' "$id"
  done
} >"$work/mcp.in"
TARVENNA_BASE_URL=$base TARVENNA_AGENT_TOKEN=t /usr/bin/time -f "%e %M" -o "$work/mcp.time" "$mcp" \
  <"$work/mcp.in" >"$work/mcp.out" 2>"$work/mcp.err" || true
answers=$(grep -c '"isError":true' "$work/mcp.out" || true)
echo "$answers of 4 calls answered with an error" >"$work/mcp.summary"
row "kestrova-mcp, four calls with endless trailers" "$work/mcp.time" "$work/mcp.summary" 64

if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null; then
  coproc DNS { exec "$work/client_hostile" silent-dns 127.53.0.9; }
  peers+=("$DNS_PID")
  read -r _ <&"${DNS[0]}"
  printf 'nameserver 127.53.0.9\noptions timeout:30 attempts:3\n' >"$work/resolv.conf"
  /usr/bin/time -f "%e %M" -o "$work/dns.time" unshare --mount --propagation private /bin/sh -c \
    'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$work/resolv.conf" \
    "$kestrova" get-item --item-id 1 --base-url "http://marketplace.kestrova-test:9/api" --token t \
    >"$work/dns.out" 2>&1 || true
  read -r seconds _ < <(tail -1 "$work/dns.time")
  rows+=("| kestrova get-item, silent name servers | | | $(verdict "$seconds" 11) (goal: within 10 s) | ${seconds} s | \`$(head -1 "$work/dns.out")\` |")
else
  rows+=("| kestrova get-item, silent name servers | | | not measured: needs root | | |")
fi

echo "### The client against hostile peers ($(basename "$build"))"
echo
echo "| Case | Peak RSS | Goal | | Time | Printed |"
echo "|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
