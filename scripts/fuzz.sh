#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 16 (installed on demand) and runs
# one of them for a while: scripts/fuzz.sh [target] [seconds] [libFuzzer flags...].
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:-message_fuzz}"
seconds="${2:-180}"
shift $(($# < 2 ? $# : 2))
"$root/scripts/install-deps.sh"
if ! command -v clang++-16 >/dev/null || [[ ! -d /usr/lib/llvm-16/lib/clang/16/lib/linux ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
fi
dir="$root/build/fuzz"
if [[ ! -f "$dir/build.ninja" ]]; then
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEDOD_BUILD_TESTS=OFF -DZEDOD_FUZZ=ON >/dev/null
fi
cmake --build "$dir" --target "$target"
corpus="$root/fuzz/corpus/$target"
mkdir -p "$corpus"
cp -n "$root/fuzz/seeds/$target/"* "$corpus/" 2>/dev/null || true
# Long inputs reach deep nesting and long strings.
"$dir/fuzz/$target" -max_total_time="$seconds" -max_len=1000000 "$@" "$corpus"
