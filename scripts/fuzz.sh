#!/usr/bin/env bash
# Builds the message fuzzer (clang's libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) over a GMime built from Debian's source package
# with the same instrumentation (scripts/fuzz-gmime.sh, once per build
# directory, or once per recipe in $QUILLPOST_CACHE when that is set), and
# runs it, seeded with every stored message of the tests and samples. A finding is written to <build>/findings/ and the
# script fails; make it a fixture under tests/data/fidelity/ once mended.
# Usage: scripts/fuzz.sh [seconds (default 120)] [build directory]
#        scripts/fuzz.sh --ci [build directory]
# The first form runs for a while and grows a corpus in <build>/corpus/ from
# one run to the next. --ci is the same run on every machine and every time:
# a fixed seed, a fixed number of inputs, from the committed fixtures only, so
# that a commit passes or fails whatever ran before.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
ci=false
seconds=120
if [[ "${1:-}" == --ci ]]; then
    ci=true
    shift
elif [[ $# -gt 0 ]]; then
    seconds="$1"
    shift
fi
build="${1:-$root/build-fuzz}"
# About two minutes on the project's 2-core machine, under the sanitizers,
# GMime's parser included.
ci_runs=30000
ci_seed=20251209

"$root/scripts/install-deps.sh" clang libclang-rt-14-dev
gmime="$build/gmime"
if [ -n "${QUILLPOST_CACHE:-}" ]; then
    gmime="$QUILLPOST_CACHE/gmime-$(sha256sum "$root/scripts/fuzz-gmime.sh" | cut -c1-16)"
fi
"$root/scripts/fuzz-gmime.sh" "$build/gmime-work" "$gmime"
PKG_CONFIG_PATH="$gmime/lib/pkgconfig" CC=clang CXX=clang++ cmake -S "$root" -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLPOST_FUZZ=ON -DQUILLPOST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target fuzz_message

findings="$build/findings"
mkdir -p "$findings"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# A memory limit and a time limit per input: a run-away rewrite is a finding,
# not a stalled machine. Standard error is closed for the rewrite's own lines
# (a report still shows, through the sanitizers).
# The entropic schedule's bookkeeping grows with the features seen, and with
# GMime instrumented it took two thirds of the time: the plain schedule runs
# three times as many inputs.
options=(-rss_limit_mb=2048 -timeout=10 -max_len=65536 -close_fd_mask=2 -dict="$root/tests/fuzz/mime.dict"
    -entropic=0 -artifact_prefix="$findings/" -print_final_stats=1)
fixtures=("$root/tests/data" "$root/samples/messages")
cd "$build"
if $ci; then
    # New inputs go to a folder of this run alone, never read again; Qt's
    # hash tables get a fixed seed, so that coverage, and with it the choice
    # of inputs, is the same from run to run.
    corpus="$(mktemp -d)"
    trap 'rm -rf "$corpus"' EXIT
    export QT_HASH_SEED=0
    "$build/bin/fuzz_message" -seed="$ci_seed" -runs="$ci_runs" -reload=0 "${options[@]}" "$corpus" "${fixtures[@]}"
else
    # New inputs go to the first folder, kept for the next run; the fixtures
    # only seed it.
    corpus="$build/corpus"
    mkdir -p "$corpus"
    exec "$build/bin/fuzz_message" -max_total_time="$seconds" "${options[@]}" "$corpus" "${fixtures[@]}"
fi
