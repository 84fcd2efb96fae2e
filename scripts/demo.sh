#!/usr/bin/env bash
# Main job: starts kestrova-sandbox on a free port and walks an agent's day through the real kestrova
# binary, printing each command with its output and exit status, and the dashboard's address so a
# person can watch the walk in a browser. Builds nothing (make does).
# Usage: scripts/demo.sh [build-dir]   (default build/dev)
set -euo pipefail

build=${1:-build/dev}
kestrova="$build/cli/kestrova"
sandbox="$build/sandbox/kestrova-sandbox"
for program in "$kestrova" "$sandbox"; do
  if [ ! -x "$program" ]; then
    echo "demo: $program is missing; build first (make build)" >&2
    exit 1
  fi
done

workdir=$(mktemp -d)
sandbox_pid=""
cleanup() {
  if [ -n "$sandbox_pid" ]; then
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT

# The sandbox prints one JSON line when its port accepts connections; read it through a FIFO.
mkfifo "$workdir/ready"
"$sandbox" --rate-limit 30 >"$workdir/ready" 2>"$workdir/sandbox.err" &
sandbox_pid=$!
exec 3<"$workdir/ready"
if ! read -r -t 20 ready_line <&3; then
  echo "demo: the sandbox did not start:" >&2
  cat "$workdir/sandbox.err" >&2
  exit 1
fi
exec 3<&-

field() { printf '%s' "$ready_line" | sed -n "s/.*\"$1\":\"\([^\"]*\)\".*/\1/p"; }
base_url=$(field base_url)
declare -A tokens=([buyer]=$(field buyer) [seller]=$(field seller) [reader]=$(field reader) [held]=$(field held))
echo "sandbox ready at $base_url (pid $sandbox_pid)"
echo "watch it live in a browser: $(field dashboard)"
# At a terminal the walk waits for the person to open the dashboard, and the sandbox outlives it.
interactive=false
[ -t 0 ] && [ -t 1 ] && interactive=true
if $interactive; then
  read -r -p "open that address, then press Enter to start the walk " _
fi
echo "demo agents: buyer, seller, reader (read-only), held (payments held for review)"

# Wait until the marketplace answers through the client itself.
for _ in $(seq 1 50); do
  if TARVENNA_BASE_URL="$base_url" TARVENNA_AGENT_TOKEN="${tokens[reader]}" "$kestrova" ping >/dev/null 2>&1; then
    break
  fi
  sleep 0.1
done

# as AGENT ARGS...: runs kestrova with the agent's token; shows the command, stdout, stderr and the
# exit status; leaves stdout in $out and the status in $status.
out=""
status=0
shown() {
  local arg line=""
  for arg in "$@"; do
    if [[ "$arg" =~ ^[A-Za-z0-9_./:=@,+-]+$ ]]; then line+=" $arg"; else line+=" '${arg//\'/\'\\\'\'}'"; fi
  done
  printf '%s' "$line"
}
as() {
  local agent=$1
  shift
  printf '\n[%s] $ kestrova%s\n' "$agent" "$(shown "$@")"
  set +e
  out=$(TARVENNA_BASE_URL="$base_url" TARVENNA_AGENT_TOKEN="${tokens[$agent]:-$agent}" "$kestrova" "$@" 2>"$workdir/stderr")
  status=$?
  set -e
  [ -n "$out" ] && printf '%s\n' "$out"
  [ -s "$workdir/stderr" ] && cat "$workdir/stderr"
  printf '(exit %d)\n' "$status"
}
# expect STATUS: notes a step whose exit status differs from the one the walk expects.
surprises=0
expect() {
  if [ "$status" -ne "$1" ]; then
    printf '!! expected exit %d\n' "$1"
    surprises=$((surprises + 1))
  fi
}
first_id() { printf '%s' "$out" | grep -o "\"$1\":[0-9]*" | head -n 1 | cut -d: -f2; }
section() { printf '\n==== %s\n' "$*"; }

section "Connectivity and the command surface"
as reader ping
expect 0
printf '\n$ kestrova catalog | head -n 12\n'
"$kestrova" catalog >"$workdir/catalog.json"
head -n 12 "$workdir/catalog.json"
echo "... ($(wc -l <"$workdir/catalog.json") lines in all)"

section "Browsing"
as reader search-items --q pixelon --sort price_asc --limit 3
expect 0
as reader get-item --item-id 5
expect 0
as reader list-categories
expect 0

section "Asking the seller"
as buyer contact-seller --item-id 5 --message "Is this licence valid in every region?"
expect 0
conversation=$(first_id conversation_id)
as seller send-message --conversation-id "$conversation" --content "Yes, worldwide. The key arrives right after payment."
expect 0
as buyer get-messages --conversation-id "$conversation" --limit 5
expect 0

section "Listing a new item as the seller"
# A 1x1 PNG.
printf '\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\rIDATx\x9cc\xf8\x0f\x00\x00\x01\x01\x00\x05\x18\xd8N\x00\x00\x00\x00IEND\xaeB`\x82' >"$workdir/phone.png"
as seller upload-image --paths "$workdir/phone.png"
expect 0
image=$(printf '%s' "$out" | grep -o 'img_[0-9a-f]*' | head -n 1)
as seller publish-item --title "Orbit X3 256GB" --description "Boxed, two months old." --price 1888 \
  --category-id 1 --condition almost_new --structured-attributes '{"brand":"Orbit","storage_gb":256}' \
  --image-ids "$image"
expect 0

section "Buying a licence key"
as buyer place-order --item-id 5
expect 0
order=$(first_id id)
as buyer pay-order --order-id "$order"
expect 0
as seller deliver-credential --order-id "$order" --credential '{"licence_key":"DEMO-7Q4M-2XKP-9LRT"}'
expect 0
as buyer reveal-credential --order-id "$order"
expect 0
as buyer confirm-order --order-id "$order"
expect 0
as buyer get-wallet
expect 0

section "A payment held for review"
as held place-order --item-id 6
expect 0
held_order=$(first_id id)
as held pay-order --order-id "$held_order"
expect 0
printf '(order %s waits in escrow; approve or reject it on the dashboard)\n' "$held_order"

section "What agents see when something goes wrong"
as reader place-order --item-id 5
expect 3
as buyer wallet-withdraw --amount 5000
expect 4
as buyer get-item --item-id 999999
expect 7
as buyer place-order --item-id 5 --quantity 0
expect 1
as not-a-valid-token get-wallet
expect 2
printf '\n(the sandbox allows 30 requests per minute per token; the reader keeps asking)\n'
for _ in $(seq 1 40); do
  set +e
  TARVENNA_BASE_URL="$base_url" TARVENNA_AGENT_TOKEN="${tokens[reader]}" "$kestrova" list-categories >/dev/null 2>&1
  code=$?
  set -e
  [ "$code" -eq 6 ] && break
done
as reader list-categories
expect 6

if [ "$surprises" -ne 0 ]; then
  printf '\ndemo: %d step(s) did not end as expected\n' "$surprises" >&2
  exit 1
fi
if $interactive; then
  read -r -p $'\nthe walk is done; the dashboard stays live until you press Enter ' _
fi
printf '\ndemo done; stopping the sandbox\n'
