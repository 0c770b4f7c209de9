#!/usr/bin/env bash
# Runs orvanta_cli with the arguments given, on a fresh Debian 12 machine too: installs the
# packages it needs and builds the Release program (build/release) on first use, then runs it.
#   scripts/run.sh archive.extract --archive samples/hello.zip --destination hello-out
# Relative paths are taken from the folder the command is run in.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/release"
program="$build/bin/orvanta_cli"

if [ ! -x "$program" ] || [ -n "$(find "$root/src" "$root/CMakeLists.txt" -newer "$program" -print -quit)" ]; then
  "$root/scripts/setup.sh" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTA_TESTS=OFF >/dev/null
  cmake --build "$build" --target orvanta_cli >&2
fi
exec "$program" "$@"
