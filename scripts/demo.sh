#!/usr/bin/env bash
# Main job: the catalog and a help page (the sandbox walk comes with kestrova-sandbox).
set -euo pipefail
build=${1:-build/dev}
kestrova="$build/cli/kestrova"
run() { printf '\n$ kestrova %s\n' "$*"; "$kestrova" "$@" || printf '(exit %d)\n' $?; }
run catalog
run help search-items
