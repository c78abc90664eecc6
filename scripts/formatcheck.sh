#!/bin/bash
# Checks that the project's C++ sources are formatted with its .clang-format; lists the files
# that are not and exits non-zero. Build folders (build*/) and git internals are left out.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
command -v clang-format >/dev/null || { echo "formatcheck: clang-format is not installed" >&2; exit 2; }
mapfile -d '' files < <(find . \( -path './build*' -o -path './.git' \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)
bad=()
for f in "${files[@]}"; do
    clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("${f#./}")
done
if [ ${#bad[@]} -gt 0 ]; then
    printf 'formatcheck: not formatted: %s\n' "${bad[@]}" >&2
    echo "formatcheck: ${#bad[@]} of ${#files[@]} files; fix with clang-format -i" >&2
    exit 1
fi
echo "formatcheck: ${#files[@]} files formatted"
