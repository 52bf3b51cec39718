#!/bin/sh
# Renders each man page given as it is shown on an 80-column terminal; any
# warning of man(1) or groff, or a failure to render, fails the test.
status=0
for page in "$@"; do
    if ! warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || [ -n "$warnings" ]; then
        printf '%s:\n%s\n' "$page" "${warnings:-man failed}" >&2
        status=1
    fi
done
exit $status
