#!/usr/bin/env bash
# Rebuilds samples/hello.zip, the small archive the README's first command extracts: two text
# files in a folder, stored with fixed times so that the archive's bytes do not change.
set -euo pipefail
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/hello/docs"
printf 'Hello from orvanta_cli.\n' > "$work/hello/hello.txt"
printf 'Extracted safely: nothing lands outside the destination.\n' > "$work/hello/docs/readme.txt"
find "$work/hello" -exec touch -h -d '2024-01-01 00:00:00 UTC' {} +
rm -f hello.zip
(cd "$work" && 7zz a -tzip -mx=9 "$OLDPWD/hello.zip" hello >/dev/null)
echo "samples/hello.zip rebuilt"
