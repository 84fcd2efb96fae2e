#!/usr/bin/env bash
# Peak memory of image uploads: runs `kestrova upload-image` under /usr/bin/time -v against a local
# marketplace that reads each request whole (bench/upload_sink.c) and prints, per case, the exit
# status, what the program printed and its peak resident set size. It measures; it never fails on a
# figure. The files are sparse (zeros), so making them costs no disk.
#
#   bench/upload_memory.sh [KESTROVA]   KESTROVA defaults to build/dev/cli/kestrova
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
kestrova=${1:-$root/build/dev/cli/kestrova}
[ -x "$kestrova" ] || { echo "no kestrova at $kestrova" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is missing (Debian package: time)" >&2; exit 1; }

work=$(mktemp -d)
sink_pid=
cleanup() {
  [ -n "$sink_pid" ] && kill "$sink_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

cc -O2 -o "$work/upload_sink" "$root/bench/upload_sink.c"
coproc SINK { exec "$work/upload_sink"; }
sink_pid=$SINK_PID
read -r port <&"${SINK[0]}"
base="http://127.0.0.1:$port/api"

# case NAME COUNT SIZE: COUNT files of SIZE (truncate's units) in one upload.
run_case() {
  local name=$1 count=$2 size=$3 args=() i
  mkdir -p "$work/$name"
  for ((i = 1; i <= count; i++)); do
    truncate -s "$size" "$work/$name/photo$i.png"
    args+=(--paths "$work/$name/photo$i.png")
  done
  local status=0
  /usr/bin/time -v -o "$work/$name.time" "$kestrova" upload-image "${args[@]}" --base-url "$base" --token t \
    >"$work/$name.out" 2>"$work/$name.err" || status=$?
  local peak
  peak=$(sed -n 's/^[[:space:]]*Maximum resident set size (kbytes): //p' "$work/$name.time")
  printf '| %-26s | %2d x %-4s | %6s | %10s KiB | %s\n' "$name" "$count" "$size" "$status" "$peak" \
    "$(head -c 120 "$work/$name.out" "$work/$name.err" 2>/dev/null | tr '\n' ' ' | sed 's/==> [^<]*<== //g')"
  rm -rf "${work:?}/$name"
}

echo "kestrova: $kestrova"
echo "| case                       | files      | status | peak RSS       | output"
run_case "twenty-of-60MiB" 20 60M
run_case "twenty-of-3MiB" 20 3M
run_case "one-of-63MiB" 1 63M
run_case "one-small" 1 4K
