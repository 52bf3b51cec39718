#!/usr/bin/env bash
# Installs what quillpost needs to build, test and run its demonstration on
# Debian 12, and any further packages named. Idempotent: prints nothing and
# changes nothing when every package is already there.
# Usage: scripts/install-deps.sh [--once STAMP] [PACKAGE...]
# --once STAMP: do nothing when the file STAMP is newer than this script (the
# packages were checked since the list last changed); touch it after a check.
set -euo pipefail

stamp=
if [ "${1:-}" = --once ]; then
    stamp="$2"
    shift 2
    [ "$stamp" -nt "${BASH_SOURCE[0]}" ] && exit 0
fi

packages=(
    build-essential cmake pkg-config
    qt6-base-dev libgmime-3.0-dev libcurl4-openssl-dev libssl-dev libsystemd-dev libidn2-dev
    libpsl-dev publicsuffix dnsmasq-base
    python3 python3-aiosmtpd openssl
    scdoc man-db systemd
    "$@"
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
        missing+=("$package")
    fi
done

if [ ${#missing[@]} -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ -n "$stamp" ]; then
    mkdir -p "$(dirname "$stamp")"
    touch "$stamp"
fi
