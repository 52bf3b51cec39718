#!/usr/bin/env bash
# Builds the message fuzzer (clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a while, seeded with every
# stored message of the tests and samples. A finding is written to
# <build>/findings/ and the script fails; make it a fixture under
# tests/data/fidelity/ once mended.
# Usage: scripts/fuzz.sh [seconds (default 120)] [build directory]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-120}"
build="${2:-$root/build-fuzz}"

"$root/scripts/install-deps.sh" clang libclang-rt-14-dev
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQUILLPOST_FUZZ=ON -DQUILLPOST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzz_message

corpus="$build/corpus"
findings="$build/findings"
mkdir -p "$corpus" "$findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A memory limit and a time limit per input: a run-away rewrite is a finding,
# not a stalled machine. New inputs go to the first folder; the fixtures only
# seed it. Standard error is closed for the rewrite's own lines (a report
# still shows, through the sanitizers).
cd "$build"
exec "$build/bin/fuzz_message" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -max_len=65536 -close_fd_mask=2 \
    -dict="$root/tests/fuzz/mime.dict" -artifact_prefix="$findings/" -print_final_stats=1 \
    "$corpus" "$root/tests/data" "$root/samples/messages"
