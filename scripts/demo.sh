#!/usr/bin/env bash
# Builds quillpost and starts it (Ctrl-C stops it).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --parallel "$(nproc)"
exec "$build/bin/quillpost" "$@"
