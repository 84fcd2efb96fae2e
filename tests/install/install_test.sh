#!/usr/bin/env bash
# `cmake --install` of a build folder: the three programs and the kestrova(1) page land under the
# prefix, the installed kestrova runs, and the page has a section for every subcommand of its
# catalog and an entry for every argument.
# Usage: tests/install/install_test.sh BUILD-FOLDER
set -euo pipefail

build=${1:?usage: install_test.sh BUILD-FOLDER}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
for program in kestrova kestrova-mcp kestrova-sandbox; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not installed in $prefix/bin"
done
page=$prefix/share/man/man1/kestrova.1.gz
[ -s "$page" ] || fail "the manual page is not installed at $page"
manual=$(gzip -dc "$page")

catalog=$("$prefix/bin/kestrova" catalog) || fail "the installed kestrova catalog failed"
roff() { sed 's/-/\\-/g' <<<"$1"; }
checked=0
current=""
while read -r key value; do
  case $key in
    '"command":') current=${value//[\",]/}
      grep -qxF ".SS $(roff "$current")" <<<"$manual" || fail "no section for the subcommand $current"
      checked=$((checked + 1)) ;;
    '"name":') option=${value//[\",]/}
      grep -qF "\\fB\\-\\-$(roff "${option//_/-}")\\fR" <<<"$manual" || fail "no entry for --${option//_/-} ($current)" ;;
  esac
done < <(grep -E '^ *"(command|name)": ' <<<"$catalog")
[ "$checked" -gt 0 ] || fail "the catalog named no subcommand"
grep -q '^\.SH EXIT STATUS' <<<"$manual" || fail "the page has no EXIT STATUS section"
echo "installed: 3 programs and kestrova(1) covering $checked subcommands"
