#!/usr/bin/env bash
# Configures and builds one flavour into build/<flavour>: "release" (the zedod
# binary) or "test" (everything, under AddressSanitizer and UBSan).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
flavour="${1:-release}"
shift || true
dir="$root/build/$flavour"
# One compiler cache per machine, shared by every checkout of the project:
# paths are hashed relative to the checkout, so a fresh clone elsewhere (as CI
# makes) reuses what an earlier build compiled.
export CCACHE_DIR="${CCACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/zedod-ccache}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-30G}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEDOD_BUILD_TESTS=OFF) ;;
  # Line tables are all the sanitizers' reports need; full debug info costs
  # a tenth of a clean build.
  test) opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
              -DZEDOD_BUILD_TESTS=ON -DZEDOD_SANITIZE=ON) ;;
  tsan) opts=(-DCMAKE_BUILD_TYPE=Debug -DZEDOD_BUILD_TESTS=ON -DZEDOD_TSAN=ON) ;;
  bench) opts=(-DCMAKE_BUILD_TYPE=Release -DZEDOD_BUILD_TESTS=OFF -DZEDOD_BUILD_BENCH=ON) ;;
  *) echo "build: unknown flavour $flavour" >&2; exit 2 ;;
esac
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S "$root" -B "$dir" -G Ninja "${opts[@]}" >/dev/null
fi
cmake --build "$dir" "$@"
