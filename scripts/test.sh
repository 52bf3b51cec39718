#!/usr/bin/env bash
# Builds quillpost with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test. Usage: scripts/test.sh [build directory [ctest option...]]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-sanitize}"
jobs="$(nproc)"

# Packages are checked on the first run in a build directory, and again when
# their list changes.
"$root/scripts/install-deps.sh" --once "$build/.packages-checked"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DQUILLPOST_SANITIZE=ON >/dev/null
cmake --build "$build" --parallel "$jobs"
# Leaks are errors; the tests' own servers are Python processes, not sanitized.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$build"
ctest --output-on-failure --parallel "$jobs" --timeout 900 "${@:2}"
