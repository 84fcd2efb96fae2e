#!/usr/bin/env bash
# Static analysis of the program's sources (core/, cli/, sandbox/, mcp/; not tests): clang-tidy 19
# with the checks of .clang-tidy, then cppcheck. Exits non-zero on any finding of either.
# Usage: scripts/static-analysis.sh [FILE-REGEX]   (default: every source of the four folders)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh clang-19 clang-tidy-19 cppcheck

# A compile database made by clang 19 itself, so clang-tidy parses exactly as that compiler would
# (clang 14 lacks the C++23 library features the code uses). Configuring is enough: nothing is
# built, and precompiled headers are off since their binary form would not exist; unity builds are
# off so that the database names every source file.
build=build/static-analysis
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DKESTROVA_UNITY_BUILD=OFF -DKESTROVA_BUILD_TESTS=OFF >/dev/null

sources=${1:-"^$PWD/(core|cli|sandbox|mcp)/.*\\.cpp$"}
jobs=$(nproc)
status=0

echo "clang-tidy: $(sed -nE 's/^ *"file": "(.*)",?$/\1/p' "$build/compile_commands.json" | grep -cE "$sources") files"
tidy_log=$build/clang-tidy.log
if run-clang-tidy-19 -quiet -p "$build" -j "$jobs" -clang-tidy-binary clang-tidy-19 "$sources" >"$tidy_log" 2>&1; then
  echo "clang-tidy: clean"
else
  status=1
  grep -E '(warning|error):' "$tidy_log" | sort -u || tail -20 "$tidy_log"
  echo "clang-tidy: findings above (full log: $tidy_log)"
fi

# cppcheck reads the sources with its own parser: warnings, performance and portability findings,
# one configuration per file (the code has no #if variants worth checking). Its "style" group is
# left out: it mostly asks for loops to become algorithms.
cppcheck_log=$build/cppcheck.log
if cppcheck --quiet --error-exitcode=1 --inline-suppr -j "$jobs" --max-configs=1 \
    --language=c++ --std=c++20 --enable=warning,performance,portability \
    --suppress=missingIncludeSystem \
    -I core/include -I core/src -I core/src/command_line -I cli/src -I sandbox/src -I mcp/src -I "$build/mcp/generated" \
    core/src cli/src sandbox/src mcp/src >"$cppcheck_log" 2>&1; then
  echo "cppcheck: clean"
else
  status=1
  cat "$cppcheck_log"
  echo "cppcheck: findings above"
fi
exit $status
