#!/usr/bin/env bash
# Installs the Debian packages the build needs, only those that are missing, and brings the
# packages whose contents are built into the programs (the root certificates; OpenSSL, linked
# statically by the fully static variant) to the newest version apt offers: apt-get install never
# upgrades an installed package, and stale roots must not ship.
# Usage: scripts/install-deps.sh [extra-package ...]
set -euo pipefail

# Boost.Beast and Boost.Asio (header-only) for the servers: Debian 12 ships 1.81, Debian 13 and
# later 1.83; the code keeps to what both have.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
case "$codename" in
  bookworm) boost=libboost1.81-dev ;;
  *) boost=libboost1.83-dev ;;
esac

# Every other name is the same on Debian 12 and Debian 13 (checked with apt-cache policy on both).
packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libcpp-httplib-dev "$boost"
  libsqlite3-dev libssl-dev ca-certificates openssl
  nodejs npm chromium fonts-liberation2
  # The static libcurl is built from Debian's curl source (cmake/lean-curl.sh): dpkg-source
  # unpacks it; dpkg-dev also brings dpkg-shlibdeps, which with file gives the package's dependencies
  dpkg-dev file
  # Debian's shared libcurl, linked where the curl source cannot be fetched (or with
  # -DKESTROVA_SYSTEM_CURL=ON)
  libcurl4-openssl-dev
  "$@"
)
# Built into the programs: kept at the newest version apt offers.
built_in=(ca-certificates libssl-dev)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
apt_get() { DEBIAN_FRONTEND=noninteractive $sudo apt-get "$@"; }

installed_version() { dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^install ok installed //p'; }
candidate_version() { apt-cache policy "$1" 2>/dev/null | sed -n 's/^ *Candidate: //p'; }

# Packages whose command may come from elsewhere: another vendor's nodejs package carries npm
# and refuses Debian's npm beside it.
declare -A command_of=([nodejs]=node [npm]=npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  [ -n "${command_of[$p]:-}" ] && command -v "${command_of[$p]}" >/dev/null && continue
  missing+=("$p")
done

# The package lists are read afresh when something is missing or when they are more than a day
# old, so that "newest" means what the mirror offers today.
lists_age_ok() {
  local newest
  newest=$(find /var/lib/apt/lists -maxdepth 1 -name '*Release' -newermt '-1 day' -print -quit 2>/dev/null)
  [ -n "$newest" ]
}
if [ ${#missing[@]} -gt 0 ] || ! lists_age_ok; then
  apt_get update -qq || { echo "install-deps: apt-get update failed: cannot read the package lists" >&2; exit 1; }
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  apt_get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

for p in "${built_in[@]}"; do
  have=$(installed_version "$p")
  want=$(candidate_version "$p")
  [ -n "$want" ] && [ "$want" != "(none)" ] && [ "$have" != "$want" ] || continue
  echo "upgrading $p $have -> $want (built into the programs)"
  if ! apt_get install -y -qq --no-install-recommends --only-upgrade "$p" >/dev/null || [ "$(installed_version "$p")" != "$want" ]; then
    echo "install-deps: cannot upgrade $p from $have to $want; stopping rather than building with stale contents" >&2
    exit 1
  fi
done
