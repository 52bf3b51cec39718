#!/usr/bin/env bash
# Builds GMime from Debian's source package of the version the project runs
# on, with the fuzzer's instrumentation, so that the fuzzer's coverage and
# sanitizers reach into the MIME parser. Installs it under <prefix> and does
# nothing when it is already there.
# Usage: scripts/fuzz-gmime.sh <work directory> <prefix>
# The source comes through apt from the Debian mirror this machine is set up
# with, by a private sources list (the machine's own needs no deb-src entry);
# dpkg-source checks it against the signed archive index.
set -euo pipefail

mkdir -p "$1"
work="$(cd "$1" && pwd)"
prefix="$2"
version=3.2.13+dfsg-2
[ -f "$prefix/lib/pkgconfig/gmime-3.0.pc" ] && exit 0

root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh" clang libclang-rt-14-dev dpkg-dev autoconf automake libtool gtk-doc-tools \
    libglib2.0-dev zlib1g-dev libidn2-dev

# shellcheck source=/dev/null
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
# The format's $(...) are apt's own fields, not the shell's.
# shellcheck disable=SC2016
mirror="$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(TARGET_OF)' |
    awk -v suite="$codename" '$2 == suite && $3 == "deb" { print $1; exit }')"
if [ -z "$mirror" ]; then
    echo "No apt source for $codename is configured: GMime's source cannot be fetched." >&2
    exit 1
fi
apt="$work/apt"
mkdir -p "$apt/lists/partial" "$apt/archives/partial"
echo "deb-src $mirror $codename main" >"$apt/sources.list"
options=(-o "Dir::Etc::SourceList=$apt/sources.list" -o Dir::Etc::SourceParts=/dev/null -o APT::Sandbox::User=root
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt")
apt-get "${options[@]}" -qq update
rm -rf "$work/source"
mkdir -p "$work/source"
(cd "$work/source" && apt-get "${options[@]}" -qq source --only-source "gmime=$version" >/dev/null)

source="$(find "$work/source" -mindepth 1 -maxdepth 1 -type d -name 'gmime-*' | head -n 1)"
cd "$source"
# Only the library: no documentation, bindings or cryptography. IDN as in
# Debian's build (libidn2), so that the address paths the program meets are
# the ones fuzzed.
NOCONFIGURE=1 ./autogen.sh >/dev/null 2>&1
flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
CC=clang CFLAGS="$flags" LDFLAGS="-fsanitize=address,undefined" ./configure --quiet --prefix="$prefix" \
    --disable-static --disable-crypto --with-libidn --disable-introspection --disable-vala \
    --disable-gtk-doc >/dev/null
make -s -j"$(nproc)" -C util >/dev/null
make -s -j"$(nproc)" -C gmime install >/dev/null
make -s install-pkgconfigDATA >/dev/null
