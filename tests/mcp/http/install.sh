#!/usr/bin/env bash
# Installs the pinned Node packages of this folder with `npm ci`, unless the installed tree
# already matches package-lock.json. Needs node and npm (scripts/install-deps.sh brings them).
set -euo pipefail
cd "$(dirname "$0")"
stamp=node_modules/.installed-lock.json
if [ -f "$stamp" ] && cmp -s package-lock.json "$stamp"; then exit 0; fi
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json "$stamp"
