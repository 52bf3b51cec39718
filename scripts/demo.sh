#!/usr/bin/env bash
# The main job, end to end: builds quillpost, starts an SMTP server on
# loopback that keeps what it receives, re-sends the sample messages of
# samples/messages in one pass, and tells where the received messages are.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
# A build directory of its own: the demonstration builds without the tests and
# must not turn them off in a build directory the user keeps.
build="$root/build-demo"
run="$root/demo-run"

"$root/scripts/install-deps.sh" --once "$build/.packages-checked"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLPOST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)"

rm -rf "$run"
mkdir -p "$run/source" "$run/received"
cp "$root"/samples/messages/*.eml "$run/source/"

/usr/bin/python3 "$root/tests/smtpserver.py" --spool "$run/received" >"$run/server.out" 2>"$run/server.err" &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q '^READY' "$run/server.out" 2>/dev/null && break
    sleep 0.1
done
port="$(sed -n 's/^READY //p' "$run/server.out")"
if [ -z "$port" ]; then
    echo "The loopback SMTP server did not start:" >&2
    cat "$run/server.err" >&2
    exit 1
fi

cat >"$run/quillpost.json" <<JSON
{
    "source": "$run/source",
    "oneShot": true,
    "delete": false,
    "smtpHost": "127.0.0.1",
    "smtpPort": $port,
    "smtpTransport": "clear",
    "resentFrom": "Quillpost Demo <demo@quillpost.test>",
    "resentTo": "Records Office <records@quillpost.test>",
    "resentCc": "audit@quillpost.test",
    "resentBcc": "backup@quillpost.test",
    "verbose": "none"
}
JSON

QUILLPOST_KEY_FILE="$run/password.key" "$build/bin/quillpost" -o 1 "$run/quillpost.json"

shopt -s nullglob
received=("$run"/received/*.eml)
if [ ${#received[@]} -eq 0 ]; then
    echo "No message reached the SMTP server: see the errors above." >&2
    exit 1
fi
echo
echo "The SMTP server on 127.0.0.1:$port received ${#received[@]} message(s) in $run/received:"
echo "each NNNN.eml is a message as transmitted, NNNN.json its envelope (sender and recipients)."
echo "The stored originals are in $run/source. Compare, for example:"
echo "    diff --strip-trailing-cr $run/source/01-plain-text.eml ${received[0]}"
