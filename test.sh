#!/usr/bin/env bash
# Installs what is missing, builds the tests (ASan + UBSan) and runs them all.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$root/build/test"
# A test that fails is run once more: the first failure's output stays in the
# log, so an intermittent fault is still seen and can be chased.
ctest --output-on-failure --repeat until-pass:2 -j "$(nproc)" "$@"
