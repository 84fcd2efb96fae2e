# Sourced by the kestrova-mcp --listen benchmarks: starts kestrova-sandbox (no rate limit) and
# kestrova-mcp --listen (the program given) serving it with the reader agent's token and a fresh
# secret. Sets sandbox_pid, listener_pid (for the caller's cleanup), sandbox_url, reader, secret,
# mcp_url and mcp_port; exits when either does not start.
start_mcp_listen() {
  local sandbox_program=$1 mcp_program=$2 ready
  exec {sandbox_out}< <(exec "$sandbox_program" --rate-limit 0)
  sandbox_pid=$!
  IFS= read -r -t 30 -u "$sandbox_out" ready || { echo "bench: the sandbox did not start" >&2; exit 1; }
  sandbox_url=$(jq -r .base_url <<<"$ready")
  reader=$(jq -r .tokens.reader <<<"$ready")
  secret=bench-$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  exec {listener_out}< <(KESTROVA_MCP_SECRET=$secret exec "$mcp_program" --listen 127.0.0.1:0 \
    --base-url "$sandbox_url" --token "$reader")
  listener_pid=$!
  IFS= read -r -t 30 -u "$listener_out" ready || { echo "bench: kestrova-mcp --listen did not start" >&2; exit 1; }
  mcp_url=$(jq -r .url <<<"$ready")
  mcp_port=$(sed -E 's#.*:([0-9]+)/mcp$#\1#' <<<"$mcp_url")
}
