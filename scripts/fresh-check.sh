#!/usr/bin/env bash
# make fresh-check: what a newcomer gets, on a minimal Debian root with only make and git added.
#
#  1. A minimal root (debootstrap --variant=minbase, the machine's own Debian mirror) with make
#     and git, kept between runs in the cache folder and brought up to date (apt-get upgrade).
#  2. A copy of it gets a clone of this repository's HEAD (committed work only) and runs the
#     README's `make test` there, the MCP conformance suite against the programs it built, then
#     `make package`.
#  3. Another copy of the same root installs that package with apt-get and runs `kestrova catalog`
#     and the demo walk (scripts/demo.sh) against the installed programs: the package's declared
#     dependencies must be enough.
#
# The JSON parsing corpus, when it lies beside this clone (../shared/JSONTestSuite), is copied beside
# the clone in the root, and KESTROVA_REQUIRE_JSON_CORPUS is passed on. /proc, /sys and /dev are
# bind-mounted for the run and unmounted whatever happens.
#
# Environment: KESTROVA_FRESH_CACHE (cache folder, default /var/cache/kestrova-fresh-root),
# KESTROVA_FRESH_CCACHE (1, the default: compile through ccache, with its cache in the cache folder,
# so reruns are quicker; ccache changes no result; 0: compile without it).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
cache=${KESTROVA_FRESH_CACHE:-/var/cache/kestrova-fresh-root}
use_ccache=${KESTROVA_FRESH_CCACHE:-1}
say() { echo "fresh-check: $*"; }
die() { echo "fresh-check: $*" >&2; exit 1; }

# --- preconditions, each with one clear line -------------------------------------------------------
[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap, chroot and bind mounts need it)"
command -v debootstrap >/dev/null || die "debootstrap is not installed (apt-get install debootstrap)"
command -v chroot >/dev/null || die "chroot is missing (coreutils)"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "cannot tell the Debian release from /etc/os-release"
sources=$("$repo/cmake/debian-sources.sh" deb) || die "cannot tell the machine's Debian mirror (see above)"
# The mirror of the release itself (not -security or -updates) is the one debootstrap uses.
mirror=$(awk -v codename="$codename" '
  /^URIs:/ { uri = $2 }
  /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == codename) { print uri; exit } }' <<<"$sources")
[ -n "$mirror" ] || die "the machine's apt sources name no mirror for $codename itself"
probe() {
  if command -v wget >/dev/null; then wget -q -T 15 -t 1 -O /dev/null "$1"; else curl -fsS -m 15 -o /dev/null "$1"; fi
}
probe "${mirror%/}/dists/$codename/InRelease" || die "no network to the Debian mirror ${mirror%/}"

mkdir -p "$cache"
exec 9>"$cache/lock"
flock -n 9 || die "another fresh-check is running (lock: $cache/lock)"

base=$cache/base
build_root=$cache/build-root
install_root=$cache/install-root
logs=$cache/logs
started=$(date +%s)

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
    echo "fresh-check: could not unmount everything under $cache" >&2
    status=1
  fi
  [ "$status" -eq 0 ] || echo "fresh-check: FAILED after $(($(date +%s) - started)) s (logs: $logs)" >&2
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

# --- 1. the minimal root ---------------------------------------------------------------------------
mkdir -p "$logs"
if [ ! -f "$base/.complete" ]; then
  say "bootstrapping a minimal $codename root from ${mirror%/} in $base"
  unmount_under "$base"
  rm -rf "$base"
  debootstrap --variant=minbase "$codename" "$base" "$mirror" >"$logs/debootstrap.log" 2>&1 ||
    die "debootstrap failed (log: $logs/debootstrap.log)"
fi
# The root's apt sources are the machine's Debian entries (security updates included).
rm -f "$base/etc/apt/sources.list"
printf '%s\n' "$sources" >"$base/etc/apt/sources.list.d/debian.sources"
mount_system "$base"
say "bringing the minimal root up to date; adding make and git"
in_root "$base" sh -c 'apt-get update -qq && apt-get -y -qq upgrade && apt-get install -y -qq --no-install-recommends make git' \
  >"$logs/base.log" 2>&1 || die "updating the minimal root failed (log: $logs/base.log)"
unmount_under "$base"
touch "$base/.complete"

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
in_root "$build_root" git -c advice.detachedHead=false clone -q /tmp/kestrova.bundle /src/kestrova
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
  environment+=(CCACHE_DIR=/var/cache/ccache CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

step() {  # step NAME COMMAND: runs COMMAND in the clone inside the build root, its output logged
  local name=$1 command=$2 t0=$SECONDS
  say "$name: $command"
  if ! in_root "$build_root" "${environment[@]}" bash -c "cd /src/kestrova && $command" >"$logs/$name.log" 2>&1; then
    tail -40 "$logs/$name.log" >&2
    die "$name failed in the fresh root: $command (log: $logs/$name.log)"
  fi
  say "$name: done in $((SECONDS - t0)) s"
}
step test "make test"
grep -E '^[0-9]+% tests passed|tests failed out of' "$logs/test.log" || true
step conformance "scripts/mcp-conformance.sh build/asan"
step package "make package"
deb=$(cd "$build_root/src/kestrova" && ls build/release/kestrova_*.deb | head -1)
[ -n "$deb" ] || die "make package left no build/release/kestrova_*.deb"
unmount_under "$build_root"

# --- 3. the package on a root that has only make and git -------------------------------------------
fresh_copy "$install_root"
mount_system "$install_root"
cp "$build_root/src/kestrova/$deb" "$install_root/tmp/"
cp "$build_root/src/kestrova/scripts/demo.sh" "$install_root/tmp/demo.sh"
say "installing $(basename "$deb") with its dependencies"
in_root "$install_root" apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >"$logs/install.log" 2>&1 ||
  die "installing the package failed (log: $logs/install.log)"
installed_check='
  set -e
  for program in kestrova kestrova-mcp kestrova-sandbox; do command -v $program; done
  test -s /usr/share/man/man1/kestrova.1.gz
  kestrova catalog | head -c 200; echo
  kestrova-mcp --help >/dev/null
  # demo.sh takes a build folder: the installed programs are laid out as one.
  mkdir -p /tmp/installed/cli /tmp/installed/sandbox
  ln -sf /usr/bin/kestrova /tmp/installed/cli/kestrova
  ln -sf /usr/bin/kestrova-sandbox /tmp/installed/sandbox/kestrova-sandbox
  bash /tmp/demo.sh /tmp/installed'
in_root "$install_root" bash -c "$installed_check" >"$logs/installed.log" 2>&1 || {
  tail -40 "$logs/installed.log" >&2
  die "the installed programs failed (log: $logs/installed.log)"
}
say "installed package: catalog and the demo walk ran (log: $logs/installed.log)"
unmount_under "$install_root"
rm -rf "$build_root" "$install_root"
say "passed in $(($(date +%s) - started)) s"
