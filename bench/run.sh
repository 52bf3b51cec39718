#!/usr/bin/env bash
# The benchmark: builds quillpost (RelWithDebInfo, no sanitizers, in a build
# directory of its own) and the two reference programs, then runs them side
# by side against a loopback smtp-sink (bench/bench.py).
# Usage: bench/run.sh [--quick] [options of bench/bench.py, see --help]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${QUILLPOST_BENCH_BUILD:-$root/build-bench}"

# postfix brings smtp-sink; left unconfigured, it starts no mail server.
if ! [ -x /usr/sbin/smtp-sink ]; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "postfix postfix/main_mailer_type select No configuration" | "${sudo[@]}" debconf-set-selections
fi
"$root/scripts/install-deps.sh" postfix
if ! [ -x /usr/sbin/smtp-sink ]; then
    echo "smtp-sink (Debian package postfix) is missing: the benchmark needs it." >&2
    exit 1
fi

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLPOST_SANITIZE=OFF -DQUILLPOST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target quillpost

# The reference programs and the measuring parent get the optimisation of RelWithDebInfo.
mkdir -p "$build/bench"
flags=(-std=c11 -O2 -g -Wall -Wextra -Wpedantic)
read -ra curl <<<"$(pkg-config --cflags --libs libcurl)"
read -ra gmime <<<"$(pkg-config --cflags --libs gmime-3.0)"
cc "${flags[@]}" -o "$build/bench/bench-measure" "$root/bench/measure.c"
cc "${flags[@]}" -o "$build/bench/bench-floor" "$root/bench/floor.c" "$root/bench/common.c" "${curl[@]}"
cc "${flags[@]}" -o "$build/bench/bench-baseline" "$root/bench/baseline.c" "$root/bench/common.c" \
    "${gmime[@]}" "${curl[@]}"

exec /usr/bin/python3 "$root/bench/bench.py" \
    --quillpost "$build/bin/quillpost" \
    --baseline "$build/bench/bench-baseline" \
    --floor "$build/bench/bench-floor" \
    --measure "$build/bench/bench-measure" \
    --badges "$root/lib/resources/badge" \
    --sink /usr/sbin/smtp-sink \
    "$@"
