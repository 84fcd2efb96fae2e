#!/usr/bin/env bash
# Prints, as one deb822 sources file, the machine's own Debian package entries for its release
# (those of /etc/apt/sources.list and /etc/apt/sources.list.d/*.sources whose suites name the
# release), with their Types set to TYPE: "deb-src" to fetch sources from the same mirror, "deb"
# to give another root the machine's mirror. Third-party entries for other suites are left out.
# With --release=NAME the suites are those of another Debian release on the same mirrors: the
# machine's bookworm, bookworm-updates and bookworm-security become trixie, trixie-updates and
# trixie-security (the mirror paths stay).
# Usage: cmake/debian-sources.sh TYPE [--release=NAME] [ROOT]   (ROOT: read another root's entries)
# Exits 1, saying so on standard error, when the machine names no mirror for its release.
set -euo pipefail

usage="usage: debian-sources.sh deb|deb-src [--release=NAME] [ROOT]"
type=${1:?$usage}
shift
release="" root=""
for argument in "$@"; do
  case $argument in
    --release=*) release=${argument#--release=} ;;
    -*) echo "$usage" >&2; exit 2 ;;
    *) root=$argument ;;
  esac
done
codename=$(. "$root/etc/os-release" && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || { echo "no VERSION_CODENAME in $root/etc/os-release" >&2; exit 1; }
release=${release:-$codename}

files=()
[ -f "$root/etc/apt/sources.list" ] && files+=("$root/etc/apt/sources.list")
for f in "$root"/etc/apt/sources.list.d/*.list "$root"/etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && files+=("$f")
done
[ ${#files[@]} -gt 0 ] || { echo "no apt sources under $root/etc/apt" >&2; exit 1; }

# One-line entries ("deb [options] URI SUITE COMPONENT...") become stanzas; deb822 stanzas keep
# their fields (continuation lines included). A stanza is kept when its Types hold "deb" and a
# suite is the release or one of its -updates/-security/... suites; its suites are renamed for the
# release asked for.
out=$(awk -v type="$type" -v codename="$codename" -v release="$release" '
  function suite_ok(suites,   n, i, s) {
    n = split(suites, s, /[ \t]+/)
    for (i = 1; i <= n; i++) if (s[i] == codename || index(s[i], codename "-") == 1) return 1
    return 0
  }
  function for_release(suites,   n, i, s, out) {
    n = split(suites, s, /[ \t]+/)
    out = ""
    for (i = 1; i <= n; i++) {
      if (s[i] == codename || index(s[i], codename "-") == 1) s[i] = release substr(s[i], length(codename) + 1)
      if (s[i] != "") out = out (out == "" ? "" : " ") s[i]
    }
    return out
  }
  function flush(   i) {
    if (nfields > 0 && has_deb && enabled && suite_ok(suites)) {
      print "Types: " type
      for (i = 1; i <= nfields; i++) print (fields[i] ~ /^[Ss]uites:/ ? "Suites: " for_release(suites) : fields[i])
      print ""
    }
    nfields = 0; has_deb = 0; enabled = 1; suites = ""
  }
  BEGIN { nfields = 0; has_deb = 0; enabled = 1 }
  FNR == 1 { flush(); deb822 = (FILENAME ~ /\.sources$/) }
  /^[ \t]*#/ { next }
  deb822 && /^[ \t]*$/ { flush(); next }
  deb822 && /^[ \t]/ { if (keep_continuation) fields[++nfields] = $0; next }
  deb822 {
    name = $0; sub(/:.*/, "", name); value = $0; sub(/^[^:]*:[ \t]*/, "", value)
    keep_continuation = 0
    if (tolower(name) == "types") { if ((" " value " ") ~ / deb /) has_deb = 1; next }
    if (tolower(name) == "enabled") { if (tolower(value) == "no") enabled = 0; next }
    if (tolower(name) == "suites") suites = value
    fields[++nfields] = $0; keep_continuation = 1
    next
  }
  $1 == "deb" {
    flush()
    options = ""
    i = 2
    if ($2 ~ /^\[/) {
      while (i <= NF && $i !~ /\]$/) { options = options " " $i; i++ }
      options = options " " $i; i++
      gsub(/[\[\]]/, "", options)
    }
    uri = $i; suite = $(i + 1); components = ""
    for (j = i + 2; j <= NF; j++) components = components (components == "" ? "" : " ") $j
    fields[++nfields] = "URIs: " uri
    fields[++nfields] = "Suites: " suite
    fields[++nfields] = "Components: " components
    n = split(options, opt, /[ \t]+/)
    for (k = 1; k <= n; k++) if (opt[k] ~ /^signed-by=/) { sub(/^signed-by=/, "", opt[k]); fields[++nfields] = "Signed-By: " opt[k] }
    has_deb = 1; suites = suite
    flush()
  }
  END { flush() }
' "${files[@]}")

[ -n "$out" ] || { echo "no Debian entry for $codename in $root/etc/apt/sources.list or $root/etc/apt/sources.list.d/" >&2; exit 1; }
printf '%s\n' "$out"
