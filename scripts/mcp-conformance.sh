#!/usr/bin/env bash
# Runs the official MCP conformance suite against `kestrova-mcp --listen`, which serves the
# sandbox marketplace. Scenarios that need the suite's own test tools, prompts or resources are
# listed in tests/mcp/http/conformance-baseline.yml; every other one must pass.
# Usage: scripts/mcp-conformance.sh [BUILD_DIR]   (default build/dev; builds nothing)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build/dev}" && pwd)"
clients="$root/tests/mcp/http"

"$root/tests/mcp/http/install.sh"
node22="$clients/node_modules/.bin/node"   # the suite needs Node 22; the lockfile pins one

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Starts a program in the background and waits for its first output line (its ready line).
start() {
  local name="$1"; shift
  mkfifo "$work/$name.fifo"
  "$@" >"$work/$name.fifo" 2>"$work/$name.err" &
  pids+=("$!")
  exec {fd}<"$work/$name.fifo"
  if ! IFS= read -r -t 30 line <&"$fd"; then
    echo "error: $name did not start:" >&2
    cat "$work/$name.err" >&2
    exit 1
  fi
  printf '%s\n' "$line" >"$work/$name.ready"
}
field() { "$node22" -e 'process.stdout.write(String(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8"))[process.argv[2]]))' "$1" "$2"; }

start sandbox "$build/sandbox/kestrova-sandbox"
base_url="$(field "$work/sandbox.ready" base_url)"
token="$("$node22" -e 'process.stdout.write(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).tokens.reader)' "$work/sandbox.ready")"

secret="conformance-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
start mcp env KESTROVA_MCP_SECRET="$secret" "$build/mcp/kestrova-mcp" --listen 127.0.0.1:0 \
  --base-url "$base_url" --token "$token"
mcp_port="$(field "$work/mcp.ready" url | sed -E 's#^http://127\.0\.0\.1:([0-9]+)/mcp$#\1#')"

# The suite sends no headers of its own: a forwarding proxy adds the secret, nothing else.
start proxy "$node22" "$clients/bearer_proxy.mjs" "$mcp_port" "$secret"
proxy_port="$(field "$work/proxy.ready" port)"

cd "$clients"
status=0
"$node22" node_modules/@modelcontextprotocol/conformance/dist/index.js server \
  --url "http://127.0.0.1:$proxy_port/mcp" \
  --expected-failures "$clients/conformance-baseline.yml" \
  -o "$work/results" "${@:2}" || status=$?
# Keeps the per-scenario checks when asked: CONFORMANCE_RESULTS=DIR
if [ -n "${CONFORMANCE_RESULTS:-}" ]; then cp -r "$work/results/." "$CONFORMANCE_RESULTS"; fi
exit "$status"
