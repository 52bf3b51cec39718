#!/usr/bin/env bash
# Lists the C++ sources that clang-format 14 would change, and fails when
# there is one. Usage: scripts/check-format.sh [--fix]
# --fix formats those files in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."

# Other versions lay out some lines differently: only 14 gives a verdict.
format=clang-format-14
command -v "$format" >/dev/null || format=clang-format
if ! "$format" --version 2>/dev/null | grep -q ' version 14\.'; then
    echo "clang-format 14 is needed (Debian 12: apt-get install clang-format-14)." >&2
    exit 2
fi

unformatted=()
while IFS= read -r -d '' file; do
    "$format" "$file" | cmp -s - "$file" || unformatted+=("$file")
done < <(git ls-files -z -- '*.cpp' '*.h')

[ ${#unformatted[@]} -eq 0 ] && exit 0
if [ "${1:-}" = --fix ]; then
    "$format" -i "${unformatted[@]}"
    printf 'Formatted: %s\n' "${unformatted[@]}"
    exit 0
fi
echo "Not formatted as .clang-format says (scripts/check-format.sh --fix formats them):" >&2
printf '    %s\n' "${unformatted[@]}" >&2
exit 1
