#!/usr/bin/env bash
# make fresh-check [RELEASE=trixie]: what a newcomer gets, on a minimal Debian root of the release
# (bookworm by default) with only make and git added.
#
#  1. A minimal root (debootstrap --variant=minbase from the machine's own Debian mirror, with the
#     machine's apt sources renamed for the release) with make and git, kept between runs in the
#     release's cache folder and brought up to date (apt-get upgrade).
#  2. A copy of it gets a clone of this repository's HEAD (committed work only) and runs the
#     README's `make test` there, the MCP conformance suite against the programs it built, then
#     `make package`.
#  3. Another copy of the same root installs that package with apt-get and runs `kestrova catalog`
#     and the demo walk (scripts/demo.sh) against the installed programs: the package's declared
#     dependencies must be enough.
#
# The JSON parsing corpus, when it lies beside this clone (../shared/JSONTestSuite), is copied beside
# the clone in the root, and KESTROVA_REQUIRE_JSON_CORPUS is passed on. /proc, /sys and /dev are
# bind-mounted for the run and unmounted whatever happens. Each step's time is printed as it ends,
# and all of them again at the end.
#
# Usage: scripts/fresh-check.sh [RELEASE]   (or KESTROVA_FRESH_RELEASE; default bookworm)
# Environment: KESTROVA_FRESH_CACHE (cache folder, default /var/cache/kestrova-fresh-root; each
# release has its own folder in it), KESTROVA_FRESH_CCACHE (1, the default: compile through
# ccache, with the release's cache in its cache folder, so reruns are quicker; ccache changes no
# result; 0: compile without it), KESTROVA_FRESH_PACKAGE (1, the default: make the package and
# install it on another root, step 3; 0: stop after the tests and the conformance suite).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
release=${1:-${KESTROVA_FRESH_RELEASE:-bookworm}}
cache=${KESTROVA_FRESH_CACHE:-/var/cache/kestrova-fresh-root}/$release
use_ccache=${KESTROVA_FRESH_CCACHE:-1}
with_package=${KESTROVA_FRESH_PACKAGE:-1}
say() { echo "fresh-check ($release): $*"; }
die() { echo "fresh-check ($release): $*" >&2; exit 1; }

# --- preconditions, each with one clear line -------------------------------------------------------
[[ "$release" =~ ^[a-z]+$ ]] || die "not a Debian release name: $release (bookworm, trixie, ...)"
[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap, chroot and bind mounts need it)"
command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)"
command -v chroot >/dev/null || die "chroot is missing (coreutils)"
[ -e "/usr/share/debootstrap/scripts/$release" ] || die "this machine's debootstrap does not know $release"
sources=$("$repo/cmake/debian-sources.sh" deb --release="$release") || die "cannot tell the machine's Debian mirror (see above)"
# The mirror of the release itself (not -security or -updates) is the one debootstrap uses.
mirror=$(awk -v release="$release" '
  /^URIs:/ { uri = $2 }
  /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == release) { print uri; exit } }' <<<"$sources")
[ -n "$mirror" ] || die "the machine's apt sources name no mirror for the release itself"
probe() {
  if command -v wget >/dev/null; then wget -q -T 15 -t 1 -O /dev/null "$1"; else curl -fsS -m 15 -o /dev/null "$1"; fi
}
probe "${mirror%/}/dists/$release/InRelease" || die "no network to the Debian mirror ${mirror%/} (or it has no $release)"

mkdir -p "$cache"
exec 9>"$cache/lock"
flock -n 9 || die "another fresh-check of $release is running (lock: $cache/lock)"

base=$cache/base
build_root=$cache/build-root
install_root=$cache/install-root
logs=$cache/logs
started=$(date +%s)
timings=()

# --- mounts, undone whatever happens ---------------------------------------------------------------
unmount_under() {
  local root=$1 target
  # deepest first
  for target in $(awk -v root="$root" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts | sort -r); do
    umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null || true
  done
}
cleanup() {
  local status=$?
  unmount_under "$base"
  unmount_under "$build_root"
  unmount_under "$install_root"
  if awk -v c="$cache" 'index($2, c "/") == 1 { found = 1 } END { exit !found }' /proc/mounts; then
    echo "fresh-check ($release): could not unmount everything under $cache" >&2
    status=1
  fi
  if [ "$status" -ne 0 ]; then
    echo "fresh-check ($release): FAILED after $(($(date +%s) - started)) s (logs: $logs)" >&2
    [ ${#timings[@]} -eq 0 ] || echo "fresh-check ($release): steps done before: ${timings[*]}" >&2
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mount_system() {
  local root=$1
  mount -t proc proc "$root/proc"
  mount --rbind /sys "$root/sys" && mount --make-rslave "$root/sys"
  mount --rbind /dev "$root/dev" && mount --make-rslave "$root/dev"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  # This machine's own network trust goes along like its resolver: certificate authorities added
  # locally (an egress proxy's, say) are taken into the root's bundle when install-deps installs
  # ca-certificates there, so npm reaches its registry as it does here. The programs' built-in
  # roots come from Debian's Mozilla set only, never from these.
  if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
    mkdir -p "$root/usr/local/share/ca-certificates"
    cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  fi
  mkdir -p "$cache/apt-archives/partial" "$root/var/cache/apt/archives"
  mount --bind "$cache/apt-archives" "$root/var/cache/apt/archives"
}

# in_root ROOT COMMAND...: runs a shell command line in the root with a clean environment.
in_root() {
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb DEBIAN_FRONTEND=noninteractive \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
}

# timed NAME COMMAND...: runs the command and keeps its time for the summary at the end.
timed() {
  local name=$1 t0=$SECONDS
  shift
  "$@"
  timings+=("$name $((SECONDS - t0)) s")
}

# --- 1. the minimal root ---------------------------------------------------------------------------
mkdir -p "$logs"
bootstrap() {
  say "bootstrapping a minimal $release root from ${mirror%/} in $base"
  unmount_under "$base"
  rm -rf "$base"
  debootstrap --variant=minbase "$release" "$base" "$mirror" >"$logs/debootstrap.log" 2>&1 ||
    die "debootstrap failed (log: $logs/debootstrap.log)"
}
[ -f "$base/.complete" ] || timed bootstrap bootstrap
update_base() {
  # The root's apt sources are the machine's Debian entries, for the release (security updates
  # included).
  rm -f "$base/etc/apt/sources.list"
  printf '%s\n' "$sources" >"$base/etc/apt/sources.list.d/debian.sources"
  mount_system "$base"
  say "bringing the minimal root up to date; adding make and git"
  in_root "$base" sh -c 'apt-get update -qq && apt-get -y -qq upgrade && apt-get install -y -qq --no-install-recommends make git' \
    >"$logs/base.log" 2>&1 || die "updating the minimal root failed (log: $logs/base.log)"
  unmount_under "$base"
  touch "$base/.complete"
}
timed root-update update_base

fresh_copy() {
  unmount_under "$1"
  rm -rf "$1"
  cp -a "$base" "$1"
}

# --- 2. the README's make test on a bare clone ------------------------------------------------------
fresh_copy "$build_root"
mount_system "$build_root"
[ -z "$(git -C "$repo" status --porcelain --untracked-files=no)" ] ||
  say "note: uncommitted changes are not part of the check (it clones HEAD)"
git -C "$repo" bundle create "$build_root/tmp/kestrova.bundle" HEAD 2>/dev/null
in_root "$build_root" git -c init.defaultBranch=main -c advice.detachedHead=false clone -q /tmp/kestrova.bundle /src/kestrova
say "testing $(git -C "$repo" log -1 --format='%h %s')"

environment=()
corpus=$repo/../shared/JSONTestSuite
if [ -d "$corpus" ]; then
  mkdir -p "$build_root/src/shared"
  cp -a "$corpus" "$build_root/src/shared/JSONTestSuite"
fi
[ -n "${KESTROVA_REQUIRE_JSON_CORPUS:-}" ] && environment+=("KESTROVA_REQUIRE_JSON_CORPUS=$KESTROVA_REQUIRE_JSON_CORPUS")
# Node reads only its own bundled authorities unless told; the root's bundle then holds the ones
# added above.
compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null &&
  environment+=(NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt)
if [ "$use_ccache" = 1 ]; then
  mkdir -p "$cache/ccache" "$build_root/var/cache/ccache"
  mount --bind "$cache/ccache" "$build_root/var/cache/ccache"
  in_root "$build_root" apt-get install -y -qq --no-install-recommends ccache >"$logs/ccache.log" 2>&1 ||
    die "installing ccache in the root failed (log: $logs/ccache.log)"
  # The precompiled headers are hashed as ccache is told to: without the sloppiness for them
  # (and for the clone's fresh file times) nearly every file misses on every run.
  environment+=(CCACHE_DIR=/var/cache/ccache "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
    CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache)
  in_root "$build_root" "${environment[@]}" ccache --zero-stats >/dev/null
fi

step() {  # step NAME COMMAND: runs COMMAND in the clone inside the build root, its output logged
  local name=$1 command=$2 t0=$SECONDS
  say "$name: $command"
  if ! in_root "$build_root" "${environment[@]}" bash -c "cd /src/kestrova && $command" >"$logs/$name.log" 2>&1; then
    tail -40 "$logs/$name.log" >&2
    die "$name failed in the fresh root: $command (log: $logs/$name.log)"
  fi
  say "$name: done in $((SECONDS - t0)) s"
  timings+=("$name $((SECONDS - t0)) s")
}
step test "make test"
grep -E '^[0-9]+% tests passed|tests failed out of' "$logs/test.log" || true
grep -E -m1 -- '-- libcurl ' "$logs/test.log" | sed 's/^-- /fresh-check ('"$release"'): /' || true
step conformance "scripts/mcp-conformance.sh build/asan"
deb=""
if [ "$with_package" = 1 ]; then
  step package "make package"
  deb=$(cd "$build_root/src/kestrova" && ls build/release/kestrova_*.deb | head -1)
  [ -n "$deb" ] || die "make package left no build/release/kestrova_*.deb"
  say "$(basename "$deb") Depends: $(dpkg-deb -f "$build_root/src/kestrova/$deb" Depends)"
fi
ccache_summary=""
if [ "$use_ccache" = 1 ]; then
  # Hits (direct or preprocessed) against misses over this run's compiles.
  ccache_summary=$(in_root "$build_root" "${environment[@]}" ccache --print-stats | awk -F'\t' '
    { n[$1] = $2 }
    END {
      hits = n["direct_cache_hit"] + n["preprocessed_cache_hit"]; total = hits + n["cache_miss"]
      printf "ccache: %d hits, %d misses (%.0f%% hit rate), %d could not use the precompiled header",
        hits, n["cache_miss"], total ? 100 * hits / total : 0, n["could_not_use_precompiled_header"]
    }')
  in_root "$build_root" "${environment[@]}" ccache --show-stats >"$logs/ccache-stats.log" 2>&1 || true
fi
unmount_under "$build_root"

# --- 3. the package on a root that has only make and git -------------------------------------------
install_package() {
  fresh_copy "$install_root"
  mount_system "$install_root"
  cp "$build_root/src/kestrova/$deb" "$install_root/tmp/"
  cp "$build_root/src/kestrova/scripts/demo.sh" "$install_root/tmp/demo.sh"
  say "installing $(basename "$deb") with its dependencies"
  in_root "$install_root" apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >"$logs/install.log" 2>&1 ||
    die "installing the package failed (log: $logs/install.log)"
  local installed_check='
    set -e
    for program in kestrova kestrova-mcp kestrova-sandbox; do command -v $program; done
    test -s /usr/share/man/man1/kestrova.1.gz
    kestrova catalog | head -c 200; echo
    kestrova-mcp --help >/dev/null
    kestrova-mcp --version
    # demo.sh takes a build folder: the installed programs are laid out as one.
    mkdir -p /tmp/installed/cli /tmp/installed/sandbox
    ln -sf /usr/bin/kestrova /tmp/installed/cli/kestrova
    ln -sf /usr/bin/kestrova-sandbox /tmp/installed/sandbox/kestrova-sandbox
    bash /tmp/demo.sh /tmp/installed'
  in_root "$install_root" bash -c "$installed_check" >"$logs/installed.log" 2>&1 || {
    tail -40 "$logs/installed.log" >&2
    die "the installed programs failed (log: $logs/installed.log)"
  }
  say "installed package: $(grep -m1 '^kestrova-mcp ' "$logs/installed.log"); catalog and the demo walk ran (log: $logs/installed.log)"
  unmount_under "$install_root"
}
if [ "$with_package" = 1 ]; then
  timed install install_package
else
  say "the package is neither made nor installed (KESTROVA_FRESH_PACKAGE=0)"
fi
rm -rf "$build_root" "$install_root"
[ -z "$ccache_summary" ] || say "$ccache_summary"
times=$(printf '%s, ' "${timings[@]}")
say "step times: ${times%, }"
say "passed in $(($(date +%s) - started)) s"
