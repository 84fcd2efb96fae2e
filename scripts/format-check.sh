#!/usr/bin/env bash
# Formatting of every C++ source and header in the repository against .clang-format, with the
# clang-format 14 of Debian 12 (other versions format some constructs differently).
# Usage: scripts/format-check.sh          lists the files that differ and fails if any does
#        scripts/format-check.sh --fix    rewrites them in place
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang-format
formatter=clang-format
version=$("$formatter" --version)
case "$version" in
  *"version 14."*) ;;
  *) echo "format-check: needs clang-format 14 (Debian 12's), found: $version" >&2; exit 1 ;;
esac

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.inc')
if [[ ${1:-} == --fix ]]; then
  "$formatter" -i --style=file "${files[@]}"
  echo "format-check: formatted ${#files[@]} files"
  exit 0
fi

differing=()
for file in "${files[@]}"; do
  if ! "$formatter" --style=file --dry-run --Werror "$file" >/dev/null 2>&1; then
    differing+=("$file")
  fi
done
if ((${#differing[@]} > 0)); then
  printf 'format-check: not formatted: %s\n' "${differing[@]}" >&2
  echo "format-check: ${#differing[@]} of ${#files[@]} files differ; run scripts/format-check.sh --fix" >&2
  exit 1
fi
echo "format-check: ${#files[@]} files formatted"
