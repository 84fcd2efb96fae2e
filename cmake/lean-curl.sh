#!/usr/bin/env bash
# kestrova's own libcurl: a static library built from Debian's curl source package (the same
# upstream release and Debian patches as libcurl4-openssl-dev), HTTP and HTTPS only, on OpenSSL.
# The source comes through a private apt source list kept in DIR (the machine's apt configuration
# is not touched; the mirror is the one the machine's apt sources name).
#
#   cmake/lean-curl.sh build DIR     builds it in DIR unless DIR already holds a build of this
#                                    recipe (then no network is used); prints the version. Exits 3,
#                                    with the reason in one line on standard error (also kept in
#                                    DIR/unfetchable), when Debian's curl source cannot be fetched:
#                                    the index cannot be read, holds no curl, or the download fails.
#                                    Any other failure (building the fetched source) exits 1.
#   cmake/lean-curl.sh check DIR     exits 1 when Debian offers a newer curl than the one built; when
#                                    the last build in DIR could not fetch the source (the programs
#                                    then link Debian's shared libcurl), does check-shared instead
#   cmake/lean-curl.sh check-shared  exits 1 unless the installed libcurl4-openssl-dev is the newest
#                                    apt offers (from the machine's package lists)
#
# DIR/current names the folder of the build in use; DIR/<folder>/install holds include/ and
# lib/libcurl.a, DIR/<folder>/version the Debian version of the source.
#
# Environment: KESTROVA_CURL_MIRROR, a mirror URI put in place of every one of the private source
# list (http://127.0.0.1:9/debian, where nothing listens, makes the source unreachable to try the
# fallback to the shared libcurl).
set -euo pipefail

usage="usage: lean-curl.sh build|check DIR, or lean-curl.sh check-shared"
mode=${1:?$usage}
here=$(cd "$(dirname "$0")" && pwd)
say() { echo "-- lean libcurl: $*"; }
fail() { echo "lean libcurl: $*" >&2; exit 1; }

# The shared library's check needs no DIR.
if [ "$mode" = check-shared ]; then
  installed=$(dpkg-query -W -f='${Status} ${Version}' libcurl4-openssl-dev 2>/dev/null | sed -n 's/^install ok installed //p')
  [ -n "$installed" ] || fail "Debian's libcurl4-openssl-dev is not installed (scripts/install-deps.sh installs it)"
  offered=$(apt-cache policy libcurl4-openssl-dev 2>/dev/null | sed -n 's/^ *Candidate: //p')
  [ -n "$offered" ] && [ "$offered" != "(none)" ] || fail "apt offers no libcurl4-openssl-dev: cannot tell whether $installed is the newest"
  if dpkg --compare-versions "$offered" gt "$installed"; then
    fail "apt offers libcurl4-openssl-dev $offered but $installed is installed: upgrade it (apt-get install libcurl4-openssl-dev) and build again"
  fi
  lists=$(find /var/lib/apt/lists -maxdepth 1 -name '*Release' -printf '%TY-%Tm-%Td\n' 2>/dev/null | sort | tail -1)
  say "Debian's shared libcurl4-openssl-dev $installed is the newest apt offers (package lists of ${lists:-an unknown day})"
  exit 0
fi

dir=${2:?$usage}
# The source cannot be fetched: one line for the configure step; a build keeps it for check.
unfetchable() {
  [ "$mode" != build ] || echo "$*" >"$dir/unfetchable"
  echo "lean libcurl: $*" >&2
  exit 3
}

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
# The recipe: this script. Changing an option below builds anew.
recipe=$(sha256sum "$0" | cut -c1-12)

# --- the private source index ---------------------------------------------------------------------
apt_dir=$dir/apt
apt_options=(
  -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Dir::State::status=/dev/null"
  -o "APT::Sandbox::User=root" -o "Debug::NoLocking=true"
  # An unreachable mirror is told within a minute, not after apt's default retries.
  -o "Acquire::Retries=1" -o "Acquire::http::Timeout=20" -o "Acquire::https::Timeout=20"
)

# Refreshes the index and prints the newest Debian version of the curl source it offers.
newest_offered() {
  command -v apt-get >/dev/null || fail "apt-get is missing: the curl source comes from Debian's package mirror"
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local sources
  sources=$("$here/debian-sources.sh" deb-src) || fail "cannot tell the machine's Debian mirror (see above)"
  if [ -n "${KESTROVA_CURL_MIRROR:-}" ]; then
    sources=$(sed "s|^URIs: .*|URIs: $KESTROVA_CURL_MIRROR|" <<<"$sources")
  fi
  printf '%s\n' "$sources" >"$apt_dir/sources.list.d/debian-src.sources"
  local mirrors
  mirrors=$(sed -n 's/^URIs: //p' <<<"$sources" | sort -u | tr '\n' ' ')
  if ! apt-get "${apt_options[@]}" -qq --error-on=any update >"$apt_dir/update.log" 2>&1; then
    unfetchable "cannot read the Debian source index from ${mirrors% } (log: $apt_dir/update.log)"
  fi
  local version="" v
  for v in $(apt-cache "${apt_options[@]}" showsrc curl 2>/dev/null | sed -n 's/^Version: //p'); do
    if [ -z "$version" ] || dpkg --compare-versions "$v" gt "$version"; then version=$v; fi
  done
  [ -n "$version" ] || unfetchable "the Debian source index of ${mirrors% } holds no curl source package"
  echo "$version"
}

current_build() {
  [ -f "$dir/current" ] || return 1
  local folder
  folder=$dir/$(cat "$dir/current")
  [ -f "$folder/install/lib/libcurl.a" ] && [ -f "$folder/version" ] || return 1
  echo "$folder"
}

if [ "$mode" = check ]; then
  if [ -f "$dir/unfetchable" ]; then
    say "the curl source could not be fetched at the last build in $dir ($(cat "$dir/unfetchable")): checking Debian's shared libcurl the programs link instead"
    exec bash "$0" check-shared
  fi
  folder=$(current_build) || fail "no libcurl has been built in $dir yet"
  built=$(cat "$folder/version")
  # A check that cannot read the index fails: it cannot tell.
  offered=$(newest_offered 2>&1) || fail "cannot check curl source $built: $offered"
  if dpkg --compare-versions "$offered" gt "$built"; then
    fail "Debian offers curl $offered but this build has $built: delete $dir and configure again to build the newer source"
  fi
  say "curl source $built is the newest Debian offers"
  exit 0
fi
[ "$mode" = build ] || fail "unknown mode $mode"

# A finished build of this recipe is used as it is, the newest curl among them: builds of other
# recipes (other checkouts sharing DIR) stay beside it, so neither rebuilds the other's.
recipe_build() {
  local folder best=""
  for folder in "$dir"/*-"$recipe"; do
    [ -f "$folder/install/lib/libcurl.a" ] && [ -f "$folder/version" ] || continue
    if [ -z "$best" ] || dpkg --compare-versions "$(cat "$folder/version")" gt "$(cat "$best/version")"; then
      best=$folder
    fi
  done
  [ -n "$best" ] && echo "$best"
}
if folder=$(recipe_build); then
  basename "$folder" >"$dir/current"
  rm -f "$dir/unfetchable"
  say "curl $(cat "$folder/version") from Debian's source package, built in $folder"
  exit 0
fi

command -v dpkg-source >/dev/null || fail "dpkg-source is missing (Debian package dpkg-dev; scripts/install-deps.sh installs it)"
command -v cmake >/dev/null || fail "cmake is missing (scripts/install-deps.sh installs it)"
version=$(newest_offered)
folder=$dir/${version//[:~+]/_}-$recipe
rm -rf "$folder"
mkdir -p "$folder/download"
(cd "$folder/download" && apt-get "${apt_options[@]}" -qq source --download-only "curl=$version") \
  >"$folder/download.log" 2>&1 ||
  unfetchable "apt-get source curl=$version failed: $(grep -m1 -E '^(E|Err):' "$folder/download.log" || echo "see $folder/download.log")"
say "building curl $version from Debian's source package in $folder (about a minute)"
dpkg-source -x "$folder"/download/curl_*.dsc "$folder/src" >"$folder/unpack.log" 2>&1 ||
  fail "dpkg-source could not unpack the curl source (log: $folder/unpack.log)"

# Debian's hardening flags, as its own packages are built with; the library is position
# independent so that it links into the default position-independent executables.
cflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CFLAGS)"
unset CC CFLAGS CPPFLAGS LDFLAGS
options=(
  -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="$cflags"
  -DCMAKE_INSTALL_PREFIX="$folder/install" -DCMAKE_INSTALL_LIBDIR=lib -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF
  -DPICKY_COMPILER=OFF -DCURL_ENABLE_EXPORT_TARGET=OFF
  # HTTP and HTTPS over OpenSSL; no built-in CA bundle or path (the program brings its roots).
  -DHTTP_ONLY=ON -DCURL_ENABLE_SSL=ON -DCURL_USE_OPENSSL=ON
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF
  # Left out: HTTP/2, IDN, PSL, SSH, GSSAPI, compression, LDAP.
  -DUSE_NGHTTP2=OFF -DUSE_NGTCP2=OFF -DUSE_QUICHE=OFF -DUSE_MSH3=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON
  -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_HSTS=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_NETRC=ON
  -DCURL_DISABLE_MIME=ON -DCURL_DISABLE_DOH=ON -DCURL_DISABLE_NTLM=ON
  -DENABLE_UNIX_SOCKETS=OFF -DENABLE_WEBSOCKETS=OFF
  # Kept: proxies (HTTP, HTTPS, SOCKS; Basic and Digest), redirects, TLS verification; name
  # lookups on a thread of their own so that time limits hold while resolving.
  -DCURL_DISABLE_PROXY=OFF -DCURL_DISABLE_HTTP_AUTH=OFF -DCURL_DISABLE_CRYPTO_AUTH=OFF
  -DENABLE_THREADED_RESOLVER=ON -DENABLE_ARES=OFF
)
{
  cmake -S "$folder/src" -B "$folder/build" "${options[@]}" &&
    cmake --build "$folder/build" &&
    cmake --install "$folder/build" &&
    # curl's install rule for the library comes with its export target, which is not wanted
    cp "$folder/build/lib/libcurl.a" "$folder/install/lib/"
} >"$folder/build.log" 2>&1 || {
  tail -30 "$folder/build.log" >&2
  fail "building curl $version failed (log: $folder/build.log)"
}
echo "$version" >"$folder/version"
basename "$folder" >"$dir/current"
rm -f "$dir/unfetchable"
say "curl $version from Debian's source package, built in $folder"
