#!/usr/bin/env bash
# Installs a build directory into a temporary prefix, then builds and runs a
# program against the installed libtarnlink twice: found by its CMake package
# (tests/consumer) and by pkg-config. Usage: scripts/check-install.sh BUILD_DIR
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
pc="$(find "$prefix" -name tarnlink.pc)"
libdir="$(dirname "$(dirname "$pc")")"

cmake -S "$root/tests/consumer" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
"$work/cmake/consumer"

read -ra flags < <(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --cflags --libs tarnlink)
c++ -std=c++17 -fPIC "$root/tests/consumer/consumer.cpp" "${flags[@]}" -Wl,-rpath,"$libdir" -o "$work/consumer-pkg-config"
"$work/consumer-pkg-config"
