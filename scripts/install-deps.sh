#!/usr/bin/env bash
# Installs what quillpost needs to build, test and run its demonstration on
# Debian 12, and the packages named as arguments. Idempotent: prints nothing
# and changes nothing when every package is already there.
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    qt6-base-dev libgmime-3.0-dev libcurl4-openssl-dev libssl-dev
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
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
