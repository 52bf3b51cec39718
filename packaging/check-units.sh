#!/bin/sh
# Parses each systemd unit given and rates its hardening without a running
# systemd: a line on standard error (an unknown or malformed setting) or an
# exposure above 2.0 fails the test.
status=0
for unit in "$@"; do
    if ! complaints=$(systemd-analyze security --offline=true --threshold=20 --no-pager "$unit" 2>&1 >/dev/null) ||
        [ -n "$complaints" ]; then
        printf '%s:\n%s\n' "$unit" "${complaints:-exposure above 2.0}" >&2
        status=1
    fi
done
exit $status
