#!/usr/bin/env bash
# Builds the drive program and places it where the desktop program's build-tree
# lookup finds it: <repository>/binaries/tessivault-drive-x86_64-unknown-linux-gnu.
#
# Uses a build folder of its own (default <repository>/build-tessivault-drive,
# or $TESSIVAULT_DRIVE_BUILD_DIR). Extra arguments are passed to CMake's
# configure step (for example -DQUILLMERE_WEB_ORIGIN=https://...).
set -euo pipefail

repo="$(cd "$(dirname "$0")/../.." && pwd)"
build_dir="${TESSIVAULT_DRIVE_BUILD_DIR:-$repo/build-tessivault-drive}"
target="$repo/binaries/tessivault-drive-x86_64-unknown-linux-gnu"

generator=()
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi

cmake -S "$repo" -B "$build_dir" "${generator[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF "$@"
cmake --build "$build_dir" --target tessivault-drive

mkdir -p "$repo/binaries"
# Copy next to the target, then rename over it: a running copy is never
# rewritten in place.
install -m 0755 "$build_dir/sidecar/tessivault-drive/tessivault-drive" "$target.tmp"
mv -f "$target.tmp" "$target"
echo "built $target"
